#pragma once

#include <string>

namespace korvax::data {

// Pieces of a request path handed to route handlers. `rest` is the path after the route's
// prefix, query string included; nothing is decoded.

// Source and tenant routes: id before the first "/", sub-path from that "/" on (or empty).
struct IdAndSubPath {
    std::string id;
    std::string sub_path;
};
IdAndSubPath splitIdAndSubPath(const std::string& rest);

// Storage route: tenant before the first "/", file path after it (without it, or empty).
struct TenantAndFilePath {
    std::string tenant_id;
    std::string file_path;
};
TenantAndFilePath splitTenantAndFilePath(const std::string& rest);

// Swarm route: tenant before the first "/"; what follows is split again into the swarm name
// and the sub-path, which keeps its leading "/".
struct SwarmPath {
    std::string tenant_id;
    std::string swarm;
    std::string sub_path;
};
SwarmPath splitSwarmPath(const std::string& rest);

}  // namespace korvax::data
