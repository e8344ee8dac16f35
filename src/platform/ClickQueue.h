#pragma once

#include <condition_variable>
#include <mutex>

namespace platform {

// An unbuffered queue of click notices: a click reaches a task only while
// that task waits in Wait; a click that finds nobody waiting is dropped.
// Safe for use from any thread.
class ClickQueue {
public:
    // Blocks until a click arrives (true) or the queue is closed (false).
    bool Wait();
    // Hands one click to a waiting task. Returns false (the click is
    // dropped) when nobody waits or the queue is closed.
    bool Offer();
    // Wakes every waiter with false; later waits return false at once.
    void Close();

private:
    std::mutex mu_;  // guards the three counters below
    std::condition_variable cv_;
    int waiting_ = 0;    // tasks in Wait that have no click yet
    int delivered_ = 0;  // clicks handed over but not yet taken
    bool closed_ = false;
};

}  // namespace platform
