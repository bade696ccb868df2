// Model files uploaded by tenants: whatever the bytes, the GGUF reader returns an answer without
// reading past the buffer, and what it accepts can be written as the metadata route writes it.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "models/gguf_parser.h"

namespace {

// Aborts (a finding) when an accepted file's ranges point outside what the parser could know.
void checkRanges(const korvax::pipeline::GGUFModelMetadata& metadata) {
    for (const auto& range : metadata.layer_ranges) {
        if (range.layer_end != range.layer_start + 1 || range.size < 0 || range.offset < 0) {
            std::abort();
        }
    }
    if (metadata.embed_size < 0 || metadata.output_size < 0) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using korvax::pipeline::GGUFModelMetadata;
    using korvax::pipeline::GGUFParser;
    GGUFModelMetadata metadata;
    if (!GGUFParser::parseBuffer(data, size, "fuzz.gguf", metadata)) {
        return 0;
    }
    checkRanges(metadata);
    // Texts from the file may not be UTF-8: the strict writer refuses them with its type error,
    // which the route turns into an answer; anything else escaping is a finding.
    try {
        (void)metadata.toJson().dump();
    } catch (const nlohmann::json::type_error&) {
    }
    for (const auto& tensor : metadata.tensors) {
        (void)tensor.toJson().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
    return 0;
}
