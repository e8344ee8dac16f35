// A worker polling a fake Events API, with short waits and the log captured.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "events/ChatrubateWorker.h"
#include "events/CredsProvider.h"
#include "net/HttpClient.h"
#include "storage/JsonStorage.h"
#include "support/FakeHttpServer.h"
#include "support/TestSupport.h"

namespace eventstest {

using namespace std::chrono_literals;

// Short waits and a profile command that fails, as on a machine without it.
inline events::WorkerOptions FastOptions() {
    events::WorkerOptions o;
    o.configWait = 30ms;
    o.failWait = 10ms;
    o.batchPause = 2ms;
    o.hardwareProfile = [] { return core::Result<std::string>(core::Error{"no profile"}); };
    return o;
}

struct WorkerRig {
    testsupport::TempDir dir;
    testsupport::FakeHttpServer api;
    testsupport::LogCapture log;
    std::shared_ptr<events::CredsProvider> cr =
        events::NewTokenProvider(storage::NewJsonStorage<events::Creds>(dir.File("chatturbate.json")));
    std::shared_ptr<events::ChatrubateWorker> w;
    std::atomic<bool> returned{false};
    std::stop_source stop;  // the root cancellation handed to Run
    std::jthread thread;    // last: stops and joins before the rest goes away

    explicit WorkerRig(events::WorkerOptions opts = FastOptions(),
                       std::shared_ptr<account::QuorvelApp> quorvel = nullptr) {
        opts.eventsApiUrl = api.BaseUrl();
        w = events::NewChatrubateWorker(cr, std::move(quorvel), net::NewHttpClient(), std::move(opts));
    }
    ~WorkerRig() {
        Stop();
        api.ReleaseStalled(true);
    }

    void WriteCreds(const std::string& json) { dir.Write("chatturbate.json", json); }
    void Start() {
        thread = std::jthread([this] {
            w->Run(stop.get_token());
            returned = true;
        });
    }
    void Stop() {
        stop.request_stop();
        api.ReleaseStalled(true);
        if (thread.joinable()) thread.join();
    }
    // Messages logged so far that equal `m`.
    std::size_t Count(const std::string& m) const {
        std::size_t n = 0;
        for (const auto& line : log.Messages()) n += line == m ? 1 : 0;
        return n;
    }
    std::string Target(std::size_t i) const { return api.Requests().at(i).target; }
};

// A batch body.
inline std::string Batch(const std::string& eventsJson, const std::string& nextUrl) {
    return "{\"events\":[" + eventsJson + "],\"nextUrl\":\"" + nextUrl + "\"}";
}

}  // namespace eventstest
