// Answers of the account service through its client: each of the nine calls
// reads one answer (status and JSON envelope) from a fake service.
//
// Input: one byte choosing the call, one choosing the status, then the body.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "FuzzSupport.h"
#include "account/Client.h"
#include "net/HttpClient.h"
#include "support/FakeHttpServer.h"

namespace {

using namespace std::chrono_literals;

// The fake account service and the one client that talks to it, kept together because the client's
// base URL is the address of this very service.
struct Rig {
    testsupport::FakeHttpServer service;
    std::shared_ptr<account::Client> client;
};

// Built on the first input and never deleted, so every input reuses the same server and client.
Rig& TheRig() {
    static Rig* rig = [] {
        fuzzsupport::Prepare({});
        auto* r = new Rig;
        account::ClientSettings s;
        s.baseUrl = r->service.BaseUrl();
        // Accepts every domain, so the e-mail check needs no name lookup.
        s.resolveHost = [](const std::string&) { return true; };
        s.connectTimeout = 2s;
        s.stallTimeout = 2s;
        r->client = account::NewClient(net::NewHttpClient(), s);
        return r;
    }();
    return *rig;
}

// Picked by the second byte modulo the table size of 9: byte 11 gives index 2, status 204.
constexpr int kStatuses[] = {200, 201, 204, 400, 401, 403, 404, 500, 502};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Rig& rig = TheRig();
    if (size < 2) return 0;
    const int call = data[0] % 9;
    const int status = kStatuses[data[1] % (sizeof kStatuses / sizeof kStatuses[0])];
    // Queued before the call, which blocks until it has read its answer. An input of exactly two
    // bytes gives an empty body.
    rig.service.Enqueue(testsupport::FakeReply::Json(std::string(reinterpret_cast<const char*>(data) + 2, size - 2), status));
    // Must pass the client's own checks (11 characters, a dotted domain); otherwise calls 0 to 2
    // would return early and leave the queued reply for the next input.
    const account::QuorvelUserDTO user{"fan@example.com", "secret-pass"};
    const std::string auth = "Bearer token";
    const account::Client& c = *rig.client;
    switch (call) {
        case 0: (void)c.RegisterUser(user); break;
        case 1: (void)c.ResetPassword(user); break;
        case 2: (void)c.LoginUser(user); break;
        case 3: (void)c.RefreshToken(auth, "refresh"); break;
        case 4: (void)c.GetTipRules(auth); break;
        case 5: (void)c.GetStreamerPlatform(auth); break;
        case 6: (void)c.GetStreamerParams(auth); break;
        case 7: (void)c.GetProductsList(auth); break;
        default: c.SendStats(auth, account::BroadcastStats{"0.2.0", 1, "Mac", 60, "u", "chaturbate", 25}); break;
    }
    // The service outlives each input, so its requests are cleared here.
    rig.service.ClearRequests();
    return 0;
}
