#include "httpfw/BlockingPool.h"

#include <chrono>

namespace httpfw {

void BlockingPool::Post(std::function<void()> task) {
    std::unique_lock lk(mu_);
    tasks_.push_back(std::move(task));
    queued_.fetch_add(1, std::memory_order_release);
    if (spinning_.load(std::memory_order_acquire) > 0) return;
    if (sleeping_ > 0) {
        lk.unlock();
        cv_.notify_one();
        return;
    }
    if (!stop_ && threads_.size() < max_ && busy_ == threads_.size()) {
        ++busy_;
        threads_.emplace_back([this] { Work(); });
    }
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
            lk.unlock();
            try {
                task();
            } catch (...) {
                // A task's own failure must not take the pool down.
            }
            task = nullptr;
            lk.lock();
            continue;
        }
        if (stop_) return;
        // One idle thread at a time looks again for a short while before
        // sleeping; the others sleep at once.
        --busy_;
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
        ++busy_;
    }
}

}  // namespace httpfw
