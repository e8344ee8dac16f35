// The bodies of the two control-app routes that take JSON, through the whole
// application: a tip-rules object for PUT /api/v1/tip-rules and a test
// reaction for POST /api/v1/test-reaction.
//
// Input: one selector byte (even: tip rules, odd: test reaction), then the body.
#include <cstddef>
#include <cstdint>
#include <string>

#include "WholeApp.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const app::Server& server = fuzzsupport::WholeApp();
    if (size == 0) return 0;
    httpfw::Request req;
    const bool rules = data[0] % 2 == 0;
    req.method = rules ? "PUT" : "POST";
    req.target = rules ? "/api/v1/tip-rules" : "/api/v1/test-reaction";
    req.headers = {{"Host", "localhost:18080"}, {"Origin", fuzzsupport::kOrigin},
                   {"Content-Type", "application/json"}};
    req.body.assign(reinterpret_cast<const char*>(data) + 1, size - 1);
    req.remoteIp = "127.0.0.1";
    (void)server.Test(std::move(req), 10000);
    return 0;
}
