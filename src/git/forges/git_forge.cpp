#include "git/forges/git_forge.h"
#include "common/bounded_json.h"

#include <curl/curl.h>

#include <cctype>
#include <memory>
#include <mutex>

namespace korvax::git {

namespace {

using json = nlohmann::json;

constexpr const char* kGitHubApiUrl = "https://api.github.com";
constexpr const char* kGitHubApiVersionHeader = "X-GitHub-Api-Version: 2022-11-28";
constexpr const char* kAllowedProtocols = "http,https";
constexpr long kFirstHttpError = 400;

std::once_flag curl_global_once;

struct CurlHandleDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct CurlListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct CurlUrlDeleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

// Scheme, host and port of an absolute URL ("" when it cannot be parsed): what decides whether
// a credential may go there.
std::string originOf(const std::string& url) {
    std::unique_ptr<CURLU, CurlUrlDeleter> parsed(curl_url());
    if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
        return "";
    }
    std::string origin;
    for (CURLUPart part : {CURLUPART_SCHEME, CURLUPART_HOST, CURLUPART_PORT}) {
        char* text = nullptr;
        const unsigned flags = part == CURLUPART_PORT ? CURLU_DEFAULT_PORT : 0;
        if (curl_url_get(parsed.get(), part, &text, flags) != CURLUE_OK) {
            return "";
        }
        origin += std::string(text) + "|";
        curl_free(text);
    }
    return origin;
}

bool isRedirect(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// One transfer with no redirect followed; what came back.
struct Exchange {
    CURLcode code = CURLE_OK;
    long status = 0;
    std::string body;
    std::string redirect_url;
};

}  // namespace

// Collects a response body; never stops the transfer.
static size_t WriteCallback(void* data, size_t size, size_t count, std::string* target) {
    target->append(static_cast<const char*>(data), size * count);
    return size * count;
}

GitForge::GitForge() {
    // libcurl's global set-up, once for the process, before the first client can make a handle.
    std::call_once(curl_global_once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string GitForge::apiBaseUrl(const ForgeConfig& config) {
    if (!config.api_url.empty()) {
        return config.api_url;
    }
    switch (config.type) {
        case ForgeType::GitLab:
            return config.url + "/api/v4";
        case ForgeType::GitHub:
            return config.url == kGitHubWebUrl ? kGitHubApiUrl : config.url + "/api/v3";
        case ForgeType::Gitea:
            return config.url + "/api/v1";
        case ForgeType::Bitbucket:
        case ForgeType::Custom:
            break;
    }
    return config.url + "/api";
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
    std::call_once(curl_global_once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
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

    // Redirects are followed here, one hop at a time, so that a request carrying a token never
    // follows one to another scheme, host or port (libcurl would pass our headers along).
    std::string url = GitForge::apiBaseUrl(config) + endpoint;
    const std::string origin = originOf(url);
    std::string current_method = method;
    bool send_body = has_body;
    Exchange exchange;
    for (int hop = 0;; ++hop) {
        CURL* curl = handle.get();
        curl_easy_reset(curl);
        exchange = Exchange{};
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, kAllowedProtocols);
        curl_easy_setopt(curl, CURLOPT_USERAGENT, kForgeUserAgent);
        if (current_method == "POST") {
            curl_easy_setopt(curl, CURLOPT_POST, 1L);
        } else if (current_method == "PUT" || current_method == "PATCH" ||
                   current_method == "DELETE") {
            curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, current_method.c_str());
        }
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
        if (send_body) {
            curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body_text.c_str());
            curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body_text.size()));
        } else if (current_method == "POST") {
            curl_easy_setopt(curl, CURLOPT_POSTFIELDS, "");
            curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, 0L);
        }
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, WriteCallback);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &exchange.body);
        curl_easy_setopt(curl, CURLOPT_TIMEOUT, timeout);
        if (!config.verify_ssl) {
            curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 0L);
            curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 0L);
        }
        curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);

        exchange.code = curl_easy_perform(curl);
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &exchange.status);
        char* location = nullptr;
        if (curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &location) == CURLE_OK &&
            location != nullptr) {
            exchange.redirect_url = location;
        }
        if (exchange.code != CURLE_OK || !isRedirect(exchange.status) ||
            exchange.redirect_url.empty()) {
            break;
        }
        if (hop >= kMaxForgeRedirects) {
            exchange.code = CURLE_TOO_MANY_REDIRECTS;
            break;
        }
        if (!token.empty() && originOf(exchange.redirect_url) != origin) {
            lastError = "Redirect refused: the token is not sent to another origin (" +
                        exchange.redirect_url + ")";
            return nullptr;
        }
        // As browsers and libcurl do: a POST answered 301, 302 or 303 goes on as a GET.
        if (exchange.status == 303 ||
            (current_method == "POST" && (exchange.status == 301 || exchange.status == 302))) {
            current_method = "GET";
            send_body = false;
        }
        url = exchange.redirect_url;
    }
    handle.reset();
    headers.reset();
    if (status != nullptr) {
        *status = exchange.code == CURLE_OK ? exchange.status : 0;
    }

    if (exchange.code != CURLE_OK) {
        lastError = std::string("CURL error: ") + curl_easy_strerror(exchange.code);
        return nullptr;
    }
    if (exchange.status >= kFirstHttpError) {
        lastError = "HTTP error " + std::to_string(exchange.status) + ": " + exchange.body;
        return nullptr;
    }
    if (exchange.body.empty()) {
        return json::object();
    }
    try {
        return korvax::data::parseBoundedJson(exchange.body);
    } catch (const std::exception& e) {
        lastError = std::string("JSON parse error: ") + e.what();
        return nullptr;
    }
}

}  // namespace korvax::git
