#pragma once

// The storage backend that keeps tenant files as objects of one bucket of an S3-compatible store,
// addressed path-style (endpoint/bucket/key) over its REST interface with libcurl, every request
// signed with AWS Signature Version 4 (s3_signer.h).
//
// Object keys are tenant id + "/" + sanitised path (the tenant's root is tenant id + "/"). Keys are
// percent-encoded by one rule in the URL, in x-amz-copy-source and in the signature, so keys with
// spaces or other reserved bytes work. Directories are marker objects made by mkdir; a listing
// reports a key as a directory only when, relative to the listed prefix, it ends in "/".
//
// read, openForRead, write, remove and stat hold the backend's mutex for their whole run, network
// included; the other operations take no lock. The settings are written only by initialize and are
// read-only afterwards. Each request uses its own libcurl handle; nothing is kept between requests.
// The secret key is only ever fed to the signer: it is never logged nor returned.

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "storage/storage_backend.h"

namespace korvax::data {

class S3Backend : public StorageBackend {
  public:
    using QueryPairs = std::vector<std::pair<std::string, std::string>>;
    using HeaderMap = std::map<std::string, std::string>;

    // What one request came to: success exactly for a 2xx status; text is the response body, or
    // the transport's error message when no answer came.
    struct S3Response {
        bool success = false;
        std::string text;
        long status = 0;              // 0 when no answer came
        int64_t content_length = -1;  // of the answer, when the store sent one
    };

    S3Backend() = default;
    ~S3Backend() override = default;
    S3Backend(const S3Backend&) = delete;
    S3Backend& operator=(const S3Backend&) = delete;

    // Copies the S3 settings (region "us-east-1" when empty, the public AWS endpoint when the
    // endpoint is empty); false without a bucket. Makes no request.
    bool initialize(const StorageServiceConfig& config) override;
    void shutdown() override;

    StorageResult write(const std::string& tenant_id, const std::string& path,
                        const std::string& data, const std::string& content_type,
                        const Metadata& metadata) override;
    // The object is sent from the file piece by piece, never read whole into memory.
    StorageResult writeFromFile(const std::string& tenant_id, const std::string& path,
                                int data_file, const std::string& content_type,
                                const Metadata& metadata) override;
    StorageResult read(const std::string& tenant_id, const std::string& path, int64_t offset,
                       int64_t length) override;
    // One GET of the object whose body is written to a file of `spool` as it comes, never held
    // in memory, and sent from there; `unsupported` without spool.open_file. The entry, as
    // read's, names no content type; its size is the bytes received.
    OpenedFile openForRead(const std::string& tenant_id, const std::string& path,
                           const DownloadSpool& spool) override;
    // Not recursive: one DELETE of the key. Recursive: every object below the key (all pages of
    // the listing), then the key. A DELETE answered with anything but 2xx or 404 fails it.
    StorageResult remove(const std::string& tenant_id, const std::string& path,
                         bool recursive) override;
    // Follows the store's pages until offset + limit entries are kept or the listing ends.
    // Throws std::regex_error for an invalid pattern.
    StorageResult list(const std::string& tenant_id, const std::string& path, bool recursive,
                       const std::string& pattern, int32_t limit, int32_t offset) override;
    // The same, ended with kListingStopped once `stop` (asked before each further page) says so.
    StorageResult list(const std::string& tenant_id, const std::string& path, bool recursive,
                       const std::string& pattern, int32_t limit, int32_t offset,
                       const StopCheck& stop) override;
    StorageResult stat(const std::string& tenant_id, const std::string& path) override;
    StorageResult mkdir(const std::string& tenant_id, const std::string& path) override;
    // Copy, then remove of the source; the source stays when the copy fails.
    StorageResult move(const std::string& tenant_id, const std::string& from_path,
                       const std::string& to_path) override;
    // Server-side copy within the bucket.
    StorageResult copy(const std::string& tenant_id, const std::string& from_path,
                       const std::string& to_path) override;

    bool createTenantDirectory(const std::string& tenant_id) override;
    bool deleteTenantDirectory(const std::string& tenant_id) override;
    // Counts of every object below the tenant's root; zeros when the listing fails.
    TenantUsage getTenantUsage(const std::string& tenant_id) override;
    // The same for a client: throws kListingStopped once `stop` (asked before each further page)
    // says so; a listing that fails gives zeros, as above.
    TenantUsage measureTenantUsage(const std::string& tenant_id, const StopCheck& stop) override;
    // "s3://" + bucket + "/" + key; no request.
    std::string getAbsolutePath(const std::string& tenant_id,
                                const std::string& path) const override;

    std::string buildObjectKey(const std::string& tenant_id, const std::string& path) const;
    std::string sanitizePath(const std::string& path) const;
    std::string calculateChecksum(const std::string& bytes) const;
    std::string detectContentType(const std::string& path) const;

    // One signed request for the object key (empty for the bucket itself) with the query pairs,
    // body and extra headers (sent under the caller's names, signed lower-cased).
    S3Response s3Request(const std::string& method, const std::string& object_key,
                         const QueryPairs& query, const std::string& body,
                         const HeaderMap& headers) const;
    // The Authorization value for a request to the path ("/" + bucket + "/" + key, not yet
    // encoded) with the query pairs, body and headers to sign (these must hold x-amz-date).
    std::string signRequest(const std::string& method, const std::string& path,
                            const QueryPairs& query, const std::string& body,
                            const HeaderMap& headers) const;

  private:
    // A request body: a text, or `size` bytes of an open file from its start; with the SHA-256
    // of its bytes (hexadecimal), which the signature names.
    struct Payload {
        const std::string* text = nullptr;
        int file = -1;
        uint64_t size = 0;
        std::string sha256;
    };
    // Where a successful (2xx) answer's body goes instead of S3Response::text: written to `file`
    // from its start, each piece's new total asked of `spool.reserve` first. An answer of any
    // other status still goes to the text (the store's error document).
    struct BodyFile {
        int file = -1;
        const DownloadSpool* spool = nullptr;
        uint64_t written = 0;
        bool refused = false;  // spool.reserve said no: the transfer was ended
        bool failed = false;   // a write to the file failed: the transfer was ended
    };
    // What libcurl's write callback is handed: the transfer, and where its body goes.
    struct BodyReceiver;
    static size_t receiveBody(char* data, size_t size, size_t count, void* receiver);
    S3Response exchange(const std::string& method, const std::string& object_key,
                        const QueryPairs& query, const Payload& payload, const HeaderMap& headers,
                        BodyFile* body_file = nullptr) const;
    std::string signPayload(const std::string& method, const std::string& path,
                            const QueryPairs& query, const std::string& payload_sha256,
                            const HeaderMap& headers) const;
    // One PUT of the object at the tenant's path with the payload; the result of write.
    StorageResult putObject(const std::string& tenant_id, const std::string& path,
                            const Payload& payload, const std::string& content_type,
                            const Metadata& metadata);
    // Calls visit(key, size) for every object whose key starts with the prefix (only those
    // directly below it when delimited), in the store's order, following continuation tokens to
    // the end of the listing or until visit returns false. Empty on success, else the text of the
    // failed request. `stop` (none: never) is asked before each page after the first; a true
    // answer ends the listing with *stopped set.
    template <typename Visit>
    std::string forEachObject(const std::string& prefix, bool delimited, int32_t page_size,
                              Visit visit, const StopCheck& stop = StopCheck(),
                              bool* stopped = nullptr) const;
    StorageResult removeLocked(const std::string& tenant_id, const std::string& path,
                               bool recursive);
    // Text of a failed response for error messages: the body, or "HTTP <status>" without one.
    static std::string failureText(const S3Response& response);

    std::string endpoint;
    std::string bucket;
    std::string region;
    std::string access_key;
    std::string secret_key;
    // Serialises read, write, remove and stat, network exchanges included.
    mutable std::mutex mutex_;
};

}  // namespace korvax::data
