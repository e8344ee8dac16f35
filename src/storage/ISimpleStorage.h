// One record of type T kept somewhere: loaded, saved and cleared whole.
#pragma once

#include "core/Result.h"

namespace storage {

template <class T>
class ISimpleStorage {
public:
    virtual ~ISimpleStorage() = default;
    // Deletes the stored record.
    virtual core::Status Clear() = 0;
    // Reads the stored record; on error the record carries no meaning.
    virtual core::Result<T> Load() = 0;
    // Replaces the stored record.
    virtual core::Status Save(const T& record) = 0;
};

}  // namespace storage
