/*
 * Stores tenant files as objects of one S3 bucket, talking to the store over libcurl. An operation
 * checks the tenant id before any request, turns tenant and path into an object key, and goes
 * through s3Request or straight to exchange, which signs and sends one request and returns the
 * answer as an S3Response. Listings, recursive deletes and usage counts share forEachObject, which
 * follows the pages and hands keys to a callback. initialize has to succeed first, because
 * requests are built from the fields it fills. Reads, writes, stats and deletes hold mutex_ across
 * their requests; listings, mkdir and copy run without it.
 */
#include "storage/s3_backend.h"

#include <curl/curl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <iostream>
#include <limits>
#include <memory>
#include <optional>
#include <regex>
#include <stdexcept>

#include "common/curl_transfer.h"
#include "common/log_text.h"
#include "common/memory_account.h"
#include "common/utf8_check.h"
#include "storage/basic_content_type.h"
#include "storage/checksum.h"
#include "storage/object_keys.h"
#include "storage/s3_signer.h"
#include "storage/storage_paths.h"

namespace korvax::data {

namespace {

// Used when no endpoint is configured.
constexpr char kPublicAwsEndpoint[] = "https://s3.amazonaws.com";
// Whole exchange of one request, connection included.
constexpr long kRequestTimeoutSeconds = 30;
// The most keys an S3 store returns in one page of a listing.
constexpr int32_t kMaxKeysPerPage = 1000;
constexpr char kS3PathScheme[] = "s3://";
constexpr char kFailedToInitializeCurl[] = "Failed to initialize curl";
constexpr char kMetadataHeaderPrefix[] = "x-amz-meta-";
constexpr char kCopySourceHeader[] = "x-amz-copy-source";
constexpr char kContentTypeHeader[] = "Content-Type";
// Reason of a write refused before any request: the named header could not be sent as one line.
constexpr char kInvalidHeader[] = "invalid header ";

constexpr char kGetFailed[] = "S3 GET failed: ";
constexpr char kPutFailed[] = "S3 PUT failed: ";
constexpr char kCopyFailed[] = "S3 COPY failed: ";
constexpr char kMkdirFailed[] = "S3 mkdir failed: ";
constexpr char kListFailed[] = "S3 LIST failed: ";
constexpr char kDeleteFailed[] = "S3 DELETE failed: ";
constexpr char kObjectNotFound[] = "Object not found: ";
constexpr char kDataNotRead[] = "Failed to read the data of ";
// A download whose file for the object's bytes could not be made or written.
constexpr char kDownloadNotKept[] = "Failed to keep the object for its download: ";
// A download whose bytes the spool had no room for.
constexpr char kDownloadNoRoom[] = "No room to keep the object for its download: ";
constexpr long kHttpNotFound = 404;

// A header name must be an HTTP token; anything else could not be sent as one header.
bool isHeaderName(const std::string& name) {
    static const std::string kSeparators = "()<>@,;:\\\"/[]?={} \t";
    if (name.empty()) {
        return false;
    }
    // Control characters, DEL and bytes above it are refused along with the separators: "owner-id"
    // passes, "owner id" and "a:b" do not.
    return std::none_of(name.begin(), name.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u <= 0x20 || u >= 0x7F || kSeparators.find(c) != std::string::npos;
    });
}

// A header value must not end the header line early (which would let it add headers of its own).
bool isHeaderValue(const std::string& value) {
    // The explicit length 3 makes the NUL part of the searched set; built from the literal alone,
    // the string would end before it. An empty value passes and gets its special form from
    // headerLine.
    return value.find_first_of(std::string("\r\n\0", 3)) == std::string::npos;
}

// Decodes the reference starting at text[at] ("&amp;", "&#39;", "&#x27;" ...) into *out and
// returns its length, or 0 when there is none to decode there.
size_t decodeXmlReference(const std::string& text, size_t at, std::string* out) {
    static const std::pair<const char*, char> kEntities[] = {
        {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
    for (const auto& [entity, c] : kEntities) {
        const size_t length = std::char_traits<char>::length(entity);
        // compare clamps the length to what is left of the text, so a cut-off "&am" at the end
        // fails to match instead of reading past it.
        if (text.compare(at, length, entity) == 0) {
            out->push_back(c);
            return length;
        }
    }
    if (text.compare(at, 2, "&#") != 0) {
        return 0;
    }
    const bool hex = at + 2 < text.size() && (text[at + 2] == 'x' || text[at + 2] == 'X');
    // For "&#x27;" at position 0, digits is 3, semicolon is 5 and the returned length is 6; the
    // decimal form "&#39;" has its digits one place earlier and yields the same apostrophe.
    const size_t digits = at + (hex ? 3 : 2);
    const size_t semicolon = text.find(';', digits);
    if (semicolon == std::string::npos || semicolon == digits) {
        return 0;
    }
    uint32_t code_point = 0;
    const auto [ptr, ec] =
        std::from_chars(text.data() + digits, text.data() + semicolon, code_point, hex ? 16 : 10);
    constexpr uint32_t kMaxCodePoint = 0x10FFFF;
    // The number must fill the whole space up to the semicolon: "&#12a;" stops at the "a" and
    // stays plain text. A value too large for 32 bits is reported in ec, and zero or anything past
    // the last code point is refused too.
    if (ec != std::errc() || ptr != text.data() + semicolon || code_point == 0 ||
        code_point > kMaxCodePoint) {
        return 0;
    }
    appendUtf8(code_point, *out);
    return semicolon + 1 - at;
}

// Keys in a listing are XML text: the five predefined entities and character references stand
// for the characters they name.
std::string decodeXmlText(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        // An ampersand that starts no valid reference is copied as it stands. Scanning resumes
        // after a decoded reference, so "&amp;lt;" becomes "&lt;" and is not decoded a second
        // time.
        const size_t used = text[i] == '&' ? decodeXmlReference(text, i, &out) : 0;
        if (used > 0) {
            i += used;
        } else {
            out.push_back(text[i]);
            ++i;
        }
    }
    return out;
}

// Text of the first <tag>...</tag> in [from, to) of the document, if any.
std::optional<std::string> elementText(const std::string& xml, const std::string& tag, size_t from,
                                       size_t to) {
    // The tag is matched as exact text, so an element written with attributes is not found.
    const std::string open = "<" + tag + ">";
    const std::string close = "</" + tag + ">";
    const size_t start = xml.find(open, from);
    // find runs on past the end of the range, so a hit beyond it must be dropped; otherwise an
    // entry without a Size would take the one of the entry after it.
    if (start == std::string::npos || start >= to) {
        return std::nullopt;
    }
    const size_t text_start = start + open.size();
    const size_t end = xml.find(close, text_start);
    if (end == std::string::npos || end > to) {
        return std::nullopt;
    }
    return xml.substr(text_start, end - text_start);
}

// Text that starts with no number, or with one beyond 64 bits, counts as 0; anything after the
// leading digits is ignored.
int64_t parseSize(const std::string& text) {
    int64_t value = 0;
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc() ? value : 0;
}

// One page of a ListObjectsV2 answer.
struct ListingPage {
    std::vector<std::pair<std::string, int64_t>> objects;  // key, size
    std::string continuation_token;                        // empty on the last page
};

// Searches the text for the few elements needed rather than parsing the document, which works
// because markup characters inside a key arrive escaped and cannot look like tags.
ListingPage parseListingPage(const std::string& xml) {
    static const std::string kOpen = "<Contents>";
    static const std::string kClose = "</Contents>";
    ListingPage page;
    for (size_t at = xml.find(kOpen); at != std::string::npos; at = xml.find(kOpen, at)) {
        const size_t end = xml.find(kClose, at);
        // An entry that is cut off ends the scan; the complete ones before it are kept.
        if (end == std::string::npos) {
            break;
        }
        const auto key = elementText(xml, "Key", at, end);
        const auto size = elementText(xml, "Size", at, end);
        // An entry without a key is skipped, while one without a size is reported with 0 bytes.
        if (key && !key->empty()) {
            page.objects.emplace_back(decodeXmlText(*key), size ? parseSize(*size) : 0);
        }
        at = end + kClose.size();
    }
    // The token is taken only from a page that says it is truncated. When either element is absent
    // the token stays empty, which forEachObject reads as the last page.
    const auto truncated = elementText(xml, "IsTruncated", 0, xml.size());
    if (truncated && *truncated == "true") {
        page.continuation_token =
            decodeXmlText(elementText(xml, "NextContinuationToken", 0, xml.size()).value_or(""));
    }
    return page;
}

// An entry for the caller's path; the operation fills in what it knows.
FileEntry entryFor(const std::string& path, bool is_directory) {
    FileEntry entry;
    entry.path = path;
    entry.name = lastPathComponent(path);
    entry.is_directory = is_directory;
    return entry;
}

// The request body handed to libcurl piece by piece: from a text, or read from a file.
struct UploadSource {
    // Borrowed from the payload and must outlive the transfer; not looked at when file holds a
    // descriptor.
    const std::string* body = nullptr;
    // Descriptor to read from, or -1 to send the text. It is not closed here.
    int file = -1;
    // Total length of the body, the same number that exchange announces to libcurl.
    uint64_t size = 0;
    // Bytes handed over so far, which is also the offset of the next read.
    uint64_t position = 0;
};

// Read callback of libcurl: copies the next piece into the buffer and returns its length. Once
// position reaches size it returns 0, which tells libcurl that the body is complete.
size_t supplyBody(char* buffer, size_t size, size_t count, void* in) {
    auto* source = static_cast<UploadSource*>(in);
    // Limits the piece to what is left: with a buffer of 65536 bytes and 100 bytes to go, n is
    // 100.
    const size_t n =
        static_cast<size_t>(std::min<uint64_t>(size * count, source->size - source->position));
    if (source->file < 0) {
        std::copy_n(source->body->data() + source->position, n, buffer);
    } else if (n > 0) {
        ssize_t got = -1;
        do {
            // pread takes its offset from position, so the body is sent from the file's first byte
            // wherever the descriptor's own offset stands, and that offset is left alone.
            got = ::pread(source->file, buffer, n, static_cast<off_t>(source->position));
        } while (got < 0 && errno == EINTR);
        if (got <= 0) {
            return CURL_READFUNC_ABORT;  // the file ended early or cannot be read
        }
        // A read may deliver fewer than n bytes; position moves by what really came and the next
        // call goes on from there.
        source->position += static_cast<uint64_t>(got);
        return static_cast<size_t>(got);
    }
    source->position += n;
    return n;
}

struct CurlListFree {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct CurlEasyFree {
    void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};

// One header line; an empty value needs libcurl's "Name;" form to be sent at all.
std::string headerLine(const std::string& name, const std::string& value) {
    return value.empty() ? name + ";" : name + ": " + value;
}

// One flag for the whole process, since the state that curl_global_init sets up belongs to the
// process and not to a single backend.
std::once_flag curl_global_once;

}  // namespace

// Takes over the settings and checks them without contacting the store, so wrong credentials show
// up with the first request. The fields are assigned before the checks and hold the new values
// even when false is returned.
bool S3Backend::initialize(const StorageServiceConfig& config) {
    std::call_once(curl_global_once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    endpoint = config.s3.endpoint;
    bucket = config.s3.bucket;
    access_key = config.s3.access_key;
    secret_key = config.s3.secret_key;
    region = config.s3.region.empty() ? kDefaultS3Region : config.s3.region;
    if (endpoint.empty()) {
        endpoint = kPublicAwsEndpoint;
    }
    if (bucket.empty()) {
        std::cerr << "[StorageService] S3 bucket not configured" << std::endl;
        return false;
    }
    // An endpoint may name no scheme (http is meant), so only its characters are held to the
    // rule of every peer URL.
    if (const std::string character = refusedUrlCharacter(endpoint); !character.empty()) {
        std::cerr << "[StorageService] S3 endpoint " << kUrlHoldsControlBytes << " (" << character
                  << ")" << std::endl;
        return false;
    }
    std::cout << "[StorageService] S3 backend initialized: " << loggedUrl(endpoint) << "/"
              << logText(bucket) << std::endl;
    return true;
}

// There is nothing to release: exchange creates and frees a curl handle of its own for every
// request.
void S3Backend::shutdown() {}

StorageResult S3Backend::write(const std::string& tenant_id, const std::string& path,
                               const std::string& data, const std::string& content_type,
                               const Metadata& metadata) {
    Payload payload;
    payload.text = &data;
    payload.size = data.size();
    // The digest serves twice: exchange signs the request with it, and putObject returns it as the
    // checksum of the entry. It is computed before putObject takes the lock.
    payload.sha256 = calculateChecksum(data);
    return putObject(tenant_id, path, payload, content_type, metadata);
}

// The file is read twice, here for its digest and again by supplyBody while it is sent, so its
// content must not change in between or the body would no longer match the signed hash. The caller
// keeps ownership of the descriptor.
StorageResult S3Backend::writeFromFile(const std::string& tenant_id, const std::string& path,
                                       int data_file, const std::string& content_type,
                                       const Metadata& metadata) {
    Payload payload;
    payload.file = data_file;
    struct stat info {};
    // A failed fstat and a failed hash both end up as an empty digest, so one check below covers
    // them.
    const std::optional<std::string> digest =
        ::fstat(data_file, &info) == 0 ? sha256HexOfFile(data_file) : std::nullopt;
    if (!digest) {
        StorageResult result;
        result.error = kDataNotRead + path;
        result.system_failure = true;
        return result;
    }
    payload.size = static_cast<uint64_t>(info.st_size);
    payload.sha256 = *digest;
    return putObject(tenant_id, path, payload, content_type, metadata);
}

// Common end of write and writeFromFile. The headers are all checked before noteChangeStored, so a
// refused write neither sends a request nor reports a change.
StorageResult S3Backend::putObject(const std::string& tenant_id, const std::string& path,
                                   const Payload& payload, const std::string& content_type,
                                   const Metadata& metadata) {
    if (!isSafePathComponent(tenant_id)) {
        return invalidTenantResult(tenant_id);
    }
    std::lock_guard<std::mutex> lock(mutex_);
    StorageResult result;
    const std::string key = buildObjectKey(tenant_id, path);
    HeaderMap headers;
    headers[kContentTypeHeader] = content_type.empty() ? detectContentType(path) : content_type;
    for (const auto& [name, value] : metadata) {
        if (!isHeaderName(name) || !isHeaderValue(value)) {
            result.error = kPutFailed + std::string(kInvalidHeader) + kMetadataHeaderPrefix + name;
            return result;
        }
        // Metadata "owner" travels as "x-amz-meta-owner". The value was checked above, because it
        // becomes a header line of its own in exchange.
        headers[kMetadataHeaderPrefix + name] = value;
    }
    if (!isHeaderValue(headers[kContentTypeHeader])) {
        result.error = kPutFailed + std::string(kInvalidHeader) + kContentTypeHeader;
        return result;
    }
    // The store may keep the object from the moment it has it: answered as stored from here.
    noteChangeStored();
    const S3Response response = exchange("PUT", key, {}, payload, headers);
    if (!response.success) {
        result.error = kPutFailed + failureText(response);
        // Set for a failed exchange but not for the header refusals above, which come from the
        // caller's input.
        result.system_failure = true;
        return result;
    }
    // The entry is put together from what was sent and from this host's clock; the store is not
    // asked again for its own times.
    const TimePoint now = std::chrono::system_clock::now();
    FileEntry entry = entryFor(path, false);
    entry.size_bytes = static_cast<int64_t>(payload.size);
    entry.content_type = headers[kContentTypeHeader];
    entry.checksum = payload.sha256;
    entry.created_at = now;
    entry.modified_at = now;
    entry.metadata = metadata;
    result.success = true;
    result.entry = std::move(entry);
    result.bytes_written = static_cast<int64_t>(payload.size);
    return result;
}

// Reads a range into memory. A negative length means up to the end of the object, and a length of
// 0 succeeds with no data and no request.
StorageResult S3Backend::read(const std::string& tenant_id, const std::string& path, int64_t offset,
                              int64_t length) {
    if (!isSafePathComponent(tenant_id)) {
        return invalidTenantResult(tenant_id);
    }
    std::lock_guard<std::mutex> lock(mutex_);
    StorageResult result;
    if (length == 0) {
        // Nothing asked for; a Range ending before it starts would be refused by the store.
        result.success = true;
        return result;
    }
    // A negative offset reads from the start, as in the other backends.
    const int64_t start = std::max<int64_t>(offset, 0);
    HeaderMap headers;
    // A read of the whole object sends no Range header. Offset 10 with length 5 asks for
    // "bytes=10-14", and offset 10 with length -1 for "bytes=10-".
    if (start > 0 || length > 0) {
        std::string range = "bytes=" + std::to_string(start) + "-";
        // A last byte beyond what 64 bits can name is the end of the object.
        if (length > 0 && length - 1 <= std::numeric_limits<int64_t>::max() - start) {
            // The last position in a Range is inclusive, hence the -1. The check before it
            // subtracts start from the maximum instead of adding, so the test itself cannot
            // overflow.
            range += std::to_string(start + length - 1);
        }
        headers["Range"] = range;
    }
    S3Response response = s3Request("GET", buildObjectKey(tenant_id, path), {}, "", headers);
    if (!response.success) {
        result.error = kGetFailed + failureText(response);
        return result;
    }
    result.success = true;
    result.data = std::move(response.text);
    result.bytes_read = static_cast<int64_t>(result.data.size());
    return result;
}

// Fetches the whole object into the spool's file before it returns, so the caller streams from a
// local descriptor. The UniqueFd closes that file on every failure after it was opened; ownership
// moves to the result on success.
OpenedFile S3Backend::openForRead(const std::string& tenant_id, const std::string& path,
                                  const DownloadSpool& spool) {
    OpenedFile opened;
    if (!spool.open_file) {
        opened.unsupported = true;
        return opened;
    }
    if (!isSafePathComponent(tenant_id)) {
        opened.error = invalidTenantResult(tenant_id).error;
        return opened;
    }
    // The file is made before the lock is taken, so a spool that has none to give is answered
    // without waiting for other requests.
    UniqueFd file(spool.open_file());
    if (!file.valid()) {
        opened.error = kDownloadNotKept + path;
        return opened;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // exchange takes the hash to sign from the payload, so even a GET needs the digest of an empty
    // text. The payload only points at no_body, which therefore has to live until exchange
    // returns.
    const std::string no_body;
    Payload payload;
    payload.text = &no_body;
    payload.sha256 = calculateChecksum(no_body);
    BodyFile body;
    body.file = file.get();
    body.spool = &spool;
    const S3Response response =
        exchange("GET", buildObjectKey(tenant_id, path), {}, payload, {}, &body);
    // Looked at before the response: receiveBody stops a transfer by returning 0, and libcurl then
    // reports a general write error that would hide the actual reason.
    if (body.refused || body.failed) {
        opened.error = (body.refused ? kDownloadNoRoom : kDownloadNotKept) + path;
        return opened;
    }
    if (!response.success) {
        opened.error = kGetFailed + failureText(response);
        return opened;
    }
    opened.success = true;
    // receiveBody writes at explicit offsets, so the file position has not moved and the caller
    // reads from the beginning without a seek.
    opened.file = std::move(file);
    opened.entry = entryFor(path, false);
    // Counts the bytes that reached the file, not a length announced by a header.
    opened.entry.size_bytes = static_cast<int64_t>(body.written);
    return opened;
}

StorageResult S3Backend::remove(const std::string& tenant_id, const std::string& path,
                                bool recursive) {
    if (!isSafePathComponent(tenant_id)) {
        return invalidTenantResult(tenant_id);
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // removeLocked expects mutex_ to be held already.
    return removeLocked(tenant_id, path, recursive);
}

// The caller holds mutex_. Objects are deleted one request at a time, and the first failure ends
// the loop with the earlier objects already gone.
StorageResult S3Backend::removeLocked(const std::string& tenant_id, const std::string& path,
                                      bool recursive) {
    StorageResult result;
    const std::string key = buildObjectKey(tenant_id, path);
    std::vector<std::string> keys;
    // The keys are gathered in full before the first delete, so that the deletes do not change the
    // listing while its continuation tokens are being followed.
    if (recursive) {
        // Every object below, folder markers of other clients included, over all pages.
        const std::string error = forEachObject(directoryPrefix(key), false, kMaxKeysPerPage,
                                                [&](const std::string& object_key, int64_t) {
                                                    keys.push_back(object_key);
                                                    return true;
                                                });
        if (!error.empty()) {
            result.error = kListFailed + error;
            return result;
        }
    }
    // The key "acme/docs" does not lie under its own prefix "acme/docs/" and has to be added. The
    // key of a tenant's root is "acme/", the same as its prefix, so the listing may already hold
    // it and it must not be added twice.
    if (std::find(keys.begin(), keys.end(), key) == keys.end()) {
        keys.push_back(key);
    }
    // Noted before the first request, since a failure further on can come after some objects were
    // deleted.
    noteChangeStored();
    for (const std::string& object_key : keys) {
        const S3Response response = s3Request("DELETE", object_key, {}, "", {});
        // A missing object is already what a delete asks for.
        if (!response.success && response.status != kHttpNotFound) {
            result.error = kDeleteFailed + failureText(response);
            return result;
        }
    }
    result.success = true;
    return result;
}

StorageResult S3Backend::list(const std::string& tenant_id, const std::string& path, bool recursive,
                              const std::string& pattern, int32_t limit, int32_t offset) {
    // An empty StopCheck is not called by forEachObject, so this listing cannot be stopped
    // part-way.
    return list(tenant_id, path, recursive, pattern, limit, offset, StopCheck());
}

// Returns entries whose paths are relative to the listed directory. Offset and limit count the
// entries that pass the pattern, not the keys the store sends.
StorageResult S3Backend::list(const std::string& tenant_id, const std::string& path, bool recursive,
                              const std::string& pattern, int32_t limit, int32_t offset,
                              const StopCheck& stop) {
    if (!isSafePathComponent(tenant_id)) {
        return invalidTenantResult(tenant_id);
    }
    StorageResult result;
    const std::string prefix = directoryPrefix(buildObjectKey(tenant_id, path));
    const int64_t skip = std::max<int32_t>(offset, 0);
    // Summed in 64 bits, so two large 32-bit values cannot overflow. Offset 20 and limit 10 give
    // 30 entries to collect, of which the first 20 are dropped at the end.
    const int64_t wanted = skip + std::max<int32_t>(limit, 0);
    if (limit <= 0) {
        result.success = true;
        return result;
    }
    // Asks for no more keys than could be needed: 30 wanted entries make pages of 30, and 5000
    // make pages of 1000. Keys that the pattern rejects are made up for by further pages.
    const auto page_size = static_cast<int32_t>(std::min<int64_t>(wanted, kMaxKeysPerPage));
    // Compiled on the first key that needs it, so an invalid pattern fails only a listing that
    // has something to filter.
    std::optional<std::regex> filter;
    std::vector<FileEntry> kept;
    bool stopped = false;
    const std::string error = forEachObject(
        prefix, !recursive, page_size,
        [&](const std::string& key, int64_t size) {
            // Cutting by length is correct because forEachObject passes on only keys that start
            // with the prefix: "acme/docs/a.txt" under "acme/docs/" becomes "a.txt".
            const std::string relative = key.substr(prefix.size());
            if (relative.empty()) {
                return true;  // the listed directory's own marker
            }
            if (!pattern.empty()) {
                if (!filter) {
                    // An invalid pattern throws std::regex_error here, and the exception passes
                    // through forEachObject to the caller of list.
                    filter.emplace(pattern, std::regex::ECMAScript | std::regex::icase);
                }
                // A match anywhere in the relative path is enough, in either case: "log" keeps
                // "a/Catalog.txt". A pattern for the whole path needs its own anchors.
                if (!std::regex_search(relative, *filter)) {
                    return true;
                }
            }
            FileEntry entry;
            entry.path = relative;
            entry.name = lastPathComponent(relative);
            entry.is_directory = relative.back() == '/';
            entry.size_bytes = size;
            kept.push_back(std::move(entry));
            // Returning false ends the walk as soon as offset and limit are covered. Entries
            // before the offset are collected too, because they count towards wanted.
            return static_cast<int64_t>(kept.size()) < wanted;
        },
        stop, &stopped);
    if (!error.empty()) {
        result.error = stopped ? std::string(kListingStopped) : kListFailed + error;
        return result;
    }
    // An offset beyond the last entry gives an empty but successful result. With 25 entries kept,
    // offset 20 and limit 10, start is 20 and five entries are returned.
    const size_t start = std::min(static_cast<size_t>(skip), kept.size());
    result.success = true;
    result.entries.assign(std::make_move_iterator(kept.begin() + static_cast<ptrdiff_t>(start)),
                          std::make_move_iterator(kept.end()));
    return result;
}

StorageResult S3Backend::stat(const std::string& tenant_id, const std::string& path) {
    if (!isSafePathComponent(tenant_id)) {
        return invalidTenantResult(tenant_id);
    }
    std::lock_guard<std::mutex> lock(mutex_);
    StorageResult result;
    // HEAD returns the headers of a GET without the object's bytes, so the size is learned without
    // a download.
    const S3Response response = s3Request("HEAD", buildObjectKey(tenant_id, path), {}, "", {});
    if (!response.success) {
        result.error = kObjectNotFound + path;
        return result;
    }
    FileEntry entry = entryFor(path, false);
    // The object's size, so that a copy is checked against the quota with what it adds.
    entry.size_bytes = std::max<int64_t>(response.content_length, 0);
    result.success = true;
    result.entry = std::move(entry);
    return result;
}

// S3 has no directories of its own, so an empty object under the path's key stands for one. For
// the path "" that createTenantDirectory passes, the key is "acme/".
StorageResult S3Backend::mkdir(const std::string& tenant_id, const std::string& path) {
    if (!isSafePathComponent(tenant_id)) {
        return invalidTenantResult(tenant_id);
    }
    StorageResult result;
    noteChangeStored();
    const S3Response response = s3Request("PUT", buildObjectKey(tenant_id, path), {}, "", {});
    if (!response.success) {
        result.error = kMkdirFailed + failureText(response);
        return result;
    }
    const TimePoint now = std::chrono::system_clock::now();
    FileEntry entry = entryFor(path, true);
    entry.created_at = now;
    entry.modified_at = now;
    result.success = true;
    result.entry = std::move(entry);
    return result;
}

// Without a rename in S3, a move is a copy followed by a delete of the source, and a failed copy
// leaves the source untouched. mutex_ must not be held here, because remove locks it and a
// std::mutex cannot be locked twice by one thread.
StorageResult S3Backend::move(const std::string& tenant_id, const std::string& from_path,
                              const std::string& to_path) {
    StorageResult copied = copy(tenant_id, from_path, to_path);
    if (!copied.success) {
        return copied;
    }
    // The keys are compared, not the paths, because different spellings can name one object: ""
    // and "/" both mean the tenant's root.
    if (buildObjectKey(tenant_id, from_path) == buildObjectKey(tenant_id, to_path)) {
        return copied;  // deleting the source would delete the only copy
    }
    return remove(tenant_id, from_path, false);
}

// The store copies the object itself: the request is a PUT with an empty body whose header names
// the source, so none of the object's bytes pass through this process.
StorageResult S3Backend::copy(const std::string& tenant_id, const std::string& from_path,
                              const std::string& to_path) {
    if (!isSafePathComponent(tenant_id)) {
        return invalidTenantResult(tenant_id);
    }
    StorageResult result;
    const std::string from = buildObjectKey(tenant_id, from_path);
    const std::string to = buildObjectKey(tenant_id, to_path);
    // A store refuses a copy onto itself; the object is already where it is asked to be.
    noteChangeStored();
    // For equal keys a HEAD replaces the copy. It still fails when the object does not exist, so
    // copying a missing object onto itself is not reported as a success.
    const S3Response response =
        from == to
            ? s3Request("HEAD", from, {}, "", {})
            : s3Request("PUT", to, {}, "",
                        {{kCopySourceHeader, "/" + bucket + "/" + sigv4::uriEncode(from, true)}});
    if (!response.success) {
        result.error = kCopyFailed + failureText(response);
        return result;
    }
    result.success = true;
    return result;
}

bool S3Backend::createTenantDirectory(const std::string& tenant_id) {
    return mkdir(tenant_id, "").success;
}

bool S3Backend::deleteTenantDirectory(const std::string& tenant_id) {
    // The empty path gives the prefix "acme/", so this covers all keys of the tenant together with
    // its root marker.
    return remove(tenant_id, "", true).success;
}

TenantUsage S3Backend::getTenantUsage(const std::string& tenant_id) {
    return measureTenantUsage(tenant_id, StopCheck());
}

// Adds up the usage by walking the tenant's full listing, so the cost grows with the number of
// objects: 2500 of them take three pages of up to 1000 keys.
TenantUsage S3Backend::measureTenantUsage(const std::string& tenant_id, const StopCheck& stop) {
    TenantUsage usage;
    usage.tenant_id = tenant_id;
    if (!isSafePathComponent(tenant_id)) {
        return usage;
    }
    const std::string prefix = directoryPrefix(buildObjectKey(tenant_id, ""));
    // The counting happens in a copy, so that usage stays at its initial values and a listing that
    // fails half-way does not return a partial sum.
    TenantUsage counted = usage;
    bool stopped = false;
    const std::string error = forEachObject(
        prefix, false, kMaxKeysPerPage,
        [&](const std::string& key, int64_t size) {
            const std::string relative = key.substr(prefix.size());
            if (relative.empty()) {
                return true;  // the tenant's root marker
            }
            // A key ending in "/" is a folder marker; it raises the directory count and its size
            // is left out of the bytes used.
            if (relative.back() == '/') {
                ++counted.directory_count;
            } else {
                ++counted.file_count;
                counted.storage_used_bytes += size;
            }
            return true;
        },
        stop, &stopped);
    // Stopping is told apart from a failed listing: it throws, whereas a failure returns the
    // untouched usage below.
    if (stopped) {
        throw std::runtime_error(kListingStopped);
    }
    return error.empty() ? counted : usage;
}

std::string S3Backend::getAbsolutePath(const std::string& tenant_id,
                                       const std::string& path) const {
    return kS3PathScheme + bucket + "/" + buildObjectKey(tenant_id, path);
}

std::string S3Backend::buildObjectKey(const std::string& tenant_id, const std::string& path) const {
    return buildTenantKey(tenant_id, path);
}

std::string S3Backend::sanitizePath(const std::string& path) const {
    return sanitizeStoragePath(path);
}

std::string S3Backend::calculateChecksum(const std::string& bytes) const {
    return sha256Hex(bytes);
}

std::string S3Backend::detectContentType(const std::string& path) const {
    return detectBasicContentType(path);
}

// Walks the keys under the prefix page by page and calls visit(key, size) until it returns false.
// The result is empty when the walk ended normally or visit ended it, and otherwise the reason.
// Keys visited before a failure stay visited, so callers discard what they gathered. It takes no
// lock itself, which lets removeLocked call it with mutex_ held.
template <typename Visit>
std::string S3Backend::forEachObject(const std::string& prefix, bool delimited, int32_t page_size,
                                     Visit visit, const StopCheck& stop, bool* stopped) const {
    std::string token;
    while (true) {
        // Asked between pages, not before the first one, so a listing that fits in one page always
        // completes.
        if (!token.empty() && stop && stop()) {
            if (stopped != nullptr) {
                *stopped = true;
            }
            return kListingStopped;
        }
        QueryPairs query = {
            {"list-type", "2"}, {"prefix", prefix}, {"max-keys", std::to_string(page_size)}};
        // With a delimiter the store leaves keys with a further "/" after the prefix out of the
        // objects: under "acme/docs/" it lists "acme/docs/a.txt" but not "acme/docs/sub/b.txt".
        if (delimited) {
            query.emplace_back("delimiter", "/");
        }
        if (!token.empty()) {
            query.emplace_back("continuation-token", token);
        }
        // The empty object key addresses the bucket itself, which is what a listing is asked of.
        const S3Response response = s3Request("GET", "", query, "", {});
        if (!response.success) {
            return failureText(response);
        }
        ListingPage page = parseListingPage(response.text);
        for (const auto& [key, size] : page.objects) {
            // Visitors rely on this check: list and measureTenantUsage cut off prefix.size()
            // characters, and removeLocked deletes whatever key it is handed.
            if (!startsWith(key, prefix)) {
                continue;
            }
            if (!visit(key, size)) {
                return "";
            }
        }
        // A store that repeats the token just sent would return the same page again and again, so
        // that is treated as the end as well.
        if (page.continuation_token.empty() || page.continuation_token == token) {
            return "";
        }
        token = std::move(page.continuation_token);
    }
}

// For requests whose body is empty or held in memory. The payload points at body without copying
// it, which is fine because exchange finishes before this returns.
S3Backend::S3Response S3Backend::s3Request(const std::string& method, const std::string& object_key,
                                           const QueryPairs& query, const std::string& body,
                                           const HeaderMap& headers) const {
    Payload payload;
    payload.text = &body;
    payload.size = body.size();
    payload.sha256 = sha256Hex(body);
    return exchange(method, object_key, query, payload, headers);
}

// What receiveBody needs during one transfer. The pointers are borrowed from exchange and its
// caller, and stay valid while the transfer runs.
struct S3Backend::BodyReceiver {
    CURL* transfer = nullptr;
    std::string* text = nullptr;
    BodyFile* file = nullptr;  // none: the whole body goes to the text
};

// Write callback of libcurl, called for every piece of the answer's body. Returning anything but n
// makes libcurl end the transfer with an error.
size_t S3Backend::receiveBody(char* data, size_t size, size_t count, void* receiver) {
    const MemoryThrowSuspended in_callback;  // no exception may pass through libcurl
    auto* into = static_cast<BodyReceiver*>(receiver);
    const size_t n = size * count;
    long status = 0;
    curl_easy_getinfo(into->transfer, CURLINFO_RESPONSE_CODE, &status);
    // The file takes the body of a 2xx answer only. The body of an error answer goes to the text,
    // where failureText finds it, and so does not end up in a download. The status is known by now
    // because the headers precede the body.
    if (into->file == nullptr || status < 200 || status > 299) {
        into->text->append(data, n);
        return n;
    }
    BodyFile& body = *into->file;
    const uint64_t total = body.written + n;
    // The spool is asked for the running total, not for the piece: with 4096 bytes written and
    // 1024 arriving it is asked for 5120. Asking first means that a refused piece does not reach
    // the disk.
    if (body.spool->reserve && !body.spool->reserve(total)) {
        body.refused = true;
        return 0;  // ends the transfer
    }
    for (size_t done = 0; done < n;) {
        // pwrite may take part of the piece, so the loop continues from done. The explicit offset
        // leaves the file position at the start, which openForRead relies on.
        const ssize_t wrote =
            ::pwrite(body.file, data + done, n - done, static_cast<off_t>(body.written + done));
        if (wrote < 0 && errno == EINTR) {
            continue;
        }
        if (wrote <= 0) {
            body.failed = true;
            return 0;
        }
        done += static_cast<size_t>(wrote);
    }
    // Moved forward after the loop, because the offsets inside it are counted from where the piece
    // begins.
    body.written = total;
    return n;
}

// Sends one signed request and waits for the answer, taking no lock. On a failed transfer the
// response holds libcurl's message and no HTTP status is filled in; on an HTTP error it holds the
// status and the body the store sent.
S3Backend::S3Response S3Backend::exchange(const std::string& method, const std::string& object_key,
                                          const QueryPairs& query, const Payload& payload,
                                          const HeaderMap& headers, BodyFile* body_file) const {
    S3Response response;
    std::unique_ptr<CURL, CurlEasyFree> curl(curl_easy_init());
    if (!curl) {
        response.text = kFailedToInitializeCurl;
        return response;
    }
    // The bucket is the first part of the path, not part of the host name. The signer gets this
    // plain path, while the URL below carries its encoded form.
    const std::string path = "/" + bucket + "/" + object_key;
    std::string url = endpoint + sigv4::uriEncode(path, true);
    for (size_t i = 0; i < query.size(); ++i) {
        url += (i == 0 ? "?" : "&") + sigv4::uriEncode(query[i].first, false) + "=" +
               sigv4::uriEncode(query[i].second, false);
    }
    const size_t scheme_end = endpoint.find("://");
    std::string host = scheme_end == std::string::npos ? endpoint : endpoint.substr(scheme_end + 3);
    host = host.substr(0, host.find('/'));
    const std::string& payload_hash = payload.sha256;
    // One reading of the clock serves both the signature and the x-amz-date line; two readings
    // could fall into different seconds and the signature would not match.
    const std::string timestamp = sigv4::formatAmzDate(std::chrono::system_clock::now());

    // host is signed here but has no line in the list below, because libcurl writes that header
    // itself from the URL.
    HeaderMap to_sign = {
        {"host", host}, {"x-amz-content-sha256", payload_hash}, {"x-amz-date", timestamp}};
    // Under the caller's names: the signer lower-cases them and joins the values of names that
    // differ only in case with ",", in the order the lines are sent, as the store reads them.
    to_sign.insert(headers.begin(), headers.end());
    const std::string authorization = signPayload(method, path, query, payload_hash, to_sign);

    std::unique_ptr<curl_slist, CurlListFree> lines;
    auto append = [&lines](const std::string& line) {
        // On failure curl_slist_append returns null and leaves the list as it was, so the old one
        // stays owned. On success the old pointer is released before the reset, since the returned
        // list contains the old nodes and they must not be freed.
        curl_slist* grown = curl_slist_append(lines.get(), line.c_str());
        if (grown != nullptr) {
            lines.release();
            lines.reset(grown);
        }
    };
    append("Authorization: " + authorization);
    append("x-amz-date: " + timestamp);
    append("x-amz-content-sha256: " + payload_hash);
    for (const auto& [name, value] : headers) {
        append(headerLine(name, value));
    }
    // No "Expect: 100-continue" round trip before a body.
    append("Expect:");

    std::string received;
    // The handle keeps plain pointers to upload, receiver and lines, so all three have to stay
    // alive until the transfer has ended.
    UploadSource upload{payload.text, payload.file, payload.size};
    CURL* handle = curl.get();
    BodyReceiver receiver{handle, &received, body_file};
    curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
    // http and https only, for the request and any redirect, as every outgoing transfer.
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, kTransferProtocols);
    curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, kTransferProtocols);
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, lines.get());
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, receiveBody);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &receiver);
    curl_easy_setopt(handle, CURLOPT_TIMEOUT, kRequestTimeoutSeconds);
    // Time-outs must not use signals: requests run on many threads at once.
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    // UPLOAD makes libcurl send a PUT and draw the body from supplyBody. The size is set even when
    // it is 0, as for mkdir and copy, so that the length is announced up front instead of the body
    // being sent in chunks. GET needs no branch because it is libcurl's default.
    if (method == "PUT") {
        curl_easy_setopt(handle, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(handle, CURLOPT_READFUNCTION, supplyBody);
        curl_easy_setopt(handle, CURLOPT_READDATA, &upload);
        curl_easy_setopt(handle, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(payload.size));
    } else if (method == "DELETE") {
        curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, "DELETE");
    } else if (method == "HEAD") {
        // This makes the method HEAD and also keeps libcurl from waiting for the body that the
        // Content-Length header describes.
        curl_easy_setopt(handle, CURLOPT_NOBODY, 1L);
    }

    const CURLcode code = performUnrefused(handle);
    if (code != CURLE_OK) {
        response.text = curl_easy_strerror(code);
        return response;
    }
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &response.status);
    // For a HEAD this is the size of the object, which stat reports.
    curl_off_t length = -1;
    if (curl_easy_getinfo(handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK) {
        response.content_length = length;
    }
    // Anything outside 2xx is a failure, a redirect answer included; the text then holds the
    // store's explanation.
    response.success = response.status >= 200 && response.status <= 299;
    response.text = std::move(received);
    return response;
}

std::string S3Backend::signRequest(const std::string& method, const std::string& path,
                                   const QueryPairs& query, const std::string& body,
                                   const HeaderMap& headers) const {
    // Hashes a body held in memory. exchange calls signPayload directly with the digest from its
    // payload, so a file need not be loaded to be signed.
    return signPayload(method, path, query, sha256Hex(body), headers);
}

std::string S3Backend::signPayload(const std::string& method, const std::string& path,
                                   const QueryPairs& query, const std::string& payload_sha256,
                                   const HeaderMap& headers) const {
    sigv4::SigningRequest request{method, path, query, headers, payload_sha256};
    // The region is part of what the signature covers, so it must be the one the store expects;
    // initialize fills in a default when none is configured.
    return sigv4::authorizationHeader(request, {access_key, secret_key, region});
}

// An answer to HEAD has no body, so its failure reads "HTTP 404" instead of an empty text. This
// matters to forEachObject, whose callers take an empty text for success. With status 0 there is
// no code to show and the text is returned as it is.
std::string S3Backend::failureText(const S3Response& response) {
    if (!response.text.empty() || response.status == 0) {
        return response.text;
    }
    return "HTTP " + std::to_string(response.status);
}

}  // namespace korvax::data
