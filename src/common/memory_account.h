#pragma once

// The memory a request's work allocates, charged where it is allocated. Every operator new and
// delete of the process charges and releases the account current on its thread (none: nothing
// is counted), so no parse, walk or answer a handler makes can pass its share unseen. A thread
// counts small amounts by itself and settles with its account only once they add up to
// kMemoryAccountChunkBytes either way, so an allocation costs one thread-local addition.
//
// While an account is armed on a thread (around a request's handler), an allocation that its
// account cannot take throws MemoryLimitExceeded, a std::bad_alloc, at that allocation. Never
// while an exception unwinds, nor where throwing is suspended (callbacks of C libraries, the
// answer that reports the refusal, the release of a JSON value): there the bytes are counted beyond
// what the account holds, and the next allocation of the armed thread meets the limit instead.
//
// The C libraries' memory is charged the same way, before it is held. In a build without a
// sanitizer (libraryMemoryCharged) the process supplies the C library's malloc, calloc, realloc,
// free and their aligned forms, which take their blocks from the C library's own allocator and
// charge and release the thread's account as operator new and delete do: what libpq, libcurl,
// OpenSSL or the C library itself allocate for a request is its request's. SQLite is given its
// own entries (accountedMalloc, below), which the hook does not count a second time. A C
// allocation is never answered with an exception: where operator new would throw, it gets
// nullptr (errno ENOMEM), and the library fails as it does for its own want of memory, with the
// refusal noted in the account for the request's answer (413 or 503). So that nothing C code
// cannot live without (the C library's record of a thread's destructors) is refused, the hook
// refuses no allocation smaller than operator new does (kSmallestRefusedAllocation); where the
// library's refusals are suspended (the daemon's own databases, LibraryRefusalSuspended) or
// no account is current (ServiceMemory) nothing is refused, as for SQLite. Under a sanitizer,
// which brings its own malloc, the hook is absent: only operator new and SQLite are charged.
//
// Once a request is to stop (an allocation of its was refused, its client has gone, its time is
// up: stopLibraries), each later allocation of a C library for it is refused at once, however
// small the C entries or the hook would otherwise let it be, so that a library deep in one step
// of its work (SQLite computing one row of huge values) ends that step at once instead of
// building each next value in the room a refused one left.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <utility>

#include "common/memory_throw_suspended.h"

namespace korvax::data {

// Bytes a thread counts by itself before it charges or releases its account (and so the most an
// account's count may be off by per thread using it).
inline constexpr int64_t kMemoryAccountChunkBytes = 1024 * 1024;

// How an account refused: 413 (the work could never fit), 503 (it could, later), or 0.
enum class MemoryRefusal { kNone = 0, kNeverFits = 413, kBusy = 503 };

// The refusal of work that was stopped needing `need` bytes in all, where `most_ever` is the most
// it could ever be given (its client's share while no one else holds any): kNeverFits past that,
// whatever others hold now; kBusy within it, since it would fit once the others are done.
inline MemoryRefusal memoryRefusalFor(uint64_t need, uint64_t most_ever) {
    return need > most_ever ? MemoryRefusal::kNeverFits : MemoryRefusal::kBusy;
}

// What an account draws on: a shared budget, seen as one request's part of it.
class MemoryAccountLimit {
  public:
    virtual ~MemoryAccountLimit() = default;
    // Counts `bytes` more in; false (nothing counted) when the budget cannot give them now.
    virtual bool take(uint64_t bytes) = 0;
    virtual void give(uint64_t bytes) = 0;
    // Whether a request holding `bytes` through its account could never be given them, however
    // idle the budget (more than one client may hold).
    virtual bool neverFits(uint64_t bytes) const = 0;
    // Told of each refusal the account makes of a charge, as it is made.
    virtual void refused(MemoryRefusal /*refusal*/) {}
};

// Thrown at an allocation that an armed account cannot take.
class MemoryLimitExceeded : public std::bad_alloc {
  public:
    explicit MemoryLimitExceeded(MemoryRefusal refusal) : refusal_(refusal) {}
    const char* what() const noexcept override;
    MemoryRefusal refusal() const { return refusal_; }

  private:
    MemoryRefusal refusal_;
};

// One request's account. Thread-safe: every thread working for the request charges it.
class MemoryAccount : public std::enable_shared_from_this<MemoryAccount> {
  public:
    explicit MemoryAccount(std::unique_ptr<MemoryAccountLimit> limit);
    // Gives back everything it holds of its limit, including what was allocated under it and
    // is freed later elsewhere (settled here, so the budget never drifts).
    ~MemoryAccount();
    MemoryAccount(const MemoryAccount&) = delete;
    MemoryAccount& operator=(const MemoryAccount&) = delete;

    // Counts `bytes` allocated. With `may_fail`, false (nothing counted, and the refusal noted)
    // when the limit cannot give them; without, they are counted whatever the limit says.
    bool charge(int64_t bytes, bool may_fail);
    // Counts `bytes` freed (never below nothing: memory allocated before the account and freed
    // under it gives it no credit).
    void release(int64_t bytes);

    // Bytes allocated and not freed, as the account has seen them.
    int64_t used() const;
    // Bytes it holds of its limit (used, rounded up to whole chunks).
    uint64_t held() const;
    // The most it used at once.
    int64_t peak() const;
    // The refusal of the last charge that failed, until cleared.
    MemoryRefusal refusal() const;
    // Forgets the refusal: the work that met it recovered (a listing that skipped the record).
    void clearRefusal();
    // Notes a refusal made outside charge (an injected one, see injectMemoryRefusal).
    void noteRefusal(MemoryRefusal refusal);
    // The request's change is stored: from now on nothing is refused (see noteChangeStored),
    // and a refusal noted before is forgotten.
    void keepToTheEnd();
    bool keptToTheEnd() const { return kept_to_the_end_.load(std::memory_order_relaxed); }
    // The request's work acted outside the daemon's stores (see noteActedOutside): it must not
    // run a second time. Unlike keepToTheEnd, later refusals still stop it.
    void actOutside() { acted_outside_.store(true, std::memory_order_relaxed); }
    bool actedOutside() const { return acted_outside_.load(std::memory_order_relaxed); }
    // The request's work is to stop (its client has gone, its time is up): from now on every
    // allocation of a C library for it that may be refused is refused at once, without a refusal
    // noted (the answer is the stopped work's own). Any thread; for good.
    void stopLibraries() { libraries_stopped_.store(true, std::memory_order_relaxed); }
    // Whether a C library's allocation for it is refused at once: stopped, or a refusal is noted
    // (until it is forgotten). Two relaxed loads, read by every C allocation of its threads.
    bool librariesStopped() const {
        return libraries_stopped_.load(std::memory_order_relaxed) ||
               refused_.load(std::memory_order_relaxed);
    }
    // Failure injection of this account alone, for tests (see injectMemoryRefusal, which counts
    // operator new's allocations of every account): from now on its C libraries' allocations that
    // may be refused are counted (SQLite's through the entries below, and every C library's
    // through the process's malloc family where it is charged, libraryMemoryCharged), and the
    // `nth` of them (counted from 1) is refused once as its limit would refuse it, with
    // `refusal`: where a refusal of it may not be answered (a block smaller than the library hook
    // refuses), it is made, and the refusal stays noted, as a refusal of the limit goes.
    void injectRefusal(uint64_t nth, MemoryRefusal refusal = MemoryRefusal::kBusy);
    // Counts one allocation for that injection; true when it is the one to refuse.
    bool injectionRefuses() {
        const uint64_t nth = inject_nth_.load(std::memory_order_relaxed);
        return nth != 0 && inject_seen_.fetch_add(1, std::memory_order_relaxed) + 1 == nth;
    }
    // The allocations counted by that injection so far.
    uint64_t injectionCount() const { return inject_seen_.load(std::memory_order_relaxed); }
    MemoryRefusal injectedRefusal() const {
        return inject_refusal_.load(std::memory_order_relaxed);
    }

  private:
    std::unique_ptr<MemoryAccountLimit> limit_;
    mutable std::mutex mutex_;  // guards everything below
    int64_t used_ = 0;
    int64_t peak_ = 0;
    uint64_t held_ = 0;  // bytes taken from limit_, in whole chunks
    MemoryRefusal refusal_ = MemoryRefusal::kNone;
    std::atomic<bool> kept_to_the_end_{false};    // read without mutex_ by the allocating threads
    std::atomic<bool> acted_outside_{false};      // set and read without mutex_
    std::atomic<bool> libraries_stopped_{false};  // set and read without mutex_
    std::atomic<bool> refused_{false};      // refusal_ != kNone; written under mutex_, read without
    std::atomic<uint64_t> inject_nth_{0};   // see injectRefusal; 0: none
    std::atomic<uint64_t> inject_seen_{0};  // allocations counted for it
    std::atomic<MemoryRefusal> inject_refusal_{MemoryRefusal::kBusy};  // the refusal it makes
};

// The account charged on this thread, or nullptr.
MemoryAccount* currentMemoryAccount();
// The same, shared (to carry it to another thread), or empty.
std::shared_ptr<MemoryAccount> sharedCurrentMemoryAccount();

// Makes `account` (may be empty) the current one of this thread while it lives; the one before
// is current again afterwards. The thread's uncounted bytes are settled with each.
class MemoryAccountScope {
  public:
    explicit MemoryAccountScope(std::shared_ptr<MemoryAccount> account);
    ~MemoryAccountScope();
    MemoryAccountScope(const MemoryAccountScope&) = delete;
    MemoryAccountScope& operator=(const MemoryAccountScope&) = delete;

  private:
    std::shared_ptr<MemoryAccount> account_;
    MemoryAccount* previous_;
    MemoryAccount* previous_set_aside_;  // see noteChangeStored
};

// While alive, what this thread allocates and frees is memory a service keeps beyond any one
// request (the memory backend's stored files, a loaded search index, a cache, a registry, a
// pooled connection): charged to no request's account and never refused for one, and letting it
// go later credits none. Held around every change to such memory, its filling and its dropping
// alike; the service bounds it itself.
class ServiceMemory {
  public:
    ServiceMemory() : unaccounted_(nullptr) {}

  private:
    MemoryAccountScope unaccounted_;
};

// An allocator whose every allocation, construction, destruction and release is made as
// ServiceMemory, on whatever thread makes it. For memory a service keeps that a request may
// still hold when the service lets it go (a stored file's bytes a download is sending, shared
// with std::allocate_shared): whichever thread drops the last reference, no request is credited
// for memory it was never charged.
template <typename T>
class ServiceMemoryAllocator {
  public:
    using value_type = T;

    ServiceMemoryAllocator() = default;
    template <typename U>
    ServiceMemoryAllocator(const ServiceMemoryAllocator<U>& /*other*/) noexcept {}

    T* allocate(std::size_t count) {
        const ServiceMemory kept;
        return std::allocator<T>().allocate(count);
    }
    void deallocate(T* block, std::size_t count) noexcept {
        const ServiceMemory kept;
        std::allocator<T>().deallocate(block, count);
    }
    template <typename U, typename... Args>
    void construct(U* at, Args&&... args) {
        const ServiceMemory kept;
        ::new (static_cast<void*>(at)) U(std::forward<Args>(args)...);
    }
    template <typename U>
    void destroy(U* at) noexcept {
        const ServiceMemory kept;
        at->~U();
    }

    template <typename U>
    bool operator==(const ServiceMemoryAllocator<U>& /*other*/) const noexcept {
        return true;
    }
    template <typename U>
    bool operator!=(const ServiceMemoryAllocator<U>& /*other*/) const noexcept {
        return false;
    }
};

// While alive, an allocation past the current account's limit throws on this thread.
class ArmedMemoryAccount {
  public:
    ArmedMemoryAccount();
    ~ArmedMemoryAccount();
    ArmedMemoryAccount(const ArmedMemoryAccount&) = delete;
    ArmedMemoryAccount& operator=(const ArmedMemoryAccount&) = delete;
};

// Notes that the current request's change is stored (a file renamed into place, a record
// removed, a record put in a service's table): its request is answered as stored, so from here
// to the end of the request no allocation of its account throws or notes a refusal; what the
// rest of its work and its answer take is charged as far as the budget gives it, and counted
// beyond that. Called where each store makes its change lasting, just before it (a change
// begun is made whole), also within ServiceMemory; nothing without an account.
void noteChangeStored();

// Notes that the current request's work is about to act outside the daemon's own stores, where
// nothing can take it back (a writing statement of a user's database, a request to a peer that
// changes something there, a git command that changes a repository or a remote, a sandbox
// command): a request stopped after this, by others or past its share, is never run again from
// the start, which would act a second time, and its answer says that what it did may have taken
// effect (kMayHaveTakenEffect), never that it was not done. Its later allocations are still
// refused. Called just before the action (one begun may have taken effect), on any thread working
// for the request; nothing without an account. One relaxed store: cheap enough for every
// statement.
void noteActedOutside();
// Whether the current request's work has acted outside the daemon (noteActedOutside); false
// without an account.
bool requestActedOutside();

// How every answer given after a request's work acted outside the daemon (noteActedOutside) ends,
// whatever stopped it and whatever its status: what it did may have taken effect, and a second
// run would do it again.
inline constexpr char kMayHaveTakenEffect[] =
    "may have taken effect: check what it did before repeating it";

// malloc, realloc and free for a C library's own allocator (SQLite's), charging and releasing the
// thread's account as operator new and delete do; nothing is counted without one. Where operator
// new would throw, these give nullptr instead, with the refusal noted in the account as it would
// be (so the request is answered 413 or 503): a C library answers that as its own want of memory,
// and nothing is ever thrown through its frames; nor where LibraryRefusalSuspended is alive. Unlike
// the process's hook they refuse allocations of any size, and once the account's libraries are
// stopped (librariesStopped) they refuse each at once. A refused realloc leaves the block as it
// was. Blocks of these and of the C library's own functions may mix (each counted once).
void* accountedMalloc(std::size_t size) noexcept;
void* accountedRealloc(void* block, std::size_t size) noexcept;
void accountedFree(void* block) noexcept;

// Whether a C library may go on to allocate `size` bytes more for the current account, asked
// before work that needs them and could not stop once their allocation failed: false, with the
// refusal noted as accountedMalloc notes it, where accountedMalloc would refuse a block of that
// size now (0 asks only whether the account's libraries are stopped). Nothing stays counted.
bool accountedRoomFor(std::size_t size) noexcept;

// Whether the C library's malloc family is charged for the whole process (see the top): false
// in a build with a sanitizer, where only operator new and the entries above are.
bool libraryMemoryCharged();

// Settles this thread's uncounted bytes with its account now (tests read exact figures).
void settleThreadMemory();

// Bytes that accounts have given back to their limits since the process started: grows
// whenever request work freed memory (see FreedMemoryReturner).
uint64_t memoryGivenBack();

// Failure injection, for tests; inert until one starts it. From now on the allocations that
// may throw for their account (an armed thread, not suspended, not unwinding: on any thread)
// are counted, and the `nth` of them (1: the next; 0: none, only counting) is refused once as
// though its account could not take it, with `refusal`. So a test can make a request's work
// meet a refusal at each of its allocations in turn.
void injectMemoryRefusal(uint64_t nth, MemoryRefusal refusal = MemoryRefusal::kBusy);
// The allocations counted since the injection started.
uint64_t injectedMemoryRefusalCount();
// Ends the injection: nothing more is counted or refused.
void stopMemoryRefusalInjection();

// Whether the current account refused an allocation (and the refusal was not forgotten since);
// forgets it: for work that recovers from it.
bool recoverFromMemoryRefusal();

// Runs `read` (one stored record of a listing, say); nothing when the request's memory account
// refused an allocation meanwhile, whether `read` let the exception out or something inside it
// caught it. The refusal is forgotten: the caller reports that record as unreadable and goes on.
// Except a refusal `read` lets out that may pass once other requests are done (kBusy): that one
// is the caller's whole work's, and goes on up to be answered so.
template <typename Read>
auto readWithinMemoryShare(Read read) -> std::optional<decltype(read())> {
    try {
        auto result = read();
        if (recoverFromMemoryRefusal()) {
            return std::nullopt;  // refused where something caught it: the read is not whole
        }
        return result;
    } catch (const MemoryLimitExceeded& refused) {
        if (refused.refusal() == MemoryRefusal::kBusy) {
            throw;
        }
        (void)recoverFromMemoryRefusal();
        return std::nullopt;
    }
}

// `work` wrapped to run under the account current here, on whatever thread runs it (disarmed
// there: a thread's own function has no handler to take the exception).
template <typename Work>
auto carryMemoryAccount(Work work) {
    return
        [account = sharedCurrentMemoryAccount(), work = std::move(work)](auto&&... args) mutable {
            const MemoryAccountScope scope(account);
            return work(std::forward<decltype(args)>(args)...);
        };
}

}  // namespace korvax::data
