#pragma once

// The locks that let writes of different files run together (each waiting for its own disk
// flush) while the operations that change a tree's shape still run alone.

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace korvax::data {

// A reader-writer lock whose exclusive side cannot be starved: once an exclusive holder waits,
// new shared holders wait behind it. Usable with std::shared_lock and std::unique_lock.
class FairSharedMutex {
  public:
    void lock();
    void unlock();
    void lock_shared();
    void unlock_shared();

  private:
    // Guards the counts below; holders wait on changed.
    std::mutex state_mutex_;
    std::condition_variable changed_;
    int64_t shared_holders_ = 0;
    bool exclusive_held_ = false;
    int64_t exclusive_waiting_ = 0;
};

// One mutex per name, made while someone holds or waits for it and dropped after: two holds of
// one name exclude each other, holds of different names never wait for one another.
class NamedLocks {
  public:
    class Hold {
      public:
        Hold() = default;
        ~Hold();
        Hold(Hold&& other) noexcept;
        Hold& operator=(Hold&& other) noexcept;
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;

      private:
        friend class NamedLocks;
        void release();
        NamedLocks* owner_ = nullptr;
        std::string name_;
    };

    // Blocks until no other hold of the name is left.
    Hold acquire(const std::string& name);

  private:
    struct Entry {
        std::mutex mutex;
        int64_t users = 0;  // holders and waiters; guarded by entries_mutex_
    };
    void release(const std::string& name);

    // Guards entries_ and each entry's user count (not the entries' mutexes). An entry lives
    // while it has users, so a pointer taken under this mutex stays valid until its user leaves.
    std::mutex entries_mutex_;
    std::unordered_map<std::string, std::unique_ptr<Entry>> entries_;
};

}  // namespace korvax::data
