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

// Aborts when the reading that holds no table (summary, then each tensor visited) disagrees
// with the one that holds it: the answers that stream the table must be the held table's.
void checkSummary(const uint8_t* data, size_t size, bool parsed,
                  const korvax::pipeline::GGUFModelMetadata& held) {
    using namespace korvax::pipeline;
    GGUFStream stream(data, size);
    GGUFModelMetadata summary;
    GGUFTensorTable table;
    if (GGUFParser::parseSummary(stream, "fuzz.gguf", summary, table) != parsed ||
        summary.limit_passed != held.limit_passed) {
        std::abort();
    }
    if (!parsed) {
        return;
    }
    const auto same = [](const nlohmann::json& a, const nlohmann::json& b) {
        const auto replace = nlohmann::json::error_handler_t::replace;
        return a.dump(-1, ' ', false, replace) == b.dump(-1, ' ', false, replace);
    };
    size_t index = 0;
    const bool visited = GGUFParser::visitTensors(stream, table, [&](const GGUFTensorInfo& tensor) {
        return index < held.tensors.size() && same(tensor.toJson(), held.tensors[index++].toJson());
    });
    if (!visited || index != held.tensors.size() ||
        !same(summary.summaryJson(), held.summaryJson())) {
        std::abort();
    }
    // With the layer ranges kept (a pull's reading): the held table's ranges.
    GGUFStream again(data, size);
    GGUFModelMetadata with_ranges;
    if (!GGUFParser::parseSummary(again, "fuzz.gguf", with_ranges, table,
                                  GGUFParser::LayerRanges::kKept) ||
        with_ranges.layer_ranges.size() != held.layer_ranges.size()) {
        std::abort();
    }
    for (size_t i = 0; i < held.layer_ranges.size(); ++i) {
        const auto& a = with_ranges.layer_ranges[i];
        const auto& b = held.layer_ranges[i];
        if (a.layer_start != b.layer_start || a.offset != b.offset || a.size != b.size) {
            std::abort();
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using korvax::pipeline::GGUFModelMetadata;
    using korvax::pipeline::GGUFParser;
    GGUFModelMetadata metadata;
    const bool parsed = GGUFParser::parseBuffer(data, size, "fuzz.gguf", metadata);
    checkSummary(data, size, parsed, metadata);
    if (!parsed) {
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
