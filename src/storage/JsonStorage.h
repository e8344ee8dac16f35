// JsonStorage<T>: one record as one compact JSON file, at a path used
// unchanged (relative paths resolve at each operation). Operations on one
// store run one at a time under its own lock; nothing is cached. Every save,
// and the first load, also removes the temporary files that saves killed
// part-way left beside the file.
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
        if (!swept_) {
            RemoveStaleTempFiles(configPath_);
            swept_ = true;
        }
        auto bytes = ReadWholeFile(configPath_);
        if (!bytes) return bytes.error();
        return core::json::Decode<T>(*bytes);
    }

    core::Status Save(const T& record) override {
        std::string bytes = core::json::Encode(record);
        std::lock_guard lk(mu_);
        RemoveStaleTempFiles(configPath_);
        swept_ = true;
        return ReplaceFile(configPath_, bytes);
    }

private:
    const std::string configPath_;
    std::mutex mu_;  // one operation at a time on this file; guards swept_
    bool swept_ = false;
};

template <class T>
std::shared_ptr<JsonStorage<T>> NewJsonStorage(std::string configPath) {
    return std::make_shared<JsonStorage<T>>(std::move(configPath));
}

}  // namespace storage
