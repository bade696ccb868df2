#pragma once

#include <string>

namespace korvax::data {

// Which set of workers answers a request. Each lane has workers of its own, so requests of one
// lane never wait behind those of another: a flood of queries that wait on a slow database
// fills the waiting lane and leaves the cheap requests their workers.
enum class RequestLane {
    // /health, /info, /metrics and the dashboard's pages: what a probe or the operator's
    // browser asks while the daemon is under load.
    kStatus,
    // Requests that wait on something outside the daemon: a peer (science providers, the
    // embedding server, forges, the controller), an SQL database, or a command (git, docker,
    // the NFS tools).
    kWaiting,
    // Everything else: storage, records, listings.
    kGeneral,
};

// The lane of a request by its method and request target as sent (percent-encoded, query
// string allowed). A target that cannot be decoded goes to kGeneral (it is refused at once).
RequestLane requestLaneOf(const std::string& method, const std::string& target);

}  // namespace korvax::data
