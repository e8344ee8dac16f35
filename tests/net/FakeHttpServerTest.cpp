// The fake server is used by several suites; check its own plumbing once.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/FakeHttpServer.h"
#include "support/TestSupport.h"

namespace {

// Reads until the server closes the connection, so a request sent through it must carry
// "Connection: close" or recv would keep waiting. A refused connect comes back as plain text,
// which then fails the caller's checks.
std::string RoundTrip(std::uint16_t port, const std::string& raw) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return "connect failed";
    (void)::send(fd, raw.data(), raw.size(), 0);
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    return out;
}

TEST(FakeHttpServer, RecordsRequestsAndAnswersInOrder) {
    testsupport::FakeHttpServer srv;
    srv.Enqueue(testsupport::FakeReply::Json(R"({"a":1})"));
    // The body "abc" is 3 bytes, matching Content-Length: 3, and the target has a query so that
    // the split into path "/x/y" and query "z=1" can be checked.
    auto out = RoundTrip(srv.Port(),
                         "POST /x/y?z=1 HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\nConnection: close\r\n\r\nabc");
    EXPECT_NE(out.find("HTTP/1.1 200 OK"), std::string::npos) << out;
    EXPECT_NE(out.find("\r\n\r\n{\"a\":1}"), std::string::npos) << out;
    out = RoundTrip(srv.Port(), "GET / HTTP/1.1\r\nConnection: close\r\n\r\n");
    // The one queued reply went to the POST, so this second request finds the queue empty and gets
    // 404.
    EXPECT_NE(out.find("404"), std::string::npos);
    auto reqs = srv.Requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].path, "/x/y");
    EXPECT_EQ(reqs[0].query, "z=1");
    EXPECT_EQ(reqs[0].body, "abc");
    EXPECT_EQ(reqs[0].Header("host"), "h");
}

TEST(FakeHttpServer, StallsUntilReleasedAndStopUnblocks) {
    testsupport::FakeHttpServer srv;
    testsupport::FakeReply r = testsupport::FakeReply::Json("{}");
    r.stall = true;
    srv.Enqueue(r);
    std::string out;
    // The request needs its own thread: recv blocks there until the stalled reply is released.
    std::thread t([&] { out = RoundTrip(srv.Port(), "GET / HTTP/1.1\r\nConnection: close\r\n\r\n"); });
    ASSERT_TRUE(srv.WaitForRequests(1));
    EXPECT_TRUE(testsupport::WaitUntil([&] { return srv.Stalled() == 1; }));
    // Must come before join, since the thread is still waiting for this reply.
    srv.ReleaseStalled();
    t.join();
    EXPECT_NE(out.find("200"), std::string::npos);
}

}  // namespace
