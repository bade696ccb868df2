#include "storage/filesystem_backend.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <iostream>
#include <iterator>
#include <regex>
#include <sstream>
#include <system_error>
#include <unordered_map>

#include <nlohmann/json.hpp>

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

const std::string kInvalidTenantError = "Invalid tenant id: ";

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

// Whether a sidecar file is there. Probing never throws: a sidecar whose name would be too long
// for the filesystem simply does not exist.
bool isSidecarPresent(const std::string& sidecar) {
    std::error_code ec;
    return fs::is_regular_file(sidecar, ec);
}

// Whether any entry (a dangling symbolic link included) occupies the path.
bool isAnythingAt(const std::string& path) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(path, ec));
}

// Merges the sidecar of a file into its entry: content type, checksum and metadata, each only when
// present. Throws the JSON layer's errors for a malformed sidecar.
void mergeSidecar(const std::string& full_path, FileEntry& entry) {
    const std::string sidecar = full_path + kSidecarSuffix;
    if (!isSidecarPresent(sidecar)) {
        return;
    }
    const json doc = json::parse(readWholeFile(sidecar));
    if (!doc.is_object()) {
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
        const json doc = json::parse(readWholeFile(sidecar));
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

int64_t FilesystemBackend::calculateDirectorySize(const std::string& dir_path) const {
    int64_t total = 0;
    std::error_code ec;
    fs::recursive_directory_iterator it(dir_path, ec);
    const fs::recursive_directory_iterator end;
    for (; !ec && it != end; it.increment(ec)) {
        std::error_code entry_ec;
        if (it->is_regular_file(entry_ec)) {
            const uintmax_t size = it->file_size(entry_ec);
            if (!entry_ec) {
                total += static_cast<int64_t>(size);
            }
        }
    }
    return total;
}

void FilesystemBackend::countFilesAndDirs(const std::string& dir_path, int64_t& file_count,
                                          int64_t& dir_count) const {
    file_count = 0;
    dir_count = 0;
    std::error_code ec;
    fs::recursive_directory_iterator it(dir_path, ec);
    const fs::recursive_directory_iterator end;
    for (; !ec && it != end; it.increment(ec)) {
        std::error_code entry_ec;
        if (it->is_directory(entry_ec)) {
            ++dir_count;
        } else if (it->is_regular_file(entry_ec)) {
            ++file_count;
        }
        if (entry_ec) {
            return;
        }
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
    usage.storage_used_bytes = calculateDirectorySize(dir);
    countFilesAndDirs(dir, usage.file_count, usage.directory_count);
    const std::pair<const char*, int64_t*> areas[] = {
        {"swarms", &usage.swarm_storage_bytes},
        {"artifacts", &usage.artifact_storage_bytes},
        {"uploads", &usage.upload_storage_bytes},
        {"sessions", &usage.session_storage_bytes},
    };
    for (const auto& [area, total] : areas) {
        const std::string area_dir = dir + "/" + area;
        if (fs::exists(area_dir)) {
            *total = calculateDirectorySize(area_dir);
        }
    }
    return usage;
}

StorageResult FilesystemBackend::write(const std::string& tenant_id, const std::string& path,
                                       const std::string& data, const std::string& content_type,
                                       const Metadata& metadata) {
    return runTenantOperation(tenant_id, {path}, &mutex_, [&](StorageResult& result) {
        const std::string full = buildPath(tenant_id, path);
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
        // (checksum, size, time) when an earlier write left one.
        const std::string sidecar_path = full + kSidecarSuffix;
        const bool had_sidecar = isSidecarPresent(sidecar_path);
        const bool wants_sidecar = !content_type.empty() || !metadata.empty() || had_sidecar;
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
        if (!fs::exists(status)) {
            result.error = "File not found: " + path;
            return;
        }
        if (fs::is_directory(status)) {
            result.error = "Path is a directory: " + path;
            return;
        }
        const FileDescriptor file(::open(full.c_str(), O_RDONLY | O_CLOEXEC));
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
        if (!fs::exists(status)) {
            result.error = "Path not found: " + path;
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
        if (!fs::exists(status)) {
            result.error = "Path not found: " + path;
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
            if (!matchesPattern(name, pattern)) {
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
        if (!fs::exists(fs::symlink_status(full))) {
            result.error = "Path not found: " + path;
            return;
        }
        if (fs::is_directory(full)) {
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
        if (!fs::exists(fs::symlink_status(source))) {
            result.error = "Source path not found: " + from_path;
            return;
        }
        const bool source_is_file = !fs::is_directory(source);
        ensureParentDirs(destination);
        fs::rename(source, destination);
        const std::string source_sidecar = source + kSidecarSuffix;
        const std::string destination_sidecar = destination + kSidecarSuffix;
        if (isSidecarPresent(source_sidecar)) {
            fs::rename(source_sidecar, destination_sidecar);
        } else if (source_is_file && source != destination &&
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
        if (!fs::exists(source)) {
            result.error = "Source path not found: " + from_path;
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
            fs::copy(source, destination, fs::copy_options::recursive);
        } else {
            const std::string source_sidecar = source + kSidecarSuffix;
            const std::string destination_sidecar = destination + kSidecarSuffix;
            const bool has_sidecar = isSidecarPresent(source_sidecar);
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
                if (!has_sidecar && isSidecarPresent(destination_sidecar)) {
                    fs::remove(destination_sidecar);
                }
            }
        }
        result.success = true;
    });
}

}  // namespace korvax::data
