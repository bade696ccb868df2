#include "storage/filesystem_backend.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <iostream>
#include <iterator>
#include <map>
#include <regex>
#include <sstream>
#include <system_error>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "common/bounded_json.h"
#include "storage/atomic_file.h"
#include "storage/checksum.h"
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
// Attempts at a confined path resolution that the kernel asks to retry (a rename raced it).
constexpr int kResolveAttempts = 8;

const std::string kInvalidTenantError = "Invalid tenant id: ";
const std::string kPathNotFound = "Path not found: ";

bool endsWith(const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() &&
           text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Last modification time of a path (following symbolic links). Throws when it cannot be read.
TimePoint modificationTime(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        throw fs::filesystem_error("cannot read modification time", path,
                                   std::error_code(errno, std::generic_category()));
    }
    return TimePoint(std::chrono::duration_cast<TimePoint::duration>(
        std::chrono::seconds(info.st_mtim.tv_sec) +
        std::chrono::nanoseconds(info.st_mtim.tv_nsec)));
}

std::string readWholeFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw fs::filesystem_error("cannot open", path,
                                   std::error_code(errno, std::generic_category()));
    }
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Whether a regular file is there (following symbolic links). Probing never throws: a path that
// cannot be examined holds no file.
bool isRegularFileAt(const std::string& path) {
    std::error_code ec;
    return fs::is_regular_file(path, ec);
}

// Whether a sidecar file is there. A sidecar whose name would be too long for the filesystem
// simply does not exist, and neither does a symbolic link in a sidecar's place: what it leads to
// is no description of the file (and may lie outside the tenant's folder).
bool isSidecarPresent(const std::string& sidecar) {
    std::error_code ec;
    return fs::is_regular_file(fs::symlink_status(sidecar, ec));
}

// Whether any entry (a dangling symbolic link included) occupies the path.
bool isAnythingAt(const std::string& path) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(path, ec));
}

// Merges the sidecar of a file into its entry (whose size is the file's): content type, checksum
// and metadata, each only when present. A sidecar that records another size describes content
// the file no longer holds (a crash between the two replacements) and is ignored. Throws the JSON
// layer's errors for a malformed sidecar.
void mergeSidecar(const std::string& full_path, FileEntry& entry) {
    const std::string sidecar = full_path + kSidecarSuffix;
    if (!isSidecarPresent(sidecar)) {
        return;
    }
    const json doc = parseBoundedJson(readWholeFile(sidecar));
    if (!doc.is_object()) {
        return;
    }
    if (auto it = doc.find("size");
        it != doc.end() && it->is_number_unsigned() &&
        it->get<uint64_t>() != static_cast<uint64_t>(entry.size_bytes)) {
        return;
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
}

// What an earlier sidecar said about content type and metadata, for a rewrite that brings neither.
// A sidecar that cannot be read or is malformed contributes nothing.
void keptSidecarFields(const std::string& sidecar, std::string* content_type,
                       std::map<std::string, std::string>* metadata) {
    try {
        const json doc = parseBoundedJson(readWholeFile(sidecar));
        if (!doc.is_object()) {
            return;
        }
        if (auto it = doc.find("content_type"); it != doc.end() && it->is_string()) {
            *content_type = it->get<std::string>();
        }
        if (auto it = doc.find("metadata"); it != doc.end()) {
            *metadata = it->get<std::map<std::string, std::string>>();
        }
    } catch (const std::exception& e) {
        std::cerr << "[StorageService] Replacing unreadable sidecar " << sidecar << ": " << e.what()
                  << std::endl;
        metadata->clear();
    }
}

// Closes its descriptor when it goes out of scope.
struct FileDescriptor {
    explicit FileDescriptor(int descriptor) : fd(descriptor) {}
    ~FileDescriptor() {
        if (fd >= 0) {
            ::close(fd);
        }
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    const int fd;
};

// openat2 with RESOLVE_BENEATH: the path is resolved below dir_fd, and any step that would leave
// it (an absolute symbolic link, a ".." above it) fails with EXDEV. -1 with ENOSYS where the
// kernel or its headers lack the call.
int openBeneath(int dir_fd, const std::string& relative, uint64_t flags) {
#ifdef SYS_openat2
    struct open_how how {};
    how.flags = flags;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    for (int attempt = 0; attempt < kResolveAttempts; ++attempt) {
        const long fd = ::syscall(SYS_openat2, dir_fd, relative.c_str(), &how, sizeof(how));
        if (fd >= 0 || errno != EAGAIN) {
            return static_cast<int>(fd);
        }
    }
    return -1;
#else
    errno = ENOSYS;
    return -1;
#endif
}

// Whether `path` is `base` or lies below it; both already resolved.
bool isWithin(const fs::path& path, const fs::path& base) {
    auto p = path.begin();
    for (auto b = base.begin(); b != base.end(); ++b, ++p) {
        if (p == path.end() || *p != *b) {
            return false;
        }
    }
    return true;
}

FileEntry entryFor(const std::string& given_path) {
    FileEntry entry;
    entry.path = given_path;
    entry.name = lastPathComponent(given_path);
    return entry;
}

// Runs one file operation of a tenant: refuses an id that is not one safe path component, holds
// the backend's mutex when one is given, and reports anything thrown as a failed result.
// A path holding a NUL byte is refused as well: the operating system would see only the text
// before it, not the path that was checked.
template <typename Body>
StorageResult runTenantOperation(
    const std::string& tenant_id,
    std::initializer_list<std::reference_wrapper<const std::string>> paths, std::mutex* mutex,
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
    std::unique_lock<std::mutex> lock;
    if (mutex != nullptr) {
        lock = std::unique_lock<std::mutex>(*mutex);
    }
    try {
        body(result);
    } catch (const std::exception& e) {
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

bool FilesystemBackend::staysInsideTenant(const std::string& tenant_id, const std::string& path,
                                          bool follow_final) const {
    const std::string relative = sanitizePath(path);
    const std::string root = tenantDirectory(tenant_id);
    // The tenant's folder itself must be a real folder, not a link to somewhere else.
    const FileDescriptor root_fd(
        ::open(root.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (root_fd.fd < 0) {
        // No folder yet: whatever the operation makes will be inside it.
        return errno == ENOENT;
    }
    if (relative.empty()) {
        return true;
    }
    const uint64_t flags = O_PATH | O_CLOEXEC | (follow_final ? 0 : O_NOFOLLOW);
    const FileDescriptor target(openBeneath(root_fd.fd, relative, flags));
    if (target.fd >= 0) {
        return true;
    }
    switch (errno) {
        case EXDEV:  // a link leads out
        case ELOOP:  // links that never end
            return false;
        case ENOSYS:  // no openat2 here (or a filter forbids it): check the resolved path
        case EPERM:
            break;
        default:
            // A missing part or a file on the way: everything that exists stayed inside, and the
            // operation itself reports what is missing.
            return true;
    }
    std::error_code ec;
    const fs::path base = fs::canonical(root, ec);
    if (ec) {
        return false;
    }
    fs::path probe = fs::path(root) / relative;
    if (!follow_final) {
        probe = probe.parent_path();
    }
    const fs::path resolved = fs::weakly_canonical(probe, ec);
    return !ec && isWithin(resolved, base);
}

int FilesystemBackend::openInsideTenant(const std::string& tenant_id,
                                        const std::string& path) const {
    // Non-blocking, so that a FIFO made over NFS cannot hold the open for ever.
    constexpr int kReadFlags = O_RDONLY | O_CLOEXEC | O_NONBLOCK;
    const FileDescriptor root_fd(
        ::open(tenantDirectory(tenant_id).c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (root_fd.fd < 0) {
        return -1;
    }
    const int fd = openBeneath(root_fd.fd, sanitizePath(path), kReadFlags);
    if (fd >= 0 || (errno != ENOSYS && errno != EPERM)) {
        return fd;
    }
    return staysInsideTenant(tenant_id, path, true)
               ? ::open(buildPath(tenant_id, path).c_str(), kReadFlags)
               : -1;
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
};

// Walks the tree below dir_path once. A walk that cannot start finds nothing; one that breaks off
// keeps what it found so far. Never throws.
TreeTally tallyTree(const std::string& dir_path) {
    TreeTally tally;
    std::error_code ec;
    fs::recursive_directory_iterator it(dir_path, fs::directory_options::skip_permission_denied,
                                        ec);
    const fs::recursive_directory_iterator end;
    const size_t prefix = dir_path.size() + 1;
    for (; !ec && it != end; it.increment(ec)) {
        std::error_code entry_ec;
        const fs::file_status own = it->symlink_status(entry_ec);
        if (entry_ec) {
            continue;  // gone meanwhile
        }
        if (fs::is_directory(own)) {
            ++tally.directories;
        } else if (fs::is_regular_file(own)) {
            const uintmax_t size = it->file_size(entry_ec);
            if (entry_ec) {
                continue;
            }
            // Sidecars take room but are no stored files: the count is the listings' count.
            if (!endsWith(it->path().filename().string(), kSidecarSuffix)) {
                ++tally.files;
            }
            tally.bytes += static_cast<int64_t>(size);
            const std::string full = it->path().string();
            if (full.size() > prefix) {
                const size_t slash = full.find('/', prefix);
                if (slash != std::string::npos) {
                    tally.bytes_by_top[full.substr(prefix, slash - prefix)] +=
                        static_cast<int64_t>(size);
                }
            }
        }
    }
    return tally;
}

}  // namespace

int64_t FilesystemBackend::calculateDirectorySize(const std::string& dir_path) const {
    return tallyTree(dir_path).bytes;
}

void FilesystemBackend::countFilesAndDirs(const std::string& dir_path, int64_t& file_count,
                                          int64_t& dir_count) const {
    const TreeTally tally = tallyTree(dir_path);
    file_count = tally.files;
    dir_count = tally.directories;
}

void FilesystemBackend::removeLeftoverTemporaries() const {
    int64_t removed = 0;
    std::error_code ec;
    fs::recursive_directory_iterator it(base_path_, fs::directory_options::skip_permission_denied,
                                        ec);
    const fs::recursive_directory_iterator end;
    for (; !ec && it != end; it.increment(ec)) {
        std::error_code entry_ec;
        if (isPendingFileName(it->path().filename().string()) &&
            fs::is_regular_file(it->symlink_status(entry_ec)) && fs::remove(it->path(), entry_ec)) {
            ++removed;
        }
    }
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
    std::lock_guard<std::mutex> lock(mutex_);
    try {
        const std::string dir = tenantDirectory(tenant_id);
        if (!fs::exists(dir)) {
            fs::create_directories(dir);
        }
        for (const char* area : kTenantAreas) {
            fs::create_directories(dir + "/" + area);
        }
        return true;
    } catch (const std::exception& e) {
        std::cerr << "[StorageService] Failed to create tenant directory: " << e.what()
                  << std::endl;
        return false;
    }
}

bool FilesystemBackend::deleteTenantDirectory(const std::string& tenant_id) {
    if (!isSafePathComponent(tenant_id)) {
        std::cerr << "[StorageService] Failed to delete tenant directory: " << kInvalidTenantError
                  << tenant_id << std::endl;
        return false;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    try {
        const std::string dir = tenantDirectory(tenant_id);
        if (fs::exists(dir)) {
            fs::remove_all(dir);
        }
        return true;
    } catch (const std::exception& e) {
        std::cerr << "[StorageService] Failed to delete tenant directory: " << e.what()
                  << std::endl;
        return false;
    }
}

TenantUsage FilesystemBackend::getTenantUsage(const std::string& tenant_id) {
    TenantUsage usage;
    usage.tenant_id = tenant_id;
    if (!isSafePathComponent(tenant_id)) {
        return usage;
    }
    const std::string dir = tenantDirectory(tenant_id);
    if (!fs::exists(dir)) {
        return usage;
    }
    // One walk for every figure: a write's quota check measures the tenant each time.
    const TreeTally tally = tallyTree(dir);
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

StorageResult FilesystemBackend::write(const std::string& tenant_id, const std::string& path,
                                       const std::string& data, const std::string& content_type,
                                       const Metadata& metadata) {
    return runTenantOperation(tenant_id, {path}, &mutex_, [&](StorageResult& result) {
        const std::string full = buildPath(tenant_id, path);
        if (!staysInsideTenant(tenant_id, path, false)) {
            result.error = kPathNotFound + path;
            return;
        }
        if (!ensureParentDirs(full)) {
            result.error = "Failed to create parent directories";
            return;
        }
        const std::string open_error = "Failed to open file for writing: " + full;
        if (fs::is_directory(full)) {
            result.error = open_error;
            return;
        }

        // The sidecar is written when the caller brings a content type or metadata, and refreshed
        // (checksum, size, time) when the file being rewritten has one. A ".meta" file beside a
        // path that holds no file yet is no sidecar of this data: without a content type or
        // metadata it is left alone.
        const std::string sidecar_path = full + kSidecarSuffix;
        const bool had_sidecar = isSidecarPresent(sidecar_path);
        const bool refreshes_sidecar = had_sidecar && isRegularFileAt(full);
        const bool wants_sidecar = !content_type.empty() || !metadata.empty() || refreshes_sidecar;
        const std::string checksum = calculateChecksum(data);
        const auto now = std::chrono::system_clock::now();
        std::string sidecar_text;
        if (wants_sidecar) {
            // Checked before anything changes, so the data is never replaced without its sidecar.
            if ((isAnythingAt(sidecar_path) && !had_sidecar) ||
                lastPathComponent(sidecar_path).size() > kMaxNameBytes) {
                result.error = "Failed to open file for writing: " + sidecar_path;
                return;
            }
            std::string sidecar_type = content_type;
            Metadata sidecar_metadata = metadata;
            if (content_type.empty() && metadata.empty()) {
                keptSidecarFields(sidecar_path, &sidecar_type, &sidecar_metadata);
            }
            json doc = json::object();
            doc["checksum"] = checksum;
            doc["content_type"] = sidecar_type.empty() ? detectContentType(path) : sidecar_type;
            doc["metadata"] = json::object();
            for (const auto& [key, value] : sidecar_metadata) {
                doc["metadata"][key] = value;
            }
            doc["modified_at"] = toEpochMillis(now);
            doc["size"] = static_cast<uint64_t>(data.size());
            // Throws for text that is not valid UTF-8, before anything on disk is touched.
            sidecar_text = doc.dump(kSidecarIndent);
        }

        PendingFile data_file;
        PendingFile sidecar_file;
        std::string error;
        if (!data_file.prepare(full, data, false, &error) ||
            (wants_sidecar && !sidecar_file.prepare(sidecar_path, sidecar_text, false, &error))) {
            // A file that cannot be created keeps the plain message; a write that breaks off
            // midway says why.
            const bool create_failed = data_file.createFailed() || sidecar_file.createFailed();
            result.error = create_failed ? open_error : error;
            return;
        }
        if (!data_file.commit(&error) || (wants_sidecar && !sidecar_file.commit(&error))) {
            result.error = error;
            return;
        }

        FileEntry entry = entryFor(path);
        entry.size_bytes = static_cast<int64_t>(data.size());
        entry.content_type = content_type.empty() ? detectContentType(path) : content_type;
        entry.checksum = checksum;
        entry.created_at = now;
        entry.modified_at = now;
        entry.metadata = metadata;
        result.entry = std::move(entry);
        result.bytes_written = static_cast<int64_t>(data.size());
        result.success = true;
    });
}

StorageResult FilesystemBackend::read(const std::string& tenant_id, const std::string& path,
                                      int64_t offset, int64_t length) {
    return runTenantOperation(tenant_id, {path}, nullptr, [&](StorageResult& result) {
        const std::string full = buildPath(tenant_id, path);
        const fs::file_status status = fs::status(full);
        if (!fs::exists(status) || !staysInsideTenant(tenant_id, path, true)) {
            result.error = "File not found: " + path;
            return;
        }
        if (fs::is_directory(status)) {
            result.error = "Path is a directory: " + path;
            return;
        }
        const FileDescriptor file(openInsideTenant(tenant_id, path));
        struct stat info {};
        if (file.fd < 0 || ::fstat(file.fd, &info) != 0) {
            result.error = "Failed to open file: " + path;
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
        size_t got = 0;
        while (got < data.size()) {
            const ssize_t n = ::pread(file.fd, data.data() + got, data.size() - got,
                                      static_cast<off_t>(start + static_cast<int64_t>(got)));
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                break;
            }
            got += static_cast<size_t>(n);
        }
        data.resize(got);

        FileEntry entry = entryFor(path);
        entry.size_bytes = size;
        entry.content_type = detectContentType(path);
        entry.modified_at = modificationTime(full);
        mergeSidecar(full, entry);
        result.entry = std::move(entry);
        result.bytes_read = static_cast<int64_t>(data.size());
        result.data = std::move(data);
        result.success = true;
    });
}

StorageResult FilesystemBackend::stat(const std::string& tenant_id, const std::string& path) {
    return runTenantOperation(tenant_id, {path}, nullptr, [&](StorageResult& result) {
        const std::string full = buildPath(tenant_id, path);
        const fs::file_status status = fs::status(full);
        if (!fs::exists(status) || !staysInsideTenant(tenant_id, path, true)) {
            result.error = kPathNotFound + path;
            return;
        }
        FileEntry entry = entryFor(path);
        entry.is_directory = fs::is_directory(status);
        if (!entry.is_directory) {
            entry.size_bytes = static_cast<int64_t>(fs::file_size(full));
            entry.content_type = detectContentType(path);
            mergeSidecar(full, entry);
        }
        entry.modified_at = modificationTime(full);
        result.entry = std::move(entry);
        result.success = true;
    });
}

StorageResult FilesystemBackend::list(const std::string& tenant_id, const std::string& path,
                                      bool recursive, const std::string& pattern, int32_t limit,
                                      int32_t offset) {
    return runTenantOperation(tenant_id, {path}, nullptr, [&](StorageResult& result) {
        if (limit < 0 || offset < 0) {
            result.error = "Invalid limit or offset";
            return;
        }
        const std::string full = buildPath(tenant_id, path);
        const fs::file_status status = fs::status(full);
        if (!fs::exists(status) || !staysInsideTenant(tenant_id, path, true)) {
            result.error = kPathNotFound + path;
            return;
        }
        if (!fs::is_directory(status)) {
            StorageResult single = this->stat(tenant_id, path);
            if (single.success && single.entry) {
                result.entries.push_back(*single.entry);
            }
            result.success = true;
            return;
        }

        const std::string tenant_root = buildPath(tenant_id, "");
        std::vector<FileEntry> kept;
        auto consider = [&](const fs::directory_entry& item) {
            std::string relative = item.path().string().substr(
                std::min(tenant_root.size(), item.path().string().size()));
            if (!relative.empty() && relative[0] == '/') {
                relative.erase(0, 1);
            }
            if (endsWith(relative, kSidecarSuffix)) {
                return;
            }
            const std::string name = item.path().filename().string();
            // A write in flight keeps its new content in a temporary file beside the target; it
            // is no stored file, and it may be gone before it could be examined.
            if (isPendingFileName(name)) {
                return;
            }
            if (!matchesPattern(name, pattern)) {
                return;
            }
            // A link that leads out of the tenant's folder (or into a loop) is nothing of the
            // tenant's to show.
            if (item.is_symlink() && !staysInsideTenant(tenant_id, relative, true)) {
                return;
            }
            FileEntry entry;
            entry.path = relative;
            entry.name = name;
            entry.is_directory = item.is_directory();
            if (!entry.is_directory) {
                entry.size_bytes = static_cast<int64_t>(item.file_size());
                entry.content_type = detectContentType(name);
            }
            entry.modified_at = modificationTime(item.path().string());
            kept.push_back(std::move(entry));
        };
        if (recursive) {
            for (const auto& item : fs::recursive_directory_iterator(full)) {
                consider(item);
            }
        } else {
            for (const auto& item : fs::directory_iterator(full)) {
                consider(item);
            }
        }

        std::sort(kept.begin(), kept.end(), [](const FileEntry& a, const FileEntry& b) {
            if (a.is_directory != b.is_directory) {
                return a.is_directory;
            }
            return a.name < b.name;
        });
        const size_t n = kept.size();
        const size_t start = std::min(static_cast<size_t>(offset), n);
        const size_t end = std::min(start + static_cast<size_t>(limit), n);
        result.entries.assign(std::make_move_iterator(kept.begin() + start),
                              std::make_move_iterator(kept.begin() + end));
        result.success = true;
    });
}

StorageResult FilesystemBackend::remove(const std::string& tenant_id, const std::string& path,
                                        bool recursive) {
    return runTenantOperation(tenant_id, {path}, &mutex_, [&](StorageResult& result) {
        const std::string full = buildPath(tenant_id, path);
        const fs::file_status own_status = fs::symlink_status(full);
        if (!fs::exists(own_status) || !staysInsideTenant(tenant_id, path, false)) {
            result.error = kPathNotFound + path;
            return;
        }
        // A link is removed itself, never what it leads to.
        if (fs::is_directory(own_status)) {
            if (recursive) {
                fs::remove_all(full);
            } else if (fs::is_empty(full)) {
                fs::remove(full);
            } else {
                result.error = "Directory not empty: " + path;
                return;
            }
        } else {
            fs::remove(full);
            const std::string sidecar = full + kSidecarSuffix;
            if (isSidecarPresent(sidecar)) {
                fs::remove(sidecar);
            }
        }
        result.success = true;
    });
}

StorageResult FilesystemBackend::mkdir(const std::string& tenant_id, const std::string& path) {
    return runTenantOperation(tenant_id, {path}, &mutex_, [&](StorageResult& result) {
        const std::string full = buildPath(tenant_id, path);
        if (!staysInsideTenant(tenant_id, path, true)) {
            result.error = kPathNotFound + path;
            return;
        }
        const fs::file_status status = fs::status(full);
        if (fs::exists(status)) {
            if (fs::is_directory(status)) {
                result.success = true;
            } else {
                result.error = "Path exists and is not a directory: " + path;
            }
            return;
        }
        fs::create_directories(full);
        const auto now = std::chrono::system_clock::now();
        FileEntry entry = entryFor(path);
        entry.is_directory = true;
        entry.created_at = now;
        entry.modified_at = now;
        result.entry = std::move(entry);
        result.success = true;
    });
}

StorageResult FilesystemBackend::move(const std::string& tenant_id, const std::string& from_path,
                                      const std::string& to_path) {
    return runTenantOperation(tenant_id, {from_path, to_path}, &mutex_, [&](StorageResult& result) {
        const std::string source = buildPath(tenant_id, from_path);
        const std::string destination = buildPath(tenant_id, to_path);
        if (!fs::exists(fs::symlink_status(source)) ||
            !staysInsideTenant(tenant_id, from_path, false)) {
            result.error = "Source path not found: " + from_path;
            return;
        }
        if (!staysInsideTenant(tenant_id, to_path, false)) {
            result.error = kPathNotFound + to_path;
            return;
        }
        const bool source_is_file = !fs::is_directory(fs::symlink_status(source));
        // Only a file that is replaced has a sidecar of its own; a ".meta" file beside an empty
        // destination belongs to nobody here and stays.
        const bool replaces_file = isRegularFileAt(destination);
        ensureParentDirs(destination);
        fs::rename(source, destination);
        const std::string source_sidecar = source + kSidecarSuffix;
        const std::string destination_sidecar = destination + kSidecarSuffix;
        if (isSidecarPresent(source_sidecar)) {
            fs::rename(source_sidecar, destination_sidecar);
        } else if (source_is_file && replaces_file && source != destination &&
                   isSidecarPresent(destination_sidecar)) {
            // The replaced file's sidecar would describe data that is gone.
            fs::remove(destination_sidecar);
        }
        result.success = true;
    });
}

StorageResult FilesystemBackend::copy(const std::string& tenant_id, const std::string& from_path,
                                      const std::string& to_path) {
    return runTenantOperation(tenant_id, {from_path, to_path}, &mutex_, [&](StorageResult& result) {
        const std::string source = buildPath(tenant_id, from_path);
        const std::string destination = buildPath(tenant_id, to_path);
        if (!fs::exists(source) || !staysInsideTenant(tenant_id, from_path, true)) {
            result.error = "Source path not found: " + from_path;
            return;
        }
        if (!staysInsideTenant(tenant_id, to_path, false)) {
            result.error = kPathNotFound + to_path;
            return;
        }
        ensureParentDirs(destination);
        if (fs::is_directory(source)) {
            // A copy into its own tree would keep finding what it has just copied.
            const std::string from = sanitizePath(from_path);
            const std::string to = sanitizePath(to_path);
            if (from.empty() || to == from || to.rfind(from + "/", 0) == 0) {
                result.error = "Cannot copy a directory into itself: " + to_path;
                return;
            }
            // Links inside the tree are copied as links: followed, one could bring a file from
            // outside the tenant's folder in.
            fs::copy(source, destination,
                     fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        } else {
            const std::string source_sidecar = source + kSidecarSuffix;
            const std::string destination_sidecar = destination + kSidecarSuffix;
            const bool has_sidecar = isSidecarPresent(source_sidecar);
            const bool replaces_file = isRegularFileAt(destination);
            PendingFile data_file;
            PendingFile sidecar_file;
            std::string error;
            if (fs::is_directory(destination)) {
                result.error = "Failed to open file for writing: " + destination;
                return;
            }
            if (!data_file.prepareCopy(destination, source, &error) ||
                (has_sidecar &&
                 !sidecar_file.prepareCopy(destination_sidecar, source_sidecar, &error))) {
                result.error = error;
                return;
            }
            if (source != destination) {
                if (!data_file.commit(&error) || (has_sidecar && !sidecar_file.commit(&error))) {
                    result.error = error;
                    return;
                }
                if (!has_sidecar && replaces_file && isSidecarPresent(destination_sidecar)) {
                    fs::remove(destination_sidecar);
                }
            }
        }
        result.success = true;
    });
}

}  // namespace korvax::data
