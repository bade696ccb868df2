#include "daemon/request_document.h"

#include <cstddef>
#include <exception>
#include <utility>

#include "common/bounded_json.h"
#include "common/canonical_json.h"
#include "daemon/sanitize_utf8.h"

namespace korvax::data {
namespace {

// The document handed on for the request this thread serves, and the body it was parsed from.
// Each worker thread serves one request at a time, so no lock: nothing is shared.
struct Handed {
    const std::string* body = nullptr;
    std::optional<nlohmann::json> document;
};
thread_local Handed tl_handed;

// Whether `body` holds the bytes the handed document was parsed from. Compared by content, not
// only by address: a handler that passed a copy on still gets the document of its bytes.
bool handedFor(const std::string& body) {
    return tl_handed.document && tl_handed.body != nullptr &&
           (tl_handed.body == &body || *tl_handed.body == body);
}

// `read(input)` over the body's bytes as `how` says, through JsonInput, which passes over long
// runs of blanks between tokens: the parser keeps every character it read since its last token,
// so they would cost it as much memory again.
template <typename Read>
auto readBody(const std::string& body, BodyParse how, Read read) {
    if (how.bytes == BodyBytes::kReplaceInvalid) {
        // The cleaned copy lives only while it is parsed, and not at all when cleaning changes
        // nothing (the usual case), so a large body is not held twice for long.
        std::string cleaned = sanitize_utf8(body);
        if (cleaned != body) {
            JsonInput input(cleaned.data(), cleaned.size());
            return read(input);
        }
    }
    JsonInput input(body.data(), body.size());
    return read(input);
}

}  // namespace

nlohmann::json parseRequestBody(const std::string& body, BodyParse how) {
    return readBody(body, how,
                    [](JsonInput& input) { return parseBoundedJson(input.begin(), input.end()); });
}

JsonMembers requestMembers(const std::string& body, const std::set<std::string>& read,
                           UnreadMembers unread, BodyParse how) {
    if (handedFor(body)) {
        nlohmann::json document = std::move(*tl_handed.document);
        tl_handed.document.reset();
        return jsonMembersOf(std::move(document), read, unread);
    }
    return readBody(body, how,
                    [&](JsonInput& input) { return readJsonMembers(input, read, unread); });
}

nlohmann::json requestJson(const std::string& body, BodyParse how) {
    if (handedFor(body)) {
        nlohmann::json document = std::move(*tl_handed.document);
        tl_handed.document.reset();
        return document;
    }
    return parseRequestBody(body, how);
}

std::optional<nlohmann::json> requestObjectMembers(const std::string& body,
                                                   const std::set<std::string>& read) {
    nlohmann::json members;
    try {
        members = requestMembers(body, read, UnreadMembers::kDropped).read;
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (!members.is_object()) {
        return std::nullopt;
    }
    return members;
}

void checkRequestJson(const std::string& body, BodyParse how) {
    if (handedFor(body)) {
        tl_handed.document.reset();  // parsed already: it is JSON
        return;
    }
    readBody(body, how, [](JsonInput& input) { checkBoundedJson(input.begin(), input.end()); });
}

nlohmann::json requestJsonOrDiscarded(const std::string& body) {
    try {
        return requestJson(body);
    } catch (const std::exception&) {
        return nlohmann::json(nlohmann::json::value_t::discarded);
    }
}

HandedRequestDocument::HandedRequestDocument(const std::string& body, nlohmann::json document) {
    tl_handed.body = &body;
    tl_handed.document = std::move(document);
}

HandedRequestDocument::~HandedRequestDocument() {
    tl_handed.body = nullptr;
    tl_handed.document.reset();
}

bool requestDocumentWaiting() {
    return tl_handed.document.has_value();
}

}  // namespace korvax::data
