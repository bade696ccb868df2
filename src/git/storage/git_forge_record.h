#pragma once

#include <string>

namespace korvax::data {

// One forge as the git routes keep it in memory: what a client told us about a forge, nothing
// more. Not the forge client interface; it reaches no forge.
struct GitForge {
    std::string type;   // kind of forge as the client named it
    std::string url;    // address of the forge, verbatim
    std::string alias;  // short name; the type when the client gave none
    std::string token;  // access token; kept in memory only, never returned or logged
};

}  // namespace korvax::data
