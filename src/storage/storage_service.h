#pragma once

// The tenant-aware file store. One instance per daemon, created when storage is enabled:
//
//   StorageServiceConfig config;            // defaults, then the daemon's settings
//   auto service = std::make_unique<StorageService>();
//   if (!service->initialize(config)) { /* log, free it: run without storage */ }
//   ...
//   service->shutdown();                    // at stop, then destroy it
//
// Every file operation names a tenant and is refused unless the tenant exists, is enabled and has
// API access (and its id is one safe path component); writes and copies are checked against the
// tenant's quota; then the one backend does the work. Successful writes, removes, mkdirs, moves and
// copies are announced to change subscribers. The tenant table is written to
// <base_path>/system/tenants.json after every change and read back by initialize.
//
// Errors come back as values: StorageResult for file operations, bool for tenant changes and
// swarm stores, an empty optional or list for lookups. Failures of the backend or the filesystem
// (including exceptions) are reported as failures and never leave the service.
//
// Any thread may call any operation. Subscriber callbacks run on the thread of the change, one
// change at a time, and must not call subscribe, unsubscribe, getMetrics or any operation that
// announces changes on the same service.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "storage/storage_backend.h"
#include "storage/storage_config.h"
#include "storage/storage_types.h"
#include "storage/write_locks.h"

namespace korvax::data {

// How often each tenant's usage kept in memory is measured again from the backend, so that changes
// made behind the daemon's back (over NFS) are counted within this time.
inline constexpr std::chrono::seconds kUsageCorrectionInterval{60};
// A write or copy whose size brings the tenant's remembered usage within this many bytes of its
// quota measures the tenant again first (under the tenant's quota hold), so the quota is exact
// where it matters.
inline constexpr int64_t kQuotaRemeasureMarginBytes = 64LL << 20;

class StorageService {
  public:
    using SubscriptionCallback = std::function<void(
        const std::string& tenant_id, const std::string& path, const std::string& event)>;

    // One change subscription, held in memory only.
    struct Subscription {
        std::string id;  // "sub-" + 16 lower-case hexadecimal digits
        std::string tenant_id;
        std::string path_prefix;  // empty or "/" means every path
        SubscriptionCallback callback;
    };

    StorageService();
    ~StorageService();
    StorageService(const StorageService&) = delete;
    StorageService& operator=(const StorageService&) = delete;

    // Creates and starts the configured backend, loads the tenant file and makes sure the default
    // tenant exists. False when the backend cannot start; a second call after success does nothing.
    bool initialize(const StorageServiceConfig& config);
    void shutdown();

    // The configuration in force (the constructor's defaults before initialize).
    const StorageServiceConfig& getConfig() const { return config; }

    // File operations. A refused tenant gives "Tenant not found or access denied: <id>", an
    // exhausted quota "Storage quota exceeded for tenant: <id>", a path to be written (or made,
    // or moved or copied to) that is not valid UTF-8 "Invalid path: not valid UTF-8"; otherwise
    // the backend's result.
    StorageResult write(const StorageWriteRequest& request);
    StorageResult read(const StorageReadRequest& request);
    // Opens a file to stream it out (a download) without reading it whole; the tenant check and
    // counters of read. A backend that must fetch the file first (an object store) keeps it in
    // a file of `spool`; without one it answers `unsupported`, as a backend that cannot open.
    OpenedFile openForRead(const std::string& tenant_id, const std::string& path,
                           const DownloadSpool& spool = DownloadSpool());
    StorageResult list(const StorageListRequest& request);
    // Listings of the tenant waiting for a turn (see StorageListRequest::take_turn).
    size_t listingsWaiting(const std::string& tenant_id) const;
    StorageResult stat(const std::string& tenant_id, const std::string& path);
    StorageResult remove(const std::string& tenant_id, const std::string& path, bool recursive);
    StorageResult mkdir(const std::string& tenant_id, const std::string& path);
    StorageResult move(const std::string& tenant_id, const std::string& from_path,
                       const std::string& to_path);
    StorageResult copy(const std::string& tenant_id, const std::string& from_path,
                       const std::string& to_path);

    // Tenant table. createTenant refuses an existing id or one that is not a safe path component
    // (*refusal then says which); updateTenant and deleteTenant refuse an unknown id. A created
    // or updated tenant whose folder cannot be made or whose table cannot be saved is not kept
    // (the table stays as it was): false, with *not_saved set and *refusal saying what failed.
    // Likewise a deletion the table cannot be saved without: the tenant and its files stay.
    bool createTenant(const TenantConfig& tenant, std::string* refusal = nullptr,
                      bool* not_saved = nullptr);
    bool updateTenant(const TenantConfig& tenant, bool* not_saved = nullptr);
    bool deleteTenant(const std::string& tenant_id, bool delete_data, bool* not_saved = nullptr);
    // Takes back a tenant createTenant has just made (its files stay), in memory even when the
    // table cannot be saved without it: a half-made tenant must not stay usable.
    void discardCreatedTenant(const std::string& tenant_id);
    std::optional<TenantConfig> getTenant(const std::string& tenant_id) const;
    std::vector<TenantConfig> listTenants() const;

    // Measured now, with the tenant's quota filled in (0 for an id not in the table). A
    // measurement that fails is logged and reported as zero usage.
    TenantUsage getTenantUsage(const std::string& tenant_id) const;
    // The usage a client asked for: its walk of the tenant's files is a listing's work, so it
    // takes one of the tenant's listing turns (StorageListRequest::take_turn) and ends once
    // `stop` says the client has gone. kMeasured with *usage as getTenantUsage gives it.
    enum class ClientUsage { kMeasured, kBusy, kStopped };
    ClientUsage getTenantUsageForClient(const std::string& tenant_id, const StopCheck& stop,
                                        TenantUsage* usage);
    // The used bytes kept in memory for the quota checks (see kUsageCorrectionInterval), without
    // the writes in flight; empty while none is kept (before the tenant's first write).
    std::optional<int64_t> getRememberedUsage(const std::string& tenant_id) const;
    // The bytes the tenant may still write by what is known without measuring: its quota less
    // the remembered usage and the writes in flight (the whole quota while nothing is
    // remembered), never below 0; empty for an id not in the table. A write larger than this is
    // refused by its quota check whatever else happens meanwhile, so a caller may refuse it early.
    std::optional<int64_t> unusedQuotaBytes(const std::string& tenant_id) const;
    // Where the path lives in the backend's terms; empty without a backend or for an unsafe id.
    std::string getAbsolutePath(const std::string& tenant_id, const std::string& path) const;
    // Counters, backend name, tenant and subscription counts.
    nlohmann::json getMetrics() const;

    // Change subscriptions. Events: "write", "delete", "mkdir", "move", "copy".
    std::string subscribe(const std::string& tenant_id, const std::string& path_prefix,
                          SubscriptionCallback callback);
    void unsubscribe(const std::string& subscription_id);

    // Swarm documents under "swarms/<swarm id>/" of the tenant's tree, indented to a bounded depth
    // (document_text.h). The stores answer true without storing when the configuration switches
    // them off; ids and names must be safe path components.
    bool storeSwarmGoal(const std::string& tenant_id, const std::string& swarm_id,
                        const nlohmann::json& goal);
    bool storeSwarmPlan(const std::string& tenant_id, const std::string& swarm_id,
                        const nlohmann::json& plan);
    // With an outcome, a failed store leaves the write's result there (a quota refusal, say).
    bool storeSwarmResult(const std::string& tenant_id, const std::string& swarm_id,
                          const nlohmann::json& result, StorageResult* outcome = nullptr);
    bool storeTaskOutput(const std::string& tenant_id, const std::string& swarm_id,
                         const std::string& task_id, const nlohmann::json& output);
    bool storeArtifact(const std::string& tenant_id, const std::string& swarm_id,
                       const std::string& artifact_name, const std::string& data,
                       const std::string& content_type);
    // As storeSwarmResult, for a result already laid out as a stored document (documentText):
    // `text`, or when `data_file` is not -1 everything that open file holds (see
    // StorageWriteRequest::data_file).
    bool storeSwarmResultText(const std::string& tenant_id, const std::string& swarm_id,
                              std::string text, StorageResult* outcome = nullptr,
                              int data_file = -1);
    std::optional<nlohmann::json> getSwarmResult(const std::string& tenant_id,
                                                 const std::string& swarm_id);
    // Where a swarm's result is stored in its tenant's tree; nothing for an id that names no
    // single folder.
    static std::optional<std::string> swarmResultPath(const std::string& swarm_id);
    std::vector<std::string> listSwarms(const std::string& tenant_id);
    bool deleteSwarm(const std::string& tenant_id, const std::string& swarm_id);

  private:
    bool validateTenantAccess(const std::string& tenant_id) const;
    // The tenant's quota hold. Writes well below the quota hold it shared (they run together,
    // each reserved in the remembered usage first, see reserveUsage); a write near the quota or
    // with nothing remembered yet, a copy and a remove hold it exclusively, from their quota check
    // (or the look at what they replace) to the end of the backend's work. So concurrent changes
    // of one tenant can never together pass the quota, and a measurement under the exclusive hold
    // sees no write in flight.
    std::shared_ptr<FairSharedMutex> quotaHold(const std::string& tenant_id);
    // On a failed check (or a failed measurement) the reason is left in *error. Called under the
    // tenant's exclusive quota hold: takes the remembered usage, measured now when there is none or
    // when the write comes within kQuotaRemeasureMarginBytes of the quota.
    bool checkQuota(const std::string& tenant_id, int64_t size, std::string* error);
    // Under the shared quota hold: counts a write of `size` bytes in (reserved_bytes) when the
    // remembered usage with every write in flight and this one stays kQuotaRemeasureMarginBytes
    // below the quota. False (nothing reserved) when the write must go the exclusive way.
    bool reserveUsage(const std::string& tenant_id, int64_t size);
    // The tenant's quota, 0 for an unknown tenant.
    int64_t quotaOf(const std::string& tenant_id) const;
    // The remembered usage (with the writes in flight); measured (and remembered) when there is
    // none yet, or when `exact`.
    bool usedBytes(const std::string& tenant_id, bool exact, int64_t* used, std::string* error);
    // Where the background correction stood just before a change went to the backend.
    struct UsageChangeStart {
        bool remembered = false;
        bool correcting = false;
        int64_t corrections_begun = 0;
    };
    UsageChangeStart beginUsageChange(const std::string& tenant_id);
    // After a change the daemon made, once: adds delta to the remembered usage and gives back the
    // `reserved` bytes its reservation held. When a correction ran while the change was made, only
    // growth is added (the correction may have seen the change already): usage errs high, never
    // low.
    void adjustUsage(const std::string& tenant_id, int64_t delta, const UsageChangeStart& start,
                     int64_t reserved = 0);
    // After a change whose size is not known (a folder removed or moved): the next check measures.
    void forgetUsage(const std::string& tenant_id);
    // Size of the file at path, 0 when there is none (or it is a folder).
    int64_t fileSize(const std::string& tenant_id, const std::string& path);
    // Measures every remembered tenant again every kUsageCorrectionInterval until shutdown.
    void correctUsageLoop();
    // One round of it. `after_measuring`, when given, runs after each tenant's measurement and
    // before its result is taken in (tests place changes there).
    void correctUsage(const std::function<void()>& after_measuring = nullptr);
    friend class UsageCorrectionProbe;  // tests run a round at a moment of their choosing
    bool measureUsage(const std::string& tenant_id, TenantUsage* usage, std::string* error,
                      const StopCheck& stop = StopCheck()) const;
    // Writes the tenant table to its file: a copy taken under tenants_mutex, written under
    // tenant_file_mutex alone, so readers of the table never wait on the disk.
    bool saveTenantsToMetadata();
    friend class TenantTableProbe;  // tests hold a save at its file write
    void loadTenantsFromDisk();
    void setAsideTenantFile(const std::string& reason);
    std::string tenantFilePath() const;
    void notifySubscribers(const std::string& tenant_id, const std::string& path,
                           const std::string& event);
    std::string generateSubscriptionId() const;
    StorageResult storeSwarmJson(const std::string& tenant_id, const std::string& swarm_id,
                                 const std::string& directory, const std::string& file_name,
                                 const nlohmann::json& document);
    // Writes a swarm document's text; as storeSwarmJson once the document is laid out.
    StorageResult storeSwarmText(const std::string& tenant_id, const std::string& swarm_id,
                                 const std::string& directory, const std::string& file_name,
                                 std::string text, int data_file = -1);

    StorageServiceConfig config;
    std::unique_ptr<StorageBackend> backend;
    bool initialized = false;

    // Guards tenants. Held only for work in memory: never while a file is written, never
    // together with subscriptions_mutex, and never while the backend is called.
    mutable std::mutex tenants_mutex;
    std::map<std::string, TenantConfig> tenants;
    // Serialises the rewrites of the tenant file, each from a copy of the table taken once this
    // is held (so a later copy is never overwritten by an earlier one). Taken before
    // tenants_mutex, and held across the write.
    std::mutex tenant_file_mutex;
    // Runs in saveTenantsToMetadata just before the file is written (tests only).
    std::function<void()> before_tenant_file_write;

    // Guards quota_holds (the map, not the holds). A hold is taken before tenants_mutex and the
    // backend's own locks, and released before subscribers are told.
    std::mutex quota_holds_mutex;
    std::map<std::string, std::shared_ptr<FairSharedMutex>> quota_holds;

    // Guards subscriptions; held while callbacks run, so deliveries are serialised.
    mutable std::mutex subscriptions_mutex;
    std::map<std::string, Subscription> subscriptions;

    // Each tenant's used bytes as last measured plus the changes the daemon made since. An entry
    // being corrected collects the changes made during the measurement, which are added to its
    // result (a change the measurement saw as well counts twice until the next correction:
    // usage errs high, never low). reserved_bytes are the sizes of the writes in flight under the
    // shared quota hold, counted in by the quota checks until each write is settled.
    struct RememberedUsage {
        int64_t used_bytes = 0;
        int64_t reserved_bytes = 0;
        bool correcting = false;
        int64_t corrections_begun = 0;
        int64_t changed_while_correcting = 0;
    };
    // Guards remembered_usage. Taken after a quota hold, never with tenants_mutex.
    mutable std::mutex usage_mutex;
    std::map<std::string, RememberedUsage> remembered_usage;

    // Guards usage_stop; the correction thread waits on usage_wakeup between rounds.
    std::mutex usage_thread_mutex;
    std::condition_variable usage_wakeup;
    bool usage_stop = false;
    std::thread usage_thread;

    // The listings of each tenant that hold a turn and that wait for one; an entry goes with the
    // tenant's last listing. Guarded by listing_turns_mutex; listing_turn_freed is told when a
    // turn is given back. Never held while the backend is called.
    struct ListingTurns {
        size_t running = 0;
        size_t waiting = 0;
    };
    mutable std::mutex listing_turns_mutex;
    std::condition_variable listing_turn_freed;
    std::map<std::string, ListingTurns> listing_turns;
    // Takes a listing turn for the tenant, waiting while all are taken (and `stop` says the
    // listing is still wanted); false when too many wait already or the listing is no longer
    // wanted. A turn taken is given back with releaseListingTurn.
    bool takeListingTurn(const std::string& tenant_id, const StopCheck& stop);
    void releaseListingTurn(const std::string& tenant_id);

    std::atomic<int64_t> total_writes{0};
    std::atomic<int64_t> total_reads{0};
    std::atomic<int64_t> total_deletes{0};
    std::atomic<int64_t> bytes_written{0};
    std::atomic<int64_t> bytes_read{0};
};

}  // namespace korvax::data
