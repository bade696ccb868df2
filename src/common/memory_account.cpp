// The memory accounts and the process's operator new and delete, which charge them.
#include "common/memory_account.h"

#include <malloc.h>
#include <unwind.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <typeinfo>

#include "common/freed_memory.h"
#include "common/library_refusal_suspended.h"

#ifndef KQ_SANITIZER_ALLOCATOR
// The C library's own allocator, behind the malloc family this file supplies to the process.
extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* block, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);
void* __libc_valloc(std::size_t size);
void* __libc_pvalloc(std::size_t size);
void __libc_free(void* block);
}
#endif

namespace korvax::data {
namespace {

// The allocator that holds the blocks, counted by nothing: the C library's own where this file
// supplies the process's malloc family (so that what is counted here is not counted there a
// second time), else malloc itself.
#ifndef KQ_SANITIZER_ALLOCATOR
inline void* rawMalloc(std::size_t size) {
    return __libc_malloc(size);
}
inline void* rawRealloc(void* block, std::size_t size) {
    return __libc_realloc(block, size);
}
inline void* rawAligned(std::size_t alignment, std::size_t size) {
    return __libc_memalign(alignment, size);
}
inline void rawFree(void* block) {
    __libc_free(block);
}
#else
inline void* rawMalloc(std::size_t size) {
    return std::malloc(size);
}
inline void* rawRealloc(void* block, std::size_t size) {
    return std::realloc(block, size);
}
inline void* rawAligned(std::size_t alignment, std::size_t size) {
    void* block = nullptr;
    return posix_memalign(&block, alignment, size) == 0 ? block : nullptr;
}
inline void rawFree(void* block) {
    std::free(block);
}
#endif

constexpr const char* kNeverFitsText = "Request needs more memory than one client may hold";
constexpr const char* kBusyText = "Request memory budget exhausted";

// What a thread knows of its account. Plain data with a constant initialiser, so reaching it
// costs no check for a first use (operator new runs very often).
struct ThreadMemory {
    MemoryAccount* account = nullptr;
    int64_t uncounted = 0;  // allocated minus freed since the last settling with `account`
    int armed = 0;          // ArmedMemoryAccount objects alive
    // The request's account while ServiceMemory has taken it off the thread: a change stored
    // there is still its request's (noteChangeStored).
    MemoryAccount* set_aside = nullptr;
};
thread_local ThreadMemory tl_memory;

// ---- Whether a refusal thrown here would be caught ------------------------------------------
// An allocation may be made where no exception can pass: a noexcept function or destructor (a
// JSON document's destructor allocates as it takes its members apart), a thread's own function,
// C code. There a thrown refusal would end the process. So before throwing, the frames above are
// read as the unwinder's search would read them (the call-site and action tables each C++
// function carries for exceptions): the refusal is thrown only when some frame would catch it
// before any frame that must not be passed. Only refusals pay for this.

// The encodings of values in those tables.
constexpr uint8_t kEncOmit = 0xff;
constexpr uint8_t kEncIndirect = 0x80;

// Reads a LEB128 number's bits; `sign_extend` for the signed form.
const uint8_t* readLeb(const uint8_t* p, uint64_t* value, bool sign_extend) {
    uint64_t result = 0;
    unsigned shift = 0;
    uint8_t byte = 0;
    do {
        byte = *p++;
        if (shift < 64) {
            result |= static_cast<uint64_t>(byte & 0x7f) << shift;
        }
        shift += 7;
    } while ((byte & 0x80) != 0);
    if (sign_extend && shift < 64 && (byte & 0x40) != 0) {
        result |= ~uint64_t{0} << shift;
    }
    *value = result;
    return p;
}

const uint8_t* readUleb(const uint8_t* p, uint64_t* value) {
    return readLeb(p, value, false);
}

const uint8_t* readSleb(const uint8_t* p, int64_t* value) {
    uint64_t bits = 0;
    p = readLeb(p, &bits, true);
    *value = static_cast<int64_t>(bits);
    return p;
}

template <typename T>
const uint8_t* readRaw(const uint8_t* p, uintptr_t* value) {
    T raw;
    std::memcpy(&raw, p, sizeof raw);
    *value = static_cast<uintptr_t>(raw);
    return p + sizeof raw;
}

// Reads one value of `encoding` at `p`; nullptr for an encoding this reader does not know.
const uint8_t* readEncoded(uint8_t encoding, const uint8_t* p, uintptr_t* value) {
    const uint8_t* start = p;
    uintptr_t result = 0;
    switch (encoding & 0x0f) {
        case 0x00:
            p = readRaw<uintptr_t>(p, &result);
            break;
        case 0x01: {
            uint64_t v = 0;
            p = readUleb(p, &v);
            result = static_cast<uintptr_t>(v);
            break;
        }
        case 0x02:
            p = readRaw<uint16_t>(p, &result);
            break;
        case 0x03:
            p = readRaw<uint32_t>(p, &result);
            break;
        case 0x04:
            p = readRaw<uint64_t>(p, &result);
            break;
        case 0x09: {
            int64_t v = 0;
            p = readSleb(p, &v);
            result = static_cast<uintptr_t>(v);
            break;
        }
        case 0x0a:
            p = readRaw<int16_t>(p, &result);
            break;
        case 0x0b:
            p = readRaw<int32_t>(p, &result);
            break;
        case 0x0c:
            p = readRaw<int64_t>(p, &result);
            break;
        default:
            return nullptr;
    }
    if (result != 0) {
        switch (encoding & 0x70) {
            case 0x00:
                break;
            case 0x10:
                result += reinterpret_cast<uintptr_t>(start);
                break;
            default:
                return nullptr;  // relative to bases not read here
        }
        if ((encoding & kEncIndirect) != 0) {
            std::memcpy(&result, reinterpret_cast<const void*>(result), sizeof result);
        }
    }
    *value = result;
    return p;
}

size_t encodedSize(uint8_t encoding) {
    switch (encoding & 0x07) {
        case 0x00:
            return sizeof(uintptr_t);
        case 0x02:
            return 2;
        case 0x03:
            return 4;
        case 0x04:
            return 8;
        default:
            return 0;
    }
}

// What one frame does with the refusal.
enum class FrameVerdict { kPasses, kCatches, kStops };

// Whether a catch clause of `type` (nullptr: catch (...)) takes a MemoryLimitExceeded.
bool catchesRefusal(const std::type_info* type) {
    return type == nullptr || *type == typeid(MemoryLimitExceeded) ||
           *type == typeid(std::bad_alloc) || *type == typeid(std::exception);
}

// Reads the frame's tables for the call at `ip`. kStops for a call the function lets no
// exception out of (noexcept), a filter of exception specifications, or tables not understood.
FrameVerdict frameVerdict(const uint8_t* lsda, uintptr_t function_start, uintptr_t ip) {
    const uint8_t* p = lsda;
    uintptr_t landing_base = function_start;
    const uint8_t lpstart_encoding = *p++;
    if (lpstart_encoding != kEncOmit &&
        (p = readEncoded(lpstart_encoding, p, &landing_base)) == nullptr) {
        return FrameVerdict::kStops;
    }
    const uint8_t ttype_encoding = *p++;
    const uint8_t* ttype_base = nullptr;
    if (ttype_encoding != kEncOmit) {
        uint64_t offset = 0;
        p = readUleb(p, &offset);
        ttype_base = p + offset;
    }
    const uint8_t site_encoding = *p++;
    uint64_t table_length = 0;
    p = readUleb(p, &table_length);
    const uint8_t* action_table = p + table_length;
    while (p < action_table) {
        uintptr_t start = 0;
        uintptr_t length = 0;
        uintptr_t landing = 0;
        uint64_t action = 0;
        if ((p = readEncoded(site_encoding & 0x0f, p, &start)) == nullptr ||
            (p = readEncoded(site_encoding & 0x0f, p, &length)) == nullptr ||
            (p = readEncoded(site_encoding & 0x0f, p, &landing)) == nullptr) {
            return FrameVerdict::kStops;
        }
        p = readUleb(p, &action);
        if (ip < landing_base + start) {
            break;  // sorted: the call has no entry
        }
        if (ip >= landing_base + start + length) {
            continue;
        }
        if (landing == 0 || action == 0) {
            return FrameVerdict::kPasses;  // nothing here, or cleanups only
        }
        const uint8_t* record = action_table + action - 1;
        for (;;) {
            int64_t filter = 0;
            record = readSleb(record, &filter);
            const uint8_t* displacement_at = record;
            int64_t displacement = 0;
            readSleb(record, &displacement);
            if (filter > 0) {
                const size_t size = encodedSize(ttype_encoding);
                uintptr_t type = 0;
                if (ttype_base == nullptr || size == 0 ||
                    readEncoded(ttype_encoding, ttype_base - static_cast<uint64_t>(filter) * size,
                                &type) == nullptr) {
                    return FrameVerdict::kStops;
                }
                if (catchesRefusal(reinterpret_cast<const std::type_info*>(type))) {
                    return FrameVerdict::kCatches;
                }
            } else if (filter < 0) {
                return FrameVerdict::kStops;  // an exception specification
            }
            if (displacement == 0) {
                return FrameVerdict::kPasses;  // no clause of this call takes it
            }
            record = displacement_at + displacement;
        }
    }
    return FrameVerdict::kStops;  // no entry: the function must not let anything out
}

struct RefusalProbe {
    bool decided = false;
    bool caught = false;
};

_Unwind_Reason_Code probeFrame(_Unwind_Context* context, void* argument) {
    auto* probe = static_cast<RefusalProbe*>(argument);
    int before_call = 0;
    uintptr_t ip = _Unwind_GetIPInfo(context, &before_call);
    if (ip == 0) {
        probe->decided = true;
        return _URC_END_OF_STACK;
    }
    if (before_call == 0) {
        --ip;
    }
    const auto* lsda = static_cast<const uint8_t*>(_Unwind_GetLanguageSpecificData(context));
    if (lsda == nullptr) {
        return _URC_NO_REASON;  // no handler and no cleanup: it passes
    }
    switch (frameVerdict(lsda, _Unwind_GetRegionStart(context), ip)) {
        case FrameVerdict::kPasses:
            return _URC_NO_REASON;
        case FrameVerdict::kCatches:
            probe->caught = true;
            break;
        case FrameVerdict::kStops:
            break;
    }
    probe->decided = true;
    return _URC_END_OF_STACK;
}

// Whether a refusal thrown from the calling allocation would reach a handler. Past the last
// frame (a thread's start) it would not.
[[gnu::noinline]] bool refusalWouldBeCaught() {
    RefusalProbe probe;
    _Unwind_Backtrace(probeFrame, &probe);
    return probe.decided && probe.caught;
}

// Allocations smaller than this are never thrown for (the refusal is noted, and the next larger
// one throws): a JSON value's own container is such an allocation, and the JSON library sets a
// value's type before it allocates the container, so a refusal there would leave a value that
// its destructor takes apart through a null pointer.
constexpr int64_t kSmallestRefusedAllocation = 64;

// Whether a refusal of an allocation of `size` usable bytes may be thrown here.
bool refusalMayBeThrown(int64_t size) {
    return size >= kSmallestRefusedAllocation && refusalWouldBeCaught();
}

// The failure injection of tests (injectMemoryRefusal). `active` is all an allocation reads
// while no test uses it.
struct RefusalInjection {
    std::atomic<bool> active{false};
    std::atomic<uint64_t> nth{0};   // the allocation to refuse, counted from 1 (0: none)
    std::atomic<uint64_t> seen{0};  // allocations that could have been refused so far
    std::atomic<MemoryRefusal> refusal{MemoryRefusal::kBusy};
};
RefusalInjection g_injection;

// Bytes accounts have given back to their limits (see memoryGivenBack).
std::atomic<uint64_t> g_given_back{0};

// Whether an allocation of this thread may throw for its `account` now.
bool mayThrowForAccount(const MemoryAccount& account) {
    return tl_memory.armed > 0 && tl_memory_throw_suspended == 0 &&
           std::uncaught_exceptions() == 0 && !account.keptToTheEnd();
}

// How the caller of an allocation answers its refusal: by throwing MemoryLimitExceeded (operator
// new), which is done only where a handler would take it, or by giving nullptr: SQLite's entries
// (kNull), whose callers always handle it, or the process's malloc family (kLibrary), whose
// smallest blocks are never refused (see kSmallestRefusedAllocation) and which failure injection
// leaves alone (its count would follow whatever the C library does inside).
enum class RefusalAnswer { kThrown, kNull, kLibrary };

// Whether a refusal of an allocation of `size` usable bytes may be answered here.
bool refusalMayBeAnswered(int64_t size, RefusalAnswer answer) {
    switch (answer) {
        case RefusalAnswer::kNull:
            return true;
        case RefusalAnswer::kLibrary:
            return size >= kSmallestRefusedAllocation;
        case RefusalAnswer::kThrown:
            break;
    }
    return refusalMayBeThrown(size);
}

// Whether an allocation of this thread answered so may be refused for its `account` now.
bool mayRefuseForAccount(const MemoryAccount& account, RefusalAnswer answer) {
    return mayThrowForAccount(account) &&
           (answer == RefusalAnswer::kThrown || tl_library_refusal_suspended == 0);
}

// Whether a C library's allocation of `size` bytes is refused at once, its account's libraries
// being stopped (MemoryAccount::librariesStopped, read first: it is all most allocations read).
inline bool refusedAtOnce(int64_t size, RefusalAnswer answer) {
    return answer != RefusalAnswer::kThrown && tl_memory.account->librariesStopped() &&
           mayRefuseForAccount(*tl_memory.account, answer) && refusalMayBeAnswered(size, answer);
}

// Whether some account was given an injection of its own (MemoryAccount::injectRefusal): until
// then no allocation asks its account.
std::atomic<bool> g_account_injection{false};

// Notes an injected `refusal` in the thread's account; whether the allocation of `size` is
// refused (as a refusal of the account goes: where it may not be answered, the allocation is made
// and the refusal stays noted).
bool noteInjectedRefusal(int64_t size, RefusalAnswer answer, MemoryRefusal refusal) {
    MemoryAccount* account = tl_memory.account;
    tl_memory.account = nullptr;  // what noting allocates is not counted
    account->noteRefusal(refusal);
    tl_memory.account = account;
    return refusalMayBeAnswered(size, answer);
}

// Counts one allocation for the injection; true when it is the one to refuse (the account is
// told of the refusal, as a charge it refused would note it).
[[gnu::noinline]] bool injectedRefusal(int64_t size, RefusalAnswer answer) {
    if (!mayRefuseForAccount(*tl_memory.account, answer)) {
        return false;
    }
    const uint64_t seen = g_injection.seen.fetch_add(1) + 1;
    if (seen != g_injection.nth.load()) {
        return false;
    }
    return noteInjectedRefusal(size, answer, g_injection.refusal.load());
}

// The same for the thread's account's own injection, which counts the C libraries' allocations
// only (operator new's are the suite's injection's).
[[gnu::noinline]] bool accountInjectedRefusal(int64_t size, RefusalAnswer answer) {
    MemoryAccount& account = *tl_memory.account;
    if (answer == RefusalAnswer::kThrown || !mayRefuseForAccount(account, answer) ||
        !account.injectionRefuses()) {
        return false;
    }
    return noteInjectedRefusal(size, answer, account.injectedRefusal());
}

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

// Charges the thread's uncounted bytes, the last allocation's `size` among them, to its account.
// When the account refuses them, false, and that allocation is taken off the count again (the
// caller frees it and throws or gives nullptr).
[[gnu::noinline]] bool chargeChunk(int64_t size, RefusalAnswer answer) {
    MemoryAccount* account = tl_memory.account;
    const int64_t bytes = tl_memory.uncounted;
    tl_memory.uncounted = 0;
    // What charging allocates itself is not counted; the account is back on the thread whatever
    // charging ends with (it may meet the process's own want of memory).
    struct SetAside {
        MemoryAccount* account;
        ~SetAside() { tl_memory.account = account; }
    } set_aside{account};
    tl_memory.account = nullptr;
    const bool may_fail = mayRefuseForAccount(*account, answer);
    bool charged = account->charge(bytes, may_fail);
    if (!charged && !refusalMayBeAnswered(size, answer)) {
        // Nothing here could take the exception: the bytes are counted beyond what the account
        // holds, the refusal stays noted for the answer, and a later allocation throws.
        charged = account->charge(bytes, /*may_fail=*/false);
    }
    if (!charged) {
        // The earlier allocations stay uncounted until the next settling; this one never was.
        tl_memory.uncounted = bytes - size;
    }
    return charged;
}

[[gnu::noinline]] void releaseChunk() {
    settle();
}

// Counts `size` bytes allocated on a thread with an account; false when refused (nothing
// counted for them).
inline bool countAllocated(int64_t size, RefusalAnswer answer) {
    if (refusedAtOnce(size, answer)) {
        return false;
    }
    if (answer != RefusalAnswer::kLibrary && g_injection.active.load(std::memory_order_relaxed) &&
        injectedRefusal(size, answer)) {
        return false;
    }
    if (g_account_injection.load(std::memory_order_relaxed) &&
        accountInjectedRefusal(size, answer)) {
        return false;
    }
    tl_memory.uncounted += size;
    if (tl_memory.uncounted < kMemoryAccountChunkBytes) {
        return true;
    }
    return chargeChunk(size, answer);
}

inline int64_t usableSize(void* block) {
    return static_cast<int64_t>(malloc_usable_size(block));
}

// Counts an allocation; false when refused (the block is then freed).
inline bool noteAllocated(void* block, RefusalAnswer answer) {
    if (tl_memory.account == nullptr) {
        return true;
    }
    if (!countAllocated(usableSize(block), answer)) {
        rawFree(block);
        return false;
    }
    return true;
}

inline void noteFreed(void* block) {
    if (tl_memory.account == nullptr || block == nullptr) {
        return;
    }
    tl_memory.uncounted -= usableSize(block);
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
            if (!noteAllocated(block, RefusalAnswer::kThrown)) {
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
    return allocateWith([size] { return rawMalloc(size == 0 ? 1 : size); });
}

void* allocateAligned(std::size_t size, std::align_val_t alignment) {
    const auto align = std::max(static_cast<std::size_t>(alignment), sizeof(void*));
    return allocateWith([size, align] { return rawAligned(align, size == 0 ? 1 : size); });
}

void deallocate(void* block) noexcept {
    noteFreed(block);
    rawFree(block);
}

// A block a C library's allocator just took (nullptr: none), counted for the thread's account
// as `answer` says: the block, or nullptr (errno ENOMEM) when it was refused and given back.
void* countedLibraryBlock(void* block, RefusalAnswer answer) noexcept {
    if (block == nullptr || tl_memory.account == nullptr) {
        return block;
    }
    try {
        if (noteAllocated(block, answer)) {
            return block;
        }
    } catch (...) {
        // Charging met the process's own want of memory: nothing passes into C frames.
        rawFree(block);
    }
    errno = ENOMEM;
    return nullptr;
}

// A C library's realloc on a thread with an account, for a block and a size that are not 0. A
// growth is counted before the block grows, so that a refused one leaves the block as it was.
void* reallocateCounted(void* block, std::size_t size, RefusalAnswer answer) noexcept {
    const int64_t before = usableSize(block);
    const int64_t growth = std::max<int64_t>(0, static_cast<int64_t>(size) - before);
    try {
        if (growth > 0 && !countAllocated(growth, answer)) {
            errno = ENOMEM;
            return nullptr;
        }
    } catch (...) {
        errno = ENOMEM;
        return nullptr;  // charging met the process's own want of memory (see accountedMalloc)
    }
    void* moved = rawRealloc(block, size);
    // What was counted becomes what the block holds now: the same, less, or nothing more.
    tl_memory.uncounted += (moved != nullptr ? usableSize(moved) - before : 0) - growth;
    if (tl_memory.uncounted <= -kMemoryAccountChunkBytes) {
        releaseChunk();
    }
    return moved;
}

}  // namespace

void* accountedMalloc(std::size_t size) noexcept {
    return countedLibraryBlock(rawMalloc(size == 0 ? 1 : size), RefusalAnswer::kNull);
}

void* accountedRealloc(void* block, std::size_t size) noexcept {
    if (block == nullptr) {
        return accountedMalloc(size);
    }
    size = size == 0 ? 1 : size;  // realloc would free the block for 0
    if (tl_memory.account == nullptr) {
        return rawRealloc(block, size);
    }
    return reallocateCounted(block, size, RefusalAnswer::kNull);
}

void accountedFree(void* block) noexcept {
    deallocate(block);
}

bool accountedRoomFor(std::size_t size) noexcept {
    if (tl_memory.account == nullptr) {
        return true;
    }
    const auto bytes =
        static_cast<int64_t>(std::min<std::size_t>(size, static_cast<std::size_t>(INT64_MAX / 2)));
    try {
        if (!countAllocated(bytes, RefusalAnswer::kNull)) {
            return false;
        }
    } catch (...) {
        return false;  // charging met the process's own want of memory (see accountedMalloc)
    }
    tl_memory.uncounted -= bytes;
    if (tl_memory.uncounted <= -kMemoryAccountChunkBytes) {
        releaseChunk();
    }
    return true;
}

const char* MemoryLimitExceeded::what() const noexcept {
    return refusal_ == MemoryRefusal::kNeverFits ? kNeverFitsText : kBusyText;
}

MemoryAccount::MemoryAccount(std::unique_ptr<MemoryAccountLimit> limit)
    : limit_(std::move(limit)) {}

MemoryAccount::~MemoryAccount() {
    if (held_ > 0 && limit_) {
        limit_->give(held_);
        g_given_back.fetch_add(held_, std::memory_order_relaxed);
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
            refused_.store(true, std::memory_order_relaxed);
            limit_->refused(refusal_);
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
        g_given_back.fetch_add(held_ - keep, std::memory_order_relaxed);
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
    refused_.store(false, std::memory_order_relaxed);
}

void MemoryAccount::noteRefusal(MemoryRefusal refusal) {
    std::lock_guard<std::mutex> lock(mutex_);
    refusal_ = refusal;
    refused_.store(refusal != MemoryRefusal::kNone, std::memory_order_relaxed);
}

void MemoryAccount::injectRefusal(uint64_t nth, MemoryRefusal refusal) {
    inject_refusal_.store(refusal, std::memory_order_relaxed);
    inject_seen_.store(0, std::memory_order_relaxed);
    inject_nth_.store(nth, std::memory_order_relaxed);
    g_account_injection.store(true, std::memory_order_relaxed);
}

void MemoryAccount::keepToTheEnd() {
    std::lock_guard<std::mutex> lock(mutex_);
    kept_to_the_end_.store(true, std::memory_order_relaxed);
    refusal_ = MemoryRefusal::kNone;
    refused_.store(false, std::memory_order_relaxed);
}

MemoryAccount* currentMemoryAccount() {
    return tl_memory.account;
}

std::shared_ptr<MemoryAccount> sharedCurrentMemoryAccount() {
    MemoryAccount* account = tl_memory.account;
    return account == nullptr ? nullptr : account->shared_from_this();
}

MemoryAccountScope::MemoryAccountScope(std::shared_ptr<MemoryAccount> account)
    : account_(std::move(account)),
      previous_(tl_memory.account),
      previous_set_aside_(tl_memory.set_aside) {
    settle();
    tl_memory.account = account_.get();
    if (account_) {
        tl_memory.set_aside = nullptr;
    } else if (previous_ != nullptr) {
        tl_memory.set_aside = previous_;
    }
}

MemoryAccountScope::~MemoryAccountScope() {
    settle();
    tl_memory.account = previous_;
    tl_memory.set_aside = previous_set_aside_;
}

ArmedMemoryAccount::ArmedMemoryAccount() {
    ++tl_memory.armed;
}

ArmedMemoryAccount::~ArmedMemoryAccount() {
    --tl_memory.armed;
}

namespace {

// The account of the request this thread works for, also where ServiceMemory took it off.
MemoryAccount* workingRequestAccount() {
    return tl_memory.account != nullptr ? tl_memory.account : tl_memory.set_aside;
}

}  // namespace

void noteChangeStored() {
    if (MemoryAccount* account = workingRequestAccount()) {
        account->keepToTheEnd();
    }
}

void noteActedOutside() {
    if (MemoryAccount* account = workingRequestAccount()) {
        account->actOutside();
    }
}

bool requestActedOutside() {
    const MemoryAccount* account = workingRequestAccount();
    return account != nullptr && account->actedOutside();
}

void settleThreadMemory() {
    settle();
}

bool libraryMemoryCharged() {
#ifndef KQ_SANITIZER_ALLOCATOR
    return true;
#else
    return false;
#endif
}

void injectMemoryRefusal(uint64_t nth, MemoryRefusal refusal) {
    g_injection.active.store(false);
    g_injection.refusal.store(refusal);
    g_injection.nth.store(nth);
    g_injection.seen.store(0);
    g_injection.active.store(true);
}

uint64_t injectedMemoryRefusalCount() {
    return g_injection.seen.load();
}

void stopMemoryRefusalInjection() {
    g_injection.active.store(false);
    g_injection.nth.store(0);
}

uint64_t memoryGivenBack() {
    return g_given_back.load(std::memory_order_relaxed);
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

#ifndef KQ_SANITIZER_ALLOCATOR
// The process's malloc family (the C library lets a program supply it): blocks of the C library's
// own allocator, charged to the thread's account as operator new's are (see memory_account.h), so
// that what C libraries allocate for a request is charged before it is held. A thread without an
// account pays one thread-local read. Refusals give nullptr with errno ENOMEM, never an exception.
namespace korvax::data {
namespace {

inline bool powerOfTwo(std::size_t value) {
    return value != 0 && (value & (value - 1)) == 0;
}

void* libraryMalloc(std::size_t size) noexcept {
    return countedLibraryBlock(rawMalloc(size), RefusalAnswer::kLibrary);
}

void* libraryRealloc(void* block, std::size_t size) noexcept {
    if (block == nullptr) {
        return libraryMalloc(size);
    }
    if (tl_memory.account == nullptr) {
        return rawRealloc(block, size);
    }
    if (size == 0) {
        deallocate(block);  // as the C library's realloc does with 0
        return nullptr;
    }
    return reallocateCounted(block, size, RefusalAnswer::kLibrary);
}

}  // namespace
}  // namespace korvax::data

extern "C" {

void* malloc(std::size_t size) noexcept {
    return korvax::data::libraryMalloc(size);
}

void* calloc(std::size_t count, std::size_t size) noexcept {
    return korvax::data::countedLibraryBlock(__libc_calloc(count, size),
                                             korvax::data::RefusalAnswer::kLibrary);
}

void* realloc(void* block, std::size_t size) noexcept {
    return korvax::data::libraryRealloc(block, size);
}

void* reallocarray(void* block, std::size_t count, std::size_t size) noexcept {
    std::size_t bytes = 0;
    if (__builtin_mul_overflow(count, size, &bytes)) {
        errno = ENOMEM;
        return nullptr;
    }
    return korvax::data::libraryRealloc(block, bytes);
}

void free(void* block) noexcept {
    korvax::data::deallocate(block);
}

void* memalign(std::size_t alignment, std::size_t size) noexcept {
    return korvax::data::countedLibraryBlock(__libc_memalign(alignment, size),
                                             korvax::data::RefusalAnswer::kLibrary);
}

void* aligned_alloc(std::size_t alignment, std::size_t size) noexcept {
    if (!korvax::data::powerOfTwo(alignment)) {
        errno = EINVAL;
        return nullptr;
    }
    return memalign(alignment, size);
}

int posix_memalign(void** block, std::size_t alignment, std::size_t size) noexcept {
    if (!korvax::data::powerOfTwo(alignment) || alignment % sizeof(void*) != 0) {
        return EINVAL;
    }
    const int saved = errno;
    void* made = memalign(alignment, size);
    if (made == nullptr) {
        errno = saved;  // the error is the result, errno stays
        return ENOMEM;
    }
    *block = made;
    return 0;
}

void* valloc(std::size_t size) noexcept {
    return korvax::data::countedLibraryBlock(__libc_valloc(size),
                                             korvax::data::RefusalAnswer::kLibrary);
}

void* pvalloc(std::size_t size) noexcept {
    return korvax::data::countedLibraryBlock(__libc_pvalloc(size),
                                             korvax::data::RefusalAnswer::kLibrary);
}

}  // extern "C"
#endif
