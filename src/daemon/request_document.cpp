#include "daemon/request_document.h"

#include <cstddef>
#include <exception>
#include <stdexcept>
#include <utility>

#include "common/bounded_json.h"
#include "common/canonical_json.h"
#include "daemon/http_request.h"
#include "daemon/sanitize_utf8.h"

namespace korvax::data {
namespace {

// How a reader takes the body's long strings.
enum class LongStrings {
    kParsed,  // the parser reads them as it reads any string
    kAside,   // read beside the parser (readJsonAside), for a reader that takes them so
};

// `read(input)` over the JSON text of JsonInput(source...), its long strings as `strings` says.
template <typename Read, typename... Source>
auto readText(LongStrings strings, Read& read, const Source&... source) {
    if (strings == LongStrings::kAside) {
        return readJsonAside(read, source...);
    }
    JsonInput input(source...);
    return read(input);
}

// `read(input)` over the body's bytes as `how` says, through JsonInput, which passes over long
// runs of blanks between tokens: the parser keeps every character it read since its last token,
// so they would cost it as much memory again.
//
// A body its route reads where it waits (streamsDocumentBody) is not in `body`: read strictly, it
// is parsed from its file, and only what the reader keeps of it is ever in memory; to have its
// bytes replaced it is read into memory first, as any document body is.
//
// With LongStrings::kAside, for a reader that takes strings read beside the parser
// (readJsonMembers, readTextListMember), its long strings are read so wherever the body is: the
// parser holds a string twice while it reads it (its text of it growing by copies of itself),
// and the reader a third time where it keeps it; read aside, a string kept is decoded once at
// its size and taken, and one passed over is not held at all. A text refused so is read again as
// it is, since the parser's error names its place in the text.
template <typename Read>
auto readBody(const std::string& body, BodyParse how, Read read,
              LongStrings strings = LongStrings::kParsed) {
    ReceivedBody& received = currentRequestBody();
    if (body.empty() && received.streamed_document && received.file >= 0) {
        if (how.bytes == BodyBytes::kStrict) {
            return readText(strings, read, received.file);
        }
        std::string taken;
        std::string error;
        received.streamed_document = false;
        if (takeSpooledDocument(received, taken, error) != 0) {
            throw std::runtime_error(error);
        }
        return readBody(taken, how, read, strings);
    }
    if (how.bytes == BodyBytes::kReplaceInvalid) {
        // The cleaned copy lives only while it is parsed, and not at all when cleaning changes
        // nothing (the usual case), so a large body is not held twice for long.
        std::string cleaned = sanitize_utf8(body);
        if (cleaned != body) {
            return readText(strings, read, cleaned.data(), cleaned.size());
        }
    }
    return readText(strings, read, body.data(), body.size());
}

// As readBody, the body's long strings read beside the parser.
template <typename Read>
auto readBodyAside(const std::string& body, BodyParse how, Read read) {
    return readBody(body, how, read, LongStrings::kAside);
}

}  // namespace

nlohmann::json parseRequestBody(const std::string& body, BodyParse how) {
    return readBody(body, how,
                    [](JsonInput& input) { return parseBoundedJson(input.begin(), input.end()); });
}

JsonMembers requestMembers(const std::string& body, const std::set<std::string>& read,
                           UnreadMembers unread, BodyParse how) {
    return readBodyAside(body, how,
                         [&](JsonInput& input) { return readJsonMembers(input, read, unread); });
}

TextListMember requestTextList(const std::string& body, const std::string& name, BodyParse how) {
    return readBodyAside(body, how,
                         [&](JsonInput& input) { return readTextListMember(input, name); });
}

void readRequestBody(const std::string& body, const std::function<void(JsonInput&)>& read,
                     BodyParse how) {
    readBody(body, how, read);
}

nlohmann::json requestJson(const std::string& body, BodyParse how) {
    return parseRequestBody(body, how);
}

bool requestElements(const std::string& body, const std::set<std::string>& read,
                     UnreadMembers unread, const JsonElementsReader::Take& take) {
    checkRequestJson(body);
    return readBody(body, {},
                    [&](JsonInput& input) { return readJsonElements(input, read, unread, take); });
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
    // A long string read aside was checked as it was found (one the parser would refuse reaches
    // the parser) and is never held, where the parser would hold it twice.
    struct Check : detail::JsonTextCheck {
        bool longString(const JsonLongString& /*text*/) { return true; }
    };
    readBodyAside(body, how, [](JsonInput& input) {
        Check check;
        parseJsonInput(input, check);
    });
}

std::string requestBodyRefusal(const std::string& body, const std::string& otherwise) {
    try {
        checkRequestJson(body);
    } catch (const JsonNestingTooDeep&) {
        return kJsonNestingTooDeep;
    } catch (const JsonNumberOverflow& overflow) {
        return overflow.what();
    } catch (const std::exception&) {
    }
    return otherwise;
}

nlohmann::json requestJsonOrDiscarded(const std::string& body) {
    try {
        return requestJson(body);
    } catch (const std::exception&) {
        return nlohmann::json(nlohmann::json::value_t::discarded);
    }
}

}  // namespace korvax::data
