// The application object: its construction, the root group and the blocking
// pool it creates on first use. Routing is in Router.cpp, serving in Server.cpp.
#include "httpfw/AppImpl.h"
#include "httpfw/BlockingPool.h"
#include "httpfw/Server.h"

namespace httpfw {

namespace {

void DefaultErrorHandler(Ctx& c, const core::Error& e) {
    c.Res().DropShared();
    // An error with status 0 carries no HTTP status and is answered as 500.
    c.Status(e.status ? e.status : 500);
    (void)c.SendString(e.text);
}

}  // namespace

// Filling an empty handler here lets callers such as AnswerHeaders invoke it without a test.
App::Impl::Impl(App& a, AppOptions o) : app(a), opts(std::move(o)), root(a, "") {
    if (!opts.errorHandler) opts.errorHandler = DefaultErrorHandler;
}

App::Impl::~Impl() = default;

void App::Impl::Post(std::function<void()> task) {
    std::call_once(poolOnce_, [this] {
        // A zero or negative setting gives a ceiling of 32 threads, while 8 gives 8.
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
    // The pool is joined while the server still exists, so no running task outlives it.
    impl_->JoinPool();
    std::lock_guard lk(impl_->serverMu);
    impl_->server.reset();
}

Group& App::Root() { return impl_->root; }

App& App::Use(std::string_view prefix, Handler h, Blocking b) {
    impl_->root.Use(prefix, std::move(h), b);
    return *this;
}

App& App::UseForAll(Handler h) {
    impl_->root.Use("", std::move(h), Blocking::Never);
    // Use returns the group, not the layer, so the flag goes on the table's last entry, which must
    // be the one just added.
    impl_->layers.back()->seesRefused = true;
    return *this;
}

const AppOptions& App::Options() const { return impl_->opts; }

std::uint16_t App::BoundPort() const { return impl_->port.load(); }

}  // namespace httpfw
