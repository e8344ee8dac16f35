// The one outbound HTTP client of the program (libcurl underneath, loaded on
// the first request rather than at start-up). Safe for concurrent use;
// connections are reused; HTTPS uses the system CA store.
// Blocking: never call it from an I/O thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/Result.h"

namespace net {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
    std::string method = "GET";
    std::string url;
    Headers headers;
    std::string body;
    // The URL as it may appear in an error text (secret path segments
    // replaced); empty: errors show the URL's scheme, host and port only.
    std::string displayUrl;
    // Whole-call limit; zero means none.
    std::chrono::milliseconds timeout{0};
    // Limit for setting up the connection; zero means curl's default.
    std::chrono::milliseconds connectTimeout{0};
    // Fails the call when no byte moves for this long (whole seconds, at
    // least one); zero means never.
    std::chrono::milliseconds stallTimeout{0};
    // A larger answer body fails the call.
    std::size_t maxBodyBytes = 64 * 1024 * 1024;
};

struct HttpResponse {
    long status = 0;
    std::string statusText;  // the reason phrase as sent ("OK"), may be empty
    Headers headers;
    std::string body;
    // Where the time of the exchange went, as libcurl measured it from the
    // start of the transfer: the TCP connection up (zero when an open one was
    // reused), the first byte of the answer in, the whole exchange done.
    struct Timing {
        std::chrono::microseconds connected{0};
        std::chrono::microseconds firstByte{0};
        std::chrono::microseconds total{0};
        long newConnections = 0;
    } timing;
    std::optional<std::string_view> Header(std::string_view name) const;
};

class HttpClient {
public:
    // Uses the system's libcurl (kLibcurlFile). Constructing a client loads
    // nothing; the first Send of any client loads libcurl for the process.
    HttpClient();
    // Uses the libcurl at `libcurlFile` (a name the dynamic loader resolves,
    // or a path), loaded on this client's first Send.
    explicit HttpClient(std::string libcurlFile);
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // Performs one request. A stop request on `stop` aborts it promptly with
    // an error. Errors carry curl's description, never a secret. If libcurl
    // cannot be loaded every call fails with "libcurl could not be loaded:
    // <reason>".
    core::Result<HttpResponse> Send(const HttpRequest& req, std::stop_token stop = {});

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

std::shared_ptr<HttpClient> NewHttpClient();

// Percent-encodes `s` as one path segment.
std::string EscapePathSegment(std::string_view s);
// URL-encoded form body from key/value pairs, sorted by key, "+" for spaces.
std::string EncodeForm(std::vector<std::pair<std::string, std::string>> values);

}  // namespace net
