#pragma once

// The one checksum of stored files, shared by every backend.

#include <optional>
#include <string>

namespace korvax::data {

// SHA-256 digest of the bytes as 64 lower-case hexadecimal digits.
std::string sha256Hex(const std::string& bytes);

// The same digest of everything an open file holds (read from its start in bounded chunks); empty
// when it cannot be read.
std::optional<std::string> sha256HexOfFile(int fd);

}  // namespace korvax::data
