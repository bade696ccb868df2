/*
 * Pins whose data a request acts on, as routeScopeOf derives it from the method and path alone.
 * Each row gives a request and its expected scope; a match in kTenantInPath also carries the
 * tenant's name cut from the path. The method can change the answer for one path: GET on
 * "/api/v1/data/agents" is kShared, while POST there is kDaemonWide. A path the table does not
 * know also gets kDaemonWide, so a new route stays in that class until it has an entry.
 */
#include <gtest/gtest.h>

#include <string>

#include "daemon/route_scopes.h"

namespace korvax::data {
namespace {

// Route names match up to a segment's end: "/api/v1/modelsx" is not taken for "/api/v1/models" and
// falls back to kDaemonWide like any unknown path.
TEST(RouteScopes, EachRouteHasTheClassOfWhatItActsOn) {
    struct Case {
        const char* method;
        const char* path;
        RouteScope scope;
        const char* tenant;  // of kTenantInPath
    };
    using S = RouteScope;
    // The tenant runs to the next slash or the end of the path, so "/api/v1/storage/k3?eu/a.txt"
    // yields "k3?eu". Cutting at the "?" would check the request against "k3" while the handler
    // acts on another tenant. For the same reason "/api/v1/data/sources?x=1" is not the shared
    // "/api/v1/data/sources" and becomes kDaemonWide. HEAD on a tenant is classed as GET is,
    // whereas PUT and DELETE there are daemon-wide.
    const Case cases[] = {
        {"GET", "/health", S::kStatus, ""},
        {"POST", "/api/v1/info", S::kStatus, ""},
        {"GET", "/dashboard", S::kStatus, ""},
        {"GET", "/dashboard/storage", S::kStatus, ""},
        {"GET", "/", S::kStatus, ""},
        // Records of the whole daemon, whatever the method.
        {"GET", "/api/v1/git/forges", S::kDaemonWide, ""},
        {"DELETE", "/api/v1/git/forges", S::kDaemonWide, ""},
        {"GET", "/api/v1/git/forges/gitea-1", S::kDaemonWide, ""},
        {"GET", "/api/v1/sandboxes", S::kDaemonWide, ""},
        {"POST", "/api/v1/sandboxes/sb-1/stop", S::kDaemonWide, ""},
        {"DELETE", "/api/v1/sandboxes/sb-1", S::kDaemonWide, ""},
        {"GET", "/api/v1/cicd/pipelines", S::kDaemonWide, ""},
        {"DELETE", "/api/v1/cicd/pipelines/p1", S::kDaemonWide, ""},
        {"GET", "/api/v1/cicd/status", S::kDaemonWide, ""},
        {"PUT", "/api/v1/data/agents/a1", S::kDaemonWide, ""},
        {"DELETE", "/api/v1/data/agents/a1", S::kDaemonWide, ""},
        {"POST", "/api/v1/data/agents", S::kDaemonWide, ""},
        {"POST", "/api/v1/data/agents/seed", S::kDaemonWide, ""},
        {"GET", "/api/v1/tenants", S::kDaemonWide, ""},
        {"POST", "/api/v1/tenants", S::kDaemonWide, ""},
        {"PUT", "/api/v1/tenants/k3", S::kDaemonWide, ""},
        {"DELETE", "/api/v1/tenants/k3", S::kDaemonWide, ""},
        {"GET", "/api/v1/nfs/config", S::kDaemonWide, ""},
        {"PUT", "/api/v1/vector/config", S::kDaemonWide, ""},
        {"GET", "/api/v1/science/api-keys", S::kDaemonWide, ""},
        {"POST", "/api/v1/data/sources", S::kDaemonWide, ""},
        {"DELETE", "/api/v1/data/sources/s1", S::kDaemonWide, ""},
        // A route the table does not know is closed to keys.
        {"GET", "/api/v1/unknown", S::kDaemonWide, ""},
        {"GET", "/api/v1/modelsx", S::kDaemonWide, ""},
        // Tenants named in the path.
        {"GET", "/api/v1/tenants/k3", S::kTenantInPath, "k3"},
        {"GET", "/api/v1/tenants/k3/usage", S::kTenantInPath, "k3"},
        {"HEAD", "/api/v1/tenants/k3", S::kTenantInPath, "k3"},
        {"PUT", "/api/v1/storage/k3/a/b.txt", S::kTenantInPath, "k3"},
        {"GET", "/api/v1/storage/k3/", S::kTenantInPath, "k3"},
        {"GET", "/api/v1/storage/k3/a.txt?x=1", S::kTenantInPath, "k3"},
        // A query string is read as the handlers read it, as part of the path: a "?" in the
        // tenant's segment (sent as it is or encoded) makes another tenant's name.
        {"GET", "/api/v1/storage/k3?x=1", S::kTenantInPath, "k3?x=1"},
        {"PUT", "/api/v1/storage/k3?eu/a.txt", S::kTenantInPath, "k3?eu"},
        {"GET", "/api/v1/tenants/k3?eu/usage", S::kTenantInPath, "k3?eu"},
        {"GET", "/api/v1/data/sources?x=1", S::kDaemonWide, ""},
        {"DELETE", "/api/v1/swarms/k3/s1", S::kTenantInPath, "k3"},
        {"POST", "/api/v1/vector/namespaces/k3", S::kTenantInPath, "k3"},
        {"DELETE", "/api/v1/vector/documents/k3/n/d", S::kTenantInPath, "k3"},
        // The request's tenant, or the body's.
        {"DELETE", "/api/v1/agents/a1", S::kRequestTenant, ""},
        {"GET", "/api/v1/agents/a1/state", S::kRequestTenant, ""},
        {"POST", "/api/v1/git/repos", S::kRequestTenant, ""},
        {"DELETE", "/api/v1/workspaces/w1", S::kRequestTenant, ""},
        {"GET", "/api/v1/workspaces", S::kRequestTenant, ""},
        {"POST", "/api/v1/workspaces", S::kBodyTenant, ""},
        {"POST", "/api/v1/vector/search", S::kBodyTenant, ""},
        // Tenant "default"'s models, and what all tenants share.
        {"POST", "/api/v1/models", S::kDefaultTenant, ""},
        {"GET", "/api/v1/models/m1/metadata", S::kDefaultTenant, ""},
        {"GET", "/api/v1/data/agents", S::kShared, ""},
        {"GET", "/api/v1/data/agents/a1", S::kShared, ""},
        {"GET", "/api/v1/data/sources", S::kShared, ""},
        {"POST", "/api/v1/data/sources/s1/test", S::kShared, ""},
        {"POST", "/api/v1/data/query", S::kShared, ""},
        {"POST", "/api/v1/science/query", S::kShared, ""},
        {"POST", "/api/v1/cicd/analyze", S::kShared, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path);
        const RouteScopeMatch match = routeScopeOf(c.method, c.path);
        // Comparing names makes a failure readable, and relies on each scope having a name of its
        // own. The std::string on one side makes this a comparison of text; two plain C strings
        // would be compared by address.
        EXPECT_EQ(routeScopeName(match.scope), std::string(routeScopeName(c.scope)));
        // In rows of other scopes the tenant column is only a filler, so path_tenant is left
        // unchecked there.
        if (c.scope == S::kTenantInPath) {
            EXPECT_EQ(match.path_tenant, c.tenant);
        }
    }
}

}  // namespace
}  // namespace korvax::data
