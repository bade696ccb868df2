#pragma once

// Ids of the tenant documents (workspaces, task outputs, agents, skills, automations).

#include <functional>
#include <optional>
#include <string>

#include "common/resource_ids.h"

namespace korvax::data {

// How often a create draws a fresh generated id before it gives up; a draw never replaces an
// existing document.
constexpr int kMaxGeneratedIdDraws = 64;
// Characters of a daemon id that a generated id keeps: all of them ("data-" and twelve
// hexadecimal digits, 2^48 values), so that a busy tenant's creates rarely draw a taken id.
// Three digits (4,096 values) made retries common after a few hundred documents and exhausted
// the draws after a few thousand.
constexpr size_t kGeneratedIdChars = 17;

// True when an id names one document: free of NUL bytes, not empty and not made only of "." and
// ".." components (with "/" between them). Such an id would come down, after the storage service
// drops "." and
// ".." components, to the collection itself, so it is refused before any storage call.
bool isUsableDocumentId(const std::string& id);

// Empty when a write may store a document under `id`; otherwise the 400 message:
// `invalid_message` for an id that names no document, the record id limit (`limit`, see
// common/resource_ids.h) for one longer than it.
std::string documentIdWriteProblem(const std::string& id, const std::string& invalid_message,
                                   size_t limit = kMaxRecordIdBytes);

// Source of random daemon ids ("data-" and 12 hexadecimal digits).
using RandomIdSource = std::function<std::string()>;

// `prefix` and the first kGeneratedIdChars characters of a fresh random id, drawn again while
// `taken` says the id is in use; empty after kMaxGeneratedIdDraws taken draws.
std::optional<std::string> drawUnusedId(const std::string& prefix, const RandomIdSource& source,
                                        const std::function<bool(const std::string&)>& taken);

// The random source that the document routes use in place of their default; empty (the
// default) means the daemon's own id generator. Tests replace it to force collisions; any
// thread may call these.
void setDocumentIdSource(RandomIdSource source);
RandomIdSource documentIdSource();

}  // namespace korvax::data
