// TtlCache: an in-memory key-value store of byte strings with a per-entry
// lifetime in whole seconds, a total capacity in bytes and a per-entry size
// limit. Safe for concurrent use; one mutex guards the map.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <algorithm>
#include <chrono>
#include <utility>

#include "core/Result.h"
#include "core/Saturating.h"

namespace core {

class TtlCache {
public:
    // Whole seconds of a clock; the default is the system clock, whose
    // seconds the entries' lifetimes are counted in.
    using Clock = std::function<std::int64_t()>;
    static Clock SystemClock() {
        return [] {
            return static_cast<std::int64_t>(
                std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                    .count());
        };
    }

    TtlCache(std::size_t capacityBytes, std::size_t entryLimitBytes, Clock clock = SystemClock())
        : capacity_(capacityBytes), entryLimit_(entryLimitBytes), clock_(std::move(clock)) {}

    // Stores `value` under `key`, replacing any earlier entry; a lifetime of
    // zero or less never expires. Fails when key and value exceed the entry
    // limit; older entries are dropped when the capacity would be exceeded.
    Status Set(std::string_view key, std::string value, std::int64_t lifetimeSeconds) {
        const std::size_t size = key.size() + value.size();
        if (size > entryLimit_ || size > capacity_) return Error{"cache entry of " + std::to_string(size) + " bytes exceeds the limit of " +
                         std::to_string(std::min(entryLimit_, capacity_)) + " bytes"};
        std::lock_guard lk(mu_);
        const std::int64_t now = clock_();
        dropExpiredLocked(now);
        eraseLocked(key);
        while (used_ + size > capacity_ && !entries_.empty()) {
            auto oldest = entries_.begin();
            for (auto it = entries_.begin(); it != entries_.end(); ++it)
                if (it->second.order < oldest->second.order) oldest = it;
            used_ -= oldest->first.size() + oldest->second.value.size();
            entries_.erase(oldest);
        }
        Entry e{std::move(value), lifetimeSeconds > 0 ? SaturatingAdd(now, lifetimeSeconds) : 0, nextOrder_++};
        used_ += size;
        entries_.emplace(std::string(key), std::move(e));
        return Ok();
    }

    // The value, or "Entry not found" when it is missing or expired.
    Result<std::string> Get(std::string_view key) {
        std::lock_guard lk(mu_);
        auto it = entries_.find(key);
        if (it == entries_.end()) return Error{"Entry not found"};
        if (it->second.expiresAt != 0 && it->second.expiresAt <= clock_()) {
            used_ -= it->first.size() + it->second.value.size();
            entries_.erase(it);
            return Error{"Entry not found"};
        }
        return it->second.value;
    }

    void Erase(std::string_view key) {
        std::lock_guard lk(mu_);
        eraseLocked(key);
    }

private:
    struct Entry {
        std::string value;
        std::int64_t expiresAt = 0;  // clock seconds; 0: never
        std::uint64_t order = 0;     // insertion order, oldest first dropped
    };
    void eraseLocked(std::string_view key) {
        auto it = entries_.find(key);
        if (it == entries_.end()) return;
        used_ -= it->first.size() + it->second.value.size();
        entries_.erase(it);
    }
    void dropExpiredLocked(std::int64_t now) {
        for (auto it = entries_.begin(); it != entries_.end();) {
            if (it->second.expiresAt != 0 && it->second.expiresAt <= now) {
                used_ -= it->first.size() + it->second.value.size();
                it = entries_.erase(it);
            } else {
                ++it;
            }
        }
    }

    const std::size_t capacity_;
    const std::size_t entryLimit_;
    const Clock clock_;
    std::mutex mu_;  // guards entries_, used_, nextOrder_
    std::map<std::string, Entry, std::less<>> entries_;
    std::size_t used_ = 0;
    std::uint64_t nextOrder_ = 0;
};

}  // namespace core
