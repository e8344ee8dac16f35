// obs-websocket frames from OBS through the client: either the opening Hello
// of a connection, or frames (answers with other ids, events, noise) that
// arrive while a request waits for its answer, which then follows.
//
// Input: one selector byte, then the frames, one a line. Selector 'H': the
// first line is the Hello of a new connection. Otherwise the lines come
// before the answer on a connection that stays open ("<binary>": a binary
// frame).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "FuzzSupport.h"
#include "obs/ObsClient.h"
#include "support/FakeObsServer.h"

namespace {

using namespace std::chrono_literals;
using testsupport::FakeObsServer;

// Far above what a loopback exchange takes; a Hello the client accepts but
// the server does not follow up ends at the handshake limit.
const obs::ClientLimits kLimits{2000ms, 300ms, 2000ms};

void Hello(std::string_view frame) {
    FakeObsServer::Options o;
    o.hello = std::string(frame);
    if (o.hello.empty()) o.hello = " ";
    FakeObsServer fake(o);
    auto c = obs::Client::Connect(fake.Url(), "secret", kLimits);
    if (c) (void)(*c)->Request("GetVersion");
}

void WhileWaiting(std::string_view frames) {
    static FakeObsServer* fake = new FakeObsServer();
    static std::shared_ptr<obs::Client> client;
    if (!client || client->IsClosed()) {
        auto c = obs::Client::Connect(fake->Url(), "", kLimits);
        if (!c) return;
        client = *c;
    }
    FakeObsServer::Reply reply = FakeObsServer::Reply::Ok(R"({"obsVersion":"30.0.0"})");
    for (std::string_view f : fuzzsupport::Split(frames, '\n')) reply.before.emplace_back(f);
    fake->Once("GetVersion", reply);
    (void)client->Request("GetVersion");
    fake->ClearRequests();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static bool quiet = (fuzzsupport::Prepare({}), true);
    (void)quiet;
    if (size == 0) return 0;
    std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    if (data[0] == 'H') Hello(rest);
    else WhileWaiting(rest);
    return 0;
}
