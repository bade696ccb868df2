#pragma once

// Writes small GGUF files for the tests: a header, metadata entries of every value type and
// tensor records, encoded little-endian as the format lays them out. Values are encoded by the
// free functions below and handed to entry(), so a test can also build malformed values.

#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace korvax::pipeline::testing {

inline std::string u8(uint8_t v) {
    return std::string(1, static_cast<char>(v));
}
inline std::string u16(uint16_t v) {
    return u8(v & 0xff) + u8(v >> 8);
}
inline std::string u32(uint32_t v) {
    return u16(v & 0xffff) + u16(v >> 16);
}
inline std::string u64(uint64_t v) {
    return u32(static_cast<uint32_t>(v)) + u32(static_cast<uint32_t>(v >> 32));
}
inline std::string f32(float v) {
    uint32_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    return u32(bits);
}
inline std::string f64(double v) {
    uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    return u64(bits);
}
// A GGUF string: 64-bit length, then the bytes.
inline std::string gstr(const std::string& s) {
    return u64(s.size()) + s;
}
// The value part of an ARRAY: element type, count, then the encoded elements.
inline std::string garray(uint32_t element_type, uint64_t count, const std::string& elements) {
    return u32(element_type) + u64(count) + elements;
}
inline std::string stringArray(const std::vector<std::string>& items) {
    std::string elements;
    for (const std::string& item : items) {
        elements += gstr(item);
    }
    return garray(8, items.size(), elements);
}

class GGUFBuilder {
  public:
    explicit GGUFBuilder(uint32_t version = 3) : version_(version) {}

    // One metadata entry: key, value type, encoded value.
    GGUFBuilder& entry(const std::string& key, uint32_t type, const std::string& value) {
        metadata_ += gstr(key) + u32(type) + value;
        ++entry_count_;
        return *this;
    }
    GGUFBuilder& text(const std::string& key, const std::string& value) {
        return entry(key, 8, gstr(value));
    }
    GGUFBuilder& uint32(const std::string& key, uint32_t value) {
        return entry(key, 4, u32(value));
    }
    // One tensor record; `offset` is relative to the data section.
    GGUFBuilder& tensor(const std::string& name, const std::vector<uint64_t>& dims, uint32_t type,
                        uint64_t offset) {
        tensors_ += gstr(name) + u32(static_cast<uint32_t>(dims.size()));
        for (uint64_t d : dims) {
            tensors_ += u64(d);
        }
        tensors_ += u32(type) + u64(offset);
        ++tensor_count_;
        return *this;
    }

    // Header, metadata and tensor table (no padding, no data).
    std::string bytes() const {
        return "GGUF" + u32(version_) + u64(tensor_count_) + u64(entry_count_) + metadata_ +
               tensors_;
    }
    // Size of bytes(): where the tensor table ends.
    size_t tableEnd() const { return bytes().size(); }

    // Writes bytes() followed by `data_bytes` zero bytes of tensor data.
    void write(const std::string& path, size_t data_bytes = 0) const {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << bytes() << std::string(data_bytes, '\0');
    }

  private:
    uint32_t version_;
    uint64_t entry_count_ = 0;
    uint64_t tensor_count_ = 0;
    std::string metadata_;
    std::string tensors_;
};

// The tiny two-block model of the tests: 2 blocks of 4096-wide q4_0 attention weights with
// an f32 norm each, an f16 embedding and the output tensors. Data section at 32 * k.
inline GGUFBuilder tinyModel(uint32_t version = 3) {
    GGUFBuilder b(version);
    b.text("general.architecture", "llama")
        .text("general.name", "tiny")
        .uint32("general.file_type", 2)
        .uint32("llama.block_count", 2)
        .uint32("llama.embedding_length", 64)
        .uint32("llama.attention.head_count", 8)
        .uint32("llama.attention.head_count_kv", 2)
        .uint32("llama.context_length", 2048)
        .entry("tokenizer.ggml.tokens", 9, stringArray({"<s>", "</s>", "a", "b"}));
    b.tensor("token_embd.weight", {64, 4}, 1, 0)          // 256 * 16 / 8 = 512 bytes
        .tensor("blk.0.attn_q.weight", {64, 64}, 2, 512)  // 4096 * 4.5 / 8 = 2304
        .tensor("blk.0.attn_norm.weight", {64}, 0, 2816)  // 64 * 4 = 256
        .tensor("blk.1.attn_q.weight", {64, 64}, 2, 3072)
        .tensor("blk.1.attn_norm.weight", {64}, 0, 5376)
        .tensor("output_norm.weight", {64}, 0, 5632)
        .tensor("output.weight", {64, 4}, 2, 5888);  // 256 * 4.5 / 8 = 144
    return b;
}

}  // namespace korvax::pipeline::testing
