// An HTTP application serving on 127.0.0.1:0 on a thread of its own, for
// tests that talk to it over loopback. Stops (and joins) when destroyed.
#pragma once

#include <cstdint>
#include <thread>

#include "core/Result.h"
#include "httpfw/Http.h"

namespace testsupport {

class ServedApp {
public:
    // Starts Listen and waits until the port is bound.
    explicit ServedApp(httpfw::App& app);
    ~ServedApp();
    ServedApp(const ServedApp&) = delete;
    ServedApp& operator=(const ServedApp&) = delete;

    std::uint16_t Port() const { return port_; }
    // Shuts the app down and returns what Listen returned.
    core::Status Stop();

private:
    httpfw::App& app_;
    std::thread thread_;
    core::Status result_;
    std::uint16_t port_ = 0;
    bool stopped_ = false;
};

}  // namespace testsupport
