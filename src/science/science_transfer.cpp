#include "science/science_transfer.h"
#include "common/bounded_json.h"

#include <curl/curl.h>

#include <chrono>
#include <memory>
#include <mutex>

namespace korvax::data {
namespace {

std::once_flag curl_global_once;

size_t WriteCallback(void* contents, size_t size, size_t count, void* user_data) {
    auto* body = static_cast<std::string*>(user_data);
    body->append(static_cast<const char*>(contents), size * count);
    return size * count;
}

bool holdsLineBreak(const std::string& text) {
    return text.find_first_of(std::string("\r\n\0", 3)) != std::string::npos;
}

struct CurlHandleDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct HeaderListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

}  // namespace

ScienceResponse httpRequest(const std::string& url, const std::string& method,
                            const StringMap& headers, const std::string& body, int32_t timeout_ms) {
    ScienceResponse result;
    const auto started = std::chrono::steady_clock::now();

    for (const auto& [name, value] : headers) {
        if (holdsLineBreak(name) || holdsLineBreak(value)) {
            result.error = "Header " + name + " holds a line break or NUL";
            return result;
        }
    }

    std::call_once(curl_global_once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    std::unique_ptr<CURL, CurlHandleDeleter> curl(curl_easy_init());
    if (!curl) {
        result.error = "Failed to initialize CURL";
        return result;
    }

    std::string received;
    std::unique_ptr<curl_slist, HeaderListDeleter> header_list;
    curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
    if (method == "POST") {
        curl_easy_setopt(curl.get(), CURLOPT_POST, 1L);
        curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(body.size()));
        curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, body.data());
    }
    for (const auto& [name, value] : headers) {
        const std::string line = name + ": " + value;
        curl_slist* extended = curl_slist_append(header_list.get(), line.c_str());
        if (extended == nullptr) {
            result.error = "Failed to initialize CURL";
            return result;
        }
        header_list.release();
        header_list.reset(extended);
    }
    if (header_list) {
        curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, header_list.get());
    }
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, WriteCallback);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &received);
    curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT_MS,
                     static_cast<long>(timeout_ms < 0 ? kDefaultScienceTimeoutMs : timeout_ms));
    curl_easy_setopt(curl.get(), CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl.get(), CURLOPT_IPRESOLVE, CURL_IPRESOLVE_V4);
    curl_easy_setopt(curl.get(), CURLOPT_USERAGENT, kScienceUserAgent);
    // Connection threads run transfers side by side; time-outs must not use signals.
    curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);

    const CURLcode code = curl_easy_perform(curl.get());
    result.response_time_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  std::chrono::steady_clock::now() - started)
                                  .count();
    if (code != CURLE_OK) {
        result.error = std::string(curl_easy_strerror(code)) + " (curl error " +
                       std::to_string(static_cast<int>(code)) + " for " + url + ")";
        return result;
    }

    long status = 0;
    curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
    result.status_code = static_cast<int32_t>(status);
    const char* content_type = nullptr;
    if (curl_easy_getinfo(curl.get(), CURLINFO_CONTENT_TYPE, &content_type) == CURLE_OK &&
        content_type != nullptr) {
        result.content_type = content_type;
    }
    if (status >= 200 && status <= 299) {
        result.success = true;
    } else {
        result.error = "HTTP " + std::to_string(status);
    }
    nlohmann::json parsed = parseBoundedJsonOrDiscarded(received);
    result.data = parsed.is_discarded() ? nlohmann::json(received) : std::move(parsed);
    return result;
}

}  // namespace korvax::data
