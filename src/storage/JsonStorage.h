// JsonStorage<T>: one record as one compact JSON file, at a path used
// unchanged (relative paths resolve at each operation). Operations on one
// store run one at a time under its own lock; nothing is cached. Every save
// also removes the temporary files that saves killed part-way left beside the
// file, and so do loads until none is left (one that was too new to be judged
// at the first load goes at a later one).
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "core/Json.h"
#include "storage/FileOps.h"
#include "storage/ISimpleStorage.h"

namespace storage {

template <class T>
class JsonStorage final : public ISimpleStorage<T> {
public:
    explicit JsonStorage(std::string configPath) : configPath_(std::move(configPath)) {}

    core::Status Clear() override {
        std::lock_guard lk(mu_);
        return RemoveFile(configPath_);
    }

    core::Result<T> Load() override {
        std::lock_guard lk(mu_);
        if (sweepPending_) sweepPending_ = RemoveStaleTempFiles(configPath_);
        auto bytes = ReadWholeFile(configPath_);
        if (!bytes) return bytes.error();
        return core::json::Decode<T>(*bytes);
    }

    core::Status Save(const T& record) override {
        std::string bytes = core::json::Encode(record);
        std::lock_guard lk(mu_);
        sweepPending_ = RemoveStaleTempFiles(configPath_);
        return ReplaceFile(configPath_, bytes);
    }

private:
    const std::string configPath_;
    std::mutex mu_;  // one operation at a time on this file; guards sweepPending_
    bool sweepPending_ = true;  // temporary files may be left to remove
};

template <class T>
std::shared_ptr<JsonStorage<T>> NewJsonStorage(std::string configPath) {
    return std::make_shared<JsonStorage<T>>(std::move(configPath));
}

}  // namespace storage
