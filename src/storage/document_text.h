#pragma once

// The text of the JSON documents the storage service keeps for itself (tenant file, swarm
// documents): indented for people to read, but never at a cost that grows with the nesting.

#include <string>

#include <nlohmann/json.hpp>

#include "common/canonical_json.h"

namespace korvax::data {

// Spaces per level of the stored documents.
inline constexpr int kDocumentIndent = 2;
// Levels that get lines of their own. Containers nested deeper are written compact on their
// parent's line, so a document costs at most a small constant times its compact form (about
// (2 * kDocumentIndentLevels + 3) / 2 for an array of one-digit numbers) however deep it nests.
inline constexpr int kDocumentIndentLevels = 4;
// The same layout for a document written as it is parsed (common/canonical_json.h).
inline constexpr JsonLayout kStoredDocumentLayout{kDocumentIndent, kDocumentIndentLevels};

// The document as dump(kDocumentIndent) writes it down to kDocumentIndentLevels levels, compact
// below. Throws the JSON library's type error for text that is not valid UTF-8.
std::string documentText(const nlohmann::json& document);

}  // namespace korvax::data
