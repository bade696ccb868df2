/*
 * Clones remote git repositories into one folder per tenant, keeps a table of records about them,
 * and brings them up to date on request or from a background thread. A clone passes quota and
 * address checks, runs in a temporary folder, is renamed into place, and then gets a record in
 * memory and a metadata file inside its folder. At start the table is rebuilt from those files,
 * before the thread begins. mutex_ guards the table and is not held while git clones, fetches or
 * pulls, so a sync looks its record up again afterwards.
 */
#include "git/storage/git_storage_manager.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "common/bounded_json.h"
#include "common/clone_urls.h"
#include "common/memory_account.h"
#include "common/shared_state_change.h"
#include "common/url_credentials.h"
#include "common/utf8_check.h"
#include "git/storage/repo_history.h"
#include "storage/atomic_file.h"
#include "storage/confined_tree.h"

namespace korvax::data {

namespace fs = std::filesystem;

namespace {

constexpr const char* kRepoIdPrefix = "repo-";
// Twelve hex digits give 48 random bits, so an id is 17 characters long with its prefix.
constexpr int kRepoIdDigits = 12;
constexpr const char* kHexDigits = "0123456789abcdef";
constexpr int kJsonIndent = 2;
constexpr const char* kTrailingBlanks = " \n\r\t";
// Prefix of the folder a clone is made in before it is renamed into place.
constexpr const char* kCloneTempPrefix = ".kq-clone-";
// Recorded when no branch was requested and git cannot name the one the new copy is on.
constexpr const char* kDefaultBranch = "main";
constexpr const char* kGitSuffix = ".git";

// Appends random hex digits to the prefix, for example "repo-" followed by "3fa09c1be27d". The
// engine is seeded once per process, on the first call.
std::string generateId(const std::string& prefix) {
    // Shared by every manager; the lock makes draws from several clones safe.
    static std::mutex generator_mutex;  // guards engine and digit
    static std::mt19937 engine{std::random_device{}()};
    static std::uniform_int_distribution<int> digit(0, 15);
    std::lock_guard<std::mutex> lock(generator_mutex);
    std::string id = prefix;
    for (int i = 0; i < kRepoIdDigits; ++i) {
        id += kHexDigits[digit(engine)];
    }
    return id;
}

// One path component that cannot climb or split: no "/", no NUL, not "." or "..", not empty.
bool isSafeSegment(const std::string& segment) {
    return !segment.empty() && segment != "." && segment != ".." &&
           segment.find('/') == std::string::npos && segment.find('\0') == std::string::npos;
}

// Turns a full name into one folder name: "acme/app" becomes "acme_app". An underscore in the
// result may have been there before, so the full name cannot be read back from the folder; it
// comes from the record.
std::string safeName(const std::string& full_name) {
    std::string name = full_name;
    for (char& c : name) {
        if (c == '/') {
            c = '_';
        }
    }
    return name;
}

std::string trimTrailing(std::string text) {
    // "main\n" has its last kept character at index 3, so erasing starts at 4. Text made up of
    // blanks gives npos, and erasing from 0 leaves it empty.
    const std::size_t end = text.find_last_not_of(kTrailingBlanks);
    text.erase(end == std::string::npos ? 0 : end + 1);
    return text;
}

// True when `inner` (normalised) lies strictly below `outer` (normalised).
bool isBelow(const fs::path& inner, const fs::path& outer) {
    // Compares whole path components, not characters, so "/srv/git2/x" does not count as below
    // "/srv/git". Both paths must be normalised first, because ".." is compared here like an
    // ordinary name.
    auto o = outer.begin();
    auto i = inner.begin();
    for (; o != outer.end(); ++o, ++i) {
        if (o->empty()) {
            continue;  // the trailing "" of "dir/"
        }
        if (i == inner.end() || *i != *o) {
            return false;
        }
    }
    // Something must be left of the inner path: a path equal to the outer one is not below it,
    // which keeps the storage root itself from passing as a working copy.
    return i != inner.end();
}

// The configuration as the manager keeps it: the storage path made absolute once (git runs
// inside the tenant's folder, where a relative clone target would land elsewhere), the
// automatic sync interval no longer than kMaxAutoSyncIntervalMinutes.
GitStorageConfig settled(GitStorageConfig config) {
    if (!config.storage_path.empty()) {
        std::error_code error;
        const fs::path absolute = fs::absolute(config.storage_path, error);
        // If the current directory cannot be read, the path stays as it was given.
        if (!error) {
            config.storage_path = absolute.string();
        }
    }
    // Only the upper end is cut. Zero and negative values pass through, because syncThread takes
    // them to mean that automatic synchronisation is off.
    if (config.auto_sync_interval_minutes > kMaxAutoSyncIntervalMinutes) {
        config.auto_sync_interval_minutes = kMaxAutoSyncIntervalMinutes;
    }
    return config;
}

}  // namespace

std::optional<std::string> cloneUrlFullName(const std::string& url) {
    // "owner/name" of the URL's last two path components (after "/" or, scp-like, ":"), a
    // final ".git" dropped when a name remains. Matched by hand: the URL comes from a request.
    const size_t last_slash = url.rfind('/');
    if (last_slash == std::string::npos || last_slash + 1 == url.size()) {
        return std::nullopt;
    }
    std::string name = url.substr(last_slash + 1);
    const size_t suffix = std::char_traits<char>::length(kGitSuffix);
    // The strict comparison leaves a name that is exactly ".git" alone, since dropping the suffix
    // would leave it empty.
    if (name.size() > suffix && name.compare(name.size() - suffix, suffix, kGitSuffix) == 0) {
        name.resize(name.size() - suffix);
    }
    // The owner: the text between the last "/" or ":" before it that leaves the owner not empty,
    // and the name's "/", holding no "/" itself.
    for (size_t at = last_slash; at-- > 0;) {
        if (url[at] == '/') {
            if (at + 1 == last_slash) {
                return std::nullopt;
            }
            return url.substr(at + 1, last_slash - at - 1) + "/" + name;
        }
        if (url[at] == ':' && at + 1 < last_slash) {
            return url.substr(at + 1, last_slash - at - 1) + "/" + name;
        }
    }
    return std::nullopt;
}

GitStorageManager::GitStorageManager(ForgeAddressResolver resolver, GitStorageConfig config)
    : resolver_(std::move(resolver)), config_(settled(std::move(config))) {}

// Builds the resolver from a forge manager. The lambda holds its own shared pointer, so the forges
// stay alive as long as the resolver does. With a null manager the resolver stays empty and
// resolveShortUrl hands addresses back unchanged.
GitStorageManager::GitStorageManager(std::shared_ptr<korvax::git::GitForgeManager> forges,
                                     GitStorageConfig config)
    : GitStorageManager(ForgeAddressResolver(), std::move(config)) {
    if (!forges) {
        return;
    }
    resolver_ = [forges](const std::string& alias, const std::string& owner,
                         const std::string& repo) -> std::optional<ForgeCloneAddress> {
        const std::shared_ptr<korvax::git::GitForge> forge = forges->getForgeByAlias(alias);
        if (!forge) {
            return std::nullopt;
        }
        return ForgeCloneAddress{
            forge->getConfig().id,
            forge->getCloneUrl(owner, repo, korvax::git::CloneProtocol::Https)};
    };
}

// The thread uses this object and must end before the members go. Destroying a thread that is
// still joinable would also terminate the process.
GitStorageManager::~GitStorageManager() {
    shutdown();
}

// A joinable thread means the manager is already running, so a second call changes nothing. After
// shutdown() the thread is no longer joinable and the manager can be started again. False means
// there is no usable storage folder, and then no thread is started.
bool GitStorageManager::initialize() {
    if (sync_thread_.joinable()) {
        return true;
    }
    if (config_.storage_path.empty()) {
        return false;
    }
    std::error_code error;
    fs::create_directories(config_.storage_path, error);
    if (error || !fs::is_directory(config_.storage_path, error)) {
        return false;
    }
    loadRepositories();
    // Set before the thread starts: syncThread tests it first and would return at once if it were
    // still false.
    running_ = true;
    sync_thread_ = std::thread([this] { syncThread(); });
    return true;
}

void GitStorageManager::shutdown() {
    {
        // The flag changes under the mutex the thread waits with. Otherwise the change and the
        // notification could fall between the thread's test of the flag and its sleep, and the
        // join below would wait out the whole interval.
        std::lock_guard<std::mutex> lock(wake_mutex_);
        running_ = false;
    }
    wake_.notify_all();
    if (sync_thread_.joinable()) {
        // A synchronisation in progress is not interrupted. syncAutoRepositories tests the flag
        // between repositories, so the join waits for the current one at most.
        sync_thread_.join();
    }
}

// Goes through settled() like the constructors, so the absolute path and the interval limit hold
// for later configurations too.
void GitStorageManager::setConfig(const GitStorageConfig& config) {
    config_ = settled(config);
}

// One flag drives two checks: isProtocolAllowed accepts file addresses, and execGit lets git
// itself use the protocol. Both are needed for a clone from a local path to work.
void GitStorageManager::setAllowFileProtocol(bool allow) {
    allow_file_protocol_ = allow;
}

// Only joins the parts, for example "<storage>/t1/acme_app", and checks nothing. Where the path
// will be written to or removed, confinedLocalPath is the one to call.
std::string GitStorageManager::getLocalPath(const std::string& tenant_id,
                                            const std::string& full_name) const {
    return config_.storage_path + "/" + tenant_id + "/" + safeName(full_name);
}

// Gives the path of a working copy, or nothing if it would leave the storage root. The first tests
// look at the text alone, the later ones at the file system, because a link is invisible in the
// text.
std::optional<std::string> GitStorageManager::confinedLocalPath(
    const std::string& tenant_id, const std::string& full_name) const {
    if (config_.storage_path.empty() || !isSafeSegment(tenant_id) ||
        !isSafeSegment(safeName(full_name))) {
        return std::nullopt;
    }
    const std::string path = getLocalPath(tenant_id, full_name);
    if (!isBelow(fs::path(path).lexically_normal(),
                 fs::path(config_.storage_path).lexically_normal())) {
        return std::nullopt;
    }
    // A tenant directory that is a link to elsewhere would carry the working copy out.
    std::error_code error;
    // The weak form is needed because the working copy, and perhaps the tenant's folder, does not
    // exist before the first clone. It resolves links in the part that exists and keeps the rest
    // as written.
    const fs::path root = fs::weakly_canonical(config_.storage_path, error);
    const fs::path resolved = fs::weakly_canonical(path, error);
    if (error || !isBelow(resolved, root)) {
        return std::nullopt;
    }
    return path;
}

bool GitStorageManager::isDomainBlocked(const std::string& url) const {
    for (const std::string& entry : config_.blocked_domains) {
        if (url.find(entry) != std::string::npos) {
            return true;
        }
    }
    return false;
}

// Unlike getRepository, asking for the status does not count as an access. An unknown id gives
// Unknown.
RepoSyncStatus GitStorageManager::getSyncStatus(const std::string& id) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = repos_.find(id);
    return found == repos_.end() ? RepoSyncStatus::Unknown : found->second.sync_status;
}

// Returns a copy, so the caller holds nothing that points into the table once the lock is gone.
// Later changes to the record do not show in it.
std::optional<StoredRepo> GitStorageManager::getRepository(const std::string& id) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = repos_.find(id);
    if (found == repos_.end()) {
        return std::nullopt;
    }
    // Changed in memory only; the metadata file gets the new time when the record is next saved
    // for another reason.
    found->second.last_accessed = std::chrono::system_clock::now();
    return found->second;
}

// The table is keyed by id, so this walks the records. The name must match exactly as
// cloneUrlFullName produced it, "owner/name" without a final ".git".
std::optional<StoredRepo> GitStorageManager::getRepositoryByName(const std::string& tenant_id,
                                                                 const std::string& full_name) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& [id, repo] : repos_) {
        if (repo.tenant_id == tenant_id && repo.full_name == full_name) {
            repo.last_accessed = std::chrono::system_clock::now();
            return repo;
        }
    }
    return std::nullopt;
}

// Copies the tenant's records under the lock and leaves their access times as they are. A tenant
// without records gets an empty list.
std::vector<StoredRepo> GitStorageManager::listRepositories(const std::string& tenant_id) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<StoredRepo> result;
    for (const auto& [id, repo] : repos_) {
        if (repo.tenant_id == tenant_id) {
            result.push_back(repo);
        }
    }
    return result;
}

std::vector<StoredRepo> GitStorageManager::listAllRepositories() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<StoredRepo> result;
    for (const auto& [id, repo] : repos_) {
        result.push_back(repo);
    }
    return result;
}

// Answers true for an unknown id as well, so repeating a deletion is no error.
bool GitStorageManager::deleteRepository(const std::string& id) {
    deleteRepoInfo(id);
    return true;
}

void GitStorageManager::deleteRepoInfo(const std::string& id) {
    const SharedStateLock lock(mutex_);  // the folder and the record go together
    const auto found = repos_.find(id);
    if (found == repos_.end()) {
        return;
    }
    // Only the path computed from the record's own tenant and name is removed: a metadata file
    // cannot name another directory for removal.
    if (const auto path = confinedLocalPath(found->second.tenant_id, found->second.full_name)) {
        std::error_code ignored;
        fs::remove_all(*path, ignored);
    }
    repos_.erase(found);
}

// Sizes and file counts are the figures stored in the records, as last measured by updateRepoSize,
// so the call walks no files.
nlohmann::json GitStorageManager::getStats() const {
    std::lock_guard<std::mutex> lock(mutex_);
    int64_t size = 0;
    int64_t files = 0;
    nlohmann::json per_tenant = nlohmann::json::object();
    for (const auto& [id, repo] : repos_) {
        size += repo.size_bytes;
        files += repo.file_count;
        // The default of 0 starts the count at a tenant's first record, so two records of one
        // tenant go 0, 1, 2.
        per_tenant[repo.tenant_id] = per_tenant.value(repo.tenant_id, 0) + 1;
    }
    return {{"total_repos", repos_.size()},
            {"total_size_bytes", size},
            {"total_files", files},
            {"repos_per_tenant", per_tenant},
            {"active_clones", active_clones_.load()},
            {"config", config_.toJson()}};
}

// Gives the tenant's totals next to its limits. Clones still running are not in the count,
// although cloneRepository includes them when it tests the quota. A tenant without records gets
// zeros.
nlohmann::json GitStorageManager::getTenantUsage(const std::string& tenant_id) const {
    std::lock_guard<std::mutex> lock(mutex_);
    int64_t count = 0;
    int64_t size = 0;
    int64_t files = 0;
    for (const auto& [id, repo] : repos_) {
        if (repo.tenant_id == tenant_id) {
            ++count;
            size += repo.size_bytes;
            files += repo.file_count;
        }
    }
    return {{"tenant_id", tenant_id},
            {"repos", count},
            {"size_bytes", size},
            {"files", files},
            {"max_repos", config_.max_repos_per_tenant},
            {"max_size_bytes", config_.max_storage_per_tenant}};
}

std::string GitStorageManager::generateRepoId() {
    return generateId(kRepoIdPrefix);
}

// Changes the record passed in and saves nothing; that is left to the caller. The walk enters
// every directory, ".git" included. A new clone is measured before its metadata file is written,
// so that file first counts at the next sync.
void GitStorageManager::updateRepoSize(StoredRepo& repo) {
    // The walk every tree walk of tenant data takes: links are never followed (a link is no file
    // of the working copy, whatever it points to, and a dangling one is passed over), and a tree
    // deeper than kMaxWalkDepth ends it. A walk that ends early keeps the figures there were.
    const UniqueFd dir(::open(repo.local_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir.valid()) {
        return;
    }
    int64_t size = 0;
    int64_t count = 0;
    const bool walked = walkTree(dir.get(), "", [&size, &count](const WalkEntry& entry) {
        if (S_ISDIR(entry.info.st_mode)) {
            return WalkAction::kDescend;
        }
        if (S_ISREG(entry.info.st_mode)) {
            size += static_cast<int64_t>(entry.info.st_size);
            ++count;
        }
        return WalkAction::kNext;
    });
    if (!walked) {
        return;
    }
    // Both figures are set together, after a complete walk, so a record does not mix a new size
    // with an old count.
    repo.size_bytes = size;
    repo.file_count = count;
}

// Writes the record into its own working copy. A write that fails is not reported: the table then
// holds newer values than the file until a later save succeeds.
void GitStorageManager::saveRepoInfo(const StoredRepo& repo) {
    std::string text;
    try {
        text = repo.toJson().dump(kJsonIndent);
    } catch (const nlohmann::json::exception&) {
        return;  // invalid UTF-8: the old file stays whole
    }
    std::string ignored;
    replaceFileAtomically(repo.local_path + "/" + kRepoMetadataFileName, text, false, &ignored);
}

// Reads two levels, tenant folders and the repository folders in them, and takes a record wherever
// a metadata file can be read. The records are added to the table, and one with an id already
// present replaces the earlier one.
void GitStorageManager::loadRepositories() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::error_code error;
    fs::directory_iterator tenants(config_.storage_path, error);
    if (error) {
        return;
    }
    // The root is resolved in the same way as each record's path below. If only one side had its
    // links resolved, good records under a linked storage folder would not compare as below it.
    const fs::path root = fs::weakly_canonical(config_.storage_path, error);
    for (auto end = fs::directory_iterator(); tenants != end; tenants.increment(error)) {
        if (error) {
            return;
        }
        std::error_code entry_error;
        if (!tenants->is_directory(entry_error)) {
            continue;
        }
        // One unreadable tenant directory does not stop the others.
        fs::directory_iterator repos(tenants->path(), entry_error);
        for (; !entry_error && repos != end; repos.increment(entry_error)) {
            std::error_code repo_error;
            if (!repos->is_directory(repo_error)) {
                continue;
            }
            const fs::path candidate = repos->path() / kRepoMetadataFileName;
            std::ifstream in(candidate, std::ios::binary);
            if (!in) {
                continue;
            }
            try {
                // A file that is malformed or over the parser's bounds throws, and the catch skips
                // that folder alone, so one bad record does not keep the others from loading.
                const StoredRepo repo = StoredRepo::fromJson(parseBoundedJson(in));
                // A record that would send readers or deletion outside the storage root is
                // not taken.
                const fs::path place = fs::weakly_canonical(repo.local_path, repo_error);
                if (repo_error || !isSafeSegment(repo.tenant_id) || !isBelow(place, root)) {
                    continue;
                }
                repos_[repo.id] = repo;
            } catch (const std::exception&) {
                continue;
            }
        }
    }
}

// Like getRepository, but leaves last_accessed alone.
std::optional<StoredRepo> GitStorageManager::findCopy(const std::string& id) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = repos_.find(id);
    if (found == repos_.end()) {
        return std::nullopt;
    }
    return found->second;
}

// Runs git in the given folder. Commands that talk to the remote pass its URL, so that the
// credentials in it reach git through the options; commands that stay local pass none.
korvax::git::GitCommandResult GitStorageManager::execGit(const std::string& repo_path,
                                                         const std::vector<std::string>& args,
                                                         int timeout_seconds,
                                                         const std::string* remote_url) const {
    korvax::git::GitRunOptions options;
    options.directory = repo_path;
    options.timeout_seconds = timeout_seconds;
    if (remote_url != nullptr) {
        options.remote_url = *remote_url;
        const korvax::data::UrlCredentials credentials =
            korvax::data::splitUrlCredentials(*remote_url);
        // A user name without a password is not split off here; it stays in the address, as
        // cloneRepository also assumes.
        if (!credentials.password.empty()) {
            options.username = credentials.user;
            options.password = credentials.password;
        }
    }
    // Adds to the network protocols and does not replace them: with the flag set, https and file
    // addresses both work.
    if (allow_file_protocol_) {
        options.allowed_protocols = std::string(korvax::git::kGitNetworkProtocols) + ":file";
    }
    return korvax::git::runGit(args, options);
}

// Expands "alias:owner/repo". For "work:acme/app" the resolver is asked for "work", "acme" and
// "app". Anything it does not know comes back unchanged, so "git@host:acme/app", whose prefix is
// "git@host", passes through. forge_id is written only when the resolver finds an address.
std::string GitStorageManager::resolveShortUrl(const std::string& url, std::string& forge_id) {
    const std::size_t colon = url.find(':');
    if (colon == std::string::npos || colon == 0) {
        return url;
    }
    const std::string prefix = url.substr(0, colon);
    const std::string rest = url.substr(colon + 1);
    // These prefixes are taken as URL schemes before the resolver is asked, so a forge with such
    // an alias cannot be reached through the short form.
    if (prefix == "https" || prefix == "http" || prefix == "ssh" || prefix == "git" || !resolver_) {
        return url;
    }
    const std::size_t slash = rest.find('/');
    // Split at the first "/": "work:group/sub/app" gives owner "group" and repository "sub/app".
    // Without a slash the owner is empty and the whole rest is the repository.
    const std::string owner = slash == std::string::npos ? "" : rest.substr(0, slash);
    const std::string repo = slash == std::string::npos ? rest : rest.substr(slash + 1);
    const std::optional<ForgeCloneAddress> address = resolver_(prefix, owner, repo);
    if (!address) {
        return url;
    }
    forge_id = address->forge_id;
    return address->clone_url;
}

bool GitStorageManager::isProtocolAllowed(const std::string& url) const {
    // The one check of clone addresses, which the repository routes apply when a record is made.
    return korvax::data::cloneUrlError(url, allow_file_protocol_).empty();
}

// Gives callers with the same key the same mutex for as long as one of them holds it. The map
// keeps weak pointers, so a caller must keep the returned pointer until it has unlocked.
std::shared_ptr<std::mutex> GitStorageManager::cloneLockFor(const std::string& key) {
    const SharedStateLock lock(clone_locks_mutex_);
    // Drops the entries nobody holds any more, so the map does not grow with each repository ever
    // cloned.
    for (auto it = clone_locks_.begin(); it != clone_locks_.end();) {
        it = it->second.expired() ? clone_locks_.erase(it) : std::next(it);
    }
    std::shared_ptr<std::mutex> existing = clone_locks_[key].lock();
    if (!existing) {
        existing = std::make_shared<std::mutex>();
        clone_locks_[key] = existing;
    }
    return existing;
}

std::optional<StoredRepo> GitStorageManager::cloneFromUrl(const std::string& tenant_id,
                                                          const std::string& url,
                                                          const std::string& branch) {
    CloneRequest request;
    request.tenant_id = tenant_id;
    request.url = url;
    request.branch = branch;
    return cloneRepository(request);
}

// Writes the short form that resolveShortUrl takes apart again, so both ways of cloning go through
// the same checks.
std::optional<StoredRepo> GitStorageManager::cloneFromForge(const std::string& tenant_id,
                                                            const std::string& forge_alias,
                                                            const std::string& repo,
                                                            const std::string& branch) {
    return cloneFromUrl(tenant_id, forge_alias + ":" + repo, branch);
}

// Returns the new record, or the existing one if this tenant already has the repository. Every
// refusal and failure gives nothing, without a reason. The steps depend on their order: take a
// slot, resolve and check the address, wait for the repository's lock, clone aside, rename, then
// record.
std::optional<StoredRepo> GitStorageManager::cloneRepository(const CloneRequest& request) {
    if (!isSafeSegment(request.tenant_id)) {
        return std::nullopt;
    }
    // Copied before a slot is taken: once it is, nothing may stop before it is sure to go back.
    std::string tenant = request.tenant_id;
    // Quota, counting clones of the tenant that are still running.
    {
        const SharedStateLock lock(mutex_);
        // Example: with a limit of 5, three records and two running clones give 5 <= 5, and the
        // request is refused. Without the running ones, parallel requests could all pass the test
        // and overshoot the limit.
        int64_t count = pending_clones_[request.tenant_id];
        for (const auto& [id, repo] : repos_) {
            count += repo.tenant_id == request.tenant_id ? 1 : 0;
        }
        if (config_.max_repos_per_tenant <= count) {
            return std::nullopt;
        }
        // Concurrency: test and take a slot in one step.
        if (config_.max_concurrent_clones <= active_clones_.load()) {
            return std::nullopt;
        }
        // Both counters go up after both tests have passed and under the same lock, so a refused
        // request has nothing to give back.
        ++active_clones_;
        ++pending_clones_[request.tenant_id];
    }
    // Gives the slot back on every way out, exceptions included. It is declared before the other
    // guards and so is destroyed after them. Its destructor locks mutex_, so nothing at function
    // level may still hold that mutex; the later locks therefore sit in blocks of their own.
    struct Release {
        GitStorageManager* self;
        std::string tenant;
        ~Release() {
            const SharedStateLock lock(self->mutex_);
            --self->active_clones_;
            if (--self->pending_clones_[tenant] <= 0) {
                self->pending_clones_.erase(tenant);
            }
        }
    } release{this, std::move(tenant)};

    std::string forge_id = request.forge_id;
    // Resolved before the checks, so the blocked domains and the protocol rule apply to the
    // address git will really use and not to an alias.
    const std::string url = resolveShortUrl(request.url, forge_id);
    if (isDomainBlocked(url) || !isProtocolAllowed(url) ||
        !korvax::git::isSafeGitOperand(request.branch)) {
        return std::nullopt;
    }
    const std::optional<std::string> found_name = cloneUrlFullName(url);
    if (!found_name) {
        return std::nullopt;
    }
    const std::string full_name = *found_name;
    const std::optional<std::string> local_path = confinedLocalPath(request.tenant_id, full_name);
    if (!local_path) {
        return std::nullopt;
    }

    // Clones of one repository of one tenant run one after the other; a later one finds the
    // record of the first.
    const std::shared_ptr<std::mutex> repo_lock = cloneLockFor(request.tenant_id + "/" + full_name);
    std::lock_guard<std::mutex> serial(*repo_lock);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& [id, repo] : repos_) {
            if (repo.tenant_id == request.tenant_id && repo.full_name == full_name) {
                return repo;
            }
        }
    }
    // safeName leaves no "/" in the folder name, so the parent is the tenant's own folder. The
    // temporary folder is made there too, which lets the rename further down move the finished
    // copy in one step.
    const fs::path tenant_dir = fs::path(*local_path).parent_path();
    std::error_code error;
    fs::create_directories(tenant_dir, error);
    if (error) {
        return std::nullopt;
    }
    std::string temp = (tenant_dir / (std::string(kCloneTempPrefix) + "XXXXXX")).string();
    // mkdtemp writes the chosen name over the X's in the string itself, so from here temp holds
    // the real path. git accepts the folder as a target because it exists but is empty.
    if (mkdtemp(temp.data()) == nullptr) {
        return std::nullopt;
    }
    // Whatever ends this clone before its copy is in place (a refusal at any allocation
    // included) leaves nothing of what it made.
    struct TempClone {
        // A reference, so temp must outlive this guard; it does, being declared first.
        const std::string& path;
        bool placed = false;
        ~TempClone() {
            if (!placed) {
                std::error_code ignored;
                fs::remove_all(path, ignored);
            }
        }
    } temp_clone{temp};
    std::vector<std::string> args = {"clone"};
    // A shallow request without a depth gets depth 1, and a depth of 5 gets 5 even without the
    // shallow flag. With neither, the whole history is cloned.
    if (request.shallow || request.depth >= 1) {
        args.push_back("--depth");
        args.push_back(std::to_string(request.depth < 1 ? 1 : request.depth));
    }
    // Without a branch git checks out the remote's default one, which is asked for after the
    // clone.
    if (!request.branch.empty()) {
        args.push_back("--branch");
        args.push_back(request.branch);
    }
    // A password written in the address reaches git through the askpass helper, and the address
    // git keeps in the working copy's configuration holds none. (A user name alone may be a
    // token too, but git offers no way to ask for it: such an address is used as given.)
    const korvax::data::UrlCredentials credentials = korvax::data::splitUrlCredentials(url);
    const bool by_askpass = !credentials.password.empty();
    // Ends the options, so an address that starts with a dash is not read as one.
    args.push_back("--");
    args.push_back(by_askpass ? credentials.url : url);
    args.push_back(temp);
    // The full url goes to execGit, which takes the password from it; the argument list holds the
    // stripped address.
    const korvax::git::GitCommandResult cloned =
        execGit(tenant_dir.string(), args, config_.clone_timeout_seconds, &url);
    // A clone that failed, or a place already taken, leaves nothing of what this clone made.
    if (cloned.exit_code != 0) {
        return std::nullopt;
    }
    // The copy in place is the request's change, which its record must name: from here the
    // request is answered for it and kept to the end, never stopped between the two (a copy
    // without a record takes the place its retry would clone into).
    noteChangeStored();
    fs::rename(temp, *local_path, error);
    if (error) {
        return std::nullopt;
    }
    // From here the temporary name is free again, and a clone of another repository of the tenant
    // could be given it. The guard must not remove that folder.
    temp_clone.placed = true;

    std::string default_branch = request.branch;
    if (default_branch.empty()) {
        // git prints the branch name with a line end, which trimTrailing takes off.
        const korvax::git::GitCommandResult head =
            execGit(*local_path, {"rev-parse", "--abbrev-ref", "HEAD"}, kGitStepTimeoutSeconds);
        default_branch = head.exit_code == 0 ? trimTrailing(head.output) : kDefaultBranch;
    }
    StoredRepo repo;
    repo.id = generateRepoId();
    repo.tenant_id = request.tenant_id;
    repo.forge_id = forge_id;
    repo.full_name = full_name;
    // Kept with its credentials, because syncRepository reads them from the record when it fetches
    // and pulls.
    repo.clone_url = url;
    repo.local_path = *local_path;
    repo.default_branch = default_branch;
    repo.sync_status = RepoSyncStatus::Synced;
    const auto now = std::chrono::system_clock::now();
    repo.cloned_at = now;
    repo.last_synced = now;
    repo.last_accessed = now;
    repo.metadata = request.metadata;
    repo.auto_sync = request.auto_sync;
    updateRepoSize(repo);
    // The table and the record's file change together.
    const SharedStateChange change;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        repos_[repo.id] = repo;
    }
    saveRepoInfo(repo);
    return repo;
}

// Works in three steps: marks the record and copies it under the lock, runs git on the copy
// without the lock, then stores the outcome. True means the fetch succeeded; the record's status
// says whether the copy is now level with the remote.
bool GitStorageManager::syncRepository(const std::string& id) {
    std::optional<StoredRepo> copy;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto found = repos_.find(id);
        if (found == repos_.end()) {
            return false;
        }
        found->second.sync_status = RepoSyncStatus::Syncing;
        copy = found->second;
    }
    // The remote's credentials come from the record, never from the working copy.
    const korvax::git::GitCommandResult fetch =
        execGit(copy->local_path, {"fetch", "--all"}, kGitStepTimeoutSeconds, &copy->clone_url);
    if (fetch.exit_code != 0) {
        std::lock_guard<std::mutex> lock(mutex_);
        // Looked up again, because the record may have been deleted while git ran and the earlier
        // iterator would then be invalid.
        const auto found = repos_.find(id);
        if (found != repos_.end()) {
            found->second.sync_status = RepoSyncStatus::Error;
            // git's message may quote the remote's URL, credentials and all.
            found->second.sync_error = maskUrlCredentialsInText(fetch.output);
        }
        return false;
    }
    const korvax::git::GitCommandResult status =
        execGit(copy->local_path, {"status", "--porcelain", "-b"}, kGitStepTimeoutSeconds);
    RepoSyncStatus state = parseSyncStatus(status.output);
    // Pulls only when the copy is purely behind. With --ff-only git refuses rather than making a
    // merge commit, and a refused pull leaves the status at Behind.
    if (state == RepoSyncStatus::Behind) {
        const korvax::git::GitCommandResult pull = execGit(
            copy->local_path, {"pull", "--ff-only"}, kGitStepTimeoutSeconds, &copy->clone_url);
        state = pull.exit_code == 0 ? RepoSyncStatus::Synced : RepoSyncStatus::Behind;
    }
    const SharedStateLock lock(mutex_);
    const auto found = repos_.find(id);
    if (found != repos_.end()) {
        // A message left by an earlier failed sync no longer applies.
        found->second.sync_error.clear();
        found->second.sync_status = state;
        found->second.last_synced = std::chrono::system_clock::now();
        updateRepoSize(found->second);
        saveRepoInfo(found->second);
    }
    return true;
}

// Collects the ids first, because syncRepository locks mutex_ itself and would block if it were
// called with the lock held. A repository deleted in between is passed over by its own lookup.
void GitStorageManager::syncAllForTenant(const std::string& tenant_id) {
    std::vector<std::string> ids;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& [id, repo] : repos_) {
            if (repo.tenant_id == tenant_id) {
                ids.push_back(id);
            }
        }
    }
    for (const std::string& id : ids) {
        syncRepository(id);
    }
}

// Waits first and syncs afterwards, so nothing is fetched until one whole interval after the
// start. The interval is read anew on every round.
void GitStorageManager::syncThread() {
    while (running_) {
        {
            std::unique_lock<std::mutex> lock(wake_mutex_);
            if (config_.auto_sync_interval_minutes <= 0) {
                // Automatic synchronisation is off: wait for the stop only.
                wake_.wait(lock, [this] { return !running_; });
            } else {
                // The condition keeps a spurious wake-up from starting a sync early: the wait ends
                // when the time is up or a stop is asked for.
                wake_.wait_for(lock, std::chrono::minutes(config_.auto_sync_interval_minutes),
                               [this] { return !running_; });
            }
        }
        // The wait also ends on a stop, and then no new round may begin.
        if (!running_) {
            return;
        }
        syncAutoRepositories();
    }
}

// Syncs the repositories marked for it, one after the other, and returns how many fetched
// successfully.
int GitStorageManager::syncAutoRepositories() {
    std::vector<std::string> ids;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& [id, repo] : repos_) {
            if (repo.auto_sync) {
                ids.push_back(id);
            }
        }
    }
    int synced = 0;
    for (const std::string& id : ids) {
        if (!running_) {
            break;  // stopped (or never started)
        }
        synced += syncRepository(id) ? 1 : 0;
    }
    return synced;
}

// Takes effect at the next round, since syncAutoRepositories reads the flags anew each time. The
// file is saved under the same lock, so no other change to the table comes between the two.
bool GitStorageManager::setAutoSync(const std::string& id, bool enabled) {
    const SharedStateLock lock(mutex_);
    const auto found = repos_.find(id);
    if (found == repos_.end()) {
        return false;
    }
    found->second.auto_sync = enabled;
    saveRepoInfo(found->second);
    return true;
}

// Merges and does not replace: {"a": "1"} updated with {"b": "2"} holds both. Keys that are not in
// the argument keep their values, so a key cannot be removed this way.
bool GitStorageManager::updateMetadata(const std::string& id,
                                       const std::map<std::string, std::string>& metadata) {
    const SharedStateLock lock(mutex_);
    const auto found = repos_.find(id);
    if (found == repos_.end()) {
        return false;
    }
    for (const auto& [key, value] : metadata) {
        found->second.metadata[key] = value;
    }
    saveRepoInfo(found->second);
    return true;
}

// Changes the working copy alone; the record's default_branch stays as it was. False covers an
// unknown id, a refused branch name and a failed checkout.
bool GitStorageManager::checkoutBranch(const std::string& id, const std::string& branch) {
    const std::optional<std::string> tree = workingTreeOf(id);
    if (!tree || !korvax::git::isSafeGitOperand(branch)) {
        return false;
    }
    // The "--" after the branch makes git read it as a revision, never as paths.
    return execGit(*tree, {"checkout", branch, "--"}, kGitStepTimeoutSeconds).exit_code == 0;
}

std::vector<korvax::git::Branch> GitStorageManager::getBranches(const std::string& id) {
    const std::optional<std::string> tree = workingTreeOf(id);
    if (!tree) {
        return {};
    }
    // Local and remote-tracking branches, one line each, such as "main|a1b2c3d|*". The last field
    // is "*" for the branch checked out and a blank for the others.
    const korvax::git::GitCommandResult result =
        execGit(*tree, {"branch", "-a", "--format=%(refname:short)|%(objectname:short)|%(HEAD)"},
                kGitStepTimeoutSeconds);
    return result.exit_code == 0 ? parseBranches(result.output)
                                 : std::vector<korvax::git::Branch>{};
}

std::vector<korvax::git::Commit> GitStorageManager::getCommits(const std::string& id,
                                                               const std::string& branch,
                                                               int limit) {
    const std::optional<std::string> tree = workingTreeOf(id);
    if (!tree || !korvax::git::isSafeGitOperand(branch)) {
        return {};
    }
    // Each line holds hash, author name, e-mail, time in Unix seconds and subject. The subject
    // comes last, so a "|" in it does not shift the fields before it. The branch stands between
    // --end-of-options and "--", so git reads it neither as an option nor as a path.
    const korvax::git::GitCommandResult result =
        execGit(*tree,
                {"log", "-n", std::to_string(limit), "--pretty=format:%H|%an|%ae|%at|%s",
                 "--end-of-options", branch, "--"},
                kGitStepTimeoutSeconds);
    return result.exit_code == 0 ? parseCommits(result.output) : std::vector<korvax::git::Commit>{};
}

// The path follows "--", so a file name that starts with a dash is still read as a file. An
// unknown id and a failed git command both give an empty array.
nlohmann::json GitStorageManager::getBlame(const std::string& id, const std::string& path) {
    const std::optional<std::string> tree = workingTreeOf(id);
    if (!tree) {
        return nlohmann::json::array();
    }
    const korvax::git::GitCommandResult result =
        execGit(*tree, {"blame", "--porcelain", "--", path}, kGitStepTimeoutSeconds);
    return result.exit_code == 0 ? parseBlame(result.output) : nlohmann::json::array();
}

// Both ends are checked before git runs. An empty result can mean no differences, an unknown id, a
// refused operand or a failed command; the caller cannot tell these apart.
std::string GitStorageManager::getDiff(const std::string& id, const std::string& from,
                                       const std::string& to) {
    const std::optional<std::string> tree = workingTreeOf(id);
    if (!tree || !korvax::git::isSafeGitOperand(from) || !korvax::git::isSafeGitOperand(to)) {
        return {};
    }
    const korvax::git::GitCommandResult result =
        execGit(*tree, {"diff", "--end-of-options", from, to, "--"}, kGitStepTimeoutSeconds);
    return result.exit_code == 0 ? result.output : std::string();
}

}  // namespace korvax::data
