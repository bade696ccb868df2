#include "storage/filesystem_backend.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <initializer_list>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <shared_mutex>
#include <stdexcept>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/bounded_json.h"
#include "common/memory_account.h"
#include "common/resource_shortage.h"
#include "storage/atomic_file.h"
#include "storage/checksum.h"
#include "storage/confined_tree.h"
#include "storage/storage_paths.h"

namespace korvax::data {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr const char* kSidecarSuffix = ".meta";
constexpr const char* kFallbackContentType = "application/octet-stream";
// The fixed areas of every tenant directory, in the order they are created.
constexpr const char* kTenantAreas[] = {"swarms", "artifacts", "sessions", "uploads"};
// Longest name of one directory entry on Linux filesystems.
constexpr size_t kMaxNameBytes = NAME_MAX;
// Indent of the JSON sidecar files.
constexpr int kSidecarIndent = 2;
// Largest sidecar read or written. A larger ".meta" file (made by other means) describes nothing.
constexpr size_t kMaxSidecarBytes = 1 << 20;
// Permissions of folders the backend makes, before the umask.
constexpr mode_t kFolderMode = 0777;
// Permissions of files a folder copy makes, before the umask.
constexpr mode_t kFileMode = 0666;
// Whether an acknowledged change waits for the disk: file data is flushed before it is renamed
// into place and the folder after, so a write answered as done survives a power failure.
constexpr bool kSyncChanges = true;
// Sidecar key naming the data file it was written with (inode and modification time).
constexpr const char* kFileIdentityKey = "file_identity";

// Links a tenant made inside its own folder are followed, by reads and writes alike; one that
// leads out of the folder, dangles or loops is nothing there (confined_tree.h).
constexpr LinkRule kFollowLinks = LinkRule::kFollowInside;

const std::string kInvalidTenantError = "Invalid tenant id: ";
const std::string kPathNotFound = "Path not found: ";
const std::string kFileNotFound = "File not found: ";
const std::string kSourceNotFound = "Source path not found: ";
const std::string kOpenForWriting = "Failed to open file for writing: ";
const std::string kTreeTooDeep =
    "Folder tree deeper than " + std::to_string(kMaxWalkDepth) + " levels";

// The order of a listing: folders first, then by name.
bool listingOrder(const FileEntry& a, const FileEntry& b) {
    if (a.is_directory != b.is_directory) {
        return a.is_directory;
    }
    return a.name < b.name;
}

// The order of a listing of a whole tree: that of a folder's, entries of the same kind and
// name (in different folders) by their paths.
bool treeListingOrder(const FileEntry& a, const FileEntry& b) {
    if (a.is_directory != b.is_directory || a.name != b.name) {
        return listingOrder(a, b);
    }
    return a.path < b.path;
}

// What the window of a folder's listing is chosen by: an entry's kind and name.
struct ListedName {
    bool is_directory;
    std::string name;
};

bool listedNameOrder(const ListedName& a, const ListedName& b) {
    if (a.is_directory != b.is_directory) {
        return a.is_directory;
    }
    return a.name < b.name;
}

// Whether a path the API is asked to make goes deeper than a walk may descend.
bool isTooDeep(const std::string& relative) {
    return std::count(relative.begin(), relative.end(), '/') >= kMaxWalkDepth;
}

bool endsWith(const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() &&
           text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Whether a failed resolution means "nothing of the tenant's there": missing, a file where a
// folder was expected, a link on the way (never followed), a name too long.
bool isNotThere(int error) {
    return error == ENOENT || error == ENOTDIR || error == ELOOP || error == EXDEV ||
           error == ENAMETOOLONG;
}

// "<what> <given path>: <reason>" — never a path on the server.
std::string failureText(const std::string& what, const std::string& given_path, int error) {
    return what + " " + given_path + ": " + std::strerror(error);
}

TimePoint modificationTimeOf(const struct stat& info) {
    return TimePoint(std::chrono::duration_cast<TimePoint::duration>(
        std::chrono::seconds(info.st_mtim.tv_sec) +
        std::chrono::nanoseconds(info.st_mtim.tv_nsec)));
}

// What ties a sidecar to the one replacement of its data file it was written with: a later
// replacement is a new inode, and so is a file restored or copied by other means.
std::string fileIdentity(const struct stat& info) {
    return std::to_string(info.st_ino) + ":" + std::to_string(info.st_mtim.tv_sec) + "." +
           std::to_string(info.st_mtim.tv_nsec);
}

std::string withoutTrailingSlashes(std::string path) {
    while (!path.empty() && path.back() == '/') {
        path.pop_back();
    }
    return path;
}

// Reads all of an open file, up to max_bytes; nullopt when it is larger or cannot be read.
std::optional<std::string> readAllBounded(int fd, size_t max_bytes) {
    struct stat info {};
    if (::fstat(fd, &info) != 0 || info.st_size < 0 ||
        static_cast<uint64_t>(info.st_size) > max_bytes) {
        return std::nullopt;
    }
    std::string text(static_cast<size_t>(info.st_size), '\0');
    if (!readAt(fd, 0, &text)) {
        return std::nullopt;
    }
    return text;
}

// The sidecar text of `name` in dir_fd: only a regular file (never a link, which could lead
// anywhere) no larger than kMaxSidecarBytes.
std::optional<std::string> readSidecarText(int dir_fd, const std::string& name) {
    struct stat info {};
    const UniqueFd sidecar = openRegularFileAt(dir_fd, name + kSidecarSuffix, &info);
    if (!sidecar.valid()) {
        return std::nullopt;
    }
    return readAllBounded(sidecar.get(), kMaxSidecarBytes);
}

bool isRegularSidecarAt(int dir_fd, const std::string& name) {
    struct stat info {};
    return statEntry(dir_fd, name + kSidecarSuffix, &info) && S_ISREG(info.st_mode);
}

// Whether a sidecar document describes the data file open as data_fd: the size it records (when
// it records one) is the file's, and either it was written with this very file or its checksum
// is the file's. whole_data, when given, is the file's content, which spares reading it again.
// *by_checksum, when given, tells whether the checksum had to decide.
bool sidecarDescribes(const json& doc, int data_fd, const struct stat& data_info,
                      const std::string* whole_data, bool* by_checksum = nullptr) {
    if (auto it = doc.find("size");
        it != doc.end() && it->is_number_unsigned() &&
        it->get<uint64_t>() != static_cast<uint64_t>(data_info.st_size)) {
        return false;
    }
    if (auto it = doc.find(kFileIdentityKey);
        it != doc.end() && it->is_string() && it->get<std::string>() == fileIdentity(data_info)) {
        return true;
    }
    const auto it = doc.find("checksum");
    if (it == doc.end() || !it->is_string()) {
        return true;  // nothing it could disagree with
    }
    const std::optional<std::string> actual =
        whole_data != nullptr ? std::optional<std::string>(sha256Hex(*whole_data))
                              : sha256HexOfFile(data_fd);
    if (by_checksum != nullptr) {
        *by_checksum = true;
    }
    return actual && *actual == it->get<std::string>();
}

// Merges the sidecar of a file into its entry: content type, checksum and metadata, each only
// when present. A sidecar that does not describe the file's current content (a crash between
// the two replacements, a change made by other means) is ignored. True when the sidecar was
// merged on the strength of its checksum alone (it does not name this file yet). Throws the JSON
// layer's errors for a malformed sidecar.
bool mergeSidecar(const std::optional<std::string>& sidecar_text, int data_fd,
                  const struct stat& data_info, FileEntry& entry,
                  const std::string* whole_data = nullptr) {
    if (!sidecar_text) {
        return false;
    }
    const json doc = parseBoundedJson(*sidecar_text);
    bool by_checksum = false;
    if (!doc.is_object() || !sidecarDescribes(doc, data_fd, data_info, whole_data, &by_checksum)) {
        return false;
    }
    if (auto it = doc.find("content_type"); it != doc.end()) {
        entry.content_type = it->get<std::string>();
    }
    if (auto it = doc.find("checksum"); it != doc.end()) {
        entry.checksum = it->get<std::string>();
    }
    if (auto it = doc.find("metadata"); it != doc.end()) {
        entry.metadata = it->get<std::map<std::string, std::string>>();
    }
    return by_checksum;
}

// Folders whose entries a change made, flushed once the backend's mutex is released: the change
// is answered only after its folders reached the disk, but other changes need not wait for that.
class FolderFlushes {
  public:
    FolderFlushes() = default;
    FolderFlushes(const FolderFlushes&) = delete;
    FolderFlushes& operator=(const FolderFlushes&) = delete;

    void add(int dir_fd) {
        if (!kSyncChanges) {
            return;
        }
        UniqueFd copy(::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0));
        if (copy.valid()) {
            folders_.push_back(std::move(copy));
        } else {
            syncDirectory(dir_fd);  // no descriptor to spare: flushed at once instead
        }
    }
    void flush() {
        for (const UniqueFd& folder : folders_) {
            syncDirectory(folder.get());
        }
        folders_.clear();
    }

  private:
    std::vector<UniqueFd> folders_;
};

// Opens the folder a move or copy goes into (made when missing) for the sanitised path `to`;
// false with the error (naming the given path, after `failing`) in *error.
bool openDestination(int root_fd, const std::string& to, const std::string& given_path,
                     const std::string& failing, ParentDirectory* destination, std::string* error) {
    if (isTooDeep(to)) {
        *error = kTreeTooDeep + ": " + given_path;
        return false;
    }
    if (to.empty() || !openParentBelow(root_fd, to, true, destination, kFollowLinks)) {
        *error = to.empty() || isNotThere(errno) ? kPathNotFound + given_path
                                                 : failureText(failing, given_path, errno);
        return false;
    }
    return true;
}

// The name of a write's path hold: one for every spelling of the path ("a//b" is "a/b").
std::string pathHoldName(const std::string& tenant_id, const std::string& relative) {
    std::string name = tenant_id;
    for (const std::string& part : componentsOf(relative)) {
        name += '/';
        name += part;
    }
    return name;
}

FileEntry entryFor(const std::string& given_path) {
    FileEntry entry;
    entry.path = given_path;
    entry.name = lastPathComponent(given_path);
    return entry;
}

// Runs one file operation of a tenant: refuses an id that is not one safe path component, holds
// the backend's mutex exclusively when one is given, and reports anything thrown as a failed result
// whose text names no path on the server. A path holding a NUL byte is refused as well: the
// operating system would see only the text before it, not the path that was checked.
template <typename Body>
StorageResult runTenantOperation(
    const std::string& tenant_id,
    std::initializer_list<std::reference_wrapper<const std::string>> paths, FairSharedMutex* mutex,
    Body body) {
    StorageResult result;
    if (!isSafePathComponent(tenant_id)) {
        result.error = kInvalidTenantError + tenant_id;
        return result;
    }
    for (const std::string& path : paths) {
        if (path.find('\0') != std::string::npos) {
            result.error = "Invalid path: it holds a NUL byte";
            return result;
        }
    }
    std::unique_lock<FairSharedMutex> lock;
    if (mutex != nullptr) {
        lock = std::unique_lock<FairSharedMutex>(*mutex);
    }
    try {
        errno = 0;
        body(result);
        // An open refused for want of descriptors would otherwise read as a missing path (the
        // walk could not open a folder on the way): it is reported as what it is.
        const int error = errno;
        if (!result.success && noteIfResourceShortage(error)) {
            result = StorageResult{};
            result.error = resourceShortageText(error);
        }
    } catch (const fs::filesystem_error& e) {
        // Its text would quote the paths on the server; the reason alone is enough.
        noteIfResourceShortage(e);
        result = StorageResult{};
        result.error = e.code().message();
    } catch (const std::exception& e) {
        noteIfResourceShortage(e);
        result = StorageResult{};
        result.error = e.what();
    }
    return result;
}

}  // namespace

bool FilesystemBackend::initialize(const StorageServiceConfig& config) {
    try {
        base_path_ = config.base_path;
        if (!fs::exists(base_path_)) {
            fs::create_directories(base_path_);
        }
        for (const char* sub : {"/tenants", "/cluster", "/system"}) {
            const std::string dir = base_path_ + sub;
            if (!fs::exists(dir)) {
                fs::create_directory(dir);
            }
        }
        removeLeftoverTemporaries();
        std::cout << "[StorageService] Filesystem backend initialized at: " << base_path_
                  << std::endl;
        return true;
    } catch (const std::exception& e) {
        std::cerr << "[StorageService] Failed to initialize: " << e.what() << std::endl;
        return false;
    }
}

void FilesystemBackend::shutdown() {}

std::string FilesystemBackend::sanitizePath(const std::string& path) const {
    return sanitizeStoragePath(path);
}

std::string FilesystemBackend::tenantDirectory(const std::string& tenant_id) const {
    return base_path_ + "/tenants/" + tenant_id;
}

std::string FilesystemBackend::buildPath(const std::string& tenant_id,
                                         const std::string& path) const {
    return tenantDirectory(tenant_id) + "/" + sanitizePath(path);
}

UniqueFd FilesystemBackend::openTenantsFolder() const {
    return UniqueFd(::open((base_path_ + "/tenants").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

UniqueFd FilesystemBackend::openTenantRoot(const std::string& tenant_id, bool create) const {
    const UniqueFd tenants = openTenantsFolder();
    if (!tenants.valid()) {
        return UniqueFd();
    }
    // The tenant's folder itself must be a real folder, not a link to somewhere else.
    constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    UniqueFd root(::openat(tenants.get(), tenant_id.c_str(), kFlags));
    if (!root.valid() && errno == ENOENT && create) {
        if (::mkdirat(tenants.get(), tenant_id.c_str(), kFolderMode) == 0) {
            syncDirectory(tenants.get());
        }
        root = UniqueFd(::openat(tenants.get(), tenant_id.c_str(), kFlags));
    }
    return root;
}

std::string FilesystemBackend::getAbsolutePath(const std::string& tenant_id,
                                               const std::string& path) const {
    return buildPath(tenant_id, path);
}

bool FilesystemBackend::ensureParentDirs(const std::string& full_path) {
    std::error_code ec;
    const fs::path parent = fs::path(full_path).parent_path();
    if (parent.empty() || fs::exists(parent, ec)) {
        return !ec;
    }
    fs::create_directories(parent, ec);
    return !ec;
}

std::string FilesystemBackend::calculateChecksum(const std::string& bytes) const {
    return sha256Hex(bytes);
}

std::string FilesystemBackend::detectContentType(const std::string& path) const {
    static const std::unordered_map<std::string, std::string> kTypes = {
        {".json", "application/json"},
        {".txt", "text/plain"},
        {".html", "text/html"},
        {".css", "text/css"},
        {".js", "application/javascript"},
        {".xml", "application/xml"},
        {".pdf", "application/pdf"},
        {".png", "image/png"},
        {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},
        {".gif", "image/gif"},
        {".svg", "image/svg+xml"},
        {".zip", "application/zip"},
        {".gz", "application/gzip"},
        {".tar", "application/x-tar"},
        {".md", "text/markdown"},
        {".yaml", "application/x-yaml"},
        {".yml", "application/x-yaml"},
        {".csv", "text/csv"},
    };
    std::string ext = fs::path(lastPathComponent(path)).extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    auto it = kTypes.find(ext);
    return it == kTypes.end() ? kFallbackContentType : it->second;
}

bool FilesystemBackend::matchesPattern(const std::string& name, const std::string& pattern) const {
    if (pattern.empty()) {
        return true;
    }
    try {
        std::string expression;
        for (char c : pattern) {
            switch (c) {
                case '.':
                    expression += "\\.";
                    break;
                case '?':
                    expression += '.';
                    break;
                case '*':
                    expression += ".*";
                    break;
                default:
                    expression += c;
            }
        }
        const std::regex re(expression, std::regex::ECMAScript | std::regex::icase);
        return std::regex_match(name, re);
    } catch (const std::exception&) {
        return name.find(pattern) != std::string::npos;
    }
}

namespace {

// What one walk below a directory finds: regular files with their bytes (a sidecar's bytes count,
// the sidecar itself is no file), and directories. Links count as neither (their targets may lie
// anywhere), and the walk never descends into one.
struct TreeTally {
    int64_t bytes = 0;
    int64_t files = 0;
    int64_t directories = 0;
    // Bytes of the files below each direct member directory, by its name.
    std::map<std::string, int64_t> bytes_by_top;
    // The tree goes deeper than kMaxWalkDepth: what lies below was not counted.
    bool too_deep = false;
    bool stopped = false;  // the walk ended as its client had gone
};

// Walks the tree below the open folder once. A walk that cannot start finds nothing; one that
// breaks off keeps what it found so far. Never throws.
TreeTally tallyTree(int dir_fd, const StopCheck& stop = StopCheck()) {
    TreeTally tally;
    const bool walked = walkTreeForClient(
        dir_fd, "", stop,
        [&tally](const WalkEntry& entry) {
            if (S_ISDIR(entry.info.st_mode)) {
                ++tally.directories;
                return WalkAction::kDescend;
            }
            if (S_ISREG(entry.info.st_mode)) {
                // Sidecars take room but are no stored files: the count is the listings' count.
                if (!endsWith(entry.name, kSidecarSuffix)) {
                    ++tally.files;
                }
                tally.bytes += static_cast<int64_t>(entry.info.st_size);
                const size_t slash = entry.relative.find('/');
                if (slash != std::string::npos) {
                    tally.bytes_by_top[entry.relative.substr(0, slash)] +=
                        static_cast<int64_t>(entry.info.st_size);
                }
            }
            return WalkAction::kNext;
        },
        &tally.stopped);
    tally.too_deep = !walked && !tally.stopped && errno == ELOOP;
    return tally;
}

TreeTally tallyTreeAt(const std::string& dir_path) {
    const UniqueFd dir(::open(dir_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return dir.valid() ? tallyTree(dir.get()) : TreeTally{};
}

// Copies the open regular file into a new file `name` of dst_dir, which must not exist yet.
bool copyIntoNewFile(int source_fd, int dst_dir, const std::string& name) {
    const UniqueFd out(::openat(dst_dir, name.c_str(),
                                O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kFileMode));
    if (!out.valid()) {
        return false;
    }
    bool read_failed = false;
    if (!copyContents(source_fd, out.get(), &read_failed)) {
        return false;
    }
    return !kSyncChanges || ::fsync(out.get()) == 0;
}

// Copies the tree below src_dir into dst_dir (both open folders). Folders are merged, existing
// files never replaced (the copy stops there with EEXIST), links copied as links, anything that
// is neither left out. What was copied before a failure stays.
bool copyTree(int src_dir, int dst_dir) {
    std::vector<UniqueFd> targets;  // targets[d]: where the members of depth d + 1 go
    targets.emplace_back(::fcntl(dst_dir, F_DUPFD_CLOEXEC, 0));
    if (!targets.back().valid()) {
        return false;
    }
    return walkTree(
        src_dir, "",
        [&targets](const WalkEntry& entry) {
            const int into = targets[static_cast<size_t>(entry.depth - 1)].get();
            const mode_t mode = entry.info.st_mode;
            if (S_ISDIR(mode)) {
                if (::mkdirat(into, entry.name.c_str(), kFolderMode) != 0 && errno != EEXIST) {
                    return WalkAction::kStop;
                }
                UniqueFd made(::openat(into, entry.name.c_str(),
                                       O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
                if (!made.valid()) {
                    return WalkAction::kStop;
                }
                targets.resize(static_cast<size_t>(entry.depth));
                targets.push_back(std::move(made));
                return WalkAction::kDescend;
            }
            if (S_ISREG(mode)) {
                struct stat info {};
                const UniqueFd source = openRegularFileAt(entry.dir_fd, entry.name, &info);
                if (!source.valid()) {
                    return errno == ENOENT ? WalkAction::kNext : WalkAction::kStop;
                }
                return copyIntoNewFile(source.get(), into, entry.name) ? WalkAction::kNext
                                                                       : WalkAction::kStop;
            }
            if (S_ISLNK(mode)) {
                // Copied as a link: followed, it could bring a file from outside in.
                std::string target(PATH_MAX, '\0');
                const ssize_t n =
                    ::readlinkat(entry.dir_fd, entry.name.c_str(), target.data(), target.size());
                if (n < 0) {
                    return errno == ENOENT ? WalkAction::kNext : WalkAction::kStop;
                }
                target.resize(static_cast<size_t>(n));
                return ::symlinkat(target.c_str(), into, entry.name.c_str()) == 0
                           ? WalkAction::kNext
                           : WalkAction::kStop;
            }
            return WalkAction::kNext;
        },
        [&targets](const WalkEntry& entry) {
            const size_t level = static_cast<size_t>(entry.depth);
            if (kSyncChanges && level < targets.size()) {
                syncDirectory(targets[level].get());
            }
            targets.resize(level);
            return WalkAction::kNext;
        });
}

}  // namespace

int64_t FilesystemBackend::calculateDirectorySize(const std::string& dir_path) const {
    return tallyTreeAt(dir_path).bytes;
}

void FilesystemBackend::countFilesAndDirs(const std::string& dir_path, int64_t& file_count,
                                          int64_t& dir_count) const {
    const TreeTally tally = tallyTreeAt(dir_path);
    file_count = tally.files;
    dir_count = tally.directories;
}

void FilesystemBackend::removeLeftoverTemporaries() const {
    int64_t removed = 0;
    const UniqueFd base(::open(base_path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!base.valid()) {
        return;
    }
    walkTree(base.get(), "", [&removed](const WalkEntry& entry) {
        if (S_ISDIR(entry.info.st_mode)) {
            return WalkAction::kDescend;
        }
        if (S_ISREG(entry.info.st_mode) && isPendingFileName(entry.name) &&
            ::unlinkat(entry.dir_fd, entry.name.c_str(), 0) == 0) {
            ++removed;
        }
        return WalkAction::kNext;
    });
    if (removed > 0) {
        std::cout << "[StorageService] Removed " << removed
                  << " temporary files left by an interrupted write" << std::endl;
    }
}

bool FilesystemBackend::createTenantDirectory(const std::string& tenant_id) {
    if (!isSafePathComponent(tenant_id)) {
        std::cerr << "[StorageService] Failed to create tenant directory: " << kInvalidTenantError
                  << tenant_id << std::endl;
        return false;
    }
    std::lock_guard<FairSharedMutex> lock(mutex_);
    const UniqueFd root = openTenantRoot(tenant_id, true);
    bool ok = root.valid();
    for (const char* area : kTenantAreas) {
        if (ok && ::mkdirat(root.get(), area, kFolderMode) != 0 && errno != EEXIST) {
            ok = false;
        }
    }
    if (!ok) {
        std::cerr << "[StorageService] Failed to create tenant directory: " << tenant_id << ": "
                  << std::strerror(errno) << std::endl;
        return false;
    }
    if (kSyncChanges) {
        syncDirectory(root.get());
    }
    return true;
}

bool FilesystemBackend::deleteTenantDirectory(const std::string& tenant_id) {
    if (!isSafePathComponent(tenant_id)) {
        std::cerr << "[StorageService] Failed to delete tenant directory: " << kInvalidTenantError
                  << tenant_id << std::endl;
        return false;
    }
    std::lock_guard<FairSharedMutex> lock(mutex_);
    const UniqueFd tenants = openTenantsFolder();
    struct stat info {};
    if (tenants.valid() && !statEntry(tenants.get(), tenant_id, &info) && errno == ENOENT) {
        return true;
    }
    if (!tenants.valid() || !removeTreeAt(tenants.get(), tenant_id)) {
        std::cerr << "[StorageService] Failed to delete tenant directory: " << tenant_id << ": "
                  << std::strerror(errno) << std::endl;
        return false;
    }
    return true;
}

TenantUsage FilesystemBackend::getTenantUsage(const std::string& tenant_id) {
    return measureTenantUsage(tenant_id, StopCheck());
}

TenantUsage FilesystemBackend::measureTenantUsage(const std::string& tenant_id,
                                                  const StopCheck& stop) {
    TenantUsage usage;
    usage.tenant_id = tenant_id;
    if (!isSafePathComponent(tenant_id)) {
        return usage;
    }
    const UniqueFd root = openTenantRoot(tenant_id, false);
    if (!root.valid()) {
        return usage;
    }
    // One walk for every figure.
    const TreeTally tally = tallyTree(root.get(), stop);
    if (tally.stopped) {
        throw std::runtime_error(kListingStopped);
    }
    if (tally.too_deep) {
        // Bytes that were not counted must not slip past the quota.
        throw std::runtime_error(kTreeTooDeep);
    }
    usage.storage_used_bytes = tally.bytes;
    usage.file_count = tally.files;
    usage.directory_count = tally.directories;
    const auto area = [&tally](const char* name) {
        const auto it = tally.bytes_by_top.find(name);
        return it == tally.bytes_by_top.end() ? 0 : it->second;
    };
    usage.swarm_storage_bytes = area("swarms");
    usage.artifact_storage_bytes = area("artifacts");
    usage.upload_storage_bytes = area("uploads");
    usage.session_storage_bytes = area("sessions");
    return usage;
}

void FilesystemBackend::rememberSidecarFile(int dir_fd, const std::string& name,
                                            const struct stat& data_info,
                                            const std::string& sidecar_text) {
    std::lock_guard<FairSharedMutex> lock(mutex_);
    // Only while both are still what was verified: no write has replaced either meanwhile.
    struct stat now {};
    if (!statEntry(dir_fd, name, &now) || now.st_ino != data_info.st_ino ||
        now.st_mtim.tv_sec != data_info.st_mtim.tv_sec ||
        now.st_mtim.tv_nsec != data_info.st_mtim.tv_nsec ||
        readSidecarText(dir_fd, name) != sidecar_text) {
        return;
    }
    json doc = parseBoundedJsonOrDiscarded(sidecar_text);
    if (!doc.is_object()) {
        return;
    }
    doc[kFileIdentityKey] = fileIdentity(data_info);
    std::string error;
    // Not flushed: a sidecar that loses this again is only verified by its checksum once more.
    if (!replaceFileAtomicallyAt(dir_fd, name + kSidecarSuffix, doc.dump(kSidecarIndent), &error)) {
        std::cerr << "[StorageService] Cannot update a sidecar: " << error << std::endl;
    }
}

StorageResult FilesystemBackend::write(const std::string& tenant_id, const std::string& path,
                                       const std::string& data, const std::string& content_type,
                                       const Metadata& metadata) {
    return writeContent(tenant_id, path, data, -1, content_type, metadata);
}

StorageResult FilesystemBackend::writeFromFile(const std::string& tenant_id,
                                               const std::string& path, int data_file,
                                               const std::string& content_type,
                                               const Metadata& metadata) {
    return writeContent(tenant_id, path, std::string(), data_file, content_type, metadata);
}

StorageResult FilesystemBackend::writeContent(const std::string& tenant_id, const std::string& path,
                                              const std::string& data, int data_file,
                                              const std::string& content_type,
                                              const Metadata& metadata) {
    // Locks inside: writes of different files share the backend's mutex.
    return runTenantOperation(tenant_id, {path}, nullptr, [&](StorageResult& result) {
        const std::string relative = sanitizePath(path);
        const std::string open_error = kOpenForWriting + path;
        const NamedLocks::Hold same_path = path_holds_.acquire(pathHoldName(tenant_id, relative));
        std::shared_lock<FairSharedMutex> among_writes(mutex_);
        const UniqueFd root = openTenantRoot(tenant_id, true);
        if (!root.valid()) {
            result.error = "Failed to create parent directories";
            return;
        }
        if (relative.empty()) {
            result.error = open_error;  // the tenant's folder itself
            return;
        }
        if (isTooDeep(relative)) {
            result.error = kTreeTooDeep + ": " + path;
            return;
        }
        ParentDirectory parent;
        if (!openParentBelow(root.get(), relative, true, &parent, kFollowLinks)) {
            if (errno == ENOTDIR) {
                // The folder to write into is a file: the file cannot be opened; a file further
                // up: the folders cannot be made.
                const std::string folder = relative.substr(0, relative.rfind('/'));
                struct stat info {};
                const UniqueFd there = openBelow(root.get(), folder, O_PATH, kFollowLinks);
                result.error =
                    there.valid() && ::fstat(there.get(), &info) == 0 && !S_ISDIR(info.st_mode)
                        ? open_error
                        : "Failed to create parent directories";
            } else if (errno == ELOOP || errno == EXDEV) {
                result.error = kPathNotFound + path;  // a link on the way is never followed
            } else {
                result.error = "Failed to create parent directories";
            }
            return;
        }
        struct stat existing {};
        bool target_exists = statEntry(parent.dir.get(), parent.name, &existing);
        if (target_exists && S_ISLNK(existing.st_mode)) {
            // Written through, as a read reads through: the file the link leads to is replaced
            // (made where a link inside the folder points at nothing yet), the link stays.
            if (!resolveEntryBelow(root.get(), relative, &parent)) {
                result.error = kPathNotFound + path;
                return;
            }
            target_exists = statEntry(parent.dir.get(), parent.name, &existing);
        }
        const int dir = parent.dir.get();
        const std::string& name = parent.name;
        if (target_exists && S_ISDIR(existing.st_mode)) {
            result.error = open_error;
            return;
        }

        // The sidecar is written when the caller brings a content type or metadata. A rewrite
        // that brings neither removes the rewritten file's sidecar: its type and metadata
        // described the bytes being replaced, and the new file is one written without either.
        // A ".meta" file beside a path that holds no file yet is no sidecar of this data: without
        // a content type or metadata it is left alone.
        // A file whose name leaves no room for the sidecar's suffix (a record kept under the
        // longest id) is written without one when it would say only what the name says: no
        // metadata, and the content type detected from the name.
        const std::string sidecar_name = name + kSidecarSuffix;
        struct stat sidecar_info {};
        const bool anything_at_sidecar = statEntry(dir, sidecar_name, &sidecar_info);
        const bool had_sidecar = anything_at_sidecar && S_ISREG(sidecar_info.st_mode);
        const bool sidecar_fits = sidecar_name.size() <= kMaxNameBytes;
        const bool says_more_than_name =
            !metadata.empty() || (!content_type.empty() && content_type != detectContentType(path));
        const bool wants_sidecar =
            (!content_type.empty() || !metadata.empty()) && (sidecar_fits || says_more_than_name);
        const bool drops_sidecar =
            !wants_sidecar && had_sidecar && target_exists && S_ISREG(existing.st_mode);
        struct stat source_info {};
        if (data_file >= 0 && ::fstat(data_file, &source_info) != 0) {
            result.error = kOpenForWriting + path;
            return;
        }
        const int64_t size = data_file >= 0 ? static_cast<int64_t>(source_info.st_size)
                                            : static_cast<int64_t>(data.size());
        std::string checksum;
        if (data_file < 0) {
            checksum = calculateChecksum(data);
        } else if (const auto digest = sha256HexOfFile(data_file)) {
            checksum = *digest;
        } else {
            result.error = "Failed to read the data of " + path;
            result.system_failure = true;
            return;
        }
        const auto now = std::chrono::system_clock::now();
        json doc;
        if (wants_sidecar) {
            // Checked before anything changes, so the data is never replaced without its sidecar.
            if ((anything_at_sidecar && !had_sidecar) || !sidecar_fits) {
                result.error = open_error + kSidecarSuffix;
                return;
            }
            doc = json::object();
            doc["checksum"] = checksum;
            doc["content_type"] = content_type.empty() ? detectContentType(path) : content_type;
            doc["metadata"] = json::object();
            for (const auto& [key, value] : metadata) {
                doc["metadata"][key] = value;
            }
            doc["modified_at"] = toEpochMillis(now);
            doc["size"] = static_cast<uint64_t>(size);
            // Throws for text that is not valid UTF-8, before anything on disk is touched.
            if (doc.dump().size() > kMaxSidecarBytes) {
                result.error = "Content type and metadata too large for " + path;
                return;
            }
        }

        PendingFile pending_data;
        PendingFile sidecar_file;
        std::string error;
        const bool prepared =
            data_file < 0 ? pending_data.prepareAt(dir, name, data, kSyncChanges, &error)
                          : pending_data.prepareLinkAt(dir, name, data_file, kSyncChanges, &error);
        if (!prepared) {
            // A file that cannot be created keeps the plain message; a write that breaks off
            // midway says why.
            result.error = pending_data.createFailed() ? open_error : error;
            result.system_failure = !pending_data.createFailed();
            return;
        }
        // What the tenant's files grow by: the new data (and sidecar) less what they replace.
        int64_t usage_delta = size;
        if (target_exists && S_ISREG(existing.st_mode)) {
            usage_delta -= static_cast<int64_t>(existing.st_size);
        }
        if (wants_sidecar) {
            doc[kFileIdentityKey] = fileIdentity(pending_data.preparedInfo());
            const std::string sidecar_text = doc.dump(kSidecarIndent);
            usage_delta += static_cast<int64_t>(sidecar_text.size());
            if (had_sidecar) {
                usage_delta -= static_cast<int64_t>(sidecar_info.st_size);
            }
            if (!sidecar_file.prepareAt(dir, sidecar_name, sidecar_text, kSyncChanges, &error)) {
                result.error = sidecar_file.createFailed() ? open_error + kSidecarSuffix : error;
                result.system_failure = !sidecar_file.createFailed();
                return;
            }
        }
        // A crash between the two renames leaves a sidecar naming the old file: readers then
        // ignore it (sidecarDescribes), so data and sidecar of different writes never meet.
        if (!pending_data.commit(&error, false) ||
            (wants_sidecar && !sidecar_file.commit(&error, false))) {
            result.error = error;
            result.system_failure = true;
            return;
        }
        // Removed after the new data is in place: a crash in between leaves a sidecar naming the
        // old file, which readers ignore as well.
        if (drops_sidecar && ::unlinkat(dir, sidecar_name.c_str(), 0) == 0) {
            usage_delta -= static_cast<int64_t>(sidecar_info.st_size);
        }
        // The folder's flush keeps no other change waiting.
        among_writes.unlock();
        if (kSyncChanges) {
            syncDirectory(dir);
        }

        FileEntry entry = entryFor(path);
        entry.size_bytes = size;
        entry.content_type = content_type.empty() ? detectContentType(path) : content_type;
        entry.checksum = checksum;
        entry.created_at = now;
        entry.modified_at = now;
        entry.metadata = metadata;
        result.entry = std::move(entry);
        result.bytes_written = size;
        result.usage_delta = usage_delta;
        result.success = true;
    });
}

UniqueFd FilesystemBackend::openReadable(const std::string& tenant_id, const std::string& path,
                                         ParentDirectory* parent, struct stat* info,
                                         std::string* error) const {
    const std::string relative = sanitizePath(path);
    const UniqueFd root = openTenantRoot(tenant_id, false);
    if (!root.valid()) {
        *error = kFileNotFound + path;
        return UniqueFd();
    }
    if (relative.empty()) {
        *error = "Path is a directory: " + path;
        return UniqueFd();
    }
    if (!resolveEntryBelow(root.get(), relative, parent)) {
        *error = kFileNotFound + path;
        return UniqueFd();
    }
    // Only a regular file is content: a link, FIFO, socket or device is nothing to read. What
    // the entry is comes from the look the opening takes first (no second look of its own).
    info->st_mode = 0;
    UniqueFd file = openRegularFileAt(parent->dir.get(), parent->name, info);
    if (!file.valid()) {
        *error = (S_ISDIR(info->st_mode) ? "Path is a directory: " : kFileNotFound) + path;
    }
    return file;
}

void FilesystemBackend::mergeSidecarOf(const ParentDirectory& parent, int data_fd,
                                       const struct stat& data_info, FileEntry& entry,
                                       const std::string* whole_data) {
    mergeSidecarAt(parent.dir.get(), parent.name, data_fd, data_info, entry, whole_data);
}

void FilesystemBackend::mergeSidecarAt(int dir_fd, const std::string& name, int data_fd,
                                       const struct stat& data_info, FileEntry& entry,
                                       const std::string* whole_data) {
    const std::optional<std::string> sidecar = readSidecarText(dir_fd, name);
    if (mergeSidecar(sidecar, data_fd, data_info, entry, whole_data)) {
        rememberSidecarFile(dir_fd, name, data_info, *sidecar);
    }
}

void FilesystemBackend::mergeListedSidecar(int dir_fd, const std::string& name, FileEntry& entry) {
    if (!isRegularSidecarAt(dir_fd, name)) {
        return;  // the common case: nothing to open
    }
    struct stat info {};
    const UniqueFd file = openRegularFileAt(dir_fd, name, &info);
    if (!file.valid()) {
        return;
    }
    const FileEntry detected = entry;
    try {
        mergeSidecarAt(dir_fd, name, file.get(), info, entry, nullptr);
    } catch (const std::exception&) {
        // A malformed sidecar fails the file's own read; the listing of its folder goes on.
        entry = detected;
    }
}

StorageResult FilesystemBackend::read(const std::string& tenant_id, const std::string& path,
                                      int64_t offset, int64_t length) {
    return runTenantOperation(tenant_id, {path}, nullptr, [&](StorageResult& result) {
        ParentDirectory parent;
        struct stat info {};
        const UniqueFd file = openReadable(tenant_id, path, &parent, &info, &result.error);
        if (!file.valid()) {
            return;
        }
        const int64_t size = info.st_size;
        if (offset > size) {
            result.error = "Offset beyond end of file: " + path;
            return;
        }
        // A negative offset reads from the start; a negative length to the end.
        const int64_t start = offset > 0 ? offset : 0;
        const int64_t available = size - start;
        const int64_t count = length >= 0 ? std::min(length, available) : available;
        std::string data(static_cast<size_t>(count), '\0');
        if (!readAt(file.get(), start, &data)) {
            result.error = failureText("Failed to read", path, errno);
            return;
        }

        FileEntry entry = entryFor(path);
        entry.size_bytes = size;
        entry.content_type = detectContentType(path);
        entry.modified_at = modificationTimeOf(info);
        const bool whole = start == 0 && static_cast<int64_t>(data.size()) == size;
        mergeSidecarOf(parent, file.get(), info, entry, whole ? &data : nullptr);
        result.entry = std::move(entry);
        result.bytes_read = static_cast<int64_t>(data.size());
        result.data = std::move(data);
        result.success = true;
    });
}

StorageResult FilesystemBackend::stat(const std::string& tenant_id, const std::string& path) {
    return runTenantOperation(tenant_id, {path}, nullptr, [&](StorageResult& result) {
        const std::string relative = sanitizePath(path);
        const UniqueFd root = openTenantRoot(tenant_id, false);
        struct stat info {};
        if (!root.valid()) {
            result.error = kPathNotFound + path;
            return;
        }
        FileEntry entry = entryFor(path);
        if (relative.empty()) {
            if (::fstat(root.get(), &info) != 0) {
                result.error = kPathNotFound + path;
                return;
            }
            entry.is_directory = true;
            entry.modified_at = modificationTimeOf(info);
            result.entry = std::move(entry);
            result.success = true;
            return;
        }
        ParentDirectory parent;
        if (!resolveEntryBelow(root.get(), relative, &parent) ||
            !statEntry(parent.dir.get(), parent.name, &info) ||
            !(S_ISDIR(info.st_mode) || S_ISREG(info.st_mode))) {
            result.error = kPathNotFound + path;
            return;
        }
        entry.is_directory = S_ISDIR(info.st_mode);
        if (!entry.is_directory) {
            const UniqueFd file = openRegularFileAt(parent.dir.get(), parent.name, &info);
            if (!file.valid()) {
                result.error = kPathNotFound + path;
                return;
            }
            entry.size_bytes = static_cast<int64_t>(info.st_size);
            entry.content_type = detectContentType(path);
            mergeSidecarOf(parent, file.get(), info, entry, nullptr);
        }
        entry.modified_at = modificationTimeOf(info);
        result.entry = std::move(entry);
        result.success = true;
    });
}

StorageResult FilesystemBackend::list(const std::string& tenant_id, const std::string& path,
                                      bool recursive, const std::string& pattern, int32_t limit,
                                      int32_t offset) {
    return list(tenant_id, path, recursive, pattern, limit, offset, StopCheck());
}

StorageResult FilesystemBackend::list(const std::string& tenant_id, const std::string& path,
                                      bool recursive, const std::string& pattern, int32_t limit,
                                      int32_t offset, const StopCheck& stop) {
    return runTenantOperation(tenant_id, {path}, nullptr, [&](StorageResult& result) {
        if (limit < 0 || offset < 0) {
            result.error = "Invalid limit or offset";
            return;
        }
        const std::string relative = withoutTrailingSlashes(sanitizePath(path));
        const UniqueFd root = openTenantRoot(tenant_id, false);
        if (!root.valid()) {
            result.error = kPathNotFound + path;
            return;
        }
        const UniqueFd folder =
            openBelow(root.get(), relative, O_RDONLY | O_DIRECTORY, kFollowLinks);
        if (!folder.valid()) {
            if (errno != ENOTDIR) {
                result.error = kPathNotFound + path;
                return;
            }
            // Not a folder: a file lists as its own entry; a link or anything else that is no
            // file is not there.
            StorageResult single = this->stat(tenant_id, path);
            if (!single.success || !single.entry || single.entry->is_directory) {
                result.error = kPathNotFound + path;
                return;
            }
            result.entries.push_back(*single.entry);
            result.success = true;
            return;
        }
        if (recursive) {
            listTree(root.get(), folder.get(), relative, pattern, limit, offset, stop, result);
        } else {
            listFolder(root.get(), folder.get(), relative, pattern, limit, offset, stop, result);
        }
        if (!result.success && result.error.empty()) {
            result.error = failureText("Cannot list", path, errno);
        }
    });
}

bool FilesystemBackend::listedEntry(int root_fd, int dir_fd, const std::string& name,
                                    const std::string& relative, const struct stat& own_info,
                                    FileEntry* entry) {
    // What the entry is: itself, or for a link inside the folder what it leads to, as a read
    // finds it; a link leading out, dangling or looping is not listed.
    ParentDirectory found;
    struct stat info = own_info;
    int found_dir = dir_fd;
    const std::string* found_name = &name;
    if (S_ISLNK(info.st_mode)) {
        if (!resolveEntryBelow(root_fd, relative, &found) ||
            !statEntry(found.dir.get(), found.name, &info)) {
            return false;
        }
        found_dir = found.dir.get();
        found_name = &found.name;
    }
    // FIFOs, sockets and devices are nothing a tenant stores through the API.
    const bool is_directory = S_ISDIR(info.st_mode);
    if (!is_directory && !S_ISREG(info.st_mode)) {
        return false;
    }
    entry->path = relative;
    entry->name = name;
    entry->is_directory = is_directory;
    if (!is_directory) {
        entry->size_bytes = static_cast<int64_t>(info.st_size);
        entry->content_type = detectContentType(name);
        mergeListedSidecar(found_dir, *found_name, *entry);
    }
    entry->modified_at = modificationTimeOf(info);
    return true;
}

bool FilesystemBackend::isListedName(const std::string& name, const std::string& pattern) const {
    // Sidecars, and writes in flight (their new content waits in a temporary file beside the
    // target), are no stored files.
    return !endsWith(name, kSidecarSuffix) && !isPendingFileName(name) &&
           matchesPattern(name, pattern);
}

void FilesystemBackend::listTree(int root_fd, int folder_fd, const std::string& relative,
                                 const std::string& pattern, int32_t limit, int32_t offset,
                                 const StopCheck& stop, StorageResult& result) {
    // Only the window's entries are kept, as a folder's listing keeps them: what is held stays
    // within twice the window however large the tree, and an entry that could no longer enter
    // it is passed over before its sidecar is read.
    const size_t window = static_cast<size_t>(offset) + static_cast<size_t>(limit);
    std::vector<FileEntry> kept;
    std::optional<FileEntry> last_kept;  // the window's last entry once trimmed
    const auto keepBest = [&] {
        if (kept.size() > window) {
            std::nth_element(kept.begin(), kept.begin() + static_cast<ptrdiff_t>(window),
                             kept.end(), treeListingOrder);
            kept.resize(window);
        }
        if (kept.size() == window && window > 0) {
            last_kept = *std::max_element(kept.begin(), kept.end(), treeListingOrder);
        }
    };
    bool stopped = false;
    const bool walked = walkTreeForClient(
        folder_fd, relative, stop,
        [&](const WalkEntry& item) {
            // Folders are entered, links never (a link to a folder lists as a folder).
            const WalkAction next =
                S_ISDIR(item.info.st_mode) ? WalkAction::kDescend : WalkAction::kNext;
            if (window == 0 || !isListedName(item.name, pattern)) {
                return next;
            }
            if (last_kept && !S_ISLNK(item.info.st_mode)) {
                FileEntry key;
                key.is_directory = S_ISDIR(item.info.st_mode);
                key.name = item.name;
                key.path = item.relative;
                if (!treeListingOrder(key, *last_kept)) {
                    return next;
                }
            }
            FileEntry entry;
            if (listedEntry(root_fd, item.dir_fd, item.name, item.relative, item.info, &entry)) {
                kept.push_back(std::move(entry));
                if (kept.size() >= 2 * window) {
                    keepBest();
                }
            }
            return next;
        },
        &stopped);
    if (stopped) {
        result.error = kListingStopped;
    }
    if (!walked) {
        return;
    }
    keepBest();
    std::sort(kept.begin(), kept.end(), treeListingOrder);
    const size_t n = kept.size();
    const size_t start = std::min(static_cast<size_t>(offset), n);
    const size_t end = std::min(start + static_cast<size_t>(limit), n);
    result.entries.assign(std::make_move_iterator(kept.begin() + start),
                          std::make_move_iterator(kept.begin() + end));
    result.success = true;
}

void FilesystemBackend::listFolder(int root_fd, int folder_fd, const std::string& relative,
                                   const std::string& pattern, int32_t limit, int32_t offset,
                                   const StopCheck& stop, StorageResult& result) {
    // The window is chosen from the names and kinds the folder's entries give, which reading
    // the folder yields without looking at each entry; only the entries in the window are then
    // looked at and their sidecars read. What is held stays within twice the window, whatever
    // the folder holds.
    const size_t window = static_cast<size_t>(offset) + static_cast<size_t>(limit);
    std::vector<ListedName> best;
    const auto keepBest = [&best, window] {
        if (best.size() > window) {
            std::nth_element(best.begin(), best.begin() + static_cast<ptrdiff_t>(window),
                             best.end(), listedNameOrder);
            best.resize(window);
        }
    };
    const int stream_fd = ::fcntl(folder_fd, F_DUPFD_CLOEXEC, 0);
    if (stream_fd < 0) {
        return;
    }
    std::unique_ptr<DIR, int (*)(DIR*)> stream(::fdopendir(stream_fd), &::closedir);
    if (!stream) {
        ::close(stream_fd);
        return;
    }
    ::rewinddir(stream.get());
    size_t read_names = 0;
    for (;;) {
        errno = 0;
        const dirent* item = ::readdir(stream.get());
        if (item == nullptr) {
            if (errno != 0) {
                return;
            }
            break;
        }
        if (++read_names % kWalkStopCheckEvery == 0 && stop && stop()) {
            result.error = kListingStopped;
            return;
        }
        std::string name = item->d_name;
        if (name == "." || name == ".." || window == 0 || !isListedName(name, pattern)) {
            continue;
        }
        // The kind decides the order (folders first). A link is followed as the entry itself
        // will be; an entry of unknown kind is looked at; FIFOs, sockets and devices are left
        // out here, as they would be later.
        bool is_directory = item->d_type == DT_DIR;
        if (item->d_type == DT_LNK || item->d_type == DT_UNKNOWN) {
            struct stat info {};
            if (!statEntry(folder_fd, name, &info)) {
                continue;  // gone meanwhile
            }
            if (S_ISLNK(info.st_mode)) {
                ParentDirectory found;
                const std::string linked = relative.empty() ? name : relative + "/" + name;
                if (!resolveEntryBelow(root_fd, linked, &found) ||
                    !statEntry(found.dir.get(), found.name, &info)) {
                    continue;
                }
            }
            if (!S_ISDIR(info.st_mode) && !S_ISREG(info.st_mode)) {
                continue;
            }
            is_directory = S_ISDIR(info.st_mode);
        } else if (item->d_type != DT_DIR && item->d_type != DT_REG) {
            continue;
        }
        best.push_back(ListedName{is_directory, std::move(name)});
        if (best.size() >= 2 * window) {
            keepBest();
        }
    }
    keepBest();
    std::sort(best.begin(), best.end(), listedNameOrder);
    for (size_t i = static_cast<size_t>(offset); i < best.size(); ++i) {
        const std::string& name = best[i].name;
        struct stat info {};
        FileEntry entry;
        // An entry gone since the folder was read is left out, as a walk leaves it out.
        if (statEntry(folder_fd, name, &info) &&
            listedEntry(root_fd, folder_fd, name, relative.empty() ? name : relative + "/" + name,
                        info, &entry)) {
            result.entries.push_back(std::move(entry));
        }
    }
    result.success = true;
}

StorageResult FilesystemBackend::remove(const std::string& tenant_id, const std::string& path,
                                        bool recursive) {
    FolderFlushes flushes;
    StorageResult done = runTenantOperation(tenant_id, {path}, &mutex_, [&](StorageResult& result) {
        const std::string relative = sanitizePath(path);
        ParentDirectory parent;
        if (relative.empty()) {
            // The tenant's folder itself, from the folder that holds it.
            parent.dir = openTenantsFolder();
            parent.name = tenant_id;
        } else {
            const UniqueFd root = openTenantRoot(tenant_id, false);
            if (!root.valid() ||
                !openParentBelow(root.get(), relative, false, &parent, kFollowLinks)) {
                result.error = kPathNotFound + path;
                result.missing = true;
                return;
            }
        }
        const int dir = parent.dir.get();
        struct stat info {};
        if (dir < 0 || !statEntry(dir, parent.name, &info)) {
            result.error = kPathNotFound + path;
            result.missing = true;
            return;
        }
        // From here the removal is made and answered as made (see noteChangeStored).
        noteChangeStored();
        // A link is removed itself, never what it leads to.
        if (S_ISDIR(info.st_mode)) {
            if (recursive) {
                if (!removeTreeAt(dir, parent.name)) {
                    result.missing = errno == ENOENT;
                    result.error = failureText("Failed to remove", path, errno);
                    return;
                }
            } else if (::unlinkat(dir, parent.name.c_str(), AT_REMOVEDIR) != 0) {
                result.missing = errno == ENOENT;
                result.error = errno == ENOTEMPTY || errno == EEXIST
                                   ? "Directory not empty: " + path
                                   : failureText("Failed to remove", path, errno);
                return;
            }
        } else {
            if (::unlinkat(dir, parent.name.c_str(), 0) != 0) {
                result.missing = errno == ENOENT;
                result.error = failureText("Failed to remove", path, errno);
                return;
            }
            // Links and the like take no room in the usage; a file and its sidecar do.
            int64_t usage_delta = S_ISREG(info.st_mode) ? -static_cast<int64_t>(info.st_size) : 0;
            struct stat sidecar {};
            const std::string sidecar_name = parent.name + kSidecarSuffix;
            if (statEntry(dir, sidecar_name, &sidecar) && S_ISREG(sidecar.st_mode) &&
                ::unlinkat(dir, sidecar_name.c_str(), 0) == 0) {
                usage_delta -= static_cast<int64_t>(sidecar.st_size);
            }
            result.usage_delta = usage_delta;
        }
        flushes.add(dir);
        result.success = true;
    });
    flushes.flush();
    return done;
}

StorageResult FilesystemBackend::mkdir(const std::string& tenant_id, const std::string& path) {
    FolderFlushes flushes;
    StorageResult done = runTenantOperation(tenant_id, {path}, &mutex_, [&](StorageResult& result) {
        const std::string relative = withoutTrailingSlashes(sanitizePath(path));
        const UniqueFd root = openTenantRoot(tenant_id, true);
        if (!root.valid()) {
            result.error = failureText("Failed to create directory", path, errno);
            return;
        }
        if (relative.empty()) {
            result.success = true;  // the tenant's folder is there
            return;
        }
        if (isTooDeep(relative)) {
            result.error = kTreeTooDeep + ": " + path;
            return;
        }
        ParentDirectory parent;
        if (!openParentBelow(root.get(), relative, true, &parent, kFollowLinks)) {
            result.error = errno == ELOOP || errno == EXDEV
                               ? kPathNotFound + path
                               : failureText("Failed to create directory", path, errno);
            return;
        }
        noteChangeStored();
        if (::mkdirat(parent.dir.get(), parent.name.c_str(), kFolderMode) != 0) {
            struct stat info {};
            if (errno == EEXIST && statEntry(parent.dir.get(), parent.name, &info)) {
                if (S_ISDIR(info.st_mode)) {
                    result.success = true;
                } else {
                    result.error = "Path exists and is not a directory: " + path;
                }
                return;
            }
            result.error = failureText("Failed to create directory", path, errno);
            return;
        }
        flushes.add(parent.dir.get());
        const auto now = std::chrono::system_clock::now();
        FileEntry entry = entryFor(path);
        entry.is_directory = true;
        entry.created_at = now;
        entry.modified_at = now;
        result.entry = std::move(entry);
        result.success = true;
    });
    flushes.flush();
    return done;
}

StorageResult FilesystemBackend::move(const std::string& tenant_id, const std::string& from_path,
                                      const std::string& to_path) {
    FolderFlushes flushes;
    StorageResult done =
        runTenantOperation(tenant_id, {from_path, to_path}, &mutex_, [&](StorageResult& result) {
            const std::string from = sanitizePath(from_path);
            const std::string to = sanitizePath(to_path);
            const UniqueFd root = openTenantRoot(tenant_id, false);
            ParentDirectory source;
            struct stat source_info {};
            if (!root.valid() || from.empty() ||
                !openParentBelow(root.get(), from, false, &source, kFollowLinks) ||
                !statEntry(source.dir.get(), source.name, &source_info)) {
                result.error = kSourceNotFound + from_path;
                return;
            }
            ParentDirectory destination;
            if (!openDestination(root.get(), to, to_path, "Failed to move to", &destination,
                                 &result.error)) {
                return;
            }
            const int from_dir = source.dir.get();
            const int to_dir = destination.dir.get();
            const bool source_is_file = !S_ISDIR(source_info.st_mode);
            // Only a file that is replaced has a sidecar of its own; a ".meta" file beside an empty
            // destination belongs to nobody here and stays.
            struct stat replaced {};
            const bool replaces_file =
                statEntry(to_dir, destination.name, &replaced) && S_ISREG(replaced.st_mode);
            noteChangeStored();
            if (::renameat(from_dir, source.name.c_str(), to_dir, destination.name.c_str()) != 0) {
                result.error = failureText("Failed to move " + from_path + " to", to_path, errno);
                return;
            }
            const std::string source_sidecar = source.name + kSidecarSuffix;
            const std::string destination_sidecar = destination.name + kSidecarSuffix;
            if (isRegularSidecarAt(from_dir, source.name)) {
                ::renameat(from_dir, source_sidecar.c_str(), to_dir, destination_sidecar.c_str());
            } else if (source_is_file && replaces_file && from != to &&
                       isRegularSidecarAt(to_dir, destination.name)) {
                // The replaced file's sidecar would describe data that is gone.
                ::unlinkat(to_dir, destination_sidecar.c_str(), 0);
            }
            flushes.add(to_dir);
            flushes.add(from_dir);
            result.success = true;
        });
    flushes.flush();
    return done;
}

StorageResult FilesystemBackend::copy(const std::string& tenant_id, const std::string& from_path,
                                      const std::string& to_path) {
    FolderFlushes flushes;
    StorageResult done =
        runTenantOperation(tenant_id, {from_path, to_path}, &mutex_, [&](StorageResult& result) {
            const std::string from = withoutTrailingSlashes(sanitizePath(from_path));
            const std::string to = withoutTrailingSlashes(sanitizePath(to_path));
            const UniqueFd root = openTenantRoot(tenant_id, false);
            if (!root.valid()) {
                result.error = kSourceNotFound + from_path;
                return;
            }
            // The source, opened once: a folder to walk, or a regular file to read.
            UniqueFd source_folder;
            UniqueFd source_file;
            ParentDirectory source;
            struct stat source_info {};
            if (from.empty()) {
                source_folder = openBelow(root.get(), "", O_RDONLY | O_DIRECTORY);
            } else if (resolveEntryBelow(root.get(), from, &source) &&
                       statEntry(source.dir.get(), source.name, &source_info)) {
                if (S_ISDIR(source_info.st_mode)) {
                    source_folder =
                        UniqueFd(::openat(source.dir.get(), source.name.c_str(),
                                          O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
                } else {
                    source_file = openRegularFileAt(source.dir.get(), source.name, &source_info);
                }
            }
            if (!source_folder.valid() && !source_file.valid()) {
                result.error = kSourceNotFound + from_path;
                return;
            }
            if (source_folder.valid()) {
                // A copy into its own tree would keep finding what it has just copied.
                if (from.empty() || to == from || to.rfind(from + "/", 0) == 0) {
                    result.error = "Cannot copy a directory into itself: " + to_path;
                    return;
                }
            }
            ParentDirectory destination;
            if (!openDestination(root.get(), to, to_path, "Failed to copy to", &destination,
                                 &result.error)) {
                return;
            }
            const int to_dir = destination.dir.get();
            struct stat existing {};
            const bool destination_exists = statEntry(to_dir, destination.name, &existing);

            if (source_folder.valid()) {
                // The copy goes into the destination folder, made when missing.
                noteChangeStored();
                if (::mkdirat(to_dir, destination.name.c_str(), kFolderMode) != 0 &&
                    errno != EEXIST) {
                    result.error = failureText("Failed to copy to", to_path, errno);
                    return;
                }
                const UniqueFd into(::openat(to_dir, destination.name.c_str(),
                                             O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
                if (!into.valid() || !copyTree(source_folder.get(), into.get())) {
                    result.error = failureText("Failed to copy to", to_path, errno);
                    return;
                }
                flushes.add(into.get());
                flushes.add(to_dir);
                result.success = true;
                return;
            }

            if (destination_exists && S_ISDIR(existing.st_mode)) {
                result.error = kOpenForWriting + to_path;
                return;
            }
            const bool replaces_file = destination_exists && S_ISREG(existing.st_mode);
            const std::optional<std::string> source_sidecar =
                readSidecarText(source.dir.get(), source.name);
            PendingFile data_file;
            PendingFile sidecar_file;
            std::string error;
            if (!data_file.prepareCopyAt(to_dir, destination.name, source_file.get(), kSyncChanges,
                                         &error)) {
                result.error = error;
                return;
            }
            if (source_sidecar) {
                // A sidecar that describes its source is tied to the copy; any other is copied as
                // it is, and describes the copy no better than it did the source.
                std::string text = *source_sidecar;
                json doc = parseBoundedJsonOrDiscarded(text);
                if (doc.is_object() &&
                    sidecarDescribes(doc, source_file.get(), source_info, nullptr)) {
                    doc[kFileIdentityKey] = fileIdentity(data_file.preparedInfo());
                    text = doc.dump(kSidecarIndent);
                }
                if (!sidecar_file.prepareAt(to_dir, destination.name + kSidecarSuffix, text,
                                            kSyncChanges, &error)) {
                    result.error = error;
                    return;
                }
            }
            int64_t usage_delta = 0;
            if (from != to) {
                // What the tenant's files grow by: the copy and its sidecar less what they replace.
                struct stat replaced_sidecar {};
                const bool had_sidecar =
                    statEntry(to_dir, destination.name + kSidecarSuffix, &replaced_sidecar) &&
                    S_ISREG(replaced_sidecar.st_mode);
                usage_delta = static_cast<int64_t>(data_file.preparedInfo().st_size) -
                              (replaces_file ? static_cast<int64_t>(existing.st_size) : 0);
                if (!data_file.commit(&error, false) ||
                    (source_sidecar && !sidecar_file.commit(&error, false))) {
                    result.error = error;
                    return;
                }
                if (source_sidecar) {
                    usage_delta +=
                        static_cast<int64_t>(sidecar_file.preparedInfo().st_size) -
                        (had_sidecar ? static_cast<int64_t>(replaced_sidecar.st_size) : 0);
                } else if (replaces_file && had_sidecar &&
                           ::unlinkat(to_dir, (destination.name + kSidecarSuffix).c_str(), 0) ==
                               0) {
                    usage_delta -= static_cast<int64_t>(replaced_sidecar.st_size);
                }
                flushes.add(to_dir);
            }
            result.usage_delta = usage_delta;
            result.success = true;
        });
    flushes.flush();
    return done;
}

OpenedFile FilesystemBackend::openForRead(const std::string& tenant_id, const std::string& path,
                                          const DownloadSpool& /*spool*/) {
    OpenedFile opened;
    const StorageResult checked =
        runTenantOperation(tenant_id, {path}, nullptr, [&](StorageResult& result) {
            ParentDirectory parent;
            struct stat info {};
            UniqueFd file = openReadable(tenant_id, path, &parent, &info, &result.error);
            if (!file.valid()) {
                return;
            }
            FileEntry entry = entryFor(path);
            entry.size_bytes = info.st_size;
            entry.content_type = detectContentType(path);
            entry.modified_at = modificationTimeOf(info);
            mergeSidecarOf(parent, file.get(), info, entry, nullptr);
            opened.entry = std::move(entry);
            opened.file = std::move(file);
            result.success = true;
        });
    opened.success = checked.success;
    opened.error = checked.error;
    return opened;
}

}  // namespace korvax::data
