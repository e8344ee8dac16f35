#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

#include "RawClient.h"
#include "httpfw/Middleware.h"
#include "support/ServedApp.h"
#include "support/TestSupport.h"
#include "support/WsTestClient.h"

namespace {

using testsupport::WaitUntil;
using testsupport::WsTestClient;

// What the server side saw of one connection.
struct Seen {
    // Guards messages, closes, copied and ws. The two counters are atomic and are used without it.
    std::mutex mu;
    std::vector<std::string> messages;
    std::vector<std::string> closes;
    std::string copied;
    // Set during the upgrade and reset in onClose, so it is null before a connection and after its
    // end.
    std::shared_ptr<httpfw::IWebSocket> ws;
    std::atomic<int> inFlight{0};
    // The highest number of onMessage calls seen running at the same moment.
    std::atomic<int> maxInFlight{0};

    // Returns a copy made under the lock, so a test can compare it while callbacks go on writing.
    std::vector<std::string> Closes() {
        std::lock_guard lk(mu);
        return closes;
    }
};

// An app with a "/ws" guard and an upgrading route that echoes each message.
struct WsApp {
    explicit WsApp(httpfw::AppOptions opt = Options()) : app(opt) {
        // Registered ahead of the guard, so requests the guard refuses with 426 are logged as
        // well.
        app.Use("", httpfw::RequestLogger(httpfw::LoggerOptions{false}));
        app.Use("/ws", [](httpfw::Ctx& c) -> core::Status {
            // Returns without calling Next, so a plain request never gets to the upgrading route.
            if (!c.IsWebSocketUpgrade()) return core::Error::Http(426, "Upgrade Required");
            c.SetLocal("allowed", true);
            return c.Next();
        });
        app.Root().Get("/ws/:id", [this](httpfw::Ctx& c) {
            return c.UpgradeWebSocket([this](std::shared_ptr<httpfw::IWebSocket> ws) {
                {
                    std::lock_guard lk(seen.mu);
                    // Reads the request through the connection, not through c, to show that the
                    // handshake data is still there after the upgrade. The parts are joined into
                    // one string, such as AbC|3|hdr|s1|allowed|127.0.0.1.
                    const httpfw::RequestView& req = ws->Handshake();
                    const std::any* allowed = req.Local("allowed");
                    seen.copied = req.Param("id") + "|" + req.Query("v").value_or("-") + "|" +
                                  std::string(req.Header("x-test").value_or("-")) + "|" + req.Cookie("sid").value_or("-") +
                                  "|" + (allowed && std::any_cast<bool>(*allowed) ? "allowed" : "-") + "|" + req.RemoteIp();
                    seen.ws = ws;
                }
                httpfw::WsCallbacks cb;
                // Captures ws by value, so the callbacks themselves keep the connection object
                // alive.
                cb.onMessage = [this, ws](std::string_view msg, bool binary) {
                    int now = ++seen.inFlight;
                    int prev = seen.maxInFlight.load();
                    // Raises the maximum to now. When the exchange fails, prev is reloaded: with
                    // now at 2 and another thread having stored 3, prev becomes 3 and the loop
                    // ends without lowering it.
                    while (now > prev && !seen.maxInFlight.compare_exchange_weak(prev, now)) {}
                    {
                        std::lock_guard lk(seen.mu);
                        // msg is a view, so its text is copied into a string that can be kept.
                        seen.messages.emplace_back(msg);
                    }
                    // This one text makes the server close without an echo. Other messages come
                    // back with a prefix that tells text from binary.
                    if (msg == "close me") ws->Close();
                    else ws->Send(std::string(binary ? "bin:" : "echo:") + std::string(msg));
                    --seen.inFlight;
                };
                cb.onClose = [this](const core::Error& e) {
                    std::lock_guard lk(seen.mu);
                    seen.closes.push_back(e.text);
                    // Lets go of the reference held here, so that Seen does not keep an ended
                    // connection alive.
                    seen.ws.reset();
                };
                return cb;
            });
        });
    }
    // The server side of the connection once the handler has run.
    std::shared_ptr<httpfw::IWebSocket> Socket() {
        // The client can be connected before the upgrade callback has stored ws. If the wait runs
        // out, the result is null, which is why callers assert it.
        WaitUntil([&] {
            std::lock_guard lk(seen.mu);
            return seen.ws != nullptr;
        });
        std::lock_guard lk(seen.mu);
        return seen.ws;
    }
    // Static, because it serves as the constructor's default argument, before there is an object.
    // Tests also start from it when they change a limit.
    static httpfw::AppOptions Options() {
        httpfw::AppOptions o;
        o.printStartup = false;
        return o;
    }
    Seen seen;  // outlives the app, whose threads write it
    httpfw::App app;
};

TEST(WebSocket, HandshakeEchoesInOrderAndCopiesTheRequest) {
    // Created before the app takes requests, so the log line of the handshake is captured.
    testsupport::LogCapture out(testsupport::LogCapture::Stream::Stdout);
    WsApp w;
    testsupport::ServedApp served(w.app);
    WsTestClient::Options o;
    o.headers = {{"X-Test", "hdr"}, {"Cookie", "sid=s1"}};
    WsTestClient c(served.Port(), "/ws/AbC?v=3", o);
    ASSERT_TRUE(c.Connected()) << c.LastError();
    EXPECT_EQ(c.HandshakeStatus(), 101);
    // All twenty go out before the first read, so the echoes can pile up and must still come back
    // in order.
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(c.Send("m" + std::to_string(i)));
    for (int i = 0; i < 20; ++i) EXPECT_EQ(c.Read().value_or("<none>"), "echo:m" + std::to_string(i));
    // The length is given because the first byte is zero and would end a C string. The answer has
    // 4 + 2 = 6 bytes for the same reason.
    ASSERT_TRUE(c.SendBinary(std::string("\x00\x01", 2)));
    EXPECT_EQ(c.Read().value_or("<none>"), std::string("bin:\x00\x01", 6));
    // Messages of one connection are handled one at a time: a second onMessage running alongside
    // would have raised this to 2.
    EXPECT_EQ(w.seen.maxInFlight.load(), 1);
    {
        std::lock_guard lk(w.seen.mu);
        EXPECT_EQ(w.seen.copied, "AbC|3|hdr|s1|allowed|127.0.0.1");
    }
    ASSERT_TRUE(c.Close(1000));
    ASSERT_TRUE(WaitUntil([&] { return !w.seen.Closes().empty(); }));
    EXPECT_EQ(w.seen.Closes(), std::vector<std::string>{"websocket: close 1000 (normal)"});
    // The upgrade request has exactly one log line, with the 101 it got.
    auto lines = out.Messages();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(" | 101 | "), std::string::npos) << lines[0];
    // The path is logged without its query: the request had ?v=3, the line ends the path at AbC.
    EXPECT_NE(lines[0].find(" | GET | /ws/AbC | -"), std::string::npos) << lines[0];
}

TEST(WebSocket, CloseReasonsReadLikeTheClientEndedIt) {
    // A close frame without a code is reported as 1005, a code without a known name stands alone
    // as in 4000, and a reason follows after a colon. With no close frame at all the text is
    // "unexpected EOF".
    struct Case {
        int code;  // -1: drop the TCP connection
        std::string reason;
        std::string want;
    } cases[] = {
        {1000, "", "websocket: close 1000 (normal)"},
        {1001, "bye", "websocket: close 1001 (going away): bye"},
        {0, "", "websocket: close 1005 (no status)"},
        {4000, "", "websocket: close 4000"},
        {-1, "", "unexpected EOF"},
    };
    WsApp w;
    testsupport::ServedApp served(w.app);
    for (const auto& k : cases) {
        SCOPED_TRACE(k.want);
        {
            std::lock_guard lk(w.seen.mu);
            // One app serves all the cases, so the text of the last one has to go. It has already
            // arrived by then, since each round waits for its onClose.
            w.seen.closes.clear();
        }
        WsTestClient c(served.Port(), "/ws/1");
        ASSERT_TRUE(c.Connected()) << c.LastError();
        ASSERT_TRUE(c.Send("x"));
        // Waiting for the echo proves that the server's callbacks are in place before the
        // connection is ended.
        ASSERT_TRUE(c.Read());
        if (k.code < 0) c.Drop();
        else c.Close(k.code, k.reason);
        ASSERT_TRUE(WaitUntil([&] { return !w.seen.Closes().empty(); }));
        EXPECT_EQ(w.seen.Closes(), std::vector<std::string>{k.want});
    }
}

TEST(WebSocket, WithoutAnUpgradeTheAnswerIs426) {
    WsApp w;
    httpfw::Request r;
    // The method is left at its default, which the GET route accepts.
    r.target = "/ws/1";
    auto plain = w.app.Test(r);
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->status, 426);
    EXPECT_EQ(plain->body, "Upgrade Required");
    // Upgrade headers but no connection to take over (in-process), or no key.
    r.headers = {{"Connection", "keep-alive, Upgrade"}, {"Upgrade", "WebSocket"}};
    auto inProcess = w.app.Test(r);
    ASSERT_TRUE(inProcess);
    EXPECT_EQ(inProcess->status, 426);

    testsupport::ServedApp served(w.app);
    loopback::RawClient raw(served.Port());
    ASSERT_TRUE(raw.Send("GET /ws/1 HTTP/1.1\r\nHost: localhost\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                         "Sec-WebSocket-Version: 13\r\n\r\n"));
    auto res = raw.ReadResponse();
    EXPECT_EQ(loopback::StatusOf(res), 426);
    EXPECT_EQ(loopback::BodyOf(res), "Upgrade Required");
}

// Every handshake that cannot become a WebSocket is refused by the
// application itself, with the status its log line shows.
TEST(WebSocket, AnyHandshakeThatCannotSucceedGets426) {
    // Each piece ends in its own line break, so the cases can leave one out or reorder them. The
    // blank line that ends the headers is added when the request is sent.
    const std::string key = "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
    const std::string version = "Sec-WebSocket-Version: 13\r\n";
    const std::string upgrade = "Connection: Upgrade\r\nUpgrade: websocket\r\n";
    // Each row spoils one thing in an otherwise complete handshake.
    struct Case {
        std::string name;
        std::string request;
    } cases[] = {
        {"HTTP/1.0", "GET /ws/1 HTTP/1.0\r\nHost: localhost\r\n" + upgrade + key + version},
        {"no Host", "GET /ws/1 HTTP/1.1\r\n" + upgrade + key + version},
        {"no key", "GET /ws/1 HTTP/1.1\r\nHost: localhost\r\n" + upgrade + version},
        {"empty key", "GET /ws/1 HTTP/1.1\r\nHost: localhost\r\n" + upgrade + "Sec-WebSocket-Key: \r\n" + version},
        {"key too long", "GET /ws/1 HTTP/1.1\r\nHost: localhost\r\n" + upgrade +
                             "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==x\r\n" + version},
        {"version missing", "GET /ws/1 HTTP/1.1\r\nHost: localhost\r\n" + upgrade + key},
        {"version 8", "GET /ws/1 HTTP/1.1\r\nHost: localhost\r\n" + upgrade + key + "Sec-WebSocket-Version: 8\r\n"},
    };
    testsupport::LogCapture out(testsupport::LogCapture::Stream::Stdout);
    WsApp w;
    testsupport::ServedApp served(w.app);
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        // The log line may be written after the client has its answer, so the test notes the count
        // here and waits for one more before reading the last line.
        std::size_t before = out.Messages().size();
        loopback::RawClient raw(served.Port());
        ASSERT_TRUE(raw.Send(k.request + "\r\n"));
        auto res = raw.ReadResponse();
        EXPECT_EQ(loopback::StatusOf(res), 426) << res;
        EXPECT_EQ(loopback::BodyOf(res), "Upgrade Required");
        EXPECT_EQ(res.find("Server:"), std::string::npos) << res;
        // A client that asked for another protocol version is told which one is spoken.
        EXPECT_EQ(res.find("Sec-WebSocket-Version: 13\r\n") != std::string::npos, k.name.starts_with("version"));
        ASSERT_TRUE(WaitUntil([&] { return out.Messages().size() == before + 1; }));
        EXPECT_NE(out.Messages().back().find(" | 426 | "), std::string::npos) << out.Messages().back();
    }
    // The same request with every part in place is accepted.
    loopback::RawClient raw(served.Port());
    ASSERT_TRUE(raw.Send("GET /ws/1 HTTP/1.1\r\nHost: localhost\r\n" + upgrade + key + version + "\r\n"));
    // ReadResponse takes a missing Content-Length as 0, so it returns the 101 as soon as its blank
    // line is in.
    auto res = raw.ReadResponse();
    EXPECT_EQ(loopback::StatusOf(res), 101) << res;
}

TEST(WebSocket, UpgradeDetectionIgnoresCaseAndListsTokens) {
    struct Case {
        std::string connection, upgrade;
        bool want;
    } cases[] = {
        {"Upgrade", "websocket", true},
        {"keep-alive, UPGRADE", "WebSocket", true},
        {"keep-alive", "websocket", false},
        {"Upgrade", "h2c", false},
        {"", "", false},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.connection + " / " + k.upgrade);
        httpfw::App app;
        httpfw::Request r;
        if (!k.connection.empty()) r.headers.emplace_back("Connection", k.connection);
        if (!k.upgrade.empty()) r.headers.emplace_back("Upgrade", k.upgrade);
        httpfw::Ctx c(app, std::move(r));
        EXPECT_EQ(c.IsWebSocketUpgrade(), k.want);
    }
}

// The limit is on the message, however many frames carry it.
TEST(WebSocket, ATooBigMessageClosesWith1009) {
    using Send = std::function<bool(WsTestClient&, std::size_t)>;
    // For n = 101 the second way sends frames of 50 and 51 bytes. Neither passes the limit of 100
    // by itself, so the close shows that the sum is what counts.
    const std::vector<std::pair<std::string, Send>> ways = {
        {"one frame", [](WsTestClient& c, std::size_t n) { return c.Send(std::string(n, 'a')); }},
        {"two frames", [](WsTestClient& c, std::size_t n) {
             return c.SendFragmented({std::string(n / 2, 'a'), std::string(n - n / 2, 'b')});
         }},
    };
    for (const auto& [name, send] : ways) {
        auto opt = WsApp::Options();
        opt.wsMaxMessage = 100;
        WsApp w(opt);
        testsupport::ServedApp served(w.app);
        WsTestClient c(served.Port(), "/ws/1");
        ASSERT_TRUE(c.Connected()) << name;
        // Exactly 100 bytes are still accepted and echoed; the limit is passed at 101.
        ASSERT_TRUE(send(c, 100)) << name;
        EXPECT_TRUE(c.Read()) << name;
        ASSERT_TRUE(send(c, 101)) << name;
        EXPECT_FALSE(c.Read()) << name;
        EXPECT_EQ(c.CloseCode(), 1009) << name;
        ASSERT_TRUE(WaitUntil([&] { return !w.seen.Closes().empty(); })) << name;
        EXPECT_EQ(w.seen.Closes(), std::vector<std::string>{"websocket: read limit exceeded"}) << name;
    }
}

TEST(WebSocket, MessagesArriveWholeWhateverTheirSizeAndFraming) {
    WsApp w;
    testsupport::ServedApp served(w.app);
    WsTestClient c(served.Port(), "/ws/1");
    ASSERT_TRUE(c.Connected()) << c.LastError();
    // Covers the empty message and both sides of 64 and 1536. 70000 is above 65535, so its frame
    // needs the 64-bit length field.
    for (std::size_t n : {0, 1, 63, 64, 65, 1535, 1536, 1537, 70000}) {
        std::string msg(n, 'x');
        // A running alphabet instead of one letter, so a block that is lost, repeated or out of
        // place changes the text.
        for (std::size_t i = 0; i < n; ++i) msg[i] = static_cast<char>('a' + i % 26);
        ASSERT_TRUE(c.Send(msg)) << n;
        EXPECT_EQ(c.Read().value_or("<none>"), "echo:" + msg) << n;
    }
    // The pieces of a row must arrive as one message: 10, 100 and 3000 bytes give a single echo of
    // 3110. Empty first and last pieces add nothing and must not end the message early.
    const std::vector<std::vector<std::string>> fragmented = {
        {"ab", "cd"},
        {std::string(10, 'a'), std::string(100, 'b'), std::string(3000, 'c')},
        {"", "x", ""},
        {std::string(64, 'p'), std::string(64, 'q')},
    };
    for (const auto& pieces : fragmented) {
        std::string whole;
        for (const auto& p : pieces) whole += p;
        ASSERT_TRUE(c.SendFragmented(pieces)) << whole.size();
        EXPECT_EQ(c.Read().value_or("<none>"), "echo:" + whole) << whole.size();
    }
}

TEST(WebSocket, AClientThatStopsReadingIsDropped) {
    // Each row puts the other limit out of reach: 100 ms with a queue of 1 GiB, then 60 s with a
    // queue of 1 MiB. The close text shows which one ended the connection.
    struct Case {
        std::string name;
        std::chrono::milliseconds writeLimit;
        std::size_t maxQueued;
        std::string want;
    } cases[] = {
        {"write limit", std::chrono::milliseconds(100), std::size_t(1) << 30, "websocket: write time limit exceeded"},
        {"queue limit", std::chrono::milliseconds(60000), std::size_t(1) << 20, "websocket: send queue limit exceeded"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        auto opt = WsApp::Options();
        opt.wsWriteLimit = k.writeLimit;
        opt.wsMaxQueuedBytes = k.maxQueued;
        WsApp w(opt);
        testsupport::ServedApp served(w.app);
        WsTestClient::Options co;
        // A small receive buffer fills soon, so the server's writes stall early and its queue
        // starts to grow.
        co.receiveBuffer = 4096;
        WsTestClient c(served.Port(), "/ws/1", co);
        ASSERT_TRUE(c.Connected());
        auto ws = w.Socket();
        ASSERT_TRUE(ws);
        // One shared string serves every Send, so the test does not build 64 KiB anew for each
        // message.
        auto chunk = std::make_shared<const std::string>(64 * 1024, 'z');
        // The client never reads: sends pile up until the server gives up.
        EXPECT_TRUE(WaitUntil([&] {
            // A round queues up to 16 chunks of 64 KiB, 1 MiB in all. IsOpen is asked before each
            // one, so the loop stops once the server has given up.
            for (int i = 0; i < 16 && ws->IsOpen(); ++i) ws->Send(chunk);
            return !ws->IsOpen();
        }, std::chrono::milliseconds(10000)));
        ASSERT_TRUE(WaitUntil([&] { return !w.seen.Closes().empty(); }));
        EXPECT_EQ(w.seen.Closes(), std::vector<std::string>{k.want});
        ws->Send("after close");  // dropped, no crash
    }
}

// Each thread's messages arrive in the order it sent them, also when it has
// some of them written by the connection's I/O thread and some itself.
TEST(WebSocket, SendFromManyThreadsKeepsMessagesWholeAndInOrderPerThread) {
    WsApp w;
    testsupport::ServedApp served(w.app);
    WsTestClient c(served.Port(), "/ws/1");
    ASSERT_TRUE(c.Connected());
    auto ws = w.Socket();
    ASSERT_TRUE(ws);
    constexpr int kThreads = 8, kEach = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([ws, t] {
            for (int n = 0; n < kEach; ++n) {
                std::string m = std::to_string(t) + ":" + std::to_string(n) + ":" + std::string(static_cast<std::size_t>(n), 'p');
                if (t % 2 == 1 && n % 3 != 2) ws->SendOnItsThread(std::make_shared<const std::string>(std::move(m)));
                else ws->Send(std::move(m));
            }
        });
    }
    std::vector<int> next(kThreads, 0);
    for (int i = 0; i < kThreads * kEach; ++i) {
        auto m = c.Read();
        ASSERT_TRUE(m) << c.LastError();
        int t = std::stoi(m->substr(0, m->find(':')));
        std::size_t second = m->find(':', m->find(':') + 1);
        int n = std::stoi(m->substr(m->find(':') + 1));
        ASSERT_EQ(n, next[static_cast<std::size_t>(t)]) << *m;
        ASSERT_EQ(m->size() - second - 1, static_cast<std::size_t>(n));
        ++next[static_cast<std::size_t>(t)];
    }
    for (auto& th : threads) th.join();
}

// A client's frame, masked as clients must.
std::string ClientFrame(int opcode, const std::string& payload) {
    std::string f(1, static_cast<char>(0x80 | opcode));
    f.push_back(static_cast<char>(0x80 | payload.size()));  // control-sized payloads only
    const char mask[4] = {0x12, 0x34, 0x56, 0x78};
    f.append(mask, 4);
    for (std::size_t i = 0; i < payload.size(); ++i) f.push_back(static_cast<char>(payload[i] ^ mask[i % 4]));
    return f;
}

struct Frame {
    int opcode = -1;  // -1: no whole frame came
    bool fin = false;
    std::string payload;
};

Frame ReadServerFrame(loopback::RawClient& c) {
    Frame f;
    std::string head = c.ReadBytes(2);
    if (head.size() < 2) return f;
    const auto b0 = static_cast<unsigned char>(head[0]), b1 = static_cast<unsigned char>(head[1]);
    EXPECT_EQ(b1 & 0x80, 0) << "server frames are not masked";
    std::uint64_t len = b1 & 0x7F;
    if (len >= 126) {
        std::string ext = c.ReadBytes(len == 126 ? 2 : 8);
        len = 0;
        for (char ch : ext) len = (len << 8) | static_cast<unsigned char>(ch);
    }
    f.payload = c.ReadBytes(static_cast<std::size_t>(len), 10000);
    if (f.payload.size() != len) return f;
    f.fin = (b0 & 0x80) != 0;
    f.opcode = b0 & 0x0F;
    return f;
}

// Messages sent while the client does not read wait in the connection's
// queue; the frames the server writes of its own accord (the answer to a
// ping, the answer to a close) go out behind them, and no frame is cut into
// by another. After the close, nothing more is sent.
TEST(WebSocket, PongsAndTheCloseAnswerGoOutBehindQueuedMessagesWhole) {
    auto opt = WsApp::Options();
    opt.wsMaxQueuedBytes = std::size_t(64) << 20;
    WsApp w(opt);
    testsupport::ServedApp served(w.app);
    loopback::RawClient c(served.Port());
    ASSERT_TRUE(c.Send("GET /ws/1 HTTP/1.1\r\nHost: localhost\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                       "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n"));
    ASSERT_EQ(loopback::StatusOf(c.ReadResponse()), 101);
    auto ws = w.Socket();
    ASSERT_TRUE(ws);

    // Far more than the socket buffers hold, so most of it is still queued
    // when the ping arrives.
    const std::string big(4 << 20, 'b');
    ws->Send(big);
    ws->Send("after");
    ASSERT_TRUE(c.Send(ClientFrame(0x9, "ping-1")));
    Frame m = ReadServerFrame(c);
    EXPECT_EQ(m.opcode, 0x1);
    EXPECT_TRUE(m.fin);
    EXPECT_TRUE(m.payload == big) << m.payload.size() << " bytes";
    m = ReadServerFrame(c);
    EXPECT_EQ(m.opcode, 0x1);
    EXPECT_EQ(m.payload, "after");
    m = ReadServerFrame(c);
    EXPECT_EQ(m.opcode, 0xA);
    EXPECT_EQ(m.payload, "ping-1");

    ws->Send(big);
    ASSERT_TRUE(c.Send(ClientFrame(0x8, std::string("\x03\xe8", 2))));  // close, 1000
    ASSERT_TRUE(WaitUntil([&] { return !w.seen.Closes().empty(); }, std::chrono::milliseconds(10000)));
    ws->Send("too late");
    m = ReadServerFrame(c);
    EXPECT_EQ(m.opcode, 0x1);
    EXPECT_TRUE(m.payload == big) << m.payload.size() << " bytes";
    m = ReadServerFrame(c);
    EXPECT_EQ(m.opcode, 0x8);
    EXPECT_EQ(m.payload.substr(0, 2), std::string("\x03\xe8", 2));
    EXPECT_TRUE(c.ClosedByPeer());
    EXPECT_EQ(w.seen.Closes(), std::vector<std::string>{"websocket: close 1000 (normal)"});
}

TEST(WebSocket, CloseDropsTheConnectionAtOnce) {
    WsApp w;
    testsupport::ServedApp served(w.app);
    WsTestClient c(served.Port(), "/ws/1");
    ASSERT_TRUE(c.Connected());
    ASSERT_TRUE(c.Send("close me"));
    // The server closes in place of an echo, so there is no message to read.
    EXPECT_FALSE(c.Read());
    ASSERT_TRUE(WaitUntil([&] { return !w.seen.Closes().empty(); }));
    auto closes = w.seen.Closes();
    ASSERT_EQ(closes.size(), 1u);
    // The middle of the text can vary with the ports, so the test compares the two ends and leaves
    // the rest open.
    EXPECT_TRUE(closes[0].ends_with(": use of closed network connection")) << closes[0];
    EXPECT_TRUE(closes[0].starts_with("read tcp 127.0.0.1:")) << closes[0];
}

TEST(WebSocket, AConnectionKeptAfterTheAppIsGoneIsInert) {
    std::shared_ptr<httpfw::IWebSocket> kept;
    // The client stays connected until the app is gone, so the connection's
    // read loop never ends on its own; the handler's callbacks hold the
    // connection, and nothing of it may be left behind (the leak checker).
    std::unique_ptr<WsTestClient> c;
    {
        WsApp w;
        testsupport::ServedApp served(w.app);
        c = std::make_unique<WsTestClient>(served.Port(), "/ws/1");
        ASSERT_TRUE(c->Connected());
        kept = w.Socket();
        ASSERT_TRUE(kept);
        EXPECT_TRUE(kept->IsOpen());
    }
    kept->Send("late");
    kept->Close();
    EXPECT_FALSE(kept->IsOpen());
    // The handshake served the connect handler and is not kept.
    EXPECT_EQ(kept->Handshake().Param("id"), "");
}

}  // namespace
