#include "storage/checksum.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <memory>

#include "storage/atomic_file.h"

namespace korvax::data {

namespace {

// Bytes read at a time when a file's checksum is computed from its descriptor: the digest takes
// them as fast in pieces of this size as in larger ones, and every stored document's write
// makes this buffer, so a small one keeps a small document's write small (a piece of a
// megabyte cost each write that much again, however few bytes it stored).
constexpr size_t kChecksumChunkBytes = 32 * 1024;

std::string hexOf(const unsigned char* digest, size_t length) {
    static constexpr char kHexDigits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(2 * length);
    for (size_t i = 0; i < length; ++i) {
        hex += kHexDigits[digest[i] >> 4];
        hex += kHexDigits[digest[i] & 0x0f];
    }
    return hex;
}

}  // namespace

std::string sha256Hex(const std::string& bytes) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
    return hexOf(digest, SHA256_DIGEST_LENGTH);
}

std::optional<std::string> sha256HexOfFile(int fd) {
    const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                          &EVP_MD_CTX_free);
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) {
        return std::nullopt;
    }
    std::string buffer;
    int64_t offset = 0;
    do {
        buffer.resize(kChecksumChunkBytes);
        if (!readAt(fd, offset, &buffer) ||
            EVP_DigestUpdate(context.get(), buffer.data(), buffer.size()) != 1) {
            return std::nullopt;
        }
        offset += static_cast<int64_t>(buffer.size());
    } while (!buffer.empty());
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context.get(), digest, &length) != 1) {
        return std::nullopt;
    }
    return hexOf(digest, length);
}

}  // namespace korvax::data
