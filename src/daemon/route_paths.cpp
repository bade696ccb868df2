#include "daemon/route_paths.h"

namespace korvax::data {

IdAndSubPath splitIdAndSubPath(const std::string& rest) {
    const size_t slash = rest.find('/');
    if (slash == std::string::npos) {
        return {rest, ""};
    }
    return {rest.substr(0, slash), rest.substr(slash)};
}

TenantAndFilePath splitTenantAndFilePath(const std::string& rest) {
    const size_t slash = rest.find('/');
    if (slash == std::string::npos) {
        return {rest, ""};
    }
    return {rest.substr(0, slash), rest.substr(slash + 1)};
}

SwarmPath splitSwarmPath(const std::string& rest) {
    TenantAndFilePath outer = splitTenantAndFilePath(rest);
    IdAndSubPath inner = splitIdAndSubPath(outer.file_path);
    return {outer.tenant_id, inner.id, inner.sub_path};
}

}  // namespace korvax::data
