#pragma once

// How large a request body each route takes, and which bodies go to a file instead of memory.

#include <cstdint>
#include <string>

#include "common/bounded_json.h"
#include "daemon/http_request.h"

namespace korvax::data {

// Bodies of routes whose work is large by nature (vector ingest and document batches, task
// outputs, swarm results); other JSON bodies keep kMaxJsonBodyBytes.
inline constexpr uint64_t kMaxLargeJsonBodyBytes = 64ULL * 1024 * 1024;
inline constexpr const char* kLargeJsonBodyTooLarge = "JSON body too large (limit 64 MiB)";
// Largest upload body that starts as a JSON object and is therefore read as the JSON form; its
// "data" text is held whole while it is read (up to twice the body, counted in the budget). A
// larger body is stored as sent, whatever its first byte.
inline constexpr uint64_t kMaxJsonFormUploadBytes = 256ULL * 1024 * 1024;
// Whether an upload body of `size` bytes may be read as the JSON form (when it starts as a JSON
// object): what such a body stores is its "data", fewer bytes than the body. Only a larger body
// stores exactly its own bytes, which its header block already tells.
inline bool mayBeJsonFormUpload(uint64_t size) {
    return size <= kMaxJsonFormUploadBytes;
}

// Bytes of upload bodies that may be in temporary files at once, counted at their declared
// lengths from the header block until each request is answered (a client address holds at most
// its share, see RequestMemoryBudget). An upload that would pass it is refused 503
// (kUploadSpoolBusy) before any of its body is read.
inline constexpr uint64_t kMaxSpooledUploadBytes = 16ULL * 1024 * 1024 * 1024;

// The plan of a request's body from its method and decoded path (query string included, read
// as the handlers read it): its limit with the 413 text naming it, and whether it goes to a file
// (uploads that store files: tenant storage, workspace files, model uploads).
BodyPlan bodyPlanFor(const std::string& method, const std::string& path);

// Whether the handler of a request reads its JSON body in one streaming pass from the file the
// body went to (a large one, see kMaxInMemoryDocumentBodyBytes), rather than from memory: the
// writes of task outputs and swarm results, which store the document and work on none of it, and
// the vector batches and ingests, which read only their documents' members.
bool streamsDocumentBody(const std::string& method, const std::string& path);

// Whether the handler of a route of kMaxJsonBodyBytes reads its JSON body, when a large one waits
// in a file, from that file as it parses it (for the texts it keeps) rather than from memory.
bool readsDocumentBodyInPlace(const std::string& method, const std::string& path);

}  // namespace korvax::data
