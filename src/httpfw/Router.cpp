// The layer table and the handler chain: registration, matching, Next, the
// answers of Ctx, body decoding and the blocking pool.
#include <algorithm>
#include <array>
#include <cctype>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <thread>


#include "core/JsonText.h"
#include "httpfw/AppImpl.h"
#include "httpfw/Server.h"

namespace httpfw {

namespace {
// ASCII letter case only, as HTTP compares methods, paths and header names;
// inline because route matching does this for every layer of every request.
inline char FoldAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
}  // namespace

std::string ToLower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = FoldAscii(c);
    return out;
}

bool IEquals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (FoldAscii(a[i]) != FoldAscii(b[i])) return false;
    }
    return true;
}

namespace {

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string_view Trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

std::optional<std::string_view> FindHeader(const Headers& h, std::string_view name) {
    for (const auto& [k, v] : h) {
        if (IEquals(k, name)) return std::string_view(v);
    }
    return std::nullopt;
}

// "/API/v1/" -> "/api/v1"; "/" and "" -> "".
std::string NormalizePath(std::string_view p) {
    std::string s = ToLower(p);
    while (!s.empty() && s.back() == '/') s.pop_back();
    return s;
}

// Calls fn(segment) for each non-empty segment of a path.
template <class Fn>
void ForEachSegment(std::string_view p, Fn&& fn) {
    std::size_t i = 0;
    while (i < p.size()) {
        if (p[i] == '/') {
            ++i;
            continue;
        }
        std::size_t j = p.find('/', i);
        if (j == std::string_view::npos) j = p.size();
        fn(p.substr(i, j - i));
        i = j;
    }
}

// The segments of a request path; the usual depth needs no heap memory.
class Segments {
public:
    explicit Segments(std::string_view p) {
        ForEachSegment(p, [this](std::string_view seg) {
            if (n_ < inline_.size()) inline_[n_] = seg;
            else more_.push_back(seg);
            ++n_;
        });
    }
    std::size_t size() const { return n_; }
    std::string_view operator[](std::size_t i) const { return i < inline_.size() ? inline_[i] : more_[i - inline_.size()]; }

private:
    std::array<std::string_view, 16> inline_{};
    std::vector<std::string_view> more_;
    std::size_t n_ = 0;
};

bool PrefixMatches(std::string_view path, std::string_view prefix) {
    if (prefix.size() > path.size()) return false;
    return IEquals(path.substr(0, prefix.size()), prefix);
}

// Matches a route's segments against the request path segments.
bool RouteMatches(const Layer& l, const Segments& segs, std::vector<std::pair<std::string, std::string>>& params) {
    params.clear();
    if (!l.wildcard) {
        if (l.segments.size() != segs.size()) return false;
        // The first letter of the last fixed segment, kept in the layer itself,
        // turns most routes away without reading their segment texts.
        if (l.lastFirst != 0 && FoldAscii(segs[segs.size() - 1][0]) != l.lastFirst) return false;
        // Fixed segments from the end first: the last one tells most routes apart.
        for (std::size_t k = l.segments.size(); k-- > 0;) {
            const std::string& want = l.segments[k];
            if (want[0] != ':' && !IEquals(want, segs[k])) return false;
        }
    }
    std::size_t i = 0;
    for (std::size_t k = 0; k < l.segments.size(); ++k) {
        const std::string& want = l.segments[k];
        if (want == "*") {
            std::string rest;
            for (std::size_t r = i; r < segs.size(); ++r) {
                if (!rest.empty()) rest.push_back('/');
                rest.append(segs[r]);
            }
            params.emplace_back("*", std::move(rest));
            return true;
        }
        if (i >= segs.size()) return false;
        if (!want.empty() && want[0] == ':') {
            params.emplace_back(want.substr(1), std::string(segs[i]));
        } else if (!IEquals(want, segs[i])) {
            return false;
        }
        ++i;
    }
    return i == segs.size();
}

bool MethodAllowed(const Layer& l, std::string_view method) {
    if (l.methods.empty()) return true;
    return std::find(l.methods.begin(), l.methods.end(), method) != l.methods.end();
}

void DefaultErrorHandler(Ctx& c, const core::Error& e) {
    c.Res().sharedBody.reset();
    c.Status(e.status ? e.status : 500);
    (void)c.SendString(e.text);
}

}  // namespace

std::string PercentDecode(std::string_view s, bool plusIsSpace) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c == '%' && i + 2 < s.size()) {
            int hi = HexValue(s[i + 1]), lo = HexValue(s[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        if (c == '+' && plusIsSpace) c = ' ';
        out.push_back(c);
    }
    return out;
}

namespace {

// Calls fn(key, value) for each "key=value" item of a query string or a
// URL-encoded form, both percent-decoded ("+" is a space); empty items are
// skipped and a key without "=" has an empty value.
template <class Fn>
void ForEachFormPair(std::string_view s, Fn&& fn) {
    while (!s.empty()) {
        std::size_t amp = s.find('&');
        std::string_view item = s.substr(0, amp);
        if (!item.empty()) {
            std::size_t eq = item.find('=');
            fn(PercentDecode(item.substr(0, eq), true),
               eq == std::string_view::npos ? std::string() : PercentDecode(item.substr(eq + 1), true));
        }
        if (amp == std::string_view::npos) break;
        s.remove_prefix(amp + 1);
    }
}

}  // namespace

bool HeaderListHas(std::string_view value, std::string_view token) {
    while (!value.empty()) {
        std::size_t comma = value.find(',');
        std::string_view item = Trim(value.substr(0, comma));
        if (IEquals(item, token)) return true;
        if (comma == std::string_view::npos) break;
        value.remove_prefix(comma + 1);
    }
    return false;
}

std::string HtmlEscape(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (char c : s) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&#34;"; break;
            case '\'': out += "&#39;"; break;
            default: out.push_back(c);
        }
    }
    return out;
}

// ---- Request / Response ----

std::optional<std::string_view> Request::Header(std::string_view name) const { return FindHeader(headers, name); }
std::optional<std::string_view> Response::Header(std::string_view name) const { return FindHeader(headers, name); }

void Response::SetHeader(std::string name, std::string value) {
    for (auto& [k, v] : headers) {
        if (IEquals(k, name)) {
            v = std::move(value);
            return;
        }
    }
    headers.emplace_back(std::move(name), std::move(value));
}

// ---- Ctx ----

Ctx::Ctx(App& app, Request req) : app_(app), req_(std::move(req)), chain_(std::make_unique<ChainState>()) {
    std::string_view target = req_.target;
    std::size_t q = target.find('?');
    std::string_view raw = target.substr(0, q);
    chain_->rawPath = raw;  // req_ never changes and a Ctx never moves
    path_ = PercentDecode(raw, false);
    if (path_.empty()) path_ = "/";
    if (q != std::string_view::npos) {
        ForEachFormPair(target.substr(q + 1),
                        [&](std::string key, std::string val) { query_.emplace_back(std::move(key), std::move(val)); });
    }
    queryParsed_ = true;
}

Ctx::~Ctx() = default;

std::string Ctx::Param(std::string_view name) const {
    auto it = params_.find(std::string(name));
    return it == params_.end() ? std::string() : it->second;
}

std::optional<std::string> Ctx::Query(std::string_view name) const {
    for (const auto& [k, v] : query_) {
        if (k == name) return v;
    }
    return std::nullopt;
}

std::optional<std::string> Ctx::Cookie(std::string_view name) const { return FindCookie(req_.headers, name); }

std::optional<std::string> FindCookie(const Headers& headers, std::string_view name) {
    for (const auto& [k, v] : headers) {
        if (!IEquals(k, "Cookie")) continue;
        std::string_view s = v;
        while (!s.empty()) {
            std::size_t semi = s.find(';');
            std::string_view item = Trim(s.substr(0, semi));
            std::size_t eq = item.find('=');
            if (eq != std::string_view::npos && Trim(item.substr(0, eq)) == name) {
                std::string_view val = Trim(item.substr(eq + 1));
                if (val.size() >= 2 && val.front() == '"' && val.back() == '"') val = val.substr(1, val.size() - 2);
                return std::string(val);
            }
            if (semi == std::string_view::npos) break;
            s.remove_prefix(semi + 1);
        }
    }
    return std::nullopt;
}

const std::any* Ctx::Local(const std::string& key) const {
    auto it = locals_.find(key);
    return it == locals_.end() ? nullptr : &it->second;
}

core::Status Ctx::Next() {
    ChainState& c = *chain_;
    if (c.next < c.matches.size()) {
        const auto& m = c.matches[c.next++];
        if (m.layer->isRoute) {
            params_.clear();
            for (const auto& [k, v] : m.params) params_[k] = v;
        }
        return m.layer->handler(*this);
    }
    if (c.otherMethod) return core::Error::Http(405, "Method Not Allowed");
    return core::Error::Http(404, "Cannot " + req_.method + " " + HtmlEscape(c.rawPath));
}

core::Status Ctx::Send(std::string body, std::string contentType) {
    res_.sharedBody.reset();
    res_.body = std::move(body);
    res_.SetHeader("Content-Type", std::move(contentType));
    return core::Ok();
}

core::Status Ctx::SendJsonText(std::string json) { return Send(std::move(json), "application/json"); }
core::Status Ctx::SendString(std::string text) { return Send(std::move(text), "text/plain; charset=utf-8"); }

bool Ctx::IsWebSocketUpgrade() const {
    auto conn = req_.Header("Connection");
    auto up = req_.Header("Upgrade");
    return conn && up && HeaderListHas(*conn, "upgrade") && HeaderListHas(*up, "websocket");
}

core::Status Ctx::UpgradeWebSocket(WsHandler handler) {
    auto key = req_.Header("Sec-WebSocket-Key");
    auto version = req_.Header("Sec-WebSocket-Version");
    if (!chain_->canUpgrade || req_.method != "GET" || !IsWebSocketUpgrade() || !key || Trim(*key).empty() ||
        !version || Trim(*version) != "13" || !handler) {
        return core::Error::Http(426, "Upgrade Required");
    }
    upgrade_ = std::move(handler);
    res_.status = 101;
    return core::Ok();
}

core::Result<std::pair<std::string, bool>> Ctx::BodyAsJson() const {
    std::string_view ct = req_.Header("Content-Type").value_or("");
    std::string media = ToLower(Trim(ct.substr(0, ct.find(';'))));
    if (media == "application/json" || (media.size() > 5 && media.ends_with("+json"))) {
        return std::pair<std::string, bool>(req_.body, false);
    }
    if (media == "application/x-www-form-urlencoded") {
        std::vector<std::pair<std::string, std::string>> fields;
        ForEachFormPair(req_.body, [&](std::string key, std::string val) {
            bool seen = std::any_of(fields.begin(), fields.end(), [&](const auto& f) { return f.first == key; });
            if (!seen) fields.emplace_back(std::move(key), std::move(val));
        });
        std::string json;
        core::json::Writer w(json);
        w.BeginObject();
        for (const auto& [k, v] : fields) {
            w.Key(k);
            w.String(v);
        }
        w.EndObject();
        return std::pair<std::string, bool>(std::move(json), true);
    }
    return core::Error::Http(422, "Unprocessable Entity");
}

// ---- Group ----

namespace {

std::string JoinPath(std::string_view prefix, std::string_view path) {
    std::string p(path);
    if (!p.empty() && p.front() != '/') p.insert(p.begin(), '/');
    return std::string(prefix) + p;
}

}  // namespace

Group& Group::Use(std::string_view prefix, Handler h, Blocking b) {
    auto l = std::make_unique<Layer>();
    l->isRoute = false;
    l->path = NormalizePath(JoinPath(prefix_, prefix));
    l->handler = std::move(h);
    l->blocking = b;
    app_->impl().layers.push_back(std::move(l));
    return *this;
}

Group& Group::Add(std::string_view method, std::string_view path, Handler h, Blocking b) {
    auto l = std::make_unique<Layer>();
    l->isRoute = true;
    if (!method.empty()) {
        std::string m(method);
        for (char& c : m) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        l->methods.push_back(m);
        if (m == "GET") l->methods.emplace_back("HEAD");
    }
    l->path = NormalizePath(JoinPath(prefix_, path));
    ForEachSegment(l->path, [&](std::string_view seg) { l->segments.emplace_back(seg); });
    l->wildcard = std::find(l->segments.begin(), l->segments.end(), "*") != l->segments.end();
    if (!l->wildcard && !l->segments.empty() && l->segments.back()[0] != ':') l->lastFirst = l->segments.back()[0];
    l->handler = std::move(h);
    l->blocking = b;
    app_->impl().layers.push_back(std::move(l));
    return *this;
}

Group& Group::Get(std::string_view p, Handler h, Blocking b) { return Add("GET", p, std::move(h), b); }
Group& Group::Get(std::string_view p, Handler h, BlockingTest mayBlock) {
    Add("GET", p, std::move(h), Blocking::May);
    app_->impl().layers.back()->blocksWhen = std::move(mayBlock);
    return *this;
}
Group& Group::Head(std::string_view p, Handler h, Blocking b) { return Add("HEAD", p, std::move(h), b); }
Group& Group::Post(std::string_view p, Handler h, Blocking b) { return Add("POST", p, std::move(h), b); }
Group& Group::Put(std::string_view p, Handler h, Blocking b) { return Add("PUT", p, std::move(h), b); }
Group& Group::Patch(std::string_view p, Handler h, Blocking b) { return Add("PATCH", p, std::move(h), b); }
Group& Group::Delete(std::string_view p, Handler h, Blocking b) { return Add("DELETE", p, std::move(h), b); }
Group& Group::All(std::string_view p, Handler h, Blocking b) { return Add("", p, std::move(h), b); }

Group Group::Sub(std::string_view prefix) {
    std::string p = JoinPath(prefix_, prefix);
    while (!p.empty() && p.back() == '/') p.pop_back();
    return Group(*app_, std::move(p));
}

// ---- the blocking pool ----

// Threads for handler chains that may block. Threads start on demand, up to
// `max`, whenever a task finds every started thread busy. A thread that runs
// out of work first looks again for a few microseconds before it sleeps, so
// under load a task usually finds an awake thread and costs no wake-up.
class BlockingPool {
public:
    explicit BlockingPool(std::size_t max) : max_(max) {}
    ~BlockingPool() { Join(); }

    void Post(std::function<void()> task) {
        std::unique_lock lk(mu_);
        tasks_.push_back(std::move(task));
        queued_.fetch_add(1, std::memory_order_release);
        if (spinning_.load(std::memory_order_acquire) > 0) return;
        if (sleeping_ > 0) {
            lk.unlock();
            cv_.notify_one();
            return;
        }
        if (!stop_ && threads_.size() < max_ && busy_ == threads_.size()) {
            ++busy_;
            threads_.emplace_back([this] { Work(); });
        }
    }

    void Join() {
        std::vector<std::thread> threads;
        {
            std::lock_guard lk(mu_);
            stop_ = true;
            threads.swap(threads_);
        }
        cv_.notify_all();
        for (auto& t : threads) t.join();
    }

private:
    void Work() {
        std::unique_lock lk(mu_);
        for (;;) {
            if (!tasks_.empty()) {
                auto task = std::move(tasks_.front());
                tasks_.pop_front();
                queued_.fetch_sub(1, std::memory_order_relaxed);
                lk.unlock();
                try {
                    task();
                } catch (...) {
                    // A task's own failure must not take the pool down.
                }
                task = nullptr;
                lk.lock();
                continue;
            }
            if (stop_) return;
            // One idle thread at a time looks again for a short while before
            // sleeping; the others sleep at once.
            --busy_;
            if (spinning_.load(std::memory_order_acquire) == 0) {
                spinning_.fetch_add(1, std::memory_order_acq_rel);
                lk.unlock();
                auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(30);
                while (queued_.load(std::memory_order_acquire) == 0 && std::chrono::steady_clock::now() < until) {
                    std::this_thread::yield();
                }
                lk.lock();
                spinning_.fetch_sub(1, std::memory_order_acq_rel);
            }
            if (tasks_.empty() && !stop_) {
                ++sleeping_;
                cv_.wait(lk, [&] { return !tasks_.empty() || stop_; });
                --sleeping_;
            }
            ++busy_;
        }
    }

    const std::size_t max_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> tasks_;
    std::vector<std::thread> threads_;
    std::atomic<std::size_t> queued_{0};
    std::atomic<int> spinning_{0};
    std::size_t sleeping_ = 0;
    std::size_t busy_ = 0;  // started threads not spinning or sleeping
    bool stop_ = false;
};

// ---- App ----

App::Impl::Impl(App& a, AppOptions o) : app(a), opts(std::move(o)), root(a, "") {
    if (!opts.errorHandler) opts.errorHandler = DefaultErrorHandler;
}

App::Impl::~Impl() = default;

void App::Impl::Prepare(Ctx& ctx, bool canUpgrade) const {
    Router::Chain& c = Router::Of(ctx);
    c.canUpgrade = canUpgrade;
    std::string_view path = ctx.Path();
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    Segments segs(path);
    std::vector<std::pair<std::string, std::string>> params;
    c.matches.reserve(8);
    for (const auto& lp : layers) {
        const Layer& l = *lp;
        if (l.isRoute) {
            if (!RouteMatches(l, segs, params)) continue;
            if (!MethodAllowed(l, ctx.Method())) {
                c.otherMethod = true;
                continue;
            }
            c.matches.push_back({&l, std::move(params)});
            params = {};
        } else {
            if (!l.path.empty() && !PrefixMatches(path, l.path)) continue;
            if (!MethodAllowed(l, ctx.Method())) continue;
            c.matches.push_back({&l, {}});
        }
        if (l.blocking == Blocking::May && (!l.blocksWhen || l.blocksWhen(ctx))) c.mayBlock = true;
    }
}

core::Status NextGuarded(Ctx& ctx) {
    try {
        return ctx.Next();
    } catch (const std::exception& e) {
        return core::Error(e.what());
    } catch (...) {
        return core::Error("unknown failure");
    }
}

void App::Impl::Run(Ctx& ctx) const {
    core::Status st = NextGuarded(ctx);
    if (st) return;
    try {
        opts.errorHandler(ctx, st.error());
    } catch (...) {
        ctx.Res().status = 500;
    }
}

void App::Impl::Post(std::function<void()> task) {
    std::call_once(poolOnce_, [this] {
        std::size_t n = opts.blockingThreads > 0 ? static_cast<std::size_t>(opts.blockingThreads) : 32;
        pool_ = std::make_unique<BlockingPool>(n);
    });
    pool_->Post(std::move(task));
}

void App::Impl::JoinPool() {
    if (pool_) pool_->Join();
}

App::App(AppOptions opts) : impl_(std::make_unique<Impl>(*this, std::move(opts))) {}

App::~App() {
    (void)Shutdown();
    impl_->JoinPool();
    std::lock_guard lk(impl_->serverMu);
    impl_->server.reset();
}

Group& App::Root() { return impl_->root; }

App& App::Use(std::string_view prefix, Handler h, Blocking b) {
    impl_->root.Use(prefix, std::move(h), b);
    return *this;
}

const AppOptions& App::Options() const { return impl_->opts; }

std::uint16_t App::BoundPort() const { return impl_->port.load(); }

namespace {

struct TestState {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    Response res;
};

}  // namespace

core::Result<Response> App::Test(Request req, int msTimeout) {
    if (req.version >= 11 && !req.Header("Host")) req.headers.emplace_back("Host", "localhost");
    auto state = std::make_shared<TestState>();
    Impl* impl = impl_.get();
    impl_->Post([impl, state, r = std::move(req)]() mutable {
        bool head = r.method == "HEAD";
        Ctx ctx(impl->app, std::move(r));
        impl->Prepare(ctx, false);
        impl->Run(ctx);
        Response res = std::move(ctx.Res());
        if (head) {
            res.body.clear();
            res.sharedBody.reset();
        }
        std::lock_guard lk(state->mu);
        state->res = std::move(res);
        state->done = true;
        state->cv.notify_all();
    });
    std::unique_lock lk(state->mu);
    if (!state->cv.wait_for(lk, std::chrono::milliseconds(msTimeout), [&] { return state->done; })) {
        return core::Error("test: timeout error after " + std::to_string(msTimeout) + "ms");
    }
    return std::move(state->res);
}

}  // namespace httpfw
