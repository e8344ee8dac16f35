#include "httpfw/BlockingPool.h"

#include <chrono>

namespace httpfw {

void BlockingPool::Post(std::function<void()> task) {
    std::unique_lock lk(mu_);
    tasks_.push_back(std::move(task));
    queued_.fetch_add(1, std::memory_order_release);
    // Every queued task needs a thread of its own that will look at the queue:
    // an idle one (spinning, asleep, or woken and not yet running) or a new one.
    // Counting only what each thread is doing at this instant is not enough: a
    // sleeper that has been woken but not yet run still counts as asleep, and
    // tasks posted meanwhile would wait behind whatever it then runs.
    if (!stop_ && tasks_.size() > idle_ && threads_.size() < max_) {
        ++idle_;
        threads_.emplace_back([this] { Work(); });
    }
    const bool wake = sleeping_ > 0;
    lk.unlock();
    if (wake) cv_.notify_one();
}

void BlockingPool::Join() {
    std::vector<std::thread> threads;
    {
        std::lock_guard lk(mu_);
        stop_ = true;
        threads.swap(threads_);
    }
    cv_.notify_all();
    for (auto& t : threads) t.join();
}

void BlockingPool::Work() {
    std::unique_lock lk(mu_);
    for (;;) {
        if (!tasks_.empty()) {
            auto task = std::move(tasks_.front());
            tasks_.pop_front();
            queued_.fetch_sub(1, std::memory_order_relaxed);
            --idle_;
            lk.unlock();
            try {
                task();
            } catch (...) {
                // A task's own failure must not take the pool down.
            }
            task = nullptr;
            lk.lock();
            ++idle_;
            continue;
        }
        if (stop_) return;
        // One idle thread at a time looks again for a short while before
        // sleeping; the others sleep at once.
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
    }
}

}  // namespace httpfw
