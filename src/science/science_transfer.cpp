/*
 * Runs one HTTP exchange, from the check of its headers to the masked result. The headers become a
 * libcurl list, then walkRedirects drives the transfer with a local setup function that configures
 * the handle for a hop. Size, wait, curl and redirect failures are sorted out in that order before
 * the body is parsed, and each ends the call with its own error text. The parsed reply is masked
 * before it is handed to the caller.
 */
#include "science/science_transfer.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <memory>

#include "common/bounded_json.h"
#include "common/curl_transfer.h"
#include "common/url_credentials.h"

namespace korvax::data {
namespace {

bool holdsLineBreak(const std::string& text) {
    // The length 3 is given because the literal would otherwise end at its NUL, and that byte
    // would go unnoticed.
    return text.find_first_of(std::string("\r\n\0", 3)) != std::string::npos;
}

struct CurlHandleDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct HeaderListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

}  // namespace

std::optional<nlohmann::json> replyData(const std::string& body) {
    try {
        return parseBoundedJson(body);
    } catch (const JsonNestingTooDeep&) {
        // Kept apart from the plain parse error: too deep nesting is refused, not passed on as
        // text, and httpRequest turns the empty result into an error.
        return std::nullopt;
    } catch (const nlohmann::json::exception&) {
        return nlohmann::json(body);
    }
}

ScienceResponse httpRequest(const std::string& url, const std::string& method,
                            const StringMap& headers, const std::string& body, int32_t timeout_ms,
                            const PeerSecrets& secrets, std::string* reply_text) {
    ScienceResponse result;
    // A steady clock does not jump when the system time is set, so the time left and the reported
    // duration stay right.
    const auto started = std::chrono::steady_clock::now();
    const auto elapsed_ms = [&started] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now() - started)
            .count();
    };

    // A CR or LF would start a header line of its own, and a NUL would cut the line short, since
    // curl_slist_append takes a C string.
    for (const auto& [name, value] : headers) {
        if (holdsLineBreak(name) || holdsLineBreak(value)) {
            result.error = "Header " + name + " holds a line break or NUL";
            return result;
        }
    }

    initCurlOnce();
    std::unique_ptr<CURL, CurlHandleDeleter> curl(curl_easy_init());
    if (!curl) {
        result.error = "Failed to initialize CURL";
        return result;
    }

    std::unique_ptr<curl_slist, HeaderListDeleter> header_list;
    for (const auto& [name, value] : headers) {
        const std::string line = name + ": " + value;
        curl_slist* extended = curl_slist_append(header_list.get(), line.c_str());
        // On failure the list built so far is unchanged and still owned by header_list, which
        // frees it on return.
        if (extended == nullptr) {
            result.error = "Failed to initialize CURL";
            return result;
        }
        // For a list that is not empty curl_slist_append returns the same head, so ownership is
        // given up first; reset alone would free the list it was just handed.
        header_list.release();
        header_list.reset(extended);
    }

    // A `timeout_ms` of -1 gives 30000, while 0 stays 0 and leaves the time-out option below
    // unset.
    const int64_t limit_ms = timeout_ms < 0 ? kDefaultScienceTimeoutMs : timeout_ms;
    const auto setup = [&](CURL* handle, const TransferHop& hop) {
        if (hop.method == "POST") {
            curl_easy_setopt(handle, CURLOPT_POST, 1L);
            // `body` outlives the transfer; libcurl reads it in place.
            curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE,
                             static_cast<curl_off_t>(hop.send_body ? body.size() : 0));
            // A hop without a body gets an empty text, not null: with a null pointer libcurl would
            // ask its read callback for the data.
            curl_easy_setopt(handle, CURLOPT_POSTFIELDS, hop.send_body ? body.data() : "");
        }
        if (header_list) {
            curl_easy_setopt(handle, CURLOPT_HTTPHEADER, header_list.get());
        }
        if (limit_ms > 0) {
            // The whole exchange shares one time-out; a hop gets what is left of it.
            const int64_t left_ms = std::max<int64_t>(1, limit_ms - elapsed_ms());
            // With 30000 allowed and 12000 used, the hop gets 18000. The floor of 1 counts once
            // the time is used up, because libcurl reads 0 as no limit.
            curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(left_ms));
        }
        curl_easy_setopt(handle, CURLOPT_IPRESOLVE, CURL_IPRESOLVE_V4);
        curl_easy_setopt(handle, CURLOPT_USERAGENT, kScienceUserAgent);
    };
    const bool is_post = method == "POST";
    // Taken as sent: the texts of the parsed reply are masked below, as the client will read
    // them, and its numbers and structure stay as the provider wrote them.
    PeerReply reply;
    const RedirectWalk walk = walkRedirects(
        curl.get(), TransferHop{url, is_post ? "POST" : "GET", is_post}, true, reply, setup);
    result.response_time_ms = elapsed_ms();

    // This test and the next come ahead of the general curl failure, so that both cases report
    // their own reason and not a curl code.
    if (replyOverLimit(walk.code, reply)) {
        result.error = replyTooLargeError(urlOrigin(walk.url));
        return result;
    }
    if (reply.wait_refused) {
        result.error = kPeerTransferWaitRefused;
        return result;
    }
    if (walk.code != CURLE_OK) {
        result.error = std::string(curl_easy_strerror(walk.code)) + " (curl error " +
                       std::to_string(static_cast<int>(walk.code)) + " for " +
                       secrets.shownUrl(url) + ")";
        return result;
    }
    // Set before the redirect test, so that a refused redirect still reports its status.
    result.status_code = static_cast<int32_t>(walk.status);
    if (!walk.refused_redirect.empty()) {
        // The target is the provider's text: it may quote what it was sent.
        result.error = "Redirect to another origin not followed: " +
                       secrets.mask(maskUrlCredentials(walk.refused_redirect));
        return result;
    }
    const char* content_type = nullptr;
    // The text belongs to the handle, which is freed on return, so the result takes a copy. The
    // pointer is null when the reply named no type.
    if (curl_easy_getinfo(curl.get(), CURLINFO_CONTENT_TYPE, &content_type) == CURLE_OK &&
        content_type != nullptr) {
        result.content_type = content_type;
    }
    std::optional<nlohmann::json> data = replyData(reply.body);
    if (!data) {
        result.error = "Reply from " + urlOrigin(walk.url) + ": " + kJsonNestingTooDeep;
        return result;
    }
    // A status outside 200-299 sets the error but does not return, so the provider's own error
    // document still reaches the caller in `data`.
    if (walk.status >= 200 && walk.status <= 299) {
        result.success = true;
    } else {
        result.error = "HTTP " + std::to_string(walk.status);
    }
    const bool masked = secrets.maskTextsInPlace(*data);
    // Written on success only. The replace handler keeps dump from throwing on invalid UTF-8, and
    // the body may be moved out because replyData has already read it.
    if (reply_text != nullptr && result.success) {
        // What is cached is what was answered: read again, it parses to the same document.
        *reply_text = masked ? data->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)
                             : std::move(reply.body);
    }
    result.data = std::move(*data);
    return result;
}

}  // namespace korvax::data
