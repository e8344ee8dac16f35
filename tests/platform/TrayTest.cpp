/*
 * Tests the click queue and the headless tray across real threads and real signals. The queue
 * passes a click to a task already blocked in Wait, and Offer's result tells whether one took it.
 * For the tray, a helper runs the blocking loop on its own thread and publishes progress through
 * atomic flags, which the tests poll before they act or look at other fields.
 */
#include <signal.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "platform/Tray.h"
#include "support/TestSupport.h"

namespace {

using testsupport::WaitUntil;

TEST(ClickQueue, HandsAClickOnlyToAWaitingTask) {
    platform::ClickQueue q;
    EXPECT_FALSE(q.Offer()) << "nobody waits: the click is dropped";

    std::atomic<int> got{0};
    std::thread a([&] { got += q.Wait() ? 1 : 0; });
    std::thread b([&] { got += q.Wait() ? 1 : 0; });
    // Polled because the threads may not have reached Wait yet; refused offers leave nothing
    // behind, so exactly one waiter is released.
    ASSERT_TRUE(WaitUntil([&] { return q.Offer(); }));
    ASSERT_TRUE(WaitUntil([&] { return got.load() == 1; }));
    EXPECT_TRUE(WaitUntil([&] { return q.Offer(); })) << "the second waiter still waits";
    a.join();
    b.join();
    EXPECT_EQ(got.load(), 2);
    EXPECT_FALSE(q.Offer()) << "a click is never kept for a later waiter";
}

TEST(ClickQueue, CloseReleasesWaiters) {
    platform::ClickQueue q;
    // Starts at -1 so that 0 can only come from a Wait that returned false. Close may run before
    // or after the thread starts waiting, and the outcome must be the same.
    std::atomic<int> result{-1};
    std::thread t([&] { result = q.Wait() ? 1 : 0; });
    q.Close();
    t.join();
    EXPECT_EQ(result.load(), 0);
    EXPECT_FALSE(q.Wait());
    EXPECT_FALSE(q.Offer());
}

// Runs a headless tray on a thread of its own and records what it did.
struct RunningTray {
    std::shared_ptr<platform::ITray> tray = platform::NewTray();
    std::atomic<bool> ready{false};
    std::atomic<bool> exited{false};
    std::atomic<bool> returned{false};
    // Plain fields without a lock: readyThread is written before ready is set, and loopThread is
    // read only after the loop thread is joined.
    std::thread::id loopThread, readyThread;
    std::thread loop;

    RunningTray() {
        loop = std::thread([this] {
            loopThread = std::this_thread::get_id();
            tray->Run(
                [this] {
                    readyThread = std::this_thread::get_id();
                    ready = true;
                },
                [this] { exited = true; });
            returned = true;
        });
    }
    ~RunningTray() {
        // A test that joined the loop itself skips this. After an early exit the thread is still
        // joinable, and destroying it like that would end the whole test program.
        if (loop.joinable()) {
            tray->Quit();
            loop.join();
        }
    }
};

TEST(HeadlessTray, ReadyRunsOnAnotherThreadAndQuitRunsTheExitCallback) {
    RunningTray t;
    ASSERT_TRUE(WaitUntil([&] { return t.ready.load(); }));
    auto item = t.tray->AddMenuItem("Open in browser", "Open app window in browser");
    EXPECT_EQ(item->Title(), "Open in browser");
    EXPECT_EQ(item->Tooltip(), "Open app window in browser");
    EXPECT_FALSE(t.exited.load());

    t.tray->Quit();
    ASSERT_TRUE(WaitUntil([&] { return t.returned.load(); }));
    t.loop.join();
    EXPECT_TRUE(t.exited.load());
    EXPECT_NE(t.readyThread, t.loopThread);
}

void CountSignal(int);
std::atomic<int> gOwnHandlerCalls{0};
void CountSignal(int) { ++gOwnHandlerCalls; }

TEST(HeadlessTray, TerminationSignalsRunTheExitCallbackAndHandlersComeBack) {
    for (int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(sig);
        // The counting handler goes in before the tray starts, so that the tray has an earlier
        // handler to put back.
        struct sigaction own {}, before {};
        own.sa_handler = CountSignal;
        sigemptyset(&own.sa_mask);
        ::sigaction(sig, &own, &before);
        {
            RunningTray t;
            ASSERT_TRUE(WaitUntil([&] { return t.ready.load(); }));
            ::kill(::getpid(), sig);
            ASSERT_TRUE(WaitUntil([&] { return t.returned.load(); }));
            EXPECT_TRUE(t.exited.load());
            t.loop.join();
        }
        // Still zero: the first signal went to the tray and not to this handler. The second, sent
        // once the tray has gone, must raise the count to 1.
        EXPECT_EQ(gOwnHandlerCalls.load(), 0);
        ::kill(::getpid(), sig);
        EXPECT_TRUE(WaitUntil([] { return gOwnHandlerCalls.load() == 1; })) << "the earlier handler is back";
        // Back to zero for the next signal in the loop, which expects to count from the start.
        gOwnHandlerCalls = 0;
        ::sigaction(sig, &before, nullptr);
    }
}

}  // namespace
