#include "git/forges/git_forge.h"
#include "common/bounded_json.h"

#include <curl/curl.h>

#include <cctype>
#include <memory>

#include "common/curl_transfer.h"
#include "common/peer_secrets.h"
#include "common/url_credentials.h"

namespace korvax::git {

namespace {

using json = nlohmann::json;
using data::initCurlOnce;
using data::joinUrlPath;
using data::PeerReply;
using data::RedirectWalk;
using data::replyOverLimit;
using data::replyTooLargeError;
using data::TransferHop;
using data::urlOrigin;
using data::walkRedirects;

constexpr const char* kGitHubApiUrl = "https://api.github.com";
constexpr const char* kGitHubApiVersionHeader = "X-GitHub-Api-Version: 2022-11-28";
constexpr long kFirstHttpError = 400;

struct CurlHandleDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct CurlListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

}  // namespace

GitForge::GitForge() {
    // libcurl's global set-up, once for the process, before the first client can make a handle.
    initCurlOnce();
}

std::string GitForge::apiBaseUrl(const ForgeConfig& config) {
    if (!config.api_url.empty()) {
        return config.api_url;
    }
    switch (config.type) {
        case ForgeType::GitLab:
            return joinUrlPath(config.url, "/api/v4");
        case ForgeType::GitHub:
            return config.url == kGitHubWebUrl ? kGitHubApiUrl : joinUrlPath(config.url, "/api/v3");
        case ForgeType::Gitea:
            return joinUrlPath(config.url, "/api/v1");
        case ForgeType::Bitbucket:
        case ForgeType::Custom:
            break;
    }
    return joinUrlPath(config.url, "/api");
}

json GitForge::makeRequest(const std::string& method, const std::string& endpoint, const json& body,
                           int timeout_override) {
    lastStatus = 0;
    return forgeRequest(config, method, endpoint, body, timeout_override, lastError, &lastStatus);
}

json GitForge::restCall(const std::string& method, const RestPath& path, const json& body) {
    if (!path.ok()) {
        lastStatus = 0;
        lastError = path.error();
        return nullptr;
    }
    return makeRequest(method, path.str(), body, 0);
}

bool GitForge::deletionDone(const json& reply, long accepted_status) const {
    return !reply.is_null() || lastStatus == accepted_status;
}

std::pair<std::string, std::string> GitForge::parseShortUrl(const std::string& text) {
    // "[scheme:]owner/rest", matched by hand in one pass (the text may come from a request):
    // the owner runs to the first "/", the rest is not empty and holds no line break.
    const size_t slash = text.find('/');
    if (slash == std::string::npos || slash + 1 == text.size() ||
        text.find_first_of("\r\n", slash + 1) != std::string::npos) {
        return {"", ""};
    }
    std::string owner = text.substr(0, slash);
    // A leading run of letters and a ":" is a scheme when an owner remains after it.
    size_t letters = 0;
    while (letters < owner.size() && std::isalpha(static_cast<unsigned char>(owner[letters]))) {
        ++letters;
    }
    if (letters > 0 && letters + 1 < owner.size() && owner[letters] == ':') {
        owner.erase(0, letters + 1);
    }
    if (owner.empty()) {
        return {"", ""};
    }
    return {owner, text.substr(slash + 1)};
}

json forgeRequest(const ForgeConfig& config, const std::string& method, const std::string& endpoint,
                  const json& body, int timeout_override, std::string& lastError, long* status) {
    initCurlOnce();
    // Serialised before anything is allocated: invalid UTF-8 throws to the caller.
    const bool has_body = !body.is_null();
    const std::string body_text = has_body ? body.dump() : std::string();

    std::unique_ptr<CURL, CurlHandleDeleter> handle(curl_easy_init());
    if (!handle) {
        lastError = "Failed to initialize CURL";
        return nullptr;
    }

    const std::string& token = config.auth.token;
    std::unique_ptr<curl_slist, CurlListDeleter> headers;
    auto addHeader = [&headers](const std::string& line) {
        curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
        if (grown != nullptr) {
            headers.release();
            headers.reset(grown);
        }
    };
    addHeader("Content-Type: application/json");
    addHeader("Accept: application/json");
    if (!token.empty()) {
        switch (config.type) {
            case ForgeType::GitLab:
                addHeader("PRIVATE-TOKEN: " + token);
                break;
            case ForgeType::Gitea:
                addHeader("Authorization: token " + token);
                break;
            case ForgeType::GitHub:
            case ForgeType::Bitbucket:
            case ForgeType::Custom:
                addHeader("Authorization: Bearer " + token);
                break;
        }
    }
    if (config.type == ForgeType::GitHub) {
        addHeader(kGitHubApiVersionHeader);
    }
    const long timeout = timeout_override >= 1 ? timeout_override : config.timeout_seconds;

    // Redirects are walked one hop at a time, so that a request carrying a token never follows
    // one to another scheme, host or port (libcurl would pass our headers along).
    // The endpoint joins the base's path before its query (a forge URL may carry one).
    const std::string url = joinUrlPath(GitForge::apiBaseUrl(config), endpoint);
    // A forge may quote what it was sent (the token's header, the URL): no reply text that
    // reaches a caller holds the token or a credential of the URL.
    data::PeerSecrets secrets;
    secrets.add(token);
    secrets.addUrl(url);
    // Taken as sent: the texts of the parsed reply are masked, as the caller will read them,
    // and its numbers and structure stay as the forge wrote them.
    PeerReply reply;
    const auto setup = [&](CURL* curl, const TransferHop& hop) {
        curl_easy_setopt(curl, CURLOPT_USERAGENT, kForgeUserAgent);
        if (hop.method == "POST") {
            curl_easy_setopt(curl, CURLOPT_POST, 1L);
        } else if (hop.method == "PUT" || hop.method == "PATCH" || hop.method == "DELETE") {
            curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, hop.method.c_str());
        }
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
        if (hop.send_body) {
            curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body_text.c_str());
            curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body_text.size()));
        } else if (hop.method == "POST") {
            curl_easy_setopt(curl, CURLOPT_POSTFIELDS, "");
            curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, 0L);
        }
        curl_easy_setopt(curl, CURLOPT_TIMEOUT, timeout);
        if (!config.verify_ssl) {
            curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 0L);
            curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 0L);
        }
    };
    const RedirectWalk walk = walkRedirects(handle.get(), TransferHop{url, method, has_body},
                                            !token.empty(), reply, setup);
    handle.reset();
    headers.reset();
    if (!walk.refused_redirect.empty()) {
        // The target comes from a header, not through the masked reply.
        lastError = "Redirect refused: the token is not sent to another origin (" +
                    secrets.mask(data::maskUrlCredentials(walk.refused_redirect)) + ")";
        return nullptr;
    }
    if (status != nullptr) {
        *status = walk.code == CURLE_OK ? walk.status : 0;
    }
    if (replyOverLimit(walk.code, reply)) {
        lastError = replyTooLargeError("forge " + urlOrigin(walk.url));
        return nullptr;
    }
    if (reply.wait_refused) {
        lastError = data::kPeerTransferWaitRefused;
        return nullptr;
    }
    if (walk.code != CURLE_OK) {
        lastError = std::string("CURL error: ") + curl_easy_strerror(walk.code);
        return nullptr;
    }
    const std::string& received = reply.body;
    if (walk.status >= kFirstHttpError) {
        // The forge's reply may quote the URL it was asked for and what the request carried.
        lastError = "HTTP error " + std::to_string(walk.status) + ": " +
                    secrets.mask(data::maskUrlCredentialsInText(received));
        return nullptr;
    }
    if (received.empty()) {
        return json::object();
    }
    try {
        json document = korvax::data::parseBoundedJson(received);
        secrets.maskTextsInPlace(document);
        return document;
    } catch (const std::exception& e) {
        // The parser's message quotes the bytes it stopped at.
        lastError = std::string("JSON parse error: ") +
                    secrets.maskParseError(data::maskUrlCredentialsInText(e.what()));
        return nullptr;
    }
}

}  // namespace korvax::git
