#include "events/CredsProvider.h"

#include <utility>

namespace events {

namespace {
constexpr std::size_t kChangeQueueCapacity = 2;
}

CredsProvider::CredsProvider(std::shared_ptr<storage::ISimpleStorage<Creds>> storage)
    : storage_(std::move(storage)), updatedCh_(std::make_shared<CredsQueue>(kChangeQueueCapacity)) {}

std::shared_ptr<CredsProvider> NewTokenProvider(std::shared_ptr<storage::ISimpleStorage<Creds>> storage) {
    return std::make_shared<CredsProvider>(std::move(storage));
}

core::Status CredsProvider::loadToken() {
    auto loaded = storage_->Load();
    if (!loaded) return loaded.error();
    creds_ = std::move(*loaded);
    isFill_ = true;
    return core::Ok();
}

CredsResult CredsProvider::Get() {
    std::lock_guard lk(mu_);
    if (!creds_.Token || !creds_.Username) {
        auto st = loadToken();
        if (!st) {
            isFill_ = false;
            return CredsResult{Creds{}, std::move(st)};
        }
        if (!creds_.Token || !creds_.Username) {
            return CredsResult{creds_, core::Error{"token or username not filled"}};
        }
    }
    return CredsResult{creds_, core::Ok()};
}

core::Status CredsProvider::Save(const Creds& c) {
    {
        std::lock_guard lk(mu_);
        auto st = storage_->Save(c);
        if (!st) return st;
        creds_ = c;
        isFill_ = true;
    }
    announce(c);
    return core::Ok();
}

core::Status CredsProvider::Clear() {
    {
        std::lock_guard lk(mu_);
        auto st = storage_->Clear();
        if (!st) return st;
        isFill_ = false;
        creds_ = Creds{};
    }
    announce(Creds{});
    return core::Ok();
}

// A full queue already holds notices the worker has yet to take, and the
// worker reads the credentials afresh (with Get, after this change) for each
// notice it takes: one more would tell it nothing new. So a sender never
// waits for the worker, whose pass can last as long as a poll.
void CredsProvider::announce(const Creds& c) { (void)updatedCh_->TryPush(c); }

bool CredsProvider::IsFill() {
    std::lock_guard lk(mu_);
    return isFill_;
}

}  // namespace events
