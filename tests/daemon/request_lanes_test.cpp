// Which lane of workers answers a request.
#include "daemon/request_lanes.h"

#include <gtest/gtest.h>

namespace korvax::data {
namespace {

TEST(RequestLanes, EachRequestGoesToTheLaneOfWhatItWaitsOn) {
    struct Case {
        const char* method;
        const char* target;
        RequestLane lane;
    };
    const Case cases[] = {
        {"GET", "/health", RequestLane::kStatus},
        {"POST", "/api/v1/health", RequestLane::kStatus},
        {"GET", "/info", RequestLane::kStatus},
        {"GET", "/metrics?x=1", RequestLane::kStatus},
        {"GET", "/", RequestLane::kStatus},
        {"GET", "/dashboard", RequestLane::kStatus},
        {"GET", "/dashboard/app.js", RequestLane::kStatus},
        {"POST", "/api/v1/data/query", RequestLane::kWaiting},
        {"POST", "/api/v1/data/execute", RequestLane::kWaiting},
        {"POST", "/api/v1/data/sources", RequestLane::kWaiting},
        {"GET", "/api/v1/data/sources", RequestLane::kGeneral},
        {"GET", "/api/v1/data/sources/busy", RequestLane::kGeneral},
        {"PUT", "/api/v1/data/sources/busy", RequestLane::kWaiting},
        {"POST", "/api/v1/data/sources/busy/test", RequestLane::kWaiting},
        {"GET", "/api/v1/science/providers", RequestLane::kWaiting},
        {"POST", "/api/v1/git/repos", RequestLane::kWaiting},
        {"POST", "/api/v1/git/repos/r1/sync", RequestLane::kWaiting},
        {"GET", "/api/v1/git/repos", RequestLane::kGeneral},
        {"POST", "/api/v1/sandboxes/s1/exec", RequestLane::kWaiting},
        {"GET", "/api/v1/sandboxes", RequestLane::kGeneral},
        {"POST", "/api/v1/vector/ingest", RequestLane::kWaiting},
        {"POST", "/api/v1/vector/search", RequestLane::kWaiting},
        {"POST", "/api/v1/vector/documents/acme", RequestLane::kWaiting},
        {"GET", "/api/v1/vector/namespaces/acme", RequestLane::kGeneral},
        {"POST", "/api/v1/models/m1/pull", RequestLane::kWaiting},
        {"POST", "/api/v1/nfs/apply", RequestLane::kWaiting},
        // The status runs the host's NFS server program.
        {"GET", "/api/v1/nfs/status", RequestLane::kWaiting},
        {"GET", "/api/v1/nfs/exports", RequestLane::kGeneral},
        // Removing a source closes its connections to the database.
        {"DELETE", "/api/v1/data/sources/busy", RequestLane::kWaiting},
        {"POST", "/api/v1/vector/embed", RequestLane::kWaiting},
        {"PUT", "/api/v1/vector/config", RequestLane::kWaiting},
        {"POST", "/api/v1/sandboxes", RequestLane::kWaiting},
        {"DELETE", "/api/v1/sandboxes/s1", RequestLane::kWaiting},
        {"GET", "/api/v1/science/query", RequestLane::kWaiting},
        {"POST", "/api/v1/git/forges", RequestLane::kWaiting},
        // Answered from the last probe of the embedding server: never waits on it.
        {"GET", "/api/v1/vector/health", RequestLane::kGeneral},
        {"GET", "/api/v1/storage/default/a.txt", RequestLane::kGeneral},
        {"PUT", "/api/v1/storage/default/a.txt", RequestLane::kGeneral},
        {"GET", "/api/v1/tenants", RequestLane::kGeneral},
        // An encoded name reaches the same route, so it is in the same lane.
        {"POST", "/api/v1/data/%71uery", RequestLane::kWaiting},
        {"GET", "/%68ealth", RequestLane::kStatus},
        // Whole method names only.
        {"XPOST", "/api/v1/data/sources", RequestLane::kGeneral},
        {"GET", "/healthz", RequestLane::kGeneral},
        {"GET", "/api/v1/%2e%2e", RequestLane::kGeneral},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.target);
        EXPECT_EQ(requestLaneOf(c.method, c.target), c.lane);
    }
}

}  // namespace
}  // namespace korvax::data
