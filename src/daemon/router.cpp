// The ordered route table and the request identity.
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <vector>

#include "common/bounded_json.h"
#include "common/canonical_json.h"
#include "common/memory_account.h"
#include "common/resource_shortage.h"
#include "common/utf8_check.h"
#include "daemon/body_limits.h"
#include "daemon/data_daemon.h"
#include "daemon/http_request.h"
#include "daemon/route_paths.h"
#include "daemon/route_scopes.h"

namespace korvax::data {
namespace {

constexpr const char* kRedirectToDashboard =
    "HTTP/1.1 302 Found\r\nLocation: /dashboard\r\nContent-Length: 0\r\n\r\n";
constexpr const char* kFallbackErrorText = "Internal server error";
constexpr const char* kUploadLengthRequired = "Content-Length required for uploads";
constexpr const char* kAccessDenied = kKeyAccessDenied;  // an API key used beyond its tenant
// Bodies a key's request may not bring where a body names the tenant: handlers skip a leading
// byte-order mark and replace bytes that are not UTF-8 before they parse, so such a body could
// name one tenant to the check and another to the handler.
constexpr const char* kBodyByteOrderMark = "Request body starts with a byte-order mark";
constexpr const char* kBodyNotUtf8 = "Request body is not valid UTF-8";
constexpr const char* kUtf8ByteOrderMark = "\xEF\xBB\xBF";
// A key's body on such a route that is not JSON: the check could not tell which tenant it names.
constexpr const char* kBodyNotJson = "Request body is not valid JSON";
// What JSON takes as blank between values.
constexpr const char* kJsonBlanks = " \t\r\n";

bool startsWith(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

bool isBlankChar(char c) {
    return c == ' ' || c == '\t';
}

// The text before the first "." of a key or token, or nothing when it holds no ".".
bool textBeforeDot(const std::string& credential, std::string& tenant) {
    const size_t dot = credential.find('.');
    if (dot == std::string::npos) {
        return false;
    }
    tenant = credential.substr(0, dot);
    return true;
}

// A storage upload with a body but no declared length: its reading stopped at the chunk that
// held the blank line, so whatever followed never arrived and must not be stored as the file.
bool uploadOfUnknownLength(const std::string& method, const std::string& body,
                           const std::string& request) {
    return (method == "PUT" || method == "POST") && !body.empty() &&
           !declaredContentLength(headerBlockOf(request)).present;
}

// The bearer token of an Authorization value; the scheme word is matched in any letter case.
bool bearerToken(const std::string& authorization, std::string& token) {
    static const std::string kScheme = "bearer";
    if (authorization.size() <= kScheme.size() || !isBlankChar(authorization[kScheme.size()])) {
        return false;
    }
    for (size_t i = 0; i < kScheme.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(authorization[i])) != kScheme[i]) {
            return false;
        }
    }
    const size_t start = authorization.find_first_not_of(" \t", kScheme.size());
    token = start == std::string::npos ? std::string() : authorization.substr(start);
    return true;
}

constexpr const char* kDefaultTenant = "default";

bool isReadMethod(const std::string& method) {
    return method == "GET" || method == "HEAD" || method == "OPTIONS";
}

// The tenant a body's document names in "tenant_id": `named` false when the document is no
// object or has no such key; a value that is not a string names no tenant of this request's (it
// is answered by the handler, or refused here as another tenant).
struct BodyTenant {
    bool named = false;
    std::string tenant;
};
// Whether the route of a request reads a tenant from its body, by its class in the route table
// and what its body is: a file stored as sent (a workspace file) names no tenant, whatever its
// bytes.
bool bodyMayNameTenant(const RouteScopeMatch& match, const std::string& method,
                       const BodyPlan& plan) {
    if (plan.kind == BodyKind::kFile) {
        return false;
    }
    switch (match.scope) {
        case RouteScope::kRequestTenant:
        case RouteScope::kShared:
        case RouteScope::kBodyTenant:
            return !isReadMethod(method);
        default:
            return false;
    }
}

// Why the body of a key's request cannot be read exactly as every handler reads it, or nothing
// when it can. Handlers skip a leading byte-order mark, and some replace bytes that are not
// UTF-8, before they parse; a body that needs neither reads the same to all of them.
const char* unreadableBody(const std::string& body) {
    if (body.compare(0, std::char_traits<char>::length(kUtf8ByteOrderMark), kUtf8ByteOrderMark) ==
        0) {
        return kBodyByteOrderMark;
    }
    if (!isWellFormedUtf8(body)) {
        return kBodyNotUtf8;
    }
    return nullptr;
}

// A key's request body read for the check: the tenant it names, or the refusal of a body the
// check cannot read.
struct KeyBody {
    BodyTenant named;
    int status = 0;  // non-zero: refused with `refusal`
    std::string refusal;
};
// Runs `read` (a parse of a key's body); a body that is not JSON, is nested too deep or holds a
// number out of range sets the 400 and its text. A memory refusal is the request's, not the body's:
// passed on.
template <typename Read>
void readForKeyCheck(Read read, int* status, std::string* refusal) {
    try {
        read();
    } catch (const MemoryLimitExceeded&) {
        throw;
    } catch (const JsonNestingTooDeep& e) {
        *status = 400;
        *refusal = e.what();
    } catch (const JsonNumberOverflow& e) {
        *status = 400;
        *refusal = e.what();
    } catch (const std::exception&) {
        *status = 400;
        *refusal = kBodyNotJson;
    }
}

// The events of a body's document that find the tenant it names in a top-level "tenant_id" (the
// last one, as a parsed document keeps it), holding nothing else: a string is taken as it is,
// any other value as its compact text.
class BodyTenantScan : public JsonSaxTypes {
  public:
    bool null() {
        return value([](CanonicalJsonWriter& w) { return w.null(); });
    }
    bool boolean(bool v) {
        return value([v](CanonicalJsonWriter& w) { return w.boolean(v); });
    }
    bool number_integer(number_integer_t v) {
        return value([v](CanonicalJsonWriter& w) { return w.number_integer(v); });
    }
    bool number_unsigned(number_unsigned_t v) {
        return value([v](CanonicalJsonWriter& w) { return w.number_unsigned(v); });
    }
    bool number_float(number_float_t v, const string_t& text) {
        return value([v, &text](CanonicalJsonWriter& w) { return w.number_float(v, text); });
    }
    bool string(string_t& v) {
        if (wanted_ && depth_ == 1 && !writer_) {
            wanted_ = false;
            named_.named = true;
            named_.tenant = v;
            return true;
        }
        return value([&v](CanonicalJsonWriter& w) { return w.string(v); });
    }
    bool binary(binary_t& /*v*/) { return false; }
    bool key(string_t& v) {
        if (writer_) {
            return writer_->key(v);
        }
        wanted_ = depth_ == 1 && v == "tenant_id";
        return true;
    }
    bool start_object(std::size_t size) {
        return open([size](CanonicalJsonWriter& w) { return w.start_object(size); });
    }
    bool end_object() {
        return close([](CanonicalJsonWriter& w) { return w.end_object(); });
    }
    bool start_array(std::size_t size) {
        return open([size](CanonicalJsonWriter& w) { return w.start_array(size); });
    }
    bool end_array() {
        return close([](CanonicalJsonWriter& w) { return w.end_array(); });
    }
    template <typename Exception>
    bool parse_error(std::size_t /*position*/, const std::string& /*token*/,
                     const Exception& error) {
        throw error;
    }
    const BodyTenant& named() const { return named_; }

  private:
    // A value at `depth_`: the start of the wanted one begins its capture.
    void beginCapture() {
        if (wanted_ && depth_ == 1 && !writer_) {
            wanted_ = false;
            sink_.text().clear();
            writer_ = std::make_unique<CanonicalJsonWriter>(sink_, kCompactLayout);
            capture_depth_ = depth_;
        }
    }
    void endCapture() {
        if (writer_ && depth_ == capture_depth_) {
            writer_->finish();
            writer_.reset();
            named_.named = true;
            named_.tenant = std::move(sink_.text());
        }
    }
    template <typename Event>
    bool value(Event event) {
        beginCapture();
        if (writer_) {
            event(*writer_);
        }
        endCapture();
        return true;
    }
    template <typename Event>
    bool open(Event event) {
        beginCapture();
        if (writer_) {
            event(*writer_);
        }
        ++depth_;
        return true;
    }
    template <typename Event>
    bool close(Event event) {
        --depth_;
        if (writer_) {
            event(*writer_);
        }
        endCapture();
        return true;
    }

    int depth_ = 0;
    bool wanted_ = false;  // the next value at depth 1 is "tenant_id"'s
    int capture_depth_ = 0;
    TextJsonSink sink_;
    std::unique_ptr<CanonicalJsonWriter> writer_;
    BodyTenant named_;
};

// The tenant the JSON text of `input` names, in one pass that holds nothing else of it. Every
// handler reads the same bytes (well-formed UTF-8 without a byte-order mark, checked first) in
// one pass with the same nesting limit, so the check reads the request exactly as its handler
// will, the last "tenant_id" as its document keeps it; a body that is not JSON is refused here
// as the handler would refuse it.
void scanKeyBody(JsonInput& input, KeyBody& read) {
    readForKeyCheck(
        [&] {
            BodyTenantScan scan;
            parseBoundedJsonSax(input.begin(), input.end(), scan);
            read.named = scan.named();
        },
        &read.status, &read.refusal);
}

// A key's body held in memory: a blank one names no tenant (its handler answers it).
KeyBody readKeyBody(const std::string& body) {
    KeyBody read;
    if (const char* refusal = unreadableBody(body)) {
        read.status = 400;
        read.refusal = refusal;
        return read;
    }
    if (body.find_first_not_of(kJsonBlanks) == std::string::npos) {
        return read;
    }
    JsonInput input(body.data(), body.size());
    scanKeyBody(input, read);
    return read;
}

// A key's body read from the file it went to (a large document its handler streams), with the
// checks of readKeyBody.
KeyBody readKeyBodyInFile(int fd) {
    KeyBody read;
    char head[3] = {};
    const std::optional<bool> utf8 = fileIsWellFormedUtf8(fd);
    if (!utf8 || ::pread(fd, head, sizeof(head), 0) < 0) {
        read.status = 500;
        read.refusal = kBodyNotRead + std::string(std::strerror(errno));
        return read;
    }
    if (std::string(head, sizeof(head)) == kUtf8ByteOrderMark) {
        read.status = 400;
        read.refusal = kBodyByteOrderMark;
        return read;
    }
    if (!*utf8) {
        read.status = 400;
        read.refusal = kBodyNotUtf8;
        return read;
    }
    JsonInput input(fd);
    scanKeyBody(input, read);
    return read;
}

// Whether a request whose tenant an API key named (`key_tenant`) reaches beyond that tenant, by
// the class its route has in the route table: a route of the whole daemon, another tenant in its
// path or body, or none in a body where the route would fall back to tenant "default".
// `body_read` says whether the route's body was read for a tenant (see bodyMayNameTenant) and
// `named` what it named.
bool beyondKeyScope(const std::string& key_tenant, const RouteScopeMatch& match, bool body_read,
                    const BodyTenant& named) {
    if (const std::optional<bool> by_route = keyBeyondScopeByRoute(key_tenant, match)) {
        return *by_route;
    }
    if (!body_read) {
        return false;
    }
    if (named.named) {
        return named.tenant != key_tenant;
    }
    return match.scope == RouteScope::kBodyTenant && key_tenant != kDefaultTenant;
}

}  // namespace

thread_local std::string tl_current_tenant_id = "default";
thread_local bool tl_request_by_key = false;

RequestIdentity ZaveVozava::identifyRequest(const std::string& request) {
    // Only the header block: a line in the body that looks like a header is no header.
    const std::string headers = headerBlockOf(request);
    // The four headers that may name the tenant, read in one walk of the header block.
    enum { kApiKey, kAuthorization, kTenantId, kOrgId, kNamingHeaders };
    HeaderLookup found[kNamingHeaders] = {HeaderLookup("X-API-Key"), HeaderLookup("Authorization"),
                                          HeaderLookup("X-Tenant-Id"),
                                          HeaderLookup("X-Korvax-Org-Id")};
    findHeaders(headers, found, kNamingHeaders);
    RequestIdentity identity;
    // Two keys in one request could be read as either: such a request is refused whole.
    identity.repeated_credential = found[kApiKey].count > 1 || found[kAuthorization].count > 1;
    // Likewise two tenant headers: the one a proxy appended could lose to the client's.
    identity.repeated_tenant_header = found[kTenantId].count > 1 || found[kOrgId].count > 1;
    const std::string& api_key = found[kApiKey].first;
    std::string bearer;
    // A key and a token that differ: either could be the one a check reads and the other the
    // one that acts, so neither is taken.
    identity.conflicting_credentials =
        !api_key.empty() && bearerToken(found[kAuthorization].first, bearer) && bearer != api_key;
    identity.tenant_id = std::move(found[kTenantId].first);
    if (!identity.tenant_id.empty()) {
        return identity;
    }
    if (!api_key.empty() && textBeforeDot(api_key, identity.tenant_id)) {
        identity.credential = api_key;
        return identity;
    }
    std::string token;
    if (bearerToken(found[kAuthorization].first, token) &&
        textBeforeDot(token, identity.tenant_id)) {
        identity.credential = std::move(token);
        return identity;
    }
    identity.tenant_id = std::move(found[kOrgId].first);
    if (identity.tenant_id.empty()) {
        identity.tenant_id = "default";
    }
    return identity;
}

std::string ZaveVozava::extractTenantFromRequest(const std::string& request) const {
    return identifyRequest(request).tenant_id;
}

void ZaveVozava::routeRequest(int fd, const std::string& m, const std::string& target,
                              std::string& b, const std::string& r) {
    // Handlers see each path segment decoded once, so an encoded id names its record.
    const DecodedTarget decoded = decodePathSegments(target);
    if (!decoded.ok) {
        sendError(fd, 400, decoded.error);
        return;
    }
    const std::string& p = decoded.path;
    auto exact = [&p](const char* route) { return p == route; };
    auto prefix = [&p](const std::string& route) { return startsWith(p, route); };
    auto rest = [&p](const std::string& route) { return p.substr(route.size()); };
    try {
        // From here on an allocation beyond the request's memory account throws where it is
        // made; whatever the handler makes of it, the answer is 413 or 503 (answerMemoryRefusal).
        const ArmedMemoryAccount armed;
        // Refused before any handler runs, so nothing of such a request is stored (the event
        // loop refuses a declared length beyond it before reading the body).
        const BodyPlan plan = bodyPlanFor(m, p);
        if (b.size() > plan.limit) {
            sendError(fd, 413, std::string(plan.too_large));
            return;
        }
        // A request that named its tenant by an API key (verified before dispatch) acts only in
        // that tenant; trusted headers and requests without a key keep reaching any tenant.
        // The check reads only the tenant its body names, building nothing of the rest, so a
        // key's request costs what one without a key does.
        const RequestIdentity identity = identifyRequest(r);
        if (!identity.credential.empty()) {
            const RouteScopeMatch scope = routeScopeOf(m, p);
            const bool body_read = bodyMayNameTenant(scope, m, plan);
            const ReceivedBody& received = currentRequestBody();
            KeyBody read;
            if (body_read && received.streamed_document && received.file >= 0) {
                read = readKeyBodyInFile(received.file);
            } else if (body_read) {
                read = readKeyBody(b);
            }
            if (read.status != 0) {
                sendError(fd, read.status, read.refusal);
                return;
            }
            const BodyTenant& named = read.named;
            if (beyondKeyScope(identity.tenant_id, scope, body_read, named)) {
                sendError(fd, 403, kAccessDenied);
                return;
            }
        }
        if (exact("/health") || exact("/api/v1/health")) {
            handleHealth(fd, r);
        } else if (exact("/metrics") || exact("/api/v1/metrics")) {
            handleMetrics(fd, r);
        } else if (exact("/info") || exact("/api/v1/info")) {
            handleInfo(fd, r);
        } else if (exact("/api/v1/data/sources")) {
            handleSources(fd, m, b);
        } else if (prefix("/api/v1/data/sources/")) {
            IdAndSubPath piece = splitIdAndSubPath(rest("/api/v1/data/sources/"));
            handleSourceById(fd, m, piece.id, piece.sub_path, b);
        } else if (exact("/api/v1/data/query")) {
            handleQuery(fd, b);
        } else if (exact("/api/v1/data/execute")) {
            handleExecute(fd, b);
        } else if (exact("/api/v1/data/agents") || prefix("/api/v1/data/agents/")) {
            // "/api/v1/data/agents/sync" and ".../seed" are covered by the prefix.
            handleDataAgents(fd, m, p, std::move(b));
        } else if (exact("/api/v1/tenants")) {
            handleTenants(fd, m, b);
        } else if (prefix("/api/v1/tenants/")) {
            IdAndSubPath piece = splitIdAndSubPath(rest("/api/v1/tenants/"));
            handleTenantById(fd, m, piece.id, piece.sub_path, b);
        } else if (isStorageRoute(p)) {
            TenantAndFilePath piece = storageRoutePieces(p);
            if (uploadOfUnknownLength(m, b, r) && loadService(storage_service)) {
                sendError(fd, 400, kUploadLengthRequired);
            } else {
                handleStorage(fd, m, piece.tenant_id, piece.file_path, std::move(b));
            }
        } else if (prefix("/api/v1/swarms/")) {
            SwarmPath piece = splitSwarmPath(rest("/api/v1/swarms/"));
            handleSwarms(fd, m, piece.tenant_id, piece.swarm, piece.sub_path, b);
        } else if (prefix("/api/v1/models")) {
            handleModelsApi(fd, m, p, std::move(b));
        } else if (exact("/api/v1/data/cluster-resources")) {
            handleClusterResources(fd);
        } else if (prefix("/api/v1/nfs")) {
            handleNFSApi(fd, m, p, b);
        } else if (prefix("/api/v1/vector")) {
            handleVectorApi(fd, m, p, b);
        } else if (prefix("/api/v1/science")) {
            handleScienceApi(fd, m, p, b);
        } else if (prefix("/api/v1/workspaces")) {
            handleWorkspacesApi(fd, m, p, b);
        } else if (prefix("/api/v1/outputs")) {
            handleOutputsApi(fd, m, p, b);
        } else if (prefix("/api/v1/agents") && !prefix("/api/v1/agents-")) {
            handleAgentsApi(fd, m, p, b);
        } else if (prefix("/api/v1/skills")) {
            handleSkillsApi(fd, m, p, b);
        } else if (prefix("/api/v1/automations")) {
            handleAutomationsApi(fd, m, p, b);
        } else if (prefix("/api/v1/git")) {
            handleGitApi(fd, m, p, std::move(b));
        } else if (prefix("/api/v1/sandboxes")) {
            handleSandboxesApi(fd, m, p, b);
        } else if (prefix("/api/v1/triage")) {
            handleTriageApi(fd, m, p, b);
        } else if (prefix("/api/v1/cicd")) {
            handleCicdApi(fd, m, p, b);
        } else if (exact("/")) {
            sendAll(fd, kRedirectToDashboard);
        } else if (exact("/dashboard") || prefix("/dashboard/")) {
            handleDashboard(fd, p);
        } else {
            sendError(fd, 404, "Not found");
        }
    } catch (const std::exception& e) {
        noteIfResourceShortage(e);
        if (!response_sent_) {
            std::string text = e.what();
            try {
                sendError(fd, 500, text.empty() ? kFallbackErrorText : sanitize_utf8(text));
            } catch (const std::exception&) {
                // Even the cleaned text does not serialise (an overlong form, say).
                sendError(fd, 500, kFallbackErrorText);
            }
        }
    } catch (...) {
        if (!response_sent_) {
            sendError(fd, 500, kFallbackErrorText);
        }
    }
}

}  // namespace korvax::data
