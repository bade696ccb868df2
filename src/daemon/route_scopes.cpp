#include "daemon/route_scopes.h"

#include <cstring>

namespace korvax::data {
namespace {

constexpr const char* kAnyMethod = "*";
constexpr const char* kAnySegment = "*";
constexpr const char* kTenantSegment = "{tenant}";
constexpr const char* kAnyRest = "**";

using S = RouteScope;

// Rows are tried in order: a narrower row comes before the wider one it refines. Sandboxes are
// daemon-wide: their registry is the daemon's, and a record names no tenant that made it.
const std::vector<RouteScopeRule> kRules = {
    // Status and the dashboard.
    {kAnyMethod, "/health", S::kStatus},
    {kAnyMethod, "/api/v1/health", S::kStatus},
    {kAnyMethod, "/metrics", S::kStatus},
    {kAnyMethod, "/api/v1/metrics", S::kStatus},
    {kAnyMethod, "/info", S::kStatus},
    {kAnyMethod, "/api/v1/info", S::kStatus},
    {kAnyMethod, "/api/v1/data/cluster-resources", S::kStatus},
    {kAnyMethod, "/", S::kStatus},
    {kAnyMethod, "/dashboard/**", S::kStatus},
    // SQL data sources: shared by every tenant; adding, changing and removing one is the
    // daemon's configuration.
    {"GET", "/api/v1/data/sources/**", S::kShared},
    {"POST", "/api/v1/data/sources/*/test", S::kShared},
    {kAnyMethod, "/api/v1/data/sources/**", S::kDaemonWide},
    {kAnyMethod, "/api/v1/data/query", S::kShared},
    {kAnyMethod, "/api/v1/data/execute", S::kShared},
    // The agent catalogue: the worker's, read by all, changed by the operator.
    {"GET", "/api/v1/data/agents/**", S::kShared},
    {kAnyMethod, "/api/v1/data/agents/**", S::kDaemonWide},
    // Tenants: a key reads its own record and usage; creating, listing, changing and deleting
    // tenant records is the operator's.
    {"GET", "/api/v1/tenants/{tenant}/**", S::kTenantInPath},
    {kAnyMethod, "/api/v1/tenants/**", S::kDaemonWide},
    {kAnyMethod, "/api/v1/storage/{tenant}/**", S::kTenantInPath},
    {kAnyMethod, "/api/v1/swarms/{tenant}/**", S::kTenantInPath},
    {kAnyMethod, "/api/v1/models/**", S::kDefaultTenant},
    {kAnyMethod, "/api/v1/nfs/**", S::kDaemonWide},
    // Vector storage.
    {kAnyMethod, "/api/v1/vector/config", S::kDaemonWide},
    {"GET", "/api/v1/vector/health", S::kShared},
    {"GET", "/api/v1/vector/metrics", S::kShared},
    {kAnyMethod, "/api/v1/vector/embed", S::kShared},
    {kAnyMethod, "/api/v1/vector/namespaces/{tenant}/**", S::kTenantInPath},
    {kAnyMethod, "/api/v1/vector/documents/{tenant}/**", S::kTenantInPath},
    {kAnyMethod, "/api/v1/vector/sources/{tenant}/**", S::kTenantInPath},
    {kAnyMethod, "/api/v1/vector/search", S::kBodyTenant},
    {kAnyMethod, "/api/v1/vector/text-search", S::kBodyTenant},
    {kAnyMethod, "/api/v1/vector/ingest", S::kBodyTenant},
    // Science: the provider keys are the daemon's; queries keep nothing of a tenant's.
    {kAnyMethod, "/api/v1/science/api-keys", S::kDaemonWide},
    {kAnyMethod, "/api/v1/science/**", S::kShared},
    // Documents kept in the request tenant's storage.
    {"POST", "/api/v1/workspaces", S::kBodyTenant},
    {kAnyMethod, "/api/v1/workspaces/**", S::kRequestTenant},
    {kAnyMethod, "/api/v1/outputs/**", S::kRequestTenant},
    {kAnyMethod, "/api/v1/agents/**", S::kRequestTenant},
    {kAnyMethod, "/api/v1/skills/**", S::kRequestTenant},
    {kAnyMethod, "/api/v1/automations/**", S::kRequestTenant},
    {kAnyMethod, "/api/v1/git/repos/**", S::kRequestTenant},
    // Registries of the whole daemon, kept in memory.
    {kAnyMethod, "/api/v1/git/forges/**", S::kDaemonWide},
    {kAnyMethod, "/api/v1/sandboxes/**", S::kDaemonWide},
    {kAnyMethod, "/api/v1/cicd/pipelines/**", S::kDaemonWide},
    {kAnyMethod, "/api/v1/cicd/status", S::kDaemonWide},
    // Analyses and placeholders that keep nothing.
    {kAnyMethod, "/api/v1/cicd/builds", S::kShared},
    {kAnyMethod, "/api/v1/cicd/analyze", S::kShared},
    {kAnyMethod, "/api/v1/triage/**", S::kShared},
};

bool methodMatches(const char* rule_method, const std::string& method) {
    if (std::strcmp(rule_method, kAnyMethod) == 0 || method == rule_method) {
        return true;
    }
    // HEAD reads what GET reads.
    return method == "HEAD" && std::strcmp(rule_method, "GET") == 0;
}

// The segments of a path after its leading "/" ("/" itself has one empty segment).
std::vector<std::string> segmentsOf(const std::string& path) {
    std::vector<std::string> segments;
    size_t start = path.empty() || path[0] != '/' ? 0 : 1;
    while (true) {
        const size_t slash = path.find('/', start);
        segments.push_back(path.substr(start, slash == std::string::npos ? slash : slash - start));
        if (slash == std::string::npos) {
            return segments;
        }
        start = slash + 1;
    }
}

bool patternMatches(const char* pattern, const std::vector<std::string>& segments,
                    std::string& tenant) {
    const std::vector<std::string> wanted = segmentsOf(pattern);
    size_t i = 0;
    for (; i < wanted.size(); ++i) {
        if (wanted[i] == kAnyRest) {
            // Zero further segments, or any number; a trailing "/" is one empty segment.
            return true;
        }
        if (i >= segments.size()) {
            return false;
        }
        if (wanted[i] == kTenantSegment) {
            tenant = segments[i];
        } else if (wanted[i] != kAnySegment && wanted[i] != segments[i]) {
            return false;
        }
    }
    return i == segments.size();
}

}  // namespace

const std::vector<RouteScopeRule>& routeScopeRules() {
    return kRules;
}

std::optional<bool> keyBeyondScopeByRoute(const std::string& key_tenant,
                                          const RouteScopeMatch& match) {
    switch (match.scope) {
        case RouteScope::kStatus:
            return false;
        case RouteScope::kDaemonWide:
            return true;
        case RouteScope::kTenantInPath:
            return match.path_tenant != key_tenant;
        case RouteScope::kDefaultTenant:
            return key_tenant != "default";
        case RouteScope::kRequestTenant:
        case RouteScope::kShared:
        case RouteScope::kBodyTenant:
            break;
    }
    return std::nullopt;
}

RouteScopeMatch routeScopeOf(const std::string& method, const std::string& path) {
    // The path whole, query string included: handlers split it so, and a "?" that ends the
    // tenant's segment here would leave "ta" to the check and "ta?eu" to the handler.
    const std::vector<std::string> segments = segmentsOf(path);
    for (const RouteScopeRule& rule : kRules) {
        std::string tenant;
        if (methodMatches(rule.method, method) && patternMatches(rule.pattern, segments, tenant)) {
            return RouteScopeMatch{rule.scope, tenant};
        }
    }
    return RouteScopeMatch{};
}

const char* routeScopeName(RouteScope scope) {
    switch (scope) {
        case RouteScope::kTenantInPath:
            return "tenant in path";
        case RouteScope::kRequestTenant:
            return "request tenant";
        case RouteScope::kBodyTenant:
            return "body tenant";
        case RouteScope::kDefaultTenant:
            return "tenant default";
        case RouteScope::kShared:
            return "shared";
        case RouteScope::kStatus:
            return "status";
        case RouteScope::kDaemonWide:
            return "daemon-wide";
    }
    return "daemon-wide";
}

}  // namespace korvax::data
