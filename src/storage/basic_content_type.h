#pragma once

// Content types that the memory and S3 backends give a file written without one.

#include <string>

namespace korvax::data {

// MIME type from the lower-cased extension of the path's last component, looked up among
// .json .txt .html .xml .pdf .png .jpg .gif; anything else (or no extension) is
// "application/octet-stream". A smaller table than the filesystem backend's.
std::string detectBasicContentType(const std::string& path);

}  // namespace korvax::data
