/*
 * Parses a GGUF stream in one forward pass: magic, version, counts, metadata entries, then tensor
 * records. Each read goes through a GGUFStream whose failed state is tested after a group of reads
 * rather than after every one. Record offsets count from the start of the data, which is known
 * only after the last record, so a second step makes them absolute: over the held vector, or in a
 * summary by seeking back and reading the records again through visitTensors. Both ways feed the
 * same helpers, voteType, chooseQuantization and LayerScan, so label and ranges follow the same
 * rules. A parse that fails may leave the metadata partly filled.
 */
#include "models/gguf_parser.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <utility>

namespace korvax::pipeline {
namespace {

// Four characters without a terminating zero, so it is compared with memcmp over exactly four
// bytes and never as a C string.
constexpr char kMagic[4] = {'G', 'G', 'U', 'F'};
constexpr uint32_t kOldestVersion = 2;
constexpr uint32_t kNewestVersion = 3;
// Smallest encodings, to bound counts by the bytes that remain: a metadata entry is a key
// length, a value type and at least one byte of value; a tensor record a name length, a
// dimension count, a type and an offset; a string its length; an array its type and count.
constexpr uint64_t kMinMetadataEntryBytes = 8 + 4 + 1;
// The smallest record has an empty name and no dimensions: 8 + 4 + 4 + 8 = 24 bytes. With 2400
// bytes left, a claimed count above 100 is therefore refused before any record is read.
constexpr uint64_t kMinTensorRecordBytes = 8 + 4 + 4 + 8;
constexpr uint64_t kStringLengthBytes = 8;
constexpr uint64_t kArrayHeaderBytes = 4 + 8;
constexpr uint64_t kDimensionBytes = 8;
// Bits per weight of the types the table does not list.
constexpr double kDefaultBitsPerWeight = 16;

constexpr const char* kBlockPrefix = "blk.";
constexpr size_t kBlockPrefixLength = 4;

// Patterns of the file-name quantization label, in the order they are tried.
constexpr const char* kFileNameQuantizations[] = {"Q8_0",   "Q6_K",    "Q5_K_M", "Q5_K_S", "Q4_K_M",
                                                  "Q4_K_S", "Q4_0",    "Q3_K_M", "Q3_K_S", "Q2_K",
                                                  "IQ4_XS", "IQ3_XXS", "BF16",   "F16",    "F32"};

// Indexed by the type number stored in the file, so the position of an entry is its meaning: new
// names go at the end, and gaps in the numbering hold "unknown".
constexpr const char* kTensorTypeNames[] = {
    "f32",     "f16",    "q4_0",    "q4_1",  "unknown", "unknown", "q5_0",  "q5_1",
    "q8_0",    "q8_1",   "q2_k",    "q3_k",  "q4_k",    "q5_k",    "q6_k",  "unknown",
    "iq2_xxs", "iq2_xs", "iq3_xxs", "iq1_s", "iq4_nl",  "iq3_s",   "iq2_s", "iq4_xs",
    "i8",      "i16",    "i32",     "i64",   "f64",     "iq1_m"};
// Indexed like kTensorTypeNames but shorter: it ends at type 14, and types from 15 up get
// kDefaultBitsPerWeight even where they have a name.
constexpr double kTensorTypeBits[] = {32,  16, 4.5, 5,  16,  16,  5.5, 6,
                                      8.5, 9,  16,  16, 4.5, 5.5, 6.5};

// Bytes of one value of a fixed-size type; 0 for strings, arrays and unknown types.
uint64_t fixedValueBytes(uint32_t type) {
    switch (type) {
        case kGGUFUint8:
        case kGGUFInt8:
        case kGGUFBool:
            return 1;
        case kGGUFUint16:
        case kGGUFInt16:
            return 2;
        case kGGUFUint32:
        case kGGUFInt32:
        case kGGUFFloat32:
            return 4;
        case kGGUFUint64:
        case kGGUFInt64:
        case kGGUFFloat64:
            return 8;
        default:
            return 0;
    }
}

bool isKnownValueType(uint32_t type) {
    // Works because the enum values run from 0 to 12 without a gap; strings and arrays count as
    // known here although fixedValueBytes gives 0 for them.
    return type <= kGGUFFloat64;
}

bool contains(const std::string& text, const char* part) {
    return text.find(part) != std::string::npos;
}

// Consumes `count` elements of `type` at nesting `depth` (1 for the elements of a top-level
// array). Counts are checked against the remaining bytes first, so the loop ends within the
// input whatever the file claims.
void skipArrayElements(GGUFStream& stream, uint32_t type, uint64_t count, int depth) {
    // Tested before the count, so an empty array of an unknown element type fails too. The depth
    // limit also bounds the recursion below, since each nested array adds one call.
    if (depth > kMaxGGUFArrayDepth || !isKnownValueType(type)) {
        stream.fail();
        return;
    }
    if (const uint64_t bytes = fixedValueBytes(type); bytes != 0) {
        // Divides instead of multiplying, because count * bytes could wrap: 2^62 elements of 8
        // bytes would give 2^65, which is 0 in 64 bits, and pass. After this check the product
        // below is at most the remaining bytes.
        if (count > stream.remaining() / bytes) {
            stream.fail();
            return;
        }
        stream.skip(count * bytes);
        return;
    }
    // Only strings and arrays get this far, as the fixed-size types returned above and unknown
    // ones failed. Each element takes at least this many bytes, 8 for a string's length or 12 for
    // an array's type and count.
    const uint64_t min_bytes = type == kGGUFString ? kStringLengthBytes : kArrayHeaderBytes;
    if (count > stream.remaining() / min_bytes) {
        stream.fail();
        return;
    }
    // The count check assumes elements of the smallest size, so longer ones can still run out of
    // input midway; the test of failed() then ends the loop at once.
    for (uint64_t i = 0; i < count && !stream.failed(); ++i) {
        if (type == kGGUFString) {
            stream.skip(stream.readU64());
        } else {
            const uint32_t element_type = stream.readU32();
            const uint64_t element_count = stream.readU64();
            skipArrayElements(stream, element_type, element_count, depth + 1);
        }
    }
}

// The leading decimal integer of `text` as std::stoi reads it (white space, a sign, digits);
// false when there are no digits or the number does not fit 32 bits.
bool leadingInt32(const std::string& text, int32_t& value) {
    // Text after the digits is ignored, so "12x" gives 12. `value` is written only on success.
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) {
        ++i;
    }
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    // The limit is 2^31, one more than the largest int32, because the magnitude is gathered
    // without its sign: "-2147483648" is accepted and "2147483648" is refused after the loop.
    // Checking at every digit keeps the magnitude far below the int64 range, however many digits
    // follow.
    constexpr int64_t kLimit = int64_t{std::numeric_limits<int32_t>::max()} + 1;
    int64_t magnitude = 0;
    size_t digits = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i, ++digits) {
        magnitude = magnitude * 10 + (text[i] - '0');
        if (magnitude > kLimit) {
            return false;
        }
    }
    if (digits == 0 || (!negative && magnitude == kLimit)) {
        return false;
    }
    value = static_cast<int32_t>(negative ? -magnitude : magnitude);
    return true;
}

// A FLOAT32 truncated toward zero; NaN gives 0 and values beyond 32 bits the nearest bound.
int32_t truncateFloat(float value) {
    // Converting NaN or an out-of-range float to an integer is undefined behaviour in C++, so
    // these cases are settled before the cast.
    if (std::isnan(value)) {
        return 0;
    }
    // The bound is 2^31 because the largest int32, 2147483647, has no exact float. The lower test
    // is a strict "<" since -2^31 is itself a valid int32.
    if (value >= 2147483648.0f) {
        return std::numeric_limits<int32_t>::max();
    }
    if (value < -2147483648.0f) {
        return std::numeric_limits<int32_t>::min();
    }
    return static_cast<int32_t>(value);
}

// Counts `tensor`'s data offset, as its record stores it (from the data's start), from the file's
// start; false when that offset or the tensor's end passes int64.
bool placeInFile(GGUFTensorInfo& tensor, uint64_t data_start) {
    int64_t end = 0;
    // The first addition writes the absolute offset back into the tensor and the second builds on
    // it, so the order matters and a tensor may be placed only once. A stored offset of 64 with
    // data starting at 1024 becomes 1088. On overflow the offset holds a wrapped value, so the
    // callers give up on the parse.
    return !__builtin_add_overflow(tensor.offset, static_cast<int64_t>(data_start),
                                   &tensor.offset) &&
           !__builtin_add_overflow(tensor.offset, tensor.size_bytes, &end);
}

// One tensor's vote for the quantization label: its type, unless it is f32.
void voteType(std::map<std::string, size_t>& votes, const GGUFTensorInfo& tensor) {
    if (tensor.type != "f32") {
        ++votes[tensor.type];
    }
}

// The label of the file name, else (for a file with tensors) the type with the most votes.
void chooseQuantization(GGUFModelMetadata& metadata, const std::map<std::string, size_t>& votes,
                        bool has_tensors) {
    // Works on an upper-case copy, so "model-q4_k_m.gguf" gives the label "Q4_K_M" while the
    // recorded file name keeps its case. The file name must be set before this runs.
    std::string upper = metadata.filename;
    std::transform(upper.begin(), upper.end(), upper.begin(), [](char c) {
        return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
    });
    // The first pattern found wins, so a pattern that contains another must come before it: "BF16"
    // stands ahead of "F16", which would otherwise match every bf16 file.
    for (const char* pattern : kFileNameQuantizations) {
        if (contains(upper, pattern)) {
            metadata.quantization = pattern;
            return;
        }
    }
    // Without tensors the label stays as it was. With tensors that are all f32 there are no votes,
    // and the label is set to "" below.
    if (!has_tensors) {
        return;
    }
    std::string most_frequent;
    size_t highest = 0;
    for (const auto& [type, count] : votes) {  // byte order: the first of equal counts wins
        // With 3 votes for "f16" and 200 for "q4_k" the label is "q4_k": labels from votes are the
        // lower-case type names, unlike the upper-case ones from file names.
        if (count > highest) {
            most_frequent = type;
            highest = count;
        }
    }
    metadata.quantization = most_frequent;
}

// The layer ranges and the embedding and output ranges of a tensor table, fed one tensor at a
// time. Without `keep_blocks` the block numbers are only checked, not recorded: a reply that
// shows no layer ranges then holds nothing per block.
class LayerScan {
  public:
    explicit LayerScan(bool keep_blocks) : keep_blocks_(keep_blocks) {}

    // False when a "blk." name holds no block number that fits 32 bits, or sizes overflow.
    bool add(const GGUFTensorInfo& tensor, GGUFModelMetadata& metadata) {
        // The parses have already made this check in placeInFile; it is needed for callers of the
        // public computeLayerRanges, who bring their own tensors.
        int64_t end = 0;
        if (__builtin_add_overflow(tensor.offset, tensor.size_bytes, &end)) {
            return false;
        }
        // Tested first so that a block's own tensors, such as "blk.3.attn_output.weight", are
        // counted to their block and not caught by the "output" test further down.
        if (tensor.name.compare(0, kBlockPrefixLength, kBlockPrefix) == 0) {
            const size_t dot = tensor.name.find('.', kBlockPrefixLength);
            // A name such as "blk.7" with no second dot belongs to no block and is passed over
            // without failing the parse.
            if (dot == std::string::npos) {
                return true;
            }
            int32_t block = 0;
            // In "blk.12.attn_q.weight" the second dot is at index 6, so the two characters from
            // index 4 are read, giving block 12. The check runs even when blocks are not kept, so
            // the choice of ranges never decides whether a file parses.
            if (!leadingInt32(tensor.name.substr(kBlockPrefixLength, dot - kBlockPrefixLength),
                              block)) {
                return false;
            }
            if (keep_blocks_) {
                BlockSpan& span = blocks_[block];
                // 0 can stand for "none yet" because a tensor placed by the parses lies at or
                // after data_start, which is past the 24 bytes of magic, version and counts.
                if (span.lowest == 0 || tensor.offset < span.lowest) {
                    span.lowest = tensor.offset;
                }
                span.highest_end = std::max(span.highest_end, end);
            }
        } else if (contains(tensor.name, "token_embd") || contains(tensor.name, "embed_tokens")) {
            // Overwrites, so the last embedding tensor in the table is the one recorded.
            metadata.embed_offset = tensor.offset;
            metadata.embed_size = tensor.size_bytes;
        } else if (contains(tensor.name, "output") || contains(tensor.name, "lm_head")) {
            // The offset is the lowest of all matching tensors while the size is the sum of
            // theirs: 100 bytes at 5000 and 800 bytes at 9000 give offset 5000 and size 900. Both
            // build on what the record already holds, so it must start at 0.
            if (metadata.output_offset == 0 || metadata.output_offset > tensor.offset) {
                metadata.output_offset = tensor.offset;
            }
            if (__builtin_add_overflow(metadata.output_size, tensor.size_bytes,
                                       &metadata.output_size)) {
                return false;
            }
        }
        return true;
    }

    // Appends the ranges of the blocks below total_layers.
    void finish(GGUFModelMetadata& metadata) const {
        for (const auto& [block, span] : blocks_) {
            // leadingInt32 accepts a sign, so "blk.-1.x" gets through add() and is dropped here,
            // as are blocks at or above total_layers. The map's order makes the ranges ascend by
            // block.
            if (block >= 0 && block < metadata.total_layers) {
                // The size spans from the lowest offset to the highest end, gaps included: 512
                // bytes at 1024 and 256 bytes at 2048 give offset 1024 and size 2304 - 1024 =
                // 1280.
                metadata.layer_ranges.push_back(
                    {block, block + 1, span.lowest, span.highest_end - span.lowest});
            }
        }
    }

  private:
    struct BlockSpan {
        int64_t lowest = 0;  // 0: none recorded yet
        int64_t highest_end = 0;
    };
    const bool keep_blocks_;
    std::map<int32_t, BlockSpan> blocks_;
};

}  // namespace

nlohmann::json GGUFTensorInfo::toJson() const {
    nlohmann::json out;
    out["name"] = name;
    out["offset"] = offset;
    out["size_bytes"] = size_bytes;
    out["type"] = type;
    out["dims"] = dims;
    return out;
}

nlohmann::json GGUFModelMetadata::toJson() const {
    // Starts from the summary so that both replies share the same keys; a field added there shows
    // up here as well.
    nlohmann::json out = summaryJson();
    nlohmann::json tensor_list = nlohmann::json::array();
    for (const GGUFTensorInfo& tensor : tensors) {
        tensor_list.push_back(tensor.toJson());
    }
    out["tensors"] = std::move(tensor_list);
    return out;
}

nlohmann::json GGUFModelMetadata::summaryJson() const {
    nlohmann::json out;
    out["filename"] = filename;
    out["architecture"] = architecture;
    out["total_layers"] = total_layers;
    out["hidden_size"] = hidden_size;
    out["head_count"] = head_count;
    out["head_count_kv"] = head_count_kv;
    out["vocab_size"] = vocab_size;
    out["context_length"] = context_length;
    out["file_size_bytes"] = file_size_bytes;
    out["quantization"] = quantization;
    out["model_type"] = model_type;
    out["embed_offset"] = embed_offset;
    out["embed_size"] = embed_size;
    out["output_offset"] = output_offset;
    out["output_size"] = output_size;
    out["tensor_count"] = tensor_count;
    return out;
}

const char* GGUFParser::tensorTypeName(uint32_t ggml_type) {
    constexpr size_t kCount = sizeof kTensorTypeNames / sizeof kTensorTypeNames[0];
    return ggml_type < kCount ? kTensorTypeNames[ggml_type] : "unknown";
}

double GGUFParser::bitsPerWeight(uint32_t ggml_type) {
    constexpr size_t kCount = sizeof kTensorTypeBits / sizeof kTensorTypeBits[0];
    return ggml_type < kCount ? kTensorTypeBits[ggml_type] : kDefaultBitsPerWeight;
}

std::string GGUFParser::readString(GGUFStream& stream) {
    const uint64_t length = stream.readU64();
    if (stream.failed()) {
        return "";
    }
    // Passing over the text leaves the stream usable, so an oversized string does not fail the
    // parse. An oversized metadata key becomes "", matches no known key, and has its value
    // skipped.
    if (length > kMaxGGUFStringBytes) {
        stream.skip(length);
        return "";
    }
    return stream.readText(length);
}

void GGUFParser::skipTypedValue(GGUFStream& stream, uint32_t type, int depth) {
    if (const uint64_t bytes = fixedValueBytes(type); bytes != 0) {
        stream.skip(bytes);
    } else if (type == kGGUFString) {
        stream.skip(stream.readU64());
    } else if (type == kGGUFArray) {
        const uint32_t element_type = stream.readU32();
        const uint64_t count = stream.readU64();
        skipArrayElements(stream, element_type, count, depth + 1);
    } else {
        stream.fail();
    }
}

int32_t GGUFParser::readInt(GGUFStream& stream, uint32_t type) {
    switch (type) {
        case kGGUFUint32:
        case kGGUFInt32:
            return static_cast<int32_t>(stream.readU32());
        case kGGUFFloat32: {
            const uint32_t bits = stream.readU32();
            // The bits are copied with memcpy because reading an integer through a float pointer
            // would break the aliasing rules.
            float value;
            std::memcpy(&value, &bits, sizeof value);
            return truncateFloat(value);
        }
        case kGGUFUint64:
        case kGGUFInt64:
            // Keeps the low 32 bits, so 4294967301, which is 2^32 + 5, gives 5.
            return static_cast<int32_t>(static_cast<uint32_t>(stream.readU64()));
        default:
            // The value must still be consumed, or the next metadata key would be read from the
            // middle of this one. A field stored as an array therefore reads as 0.
            skipTypedValue(stream, type);
            return 0;
    }
}

std::string GGUFParser::readTypedValue(GGUFStream& stream, uint32_t type) {
    switch (type) {
        case kGGUFUint32:
            return std::to_string(stream.readU32());
        case kGGUFInt32:
            return std::to_string(static_cast<int32_t>(stream.readU32()));
        case kGGUFString:
            return readString(stream);
        case kGGUFUint64:
            return std::to_string(stream.readU64());
        default:
            skipTypedValue(stream, type);
            return "";
    }
}

bool GGUFParser::readMetadataEntry(GGUFStream& stream, GGUFModelMetadata& metadata) {
    // Every branch below must consume exactly one value of the type just read, since the next
    // entry starts right after it. When a key occurs twice the later value replaces the earlier.
    const std::string key = readString(stream);
    const uint32_t type = stream.readU32();
    if (stream.failed()) {
        return false;
    }
    if (key == "general.architecture") {
        metadata.architecture = readTypedValue(stream, type);
    } else if (key == "general.name") {
        metadata.model_type = readTypedValue(stream, type);
    } else if (key == "general.file_type" || key == "general.quantization_version") {
        // Consumed without being recorded; the quantization label comes from the file name or the
        // tensor types instead.
        skipTypedValue(stream, type);
    } else if (contains(key, ".block_count")) {
        // Matched as a part of the key because the architecture's name comes before it, as in
        // "llama.block_count".
        metadata.total_layers = readInt(stream, type);
    } else if (contains(key, ".embedding_length")) {
        metadata.hidden_size = readInt(stream, type);
    } else if (contains(key, ".attention.head_count")) {
        (contains(key, "head_count_kv") ? metadata.head_count_kv : metadata.head_count) =
            readInt(stream, type);
    } else if (contains(key, ".context_length")) {
        metadata.context_length = readInt(stream, type);
    } else if (contains(key, ".vocab_size") || key == "tokenizer.ggml.tokens") {
        // For a token list the element count is the vocabulary size: an array of 32000 strings
        // gives 32000, and the strings are passed over without being held. Its elements are at
        // depth 1, as they are for skipTypedValue.
        if (type == kGGUFArray) {
            const uint32_t element_type = stream.readU32();
            const uint64_t count = stream.readU64();
            metadata.vocab_size = static_cast<int32_t>(static_cast<uint32_t>(count));
            skipArrayElements(stream, element_type, count, 1);
        } else {
            metadata.vocab_size = readInt(stream, type);
        }
    } else {
        skipTypedValue(stream, type);
    }
    return !stream.failed();
}

bool GGUFParser::readTensorRecord(GGUFStream& stream, uint64_t& held_bytes,
                                  const char*& limit_passed, GGUFTensorInfo& tensor) {
    tensor.name = readString(stream);
    // Callers reuse one record, which may also have been moved from. The dimensions are appended
    // and the size is set only when there are some, so both are reset here; the other fields are
    // assigned anew by each successful read.
    tensor.dims.clear();
    tensor.size_bytes = 0;
    const uint32_t dim_count = stream.readU32();
    if (stream.failed() || dim_count > kMaxGGUFTensorDims ||
        dim_count > stream.remaining() / kDimensionBytes) {
        return false;
    }
    // Counted before the dimensions are stored, and also when the caller holds no table, so a
    // summary fails on the same files as a full parse. One record adds little more than
    // kMaxGGUFStringBytes, so the sum cannot wrap before the limit stops it.
    held_bytes += sizeof(GGUFTensorInfo) + tensor.name.size() + dim_count * sizeof(int64_t);
    if (held_bytes > kMaxGGUFTensorTableBytes) {
        limit_passed = kGGUFTensorTableTooLarge;
        return false;
    }
    int64_t elements = 1;
    for (uint32_t i = 0; i < dim_count; ++i) {
        const uint64_t dim = stream.readU64();
        // Checked before the cast, which would turn a larger dimension into a negative number.
        if (dim > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
            return false;
        }
        tensor.dims.push_back(static_cast<int64_t>(dim));
        if (__builtin_mul_overflow(elements, static_cast<int64_t>(dim), &elements)) {
            return false;
        }
    }
    const uint32_t type = stream.readU32();
    const uint64_t stored_offset = stream.readU64();
    if (stream.failed() ||
        stored_offset > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        return false;
    }
    tensor.type = tensorTypeName(type);
    // Without dimensions `elements` is still 1, so the size is left at 0 rather than taken as one
    // element's.
    if (dim_count > 0) {
        // Bits to bytes: dimensions 4096 and 32 in q8_0 give 131072 * 8.5 / 8 = 139264 bytes. It
        // is computed in double because the bits per weight can be fractional.
        const double bytes = static_cast<double>(elements) * bitsPerWeight(type) * 0.125;
        // 2^63 as a double: anything from there up does not fit the signed 64-bit size.
        if (!(bytes < 9223372036854775808.0)) {
            return false;
        }
        tensor.size_bytes = static_cast<int64_t>(bytes);
    }
    // Still relative to the data section; placeInFile has to run before the offset is used as a
    // position in the file.
    tensor.offset = static_cast<int64_t>(stored_offset);
    return true;
}

bool GGUFParser::parseMetadata(const std::string& path, GGUFModelMetadata& metadata) {
    GGUFStream stream(path);
    return parseStream(stream, path, metadata, nullptr);
}

bool GGUFParser::parseBuffer(const uint8_t* data, size_t size, const std::string& filename,
                             GGUFModelMetadata& metadata) {
    GGUFStream stream(data, size);
    return parseStream(stream, filename, metadata, nullptr);
}

bool GGUFParser::parseSummary(GGUFStream& stream, const std::string& path,
                              GGUFModelMetadata& metadata, GGUFTensorTable& table,
                              LayerRanges ranges) {
    return parseStream(stream, path, metadata, &table, ranges);
}

bool GGUFParser::visitTensors(GGUFStream& stream, const GGUFTensorTable& table,
                              const std::function<bool(const GGUFTensorInfo&)>& visit) {
    if (!stream.seek(table.start)) {
        return false;
    }
    // The count starts again from 0, as it did in the first pass, so an unchanged table stays
    // within the limit a second time. The limit's name is not passed on to the caller.
    uint64_t held_bytes = 0;
    const char* limit_passed = nullptr;
    GGUFTensorInfo tensor;
    for (uint64_t i = 0; i < table.count; ++i) {
        if (!readTensorRecord(stream, held_bytes, limit_passed, tensor) ||
            !placeInFile(tensor, table.data_start) || !visit(tensor)) {
            return false;
        }
    }
    return true;
}

bool GGUFParser::parseStream(GGUFStream& stream, const std::string& path,
                             GGUFModelMetadata& metadata, GGUFTensorTable* summary_table,
                             LayerRanges ranges) {
    if (!stream.is_open()) {
        return false;
    }
    metadata.file_size_bytes = static_cast<int64_t>(stream.size());
    char magic[4];
    if (!stream.read(magic, sizeof magic) || std::memcmp(magic, kMagic, sizeof magic) != 0) {
        return false;
    }
    const uint32_t version = stream.readU32();
    // Tested before the counts are read, so nothing after the version is interpreted for a version
    // outside 2 to 3.
    if (stream.failed() || version < kOldestVersion || version > kNewestVersion) {
        return false;
    }
    const uint64_t tensor_count = stream.readU64();
    const uint64_t entry_count = stream.readU64();
    if (stream.failed() || entry_count > stream.remaining() / kMinMetadataEntryBytes) {
        return false;
    }
    for (uint64_t i = 0; i < entry_count; ++i) {
        if (!readMetadataEntry(stream, metadata)) {
            return false;
        }
    }
    // This comes before the limit below so that a count the file has no room for is malformed and
    // leaves limit_passed null; only a count that the remaining bytes could hold is reported as
    // too many tensors.
    if (tensor_count > stream.remaining() / kMinTensorRecordBytes) {
        return false;
    }
    if (tensor_count > kMaxGGUFTensorCount) {
        metadata.limit_passed = kGGUFTooManyTensors;
        return false;
    }
    // Where the data starts is known only once every record was read: a table that is kept
    // is placed in the file then; a summary reads the records again one at a time instead.
    GGUFTensorTable table{stream.position(), tensor_count, 0};
    uint64_t held_bytes = 0;
    GGUFTensorInfo record;
    for (uint64_t i = 0; i < tensor_count; ++i) {
        if (!readTensorRecord(stream, held_bytes, metadata.limit_passed, record)) {
            return false;
        }
        // Moving the record leaves it in an unspecified state, which is fine because
        // readTensorRecord resets or assigns its fields on the next turn.
        if (summary_table == nullptr) {
            metadata.tensors.push_back(std::move(record));
        }
    }
    // Rounds up to a multiple of 32, which works with a mask because the alignment is a power of
    // two: a table ending at 1000 gives 1031 with the low five bits cleared, 1024, and one ending
    // at 1024 stays there.
    table.data_start = (stream.position() + kGGUFDataAlignment - 1) & ~(kGGUFDataAlignment - 1);
    metadata.tensor_count = tensor_count;
    const size_t slash = path.rfind('/');
    // A path without a slash is used whole.
    const std::string filename = slash == std::string::npos ? path : path.substr(slash + 1);

    if (summary_table == nullptr) {
        for (GGUFTensorInfo& tensor : metadata.tensors) {
            if (!placeInFile(tensor, table.data_start)) {
                return false;
            }
        }
        stream.close();
        // Has to precede detectQuantization, which looks for the label in this name first.
        metadata.filename = filename;
        detectQuantization(metadata);
        return computeLayerRanges(metadata);
    }
    std::map<std::string, size_t> votes;
    LayerScan layers(/*keep_blocks=*/ranges == LayerRanges::kKept);
    // The second pass does in one go what detectQuantization and computeLayerRanges do on a held
    // table. Votes are counted for every tensor, but with total_layers 0 the scan is skipped, as
    // in computeLayerRanges, so the embedding and output ranges stay 0 too. A false from add()
    // ends the pass and fails the parse.
    if (!visitTensors(stream, table, [&](const GGUFTensorInfo& tensor) {
            voteType(votes, tensor);
            return metadata.total_layers == 0 || layers.add(tensor, metadata);
        })) {
        return false;
    }
    layers.finish(metadata);
    metadata.filename = filename;
    chooseQuantization(metadata, votes, tensor_count > 0);
    *summary_table = table;
    return true;
}

void GGUFParser::detectQuantization(GGUFModelMetadata& metadata) {
    std::map<std::string, size_t> votes;
    for (const GGUFTensorInfo& tensor : metadata.tensors) {
        voteType(votes, tensor);
    }
    chooseQuantization(metadata, votes, !metadata.tensors.empty());
}

bool GGUFParser::computeLayerRanges(GGUFModelMetadata& metadata) {
    // Without a block count nothing is scanned, so malformed "blk." names do not fail such a file.
    if (metadata.total_layers == 0 || metadata.tensors.empty()) {
        return true;
    }
    // Expects a record whose ranges are still empty: a second call on the same one would append
    // the layer ranges again and add the output sizes twice.
    LayerScan layers(/*keep_blocks=*/true);
    for (const GGUFTensorInfo& tensor : metadata.tensors) {
        if (!layers.add(tensor, metadata)) {
            return false;
        }
    }
    layers.finish(metadata);
    return true;
}

}  // namespace korvax::pipeline
