// The credentials provider: the credentials in hand, loaded lazily from their
// store, and a change queue that announces every save or clear to the events
// worker.
//
// Threads: request handlers call Get/Save/Clear; the events worker calls Get
// and takes notices from Updated(). One lock guards creds_ and isFill_ and
// makes each operation (storage call included) one step; notices are queued
// after the lock is released, and a sender that finds the queue full queues
// none (the notices in it already make the worker read the change).
#pragma once

#include <memory>
#include <mutex>

#include "core/BoundedQueue.h"
#include "core/Result.h"
#include "events/Creds.h"
#include "storage/ISimpleStorage.h"

namespace events {

using CredsQueue = core::BoundedQueue<Creds>;

// The record and the error of Get together: a file that lacks a member yields
// the record as loaded beside its error.
struct CredsResult {
    Creds creds;
    core::Status status;
    bool ok() const { return status.has_value(); }
};

class ICredsProvider {
public:
    virtual ~ICredsProvider() = default;
    virtual core::Status Clear() = 0;
    virtual CredsResult Get() = 0;
    virtual bool IsFill() = 0;
    virtual core::Status Save(const Creds& c) = 0;
    // The receiving end of the change queue; the same queue on every call.
    virtual std::shared_ptr<CredsQueue> Updated() = 0;
};

class CredsProvider final : public ICredsProvider {
public:
    explicit CredsProvider(std::shared_ptr<storage::ISimpleStorage<Creds>> storage);

    core::Status Clear() override;
    // The credentials in hand, loading them first while a member is absent.
    CredsResult Get() override;
    bool IsFill() override;
    core::Status Save(const Creds& c) override;
    std::shared_ptr<CredsQueue> Updated() override { return updatedCh_; }

private:
    core::Status loadToken();  // requires mu_
    void announce(const Creds& c);  // never waits

    Creds creds_;
    std::shared_ptr<storage::ISimpleStorage<Creds>> storage_;
    bool isFill_ = false;
    std::shared_ptr<CredsQueue> updatedCh_;
    std::mutex mu_;  // guards creds_ and isFill_
};

std::shared_ptr<CredsProvider> NewTokenProvider(std::shared_ptr<storage::ISimpleStorage<Creds>> storage);

}  // namespace events
