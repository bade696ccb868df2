// The memory accounts and the process's operator new and delete, which charge them.
#include "common/memory_account.h"

#include <malloc.h>

#include <algorithm>
#include <cstdlib>
#include <exception>

namespace korvax::data {
namespace {

constexpr const char* kNeverFitsText = "Request needs more memory than one client may hold";
constexpr const char* kBusyText = "Request memory budget exhausted";

// What a thread knows of its account. Plain data with a constant initialiser, so reaching it
// costs no check for a first use (operator new runs very often).
struct ThreadMemory {
    MemoryAccount* account = nullptr;
    int64_t uncounted = 0;  // allocated minus freed since the last settling with `account`
    int armed = 0;          // ArmedMemoryAccount objects alive
};
thread_local ThreadMemory tl_memory;

uint64_t wholeChunks(int64_t bytes) {
    if (bytes <= 0) {
        return 0;
    }
    const uint64_t chunk = static_cast<uint64_t>(kMemoryAccountChunkBytes);
    return (static_cast<uint64_t>(bytes) + chunk - 1) / chunk * chunk;
}

// Settles the thread's uncounted bytes with its account, never failing. The account is taken
// off the thread meanwhile: what charging allocates itself is not counted.
void settle() {
    MemoryAccount* account = tl_memory.account;
    const int64_t bytes = tl_memory.uncounted;
    tl_memory.uncounted = 0;
    if (account == nullptr || bytes == 0) {
        return;
    }
    tl_memory.account = nullptr;
    if (bytes > 0) {
        (void)account->charge(bytes, /*may_fail=*/false);
    } else {
        account->release(-bytes);
    }
    tl_memory.account = account;
}

// Counts an allocation of `size` usable bytes at `block`. When the account refuses it, the
// block is freed and false returned (the caller throws or gives nullptr).
[[gnu::noinline]] bool chargeChunk(void* block, int64_t size) {
    MemoryAccount* account = tl_memory.account;
    const int64_t bytes = tl_memory.uncounted;
    tl_memory.uncounted = 0;
    tl_memory.account = nullptr;
    const bool may_fail =
        tl_memory.armed > 0 && tl_memory_throw_suspended == 0 && std::uncaught_exceptions() == 0;
    const bool charged = account->charge(bytes, may_fail);
    tl_memory.account = account;
    if (!charged) {
        // The earlier allocations stay uncounted until the next settling; this one never was.
        tl_memory.uncounted = bytes - size;
        std::free(block);
    }
    return charged;
}

[[gnu::noinline]] void releaseChunk() {
    settle();
}

// Counts an allocation; false when refused (the block is then freed).
inline bool noteAllocated(void* block) {
    if (tl_memory.account == nullptr) {
        return true;
    }
    const auto size = static_cast<int64_t>(malloc_usable_size(block));
    tl_memory.uncounted += size;
    if (tl_memory.uncounted < kMemoryAccountChunkBytes) {
        return true;
    }
    return chargeChunk(block, size);
}

inline void noteFreed(void* block) {
    if (tl_memory.account == nullptr || block == nullptr) {
        return;
    }
    tl_memory.uncounted -= static_cast<int64_t>(malloc_usable_size(block));
    if (tl_memory.uncounted <= -kMemoryAccountChunkBytes) {
        releaseChunk();
    }
}

[[noreturn]] void throwRefused() {
    throw MemoryLimitExceeded(tl_memory.account->refusal());
}

// The loop of operator new around `raw` (a malloc that gives nullptr when out of memory): the
// new handler is asked until a block comes or it gives up (std::bad_alloc).
template <typename Raw>
void* allocateWith(Raw raw) {
    for (;;) {
        if (void* block = raw()) {
            if (!noteAllocated(block)) {
                throwRefused();
            }
            return block;
        }
        std::new_handler handler = std::get_new_handler();
        if (handler == nullptr) {
            throw std::bad_alloc();
        }
        handler();
    }
}

void* allocate(std::size_t size) {
    return allocateWith([size] { return std::malloc(size == 0 ? 1 : size); });
}

void* allocateAligned(std::size_t size, std::align_val_t alignment) {
    const auto align = std::max(static_cast<std::size_t>(alignment), sizeof(void*));
    return allocateWith([size, align]() -> void* {
        void* block = nullptr;
        return posix_memalign(&block, align, size == 0 ? 1 : size) == 0 ? block : nullptr;
    });
}

void deallocate(void* block) noexcept {
    noteFreed(block);
    std::free(block);
}

}  // namespace

const char* MemoryLimitExceeded::what() const noexcept {
    return refusal_ == MemoryRefusal::kNeverFits ? kNeverFitsText : kBusyText;
}

MemoryAccount::MemoryAccount(std::unique_ptr<MemoryAccountLimit> limit)
    : limit_(std::move(limit)) {}

MemoryAccount::~MemoryAccount() {
    if (held_ > 0 && limit_) {
        limit_->give(held_);
    }
}

bool MemoryAccount::charge(int64_t bytes, bool may_fail) {
    std::lock_guard<std::mutex> lock(mutex_);
    const int64_t used = used_ + bytes;
    if (used > static_cast<int64_t>(held_)) {
        const uint64_t more = wholeChunks(used - static_cast<int64_t>(held_));
        if (limit_ && limit_->take(more)) {
            held_ += more;
        } else if (limit_ && may_fail) {
            refusal_ =
                limit_->neverFits(held_ + more) ? MemoryRefusal::kNeverFits : MemoryRefusal::kBusy;
            return false;
        }
        // Without failing, the bytes are counted beyond what is held: the next charge that may
        // fail asks for them again.
    }
    used_ = used;
    peak_ = std::max(peak_, used_);
    return true;
}

void MemoryAccount::release(int64_t bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    used_ = std::max<int64_t>(0, used_ - bytes);
    // A chunk is kept beyond what is used, so work that allocates and frees around a chunk's
    // edge does not take and give the budget each time.
    const uint64_t keep = wholeChunks(used_) + static_cast<uint64_t>(kMemoryAccountChunkBytes);
    if (held_ > keep && limit_) {
        limit_->give(held_ - keep);
        held_ = keep;
    }
}

int64_t MemoryAccount::used() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return used_;
}

uint64_t MemoryAccount::held() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return held_;
}

int64_t MemoryAccount::peak() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return peak_;
}

MemoryRefusal MemoryAccount::refusal() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return refusal_;
}

void MemoryAccount::clearRefusal() {
    std::lock_guard<std::mutex> lock(mutex_);
    refusal_ = MemoryRefusal::kNone;
}

MemoryAccount* currentMemoryAccount() {
    return tl_memory.account;
}

std::shared_ptr<MemoryAccount> sharedCurrentMemoryAccount() {
    MemoryAccount* account = tl_memory.account;
    return account == nullptr ? nullptr : account->shared_from_this();
}

MemoryAccountScope::MemoryAccountScope(std::shared_ptr<MemoryAccount> account)
    : account_(std::move(account)), previous_(tl_memory.account) {
    settle();
    tl_memory.account = account_.get();
}

MemoryAccountScope::~MemoryAccountScope() {
    settle();
    tl_memory.account = previous_;
}

ArmedMemoryAccount::ArmedMemoryAccount() {
    ++tl_memory.armed;
}

ArmedMemoryAccount::~ArmedMemoryAccount() {
    --tl_memory.armed;
}

void settleThreadMemory() {
    settle();
}

bool recoverFromMemoryRefusal() {
    MemoryAccount* account = tl_memory.account;
    if (account == nullptr || account->refusal() == MemoryRefusal::kNone) {
        return false;
    }
    account->clearRefusal();
    return true;
}

}  // namespace korvax::data

// The process's allocation functions: every form of operator new and delete goes through the
// two above, so each is counted alike. The nothrow forms give nullptr where the others throw.
// Weak, so that a program replacing some of them itself (a test that makes one allocation fail)
// keeps its own; all of them allocate with malloc and free with free, so the forms may mix.
using korvax::data::allocate;
using korvax::data::allocateAligned;
using korvax::data::deallocate;

[[gnu::weak]] void* operator new(std::size_t size) {
    return allocate(size);
}
[[gnu::weak]] void* operator new[](std::size_t size) {
    return allocate(size);
}
[[gnu::weak]] void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return allocate(size);
    } catch (...) {
        return nullptr;
    }
}
[[gnu::weak]] void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return allocate(size);
    } catch (...) {
        return nullptr;
    }
}
[[gnu::weak]] void* operator new(std::size_t size, std::align_val_t alignment) {
    return allocateAligned(size, alignment);
}
[[gnu::weak]] void* operator new[](std::size_t size, std::align_val_t alignment) {
    return allocateAligned(size, alignment);
}
[[gnu::weak]] void* operator new(std::size_t size, std::align_val_t alignment,
                                 const std::nothrow_t&) noexcept {
    try {
        return allocateAligned(size, alignment);
    } catch (...) {
        return nullptr;
    }
}
[[gnu::weak]] void* operator new[](std::size_t size, std::align_val_t alignment,
                                   const std::nothrow_t&) noexcept {
    try {
        return allocateAligned(size, alignment);
    } catch (...) {
        return nullptr;
    }
}
[[gnu::weak]] void operator delete(void* block) noexcept {
    deallocate(block);
}
[[gnu::weak]] void operator delete[](void* block) noexcept {
    deallocate(block);
}
[[gnu::weak]] void operator delete(void* block, std::size_t) noexcept {
    deallocate(block);
}
[[gnu::weak]] void operator delete[](void* block, std::size_t) noexcept {
    deallocate(block);
}
[[gnu::weak]] void operator delete(void* block, const std::nothrow_t&) noexcept {
    deallocate(block);
}
[[gnu::weak]] void operator delete[](void* block, const std::nothrow_t&) noexcept {
    deallocate(block);
}
[[gnu::weak]] void operator delete(void* block, std::align_val_t) noexcept {
    deallocate(block);
}
[[gnu::weak]] void operator delete[](void* block, std::align_val_t) noexcept {
    deallocate(block);
}
[[gnu::weak]] void operator delete(void* block, std::size_t, std::align_val_t) noexcept {
    deallocate(block);
}
[[gnu::weak]] void operator delete[](void* block, std::size_t, std::align_val_t) noexcept {
    deallocate(block);
}
[[gnu::weak]] void operator delete(void* block, std::align_val_t, const std::nothrow_t&) noexcept {
    deallocate(block);
}
[[gnu::weak]] void operator delete[](void* block, std::align_val_t,
                                     const std::nothrow_t&) noexcept {
    deallocate(block);
}
