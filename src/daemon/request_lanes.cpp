#include "daemon/request_lanes.h"

#include <vector>

#include "daemon/route_paths.h"

namespace korvax::data {
namespace {

// One row of the lane table. `methods`: the methods it covers, each followed by a space, or
// nullptr for every method. `pattern`: path segments, where "*" stands for one segment and a
// final "**" for one or more.
struct LaneRule {
    const char* methods;
    const char* pattern;
    RequestLane lane;
};

constexpr const char* kWriteMethods = "POST PUT PATCH DELETE ";

// First match wins; a request no row matches goes to RequestLane::kGeneral.
constexpr LaneRule kLaneRules[] = {
    // Status documents and the dashboard's pages.
    {nullptr, "/health", RequestLane::kStatus},
    {nullptr, "/api/v1/health", RequestLane::kStatus},
    {nullptr, "/info", RequestLane::kStatus},
    {nullptr, "/api/v1/info", RequestLane::kStatus},
    {nullptr, "/metrics", RequestLane::kStatus},
    {nullptr, "/api/v1/metrics", RequestLane::kStatus},
    {nullptr, "/", RequestLane::kStatus},
    {nullptr, "/dashboard", RequestLane::kStatus},
    {nullptr, "/dashboard/**", RequestLane::kStatus},
    // SQL on a data source: queries, statements, and the source routes that connect to it.
    {nullptr, "/api/v1/data/query", RequestLane::kWaiting},
    {nullptr, "/api/v1/data/execute", RequestLane::kWaiting},
    {"POST ", "/api/v1/data/sources", RequestLane::kWaiting},
    {"PUT DELETE ", "/api/v1/data/sources/*", RequestLane::kWaiting},
    {nullptr, "/api/v1/data/sources/*/**", RequestLane::kWaiting},
    // Science providers are peers.
    {nullptr, "/api/v1/science", RequestLane::kWaiting},
    {nullptr, "/api/v1/science/**", RequestLane::kWaiting},
    // Clones, syncs and forge calls run git or ask a forge.
    {kWriteMethods, "/api/v1/git/**", RequestLane::kWaiting},
    // Sandboxes are containers driven by docker commands.
    {kWriteMethods, "/api/v1/sandboxes", RequestLane::kWaiting},
    {kWriteMethods, "/api/v1/sandboxes/**", RequestLane::kWaiting},
    // Embedding-backed vector work asks the embedding server; the configuration starts it.
    // Its health is answered from the last probe (the probe runs in the background), so it
    // stays in the general lane.
    {"POST ", "/api/v1/vector/search", RequestLane::kWaiting},
    {"POST ", "/api/v1/vector/text-search", RequestLane::kWaiting},
    {"POST ", "/api/v1/vector/embed", RequestLane::kWaiting},
    {"POST ", "/api/v1/vector/ingest", RequestLane::kWaiting},
    {"POST ", "/api/v1/vector/documents/**", RequestLane::kWaiting},
    {"PUT ", "/api/v1/vector/config", RequestLane::kWaiting},
    // Model pulls fetch from a peer.
    {"POST ", "/api/v1/models/*/pull", RequestLane::kWaiting},
    // NFS changes run the export tools; the status asks the host's NFS server program.
    {nullptr, "/api/v1/nfs/status", RequestLane::kWaiting},
    {kWriteMethods, "/api/v1/nfs", RequestLane::kWaiting},
    {kWriteMethods, "/api/v1/nfs/**", RequestLane::kWaiting},
};

std::vector<std::string> segmentsOf(const std::string& path) {
    std::vector<std::string> segments;
    size_t start = 1;  // past the leading "/"
    if (path.size() <= 1) {
        return segments;
    }
    for (;;) {
        const size_t slash = path.find('/', start);
        segments.push_back(path.substr(start, slash - start));
        if (slash == std::string::npos) {
            return segments;
        }
        start = slash + 1;
    }
}

bool matches(const std::vector<std::string>& pattern, const std::vector<std::string>& path) {
    for (size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] == "**" && i + 1 == pattern.size()) {
            return path.size() > i;
        }
        if (i >= path.size() || (pattern[i] != "*" && pattern[i] != path[i])) {
            return false;
        }
    }
    return path.size() == pattern.size();
}

bool coversMethod(const char* methods, const std::string& method) {
    if (methods == nullptr) {
        return true;
    }
    // Whole words only: "PUT" is not found in "XPUT ".
    const std::string listed = std::string(" ") + methods;
    return !method.empty() && listed.find(" " + method + " ") != std::string::npos;
}

}  // namespace

RequestLane requestLaneOf(const std::string& method, const std::string& target) {
    // The table's patterns, split once.
    static const std::vector<std::vector<std::string>> kPatterns = [] {
        std::vector<std::vector<std::string>> patterns;
        for (const LaneRule& rule : kLaneRules) {
            patterns.push_back(segmentsOf(rule.pattern));
        }
        return patterns;
    }();
    // Segments as the route table sees them: decoded once, so an encoded name is no way past.
    const DecodedTarget decoded = decodePathSegments(target.substr(0, target.find('?')));
    if (!decoded.ok) {
        return RequestLane::kGeneral;
    }
    const std::vector<std::string> path = segmentsOf(decoded.path);
    for (size_t i = 0; i < kPatterns.size(); ++i) {
        if (coversMethod(kLaneRules[i].methods, method) && matches(kPatterns[i], path)) {
            return kLaneRules[i].lane;
        }
    }
    return RequestLane::kGeneral;
}

}  // namespace korvax::data
