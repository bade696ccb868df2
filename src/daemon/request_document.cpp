#include "daemon/request_document.h"

#include <cstddef>
#include <exception>
#include <iterator>
#include <utility>

#include "common/bounded_json.h"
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

// The most blanks in a row between tokens that the parser reads; the rest of a longer run is
// passed over. The parser keeps every character it read since its last string, number or
// literal (for its error messages), so a body of long blank runs would cost it as much memory
// again as the body; indentation of any ordinary layout stays whole.
constexpr size_t kMaxBlankRun = 256;

bool isJsonBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// The body's characters as the parser reads them: blanks beyond kMaxBlankRun in a row outside
// strings are passed over (they mean nothing there), everything else is read as it is.
class BlankRunsCut {
  public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    BlankRunsCut() = default;
    BlankRunsCut(const char* at, const char* end) : at_(at), end_(end) {}
    reference operator*() const { return *at_; }
    BlankRunsCut& operator++() {
        const char c = *at_++;
        if (in_string_) {
            if (escaped_) {
                escaped_ = false;
            } else if (c == '\\') {
                escaped_ = true;
            } else if (c == '"') {
                in_string_ = false;
            }
            return *this;
        }
        if (c == '"') {
            in_string_ = true;
        }
        blank_run_ = isJsonBlank(c) ? blank_run_ + 1 : 0;
        if (blank_run_ >= kMaxBlankRun) {
            while (at_ != end_ && isJsonBlank(*at_)) {
                ++at_;
            }
            blank_run_ = 0;
        }
        return *this;
    }
    BlankRunsCut operator++(int) {
        BlankRunsCut before = *this;
        ++*this;
        return before;
    }
    bool operator==(const BlankRunsCut& other) const { return at_ == other.at_; }
    bool operator!=(const BlankRunsCut& other) const { return at_ != other.at_; }

  private:
    const char* at_ = nullptr;
    const char* end_ = nullptr;
    size_t blank_run_ = 0;
    bool in_string_ = false;
    bool escaped_ = false;
};

nlohmann::json parseWithBlankRunsCut(const std::string& text) {
    const char* end = text.data() + text.size();
    return parseBoundedJson(BlankRunsCut(text.data(), end), BlankRunsCut(end, end));
}

}  // namespace

nlohmann::json parseRequestBody(const std::string& body, BodyParse how) {
    if (how.bytes == BodyBytes::kReplaceInvalid) {
        // The cleaned copy lives only while it is parsed, and not at all when cleaning changes
        // nothing (the usual case), so a large body is not held twice for long.
        std::string cleaned = sanitize_utf8(body);
        if (cleaned != body) {
            return parseWithBlankRunsCut(cleaned);
        }
    }
    return parseWithBlankRunsCut(body);
}

nlohmann::json requestJson(const std::string& body, BodyParse how) {
    if (handedFor(body)) {
        nlohmann::json document = std::move(*tl_handed.document);
        tl_handed.document.reset();
        return document;
    }
    return parseRequestBody(body, how);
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
