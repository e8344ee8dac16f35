// Routing: the ordered layer table, its registration through groups, the
// matching of a request against it and the walk of the handler chain.
#include <algorithm>
#include <array>
#include <cctype>
#include <exception>

#include "httpfw/AppImpl.h"

namespace httpfw {

namespace {

// "/API/v1/" -> "/api/v1"; "/" and "" -> "".
std::string NormalizePath(std::string_view p) {
    // Both sides of a match are trimmed alike: layer paths here, request paths in Prepare.
    // Lowering the case also lowers parameter names, so a route "/users/:ID" yields the parameter
    // "id".
    std::string s = ToLower(p);
    while (!s.empty() && s.back() == '/') s.pop_back();
    return s;
}

// Calls fn(segment) for each non-empty segment of a path.
template <class Fn>
void ForEachSegment(std::string_view p, Fn&& fn) {
    // Empty segments are skipped, so "//a///b/" gives "a" and "b", the same as "/a/b".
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
    // The segments are views into `p`, so the path text must outlive this object.
    explicit Segments(std::string_view p) {
        ForEachSegment(p, [this](std::string_view seg) {
            if (n_ < inline_.size()) inline_[n_] = seg;
            else more_.push_back(seg);
            ++n_;
        });
    }
    std::size_t size() const { return n_; }
    // With 16 inline places, index 15 reads inline_[15] and index 16 reads more_[0].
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
    // Match hands in the same vector for one layer after another, and a failed attempt can leave
    // entries behind.
    params.clear();
    if (!l.wildcard) {
        if (l.segments.size() != segs.size()) return false;
        // The first letter of the last fixed segment, kept in the layer itself,
        // turns most routes away without reading their segment texts.
        if (l.lastFirst != 0 && FoldAscii(segs[segs.size() - 1][0]) != l.lastFirst) return false;
        // Fixed segments from the end first: the last one tells most routes apart.
        for (std::size_t k = l.segments.size(); k-- > 0;) {
            // Stored segments are never empty, because ForEachSegment made them, so reading
            // want[0] is valid.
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
        // Only a wildcard route gets here, when the request ends before the star; the others had
        // their segment counts compared above.
        if (i >= segs.size()) return false;
        if (!want.empty() && want[0] == ':') {
            // Name and value are copied, not viewed, so a match kept in the route cache can
            // outlive the request it was made from. The value keeps the case the client sent.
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

}  // namespace

// Each call runs the next layer that Prepare picked. The position moves on before the handler is
// called, so a handler that calls Next() itself reaches the layer after it; one that returns
// without doing so ends the chain.
core::Status Ctx::Next() {
    ChainState& c = chain_;
    const auto& passes = c.Passes();
    if (c.next < passes.size()) {
        const auto& m = passes[c.next++];
        // Only a route replaces the parameters, so a Use layer that runs after a route still sees
        // that route's values.
        if (m.layer->isRoute) {
            params_.clear();
            for (const auto& [k, v] : m.params) params_[k] = v;
        }
        return m.layer->handler(*this);
    }
    // The chain has run out. A refusal set by PrepareRefused comes first, then 405 when some route
    // fitted the path but not the method, and otherwise 404.
    if (c.refusal) return *c.refusal;
    if (c.otherMethod) return core::Error::Http(405, "Method Not Allowed");
    return core::Error::Http(404, "Cannot " + req_.method + " " + HtmlEscape(c.rawPath));
}

// ---- Group ----

namespace {

std::string JoinPath(std::string_view prefix, std::string_view path) {
    std::string p(path);
    // "/api" joined with "users" or "/users" gives "/api/users"; an empty path leaves the prefix
    // as it is.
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
    Router::Of(*app_).AddLayer(std::move(l));
    return *this;
}

Group& Group::Add(std::string_view method, std::string_view path, Handler h, Blocking b) {
    auto l = std::make_unique<Layer>();
    l->isRoute = true;
    if (!method.empty()) {
        std::string m(method);
        for (char& c : m) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        l->methods.push_back(m);
        // A GET route also answers HEAD; the body is left out when the answer is written.
        if (m == "GET") l->methods.emplace_back("HEAD");
    }
    l->path = NormalizePath(JoinPath(prefix_, path));
    ForEachSegment(l->path, [&](std::string_view seg) { l->segments.emplace_back(seg); });
    l->wildcard = std::find(l->segments.begin(), l->segments.end(), "*") != l->segments.end();
    // "/api/users" stores 'u', already in lower case as RouteMatches expects. It stays 0 for the
    // root, for wildcards and for a last segment such as ":id", which switches the quick test off.
    if (!l->wildcard && !l->segments.empty() && l->segments.back()[0] != ':') l->lastFirst = l->segments.back()[0];
    l->handler = std::move(h);
    l->blocking = b;
    Router::Of(*app_).AddLayer(std::move(l));
    return *this;
}

Group& Group::Get(std::string_view p, Handler h, Blocking b) { return Add("GET", p, std::move(h), b); }
Group& Group::Get(std::string_view p, Handler h, BlockingTest mayBlock) {
    Add("GET", p, std::move(h), Blocking::May);
    // Add has just appended this route, so back() is it. Blocking::May is needed as well, since
    // Prepare asks the test only for such layers.
    Router::Of(*app_).layers.back()->blocksWhen = std::move(mayBlock);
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

void App::Impl::AddLayer(std::unique_ptr<Layer> l) {
    // A route of two fixed segments goes into list 2 only, while Use layers and wildcard routes go
    // into every list. Each list therefore keeps the registration order. The raw pointers stay
    // valid when `layers` grows, because only the owning pointers move.
    for (std::size_t n = 0; n <= kIndexedDepth; ++n) {
        if (!l->isRoute || l->wildcard || l->segments.size() == n) layersByDepth[n].push_back(l.get());
    }
    layers.push_back(std::move(l));
}

// A small table per I/O thread, one entry per slot of the (method, path)
// hash: the pages and overlays of one performer ask for a few dozen paths
// again and again. What a pair passes depends on nothing else, while the
// table stays as it is; a path of one of its own (a long one, or a new slot
// taken) only costs the match that would have run anyway.
struct IoThread::RouteCache {
    struct Entry {
        const App::Impl* app = nullptr;
        std::size_t layerCount = 0;  // the table's size when the entry was made
        std::string method;
        std::string path;
        // Shared, so a request still being answered keeps its matches when another path takes over
        // the slot.
        std::shared_ptr<const std::vector<Router::Chain::Match>> matches;
        bool otherMethod = false;
    };
    static constexpr std::size_t kSlots = 64;
    static constexpr std::size_t kLongestPath = 256;
    std::array<Entry, kSlots> entries;
};

// Defined here, where RouteCache is a complete type, which destroying `routes` requires.
IoThread::IoThread() = default;
IoThread::~IoThread() = default;

void App::Impl::Match(const Ctx& ctx, std::string_view path, Router::Chain& c) const {
    Segments segs(path);
    std::vector<std::pair<std::string, std::string>> params;
    c.matches.reserve(8);
    auto pass = [&](const Layer& l) {
        if (l.isRoute) {
            // The path is tested before the method, so otherMethod is set only when the path fits,
            // and Next can tell 405 from 404.
            if (!RouteMatches(l, segs, params)) return;
            if (!MethodAllowed(l, ctx.Method())) {
                c.otherMethod = true;
                return;
            }
            c.matches.push_back({&l, std::move(params)});
            params = {};
        } else {
            if (!l.path.empty() && !PrefixMatches(path, l.path)) return;
            if (!MethodAllowed(l, ctx.Method())) return;
            c.matches.push_back({&l, {}});
        }
    };
    // Deeper paths have no list of their own and go through the whole table, with the same result.
    if (segs.size() <= kIndexedDepth) {
        for (const Layer* l : layersByDepth[segs.size()]) pass(*l);
    } else {
        for (const auto& l : layers) pass(*l);
    }
}

void App::Impl::Prepare(Ctx& ctx, bool canUpgrade) const {
    Router::Chain& c = Router::Of(ctx);
    c.canUpgrade = canUpgrade;
    std::string_view path = ctx.Path();
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    using Cache = IoThread::RouteCache;
    IoThread* t = CurrentIoThread();
    if (t && path.size() <= Cache::kLongestPath) {
        if (!t->routes) t->routes = std::make_unique<Cache>();
        const std::string& method = ctx.Method();
        // The method shifts the slot: GET adds 71 * 31 + 3 = 2204 and POST 80 * 31 + 4 = 2484, so
        // one path uses different slots for the two. A collision is harmless, since the full key
        // is compared below.
        std::size_t h = std::hash<std::string_view>()(path) ^
                        (method.empty() ? 0 : static_cast<unsigned char>(method[0]) * 31u + method.size());
        Cache::Entry& e = t->routes->entries[h % Cache::kSlots];
        // Adding a layer changes the count, so older entries stop matching. The path is compared
        // with its case, because the cached parameters carry it.
        if (e.app == this && e.layerCount == layers.size() && e.path == path && e.method == method) {
            c.shared = e.matches;
            c.otherMethod = e.otherMethod;
        } else {
            Match(ctx, path, c);
            c.shared = std::make_shared<const std::vector<Router::Chain::Match>>(std::move(c.matches));
            c.matches.clear();
            e = {this, layers.size(), method, std::string(path), c.shared, c.otherMethod};
        }
    } else {
        Match(ctx, path, c);
    }
    // Asked per request, in the chain's order (a test may leave values for its handler).
    for (const auto& m : c.Passes()) {
        // One layer that may block sends the whole chain to the blocking pool. The loop does not
        // stop at the first, so later tests still run.
        const Layer& l = *m.layer;
        if (l.blocking == Blocking::May && (!l.blocksWhen || l.blocksWhen(ctx))) c.mayBlock = true;
    }
}

void App::Impl::PrepareRefused(Ctx& ctx, core::Error refusal) const {
    Router::Chain& c = Router::Of(ctx);
    for (const auto& lp : layers) {
        // Path and method play no part here, as the request may not have been parsed fully.
        if (lp->seesRefused) c.matches.push_back({lp.get(), {}});
    }
    c.refusal = std::move(refusal);
}

// Run and the request logger both go through this, so a thrown exception reaches them as an
// ordinary error.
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
    // The request logger answers errors itself and returns Ok, so they are not answered a second
    // time here.
    if (st) return;
    try {
        opts.errorHandler(ctx, st.error());
    } catch (...) {
        ctx.Res().status = 500;
    }
}

}  // namespace httpfw
