#pragma once

// The JSON document of a request's body, read once, by its handler. Where the router reads a
// body before its handler (the tenant a key's request names in it), it reads only that member in
// one pass of the same parser, so a key's request costs what one without a key does. Handlers
// read their JSON bodies only through requestJson, requestJsonOrDiscarded, requestMembers (the
// members they read) and checkRequestJson (nothing read), or (a body no check reads first: a
// batch of vector documents, a task output, a swarm result) in one pass of its events.

#include <functional>
#include <optional>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "common/json_members.h"
#include "common/text_list.h"

namespace korvax::data {

// How a body is parsed: what becomes of bytes that are not UTF-8.
// The document's memory is charged to the request's memory account as it is built, however
// large its body.
enum class BodyBytes {
    kStrict,          // refused with the library's parse error
    kReplaceInvalid,  // replaced first, as sanitize_utf8 replaces them
};
struct BodyParse {
    BodyBytes bytes = BodyBytes::kStrict;
};

// Parses `body` as `how` says. Throws the library's parse error for text that is not JSON and
// JsonNestingTooDeep.
nlohmann::json parseRequestBody(const std::string& body, BodyParse how);

// The request body's document, parsed as `how` says. Throws as parseRequestBody.
nlohmann::json requestJson(const std::string& body, BodyParse how = {});

// The members of the request body's object that a handler reads (`read`) as a document, the
// others kept as their stored text or passed over as `unread` says (json_members.h), in one pass
// that builds nothing else: a body's large members cost about their text, not a document.
// Throws as parseRequestBody.
JsonMembers requestMembers(const std::string& body, const std::set<std::string>& read,
                           UnreadMembers unread, BodyParse how = {});

// The member `name` of the request body's object as a list of texts (text_list.h), in one pass
// that holds nothing else: a long list costs about its text, not a document. Read after
// requestMembers has read the same body (which checks it as JSON). Throws as parseRequestBody.
TextListMember requestTextList(const std::string& body, const std::string& name,
                               BodyParse how = {});

// Hands the request body's text to `read` as the readers above take it (from its file when it
// waits there), for a reader of the parser's events of its own. Throws what `read` throws.
void readRequestBody(const std::string& body, const std::function<void(JsonInput&)>& read,
                     BodyParse how = {});

// When the request body is an array: each element read as requestMembers reads a body, handed to
// `take` as soon as it ends (one element held at a time), after the whole body was checked as
// JSON. False, with nothing handed on, when the body is JSON but no array. Throws as
// parseRequestBody, and what `take` throws (elements taken before stay taken).
bool requestElements(const std::string& body, const std::set<std::string>& read,
                     UnreadMembers unread, const JsonElementsReader::Take& take);

// The members `read` of the request body's object as requestMembers reads them (the others
// passed over), or nothing when the body is not JSON, is nested too deep or is no object.
std::optional<nlohmann::json> requestObjectMembers(const std::string& body,
                                                   const std::set<std::string>& read);

// Checks that the request body is JSON as requestJson reads it, building nothing (for a body
// stored as sent). Throws as parseRequestBody.
void checkRequestJson(const std::string& body, BodyParse how = {});

// The message of a 400 for a request body that did not give the JSON a route needs, as
// jsonBodyRefusal words it, read wherever the body is (also from its file).
std::string requestBodyRefusal(const std::string& body, const std::string& otherwise);

// As requestJson with the defaults, or a discarded value when the body is not JSON.
nlohmann::json requestJsonOrDiscarded(const std::string& body);

}  // namespace korvax::data
