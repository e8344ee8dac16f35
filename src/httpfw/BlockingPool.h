// Internal to the HTTP layer: the threads that run handler chains and
// WebSocket callbacks that may block.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace httpfw {

// Threads start on demand, up to `max`, whenever a task is queued with no
// idle thread left to take it. A thread that runs out of work first looks again for a few
// microseconds before it sleeps, so under load a task usually finds an awake
// thread and costs no wake-up. Post and Join may be called from any thread;
// `mu_` guards the queue, the threads and the counters that are not atomic.
class BlockingPool {
public:
    explicit BlockingPool(std::size_t max) : max_(max) {}
    ~BlockingPool() { Join(); }
    BlockingPool(const BlockingPool&) = delete;
    BlockingPool& operator=(const BlockingPool&) = delete;

    void Post(std::function<void()> task);
    // Stops taking tasks and waits for the threads to finish what they run.
    void Join();

private:
    void Work();

    const std::size_t max_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> tasks_;
    std::vector<std::thread> threads_;
    std::atomic<std::size_t> queued_{0};
    std::atomic<int> spinning_{0};
    std::size_t sleeping_ = 0;
    // Started threads that run no task: each takes one queued task, so a task
    // beyond this count starts a thread.
    std::size_t idle_ = 0;
    bool stop_ = false;
};

}  // namespace httpfw
