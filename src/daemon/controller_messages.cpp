/*
 * Builds the JSON documents and URLs for a worker's messages to the controller and posts them
 * through libcurl. Registration and heartbeat documents start from one shared set of members and
 * then add their own, so a change to that set alters both. A document and its URL go into
 * postJson, whose result and reply are the two inputs heartbeatSucceeded judges; the count of
 * earlier failures then gives the wait. The last two functions stand apart from this exchange and
 * settle the embedding URL and model by plain comparison.
 */
#include "daemon/controller_messages.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>

#include "common/bounded_json.h"
#include "common/curl_transfer.h"

namespace korvax::data {
namespace {

// The members registrations and heartbeats share.
json commonDocument(const WorkerDescription& worker) {
    // The list becomes a JSON object only because each entry is a pair whose first element is a
    // string; one entry of another shape would turn the whole value into an array.
    return json{
        {"capabilities", buildCapabilities(worker.storage_enabled, worker.nfs_enabled,
                                           worker.agent_storage_enabled)},
        {"daemon_id", worker.daemon_id},
        {"daemon_name", worker.daemon_name},
        {"hostname", worker.hostname},
        {"nfs_enabled", worker.nfs_enabled},
        {"nfs_port", worker.nfs_port},
        {"storage_backend", worker.storage_backend},
        {"storage_capacity_bytes", worker.storage_capacity_bytes},
        {"storage_enabled", worker.storage_enabled},
        {"storage_path", worker.storage_path},
    };
}

}  // namespace

std::vector<std::string> buildCapabilities(bool storage_enabled, bool nfs_enabled,
                                           bool agent_storage_enabled) {
    std::vector<std::string> capabilities{"databases"};
    if (storage_enabled) {
        capabilities.push_back("storage");
    }
    if (nfs_enabled) {
        capabilities.push_back("nfs");
    }
    if (agent_storage_enabled) {
        capabilities.push_back("agent-storage");
    }
    return capabilities;
}

json buildRegistrationDocument(const WorkerDescription& worker) {
    // Unlike the heartbeat, a registration carries "ip_address" even when it is empty.
    json document = commonDocument(worker);
    document["ip_address"] = worker.ip_address;
    document["labels"] = worker.labels;
    document["machine_id"] = worker.machine_id;
    document["node_type"] = kNodeType;
    document["port"] = worker.port;
    document["worker_type"] = kWorkerType;
    return document;
}

json buildHeartbeatDocument(const WorkerDescription& worker, const HeartbeatFigures& figures) {
    json document = commonDocument(worker);
    document["sources"] = figures.sources;
    document["status"] = figures.online ? "online" : "offline";
    document["total_errors"] = figures.total_errors;
    document["total_queries"] = figures.total_queries;
    document["version"] = kWorkerVersion;
    if (!worker.ip_address.empty()) {
        document["url"] = "http://" + worker.ip_address + ":" + std::to_string(worker.port);
    }
    // With no storage figures both members are left out rather than sent as 0, so absent and empty
    // storage stay distinguishable.
    if (figures.storage) {
        document["storage_used_bytes"] = figures.storage->used_bytes;
        document["tenant_count"] = figures.storage->tenant_count;
    }
    return document;
}

json buildDeregistrationDocument(const std::string& daemon_id) {
    return json{{"daemon_id", daemon_id}};
}

std::string registrationUrl(const std::string& controller_url) {
    return joinUrlPath(controller_url, kRegistrationPath);
}

std::string heartbeatUrl(const std::string& controller_url, const std::string& daemon_id) {
    return joinUrlPath(controller_url, kDataWorkersPath + daemon_id + "/heartbeat");
}

std::string deregistrationUrl(const std::string& controller_url, const std::string& daemon_id) {
    return joinUrlPath(controller_url, kDataWorkersPath + daemon_id + "/deregister");
}

int heartbeatBackoffSeconds(int32_t earlier_failures) {
    int delay = kFirstBackoffSeconds;
    // The loop stops once the cap is reached, so a large count cannot overflow the delay. For 3
    // earlier failures it runs 5, 10, 20, 40, and the return cuts 40 to 30; a negative count skips
    // the loop and gives 5.
    for (int32_t doublings = 0; doublings < earlier_failures && delay < kMaxBackoffSeconds;
         ++doublings) {
        delay *= 2;
    }
    return delay < kMaxBackoffSeconds ? delay : kMaxBackoffSeconds;
}

bool heartbeatSucceeded(bool posted, const json& reply) {
    // Checked before the reply, because a failed postJson can leave an older reply in place.
    if (!posted) {
        return false;
    }
    if (!reply.is_object()) {
        return true;
    }
    auto error = reply.find("error");
    if (error == reply.end()) {
        return true;
    }
    // The type test must come first: get_ref throws on a value that is not a string. An "error" of
    // null or false therefore counts as a failure.
    return error->is_string() && error->get_ref<const std::string&>().empty();
}

bool postJson(const std::string& url, const json& body, json& reply, std::string* error) {
    initCurlOnce();
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl) {
        return false;
    }
    std::string payload;
    try {
        payload = body.dump();
    } catch (const json::exception&) {
        return false;  // a configured text that is not UTF-8
    }
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(
        curl_slist_append(nullptr, "Content-Type: application/json"), curl_slist_free_all);
    if (!headers) {
        return false;
    }
    PeerReply received;
    curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
    applyTransferSafeguards(curl.get(), received);
    // libcurl keeps only the pointer, so payload must stay alive and unchanged until the transfer
    // ends; the header list has the same need. The length is taken up to the first NUL, which
    // holds because dump() escapes control characters.
    curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, payload.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers.get());
    // Set after applyTransferSafeguards, so this time-out is the one in force.
    curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, kControllerPostTimeoutSeconds);
    const CURLcode result = performPeerTransfer(curl.get(), received);
    long status = 0;
    curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
    // Must precede the general result check, which returns without filling in the error text.
    if (replyOverLimit(result, received)) {
        if (error != nullptr) {
            *error = replyTooLargeError("controller " + urlOrigin(url));
        }
        return false;
    }
    if (result != CURLE_OK) {
        return false;
    }
    json parsed = korvax::data::parseBoundedJsonOrDiscarded(received.body);
    if (parsed.is_discarded()) {
        return false;
    }
    // The controller may echo the request: the reply handed back never holds the URL's
    // credentials. Parsed as sent, so no credential standing inside a number changes it.
    PeerSecrets secrets;
    secrets.addUrl(url);
    reply = secrets.maskTexts(parsed);
    return status < kFirstControllerErrorStatus;
}

bool vectorEmbeddingUrlIsReplaceable(const std::string& current_url,
                                     const std::string& default_url) {
    return current_url.empty() || current_url == default_url;
}

std::string chooseEmbeddingModel(const std::string& configured_model,
                                 const std::vector<std::string>& provider_models) {
    // The empty-list test also guards front() below. Configured "a" with models "b" and "c" gives
    // "b"; with no models it stays "a".
    if (provider_models.empty() || std::find(provider_models.begin(), provider_models.end(),
                                             configured_model) != provider_models.end()) {
        return configured_model;
    }
    return provider_models.front();
}

}  // namespace korvax::data
