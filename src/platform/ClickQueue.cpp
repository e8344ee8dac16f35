/*
 * Passes a click on by moving one count from waiting_ to delivered_ under the mutex.
 */
#include "platform/ClickQueue.h"

namespace platform {

bool ClickQueue::Wait() {
    std::unique_lock lk(mu_);
    if (closed_) return false;
    ++waiting_;
    cv_.wait(lk, [&] { return delivered_ > 0 || closed_; });
    // Tested before closed_: Offer has already reported this click as taken, so a Close in between
    // must not lose it.
    if (delivered_ > 0) {
        --delivered_;
        return true;
    }
    --waiting_;
    return false;
}

bool ClickQueue::Offer() {
    {
        std::lock_guard lk(mu_);
        if (closed_ || waiting_ == 0) return false;
        --waiting_;
        ++delivered_;
    }
    cv_.notify_one();
    return true;
}

void ClickQueue::Close() {
    {
        std::lock_guard lk(mu_);
        closed_ = true;
    }
    cv_.notify_all();
}

}  // namespace platform
