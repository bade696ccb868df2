#pragma once

#include <string>

namespace korvax::data {

// Whether a request is one a browser sent for a page of another origin and that would change
// something, judged from its header block (request line first):
// - its method is anything but GET, HEAD or OPTIONS, and
// - it carries "Sec-Fetch-Site" with a value other than "same-origin" or "none", or, without
//   that header, an "Origin" whose host and port differ from those of the "Host" header (an
//   "Origin" that names no host, such as "null", differs from every host).
// Clients that send neither header (command-line tools, the controller) are never such requests.
bool isCrossOriginStateChange(const std::string& header_block);

}  // namespace korvax::data
