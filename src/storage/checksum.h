#pragma once

// The one checksum of stored files, shared by every backend.

#include <string>

namespace korvax::data {

// SHA-256 digest of the bytes as 64 lower-case hexadecimal digits.
std::string sha256Hex(const std::string& bytes);

}  // namespace korvax::data
