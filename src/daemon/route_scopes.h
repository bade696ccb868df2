#pragma once

// What an API key may reach: every route of the daemon is classed in one table, consulted by the
// router before any handler runs for a request whose tenant a key (or bearer token) named.
// Requests without a key, or whose tenant a trusted header named, are never refused here.

#include <optional>
#include <string>
#include <vector>

namespace korvax::data {

enum class RouteScope {
    // Acts only on the tenant its first path segment after the prefix names ("{tenant}" in the
    // pattern): a key reaches it for its own tenant only.
    kTenantInPath,
    // Acts in the request's tenant (the key's); a body "tenant_id" naming another is refused.
    kRequestTenant,
    // As kRequestTenant, but the body's "tenant_id" names the tenant and its absence means
    // tenant "default": a key of another tenant must name its own.
    kBodyTenant,
    // Tenant "default"'s records (the model registry and its files): only that tenant's keys.
    kDefaultTenant,
    // Reads of what all tenants share (data-source status and queries, the agent catalogue,
    // science providers) and analyses that keep nothing: no tenant's records are touched; a
    // body "tenant_id" naming another tenant is still refused.
    kShared,
    // Status and the dashboard's pages: answered to everyone as they are.
    kStatus,
    // Records of the whole daemon (tenants' configuration, forges, sandboxes, pipelines, the
    // agent catalogue's changes, NFS, vector configuration, science keys, data sources'
    // changes): 403 for every key.
    kDaemonWide,
};

// One row of the table. `method` is one method or "*" for any; `pattern` is a path whose
// segments match exactly, except "*" (any one segment), "{tenant}" (one segment: the tenant the
// request acts on) and a final "**" (zero or more further segments).
struct RouteScopeRule {
    const char* method;
    const char* pattern;
    RouteScope scope;
};

// Every route's class; the first row whose method and pattern match a request decides.
const std::vector<RouteScopeRule>& routeScopeRules();

// The class of a request and, for kTenantInPath, the tenant its path names. `path` is the
// decoded path exactly as the router hands it to handlers, query string included (handlers read
// one as part of the path, so a segment holding "?" is matched whole, never cut). A request that
// no row matches is kDaemonWide: a route left out of the table is closed to keys, never open.
struct RouteScopeMatch {
    RouteScope scope = RouteScope::kDaemonWide;
    std::string path_tenant;
};
RouteScopeMatch routeScopeOf(const std::string& method, const std::string& path);

// The refusal (403) of a request whose key reaches beyond its tenant.
inline constexpr const char* kKeyAccessDenied = "Access denied";

// Whether the route's class alone takes a key of `key_tenant` beyond its tenant: a route of the
// whole daemon, another tenant's path, tenant "default"'s records for another tenant's key. Empty
// where the class leaves it to the request's body (or to nothing: the status routes say false).
// Needs no body, so a request can be refused from its header block.
std::optional<bool> keyBeyondScopeByRoute(const std::string& key_tenant,
                                          const RouteScopeMatch& match);

// The rule text of a class as README and tests name it.
const char* routeScopeName(RouteScope scope);

}  // namespace korvax::data
