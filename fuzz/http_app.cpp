// A request, in the shape of HTTP/1.1 text, through the whole application:
// the request log, the loopback guard, static files, every route group and
// the WebSocket routes.
//
// Input: "METHOD TARGET[ HTTP/1.0]" on the first line, header lines
// "Name: value" up to an empty line, then the body.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "WholeApp.h"

namespace {

std::string_view TrimCr(std::string_view s) {
    if (!s.empty() && s.back() == '\r') s.remove_suffix(1);
    return s;
}

httpfw::Request Decode(std::string_view data) {
    httpfw::Request req;
    auto end = data.find('\n');
    std::string_view line = TrimCr(data.substr(0, end));
    data.remove_prefix(end == std::string_view::npos ? data.size() : end + 1);
    auto sp = line.find(' ');
    req.method = std::string(line.substr(0, sp));
    if (sp != std::string_view::npos) {
        std::string_view rest = line.substr(sp + 1);
        if (rest.ends_with(" HTTP/1.0")) {
            req.version = 10;
            rest.remove_suffix(9);
        } else if (rest.ends_with(" HTTP/1.1")) {
            rest.remove_suffix(9);
        }
        req.target = std::string(rest);
    }
    while (!data.empty()) {
        end = data.find('\n');
        line = TrimCr(data.substr(0, end));
        data.remove_prefix(end == std::string_view::npos ? data.size() : end + 1);
        if (line.empty()) break;
        auto colon = line.find(':');
        std::string_view name = line.substr(0, colon);
        std::string_view value = colon == std::string_view::npos ? std::string_view() : line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
        req.headers.emplace_back(std::string(name), std::string(value));
    }
    req.body = std::string(data);
    req.remoteIp = "127.0.0.1";
    return req;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const app::Server& server = fuzzsupport::WholeApp();
    (void)server.Test(Decode(std::string_view(reinterpret_cast<const char*>(data), size)), 10000);
    return 0;
}
