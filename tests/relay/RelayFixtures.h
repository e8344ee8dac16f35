// Small fixtures shared by the relay's tests: records kept in memory and the
// standard tip rules (10, 25, 50, 100, 200, 300, 500, 750, 1000 tokens ->
// reaction times 5, 10, 15, 20, 25, 30, 40, 50, 60).
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "account/Records.h"
#include "core/Result.h"
#include "storage/ISimpleStorage.h"

namespace relaytest {

// One record in memory; Load fails with `missing` until a record is there.
template <class T>
class Memory : public storage::ISimpleStorage<T> {
public:
    explicit Memory(std::optional<T> v, std::string missing = "open ./file.json: no such file or directory")
        : v_(std::move(v)), missing_(std::move(missing)) {}
    core::Status Clear() override {
        v_.reset();
        return core::Ok();
    }
    core::Result<T> Load() override {
        if (!v_) return core::Error(missing_);
        return *v_;
    }
    core::Status Save(const T& v) override {
        v_ = v;
        return core::Ok();
    }

private:
    std::optional<T> v_;
    std::string missing_;
};

inline account::TipsRules StandardRules() {
    account::TipsRules r;
    r.Mode1Token = 10, r.Mode1Duration = 5;
    r.Mode2Token = 25, r.Mode2Duration = 10;
    r.Mode3Token = 50, r.Mode3Duration = 15;
    r.Mode4Token = 100, r.Mode4Duration = 20;
    r.Mode5Token = 200, r.Mode5Duration = 25;
    r.Mode6Token = 300, r.Mode6Duration = 30;
    r.Mode7Token = 500, r.Mode7Duration = 40;
    r.Mode8Token = 750, r.Mode8Duration = 50;
    r.Mode9Token = 1000, r.Mode9Duration = 60;
    return r;
}

}  // namespace relaytest
