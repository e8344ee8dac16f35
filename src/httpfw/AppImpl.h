// Internal to the HTTP layer: the layer table, the chain state and the parts
// of App that the router, the server and the WebSocket code share. Only the
// .cpp files of this folder include it.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "httpfw/Http.h"
#include "httpfw/Text.h"

namespace httpfw {

// One entry of the ordered layer table: a middleware (plain prefix test on the
// path) or a route (whole path, segment by segment, ":name" captures one
// segment, "*" the rest).
struct Layer {
    bool isRoute = false;
    std::vector<std::string> methods;  // empty: every method
    std::string path;                  // lower case, no trailing slash ("" = root)
    std::vector<std::string> segments; // routes only
    bool wildcard = false;             // a "*" segment (routes only)
    char lastFirst = 0;                // first letter of a fixed last segment (routes only)
    Handler handler;
    Blocking blocking = Blocking::Never;
    BlockingTest blocksWhen;  // with Blocking::May: asked per request
    bool seesRefused = false; // also runs for requests refused before routing
};

// The framework's access to the private parts of a Ctx and an App.
class Router {
public:
    using Chain = Ctx::ChainState;
    static Chain& Of(Ctx& c) { return c.chain_; }
    static const Chain& Of(const Ctx& c) { return c.chain_; }
    static App::Impl& Of(App& a) { return *a.impl_; }
    // The handler a chain accepted an upgrade with (empty if none).
    static WsHandler TakeUpgrade(Ctx& c) { return std::move(c.upgrade_); }
    // The request view, moved out for the WebSocket; the Ctx is done with.
    static RequestView TakeView(Ctx& c) { return std::move(static_cast<RequestView&>(c)); }
};

class BlockingPool;
class Server;

struct App::Impl {
    explicit Impl(App& app, AppOptions o);
    ~Impl();

    App& app;
    AppOptions opts;
    std::vector<std::unique_ptr<Layer>> layers;  // in order; added through AddLayer
    Group root;

    // Appends a layer to the table.
    void AddLayer(std::unique_ptr<Layer> l);
    // For a path of n segments (n up to kIndexedDepth), the layers in order
    // that such a path can pass: every layer but the routes of another
    // length, which cannot match it.
    static constexpr std::size_t kIndexedDepth = 8;
    std::array<std::vector<const Layer*>, kIndexedDepth + 1> layersByDepth;

    // Finds the layers a request passes; fills ctx's chain state.
    void Prepare(Ctx& ctx, bool canUpgrade) const;
    // The matching itself: the layers `path` (no trailing slash) passes with
    // ctx's method, and whether a route has the path for another method.
    void Match(const Ctx& ctx, std::string_view path, Router::Chain& c) const;
    // The same for a request refused before routing: only the layers that
    // see refused requests, then `refusal`.
    void PrepareRefused(Ctx& ctx, core::Error refusal) const;
    // Runs the whole chain and hands an error to the error handler.
    void Run(Ctx& ctx) const;

    // Runs `task` on the blocking pool (created on first use).
    void Post(std::function<void()> task);
    void JoinPool();

    std::mutex serverMu;
    std::unique_ptr<Server> server;
    bool stopRequested = false;
    std::atomic<std::uint16_t> port{0};
    std::vector<std::function<void()>> onServing;  // guarded by serverMu
    // False once the listener stops: upgraded connections then drop sends
    // and closes instead of posting to a stopped (or destroyed) I/O context.
    std::shared_ptr<std::atomic<bool>> serving = std::make_shared<std::atomic<bool>>(true);

private:
    std::once_flag poolOnce_;
    std::unique_ptr<BlockingPool> pool_;
};

// What code on one of the listener's I/O threads may keep between handlers,
// without locks. (It lives on that thread's stack and is reached through a
// plain pointer: a thread_local object with a destructor would register it
// under the dynamic loader's lock on first use, and that lock is held for
// milliseconds while another thread loads a library.)
struct IoThread {
    IoThread();
    ~IoThread();
    std::string logLines;          // request-log lines not yet written
    bool logFlushPending = false;  // a flush of them is deferred
    std::vector<void (*)()> deferred;  // every function deferred on this thread
    void* io = nullptr;            // the thread's I/O context
    // The layers that recent (method, path) pairs passed: a request for a
    // path seen before is not matched against the table again.
    struct RouteCache;
    std::unique_ptr<RouteCache> routes;
};

// The I/O thread this code runs on, or nullptr elsewhere.
IoThread* CurrentIoThread();

// Runs `fn` on this I/O thread once the handlers that are ready now have run,
// and once more when the thread's loop ends (so `fn` must be harmless to run
// with nothing to do). Returns false (and does nothing) off the I/O threads.
bool DeferOnIoThread(void (*fn)());

// ctx.Next(), with an exception from a handler turned into an error.
core::Status NextGuarded(Ctx& ctx);

}  // namespace httpfw
