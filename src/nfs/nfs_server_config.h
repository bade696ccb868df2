#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace korvax::data {

// Settings of the built-in NFS endpoint (a plain value).
struct NFSServerConfig {
    int32_t port = 2049;  // the socket is bound to its low 16 bits
    std::string bind_address = "0.0.0.0";
    // The directory the endpoint stands for (MOUNT export list, exports file); empty is
    // replaced by the storage service's base path at initialize.
    std::string export_path;
    // Client allow-list: empty allows everyone; an entry with "/" is an IPv4 CIDR range
    // (address and prefix length), any other entry one exact address text.
    std::vector<std::string> allowed_networks;
    bool read_only = false;  // WRITE answers NFS3ERR_ROFS instead of NFS3ERR_ACCES
    bool root_squash = true;
    int32_t anon_uid = 65534;  // owner in GETATTR replies; anonuid= of the exports file
    int32_t anon_gid = 65534;
    // Most clients served at once; start lowers it to a quarter of the process's descriptor
    // limit when that is less.
    int32_t max_connections = 100;
    // A client is dropped when it sends nothing for this long between records, when one record
    // (mark and body) takes longer to arrive, or when one reply takes longer to be taken (a
    // client that does not read its replies). Tests shorten it.
    int32_t client_idle_ms = 30000;
};

}  // namespace korvax::data
