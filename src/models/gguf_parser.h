#pragma once

// Reader of GGUF model files (versions 2 and 3): the header, the metadata and the tensor table,
// condensed into a GGUFModelMetadata with a quantization label and the byte ranges of every
// transformer block. Tensor data is never read.
//
// The reader trusts nothing in the file: every read is checked against the end of the input,
// counts and lengths against the bytes that remain, unknown value types and malformed numbers
// fail the parse. Any input gives true with a filled record or false, in time and memory bounded
// by the limits below, never an exception or a crash.
//
// All operations are static and touch only the stream and the record they are given, so calls
// on different records may run at the same time on any thread.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "models/gguf_stream.h"

namespace korvax::pipeline {

// Strings up to this length are read whole; longer ones are passed over and read as "".
inline constexpr uint64_t kMaxGGUFStringBytes = 1048576;
// Arrays nested deeper than this fail the parse.
inline constexpr int kMaxGGUFArrayDepth = 16;
// More tensors than this fail the parse (real models hold a few thousand).
inline constexpr uint64_t kMaxGGUFTensorCount = 1 << 20;
// More dimensions per tensor than this fail the parse (the format itself allows 4).
inline constexpr uint32_t kMaxGGUFTensorDims = 8;
// Bytes of tensor names and dimensions that one parse may hold; beyond it the parse fails.
inline constexpr uint64_t kMaxGGUFTensorTableBytes = 256ull * 1024 * 1024;
// Why a parse of a well-formed file stopped at one of the limits above (GGUFModelMetadata's
// `limit_passed`): a file that passes them is no malformed file, and its owner is told which.
inline constexpr const char* kGGUFTooManyTensors =
    "GGUF file holds more tensors than this server reads (limit 1048576)";
inline constexpr const char* kGGUFTensorTableTooLarge =
    "GGUF tensor table larger than this server holds for one file (limit 256 MiB)";
static_assert(kMaxGGUFTensorCount == 1048576 && kMaxGGUFTensorTableBytes == 256ull << 20,
              "the limit texts name the limits");
// The data section starts at the first multiple of this after the tensor table.
inline constexpr uint64_t kGGUFDataAlignment = 32;

// Metadata value types of the format.
enum GGUFValueType : uint32_t {
    kGGUFUint8 = 0,
    kGGUFInt8 = 1,
    kGGUFUint16 = 2,
    kGGUFInt16 = 3,
    kGGUFUint32 = 4,
    kGGUFInt32 = 5,
    kGGUFFloat32 = 6,
    kGGUFBool = 7,
    kGGUFString = 8,
    kGGUFArray = 9,
    kGGUFUint64 = 10,
    kGGUFInt64 = 11,
    kGGUFFloat64 = 12,
};

// One tensor of the file.
struct GGUFTensorInfo {
    std::string name;           // as stored; "" when longer than kMaxGGUFStringBytes
    int64_t offset = 0;         // absolute offset of its data in the file
    int64_t size_bytes = 0;     // estimated from the dimensions and the type's bits per weight
    std::string type;           // ggml type name ("q4_k", "unknown", ...)
    std::vector<int64_t> dims;  // in file order

    // {"dims", "name", "offset", "size_bytes", "type"}.
    nlohmann::json toJson() const;
};

// Where the tensor table of a read file lies, to read it again tensor by tensor
// (GGUFParser::visitTensors).
struct GGUFTensorTable {
    uint64_t start = 0;       // offset of the first record
    uint64_t count = 0;       // records
    uint64_t data_start = 0;  // offset that the records' data offsets count from
};

// Summary of one GGUF file; texts empty and numbers 0 until filled.
struct GGUFModelMetadata {
    // Byte range of one transformer block: its tensors from the lowest offset to the highest end.
    struct LayerRange {
        int32_t layer_start = 0;  // block number
        int32_t layer_end = 0;    // always layer_start + 1
        int64_t offset = 0;
        int64_t size = 0;
    };

    std::string filename;  // last path component
    std::string architecture;
    int32_t total_layers = 0;
    int32_t hidden_size = 0;
    int32_t head_count = 0;
    int32_t head_count_kv = 0;
    int32_t vocab_size = 0;
    int32_t context_length = 0;
    int64_t file_size_bytes = 0;
    std::string quantization;
    std::string model_type;                // "general.name"
    uint64_t tensor_count = 0;             // records of the tensor table
    std::vector<GGUFTensorInfo> tensors;   // empty after parseSummary
    std::vector<LayerRange> layer_ranges;  // ascending by block; see parseSummary
    int64_t embed_offset = 0;
    int64_t embed_size = 0;
    int64_t output_offset = 0;
    int64_t output_size = 0;
    // After a parse that failed: the limit the file passed (kGGUFTooManyTensors or
    // kGGUFTensorTableTooLarge), or nullptr for a file that is malformed or cannot be read.
    const char* limit_passed = nullptr;

    // Every field but layer_ranges, plus "tensor_count". Throws the JSON library's type error
    // when a text from the file is not valid UTF-8 and the caller dumps it strictly.
    nlohmann::json toJson() const;
    // toJson() without "tensors", for replies that write the tensor list text by text.
    nlohmann::json summaryJson() const;
};

class GGUFParser {
  public:
    // Reads the file at `path` into `metadata` (a fresh record: fields found are overwritten,
    // tensors and ranges appended). False when the file cannot be opened, is not GGUF version 2
    // or 3, or is malformed anywhere in its header, metadata or tensor table.
    static bool parseMetadata(const std::string& path, GGUFModelMetadata& metadata);
    // The same for a file held in memory, `filename` standing for its path. The entry point for
    // fuzzing: any bytes are valid input.
    static bool parseBuffer(const uint8_t* data, size_t size, const std::string& filename,
                            GGUFModelMetadata& metadata);
    // The same for `stream` without holding the tensor table: `tensors` stays empty, and
    // `layer_ranges` too unless `ranges` keeps them; every other field is filled as above from one
    // tensor at a time, so the memory follows one record (and, with layer ranges, one span per
    // block), not the table. The same files fail, with the same `limit_passed`. `stream` stays
    // open, and `table` tells where to read the tensors again (visitTensors).
    enum class LayerRanges { kNone, kKept };
    static bool parseSummary(GGUFStream& stream, const std::string& path,
                             GGUFModelMetadata& metadata, GGUFTensorTable& table,
                             LayerRanges ranges = LayerRanges::kNone);
    // Reads `table` of `stream` again, giving `visit` each tensor as the parses record it (data
    // offsets counted from the file's start), one at a time and in file order. False when
    // `visit` returns false, or when a record no longer reads as the summary found it (the file
    // changed meanwhile); each record is checked as the parses check it.
    static bool visitTensors(GGUFStream& stream, const GGUFTensorTable& table,
                             const std::function<bool(const GGUFTensorInfo&)>& visit);

    // One GGUF string (length-prefixed); "" for one longer than kMaxGGUFStringBytes, which is
    // passed over. A length beyond the end fails the stream.
    static std::string readString(GGUFStream& stream);
    // Consumes one value of `type`, arrays element by element. An unknown type, an array
    // deeper than kMaxGGUFArrayDepth or a count beyond the end fails the stream.
    static void skipTypedValue(GGUFStream& stream, uint32_t type, int depth = 0);
    // One value as a signed 32-bit integer (UINT32, INT32, FLOAT32 truncated, the low 32 bits of
    // UINT64 and INT64); any other type is skipped and gives 0.
    static int32_t readInt(GGUFStream& stream, uint32_t type);
    // One value as text (UINT32, INT32, UINT64 in decimal, STRING); any other type is skipped
    // and gives "".
    static std::string readTypedValue(GGUFStream& stream, uint32_t type);

    // Sets `quantization` from the file name, else from the most frequent tensor type.
    static void detectQuantization(GGUFModelMetadata& metadata);
    // Fills layer_ranges and the embedding and output ranges from total_layers and tensors.
    // False when a "blk." tensor name holds no block number that fits 32 bits.
    static bool computeLayerRanges(GGUFModelMetadata& metadata);

    // Name and bits per weight of a ggml tensor type.
    static const char* tensorTypeName(uint32_t ggml_type);
    static double bitsPerWeight(uint32_t ggml_type);

  private:
    // Holds the table in `metadata.tensors` without `summary_table`, else fills it as
    // parseSummary does with `ranges`.
    static bool parseStream(GGUFStream& stream, const std::string& path,
                            GGUFModelMetadata& metadata, GGUFTensorTable* summary_table,
                            LayerRanges ranges = LayerRanges::kNone);
    static bool readMetadataEntry(GGUFStream& stream, GGUFModelMetadata& metadata);
    // The next record into `tensor` (its data offset as stored); `held_bytes` counts what a
    // held table of the records so far takes, and `limit_passed` names the limit it passed.
    static bool readTensorRecord(GGUFStream& stream, uint64_t& held_bytes,
                                 const char*& limit_passed, GGUFTensorInfo& tensor);
};

}  // namespace korvax::pipeline
