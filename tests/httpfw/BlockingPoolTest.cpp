#include "httpfw/BlockingPool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "support/TestSupport.h"

namespace {

using namespace std::chrono_literals;

// Tasks that block until released, counting how many run at once.
struct Blockers {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> running{0};
    std::atomic<int> done{0};

    void Post(httpfw::BlockingPool& pool, int n) {
        for (int i = 0; i < n; ++i) {
            pool.Post([this] {
                running.fetch_add(1);
                released.wait();
                done.fetch_add(1);
            });
        }
    }
};

// Tasks posted in a burst each get a thread while the pool has threads to
// start, whatever the idle threads were doing when the burst came: asleep
// (the burst comes while the one sleeper is still waking) or still looking
// for work just after a task.
TEST(BlockingPool, EveryTaskOfABurstGetsAThread) {
    for (const bool sleeperFirst : {true, false}) {
        SCOPED_TRACE(sleeperFirst ? "idle thread asleep" : "idle thread just finished a task");
        httpfw::BlockingPool pool(16);
        std::atomic<bool> warmed{false};
        pool.Post([&] { warmed = true; });
        ASSERT_TRUE(testsupport::WaitUntil([&] { return warmed.load(); }));
        if (sleeperFirst) std::this_thread::sleep_for(50ms);

        Blockers b;
        b.Post(pool, 8);
        EXPECT_TRUE(testsupport::WaitUntil([&] { return b.running.load() == 8; }, 2000ms))
            << b.running.load() << " of 8 running";
        b.release.set_value();
        EXPECT_TRUE(testsupport::WaitUntil([&] { return b.done.load() == 8; }));
    }
}

// Beyond its threads the pool queues: no more than `max` run at once, and the
// queued ones run as threads come free.
TEST(BlockingPool, QueuesBeyondItsThreads) {
    httpfw::BlockingPool pool(3);
    Blockers b;
    b.Post(pool, 7);
    ASSERT_TRUE(testsupport::WaitUntil([&] { return b.running.load() == 3; }));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(b.running.load(), 3);
    b.release.set_value();
    EXPECT_TRUE(testsupport::WaitUntil([&] { return b.done.load() == 7; }));
}

}  // namespace
