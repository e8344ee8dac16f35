/*
 * Runs the app's Listen on a thread of its own and hands back its result once Stop has joined that
 * thread.
 */
#include "support/ServedApp.h"

#include <gtest/gtest.h>

#include "support/TestSupport.h"

namespace testsupport {

ServedApp::ServedApp(httpfw::App& app) : app_(app) {
    thread_ = std::thread([this] { result_ = app_.Listen("127.0.0.1:0"); });
    EXPECT_TRUE(WaitUntil([&] { return app_.BoundPort() != 0; }));
    port_ = app_.BoundPort();
}

core::Status ServedApp::Stop() {
    if (!stopped_) {
        stopped_ = true;
        (void)app_.Shutdown();
        // The thread writes result_, so it can be read only after this join.
        thread_.join();
    }
    return result_;
}

ServedApp::~ServedApp() { (void)Stop(); }

}  // namespace testsupport
