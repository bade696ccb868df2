#include "storage/write_locks.h"

#include <utility>

#include "common/memory_account.h"

namespace korvax::data {

void FairSharedMutex::lock() {
    std::unique_lock<std::mutex> state(state_mutex_);
    ++exclusive_waiting_;
    changed_.wait(state, [this] { return !exclusive_held_ && shared_holders_ == 0; });
    --exclusive_waiting_;
    exclusive_held_ = true;
}

void FairSharedMutex::unlock() {
    {
        std::lock_guard<std::mutex> state(state_mutex_);
        exclusive_held_ = false;
    }
    changed_.notify_all();
}

void FairSharedMutex::lock_shared() {
    std::unique_lock<std::mutex> state(state_mutex_);
    changed_.wait(state, [this] { return !exclusive_held_ && exclusive_waiting_ == 0; });
    ++shared_holders_;
}

void FairSharedMutex::unlock_shared() {
    bool last = false;
    {
        std::lock_guard<std::mutex> state(state_mutex_);
        last = --shared_holders_ == 0;
    }
    if (last) {
        changed_.notify_all();
    }
}

NamedLocks::Hold::~Hold() {
    release();
}

NamedLocks::Hold::Hold(Hold&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)), name_(std::move(other.name_)) {}

NamedLocks::Hold& NamedLocks::Hold::operator=(Hold&& other) noexcept {
    if (this != &other) {
        release();
        owner_ = std::exchange(other.owner_, nullptr);
        name_ = std::move(other.name_);
    }
    return *this;
}

void NamedLocks::Hold::release() {
    if (owner_ != nullptr) {
        std::exchange(owner_, nullptr)->release(name_);
    }
}

NamedLocks::Hold NamedLocks::acquire(const std::string& name) {
    // The name is copied before anything is locked or counted: from the lock on, nothing may
    // fail (a hold that failed halfway would leave the name locked for good).
    Hold hold;
    hold.name_ = name;
    Entry* entry = nullptr;
    {
        std::lock_guard<std::mutex> lock(entries_mutex_);
        // The table is shared by every writer and outlives the request that adds an entry.
        const ServiceMemory shared;
        std::unique_ptr<Entry>& slot = entries_[name];
        if (!slot) {
            slot = std::make_unique<Entry>();
        }
        ++slot->users;
        entry = slot.get();
    }
    entry->mutex.lock();  // released in release(), by the hold
    hold.owner_ = this;
    return hold;
}

void NamedLocks::release(const std::string& name) {
    std::lock_guard<std::mutex> lock(entries_mutex_);
    const ServiceMemory shared;
    const auto it = entries_.find(name);
    it->second->mutex.unlock();
    if (--it->second->users == 0) {
        entries_.erase(it);
    }
}

}  // namespace korvax::data
