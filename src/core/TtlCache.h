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

#include "core/Result.h"

namespace core {

class TtlCache {
public:
    // Seconds on some clock that never goes back.
    using Clock = std::function<std::int64_t()>;
    static Clock SystemClock();

    TtlCache(std::size_t capacityBytes, std::size_t entryLimitBytes, Clock clock = SystemClock());

    // Stores `value` under `key`, replacing any earlier entry; a lifetime of
    // zero or less never expires. Fails when key and value exceed the entry
    // limit; older entries are dropped when the capacity would be exceeded.
    Status Set(std::string_view key, std::string value, std::int64_t lifetimeSeconds);
    // The value, or "Entry not found" when it is missing or expired.
    Result<std::string> Get(std::string_view key);
    void Erase(std::string_view key);

private:
    struct Entry {
        std::string value;
        std::int64_t expiresAt = 0;  // clock seconds; 0: never
        std::uint64_t order = 0;     // insertion order, oldest first dropped
    };
    void dropExpiredLocked(std::int64_t now);

    const std::size_t capacity_;
    const std::size_t entryLimit_;
    const Clock clock_;
    std::mutex mu_;  // guards entries_, used_, nextOrder_
    std::map<std::string, Entry, std::less<>> entries_;
    std::size_t used_ = 0;
    std::uint64_t nextOrder_ = 0;
};

}  // namespace core
