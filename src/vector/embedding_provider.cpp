/*
 * Turns texts into embedding vectors in one of two ways: by asking an HTTP server, one POST per
 * text over a single curl handle, or by hashing words into slots in process.
 * createEmbeddingProvider picks the way from the settings, and both create functions return null
 * for a dimension out of range, which the later casts and the modulo rely on. In the remote path a
 * reply has to pass the transfer checks, the status check and then parseReply before its vector
 * joins the batch. The first failure goes through failBatch, which drops the vectors already
 * gathered. The local path has no failure exit and keeps no state between texts.
 */
#include "vector/embedding_provider.h"

#include <curl/curl.h>

#include <cmath>
#include <iostream>

#include "common/bounded_json.h"
#include "common/curl_transfer.h"
#include "common/log_text.h"
#include "common/peer_secrets.h"
#include "common/url_credentials.h"

namespace korvax::data {

namespace {

using json = nlohmann::json;

constexpr long kEmbedTimeoutSeconds = 60;  // whole transfer of one text
constexpr long kProbeTimeoutSeconds = 5;   // whole availability probe
constexpr long kProbeConnectTimeoutSeconds = 2;
constexpr size_t kQuotedReplyBytes = 200;  // of an unexpected reply, in the log line
// The offset basis and prime of 32-bit FNV. Changing either one moves words to other slots, so new
// vectors would no longer be comparable with stored ones.
constexpr uint32_t kFnvOffsetBasis = 2166136261u;
constexpr uint32_t kFnvPrime = 16777619u;

struct CurlDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using CurlHandle = std::unique_ptr<CURL, CurlDeleter>;

// libcurl keeps only a pointer to a header list and never frees it, so the list needs an owner
// that outlives the transfer.
struct HeaderListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// The global set-up has to come before the first easy handle. The result can be null, which both
// callers test before they set an option.
CurlHandle newHandle() {
    initCurlOnce();
    return CurlHandle(curl_easy_init());
}

void logLine(const std::string& line) {
    writeLogLine(stderr, line);
}

constexpr long kHttpOk = 200;

// Ends a batch that failed: logs the cause, hands it to the caller, returns the empty list. The
// cause is the daemon's own text (the server's URL shown masked, a status code) with the parts
// that quote the server's reply already masked by the credentials the request carried
// (quotedReply, the parser's message); URLs the reply quotes are masked here as URLs are.
std::vector<Embedding> failBatch(const std::string& cause, std::string* error) {
    // Masked once, so the log line and the caller's message carry the same text.
    const std::string shown = maskUrlCredentialsInText(cause);
    logLine("[Embedding] " + shown);
    if (error != nullptr) {
        *error = shown;
    }
    return {};
}

// A fixed ASCII set, independent of the locale. Bytes from 0x80 up count as parts of a word, so a
// UTF-8 no-break space does not split one.
bool isWhiteSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace

// ---- remote ----------------------------------------------------------------------------------

std::unique_ptr<OllamaEmbeddingProvider> OllamaEmbeddingProvider::create(const std::string& url,
                                                                         const std::string& model,
                                                                         int32_t dimension) {
    if (dimension < 1 || dimension > kMaxEmbeddingDimension) {
        return nullptr;
    }
    return std::unique_ptr<OllamaEmbeddingProvider>(
        new OllamaEmbeddingProvider(url, model, dimension));
}

// url_error_ is computed from the member url_, not from the parameter, which has been moved from
// by then. This holds because url_ is declared before url_error_ in the class; members are
// initialised in declaration order.
OllamaEmbeddingProvider::OllamaEmbeddingProvider(std::string url, std::string model,
                                                 int32_t dimension)
    : url_(std::move(url)),
      url_error_(peerUrlError(url_, /*required=*/true)),
      model_(std::move(model)),
      dimension_(dimension) {
    secrets_.addUrl(url_);
}

std::vector<Embedding> OllamaEmbeddingProvider::embedBatch(const std::vector<std::string>& texts,
                                                           std::string* error) {
    std::vector<Embedding> vectors;
    // An empty batch is a success with an empty list: *error stays untouched and the URL is not
    // even looked at. A caller that tells failure by an empty list must therefore know that it
    // sent at least one text.
    if (texts.empty()) {
        return vectors;
    }
    if (!url_error_.empty()) {
        return failBatch("Embedding " + url_error_, error);
    }
    // The handle belongs to this call alone, because a curl easy handle must not be used by two
    // threads at once and batches may run in parallel.
    CurlHandle curl = newHandle();
    if (!curl) {
        return failBatch("No HTTP handle for the embedding server", error);
    }
    const std::string endpoint = joinUrlPath(url_, "/api/embeddings");
    // How errors name the server: its password never reaches a reply or the log.
    const std::string shown = maskUrlCredentials(endpoint);
    // One handle for the whole batch, so the connection can be reused between texts.
    for (const std::string& text : texts) {
        const std::string body = dumpReplacing(json{{"model", model_}, {"prompt", text}});
        // Taken unmasked: a credential may stand inside a number of the vector. Only the texts
        // that quote the reply are masked (quotedReply, parseReply).
        PeerReply received;
        received.asks_only = true;  // a POST that computes, changing nothing on the server
        std::unique_ptr<curl_slist, HeaderListDeleter> headers(
            curl_slist_append(nullptr, "Content-Type: application/json"));
        curl_easy_setopt(curl.get(), CURLOPT_URL, endpoint.c_str());
        applyTransferSafeguards(curl.get(), received);
        curl_easy_setopt(curl.get(), CURLOPT_POST, 1L);
        // libcurl does not copy the body here, so `body` has to live until the transfer has ended.
        curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, body.c_str());
        curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
        curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers.get());
        // Set after applyTransferSafeguards, so it replaces any timeout that call may have put on
        // the handle. The limit applies per text: a batch of 10 texts may take up to ten times as
        // long.
        curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, kEmbedTimeoutSeconds);
        const CURLcode result = performPeerTransfer(curl.get(), received);
        // The handle outlives this round of the loop but the header list does not, so the list is
        // detached before it is freed; otherwise the handle would hold a dangling pointer.
        curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, nullptr);
        // The size limit and the refused wait are tested before the general curl result, so a
        // transfer that also ended in a curl error is reported with its more specific cause.
        if (replyOverLimit(result, received)) {
            return failBatch(replyTooLargeError("embedding server " + urlOrigin(endpoint)), error);
        }
        if (received.wait_refused) {
            return failBatch(kPeerTransferWaitRefused, error);
        }
        const std::string& reply = received.body;
        if (result != CURLE_OK) {
            return failBatch(
                "CURL error connecting to " + shown + ": " + curl_easy_strerror(result), error);
        }
        long status = 0;
        curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
        if (status != kHttpOk) {
            return failBatch("Unexpected response from " + shown + " (HTTP " +
                                 std::to_string(status) + "): " + quotedReply(reply),
                             error);
        }
        // An empty vector can serve as the failure sign because the dimension is at least 1, so a
        // good reply never gives one.
        std::string cause;
        Embedding vector = parseReply(shown, reply, cause);
        if (vector.empty()) {
            return failBatch(cause, error);
        }
        vectors.push_back(std::move(vector));
    }
    return vectors;
}

Embedding OllamaEmbeddingProvider::parseReply(const std::string& endpoint, const std::string& reply,
                                              std::string& error) const {
    json parsed;
    try {
        parsed = parseBoundedJson(reply);
    } catch (const std::exception& failure) {
        // The parser's message can quote part of the reply, hence the masking.
        error = "Parse error from " + endpoint + ": " + secrets_.maskParseError(failure.what());
        return {};
    }
    // The order matters: on a non-const object, operator[] would insert a null entry under a
    // missing key, so contains is asked first.
    if (!parsed.is_object() || !parsed.contains("embedding") || !parsed["embedding"].is_array()) {
        error = "Unexpected response from " + endpoint + ": " + quotedReply(reply);
        return {};
    }
    const json& values = parsed["embedding"];
    // Compared before any conversion: with dimension 768, a reply of 384 values fails here with
    // both numbers in the cause. An empty array fails here too.
    if (values.size() != static_cast<size_t>(dimension_)) {
        error = "Embedding server " + endpoint + " replied with " + std::to_string(values.size()) +
                " values; the configured dimension is " + std::to_string(dimension_);
        return {};
    }
    Embedding vector;
    vector.reserve(values.size());
    try {
        for (const auto& element : values) {
            vector.push_back(floatFromJson(element));
            // JSON allows numbers a float cannot hold: 1e39 is valid JSON but lies above the
            // largest float, about 3.4e38. A value that converts to infinity is stopped here,
            // before it can spoil later scores.
            if (!std::isfinite(vector.back())) {
                error = "Embedding server " + endpoint +
                        " replied with a value that is not a finite 32-bit float";
                return {};
            }
        }
    } catch (const json::exception& failure) {
        error = "Parse error from " + endpoint + ": " + failure.what();
        return {};
    }
    return vector;
}

std::string OllamaEmbeddingProvider::quotedReply(const std::string& reply) const {
    // Masked before it is cut, so no cut leaves the first bytes of a credential standing.
    return secrets_.mask(reply).substr(0, kQuotedReplyBytes);
}

bool OllamaEmbeddingProvider::isAvailable() const {
    if (!url_error_.empty()) {
        return false;
    }
    CurlHandle curl = newHandle();
    if (!curl) {
        return false;
    }
    const std::string probe = joinUrlPath(url_, "/api/tags");
    PeerReply reply;  // only whether it came counts: nothing of it is passed on
    curl_easy_setopt(curl.get(), CURLOPT_URL, probe.c_str());
    applyTransferSafeguards(curl.get(), reply);
    curl_easy_setopt(curl.get(), CURLOPT_HTTPGET, 1L);
    // The 5 seconds cover the whole probe, of which connecting may take at most 2, so a host that
    // does not answer is given up early.
    curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, kProbeTimeoutSeconds);
    curl_easy_setopt(curl.get(), CURLOPT_CONNECTTIMEOUT, kProbeConnectTimeoutSeconds);
    return performPeerTransfer(curl.get(), reply) == CURLE_OK;
}

// ---- local -----------------------------------------------------------------------------------

std::unique_ptr<LocalEmbeddingProvider> LocalEmbeddingProvider::create(int32_t dimension) {
    if (dimension < 1 || dimension > kMaxEmbeddingDimension) {
        return nullptr;
    }
    return std::unique_ptr<LocalEmbeddingProvider>(new LocalEmbeddingProvider(dimension));
}

// The product wraps modulo 2^32, as the hash requires. Empty text gives the offset basis itself;
// "a" gives 0xE40C292C, or 3826002220, which is slot 556 at dimension 768.
uint32_t LocalEmbeddingProvider::hashString(const std::string& text) const {
    uint32_t hash = kFnvOffsetBasis;
    for (char byte : text) {
        // Sign-extended on purpose: stored vectors depend on this exact hash.
        const auto widened =
            static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(byte)));
        // Byte 0x80 enters as 0xFFFFFF80. The cast through signed char gives this result even
        // where plain char is unsigned, so the slots agree across platforms.
        hash = (hash ^ widened) * kFnvPrime;
    }
    return hash;
}

Embedding LocalEmbeddingProvider::embedOne(const std::string& text) const {
    Embedding vector(static_cast<size_t>(dimension_), 0.0f);
    size_t pos = 0;
    while (pos < text.size()) {
        while (pos < text.size() && isWhiteSpace(text[pos])) {
            ++pos;
        }
        const size_t start = pos;
        while (pos < text.size() && !isWhiteSpace(text[pos])) {
            ++pos;
        }
        // Only white space was left. Without this exit, trailing blanks would count an empty word
        // in the slot of the empty string's hash.
        if (pos == start) {
            break;
        }
        std::string word = text.substr(start, pos - start);
        for (char& c : word) {
            // Only ASCII letters fold: "Cat" and "cat" share a slot, while an accented capital and
            // its small form hash as different words.
            if (c >= 'A' && c <= 'Z') {
                c = static_cast<char>(c - 'A' + 'a');
            }
        }
        // The unsigned modulo keeps the index below the dimension. Different words that fall on
        // the same slot simply add up there.
        vector[hashString(word) % static_cast<uint32_t>(dimension_)] += 1.0f;
    }
    float sum = 0.0f;
    for (float value : vector) {
        sum += value * value;
    }
    // Text without words leaves the vector at zeros; dividing by a norm of 0 would make it NaN.
    // Otherwise counts of 2 and 1 in two slots give a sum of 5 and a norm of about 2.236, so the
    // slots become about 0.894 and 0.447.
    if (sum > 0.0f) {
        const float norm = std::sqrt(sum);
        for (float& value : vector) {
            value /= norm;
        }
    }
    return vector;
}

// Gives one vector per text even for an empty text, whose vector is zeros, and leaves the error
// argument untouched.
std::vector<Embedding> LocalEmbeddingProvider::embedBatch(const std::vector<std::string>& texts,
                                                          std::string* /*error*/) {
    std::vector<Embedding> vectors;
    vectors.reserve(texts.size());
    for (const std::string& text : texts) {
        vectors.push_back(embedOne(text));
    }
    return vectors;
}

std::unique_ptr<IEmbeddingProvider> createEmbeddingProvider(const EmbeddingConfig& config) {
    if (config.type == 0) {
        return OllamaEmbeddingProvider::create(config.url, config.model, config.dimension);
    }
    // Any type other than 0 ends here, unknown numbers included; url and model are then ignored.
    return LocalEmbeddingProvider::create(config.dimension);
}

}  // namespace korvax::data
