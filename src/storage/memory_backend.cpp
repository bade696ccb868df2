/*
 * Serves file operations from an ordered map, where a folder's contents form a run of neighbouring
 * keys that lower_bound finds and a prefix test ends. Both kinds of write pass through keepFile,
 * which builds a whole record before putting it in the map. Stored bytes sit behind shared
 * pointers, so copies and open downloads hold the same buffer, and replacing a file swaps the
 * pointer only. When a write or removal drops bytes that are still held, noteLingering records
 * them in a second map, which getTenantUsage adds to the total and prunes.
 */
#include "storage/memory_backend.h"

#include <sys/stat.h>

#include <algorithm>
#include <iostream>
#include <optional>
#include <regex>
#include <set>

#include "common/memory_account.h"
#include "storage/atomic_file.h"
#include "storage/basic_content_type.h"
#include "storage/checksum.h"
#include "storage/object_keys.h"
#include "storage/storage_paths.h"

namespace korvax::data {

namespace {

constexpr char kFileNotFound[] = "File not found: ";
constexpr char kSourceNotFound[] = "Source not found: ";
constexpr char kNotADirectory[] = "Path exists and is not a directory: ";
constexpr char kMemoryPathScheme[] = "memory://";
constexpr char kDataNotRead[] = "Failed to read the data of ";

// Leaves data null, which is why sizeOf reports 0 for the record and noteLingering ignores it.
MemoryBackend::MemoryFile directoryRecord(TimePoint now) {
    MemoryBackend::MemoryFile record;
    record.created_at = now;
    record.modified_at = now;
    record.is_directory = true;
    return record;
}

}  // namespace

bool MemoryBackend::initialize(const StorageServiceConfig& /*config*/) {
    std::cout << "[StorageService] Memory backend initialized (for testing)" << std::endl;
    return true;
}

void MemoryBackend::shutdown() {
    std::lock_guard<std::mutex> lock(mutex_);
    // The stored files outlive the request that writes them: the service's memory, not its.
    const ServiceMemory kept;
    files.clear();
    // Only weak references are dropped here; bytes that a download still holds live on until it
    // lets go.
    lingering_.clear();
}

StorageResult MemoryBackend::write(const std::string& tenant_id, const std::string& path,
                                   const std::string& data, const std::string& content_type,
                                   const Metadata& metadata) {
    // The copy is made inside keepFile's ServiceMemory scope, so the stored bytes are not charged
    // to the request that brought them.
    return keepFile(
        tenant_id, path,
        [&data](std::string& kept) {
            kept = data;
            return true;
        },
        content_type, metadata);
}

StorageResult MemoryBackend::writeFromFile(const std::string& tenant_id, const std::string& path,
                                           int data_file, const std::string& content_type,
                                           const Metadata& metadata) {
    StorageResult result = keepFile(
        tenant_id, path,
        [data_file](std::string& kept) {
            struct stat info {};
            if (::fstat(data_file, &info) != 0) {
                return false;
            }
            // The string must have its final length before the read, because readAt is passed no
            // separate byte count.
            kept.resize(static_cast<size_t>(info.st_size));
            return readAt(data_file, 0, &kept);
        },
        content_type, metadata);
    // An empty error marks a failed read, since keepFile returns a default result when the fill
    // fails. A result that already carries an error keeps it.
    if (!result.success && result.error.empty()) {
        result.error = kDataNotRead + path;
        result.system_failure = true;
    }
    return result;
}

// The record is complete before the map is touched, so a failed fill leaves an existing file with
// its old bytes and times. The result is built after the inner scope has closed, so its strings
// are not allocated as service memory.
StorageResult MemoryBackend::keepFile(const std::string& tenant_id, const std::string& path,
                                      const std::function<bool(std::string& data)>& fill,
                                      const std::string& content_type, const Metadata& metadata) {
    if (!isSafePathComponent(tenant_id)) {
        return invalidTenantResult(tenant_id);
    }
    std::lock_guard<std::mutex> lock(mutex_);
    const std::string key = buildKey(tenant_id, path);
    const TimePoint now = std::chrono::system_clock::now();

    // Points at the record inside the map. Map nodes do not move and the mutex is held until
    // return, so the pointer stays valid after the inner scope ends.
    const MemoryFile* stored = nullptr;
    bool lingers = false;
    {
        const ServiceMemory kept;
        std::string bytes;
        if (!fill(bytes)) {
            return StorageResult();
        }
        MemoryFile record;
        // The checksum has to come before the next statement, which moves the bytes out of this
        // string.
        record.checksum = calculateChecksum(bytes);
        record.data = std::allocate_shared<std::string>(ServiceMemoryAllocator<std::string>(),
                                                        std::move(bytes));
        record.content_type = content_type.empty() ? detectContentType(path) : content_type;
        record.metadata = metadata;
        record.is_directory = false;
        const auto existing = files.find(key);
        // An overwrite keeps the first creation time: a file stored at 10:00 and rewritten at
        // 12:00 reports created 10:00, modified 12:00.
        record.created_at = existing != files.end() ? existing->second.created_at : now;
        record.modified_at = now;
        // Must run before the assignment below, which drops the map's hold on the old bytes and
        // with it the holder count that noteLingering reads.
        lingers = existing != files.end() && noteLingering(tenant_id, existing->second);
        stored = &(files[key] = std::move(record));
    }
    noteChangeStored();  // outside ServiceMemory, which has no account to mark

    StorageResult result;
    result.success = true;
    result.entry = describe(path, *stored);
    result.bytes_written = sizeOf(*stored);
    if (lingers) {
        // Replacing 100 bytes with 40 during a download makes the change 40, not -60: the tenant's
        // total goes from 100 to 140 until the download ends.
        result.usage_delta = sizeOf(*stored);  // the replaced version still counts
    }
    return result;
}

StorageResult MemoryBackend::read(const std::string& tenant_id, const std::string& path,
                                  int64_t offset, int64_t length) {
    if (!isSafePathComponent(tenant_id)) {
        return invalidTenantResult(tenant_id);
    }
    std::lock_guard<std::mutex> lock(mutex_);
    StorageResult result;
    const auto it = files.find(buildKey(tenant_id, path));
    if (it == files.end() || it->second.is_directory) {
        result.error = kFileNotFound + path;
        return result;
    }
    const MemoryFile& file = it->second;
    const int64_t size = sizeOf(file);
    // Clamping keeps start within the file, so substr cannot throw. With 10 bytes stored, offset 8
    // and length 5 give start 8 and count 2; offset 12 gives start 10 and count 0, a successful
    // read of no bytes.
    const int64_t start = std::clamp<int64_t>(offset, 0, size);
    const int64_t count = length < 0 ? size - start : std::min(length, size - start);

    result.success = true;
    result.data = file.data->substr(static_cast<size_t>(start), static_cast<size_t>(count));
    result.bytes_read = static_cast<int64_t>(result.data.size());
    result.entry = describe(path, file);
    return result;
}

OpenedFile MemoryBackend::openForRead(const std::string& tenant_id, const std::string& path,
                                      const DownloadSpool& /*spool*/) {
    OpenedFile opened;
    if (!isSafePathComponent(tenant_id)) {
        opened.error = invalidTenantResult(tenant_id).error;
        return opened;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = files.find(buildKey(tenant_id, path));
    if (it == files.end() || it->second.is_directory) {
        opened.error = kFileNotFound + path;
        return opened;
    }
    opened.success = true;
    // Taking this reference raises the holder count to at least two, which is how a later write or
    // removal notices that the bytes are in use.
    opened.bytes = it->second.data;
    opened.entry = describe(path, it->second);
    return opened;
}

StorageResult MemoryBackend::remove(const std::string& tenant_id, const std::string& path,
                                    bool recursive) {
    if (!isSafePathComponent(tenant_id)) {
        return invalidTenantResult(tenant_id);
    }
    std::lock_guard<std::mutex> lock(mutex_);
    const std::string key = buildKey(tenant_id, path);
    // Comes before the ServiceMemory scope opens, and runs even if no key turns out to match.
    noteChangeStored();
    const ServiceMemory kept;
    StorageResult result;
    if (!recursive) {
        const auto found = files.find(key);
        if (found != files.end()) {
            // The check has to precede the erase, which would release the map's reference and end
            // the record's life.
            if (noteLingering(tenant_id, found->second)) {
                result.usage_delta = 0;  // the removed version still counts
            }
            files.erase(found);
        }
    } else {
        // A folder's own entry and the keys below it need not be neighbours: t/docs-old sorts
        // between t/docs and t/docs/a because '-' comes before '/'. The loop therefore tests every
        // key in the map instead of stopping at the first mismatch.
        const std::string below = directoryPrefix(key);
        for (auto it = files.begin(); it != files.end();) {
            if (it->first == key || startsWith(it->first, below)) {
                (void)noteLingering(tenant_id, it->second);
                it = files.erase(it);
            } else {
                ++it;
            }
        }
    }
    result.success = true;
    return result;
}

StorageResult MemoryBackend::list(const std::string& tenant_id, const std::string& path,
                                  bool recursive, const std::string& pattern, int32_t limit,
                                  int32_t offset) {
    if (!isSafePathComponent(tenant_id)) {
        return invalidTenantResult(tenant_id);
    }
    std::lock_guard<std::mutex> lock(mutex_);
    const std::string prefix = directoryPrefix(buildKey(tenant_id, path));
    // Compiled on the first entry that needs it, so an invalid pattern fails only a listing that
    // has something to filter.
    std::optional<std::regex> filter;
    // Negative window bounds count as zero. Only the entries in the window are described (their
    // checksums computed): the rest are counted, and the listing ends with its window.
    const size_t start = static_cast<size_t>(std::max<int32_t>(offset, 0));
    // Offset 20 and limit 10 give the window 20 to 29. Both bounds are widened before the
    // addition, so two large int32 values cannot overflow.
    const size_t end = start + static_cast<size_t>(std::max<int32_t>(limit, 0));
    size_t matched = 0;
    StorageResult result;
    for (auto it = files.lower_bound(prefix); it != files.end() && startsWith(it->first, prefix);) {
        const std::string relative = it->first.substr(prefix.size());
        const size_t slash = relative.find('/');
        // Under t/docs/, the key t/docs/img/a.png has the relative path img/a.png, so the search
        // resumes at t/docs/img0, '0' being the character after '/'. A subfolder appears in such a
        // listing only through its own entry, whose relative path has no slash.
        if (!recursive && slash != std::string::npos) {
            // Past everything below this subfolder at once: "/" + 1 is the next key after them.
            it = files.lower_bound(prefix + relative.substr(0, slash) + static_cast<char>('/' + 1));
            continue;
        }
        if (!pattern.empty()) {
            if (!filter) {
                filter.emplace(pattern, std::regex::ECMAScript | std::regex::icase);
            }
            // The search is unanchored, ignores case and sees the whole relative path, so the
            // pattern report also matches old/REPORT.txt in a recursive listing.
            if (!std::regex_search(relative, *filter)) {
                ++it;
                continue;
            }
        }
        // Tested only after the filters, so entries that do not match never use up the window. A
        // limit of 0 stops at the first match with nothing listed.
        if (matched >= end) {
            break;
        }
        // The comparison uses the count before the increment, which is this entry's zero-based
        // position among the matches.
        if (matched++ >= start) {
            // The same type, checksum and metadata as a read of the file reports.
            result.entries.push_back(describe(relative, it->second));
        }
        ++it;
    }
    // A folder that is empty or does not exist also ends here, as a success with no entries.
    result.success = true;
    return result;
}

StorageResult MemoryBackend::stat(const std::string& tenant_id, const std::string& path) {
    if (!isSafePathComponent(tenant_id)) {
        return invalidTenantResult(tenant_id);
    }
    std::lock_guard<std::mutex> lock(mutex_);
    StorageResult result;
    const auto it = files.find(buildKey(tenant_id, path));
    // Directories are accepted here, unlike in read and openForRead, which report them as not
    // found.
    if (it == files.end()) {
        result.error = kFileNotFound + path;
        return result;
    }
    result.success = true;
    result.entry = describe(path, it->second);
    return result;
}

StorageResult MemoryBackend::mkdir(const std::string& tenant_id, const std::string& path) {
    if (!isSafePathComponent(tenant_id)) {
        return invalidTenantResult(tenant_id);
    }
    std::lock_guard<std::mutex> lock(mutex_);
    StorageResult result;
    const std::string key = buildKey(tenant_id, path);
    const auto existing = files.find(key);
    if (existing != files.end() && !existing->second.is_directory) {
        result.error = kNotADirectory + path;
        return result;
    }
    const MemoryFile* made = nullptr;
    {
        const ServiceMemory kept;
        // Only the map entry is made as service memory; the answer is described after this scope
        // closes.
        made = &(files[key] = directoryRecord(std::chrono::system_clock::now()));
    }
    noteChangeStored();
    result.success = true;
    result.entry = describe(path, *made);
    return result;
}

StorageResult MemoryBackend::move(const std::string& tenant_id, const std::string& from_path,
                                  const std::string& to_path) {
    if (!isSafePathComponent(tenant_id)) {
        return invalidTenantResult(tenant_id);
    }
    std::lock_guard<std::mutex> lock(mutex_);
    StorageResult result;
    const std::string from = buildKey(tenant_id, from_path);
    const std::string to = buildKey(tenant_id, to_path);
    const auto source = files.find(from);
    if (source == files.end()) {
        result.error = kSourceNotFound + from_path;
        return result;
    }
    noteChangeStored();
    const ServiceMemory kept;
    // The record is taken out first because the erase below invalidates source. Only the pointer
    // to the bytes changes hands, so open downloads are undisturbed, and created_at travels along
    // with the checksum.
    MemoryFile record = std::move(source->second);
    record.modified_at = std::chrono::system_clock::now();
    // Erase before storing, so a move onto its own key keeps the entry.
    files.erase(source);
    files[to] = std::move(record);
    result.success = true;
    return result;
}

StorageResult MemoryBackend::copy(const std::string& tenant_id, const std::string& from_path,
                                  const std::string& to_path) {
    if (!isSafePathComponent(tenant_id)) {
        return invalidTenantResult(tenant_id);
    }
    std::lock_guard<std::mutex> lock(mutex_);
    StorageResult result;
    const auto source = files.find(buildKey(tenant_id, from_path));
    if (source == files.end()) {
        result.error = kSourceNotFound + from_path;
        return result;
    }
    const std::string to = buildKey(tenant_id, to_path);
    noteChangeStored();
    const ServiceMemory kept;
    // Copies the pointer, not the bytes, so the checksum still holds. A later write to either key
    // puts a new buffer there and leaves the other key's content alone.
    MemoryFile record = source->second;
    record.created_at = std::chrono::system_clock::now();
    record.modified_at = record.created_at;
    files[to] = std::move(record);
    result.success = true;
    return result;
}

bool MemoryBackend::createTenantDirectory(const std::string& tenant_id) {
    if (!isSafePathComponent(tenant_id)) {
        return false;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    const ServiceMemory kept;
    // Stored under the bare id, this entry counts as one directory in the tenant's usage.
    files[tenant_id] = directoryRecord(std::chrono::system_clock::now());
    return true;
}

bool MemoryBackend::deleteTenantDirectory(const std::string& tenant_id) {
    if (!isSafePathComponent(tenant_id)) {
        return false;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    const ServiceMemory kept;
    for (auto it = files.lower_bound(tenant_id);
         it != files.end() && startsWith(it->first, tenant_id);) {
        // The scanned range can include other tenants: for acme, the key acme-2/x sorts between
        // acme and acme/a. Such keys must be stepped over, as stopping there would leave acme's
        // own files behind.
        if (belongsToTenant(it->first, tenant_id)) {
            it = files.erase(it);
        } else {
            ++it;
        }
    }
    return true;
}

TenantUsage MemoryBackend::getTenantUsage(const std::string& tenant_id) {
    TenantUsage usage;
    usage.tenant_id = tenant_id;
    if (!isSafePathComponent(tenant_id)) {
        return usage;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // Buffer addresses of the files still stored, used below to avoid adding bytes again that a
    // key already accounts for.
    std::set<const std::string*> stored;
    for (auto it = files.lower_bound(tenant_id);
         it != files.end() && startsWith(it->first, tenant_id); ++it) {
        if (!belongsToTenant(it->first, tenant_id)) {
            continue;
        }
        if (it->second.is_directory) {
            ++usage.directory_count;
        } else {
            ++usage.file_count;
            // Counted for each key, not each buffer: a 50-byte file and its copy add 100 even
            // though they share the bytes.
            usage.storage_used_bytes += sizeOf(it->second);
            stored.insert(it->second.data.get());
        }
    }
    // Versions that only downloads keep alive, counted once (a version still stored under
    // another name, a copy, counts there); the ones let go since are forgotten here.
    const auto found = lingering_.find(tenant_id);
    if (found != lingering_.end()) {
        const ServiceMemory kept;
        std::vector<Lingering>& versions = found->second;
        std::set<const std::string*> counted;
        for (auto it = versions.begin(); it != versions.end();) {
            // Locking holds the bytes for this step, so their address can be compared with the
            // sets even if the last download finishes meanwhile.
            const std::shared_ptr<const std::string> data = it->data.lock();
            if (!data) {
                it = versions.erase(it);
                continue;
            }
            // If a 100-byte file and its copy are both removed during a download, two entries name
            // one buffer; the second insert fails and the total grows by 100, not 200.
            if (stored.count(data.get()) == 0 && counted.insert(data.get()).second) {
                usage.storage_used_bytes += it->bytes;
            }
            ++it;
        }
        // Drops the tenant's key once its last version is gone, so the map keeps no empty lists.
        if (versions.empty()) {
            lingering_.erase(found);
        }
    }
    return usage;
}

bool MemoryBackend::noteLingering(const std::string& tenant_id, const MemoryFile& file) {
    // The map's own reference is one, so two or more means a download or a copy shares the bytes.
    // New references are taken under the mutex but a download may let go at any moment; an entry
    // noted just before that simply expires.
    if (!file.data || file.data.use_count() < 2) {
        return false;
    }
    const ServiceMemory kept;
    // The weak reference does not keep the characters alive, and the size is saved beside it so
    // that usage can be added without reading the string.
    lingering_[tenant_id].push_back(Lingering{file.data, sizeOf(file)});
    return true;
}

std::string MemoryBackend::getAbsolutePath(const std::string& tenant_id,
                                           const std::string& path) const {
    return kMemoryPathScheme + buildKey(tenant_id, path);
}

// Stores and lookups both build their keys here, so a given path reaches the same entry from every
// operation.
std::string MemoryBackend::buildKey(const std::string& tenant_id, const std::string& path) const {
    return buildTenantKey(tenant_id, path);
}

std::string MemoryBackend::sanitizePath(const std::string& path) const {
    return sanitizeStoragePath(path);
}

std::string MemoryBackend::calculateChecksum(const std::string& bytes) const {
    return sha256Hex(bytes);
}

std::string MemoryBackend::detectContentType(const std::string& path) const {
    return detectBasicContentType(path);
}

// Reports the path it is handed, not the map key: list passes one relative to the folder, the
// others pass the caller's own.
FileEntry MemoryBackend::describe(const std::string& path, const MemoryFile& file) const {
    FileEntry entry;
    entry.path = path;
    entry.name = lastPathComponent(path);
    entry.is_directory = file.is_directory;
    entry.size_bytes = sizeOf(file);
    entry.content_type = file.content_type;
    entry.checksum = file.checksum;
    entry.created_at = file.created_at;
    entry.modified_at = file.modified_at;
    entry.metadata = file.metadata;
    return entry;
}

int64_t MemoryBackend::sizeOf(const MemoryFile& file) {
    return file.data ? static_cast<int64_t>(file.data->size()) : 0;
}

// The slash is part of the test so that acme does not claim acme2/x.
bool MemoryBackend::belongsToTenant(const std::string& key, const std::string& tenant_id) {
    return key == tenant_id || startsWith(key, tenant_id + "/");
}

}  // namespace korvax::data
