// BoundedQueue<T>: a first-in first-out queue of fixed capacity shared by
// threads. A sender that finds it full waits until a receiver takes a value;
// receivers can take without waiting.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

namespace core {

template <class T>
class BoundedQueue {
public:
    explicit BoundedQueue(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}
    BoundedQueue(const BoundedQueue&) = delete;
    BoundedQueue& operator=(const BoundedQueue&) = delete;

    // Appends `v`, waiting while the queue holds `capacity` values.
    void Push(T v) {
        std::unique_lock lk(mu_);
        notFull_.wait(lk, [&] { return items_.size() < capacity_; });
        items_.push_back(std::move(v));
        notEmpty_.notify_one();
    }

    // Appends `v` unless the queue is full; never waits.
    bool TryPush(T v) {
        std::lock_guard lk(mu_);
        if (items_.size() >= capacity_) return false;
        items_.push_back(std::move(v));
        notEmpty_.notify_one();
        return true;
    }

    // Takes the oldest value if there is one; never waits.
    std::optional<T> TryPop() {
        std::lock_guard lk(mu_);
        if (items_.empty()) return std::nullopt;
        T v = std::move(items_.front());
        items_.pop_front();
        notFull_.notify_one();
        return v;
    }

    // Takes the oldest value, waiting until there is one.
    T Pop() {
        std::unique_lock lk(mu_);
        notEmpty_.wait(lk, [&] { return !items_.empty(); });
        T v = std::move(items_.front());
        items_.pop_front();
        notFull_.notify_one();
        return v;
    }

    std::size_t Size() const {
        std::lock_guard lk(mu_);
        return items_.size();
    }
    std::size_t Capacity() const { return capacity_; }

private:
    const std::size_t capacity_;
    mutable std::mutex mu_;  // guards items_
    std::condition_variable notFull_;
    std::condition_variable notEmpty_;
    std::deque<T> items_;
};

}  // namespace core
