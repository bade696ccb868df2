#pragma once

// The manager of local git working copies: clones remote repositories for tenants under one
// storage root (quota, concurrency and blocked-domain rules), keeps one record per working copy
// in memory and in a metadata file inside it, synchronises them on demand and in a background
// thread, and reads branches, history, blame, diffs and files. Not created by the daemon: a
// component that a host creates with a forge resolver and a configuration.
//
// Every path it creates, removes or reads is confined to the storage root (tenant ids are one
// safe path segment; file readers resolve links and refuse what leaves the working tree). git
// runs through the shared git runner, never under the manager's mutex.

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/url_credentials.h"
#include "git/forges/forge_types.h"
#include "git/forges/git_forge_manager.h"
#include "git/forges/git_runner.h"
#include "git/storage/repo_records.h"

namespace korvax::data {

// Name of the metadata file inside each working copy.
inline constexpr const char* kRepoMetadataFileName = ".korvax_repo.json";
// Time limit of every git step except the clone.
inline constexpr int kGitStepTimeoutSeconds = 60;
// Longest automatic sync interval (a year); longer configured ones are clamped to it, since the
// wait's deadline would overflow and the sync thread would spin.
inline constexpr int32_t kMaxAutoSyncIntervalMinutes = 366 * 24 * 60;

// "owner/name" of a clone URL: its last two path components (the owner may follow a ":" as in
// "git@host:owner/name"), without a final ".git"; none when the URL has no such pair.
std::optional<std::string> cloneUrlFullName(const std::string& url);

// The forge behind a short reference "alias:owner/repository": the id of its configuration and
// its HTTPS clone URL for owner and repository; none when no forge has the alias.
struct ForgeCloneAddress {
    std::string forge_id;
    std::string clone_url;
};
using ForgeAddressResolver = std::function<std::optional<ForgeCloneAddress>(
    const std::string& alias, const std::string& owner, const std::string& repo)>;

class GitStorageManager {
  public:
    // `resolver` may be empty: short references then stay as they are. Nothing on disk is
    // touched and no thread is started. The storage path is made absolute here (and by
    // setConfig), against the current directory of this moment; the sync interval is clamped to
    // kMaxAutoSyncIntervalMinutes.
    GitStorageManager(ForgeAddressResolver resolver, GitStorageConfig config);
    // Short references resolved through the registry (held in shared ownership; may be empty):
    // the forge with the alias, its configuration id and its HTTPS clone URL.
    GitStorageManager(std::shared_ptr<korvax::git::GitForgeManager> forges,
                      GitStorageConfig config);
    // Stops and joins the sync thread; writes nothing.
    ~GitStorageManager();
    GitStorageManager(const GitStorageManager&) = delete;
    GitStorageManager& operator=(const GitStorageManager&) = delete;

    // Creates the storage root, loads the metadata files and starts the sync thread; false when
    // the root cannot be created. A call while the thread runs does nothing and returns true.
    bool initialize();
    // Stops and joins the sync thread; the records stay in memory.
    void shutdown();
    // Only while stopped (before initialize or after shutdown): the configuration is read
    // without the lock.
    void setConfig(const GitStorageConfig& config);
    // Whether clones may read local paths and file:// URLs (off unless a host turns it on;
    // same rule as setConfig).
    void setAllowFileProtocol(bool allow);

    // storage_path + "/" + tenant_id + "/" + full_name with "/" replaced by "_" (plain text).
    std::string getLocalPath(const std::string& tenant_id, const std::string& full_name) const;
    bool isDomainBlocked(const std::string& url) const;

    RepoSyncStatus getSyncStatus(const std::string& id);
    // Both refresh the stored record's last_accessed.
    std::optional<StoredRepo> getRepository(const std::string& id);
    std::optional<StoredRepo> getRepositoryByName(const std::string& tenant_id,
                                                  const std::string& full_name);
    std::vector<StoredRepo> listRepositories(const std::string& tenant_id);
    std::vector<StoredRepo> listAllRepositories();
    // Removes the record and its working copy; true also for an unknown id.
    bool deleteRepository(const std::string& id);
    nlohmann::json getStats() const;
    nlohmann::json getTenantUsage(const std::string& tenant_id) const;

    // Cloning: the stored record, or none when refused or failed (nothing is left behind).
    std::optional<StoredRepo> cloneRepository(const CloneRequest& request);
    std::optional<StoredRepo> cloneFromUrl(const std::string& tenant_id, const std::string& url,
                                           const std::string& branch);
    std::optional<StoredRepo> cloneFromForge(const std::string& tenant_id,
                                             const std::string& forge_alias,
                                             const std::string& repo, const std::string& branch);
    // The clone URL of a URL or short reference; sets forge_id when a forge resolved it.
    std::string resolveShortUrl(const std::string& url, std::string& forge_id);

    // Fetch, then the state from the branch header; false for an unknown id or a failed fetch.
    bool syncRepository(const std::string& id);
    // One pass of the sync thread: every record with auto_sync on, one after the other, until
    // the manager stops; the number synchronised. The thread runs it every
    // auto_sync_interval_minutes; between initialize and shutdown anyone may.
    int syncAutoRepositories();
    void syncAllForTenant(const std::string& tenant_id);
    bool setAutoSync(const std::string& id, bool enabled);
    bool updateMetadata(const std::string& id, const std::map<std::string, std::string>& metadata);

    bool checkoutBranch(const std::string& id, const std::string& branch);
    std::vector<korvax::git::Branch> getBranches(const std::string& id);
    std::vector<korvax::git::Commit> getCommits(const std::string& id, const std::string& branch,
                                                int limit);
    nlohmann::json getBlame(const std::string& id, const std::string& path);
    std::string getDiff(const std::string& id, const std::string& from, const std::string& to);

    // File readers of the working tree on disk; the ref arguments are accepted and not used.
    std::vector<RepoEntry> listDirectory(const std::string& id, const std::string& path,
                                         const std::string& ref);
    std::vector<RepoEntry> getFileTree(const std::string& id, const std::string& path,
                                       int max_depth);
    std::vector<std::string> findFiles(const std::string& id, const std::string& pattern,
                                       const std::string& ref);
    std::optional<RepoFile> readFile(const std::string& id, const std::string& path,
                                     const std::string& ref);
    bool isBinaryFile(const std::string& file_path) const;
    std::string getMimeType(const std::string& file_path) const;

    // The working copy of a record, resolved and confined; none when the record's place is not
    // a directory inside the storage root. Used by the workspace facade.
    std::optional<std::string> workingTreeOf(const std::string& id);

  private:
    std::string generateRepoId();
    void updateRepoSize(StoredRepo& repo);
    void deleteRepoInfo(const std::string& id);
    void saveRepoInfo(const StoredRepo& repo);
    void loadRepositories();
    void syncThread();

    // The working copy path of tenant and full name when both are safe and it lies inside the
    // storage root.
    std::optional<std::string> confinedLocalPath(const std::string& tenant_id,
                                                 const std::string& full_name) const;
    bool isProtocolAllowed(const std::string& url) const;
    // A copy of the record, or none.
    std::optional<StoredRepo> findCopy(const std::string& id);
    // With `remote_url` (the record's clone address) holding a password, git gets the
    // credentials from the askpass helper when the remote asks; whatever the address carries
    // (a user name standing alone as a token too) is masked in git's output.
    korvax::git::GitCommandResult execGit(const std::string& repo_path,
                                          const std::vector<std::string>& args, int timeout_seconds,
                                          const std::string* remote_url = nullptr) const;
    std::shared_ptr<std::mutex> cloneLockFor(const std::string& key);

    ForgeAddressResolver resolver_;
    GitStorageConfig config_;
    bool allow_file_protocol_ = false;
    std::map<std::string, StoredRepo> repos_;
    // Guards repos_ and every record in it, and pending_clones_. git never runs under it.
    mutable std::mutex mutex_;
    std::map<std::string, int> pending_clones_;  // per tenant, between quota check and store
    std::thread sync_thread_;
    std::atomic<bool> running_{false};
    std::atomic<int32_t> active_clones_{0};
    // Guards nothing but the sync thread's wait, so shutdown wakes it at once.
    std::mutex wake_mutex_;
    std::condition_variable wake_;
    // Guards clone_locks_: one mutex per tenant and full name serialises clones of one
    // repository.
    std::mutex clone_locks_mutex_;
    std::map<std::string, std::weak_ptr<std::mutex>> clone_locks_;
};

}  // namespace korvax::data
