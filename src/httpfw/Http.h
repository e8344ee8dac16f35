// The HTTP application layer: a small framework with routes, middleware,
// static files, WebSocket upgrades, an in-process test entry and a listener.
// This header has no Boost type in it; Beast and Asio stay in the .cpp files.
//
// Threads: connections are served by a few I/O threads. Every request's
// handler chain runs on a blocking pool unless all the layers it passes are
// registered as inline (non-blocking), so a handler may block for seconds
// without stalling any other connection.
#pragma once

#include <any>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/Json.h"
#include "core/Result.h"

namespace httpfw {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
    std::string method = "GET";  // upper case
    std::string target = "/";    // path and query as sent
    Headers headers;
    std::string body;
    std::string remoteIp = "0.0.0.0";
    unsigned version = 11;  // HTTP/1.1; 10 for HTTP/1.0

    // First header with this name (compared without letter case).
    std::optional<std::string_view> Header(std::string_view name) const;
};

struct Response {
    int status = 200;
    Headers headers;
    std::string body;
    // A shared, immutable body (static files); used instead of `body` when set.
    std::shared_ptr<const std::string> sharedBody;
    // Header lines built once and shared, each "Name: value\r\n", sent after
    // `headers`. Header() finds them too; SetHeader() does not replace them.
    std::shared_ptr<const std::string> presetHeaders;
    // Header lines of the framework's own that never change (a text that
    // lives as long as the program), in the same form, sent after all others.
    // Header() finds them too; SetHeader() does not replace them.
    std::string_view constantHeaders;

    std::optional<std::string_view> Header(std::string_view name) const;
    void SetHeader(std::string name, std::string value);  // replaces
    std::string_view Body() const { return sharedBody ? std::string_view(*sharedBody) : std::string_view(body); }
    // Lets go of a shared body and preset headers.
    void DropShared() {
        sharedBody.reset();
        presetHeaders.reset();
    }
};

class App;
class Ctx;
class Router;
struct Layer;

// What a handler reads of its request: the message itself, the path
// parameters of the route that took it, the decoded query, cookies and the
// request-local values the layers before it left. A WebSocket keeps the view
// of the request that opened it.
class RequestView {
public:
    explicit RequestView(Request&& req);

    const Request& Req() const { return req_; }
    const std::string& Method() const { return req_.method; }
    // The path without the query, percent-decoded.
    const std::string& Path() const { return path_; }
    // Path parameter captured by the route (":id"), or "".
    std::string Param(std::string_view name) const;
    // Query value (decoded), absent when the key is not present.
    std::optional<std::string> Query(std::string_view name) const;
    std::optional<std::string_view> Header(std::string_view name) const { return req_.Header(name); }
    std::optional<std::string> Cookie(std::string_view name) const;
    const std::string& Body() const { return req_.body; }
    const std::string& RemoteIp() const { return req_.remoteIp; }
    // Request-local values.
    const std::any* Local(const std::string& key) const;

protected:
    Request req_;
    std::string path_;
    std::map<std::string, std::string> params_;
    std::vector<std::pair<std::string, std::string>> query_;
    std::map<std::string, std::any> locals_;
};

// A handler either answers through the Ctx or returns an error for the
// application's error handler (an error's `status`, or 500).
using Handler = std::function<core::Status(Ctx&)>;

// An open WebSocket connection (text messages). All members are safe to call
// from any thread.
class IWebSocket {
public:
    virtual ~IWebSocket() = default;
    // Queues one text message; never blocks. The calling thread writes what
    // the socket takes at once (all of it, unless the client lags behind);
    // the connection's I/O thread writes the rest. A write that cannot
    // complete within the application's write limit closes the connection.
    virtual void Send(std::string text) = 0;
    virtual void Send(std::shared_ptr<const std::string> text) = 0;
    // As Send, but the connection's I/O thread does all the writing: for one
    // message to many connections, whose I/O threads then write side by side.
    virtual void SendOnItsThread(std::shared_ptr<const std::string> text) = 0;
    // Closes the connection at once (no more sends are written).
    virtual void Close() = 0;
    virtual bool IsOpen() const = 0;
    // The request that opened the connection, as the chain left it: for the
    // connect handler; once it has returned, an empty request.
    virtual const RequestView& Handshake() const = 0;
};

// What the application calls on an accepted WebSocket. `onMessage` runs on
// the blocking pool, one message at a time per connection: the next message
// is read only after it returns. `onClose` runs once, after the last message,
// with the read error that ended the connection ("websocket: close 1000
// (normal)", "unexpected EOF", ...) or the reason the server closed it.
struct WsCallbacks {
    std::function<void(std::string_view message, bool binary)> onMessage;
    std::function<void(const core::Error& reason)> onClose;
};
// Called once per accepted connection, on the blocking pool.
using WsHandler = std::function<WsCallbacks(std::shared_ptr<IWebSocket>)>;

// One request on its way through the handler chain.
class Ctx : public RequestView {
public:
    Response& Res() { return res_; }
    const Response& Res() const { return res_; }

    void SetLocal(const std::string& key, std::any value) { locals_[key] = std::move(value); }

    // Runs the next matching layer of the chain. When none is left it
    // returns the 404 "Cannot GET /path" or 405 "Method Not Allowed" error.
    core::Status Next();

    // Answers.
    Ctx& Status(int status) {
        res_.status = status;
        return *this;
    }
    // Sends compact JSON text as application/json with the current status.
    core::Status SendJsonText(std::string json);
    template <class T>
    core::Status JSON(const T& value) {
        return SendJsonText(core::json::Encode(value));
    }
    // text/plain; charset=utf-8
    core::Status SendString(std::string text);
    core::Status Send(std::string body, std::string contentType);

    // Decodes the body by its content type: JSON (a media type ending in "json") or a
    // URL-encoded form (application/x-www-form-urlencoded). Any other type:
    // an error with status 422 "Unprocessable Entity".
    template <class T>
    core::Result<T> BodyParser() const {
        T v{};
        auto st = BodyInto(v);
        if (!st) return st.error();
        return v;
    }
    template <class T>
    core::Status BodyInto(T& out) const {
        auto json = BodyAsJson();
        if (!json) return json.error();
        core::json::DecodeOptions opt;
        opt.scalarsFromText = json->second;
        return core::json::DecodeInto(json->first, out, opt);
    }

    // WebSocket upgrades.
    bool IsWebSocketUpgrade() const;
    // Accepts the upgrade once this handler returns (RFC 6455 handshake, no
    // compression, no subprotocols). Only valid when IsWebSocketUpgrade().
    core::Status UpgradeWebSocket(WsHandler handler);

    // The application this request runs in.
    App& Application() { return app_; }

    Ctx(App& app, Request&& req);
    ~Ctx();
    Ctx(const Ctx&) = delete;
    Ctx& operator=(const Ctx&) = delete;

private:
    friend class Router;  // the framework's access to the chain and the upgrade
    // The body as JSON text; `second` is true for form bodies.
    core::Result<std::pair<std::string, bool>> BodyAsJson() const;

    App& app_;
    Response res_;
    // Chain state, owned by the router.
    struct ChainState {
        struct Match {
            const Layer* layer;
            std::vector<std::pair<std::string, std::string>> params;
        };
        std::vector<Match> matches;
        // The same list as an I/O thread remembers it for the path, used instead when set.
        std::shared_ptr<const std::vector<Match>> shared;
        const std::vector<Match>& Passes() const { return shared ? *shared : matches; }
        std::size_t next = 0;
        bool otherMethod = false;  // a route has this path, but not this method
        bool mayBlock = false;
        bool canUpgrade = false;             // a real connection that can become a WebSocket
        std::string_view rawPath;            // the path as sent, without the query (in the request's target)
        std::optional<core::Error> refusal;  // a request refused before routing ends with this
    };
    ChainState chain_;
    WsHandler upgrade_;
};

enum class Blocking { May, Never };

// Decides, when a request is dispatched, whether a route may block for this
// request; false lets its chain run inline on the I/O thread. It must answer at
// once, and may leave request-local values for the handler.
using BlockingTest = std::function<bool(Ctx&)>;

// Routes and middleware below a path prefix.
class Group {
public:
    // Middleware for every path below the prefix + `prefix` ("" for all).
    Group& Use(std::string_view prefix, Handler h, Blocking b = Blocking::Never);
    Group& Get(std::string_view path, Handler h, Blocking b = Blocking::May);
    Group& Head(std::string_view path, Handler h, Blocking b = Blocking::May);
    Group& Post(std::string_view path, Handler h, Blocking b = Blocking::May);
    Group& Put(std::string_view path, Handler h, Blocking b = Blocking::May);
    Group& Patch(std::string_view path, Handler h, Blocking b = Blocking::May);
    Group& Delete(std::string_view path, Handler h, Blocking b = Blocking::May);
    Group& Add(std::string_view method, std::string_view path, Handler h, Blocking b = Blocking::May);
    // A GET route that blocks only when `mayBlock` says so for the request.
    Group& Get(std::string_view path, Handler h, BlockingTest mayBlock);
    // Every method.
    Group& All(std::string_view path, Handler h, Blocking b = Blocking::May);
    Group Sub(std::string_view prefix);

    const std::string& Prefix() const { return prefix_; }

private:
    friend class App;
    Group(App& app, std::string prefix) : app_(&app), prefix_(std::move(prefix)) {}
    App* app_;
    std::string prefix_;
};

// Served files are kept in memory with their answer headers and checked
// against the file (one stat) on every request, so a changed file is served
// anew at once. Answers carry a strong ETag, Last-Modified and
// Cache-Control: no-cache; If-None-Match and If-Modified-Since get 304.
struct StaticOptions {
    std::string index = "index.html";
    // On a miss (404 or 403) reset the response and pass the request on.
    bool passOnMiss = false;
    // Serve this one file (relative to the root) for every path below the prefix.
    std::string singleFile;
    // Where the system can report changes to the files (inotify on a local
    // file system), each serving thread keeps the files it has served and
    // asks only whether anything changed; otherwise, or with this off, every
    // request checks its file with stat().
    bool watchForChanges = true;
};

struct AppOptions {
    // Application error handler; the default answers plain text with the
    // error's status (or 500) and its text.
    std::function<void(Ctx&, const core::Error&)> errorHandler;
    std::size_t bodyLimit = 4 * 1024 * 1024;
    std::size_t headerLimit = 16 * 1024;
    std::chrono::milliseconds idleTimeout{std::chrono::seconds(120)};  // idle keep-alive, slow reads and writes
    // From a request's first byte to the end of its header block.
    std::chrono::milliseconds headerTimeout{std::chrono::seconds(5)};
    // After answering a refused request the server stops sending and goes on
    // reading (and dropping) what the client still sends, so that the answer
    // is not lost to a reset; it closes when the client does, or after this
    // long or this much, whichever comes first.
    std::chrono::milliseconds lingerTime{2000};
    std::size_t lingerBytes = 8 * 1024 * 1024;
    std::chrono::milliseconds wsWriteLimit{2000};
    std::size_t wsMaxQueuedBytes = 8 * 1024 * 1024;
    std::size_t wsMaxMessage = 1024 * 1024;
    int ioThreads = 0;       // 0: one per CPU the process may use, at most 4
    // 0: up to 32, started as needed. Blocking work mostly waits on other
    // parties, not on a CPU, so the count does not follow the cores.
    int blockingThreads = 0;
    bool printStartup = true;
    // When set, the start-up line names http://localhost:PORT + this path,
    // the address a user should open.
    std::string startupPath;
};

// The network-operation error category: a failed bind carries a cause of this
// category so that callers can recognise it.
const std::error_category& NetOpCategory();
bool IsNetOpError(const core::Error& e);

// A listening IPv4 socket, opened before the App that serves it is built, so
// that a client which connects while the rest of the program starts waits in
// the backlog for its answer instead of being refused. Closed when dropped
// unserved.
class ListenSocket {
public:
    ListenSocket() = default;
    ListenSocket(ListenSocket&& o) noexcept;
    ListenSocket& operator=(ListenSocket&& o) noexcept;
    ListenSocket(const ListenSocket&) = delete;
    ListenSocket& operator=(const ListenSocket&) = delete;
    ~ListenSocket();

    std::uint16_t Port() const { return port_; }

private:
    friend core::Result<ListenSocket> OpenListenSocket(std::string_view address);
    friend class App;
    int fd_ = -1;
    std::uint32_t ip_ = 0;  // host byte order
    std::uint16_t port_ = 0;
};

// Binds and listens on "host:port" (IPv4; an empty host is 0.0.0.0 and
// "localhost" 127.0.0.1). Fails with "failed to listen: …" whose cause is a
// network-operation error.
core::Result<ListenSocket> OpenListenSocket(std::string_view address);

class App {
public:
    explicit App(AppOptions opts = {});
    ~App();
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    Group& Root();
    Group Sub(std::string_view prefix) { return Root().Sub(prefix); }
    App& Use(std::string_view prefix, Handler h, Blocking b = Blocking::Never);
    // Middleware for every request, also those the listener refuses before
    // routing (malformed, a size limit exceeded, a body whose end is unknown):
    // a refused request passes only these layers, in order, and then ends
    // with its refusal (e.g. 431 "Request Header Fields Too Large"), answered
    // through the error handler like any error. It must not block.
    App& UseForAll(Handler h);
    // Static files below `prefix` from directory `root` (GET and HEAD).
    App& Static(std::string_view prefix, std::string root, StaticOptions opt = {});

    // Binds "host:port" (IPv4) and serves until Shutdown. Fails with
    // "failed to listen: …" whose cause is a network-operation error.
    core::Status Listen(std::string_view address);
    // Serves a socket opened by OpenListenSocket until Shutdown.
    core::Status Serve(ListenSocket socket);
    // Runs a request through the whole chain in memory (no socket) and waits
    // at most `msTimeout` for the answer.
    core::Result<Response> Test(Request req, int msTimeout = 1000);
    // Stops listening; Listen returns without error.
    core::Status Shutdown();
    // `fn` runs once, on the thread that called Listen, when the listener is
    // bound and all its I/O threads run, just before serving starts (never
    // if Listen fails). Work that would slow the first answers, such as
    // loading a large library, can wait for it: a thread that loads shared
    // objects holds the loader's lock, which thread creation needs too.
    App& OnServing(std::function<void()> fn);

    // The port Listen bound (after it started serving), or 0.
    std::uint16_t BoundPort() const;

    const AppOptions& Options() const;

    struct Impl;  // defined inside the HTTP layer

private:
    friend class Router;  // the framework's access to the layer table and the server
    std::unique_ptr<Impl> impl_;
};

// Escapes & < > " ' for HTML text.
std::string HtmlEscape(std::string_view s);

}  // namespace httpfw
