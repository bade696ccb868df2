/*
 * Puts tenants, access checks, quotas, listing turns and change notices in front of one storage
 * backend, and stores swarm documents through the same calls. A request passes the tenant check,
 * then the backend, and after a successful change the usage figure, the counters or the
 * subscribers are brought up to date. Writes, copies and removals use a per-tenant lock, so that a
 * quota check and the change it allows belong together. A background thread corrects the
 * remembered usage figures between initialize and shutdown. The tenant table lives in memory and
 * is written whole to one JSON file; a change that cannot be saved is undone in memory.
 */
#include "storage/storage_service.h"

#include <sys/stat.h>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <shared_mutex>
#include <stdexcept>

#include "common/bounded_json.h"
#include "common/json_rewrite.h"
#include "common/shared_state_change.h"
#include "storage/atomic_file.h"
#include "storage/backend_factory.h"
#include "storage/document_text.h"
#include "storage/storage_paths.h"

namespace korvax::data {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Used by initialize when the configuration names no default tenant.
constexpr const char* kDefaultTenantId = "default";
constexpr const char* kDefaultTenantName = "Default Tenant";
// Appended to the configured base path. Whether its parent folder exists decides if the tenant
// table is kept on disk at all.
constexpr const char* kTenantFileName = "/system/tenants.json";
// Why a tenant could not be created or changed, beside the route's fixed answer.
constexpr const char* kTenantFolderNotMade = "Failed to create the tenant's storage folder";
constexpr const char* kTenantTableNotSaved = "Failed to save the tenant table";
// Suffix of a tenant file that could not be loaded and was set aside, before its time stamp.
constexpr const char* kSetAsideSuffix = ".corrupt-";
// Window of the swarm listing.
constexpr int32_t kSwarmListLimit = 1000;
// Listings of one tenant that run at once when they take turns. A listing reads a whole folder's
// names: a tenant listing big folders in a loop keeps at most this many CPUs busy, and the other
// tenants keep the rest and the workers.
constexpr size_t kMaxRunningListingsPerTenant = 2;
// Listings of one tenant that wait for a turn; beyond them a listing is refused at once, so
// waiting listings never hold the workers every other request needs.
constexpr size_t kMaxWaitingListingsPerTenant = 16;
// How often a waiting listing asks whether its client still wants it.
constexpr std::chrono::milliseconds kListingTurnStopCheck{100};
// First component of swarm paths, relative to the tenant: the documents of swarm s1 lie under
// swarms/s1.
constexpr const char* kSwarmsArea = "swarms";
constexpr const char* kJsonContentType = "application/json";
constexpr const char* kSubscriptionPrefix = "sub-";
constexpr int kSubscriptionIdDigits = 16;

const std::string kAccessDenied = "Tenant not found or access denied: ";
// Names that are not UTF-8 cannot be told to a client in JSON; none is made through the service.
const std::string kPathNotUtf8 = "Invalid path: not valid UTF-8";
const std::string kQuotaExceeded = kQuotaExceededError;

// Fills in the error text alone; the other members keep their defaults.
StorageResult failure(const std::string& error) {
    StorageResult result;
    result.error = error;
    return result;
}

// Runs one backend call; whatever it throws comes back as a failed result.
template <typename Call>
StorageResult guarded(Call call) {
    try {
        // The call's own result passes through unchanged, so callers handle a reported failure and
        // a thrown one in the same way. Exceptions not derived from std::exception still go up to
        // the caller.
        return call();
    } catch (const std::exception& e) {
        return failure(e.what());
    }
}

// Joins the parts without adding a slash before rest, so rest is empty or starts with one: s1 and
// "/result.json" give swarms/s1/result.json. The id is pasted in as it stands; callers check it
// first.
std::string swarmPath(const std::string& swarm_id, const std::string& rest) {
    return std::string(kSwarmsArea) + "/" + swarm_id + rest;
}

}  // namespace

StorageService::StorageService() = default;

// The usage thread must be joined before its std::thread member is destroyed, or the program would
// be terminated.
StorageService::~StorageService() {
    if (initialized) {
        shutdown();
    }
}

// Brings the parts up in the order they depend on each other: backend, saved tenants, default
// tenant, usage thread. A second call after success does nothing. Failure to create or initialize
// the backend returns before the table is loaded or the thread started.
bool StorageService::initialize(const StorageServiceConfig& new_config) {
    if (initialized) {
        return true;
    }
    config = new_config;
    // Lets go of a backend left from an earlier run before a new one is made, so the two do not
    // exist side by side.
    backend.reset();
    std::string error;
    backend = createStorageBackend(config.backend, &error);
    if (!backend) {
        std::cerr << "[StorageService] Failed to initialize: " << error << std::endl;
        return false;
    }
    if (!backend->initialize(config)) {
        return false;
    }
    // Loaded before the default tenant is created: a default tenant saved earlier keeps its stored
    // record, its quota included, rather than being replaced by the configured one.
    loadTenantsFromDisk();

    TenantConfig default_tenant = config.default_tenant;
    if (default_tenant.id.empty()) {
        default_tenant = TenantConfig{};
        default_tenant.id = kDefaultTenantId;
        default_tenant.name = kDefaultTenantName;
    }
    // The result is ignored on purpose: once the table has been saved with this tenant, later
    // starts are answered "already exists" here.
    createTenant(default_tenant);

    {
        std::lock_guard<std::mutex> lock(usage_thread_mutex);
        // Cleared for a start that follows a shutdown; with the flag still set the new thread
        // would leave at its first wait.
        usage_stop = false;
    }
    // Started once the backend is ready, because the thread measures usage through it without
    // checking the pointer.
    usage_thread = std::thread([this] { correctUsageLoop(); });
    initialized = true;
    std::cout << "[StorageService] Initialized" << std::endl;
    return true;
}

// The thread is stopped and joined before the backend shuts down, since it may be in the middle of
// a measurement. That measurement gets no stop check, so the join can last as long as the backend
// takes to finish it. A call without a preceding initialize does nothing.
void StorageService::shutdown() {
    if (!initialized) {
        return;
    }
    initialized = false;
    {
        // Set under the mutex the thread waits with; otherwise the change could fall between its
        // look at the flag and its going to sleep, and the wake-up would be lost for a whole
        // interval.
        std::lock_guard<std::mutex> lock(usage_thread_mutex);
        usage_stop = true;
    }
    usage_wakeup.notify_all();
    if (usage_thread.joinable()) {
        usage_thread.join();
    }
    if (backend) {
        backend->shutdown();
    }
    std::cout << "[StorageService] Shutdown" << std::endl;
}

// ---- access and quota ----

bool StorageService::validateTenantAccess(const std::string& tenant_id) const {
    // Without a backend (before initialize) every tenant is refused, even one created already.
    if (!backend || !isSafePathComponent(tenant_id)) {
        return false;
    }
    std::lock_guard<std::mutex> lock(tenants_mutex);
    auto it = tenants.find(tenant_id);
    // Both flags must be set. Unknown, disabled and API-barred tenants get the same answer, so the
    // caller's message does not tell which it was.
    return it != tenants.end() && it->second.enabled && it->second.api_access;
}

// Asks the backend for the real figure and then fills in the quota from the tenant table. The
// backend must exist. A thrown error comes back as false with its text in error, and usage is then
// not filled. With a stop check the measurement that accepts one is used.
bool StorageService::measureUsage(const std::string& tenant_id, TenantUsage* usage,
                                  std::string* error, const StopCheck& stop) const {
    try {
        *usage = stop ? backend->measureTenantUsage(tenant_id, stop)
                      : backend->getTenantUsage(tenant_id);
    } catch (const std::exception& e) {
        *error = e.what();
        return false;
    }
    // Taken after the measurement, which may be long, so that access checks of other requests are
    // not held up by it.
    std::lock_guard<std::mutex> lock(tenants_mutex);
    if (auto it = tenants.find(tenant_id); it != tenants.end()) {
        usage->storage_quota_bytes = it->second.storage_quota_bytes;
    }
    return true;
}

// Gives the bytes a quota check has to count. Without exact, the remembered figure plus open
// reservations is enough; with exact, or when nothing is remembered, the backend measures and the
// result becomes the remembered figure.
bool StorageService::usedBytes(const std::string& tenant_id, bool exact, int64_t* used,
                               std::string* error) {
    if (!exact) {
        std::lock_guard<std::mutex> lock(usage_mutex);
        if (auto it = remembered_usage.find(tenant_id); it != remembered_usage.end()) {
            *used = it->second.used_bytes + it->second.reserved_bytes;
            return true;
        }
    }
    // Reservations are not added to a fresh measurement: write and copy come here holding the
    // tenant's lock alone, when no reserved write is in flight.
    TenantUsage usage;
    if (!measureUsage(tenant_id, &usage, error)) {
        return false;
    }
    *used = usage.storage_used_bytes;
    const SharedStateLock lock(usage_mutex);
    // Creates the record on the first measurement. From then on reserveUsage can grant space to
    // this tenant and correctUsage includes it in its rounds.
    RememberedUsage& remembered = remembered_usage[tenant_id];
    remembered.used_bytes = usage.storage_used_bytes;
    remembered.changed_while_correcting = 0;
    // Newer than what a correction in progress measured: that result must not replace this one
    // (the changes between the two measurements would be lost from the figure).
    remembered.correcting = false;
    return true;
}

// Notes the state of the usage record just before a change. adjustUsage compares it with the state
// afterwards to tell whether a measurement ran in between, so it must be called before the backend
// is asked to change anything.
StorageService::UsageChangeStart StorageService::beginUsageChange(const std::string& tenant_id) {
    std::lock_guard<std::mutex> lock(usage_mutex);
    UsageChangeStart start;
    if (auto it = remembered_usage.find(tenant_id); it != remembered_usage.end()) {
        start.remembered = true;
        start.correcting = it->second.correcting;
        start.corrections_begun = it->second.corrections_begun;
    }
    return start;
}

// Books a finished change. delta is the growth in bytes, negative for a shrink; reserved is what
// reserveUsage set aside for it, 0 if nothing was.
void StorageService::adjustUsage(const std::string& tenant_id, int64_t delta,
                                 const UsageChangeStart& start, int64_t reserved) {
    std::lock_guard<std::mutex> lock(usage_mutex);
    auto it = remembered_usage.find(tenant_id);
    if (it == remembered_usage.end()) {
        return;  // measured when first needed
    }
    RememberedUsage& remembered = it->second;
    // Given back whatever became of the write: a failed one arrives here with delta 0 and must not
    // go on occupying quota.
    remembered.reserved_bytes -= reserved;
    // A measurement that ran while the change was made may already hold its result; adding a
    // shrink on top of that would make the figure too low, so only growth is added then.
    const bool overlapped = !start.remembered || start.correcting ||
                            remembered.corrections_begun != start.corrections_begun;
    // A removal of 100 bytes that overlapped a measurement counts as 0, an overlapping write of
    // 100 bytes counts as 100. The figure may thus be too high until the next correction, which is
    // the harmless direction for a quota.
    const int64_t counted = overlapped ? std::max<int64_t>(delta, 0) : delta;
    remembered.used_bytes += counted;
    // The correction in progress will replace used_bytes with its own measurement; what is noted
    // here is added to it so that the growth is not lost.
    if (remembered.correcting) {
        remembered.changed_while_correcting += counted;
    }
}

// Sets size bytes aside if the tenant stays clear of its quota by the margin. False does not mean
// the quota is exceeded, just that the caller has to take the exact way through checkQuota.
bool StorageService::reserveUsage(const std::string& tenant_id, int64_t size) {
    // Read before usage_mutex is taken, so the tenant table's mutex and this one are not held
    // together.
    const int64_t quota = quotaOf(tenant_id);
    std::lock_guard<std::mutex> lock(usage_mutex);
    const auto it = remembered_usage.find(tenant_id);
    int64_t needed = 0;
    // The order of the tests matters: the record must exist before it is read, and a quota below
    // the margin is turned away before the subtraction. With a quota of 1000 and a margin of 100,
    // 700 used and 150 reserved leave room for a write of 50 (900 in all), while 51 is refused.
    if (it == remembered_usage.end() || quota < kQuotaRemeasureMarginBytes ||
        __builtin_add_overflow(it->second.used_bytes, it->second.reserved_bytes, &needed) ||
        __builtin_add_overflow(needed, size, &needed) ||
        needed > quota - kQuotaRemeasureMarginBytes) {
        return false;
    }
    // Kept apart from used_bytes, yet visible at once to the next write that asks, so parallel
    // writes cannot be granted the same free space.
    it->second.reserved_bytes += size;
    return true;
}

// An unknown tenant has a quota of 0, with which checkQuota passes only when the total would not
// rise above zero.
int64_t StorageService::quotaOf(const std::string& tenant_id) const {
    std::lock_guard<std::mutex> lock(tenants_mutex);
    const auto it = tenants.find(tenant_id);
    return it == tenants.end() ? 0 : it->second.storage_quota_bytes;
}

// Drops the record when the size of a change is not known, as after removing a folder. The next
// quota check then finds nothing remembered and measures afresh.
void StorageService::forgetUsage(const std::string& tenant_id) {
    std::lock_guard<std::mutex> lock(usage_mutex);
    remembered_usage.erase(tenant_id);
}

// Missing files, folders and failed lookups all count as 0. A write that replaces such a file is
// then booked at its full size, which errs towards a higher figure.
int64_t StorageService::fileSize(const std::string& tenant_id, const std::string& path) {
    const StorageResult found = guarded([&] { return backend->stat(tenant_id, path); });
    return found.success && found.entry && !found.entry->is_directory ? found.entry->size_bytes : 0;
}

// Tells whether size more bytes fit. On false, an empty error means the quota is exceeded and a
// filled one means that usage could not be measured; write and copy choose their answer by this.
// Should be called with the tenant's lock held alone, or the answer may be outdated before the
// bytes are written.
bool StorageService::checkQuota(const std::string& tenant_id, int64_t size, std::string* error) {
    if (!backend) {
        // With nothing to measure by, growth is refused.
        return size <= 0;
    }
    const int64_t quota = quotaOf(tenant_id);
    int64_t used = 0;
    if (!usedBytes(tenant_id, false, &used, error)) {
        return false;
    }
    int64_t needed = 0;
    // A sum too large for 64 bits is over any quota, so it is answered like one, with error left
    // empty.
    if (__builtin_add_overflow(used, size, &needed)) {
        return false;
    }
    // Near the quota the remembered figure is not trusted: files may have changed behind the
    // daemon's back since it was measured.
    if (quota < kQuotaRemeasureMarginBytes || needed > quota - kQuotaRemeasureMarginBytes) {
        if (!usedBytes(tenant_id, true, &used, error) ||
            __builtin_add_overflow(used, size, &needed)) {
            return false;
        }
    }
    // Filling the quota exactly is allowed: with a quota of 1000 and 900 used, 100 more bytes pass
    // and 101 do not.
    return needed <= quota;
}

// Body of the usage thread. It waits first and corrects afterwards, so the first correction comes
// one interval after the start.
void StorageService::correctUsageLoop() {
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(usage_thread_mutex);
            // True when a stop was asked for, false when the interval ran out; spurious wake-ups
            // go back to waiting for the rest of the interval.
            if (usage_wakeup.wait_for(lock, kUsageCorrectionInterval,
                                      [this] { return usage_stop; })) {
                return;
            }
        }
        // Runs without usage_thread_mutex, so shutdown can set its flag while a measurement is
        // going on.
        correctUsage();
    }
}

// Replaces the remembered figures by measured ones while changes go on. The tenants are first
// marked under the lock, then measured one by one without it; growth booked meanwhile is collected
// by adjustUsage and added to the result.
void StorageService::correctUsage(const std::function<void()>& after_measuring) {
    std::vector<std::string> ids;
    {
        std::lock_guard<std::mutex> lock(usage_mutex);
        for (auto& [id, remembered] : remembered_usage) {
            remembered.correcting = true;
            // The count lets adjustUsage notice a correction that began after a change started,
            // even if it has already ended and cleared its mark.
            ++remembered.corrections_begun;
            remembered.changed_while_correcting = 0;
            ids.push_back(id);
        }
    }
    for (const std::string& id : ids) {
        TenantUsage usage;
        std::string error;
        const bool measured = measureUsage(id, &usage, &error);
        // Called between the measurement and the taking of usage_mutex, so the function may itself
        // make changes that are booked as overlapping.
        if (after_measuring) {
            after_measuring();
        }
        std::lock_guard<std::mutex> lock(usage_mutex);
        auto it = remembered_usage.find(id);
        // The record was dropped during the measurement. It is not created again: the result may
        // be older than the change that dropped it.
        if (it == remembered_usage.end()) {
            continue;
        }
        if (measured && it->second.correcting) {
            // With 500 bytes measured and a write of 40 booked during the correction the figure
            // becomes 540. If the measurement had already seen that write, the 40 are counted
            // twice until the next round.
            it->second.used_bytes = usage.storage_used_bytes + it->second.changed_while_correcting;
        }
        // Cleared after a failed measurement too; the old figure then stays in use.
        it->second.correcting = false;
    }
}

// Measures anew each time and leaves the remembered figure alone. Without a backend even the
// tenant id stays blank; an id that cannot name a folder comes back with nothing else filled in.
TenantUsage StorageService::getTenantUsage(const std::string& tenant_id) const {
    TenantUsage usage;
    if (!backend) {
        return usage;
    }
    usage.tenant_id = tenant_id;
    if (!isSafePathComponent(tenant_id)) {
        return usage;
    }
    std::string error;
    if (!measureUsage(tenant_id, &usage, &error)) {
        std::cerr << "[StorageService] Failed to measure usage of tenant " << tenant_id << ": "
                  << error << std::endl;
        // After a failure the answer is a blank usage with the id and, if the tenant is known, its
        // quota.
        usage = TenantUsage{};
        usage.tenant_id = tenant_id;
        if (auto tenant = getTenant(tenant_id)) {
            usage.storage_quota_bytes = tenant->storage_quota_bytes;
        }
    }
    return usage;
}

// Measures usage for a waiting client. As this can take as long as a big listing, it draws on the
// same turns. usage is filled only when kMeasured is returned, which includes a failed measurement
// that yields the quota alone.
StorageService::ClientUsage StorageService::getTenantUsageForClient(const std::string& tenant_id,
                                                                    const StopCheck& stop,
                                                                    TenantUsage* usage) {
    // These cases are answered without touching the disk, so no turn is needed.
    if (!backend || !isSafePathComponent(tenant_id)) {
        *usage = getTenantUsage(tenant_id);
        return ClientUsage::kMeasured;
    }
    if (!takeListingTurn(tenant_id, stop)) {
        // A turn is refused both when the client has gone and when too many are waiting; asking
        // stop again tells the two apart.
        return stop && stop() ? ClientUsage::kStopped : ClientUsage::kBusy;
    }
    TenantUsage measured;
    std::string error;
    const bool done = measureUsage(tenant_id, &measured, &error, stop);
    releaseListingTurn(tenant_id);
    if (done) {
        measured.tenant_id = tenant_id;
        *usage = std::move(measured);
        return ClientUsage::kMeasured;
    }
    // A stopped measurement is reported as false by measureUsage like any failure, so the stop
    // check decides which one it was.
    if (stop && stop()) {
        return ClientUsage::kStopped;
    }
    *usage = getTenantUsage(tenant_id);  // reports the failure and gives the quota alone
    return ClientUsage::kMeasured;
}

// Never measures: no value means that no figure is remembered now. Open reservations are left out,
// unlike in unusedQuotaBytes.
std::optional<int64_t> StorageService::getRememberedUsage(const std::string& tenant_id) const {
    std::lock_guard<std::mutex> lock(usage_mutex);
    const auto it = remembered_usage.find(tenant_id);
    return it == remembered_usage.end() ? std::nullopt
                                        : std::optional<int64_t>(it->second.used_bytes);
}

// An estimate from memory, without asking the backend. No value means an unknown tenant; a tenant
// without a remembered figure counts as using nothing and gets its whole quota.
std::optional<int64_t> StorageService::unusedQuotaBytes(const std::string& tenant_id) const {
    int64_t quota = 0;
    {
        std::lock_guard<std::mutex> lock(tenants_mutex);
        const auto it = tenants.find(tenant_id);
        if (it == tenants.end()) {
            return std::nullopt;
        }
        quota = it->second.storage_quota_bytes;
    }
    int64_t used = 0;
    {
        std::lock_guard<std::mutex> lock(usage_mutex);
        if (const auto it = remembered_usage.find(tenant_id); it != remembered_usage.end()) {
            used = it->second.used_bytes + it->second.reserved_bytes;
        }
    }
    // With a quota of 1000, 700 used and 100 reserved the answer is 200. When the quota was
    // lowered below what is stored, the answer is 0 and not a negative number.
    return used >= quota ? 0 : quota - used;
}

// An empty string stands for refusal. Only the form of the id is checked here, not the tenant
// table.
std::string StorageService::getAbsolutePath(const std::string& tenant_id,
                                            const std::string& path) const {
    if (!backend || !isSafePathComponent(tenant_id)) {
        return "";
    }
    return backend->getAbsolutePath(tenant_id, path);
}

// ---- file operations ----

std::shared_ptr<FairSharedMutex> StorageService::quotaHold(const std::string& tenant_id) {
    const SharedStateLock lock(quota_holds_mutex);
    // Made on first use. The caller gets its own shared pointer, so the mutex outlives the short
    // hold on the map and can be waited for without blocking other tenants.
    std::shared_ptr<FairSharedMutex>& hold = quota_holds[tenant_id];
    if (!hold) {
        hold = std::make_shared<FairSharedMutex>();
    }
    return hold;
}

// The content is read from offset 0 into one string, so the write needs memory for the whole file.
StorageResult StorageBackend::writeFromFile(const std::string& tenant_id, const std::string& path,
                                            int data_file, const std::string& content_type,
                                            const Metadata& metadata) {
    // A backend without files of its own takes the bytes whole, as any write.
    struct stat info {};
    std::string data;
    if (::fstat(data_file, &info) == 0) {
        data.resize(static_cast<size_t>(info.st_size));
    }
    if (!readAt(data_file, 0, &data)) {
        StorageResult result;
        result.error = "Failed to read the data of " + path;
        result.system_failure = true;
        return result;
    }
    return write(tenant_id, path, data, content_type, metadata);
}

// Stores the data and keeps the usage figure in step. It first tries the fast way, beside other
// writes of the tenant with its size reserved; if that is not granted it takes the tenant's lock
// alone and checks the quota exactly. The bytes come from data_file when that is 0 or above,
// otherwise from data.
StorageResult StorageService::write(const StorageWriteRequest& request) {
    const std::string& tenant = request.tenant_id;
    if (!validateTenantAccess(tenant)) {
        return failure(kAccessDenied + tenant);
    }
    if (!isValidUtf8(request.path)) {
        return failure(kPathNotUtf8);
    }
    int64_t size = static_cast<int64_t>(request.data.size());
    if (request.data_file >= 0) {
        struct stat info {};
        if (::fstat(request.data_file, &info) != 0) {
            return failure("Failed to read the data of " + request.path);
        }
        // The quota check needs the size before anything is stored; for a file it is the size at
        // this moment.
        size = static_cast<int64_t>(info.st_size);
    }
    // The same backend call for both ways below; it reports a thrown error as a failed result, so
    // the booking after it still runs and a reservation is given back.
    const auto store = [&] {
        return guarded([&] {
            return request.data_file >= 0
                       ? backend->writeFromFile(tenant, request.path, request.data_file,
                                                request.content_type, request.metadata)
                       : backend->write(tenant, request.path, request.data, request.content_type,
                                        request.metadata);
        });
    };
    // Declared before the locks below, so the mutex is still there when they are released.
    const std::shared_ptr<FairSharedMutex> hold = quotaHold(tenant);
    StorageResult result;
    bool stored = false;
    if (backend->writesRunTogether()) {
        // Well below the quota a tenant's writes run together, each counted in before it starts.
        const std::shared_lock<FairSharedMutex> among_writes(*hold);
        // The whole size is reserved even if the write replaces a file, because what it frees is
        // known only afterwards.
        if (reserveUsage(tenant, size)) {
            const UsageChangeStart start = beginUsageChange(tenant);
            result = store();
            // A write of 100 bytes over a file of 40 that reports a delta of 60 adds 60 to the
            // used bytes and releases the 100 reserved. A failed write adds nothing and releases
            // the same 100.
            adjustUsage(tenant, result.success ? result.usage_delta.value_or(size) : 0, start,
                        size);
            // Set for a failed write too: it has been tried, and must not be tried a second time
            // below.
            stored = true;
        }
    }
    // The shared lock ended with the block above. Asking for the lock alone while still sharing it
    // would make this thread wait for itself.
    if (!stored) {
        // Nothing remembered yet, near the quota, or a backend that writes one at a time: checked
        // and written with no other change of the tenant in flight.
        const std::lock_guard<FairSharedMutex> alone(*hold);
        std::string error;
        if (!checkQuota(tenant, size, &error)) {
            return failure(error.empty() ? kQuotaExceeded + tenant : error);
        }
        // Has to be read before the write replaces the file. Backends that run writes together are
        // not asked; they are expected to report usage_delta, and without it the write counts at
        // its full size.
        const int64_t replaced = backend->writesRunTogether() ? 0 : fileSize(tenant, request.path);
        const UsageChangeStart start = beginUsageChange(tenant);
        result = store();
        if (result.success) {
            // Without a reported delta, 100 bytes written over a file of 40 count as 60.
            adjustUsage(tenant, result.usage_delta.value_or(size - replaced), start);
        }
    }
    // Done after the tenant's lock is released, so slow subscribers do not hold up its other
    // writes.
    if (result.success) {
        total_writes += 1;
        bytes_written += result.bytes_written;
        notifySubscribers(tenant, request.path, "write");
    }
    return result;
}

StorageResult StorageService::read(const StorageReadRequest& request) {
    if (!validateTenantAccess(request.tenant_id)) {
        return failure(kAccessDenied + request.tenant_id);
    }
    StorageResult result = guarded([&] {
        return backend->read(request.tenant_id, request.path, request.offset, request.length);
    });
    // Failed reads are not counted.
    if (result.success) {
        total_reads += 1;
        bytes_read += result.bytes_read;
    }
    return result;
}

// Opens a file to be sent later. It is counted as one read of the file's full size at opening,
// whatever the receiver ends up taking.
OpenedFile StorageService::openForRead(const std::string& tenant_id, const std::string& path,
                                       const DownloadSpool& spool) {
    OpenedFile opened;
    if (!validateTenantAccess(tenant_id)) {
        opened.error = kAccessDenied + tenant_id;
        return opened;
    }
    try {
        opened = backend->openForRead(tenant_id, path, spool);
    } catch (const std::exception& e) {
        // Start from an empty value, so that the caller sees nothing but the error.
        opened = OpenedFile();
        opened.error = e.what();
    }
    if (opened.success) {
        total_reads += 1;
        bytes_read += opened.entry.size_bytes;
    }
    return opened;
}

StorageResult StorageService::list(const StorageListRequest& request) {
    if (!validateTenantAccess(request.tenant_id)) {
        return failure(kAccessDenied + request.tenant_id);
    }
    // A client that has gone and a full waiting line both end here with the same answer. Callers
    // that do not ask for a turn go to the backend directly.
    if (request.take_turn && !takeListingTurn(request.tenant_id, request.stop)) {
        return failure(kListingsBusyError);
    }
    // The turn goes back however the listing ends.
    struct TurnHeld {
        StorageService* service;
        const std::string* tenant_id;
        ~TurnHeld() {
            // Null marks a listing that took no turn; giving one back would upset the count of the
            // running ones.
            if (tenant_id != nullptr) {
                service->releaseListingTurn(*tenant_id);
            }
        }
    } held{this, request.take_turn ? &request.tenant_id : nullptr};
    // The result is complete before held is destroyed, so the turn covers the whole backend call.
    return guarded([&] {
        return backend->list(request.tenant_id, request.path, request.recursive, request.pattern,
                             request.limit, request.offset, request.stop);
    });
}

// Takes one of the tenant's turns, waiting if they are all in use. True obliges the caller to call
// releaseListingTurn once; false means that the waiting line is full or stop said the client has
// gone, and nothing is to be given back.
bool StorageService::takeListingTurn(const std::string& tenant_id, const StopCheck& stop) {
    // The counts change around the wait and the stop check: whole, whatever they allocate.
    SharedStateLock turns_lock(listing_turns_mutex);
    std::unique_lock<std::mutex>& lock = turns_lock.lock();
    ListingTurns& turns = listing_turns[tenant_id];
    // A free turn goes to whoever asks first, even if others are waiting; no order is kept among
    // them.
    if (turns.running < kMaxRunningListingsPerTenant) {
        ++turns.running;
        return true;
    }
    // With 2 listings running and 16 waiting, the nineteenth is refused at once.
    if (turns.waiting >= kMaxWaitingListingsPerTenant) {
        return false;
    }
    // Counted before the first wait. The entry is erased only when both counts are zero, so the
    // turns reference stays valid while the mutex is let go.
    ++turns.waiting;
    bool wanted = true;
    while (turns.running >= kMaxRunningListingsPerTenant && wanted) {
        // Ends on a release, after 100 ms or for no reason at all, which is why the loop looks at
        // the count again each time. The release may also have been another tenant's.
        listing_turn_freed.wait_for(lock, kListingTurnStopCheck);
        // When a turn has come free the client is not asked; the loop ends and the turn is taken.
        if (turns.running >= kMaxRunningListingsPerTenant && stop) {
            lock.unlock();  // the check may take a system call
            wanted = !stop();
            lock.lock();
        }
    }
    --turns.waiting;
    if (!wanted) {
        // A waiter that gives up may be the last user of the entry; it is removed so that idle
        // tenants leave nothing in the map.
        if (turns.running == 0 && turns.waiting == 0) {
            listing_turns.erase(tenant_id);
        }
        return false;
    }
    // The mutex has been held since the count was last looked at, so nobody can have taken this
    // turn in between.
    ++turns.running;
    return true;
}

void StorageService::releaseListingTurn(const std::string& tenant_id) {
    {
        const SharedStateLock lock(listing_turns_mutex);
        ListingTurns& turns = listing_turns[tenant_id];
        --turns.running;
        // Waiters still refer to the entry, so it must stay while there are some.
        if (turns.running == 0 && turns.waiting == 0) {
            listing_turns.erase(tenant_id);
        }
    }
    // Waiters of different tenants share this condition variable. Waking just one could pick a
    // tenant whose turns are still all in use, and the right one would sleep until its next stop
    // check.
    listing_turn_freed.notify_all();
}

size_t StorageService::listingsWaiting(const std::string& tenant_id) const {
    std::lock_guard<std::mutex> lock(listing_turns_mutex);
    const auto it = listing_turns.find(tenant_id);
    return it == listing_turns.end() ? 0 : it->second.waiting;
}

StorageResult StorageService::stat(const std::string& tenant_id, const std::string& path) {
    if (!validateTenantAccess(tenant_id)) {
        return failure(kAccessDenied + tenant_id);
    }
    return guarded([&] { return backend->stat(tenant_id, path); });
}

// Removes a file or folder and corrects the usage figure by what went. The tenant's lock is held
// alone, so no write through the service can change the file between the look at its size and its
// removal.
StorageResult StorageService::remove(const std::string& tenant_id, const std::string& path,
                                     bool recursive) {
    if (!validateTenantAccess(tenant_id)) {
        return failure(kAccessDenied + tenant_id);
    }
    StorageResult result;
    {
        const std::shared_ptr<FairSharedMutex> hold = quotaHold(tenant_id);
        const std::lock_guard<FairSharedMutex> alone(*hold);
        // The size has to be read while the file still exists. A failed lookup does not stop the
        // removal; it only means that the size is unknown.
        const StorageResult found = guarded([&] { return backend->stat(tenant_id, path); });
        const UsageChangeStart start = beginUsageChange(tenant_id);
        result = guarded([&] { return backend->remove(tenant_id, path, recursive); });
        // Removing a file of 80 bytes counts as -80 unless the backend reports its own delta. For
        // a folder, or a file whose size is unknown, the figure is dropped and measured when next
        // needed.
        if (result.success && found.success && found.entry && !found.entry->is_directory) {
            adjustUsage(tenant_id, result.usage_delta.value_or(-found.entry->size_bytes), start);
        } else if (result.success) {
            forgetUsage(tenant_id);
        }
    }
    if (result.success) {
        total_deletes += 1;
        notifySubscribers(tenant_id, path, "delete");
    }
    return result;
}

// Needs no quota check and leaves the usage figure as it is.
StorageResult StorageService::mkdir(const std::string& tenant_id, const std::string& path) {
    if (!validateTenantAccess(tenant_id)) {
        return failure(kAccessDenied + tenant_id);
    }
    if (!isValidUtf8(path)) {
        return failure(kPathNotUtf8);
    }
    StorageResult result = guarded([&] { return backend->mkdir(tenant_id, path); });
    if (result.success) {
        notifySubscribers(tenant_id, path, "mkdir");
    }
    return result;
}

// Only the new name must be valid UTF-8. The old one exists already, and an entry with an
// unreadable name can still be moved to a proper one.
StorageResult StorageService::move(const std::string& tenant_id, const std::string& from_path,
                                   const std::string& to_path) {
    if (!validateTenantAccess(tenant_id)) {
        return failure(kAccessDenied + tenant_id);
    }
    if (!isValidUtf8(to_path)) {
        return failure(kPathNotUtf8);
    }
    StorageResult result = guarded([&] { return backend->move(tenant_id, from_path, to_path); });
    if (result.success) {
        forgetUsage(tenant_id);  // a replaced file's bytes are gone
    }
    if (result.success) {
        // Both places changed, and a subscriber may watch either. One whose prefix covers both is
        // called twice.
        notifySubscribers(tenant_id, from_path, "move");
        notifySubscribers(tenant_id, to_path, "move");
    }
    return result;
}

// Works like the second way of write: quota check, copy and booking happen with the tenant's lock
// held alone.
StorageResult StorageService::copy(const std::string& tenant_id, const std::string& from_path,
                                   const std::string& to_path) {
    if (!validateTenantAccess(tenant_id)) {
        return failure(kAccessDenied + tenant_id);
    }
    if (!isValidUtf8(to_path)) {
        return failure(kPathNotUtf8);
    }
    StorageResult result;
    {
        const std::shared_ptr<FairSharedMutex> hold = quotaHold(tenant_id);
        const std::lock_guard<FairSharedMutex> alone(*hold);
        const StorageResult source = guarded([&] { return backend->stat(tenant_id, from_path); });
        // If the source cannot be looked up the quota is not checked; the backend's copy then
        // gives the answer.
        if (source.success && source.entry) {
            std::string error;
            if (!checkQuota(tenant_id, source.entry->size_bytes, &error)) {
                return failure(error.empty() ? kQuotaExceeded + tenant_id : error);
            }
        }
        // Size of the file about to be overwritten, read before the copy for the same reason as in
        // write.
        const int64_t replaced = backend->writesRunTogether() ? 0 : fileSize(tenant_id, to_path);
        const UsageChangeStart start = beginUsageChange(tenant_id);
        result = guarded([&] { return backend->copy(tenant_id, from_path, to_path); });
        // Copying 100 bytes over a file of 30 counts as 70. For a folder the sum of its files is
        // not known here, so the figure is dropped.
        if (result.success && source.entry && !source.entry->is_directory) {
            adjustUsage(tenant_id, result.usage_delta.value_or(source.entry->size_bytes - replaced),
                        start);
        } else if (result.success) {
            forgetUsage(tenant_id);
        }
    }
    if (result.success) {
        notifySubscribers(tenant_id, to_path, "copy");
    }
    return result;
}

// ---- tenant table ----

bool StorageService::createTenant(const TenantConfig& tenant, std::string* refusal,
                                  bool* not_saved) {
    // refusal and not_saved may both be null. not_saved is set only when storing failed, so a
    // caller should clear it beforehand and can then tell a storage failure from an invalid or
    // duplicate id.
    auto refuse = [refusal](std::string why) {
        if (refusal != nullptr) {
            *refusal = std::move(why);
        }
        return false;
    };
    // Undoes the record: a tenant that is not on disk must not be answered as created.
    auto fail = [&](const std::string& why) {
        {
            std::lock_guard<std::mutex> lock(tenants_mutex);
            tenants.erase(tenant.id);
        }
        if (not_saved != nullptr) {
            *not_saved = true;
        }
        std::cerr << "[StorageService] Failed to create tenant " << tenant.id << ": " << why
                  << std::endl;
        return refuse(why);
    };
    if (!isSafePathComponent(tenant.id)) {
        return refuse("Invalid tenant id: " + tenant.id);
    }
    // The table, its folder and its file change together.
    const SharedStateChange change;
    {
        // The record goes in before the folder is made, so a second request for the same id is
        // refused while this one is at work. The mutex is released before the disk is touched, and
        // saveTenantsToMetadata takes it again itself.
        std::lock_guard<std::mutex> lock(tenants_mutex);
        if (tenants.count(tenant.id) != 0) {
            return refuse("Tenant already exists: " + tenant.id);
        }
        TenantConfig stored = tenant;
        // Both times are set here; those passed in are ignored.
        stored.created_at = std::chrono::system_clock::now();
        stored.updated_at = stored.created_at;
        tenants.emplace(tenant.id, std::move(stored));
    }
    // Without a backend the tenant is recorded but gets no folder.
    if (backend && !backend->createTenantDirectory(tenant.id)) {
        return fail(kTenantFolderNotMade);
    }
    if (!saveTenantsToMetadata()) {
        // The folder made above stays: empty, and the same tenant created again uses it. A
        // change saved meanwhile may have written this tenant: save once more without it.
        fail(kTenantTableNotSaved);
        saveTenantsToMetadata();
        return false;
    }
    std::cout << "[StorageService] Created tenant: " << tenant.id << std::endl;
    return true;
}

// Replaces the whole record except created_at, so the caller must pass every setting and not just
// the changed ones. False with not_saved untouched means that the tenant does not exist.
bool StorageService::updateTenant(const TenantConfig& tenant, bool* not_saved) {
    TenantConfig before;
    const SharedStateChange change;  // the record is replaced member by member, then saved
    {
        std::lock_guard<std::mutex> lock(tenants_mutex);
        auto it = tenants.find(tenant.id);
        if (it == tenants.end()) {
            return false;
        }
        before = it->second;
        it->second = tenant;
        it->second.created_at = before.created_at;
        it->second.updated_at = std::chrono::system_clock::now();
    }
    if (!saveTenantsToMetadata()) {
        // The table on disk still holds the old record; so does memory again.
        std::lock_guard<std::mutex> lock(tenants_mutex);
        const auto it = tenants.find(tenant.id);
        // The tenant may have been deleted while the save was tried; it must not come back through
        // this undo.
        if (it != tenants.end()) {
            it->second = before;
        }
        if (not_saved != nullptr) {
            *not_saved = true;
        }
        return false;
    }
    return true;
}

// Takes the tenant out of the table and, with delete_data, removes its files. False with not_saved
// untouched means that there is no such tenant.
bool StorageService::deleteTenant(const std::string& tenant_id, bool delete_data, bool* not_saved) {
    TenantConfig before;
    const SharedStateChange change;  // the table and its file change together
    {
        std::lock_guard<std::mutex> lock(tenants_mutex);
        const auto it = tenants.find(tenant_id);
        if (it == tenants.end()) {
            return false;
        }
        // Kept for the undo below, in case the table cannot be saved.
        before = std::move(it->second);
        tenants.erase(it);
    }
    // The table is saved before any file goes: a deletion that cannot be recorded is undone
    // whole, rather than answered as done and brought back by the next start.
    if (!saveTenantsToMetadata()) {
        {
            std::lock_guard<std::mutex> lock(tenants_mutex);
            // emplace leaves an existing record alone, so a tenant created under the same id in
            // the meantime is not overwritten.
            tenants.emplace(tenant_id, std::move(before));
        }
        // A change saved meanwhile may have written the table without this tenant.
        saveTenantsToMetadata();
        if (not_saved != nullptr) {
            *not_saved = true;
        }
        std::cerr << "[StorageService] Failed to delete tenant " << tenant_id << ": "
                  << kTenantTableNotSaved << std::endl;
        return false;
    }
    if (delete_data && backend) {
        backend->deleteTenantDirectory(tenant_id);
    }
    // A tenant created later under the same id must not start with the old figure.
    forgetUsage(tenant_id);
    std::cout << "[StorageService] Deleted tenant: " << tenant_id << std::endl;
    return true;
}

// Takes back a tenant whose creation is to be undone. Its folder is left as it is.
void StorageService::discardCreatedTenant(const std::string& tenant_id) {
    const SharedStateChange change;
    {
        std::lock_guard<std::mutex> lock(tenants_mutex);
        tenants.erase(tenant_id);
    }
    forgetUsage(tenant_id);
    saveTenantsToMetadata();
}

// Gives a copy made under the lock; later updates of the tenant do not show in it.
std::optional<TenantConfig> StorageService::getTenant(const std::string& tenant_id) const {
    std::lock_guard<std::mutex> lock(tenants_mutex);
    auto it = tenants.find(tenant_id);
    if (it == tenants.end()) {
        return std::nullopt;
    }
    return it->second;
}

std::vector<TenantConfig> StorageService::listTenants() const {
    std::lock_guard<std::mutex> lock(tenants_mutex);
    std::vector<TenantConfig> all;
    all.reserve(tenants.size());
    for (const auto& [id, tenant] : tenants) {
        all.push_back(tenant);
    }
    return all;
}

std::string StorageService::tenantFilePath() const {
    return config.base_path + kTenantFileName;
}

// Writes the current table to disk. It takes tenants_mutex itself, so callers must have released
// it. True also covers the case where there is no place to keep the table.
bool StorageService::saveTenantsToMetadata() {
    const std::string path = tenantFilePath();
    // Held from before the table is copied until the file is replaced. Otherwise two savers could
    // finish in the wrong order and an older table would overwrite a newer one.
    std::lock_guard<std::mutex> file_lock(tenant_file_mutex);
    try {
        // Without a system directory (memory and S3 backends) there is nowhere to keep the table:
        // nothing failed.
        if (!fs::is_directory(fs::path(path).parent_path())) {
            return true;
        }
        json all = json::array();
        {
            // Held just for the copy, so requests can check their tenant while the file is being
            // written.
            std::lock_guard<std::mutex> lock(tenants_mutex);
            for (const auto& [id, tenant] : tenants) {
                all.push_back(tenant.toJson());
            }
        }
        // Runs after the copy and outside tenants_mutex: a change made to the table here is not in
        // the file about to be written.
        if (before_tenant_file_write) {
            before_tenant_file_write();
        }
        std::string error;
        if (!replaceFileAtomically(path, documentText(all), true, &error)) {
            std::cerr << "[StorageService] Error saving tenants: " << error << std::endl;
            return false;
        }
        return true;
    } catch (const std::exception& e) {
        std::cerr << "[StorageService] Error saving tenants: " << e.what() << std::endl;
        return false;
    }
}

// Renames the tenant file instead of deleting it. The millisecond stamp keeps files set aside on
// different occasions apart.
void StorageService::setAsideTenantFile(const std::string& reason) {
    const std::string path = tenantFilePath();
    const std::string aside =
        path + kSetAsideSuffix + std::to_string(toEpochMillis(std::chrono::system_clock::now()));
    std::error_code ec;
    fs::rename(path, aside, ec);
    if (ec) {
        std::cerr << "[StorageService] Error loading tenants: cannot set aside " << path << ": "
                  << ec.message() << std::endl;
        return;
    }
    std::cerr << "[StorageService] Tenant file set aside as " << aside << " (" << reason << ")"
              << std::endl;
}

// Fills the table from the file. A missing file is normal and leaves the table empty. Tenants read
// before an error stay in the table; any problem, even one bad entry, has the file set aside and a
// new one written from what was loaded.
void StorageService::loadTenantsFromDisk() {
    const std::string path = tenantFilePath();
    std::error_code ec;
    if (!fs::exists(path, ec)) {
        return;
    }
    std::string problem;
    try {
        std::ifstream in(path, std::ios::binary);
        if (!in) {
            throw std::runtime_error("cannot open " + path);
        }
        const json doc = parseBoundedJson(in);
        if (!doc.is_array() && !doc.is_object()) {
            throw std::runtime_error("tenant file holds no list of tenants");
        }
        // Takes the values of an array or of an object alike; the keys of an object are not used.
        std::vector<json> elements(doc.begin(), doc.end());
        std::lock_guard<std::mutex> lock(tenants_mutex);
        for (const auto& element : elements) {
            TenantConfig tenant = TenantConfig::fromJson(element);
            if (!isSafePathComponent(tenant.id)) {
                problem = "tenant id that cannot name a directory: \"" + tenant.id + "\"";
                // One bad entry does not cost the others. If there are several, the last one is
                // reported.
                continue;
            }
            // Of two entries with the same id the first is kept.
            tenants.emplace(tenant.id, std::move(tenant));
        }
    } catch (const std::exception& e) {
        problem = e.what();
    }
    if (!problem.empty()) {
        std::cerr << "[StorageService] Error loading tenants: " << problem << std::endl;
        // The next save replaces the file; keep what could not be read for an operator.
        setAsideTenantFile(problem);
        saveTenantsToMetadata();
    }
}

// ---- metrics ----

json StorageService::getMetrics() const {
    // The counters are read one after the other while requests go on, so the figures need not
    // belong to the same moment.
    json metrics = json::object();
    metrics["total_writes"] = total_writes.load();
    metrics["total_reads"] = total_reads.load();
    metrics["total_deletes"] = total_deletes.load();
    metrics["bytes_written"] = bytes_written.load();
    metrics["bytes_read"] = bytes_read.load();
    metrics["backend"] = storageBackendTypeName(config.backend);
    {
        std::lock_guard<std::mutex> lock(tenants_mutex);
        metrics["tenant_count"] = static_cast<uint64_t>(tenants.size());
    }
    {
        std::lock_guard<std::mutex> lock(subscriptions_mutex);
        metrics["subscription_count"] = static_cast<uint64_t>(subscriptions.size());
    }
    return metrics;
}

// ---- subscriptions ----

std::string StorageService::generateSubscriptionId() const {
    std::random_device device;
    std::mt19937 generator(device());
    std::uniform_int_distribution<int> digit(0, 15);
    static constexpr char kHex[] = "0123456789abcdef";
    // The prefix is followed by 16 random hex digits; a draw of 10 picks the letter a.
    std::string id = kSubscriptionPrefix;
    for (int i = 0; i < kSubscriptionIdDigits; ++i) {
        id += kHex[digit(generator)];
    }
    return id;
}

// Registers a callback for changes of one tenant below a path prefix. It is called on the thread
// that made the change, with the tenant, the path and the kind of change. An empty callback is
// accepted and passed over.
std::string StorageService::subscribe(const std::string& tenant_id, const std::string& path_prefix,
                                      SubscriptionCallback callback) {
    std::lock_guard<std::mutex> lock(subscriptions_mutex);
    const std::string id = generateSubscriptionId();
    subscriptions[id] = Subscription{id, tenant_id, path_prefix, std::move(callback)};
    return id;
}

// Callbacks run under the same mutex, so after this returns the removed one is neither running nor
// called again. An unknown id does nothing.
void StorageService::unsubscribe(const std::string& subscription_id) {
    std::lock_guard<std::mutex> lock(subscriptions_mutex);
    subscriptions.erase(subscription_id);
}

void StorageService::notifySubscribers(const std::string& tenant_id, const std::string& path,
                                       const std::string& event) {
    // Held while the callbacks run. A callback must therefore not subscribe, unsubscribe or make a
    // change through this service on the same thread, as each of these would wait for this mutex.
    // A slow callback delays every other notice.
    std::lock_guard<std::mutex> lock(subscriptions_mutex);
    for (const auto& [id, subscription] : subscriptions) {
        if (subscription.tenant_id != tenant_id || !subscription.callback) {
            continue;
        }
        const std::string& prefix = subscription.path_prefix;
        if (!prefix.empty() && prefix != "/" && path.compare(0, prefix.size(), prefix) != 0) {
            continue;
        }
        try {
            subscription.callback(tenant_id, path, event);
        } catch (...) {
            // A subscriber's failure is its own; the change and the other subscribers go on.
        }
    }
}

// ---- swarm documents ----

StorageResult StorageService::storeSwarmJson(const std::string& tenant_id,
                                             const std::string& swarm_id,
                                             const std::string& directory,
                                             const std::string& file_name, const json& document) {
    // directory: the swarm-relative directory made first ("" for none, "/" for the swarm's own);
    // file_name: the document's swarm-relative path.
    if (!isSafePathComponent(swarm_id)) {
        return failure("Invalid swarm id: " + swarm_id);
    }
    std::string text;
    // The text is made before any folder, so a document that cannot be serialised leaves nothing
    // behind.
    try {
        text = documentText(document);
    } catch (const json::exception& e) {
        std::cerr << "[StorageService] Cannot serialise swarm document " << file_name << ": "
                  << e.what() << std::endl;
        return failure(e.what());
    }
    return storeSwarmText(tenant_id, swarm_id, directory, file_name, std::move(text));
}

StorageResult StorageService::storeSwarmText(const std::string& tenant_id,
                                             const std::string& swarm_id,
                                             const std::string& directory,
                                             const std::string& file_name, std::string text,
                                             int data_file) {
    // Checked here as well because storeSwarmResultText comes in directly, without passing
    // storeSwarmJson.
    if (!isSafePathComponent(swarm_id)) {
        return failure("Invalid swarm id: " + swarm_id);
    }
    if (!directory.empty()) {
        // The result is ignored: whether the document could be stored is told by the write below.
        mkdir(tenant_id, swarmPath(swarm_id, directory == "/" ? "" : directory));
    }
    StorageWriteRequest request;
    request.tenant_id = tenant_id;
    // For swarm s1 and file name tasks/t1.json the path is swarms/s1/tasks/t1.json.
    request.path = swarmPath(swarm_id, "/" + file_name);
    request.data = std::move(text);
    request.data_file = data_file;
    request.content_type = kJsonContentType;
    return write(request);
}

// Returns true when swarm storage is switched off: nothing was to be stored, so nothing failed.
// The other store methods for swarms do the same. The "/" has the swarm's own folder made first.
bool StorageService::storeSwarmGoal(const std::string& tenant_id, const std::string& swarm_id,
                                    const json& goal) {
    if (!config.swarm_storage_enabled) {
        return true;
    }
    return storeSwarmJson(tenant_id, swarm_id, "/", "goal.json", goal).success;
}

bool StorageService::storeSwarmPlan(const std::string& tenant_id, const std::string& swarm_id,
                                    const json& plan) {
    if (!config.swarm_storage_enabled) {
        return true;
    }
    return storeSwarmJson(tenant_id, swarm_id, "", "plan.json", plan).success;
}

// outcome may be null. It carries the details of the write and is left untouched when storing is
// switched off.
bool StorageService::storeSwarmResult(const std::string& tenant_id, const std::string& swarm_id,
                                      const json& result, StorageResult* outcome) {
    if (!config.swarm_storage_enabled || !config.store_swarm_results) {
        return true;
    }
    StorageResult written = storeSwarmJson(tenant_id, swarm_id, "", "result.json", result);
    // Read before the result is moved into outcome.
    const bool stored = written.success;
    if (outcome != nullptr) {
        *outcome = std::move(written);
    }
    return stored;
}

// Like storeSwarmResult, for a result that is already text or lies in an open file. The content is
// stored as given, without a check that it is JSON; a data_file of 0 or above takes precedence
// over text.
bool StorageService::storeSwarmResultText(const std::string& tenant_id, const std::string& swarm_id,
                                          std::string text, StorageResult* outcome, int data_file) {
    if (!config.swarm_storage_enabled || !config.store_swarm_results) {
        return true;
    }
    StorageResult written =
        storeSwarmText(tenant_id, swarm_id, "", "result.json", std::move(text), data_file);
    const bool stored = written.success;
    if (outcome != nullptr) {
        *outcome = std::move(written);
    }
    return stored;
}

bool StorageService::storeTaskOutput(const std::string& tenant_id, const std::string& swarm_id,
                                     const std::string& task_id, const json& output) {
    if (!config.swarm_storage_enabled) {
        return true;
    }
    // The id becomes part of a file name, so it has to be a single path component: t1 is stored as
    // tasks/t1.json.
    if (!isSafePathComponent(task_id)) {
        return false;
    }
    return storeSwarmJson(tenant_id, swarm_id, "/tasks", "tasks/" + task_id + ".json", output)
        .success;
}

bool StorageService::storeArtifact(const std::string& tenant_id, const std::string& swarm_id,
                                   const std::string& artifact_name, const std::string& data,
                                   const std::string& content_type) {
    if (!config.swarm_storage_enabled || !config.store_artifacts) {
        return true;
    }
    // The swarm id is checked here because the path is built directly, without going through
    // storeSwarmText.
    if (!isSafePathComponent(swarm_id) || !isSafePathComponent(artifact_name)) {
        return false;
    }
    mkdir(tenant_id, swarmPath(swarm_id, "/artifacts"));
    StorageWriteRequest request;
    request.tenant_id = tenant_id;
    request.path = swarmPath(swarm_id, "/artifacts/" + artifact_name);
    request.data = data;
    request.content_type = content_type;
    return write(request).success;
}

// No value covers an invalid id, a failed read, an empty file and text that does not parse;
// callers cannot tell them apart. The storage switches are not consulted, so results stored
// earlier stay readable after storing is switched off.
std::optional<json> StorageService::getSwarmResult(const std::string& tenant_id,
                                                   const std::string& swarm_id) {
    const std::optional<std::string> path = swarmResultPath(swarm_id);
    if (!path) {
        return std::nullopt;
    }
    StorageReadRequest request;
    request.tenant_id = tenant_id;
    request.path = *path;
    const StorageResult result = read(request);
    if (!result.success || result.data.empty()) {
        return std::nullopt;
    }
    try {
        return parseBoundedJson(result.data);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<std::string> StorageService::swarmResultPath(const std::string& swarm_id) {
    if (!isSafePathComponent(swarm_id)) {
        return std::nullopt;
    }
    // Must name the same file that storeSwarmResult and storeSwarmResultText write.
    return swarmPath(swarm_id, "/result.json");
}

// Returns the names of the folders in the swarms area. An empty list can also mean that the
// listing failed.
std::vector<std::string> StorageService::listSwarms(const std::string& tenant_id) {
    StorageListRequest request;
    request.tenant_id = tenant_id;
    request.path = kSwarmsArea;
    request.limit = kSwarmListLimit;
    const StorageResult result = list(request);
    std::vector<std::string> ids;
    if (!result.success) {
        return ids;
    }
    for (const auto& entry : result.entries) {
        // Plain files are dropped after the limit was applied, so a full window of 1000 entries
        // with 10 files among them yields 990 ids.
        if (entry.is_directory) {
            ids.push_back(entry.name);
        }
    }
    return ids;
}

bool StorageService::deleteSwarm(const std::string& tenant_id, const std::string& swarm_id) {
    // The id must name one folder: with an empty id the path would be swarms/, the area of all
    // swarms, and the removal below is recursive.
    if (!isSafePathComponent(swarm_id)) {
        return false;
    }
    return remove(tenant_id, swarmPath(swarm_id, ""), true).success;
}

}  // namespace korvax::data
