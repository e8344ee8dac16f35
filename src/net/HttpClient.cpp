/*
 * Runs blocking HTTP requests through libcurl's multi interface, calling libcurl only by way of
 * the function table that CurlLibrary resolves. Send borrows a slot from the client's idle list or
 * makes one, sets its options afresh, drives the transfer on the calling thread and gives the slot
 * back, so that open connections survive between calls. While the loop runs, the body and header
 * callbacks fill the response. Slots of one client share DNS results and TLS sessions through a
 * Share, which ready() creates before any slot is taken. The escaping helpers at the end do not
 * touch libcurl.
 */
#include "net/HttpClient.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "net/CurlLibrary.h"

namespace net {

namespace {

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        // Without the casts a byte above 0x7F could reach std::tolower as a negative value, which
        // is undefined.
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

// CR and LF are cut at the back only, because curl hands over header lines with their line ending.
// The result is a view into the caller's buffer.
std::string_view Trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

// "GET" -> "Get", as the error texts show the method.
std::string MethodWord(std::string_view method) {
    std::string out;
    for (std::size_t i = 0; i < method.size(); ++i) {
        auto c = static_cast<unsigned char>(method[i]);
        out.push_back(static_cast<char>(i == 0 ? std::toupper(c) : std::tolower(c)));
    }
    return out;
}

// scheme://host[:port] of `url`, or "" when it cannot be parsed.
std::string SchemeHostPort(const CurlApi& c, const std::string& url) {
    CURLU* u = c.url();
    if (!u) return {};
    std::string out;
    if (c.urlSet(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
        char* scheme = nullptr;
        char* host = nullptr;
        char* port = nullptr;
        if (c.urlGet(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
            c.urlGet(u, CURLUPART_HOST, &host, 0) == CURLUE_OK) {
            out = std::string(scheme) + "://" + host;
            // Without CURLU_DEFAULT_PORT this succeeds only when the URL names a port itself.
            if (c.urlGet(u, CURLUPART_PORT, &port, 0) == CURLUE_OK) out += std::string(":") + port;
        }
        // The strings belong to the caller and go back through curl_free; a part that was not
        // fetched is still null, which curl_free accepts.
        c.free(scheme);
        c.free(host);
        c.free(port);
    }
    c.urlCleanup(u);
    return out;
}

// Replaces every occurrence of `what` in `s` by `with`.
void ReplaceAll(std::string& s, std::string_view what, std::string_view with) {
    // An empty pattern matches at every position, so the loop below would never end.
    if (what.empty()) return;
    std::size_t pos = 0;
    while ((pos = s.find(what, pos)) != std::string::npos) {
        s.replace(pos, what.size(), with);
        // Continues behind the inserted text, so a replacement that contains the pattern is not
        // replaced again.
        pos += with.size();
    }
}

// A DNS cache and TLS session cache shared by every handle, with the locks
// libcurl asks for (one mutex per kind of shared data).
class Share {
public:
    // If curl cannot make a share, the handle stays null and transfers run with nothing shared.
    // curl keeps `this` as the lock callbacks' user data, so the object must stay at one address.
    explicit Share(const CurlApi& c) : c_(c), handle_(c.shareInit()) {
        if (!handle_) return;
        c.shareSetopt(handle_, CURLSHOPT_LOCKFUNC, &Share::Lock);
        c.shareSetopt(handle_, CURLSHOPT_UNLOCKFUNC, &Share::Unlock);
        c.shareSetopt(handle_, CURLSHOPT_USERDATA, this);
        c.shareSetopt(handle_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
        c.shareSetopt(handle_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    }
    ~Share() {
        if (handle_) c_.shareCleanup(handle_);
    }
    Share(const Share&) = delete;
    Share& operator=(const Share&) = delete;
    CURLSH* Handle() const { return handle_; }

private:
    // The access kind is ignored: a shared read takes the mutex exclusively too.
    static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
        static_cast<Share*>(self)->mutexFor(data).lock();
    }
    static void Unlock(CURL*, curl_lock_data data, void* self) {
        static_cast<Share*>(self)->mutexFor(data).unlock();
    }
    std::mutex& mutexFor(curl_lock_data data) {
        auto i = static_cast<std::size_t>(data);
        return mutexes_[i < mutexes_.size() ? i : 0];
    }

    const CurlApi& c_;
    CURLSH* handle_;
    std::array<std::mutex, CURL_LOCK_DATA_LAST> mutexes_;
};

// One easy handle inside a multi handle of its own. The multi handle owns the
// connection cache, so a slot taken again reuses its open connections.
struct Slot {
    const CurlApi& c;
    CURLM* multi = nullptr;
    CURL* easy = nullptr;
    explicit Slot(const CurlApi& api) : c(api), multi(api.multiInit()), easy(api.easyInit()) {}
    ~Slot() {
        // Send has already removed the easy handle from the multi handle by the time a used slot
        // is destroyed.
        if (easy) c.easyCleanup(easy);
        if (multi) c.multiCleanup(multi);
    }
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    bool Valid() const { return multi && easy; }
};

// Limits the slots kept, not the calls in progress: if ten calls overlap and all finish, eight
// slots stay and two are destroyed with their connections.
constexpr std::size_t kIdleSlots = 8;

// Longest single wait for a transfer's sockets. curl shortens it to its own
// next timer (time limits, retries) and a stop request wakes it at once, so
// a long poll held open by the server costs no wake-ups while it waits.
constexpr int kPollWaitMs = 60 * 1000;

// Proxies from the environment apply, but never to the loopback interface.
std::string NoProxyList() {
    std::string list = "localhost,127.0.0.1,::1";
    for (const char* name : {"NO_PROXY", "no_proxy"}) {
        if (const char* v = std::getenv(name); v && *v) {
            list = std::string_view(v) == "*" ? std::string("*") : std::string(v) + "," + list;
            break;
        }
    }
    return list;
}

// State the callbacks share with Send; it lives on Send's stack, so it is valid for one transfer
// only.
struct Transfer {
    HttpResponse* resp = nullptr;
    std::size_t maxBody = 0;
    bool tooLarge = false;
};

std::size_t OnBody(char* data, std::size_t size, std::size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::size_t len = size * n;
    // The limit itself is allowed: with a maximum of 10 and 8 bytes stored, 2 more pass and 3 more
    // abort. The flag lets Send tell this abort from other write errors.
    if (t->resp->body.size() + len > t->maxBody) {
        t->tooLarge = true;
        return 0;  // aborts the transfer with CURLE_WRITE_ERROR
    }
    t->resp->body.append(data, len);
    return len;
}

// curl calls this once per complete header line. The blank line that ends the headers has no colon
// and is passed over.
std::size_t OnHeader(char* data, std::size_t size, std::size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::size_t len = size * n;
    std::string_view line(data, len);
    if (line.starts_with("HTTP/")) {
        // A new answer (after a redirect or an interim 1xx): start over.
        t->resp->headers.clear();
        t->resp->statusText.clear();
        std::string_view rest = line;
        auto sp = rest.find(' ');
        if (sp != std::string_view::npos) {
            // From "HTTP/1.1 404 Not Found" this leaves "404 Not Found", and the text behind the
            // next space is the reason phrase. An answer without a phrase gives an empty string.
            rest.remove_prefix(sp + 1);
            auto sp2 = rest.find(' ');
            t->resp->statusText = sp2 == std::string_view::npos ? std::string() : std::string(Trim(rest.substr(sp2 + 1)));
        }
        return len;
    }
    auto colon = line.find(':');
    if (colon != std::string_view::npos) {
        // Splits at the first colon, so a value such as a URL keeps its own. Repeated headers are
        // all kept, in the order received.
        t->resp->headers.emplace_back(std::string(Trim(line.substr(0, colon))),
                                      std::string(Trim(line.substr(colon + 1))));
    }
    return len;
}

}  // namespace

// Returns the first match when a header is repeated. The view points into `headers` and is valid
// only while that entry is unchanged.
std::optional<std::string_view> HttpResponse::Header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
        if (EqualsIgnoreCase(k, name)) return std::string_view(v);
    }
    return std::nullopt;
}

struct HttpClient::Impl {
    explicit Impl(std::shared_ptr<CurlLibrary> l) : lib(std::move(l)) {}

    std::shared_ptr<CurlLibrary> lib;  // declared first: outlives the handles below
    std::once_flag shareOnce;
    std::unique_ptr<Share> share;  // made on the first call, once libcurl is loaded
    std::mutex mu;                 // guards idle
    // Declared after `share` so that it is destroyed first: curl will not clean up a share that
    // easy handles are still attached to.
    std::vector<std::unique_ptr<Slot>> idle;

    // Loads libcurl on the first call of any client using `lib`.
    core::Result<const CurlApi*> ready() {
        auto api = lib->Get();
        if (!api) return api;
        // The Share needs the resolved functions and keeps a reference to them, so it is built
        // only after a successful load.
        std::call_once(shareOnce, [&] { share = std::make_unique<Share>(**api); });
        return api;
    }

    std::unique_ptr<Slot> take(const CurlApi& c) {
        {
            std::lock_guard lk(mu);
            if (!idle.empty()) {
                // Takes the slot returned last, whose connections are the likeliest to be still
                // open.
                auto s = std::move(idle.back());
                idle.pop_back();
                return s;
            }
        }
        return std::make_unique<Slot>(c);
    }
    void give(std::unique_ptr<Slot> s) {
        std::lock_guard lk(mu);
        // When the list is full the slot dies with the parameter, after the lock is released, so
        // closing connections does not hold up other callers.
        if (idle.size() < kIdleSlots) idle.push_back(std::move(s));
    }
};

HttpClient::HttpClient() : impl_(std::make_unique<Impl>(CurlLibrary::Default())) {}
HttpClient::HttpClient(std::string libcurlFile)
    : impl_(std::make_unique<Impl>(std::make_shared<CurlLibrary>(std::move(libcurlFile)))) {}
HttpClient::~HttpClient() = default;

core::Result<HttpResponse> HttpClient::Send(const HttpRequest& req, std::stop_token stop) {
    auto api = impl_->ready();
    if (!api) return std::move(api).error();
    const CurlApi& c = **api;
    std::string shown = req.displayUrl.empty() ? SchemeHostPort(c, req.url) : req.displayUrl;
    if (shown.empty()) shown = "<invalid URL>";
    const std::string prefix = MethodWord(req.method) + " \"" + shown + "\": ";
    auto fail = [&](std::string why) {
        // curl's texts may quote the URL; never let its path or query show.
        ReplaceAll(why, req.url, shown);
        return core::Error{prefix + why};
    };
    if (req.url.empty() || SchemeHostPort(c, req.url).empty()) return fail("invalid URL");
    if (req.method.empty()) return fail("no method");
    if (stop.stop_requested()) return fail("request canceled");

    auto slot = impl_->take(c);
    if (!slot->Valid()) return fail("cannot create a transfer handle");
    CURL* h = slot->easy;
    // Resets the options only; the open connections belong to the multi handle and stay.
    c.easyReset(h);

    HttpResponse resp;
    Transfer t{&resp, req.maxBodyBytes, false};
    char errbuf[CURL_ERROR_SIZE] = {};

    c.easySetopt(h, CURLOPT_URL, req.url.c_str());
    // Keeps curl from using signals for timeouts, which would affect the whole multi-threaded
    // process.
    c.easySetopt(h, CURLOPT_NOSIGNAL, 1L);
    c.easySetopt(h, CURLOPT_SHARE, impl_->share->Handle());
    c.easySetopt(h, CURLOPT_ERRORBUFFER, errbuf);
    c.easySetopt(h, CURLOPT_WRITEFUNCTION, &OnBody);
    c.easySetopt(h, CURLOPT_WRITEDATA, &t);
    c.easySetopt(h, CURLOPT_HEADERFUNCTION, &OnHeader);
    c.easySetopt(h, CURLOPT_HEADERDATA, &t);
    c.easySetopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    c.easySetopt(h, CURLOPT_MAXREDIRS, 10L);
    c.easySetopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    c.easySetopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    c.easySetopt(h, CURLOPT_ACCEPT_ENCODING, "");
    c.easySetopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
    // The environment is read once per process, at the first call that gets here; later changes
    // have no effect.
    static const std::string noProxy = NoProxyList();
    c.easySetopt(h, CURLOPT_NOPROXY, noProxy.c_str());
    if (req.timeout.count() > 0) c.easySetopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout.count()));
    if (req.stallTimeout.count() > 0) {
        // Rounds up to whole seconds, curl's unit here: 1 ms gives 1, 1500 ms gives 2. With a
        // limit of 1 byte per second, curl then fails a transfer that stays below that speed for
        // this long.
        auto secs = std::max<long>(1, static_cast<long>((req.stallTimeout.count() + 999) / 1000));
        c.easySetopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
        c.easySetopt(h, CURLOPT_LOW_SPEED_TIME, secs);
    }
    if (req.connectTimeout.count() > 0)
        c.easySetopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(req.connectTimeout.count()));

    if (req.method == "GET") {
        c.easySetopt(h, CURLOPT_HTTPGET, 1L);
    } else if (req.method == "HEAD") {
        // Naming HEAD through CURLOPT_CUSTOMREQUEST would change only the word sent, and curl
        // would still wait for a body.
        c.easySetopt(h, CURLOPT_NOBODY, 1L);
    } else {
        if (req.method != "POST") c.easySetopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    }
    // POST comes here even with an empty body, because setting the fields is what makes curl send
    // a POST. A body given with GET or HEAD is ignored.
    if (req.method != "GET" && req.method != "HEAD" && (req.method == "POST" || !req.body.empty())) {
        // The explicit size lets the body contain NUL bytes. curl does not copy the data, so `req`
        // must stay unchanged until the transfer ends.
        c.easySetopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
        c.easySetopt(h, CURLOPT_POSTFIELDS, req.body.data());
    }

    curl_slist* headers = nullptr;
    bool hasContentType = false;
    for (const auto& [k, v] : req.headers) {
        if (EqualsIgnoreCase(k, "Content-Type")) hasContentType = true;
        // curl reads "Name:" as an order to leave the header out; "Name;" is its form for sending
        // a header with an empty value.
        std::string line = v.empty() ? k + ";" : k + ": " + v;
        headers = c.slistAppend(headers, line.c_str());
    }
    // No "Expect: 100-continue" round trip; no content type the caller did not ask for.
    headers = c.slistAppend(headers, "Expect:");
    if (!hasContentType) headers = c.slistAppend(headers, "Content-Type:");
    c.easySetopt(h, CURLOPT_HTTPHEADER, headers);

    CURLcode result = CURLE_OK;
    bool canceled = false;
    bool multiFailed = false;
    c.multiAddHandle(slot->multi, h);
    {
        CURLM* multi = slot->multi;
        // Runs on the thread that requests the stop; curl_multi_wakeup may be called from there. A
        // wake-up that comes before the poll makes the next poll return at once, so none is lost.
        // The enclosing block destroys the callback, waiting for one in progress, before the slot
        // can go to another call.
        std::stop_callback wake(stop, [&c, multi] { c.multiWakeup(multi); });
        int running = 1;
        bool done = false;
        while (!done) {
            if (c.multiPerform(multi, &running) != CURLM_OK) {
                multiFailed = true;
                break;
            }
            int queued = 0;
            while (CURLMsg* msg = c.multiInfoRead(multi, &queued)) {
                if (msg->msg == CURLMSG_DONE && msg->easy_handle == h) {
                    // Copied now, because the message is no longer valid once the handle is
                    // removed.
                    result = msg->data.result;
                    done = true;
                }
            }
            // Checked before the stop request, so a transfer that has just finished keeps its
            // result.
            if (done) break;
            if (stop.stop_requested()) {
                canceled = true;
                break;
            }
            if (c.multiPoll(multi, nullptr, 0, kPollWaitMs, nullptr) != CURLM_OK) {
                multiFailed = true;
                break;
            }
        }
    }
    // Ends an unfinished transfer and detaches the handle; only then may the header list be freed,
    // as curl uses it without copying.
    c.multiRemoveHandle(slot->multi, h);
    c.slistFreeAll(headers);
    long status = 0;
    c.easyGetinfo(h, CURLINFO_RESPONSE_CODE, &status);
    {
        // Read before the slot is given back, since another thread may then reset the handle at
        // once.
        curl_off_t connected = 0, firstByte = 0, total = 0;
        c.easyGetinfo(h, CURLINFO_CONNECT_TIME_T, &connected);
        c.easyGetinfo(h, CURLINFO_STARTTRANSFER_TIME_T, &firstByte);
        c.easyGetinfo(h, CURLINFO_TOTAL_TIME_T, &total);
        c.easyGetinfo(h, CURLINFO_NUM_CONNECTS, &resp.timing.newConnections);
        resp.timing.connected = std::chrono::microseconds(connected);
        resp.timing.firstByte = std::chrono::microseconds(firstByte);
        resp.timing.total = std::chrono::microseconds(total);
    }
    // Nothing of this call may stay behind in the handle.
    c.easySetopt(h, CURLOPT_ERRORBUFFER, nullptr);
    c.easySetopt(h, CURLOPT_HTTPHEADER, nullptr);
    c.easySetopt(h, CURLOPT_POSTFIELDS, nullptr);
    impl_->give(std::move(slot));

    // The order matters: the first two cases leave `result` at CURLE_OK, and an oversized body
    // would otherwise show as a plain write error.
    if (canceled) return fail("request canceled");
    if (multiFailed) return fail("transfer failed");
    if (t.tooLarge) return fail("response body larger than " + std::to_string(req.maxBodyBytes) + " bytes");
    if (result != CURLE_OK) {
        std::string why = errbuf[0] ? std::string(Trim(errbuf)) : std::string(c.easyStrerror(result));
        return fail(why);
    }
    // An HTTP error status such as 404 is a successful call here; callers must look at `status`.
    resp.status = status;
    return resp;
}

std::shared_ptr<HttpClient> NewHttpClient() { return std::make_shared<HttpClient>(); }

namespace {

constexpr char kHex[] = "0123456789ABCDEF";

bool IsUnreserved(unsigned char c) {
    return std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

void AppendEscaped(std::string& out, unsigned char c) {
    // For '/', 0x2F, the high half is 2 and the low half 15, giving "%2F".
    out.push_back('%');
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
}

// Form encoding: a space becomes "+", so a real plus must be escaped: "a b+c" gives "a+b%2Bc".
std::string QueryEscape(std::string_view s) {
    std::string out;
    for (char ch : s) {
        auto c = static_cast<unsigned char>(ch);
        if (IsUnreserved(c)) out.push_back(ch);
        else if (c == ' ') out.push_back('+');
        else AppendEscaped(out, c);
    }
    return out;
}

}  // namespace

// Unlike in a form, "+" stays as it is and a space becomes "%20". The slash is escaped, so the
// text cannot start a new segment: "a/b c" gives "a%2Fb%20c".
std::string EscapePathSegment(std::string_view s) {
    std::string out;
    for (char ch : s) {
        auto c = static_cast<unsigned char>(ch);
        bool keep = IsUnreserved(c) || c == '$' || c == '&' || c == '+' || c == ':' || c == '=' || c == '@';
        if (keep) out.push_back(ch);
        else AppendEscaped(out, c);
    }
    return out;
}

std::string EncodeForm(std::vector<std::pair<std::string, std::string>> values) {
    // Stable, so values of a repeated key keep their order: b=2, a=1, b=1 gives "a=1&b=2&b=1".
    std::stable_sort(values.begin(), values.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::string out;
    for (const auto& [k, v] : values) {
        if (!out.empty()) out.push_back('&');
        out += QueryEscape(k);
        out.push_back('=');
        out += QueryEscape(v);
    }
    return out;
}

}  // namespace net
