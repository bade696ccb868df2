#include "vector/vector_types.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <exception>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <utility>

#include "common/bounded_json.h"
#include "common/canonical_json.h"
#include "common/json_numbers.h"
#include "common/percent_decoding.h"
#include "common/utf8_check.h"

namespace korvax::data {

using json = nlohmann::json;

float floatFromJson(const json& value) {
    if (value.is_number()) {
        const double number = value.get<double>();
        const double largest = std::numeric_limits<float>::max();
        if (number > largest) {
            return std::numeric_limits<float>::infinity();
        }
        if (number < -largest) {
            return -std::numeric_limits<float>::infinity();
        }
        return static_cast<float>(number);
    }
    return value.get<float>();
}

namespace {

// Bytes of a refused query_embedding that its 400 message quotes.
constexpr size_t kQueryEmbeddingShownBytes = 64;

void readText(const json& j, const char* key, std::string& field) {
    if (j.contains(key)) {
        field = j.at(key).get<std::string>();
    }
}

// As readText, of a document read for this record alone: a text is taken out of it (left empty
// there) instead of copied, so that a long one is held once, in the record.
void readText(json& j, const char* key, std::string& field) {
    const auto it = j.find(key);
    if (it != j.end() && it->is_string()) {
        field = std::move(it->get_ref<std::string&>());
        return;
    }
    readText(static_cast<const json&>(j), key, field);
}

void readBool(const json& j, const char* key, bool& field) {
    if (j.contains(key)) {
        field = j.at(key).get<bool>();
    }
}

// A stored number (or true/false as 1/0) as a 32-bit integer, truncated toward zero; a value
// beyond the range is held at its nearest end instead of overflowing.
int32_t toInt32(const json& value) {
    if (value.is_number_float()) {
        const double number = value.get<double>();
        if (std::isnan(number)) {
            return 0;
        }
        return static_cast<int32_t>(std::clamp<double>(number, std::numeric_limits<int32_t>::min(),
                                                       std::numeric_limits<int32_t>::max()));
    }
    if (value.is_number_unsigned()) {
        return static_cast<int32_t>(
            std::min<uint64_t>(value.get<uint64_t>(), std::numeric_limits<int32_t>::max()));
    }
    if (value.is_number_integer()) {
        return static_cast<int32_t>(std::clamp<int64_t>(value.get<int64_t>(),
                                                        std::numeric_limits<int32_t>::min(),
                                                        std::numeric_limits<int32_t>::max()));
    }
    return value.get<int32_t>();  // true/false, or the library's type error
}

// A 32-bit integer by the rule of `source`: from a request only an integer of the range, from
// what was stored as earlier builds read it (toInt32).
void readNumber(const json& j, const char* key, int32_t& field,
                IntegerSource source = IntegerSource::kRequest) {
    if (j.contains(key)) {
        field = source == IntegerSource::kRequest ? integerField<int32_t>(j.at(key), key)
                                                  : toInt32(j.at(key));
    }
}

void readNumber(const json& j, const char* key, float& field) {
    if (j.contains(key)) {
        field = floatFromJson(j.at(key));
    }
}

// 64-bit integers (times and counts) by the rule of `source`; stored ones take numbers only.
void readInt64(const json& j, const char* key, int64_t& field,
               IntegerSource source = IntegerSource::kRequest) {
    if (!j.contains(key)) {
        return;
    }
    const json& value = j.at(key);
    if (source == IntegerSource::kStored && value.is_boolean()) {
        throw json::type_error::create(302, "type must be number, but is boolean", &value);
    }
    field = readInteger<int64_t>(value, key, source);  // refused naming the key and the value
}

// A float list is read only from an array; anything else leaves it empty.
void readFloats(const json& j, const char* key, std::vector<float>& field) {
    if (!j.contains(key) || !j.at(key).is_array()) {
        return;
    }
    for (const auto& element : j.at(key)) {
        field.push_back(floatFromJson(element));
    }
}

}  // namespace

std::string dumpReplacing(const json& value, int indent) {
    return value.dump(indent, ' ', false, json::error_handler_t::replace);
}

std::string metadataValueText(const json& value) {
    return value.is_string() ? value.get<std::string>() : dumpReplacing(value);
}

json VectorDocument::toJson() const {
    return json{{"chunk_index", chunk_index},
                {"content", content},
                {"created_at", created_at},
                {"embedding_dim", static_cast<int32_t>(embedding.size())},
                {"id", id},
                {"metadata", metadata.toJson()},
                {"namespace_id", namespace_id},
                {"source", source},
                {"total_chunks", total_chunks},
                {"updated_at", updated_at}};
}

VectorDocument VectorDocument::fromJson(const json& j) {
    VectorDocument doc;
    if (!j.is_object()) {
        return doc;
    }
    readText(j, "id", doc.id);
    readText(j, "content", doc.content);
    readText(j, "source", doc.source);
    readText(j, "namespace_id", doc.namespace_id);
    if (j.contains("metadata")) {
        doc.metadata = VectorMetadata(readTextMap(j.at("metadata"), metadataValueText));
    }
    readInt64(j, "created_at", doc.created_at);
    readInt64(j, "updated_at", doc.updated_at);
    readNumber(j, "chunk_index", doc.chunk_index);
    readNumber(j, "total_chunks", doc.total_chunks);
    readFloats(j, "embedding", doc.embedding);
    return doc;
}

json VectorNamespace::toJson() const {
    return json{{"created_at", created_at},
                {"description", description},
                {"document_count", document_count},
                {"embedding_dim", embedding_dim},
                {"id", id},
                {"metric", metric},
                {"name", name},
                {"tenant_id", tenant_id},
                {"total_chunks", total_chunks},
                {"updated_at", updated_at}};
}

namespace {

// VectorNamespace::fromJson of a document that stays whole (Object const) or is taken from.
template <typename Object>
VectorNamespace readNamespace(Object& j, IntegerSource source) {
    VectorNamespace ns;
    if (!j.is_object()) {
        return ns;
    }
    readText(j, "id", ns.id);
    if (ns.id.empty()) {
        readText(j, "namespace_id", ns.id);
    }
    readText(j, "tenant_id", ns.tenant_id);
    readText(j, "name", ns.name);
    readText(j, "description", ns.description);
    readInt64(j, "document_count", ns.document_count, source);
    readInt64(j, "total_chunks", ns.total_chunks, source);
    readNumber(j, "embedding_dim", ns.embedding_dim, source);
    readNumber(j, "metric", ns.metric, source);
    readInt64(j, "created_at", ns.created_at, source);
    readInt64(j, "updated_at", ns.updated_at, source);
    return ns;
}

}  // namespace

VectorNamespace VectorNamespace::fromJson(const json& j, IntegerSource source) {
    return readNamespace(j, source);
}

VectorNamespace VectorNamespace::fromJson(json&& j, IntegerSource source) {
    return readNamespace(j, source);
}

VectorSearchRequest VectorSearchRequest::fromJson(const json& j) {
    VectorSearchRequest request;
    if (!j.is_object()) {
        return request;
    }
    readText(j, "tenant_id", request.tenant_id);
    readText(j, "namespace_id", request.namespace_id);
    readText(j, "query", request.query);
    // A query vector that is sent is the query: one that is no list of numbers, or an empty
    // one, is refused rather than read as none (which would search by the text instead).
    if (j.is_object() && j.contains("query_embedding")) {
        const json& given = j.at("query_embedding");
        if (!given.is_array() || given.empty()) {
            throw std::invalid_argument(
                "query_embedding must be a non-empty array of numbers, not " +
                dumpReplacing(given).substr(0, kQueryEmbeddingShownBytes));
        }
    }
    readFloats(j, "query_embedding", request.query_embedding);
    readNumber(j, "top_k", request.top_k);
    readNumber(j, "min_score", request.min_score);
    if (j.contains("filter")) {
        request.filter =
            readTextMap(j.at("filter"), [](const json& value) { return value.get<std::string>(); });
    }
    readBool(j, "include_content", request.include_content);
    readBool(j, "include_embedding", request.include_embedding);
    return request;
}

json VectorSearchResponse::toJson() const {
    json hits = json::array();
    for (const auto& result : results) {
        json hit = result.document.toJson();
        // Widened from 32 bits: 0.85 goes out as 0.8500000238418579.
        hit["distance"] = static_cast<double>(result.distance);
        hit["score"] = static_cast<double>(result.score);
        hits.push_back(std::move(hit));
    }
    return json{{"count", results.size()},    {"error", error},
                {"results", std::move(hits)}, {"search_time_ms", search_time_ms},
                {"success", success},         {"total_searched", total_searched}};
}

namespace {

// The events of one document's "metadata" value read into its stored text as they come: the
// text VectorMetadata gives of readTextMap(value, metadataValueText) of the parsed value,
// without the parsed value or a map of its entries. The entries are written as members of one
// object by the streaming writer (which orders them and keeps the last of a name), each value
// as a string: a string entry as it is, any other one as the stored text that a second writer
// makes of it, escaped into the first writer's string as it comes. So the metadata costs its
// text, held once more only while the ordered text is taken from the writer.
class MetadataTextReader : public JsonSaxTypes {
  public:
    MetadataTextReader() : writer_(sink_, JsonLayout{}) {}

    bool null() {
        if (depth_ == 0) {
            writer_.start_object(0);  // null: no entries
            return end();
        }
        return scalar([](CanonicalJsonWriter& w) { return w.null(); });
    }
    bool boolean(bool value) {
        return scalar([value](CanonicalJsonWriter& w) { return w.boolean(value); });
    }
    bool number_integer(number_integer_t value) {
        return scalar([value](CanonicalJsonWriter& w) { return w.number_integer(value); });
    }
    bool number_unsigned(number_unsigned_t value) {
        return scalar([value](CanonicalJsonWriter& w) { return w.number_unsigned(value); });
    }
    bool number_float(number_float_t value, const string_t& text) {
        return scalar([&](CanonicalJsonWriter& w) { return w.number_float(value, text); });
    }
    bool string(string_t& value) {
        if (depth_ > 1) {
            return entry_writer_->string(value);
        }
        // A whole entry's value: a string is kept as it is, not as JSON text.
        startEntry();
        writer_.beginString();
        writer_.appendToString(value.data(), value.size());
        writer_.endString();
        return depth_ == 0 ? end() : true;
    }
    // A string read aside by the input, written as string() writes it without holding it.
    bool longString(const JsonLongString& text) {
        const auto append = [this](const char* data, size_t size) {
            writer_.appendToString(data, size);
        };
        if (depth_ > 1) {
            return entry_writer_->longString(text);
        }
        startEntry();
        writer_.beginString();
        text.forEachPiece(append);
        writer_.endString();
        return depth_ == 0 ? end() : true;
    }
    bool binary(binary_t& /*value*/) { return false; }  // never in JSON text
    bool start_object(std::size_t size) {
        return open(/*object=*/true,
                    [size](CanonicalJsonWriter& w) { return w.start_object(size); });
    }
    bool start_array(std::size_t size) {
        return open(/*object=*/false,
                    [size](CanonicalJsonWriter& w) { return w.start_array(size); });
    }
    bool key(string_t& name) {
        if (depth_ == 1) {
            name_ = name;
            return true;
        }
        return entry_writer_->key(name);
    }
    bool end_object() {
        return close([](CanonicalJsonWriter& w) { return w.end_object(); });
    }
    bool end_array() {
        return close([](CanonicalJsonWriter& w) { return w.end_array(); });
    }

    // Whether the whole value has been read.
    bool done() const { return done_; }
    VectorMetadata take() {
        std::string& text = sink_.text();
        // The text grew by doubling only when its entries came out of order: no more room kept.
        if (text.capacity() - text.size() > text.size() / 8) {
            text.shrink_to_fit();
        }
        return VectorMetadata::fromStoredText(std::move(text));
    }

  private:
    // Escapes the entry writer's text into the string value of the entry being read.
    class EntrySink : public JsonSink {
      public:
        explicit EntrySink(CanonicalJsonWriter& to) : to_(to) {}
        bool write(const char* data, size_t size) override {
            to_.appendToString(data, size);
            return true;
        }

      private:
        CanonicalJsonWriter& to_;
    };

    // The name of the entry whose value starts, given to the writer: the member's name, the
    // element's position, or for a lone value the empty name of the one entry.
    void startEntry() {
        if (depth_ == 0) {
            writer_.start_object(1);
            name_.clear();
        } else if (!is_object_) {
            name_ = std::to_string(index_++);
        }
        writer_.key(name_);
    }
    // The value was read whole: the entries' object ends.
    bool end() {
        writer_.end_object();
        writer_.finish();
        done_ = true;
        return true;
    }
    void startWrittenEntry() {
        startEntry();
        writer_.beginString();
        entry_writer_ = std::make_unique<CanonicalJsonWriter>(entry_sink_, JsonLayout{});
    }
    void endWrittenEntry() {
        entry_writer_->finish();
        entry_writer_.reset();
        writer_.endString();
    }
    template <typename Event>
    bool scalar(Event event) {
        if (depth_ > 1) {
            return event(*entry_writer_);
        }
        startWrittenEntry();
        event(*entry_writer_);
        endWrittenEntry();
        return depth_ == 0 ? end() : true;
    }
    template <typename Event>
    bool open(bool object, Event event) {
        if (depth_ == 0) {
            is_object_ = object;
            writer_.start_object(0);
        } else {
            if (depth_ == 1) {
                startWrittenEntry();
            }
            event(*entry_writer_);
        }
        ++depth_;
        return true;
    }
    template <typename Event>
    bool close(Event event) {
        --depth_;
        if (depth_ == 0) {
            return end();
        }
        event(*entry_writer_);
        if (depth_ == 1) {
            endWrittenEntry();
        }
        return true;
    }

    int depth_ = 0;           // containers of the value open
    bool is_object_ = false;  // the value is an object (else its entries are by position)
    bool done_ = false;
    std::string name_;  // of the member whose value comes next
    size_t index_ = 0;  // of the element that comes next
    // The stored text, once the value is read: the entries' object is written to it at once
    // when it ends, into room made for it.
    TextJsonSink sink_;
    CanonicalJsonWriter writer_;  // of the entries' object
    EntrySink entry_sink_{writer_};
    // Of the value of the entry being read, when it is no string.
    std::unique_ptr<CanonicalJsonWriter> entry_writer_;
};

// The events of a body's text, turned into the members a route reads as they come. The top
// object's members named are built as values (a later one of a name replacing an earlier, as
// the parsed object keeps it; a string member is taken from the parser, never copied); with
// `documents`, an array of "documents" is not: each element is built on its own and read into a
// VectorDocument as soon as it ends. Everything else is passed over. An element that cannot be
// read keeps its error until the whole text has parsed, since a text that is not JSON, or a bad
// "tenant_id" or "namespace_id", is refused first, as fromJson of the parsed text refuses it.
class AddRequestReader : public JsonSaxTypes {
  public:
    AddRequestReader(std::vector<std::string> names, bool documents)
        : names_(std::move(names)), documents_by_element_(documents) {}

    bool null() {
        if (readingMetadata()) {
            return metadata([](MetadataTextReader& m) { return m.null(); });
        }
        return scalar([](Builder& b) { return b.null(); });
    }
    bool boolean(bool value) {
        if (readingMetadata()) {
            return metadata([value](MetadataTextReader& m) { return m.boolean(value); });
        }
        return scalar([value](Builder& b) { return b.boolean(value); });
    }
    bool number_integer(number_integer_t value) {
        if (readingMetadata()) {
            return metadata([value](MetadataTextReader& m) { return m.number_integer(value); });
        }
        return scalar([value](Builder& b) { return b.number_integer(value); });
    }
    bool number_unsigned(number_unsigned_t value) {
        if (readingMetadata()) {
            return metadata([value](MetadataTextReader& m) { return m.number_unsigned(value); });
        }
        return scalar([value](Builder& b) { return b.number_unsigned(value); });
    }
    bool number_float(number_float_t value, const string_t& text) {
        if (readingMetadata()) {
            return metadata([&](MetadataTextReader& m) { return m.number_float(value, text); });
        }
        return scalar([&](Builder& b) { return b.number_float(value, text); });
    }
    bool string(string_t& value) {
        if (readingMetadata()) {
            return metadata([&](MetadataTextReader& m) { return m.string(value); });
        }
        if (!capture_) {
            begin();
            if (capture_) {
                // A whole member: taken, so a long text is never held twice.
                capture_->value = std::move(value);
                finish();
                return true;
            }
        }
        return scalar([&](Builder& b) { return b.string(value); });
    }
    // A string read aside by the input: a document's metadata takes it in pieces; anything
    // else read takes it whole (held once, not as the parser holds it).
    bool longString(const JsonLongString& text) {
        if (readingMetadata()) {
            return metadata([&](MetadataTextReader& m) { return m.longString(text); });
        }
        string_t value = text.decoded();
        return string(value);
    }
    bool binary(binary_t& value) {
        return scalar([&](Builder& b) { return b.binary(value); });
    }
    bool start_object(std::size_t size) {
        if (readingMetadata()) {
            return metadata([size](MetadataTextReader& m) { return m.start_object(size); });
        }
        return open(/*array=*/false, [size](Builder& b) { return b.start_object(size); });
    }
    bool start_array(std::size_t size) {
        if (readingMetadata()) {
            return metadata([size](MetadataTextReader& m) { return m.start_array(size); });
        }
        return open(/*array=*/true, [size](Builder& b) { return b.start_array(size); });
    }
    bool key(string_t& name) {
        if (metadata_) {
            return metadata([&](MetadataTextReader& m) { return m.key(name); });
        }
        if (name == "metadata" &&
            ((capture_ && capture_is_document_ && capture_->open == 1) ||
             (!capture_ && depth_ == 1 && top_object_ && !documents_by_element_))) {
            // Read into its stored text by itself, never into a tree: a document's, or the
            // body's of an ingest.
            metadata_next_ = true;
            metadata_of_body_ = !capture_;
            return true;
        }
        if (capture_) {
            return capture_->builder.key(name);
        }
        if (depth_ == 1) {
            key_ = name;
        }
        return true;
    }
    bool end_object() {
        if (metadata_) {
            return metadata([](MetadataTextReader& m) { return m.end_object(); });
        }
        return close([](Builder& b) { return b.end_object(); });
    }
    bool end_array() {
        if (metadata_) {
            return metadata([](MetadataTextReader& m) { return m.end_array(); });
        }
        return close([](Builder& b) { return b.end_array(); });
    }
    // Throws as the library's own parse throws for text that is not JSON.
    template <typename Exception>
    bool parse_error(std::size_t /*position*/, const std::string& /*token*/,
                     const Exception& error) {
        throw error;
    }

    // The request, once the whole text has parsed; throws what fromJson would.
    VectorAddRequest take();
    // The members read, once the whole text has parsed: an object of those present; for a text
    // that is no object, an empty value of its kind.
    json members();
    // Of an ingest, its "metadata" when present, once the whole text has parsed.
    std::optional<VectorMetadata> takeBodyMetadata() { return std::move(body_metadata_); }

  private:
    using Builder = nlohmann::detail::json_sax_dom_parser<json>;
    // One value being built from the events.
    struct Capture {
        json value;
        Builder builder{value};
        int open = 0;  // its containers not yet closed
    };

    // Whether the event belongs to a document's "metadata" value.
    bool readingMetadata() const { return metadata_next_ || metadata_ != nullptr; }
    template <typename Event>
    bool metadata(Event event) {
        if (metadata_next_) {
            metadata_next_ = false;
            metadata_ = std::make_unique<MetadataTextReader>();
        }
        event(*metadata_);
        if (metadata_->done()) {
            // A later "metadata" replaces an earlier one, as the parsed object keeps it.
            (metadata_of_body_ ? body_metadata_ : document_metadata_) = metadata_->take();
            metadata_.reset();
        }
        return true;
    }
    // A value starts here: whether it is one to build, and what it is for.
    void begin() {
        const bool top = depth_ == 0;  // a text that is one scalar: read for its kind
        const bool member = depth_ == 1 && top_object_ &&
                            std::find(names_.begin(), names_.end(), key_) != names_.end();
        const bool element = depth_ == 2 && in_documents_;
        if (top || member || element) {
            capture_ = std::make_unique<Capture>();
            capture_is_document_ = element;
            document_metadata_.reset();
        }
    }
    template <typename Event>
    bool scalar(Event event) {
        if (!capture_) {
            begin();
        }
        if (capture_) {
            event(capture_->builder);
            if (capture_->open == 0) {
                finish();
            }
        }
        return true;
    }
    template <typename Event>
    bool open(bool array, Event event) {
        if (!capture_) {
            if (depth_ == 0) {
                top_object_ = !array;
                top_kind_ = array ? json::value_t::array : json::value_t::object;
            } else if (depth_ == 1 && top_object_ && array && documents_by_element_ &&
                       key_ == "documents") {
                // A later "documents" replaces an earlier one, as the parsed object keeps it.
                documents_.clear();
                document_error_ = nullptr;
                documents_value_.reset();
                in_documents_ = true;
            } else {
                begin();
            }
        }
        ++depth_;
        if (capture_) {
            event(capture_->builder);
            ++capture_->open;
        }
        return true;
    }
    template <typename Event>
    bool close(Event event) {
        --depth_;
        if (capture_) {
            event(capture_->builder);
            if (--capture_->open == 0) {
                finish();
            }
        } else if (in_documents_ && depth_ == 1) {
            in_documents_ = false;
        }
        return true;
    }
    // A built value is complete.
    void finish() {
        json value = std::move(capture_->value);
        capture_.reset();
        if (depth_ == 0) {
            top_kind_ = value.type();
            return;
        }
        if (capture_is_document_) {
            if (document_error_) {
                return;  // the batch is refused: nothing more to read
            }
            try {
                VectorDocument document = VectorDocument::fromJson(value);
                if (document_metadata_) {
                    document.metadata = std::move(*document_metadata_);
                    document_metadata_.reset();
                }
                document.embedding.shrink_to_fit();
                documents_.push_back(std::move(document));
            } catch (const std::bad_alloc&) {
                throw;
            } catch (const std::exception&) {
                document_error_ = std::current_exception();
            }
        } else if (documents_by_element_ && key_ == "documents") {
            documents_.clear();
            document_error_ = nullptr;
            documents_value_ = std::move(value);
        } else {
            members_[key_] = std::move(value);
        }
    }

    const std::vector<std::string> names_;  // of the top object's members read
    const bool documents_by_element_;       // an array of "documents" read element by element
    int depth_ = 0;                         // containers open
    bool top_object_ = false;               // the text is an object
    json::value_t top_kind_ = json::value_t::null;
    bool in_documents_ = false;  // directly in the top object's array of "documents"
    std::string key_;            // the top object's member whose value comes next
    std::unique_ptr<Capture> capture_;
    bool capture_is_document_ = false;
    // A document's "metadata": its value comes next, is being read, or was read.
    bool metadata_next_ = false;
    std::unique_ptr<MetadataTextReader> metadata_;
    std::optional<VectorMetadata> document_metadata_;
    bool metadata_of_body_ = false;  // the value read is the ingest body's "metadata"
    std::optional<VectorMetadata> body_metadata_;
    json members_ = json::object();          // the top object's members read as values
    std::optional<json> documents_value_;    // "documents" when not an array
    std::vector<VectorDocument> documents_;  // read from an array of "documents"
    std::exception_ptr document_error_;      // of the first of them that could not be read
};

VectorAddRequest AddRequestReader::take() {
    VectorAddRequest request;
    if (!top_object_) {
        return request;
    }
    readText(members_, "tenant_id", request.tenant_id);
    readText(members_, "namespace_id", request.namespace_id);
    if (document_error_) {
        std::rethrow_exception(document_error_);
    }
    if (documents_value_) {
        // Iterating a lone value visits it once and null not at all, so both are accepted.
        for (const auto& element : *documents_value_) {
            request.documents.push_back(VectorDocument::fromJson(element));
        }
    } else {
        request.documents = std::move(documents_);
    }
    readBool(members_, "generate_embeddings", request.generate_embeddings);
    return request;
}

json AddRequestReader::members() {
    return top_object_ ? std::move(members_) : json(top_kind_);
}

}  // namespace

VectorAddRequest VectorAddRequest::fromJsonText(JsonInput& input) {
    AddRequestReader reader({"tenant_id", "namespace_id", "documents", "generate_embeddings"},
                            /*documents=*/true);
    parseBoundedJsonSax(input.begin(), input.end(), reader);
    return reader.take();
}

VectorAddRequest VectorAddRequest::fromJsonFile(int fd) {
    return readJsonFileAside(fd, [](JsonInput& input) {
        AddRequestReader reader({"tenant_id", "namespace_id", "documents", "generate_embeddings"},
                                /*documents=*/true);
        parseJsonInput(input, reader);
        return reader.take();
    });
}

namespace {

// The bytes of a file read forward, kJsonFileReadBytes at a time by offset.
class FileBytes {
  public:
    explicit FileBytes(int fd) : fd_(fd), buffer_(kJsonFileReadBytes) {}
    // The next byte (not taken), or -1 at the end. Throws JsonInputUnreadable.
    int peek() {
        if (at_ == size_ && !fill()) {
            return -1;
        }
        return static_cast<unsigned char>(buffer_[at_]);
    }
    int next() {
        const int c = peek();
        if (c >= 0) {
            ++at_;
        }
        return c;
    }
    // The offset of the byte next() gives.
    off_t offset() const { return start_ + static_cast<off_t>(at_); }
    void seek(off_t offset) {
        start_ = offset;
        at_ = size_ = 0;
    }

  private:
    bool fill() {
        start_ += static_cast<off_t>(size_);
        at_ = size_ = 0;
        for (;;) {
            const ssize_t n = ::pread(fd_, buffer_.data(), buffer_.size(), start_);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n < 0) {
                throw JsonInputUnreadable(errno);
            }
            size_ = static_cast<size_t>(n);
            return n > 0;
        }
    }

    const int fd_;
    std::vector<char> buffer_;
    off_t start_ = 0;  // the file offset of buffer_[0]
    size_t at_ = 0;
    size_t size_ = 0;
};

bool isJsonBlank(int c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

int nextToken(FileBytes& bytes) {
    int c = bytes.next();
    while (isJsonBlank(c)) {
        c = bytes.next();
    }
    return c;
}

// Passes over the rest of a string (its opening quote read); false when the text ends first.
bool skipString(FileBytes& bytes) {
    for (bool escaped = false;;) {
        const int c = bytes.next();
        if (c < 0) {
            return false;
        }
        if (escaped) {
            escaped = false;
        } else if (c == '\\') {
            escaped = true;
        } else if (c == '"') {
            return true;
        }
    }
}

// Passes over the rest of a value whose first byte `c` was read; false when the text ends first.
// Nothing is checked: the parse that follows finds what is not JSON.
bool skipValue(int c, FileBytes& bytes) {
    if (c == '"') {
        return skipString(bytes);
    }
    if (c == '{' || c == '[') {
        for (int depth = 1; depth > 0;) {
            c = bytes.next();
            if (c < 0 || (c == '"' && !skipString(bytes))) {
                return false;
            }
            depth += (c == '{' || c == '[') ? 1 : (c == '}' || c == ']') ? -1 : 0;
        }
        return true;
    }
    for (c = bytes.peek(); c >= 0 && c != ',' && c != '}' && c != ']' && !isJsonBlank(c);
         c = bytes.peek()) {
        bytes.next();
    }
    return true;
}

// The four hex digits of a \u escape, or -1.
int32_t escapedUnit(FileBytes& bytes) {
    int32_t unit = 0;
    for (int i = 0; i < 4; ++i) {
        const int digit = hexDigitValue(static_cast<char>(bytes.next()));
        if (digit < 0) {
            return -1;
        }
        unit = unit * 16 + digit;
    }
    return unit;
}

// The rest of a string (its opening quote read) decoded as the parser decodes it, into `text`;
// false where the parser would refuse it (a control character, an escape it does not take, a
// surrogate without its pair) or the text ends first. The file's bytes are well-formed UTF-8.
bool decodeString(FileBytes& bytes, std::string& text) {
    for (;;) {
        const int c = bytes.next();
        if (c < 0x20) {  // the end of the text too
            return false;
        }
        if (c == '"') {
            return true;
        }
        if (c != '\\') {
            text += static_cast<char>(c);
            continue;
        }
        const int escaped = bytes.next();
        switch (escaped) {
            case '"':
            case '\\':
            case '/':
                text += static_cast<char>(escaped);
                break;
            case 'b':
                text += '\b';
                break;
            case 'f':
                text += '\f';
                break;
            case 'n':
                text += '\n';
                break;
            case 'r':
                text += '\r';
                break;
            case 't':
                text += '\t';
                break;
            case 'u': {
                int32_t code = escapedUnit(bytes);
                if (code >= 0xD800 && code <= 0xDBFF) {
                    if (bytes.next() != '\\' || bytes.next() != 'u') {
                        return false;
                    }
                    const int32_t low = escapedUnit(bytes);
                    if (low < 0xDC00 || low > 0xDFFF) {
                        return false;
                    }
                    code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
                } else if (code < 0 || (code >= 0xDC00 && code <= 0xDFFF)) {
                    return false;
                }
                appendUtf8(static_cast<uint32_t>(code), text);
                break;
            }
            default:
                return false;
        }
    }
}

// Where the content of a string lies in a file: [from, to), between its quotes.
struct StringBytes {
    off_t from = 0;
    off_t to = 0;
};

// The content of the top object's last member named `name` when that member's value is a
// string; nothing when the text is no object or the last such member's value is none. Reads
// the text's tokens without checking them: a text that is not JSON may give anything (the parse
// that follows refuses it).
std::optional<StringBytes> lastStringMember(FileBytes& bytes, const std::string& name) {
    if (nextToken(bytes) != '{') {
        return std::nullopt;
    }
    std::optional<StringBytes> last;
    std::string key;
    for (int c = nextToken(bytes); c == '"'; c = nextToken(bytes)) {
        key.clear();
        if (!decodeString(bytes, key) || nextToken(bytes) != ':') {
            return last;
        }
        c = nextToken(bytes);
        if (key == name && c == '"') {
            const off_t from = bytes.offset();
            if (!skipString(bytes)) {
                return last;
            }
            last = StringBytes{from, bytes.offset() - 1};
        } else {
            if (key == name) {
                last.reset();
            }
            if (!skipValue(c, bytes)) {
                return last;
            }
        }
        if (nextToken(bytes) != ',') {
            return last;
        }
    }
    return last;
}

constexpr const char* kIngestTextMember = "text";

// With `aside`, long strings are read aside (the input of a file).
IngestBody readIngestMembers(JsonInput& input, bool aside) {
    AddRequestReader reader({"tenant_id", "namespace_id", kIngestTextMember, "source"},
                            /*documents=*/false);
    if (aside) {
        parseBoundedJsonSaxAside(input, reader);
    } else {
        parseBoundedJsonSax(input.begin(), input.end(), reader);
    }
    return IngestBody{reader.members(), reader.takeBodyMetadata()};
}

}  // namespace

IngestBody ingestBodyMembers(int fd) {
    // The text is read by itself first, into exactly its room; the parser then reads the rest
    // with the text's string empty. Where that text is not what the parser would read, or the
    // body is not JSON, the parser reads the body as it is (and reports it as it would).
    FileBytes bytes(fd);
    const std::optional<StringBytes> found = lastStringMember(bytes, kIngestTextMember);
    std::string text;
    bool decoded = false;
    if (found) {
        bytes.seek(found->from);
        text.reserve(static_cast<size_t>(found->to - found->from));
        decoded = decodeString(bytes, text) && bytes.offset() == found->to + 1;
    }
    if (decoded) {
        try {
            JsonInput input(fd);
            input.passOver(found->from, found->to);
            IngestBody read = readIngestMembers(input, /*aside=*/true);
            json& members = read.members;
            auto given = members.is_object() ? members.find(kIngestTextMember) : members.end();
            if (given != members.end() && given->is_string() &&
                given->get_ref<const std::string&>().empty()) {
                *given = std::move(text);
                return read;
            }
        } catch (const json::exception&) {
        } catch (const JsonNestingTooDeep&) {
        }
        text = std::string();
    }
    JsonInput input(fd);
    return readIngestMembers(input, /*aside=*/false);
}

VectorAddRequest VectorAddRequest::fromJson(const json& j) {
    VectorAddRequest request;
    if (!j.is_object()) {
        return request;
    }
    readText(j, "tenant_id", request.tenant_id);
    readText(j, "namespace_id", request.namespace_id);
    if (j.contains("documents")) {
        // Iterating a lone value visits it once and null not at all, so both are accepted.
        for (const auto& element : j.at("documents")) {
            request.documents.push_back(VectorDocument::fromJson(element));
        }
    }
    readBool(j, "generate_embeddings", request.generate_embeddings);
    return request;
}

json VectorAddResponse::toJson() const {
    return json{{"added_count", added_count},
                {"error", error},
                {"ids", ids},
                {"process_time_ms", process_time_ms},
                {"skipped_count", skipped_count},
                {"success", success}};
}

json VectorStorageMetrics::toJson() const {
    auto average = [](const std::atomic<int64_t>& total, const std::atomic<int64_t>& count) {
        const int64_t divisor = count.load();
        return divisor > 0 ? total.load() / divisor : int64_t{0};
    };
    return json{{"avg_embedding_time_ms", average(total_embedding_time_ms, total_adds)},
                {"avg_search_time_ms", average(total_search_time_ms, total_searches)},
                {"errors", errors.load()},
                {"total_adds", total_adds.load()},
                {"total_deletes", total_deletes.load()},
                {"total_documents", total_documents.load()},
                {"total_embeddings", total_embeddings.load()},
                {"total_searches", total_searches.load()}};
}

json EmbeddingConfig::toJson() const {
    return json{{"batch_size", batch_size},
                {"dimension", dimension},
                {"model", model},
                {"type", type},
                {"url", url}};
}

EmbeddingConfig EmbeddingConfig::fromJson(const json& j) {
    return fromJson(j, EmbeddingConfig{});
}

namespace {

// Reads the present members of one configuration document, each by its own reading. A member
// read replaces what `unreadable` held for its setting; one that fails goes into `unreadable`
// (tolerant, for stored files) or passes its error to the caller (requests).
class ConfigMembers {
  public:
    ConfigMembers(const json& j, const char* prefix, std::map<std::string, json>& unreadable,
                  bool tolerant)
        : j_(j), prefix_(prefix), unreadable_(unreadable), tolerant_(tolerant) {}

    template <typename Read>
    void read(const char* key, Read reading) {
        const auto found = j_.find(key);
        if (found == j_.end()) {
            return;
        }
        const std::string name = prefix_ + key;
        if (!tolerant_) {
            reading(j_);
            unreadable_.erase(name);
            return;
        }
        try {
            reading(j_);
            unreadable_.erase(name);
        } catch (const json::exception&) {  // the wrong type; nothing else is set aside
            unreadable_[name] = *found;
        }
    }

  private:
    const json& j_;
    const std::string prefix_;
    std::map<std::string, json>& unreadable_;
    const bool tolerant_;
};

void readEmbedding(const json& j, EmbeddingConfig& config, IntegerSource source,
                   std::map<std::string, json>& unreadable, bool tolerant) {
    if (!j.is_object()) {
        return;
    }
    ConfigMembers members(j, "embedding.", unreadable, tolerant);
    members.read("type", [&](const json& o) { readNumber(o, "type", config.type, source); });
    members.read("url", [&](const json& o) { readText(o, "url", config.url); });
    members.read("model", [&](const json& o) { readText(o, "model", config.model); });
    members.read("api_key", [&](const json& o) { readText(o, "api_key", config.api_key); });
    members.read("dimension",
                 [&](const json& o) { readNumber(o, "dimension", config.dimension, source); });
    members.read("batch_size",
                 [&](const json& o) { readNumber(o, "batch_size", config.batch_size, source); });
}

VectorStorageConfig readStorageConfig(const json& j, const VectorStorageConfig& base,
                                      IntegerSource source, bool tolerant) {
    VectorStorageConfig config = base;
    if (!j.is_object()) {
        return config;
    }
    ConfigMembers members(j, "", config.unreadable, tolerant);
    members.read("enabled", [&](const json& o) { readBool(o, "enabled", config.enabled); });
    members.read("backend",
                 [&](const json& o) { readNumber(o, "backend", config.backend, source); });
    members.read("storage_path",
                 [&](const json& o) { readText(o, "storage_path", config.storage_path); });
    members.read("embedding", [&](const json& o) {
        const json& embedding = o.at("embedding");
        if (tolerant && !embedding.is_object()) {
            throw json::type_error::create(302, "type must be object", &embedding);
        }
    });
    if (j.contains("embedding")) {
        readEmbedding(j.at("embedding"), config.embedding, source, config.unreadable, tolerant);
    }
    members.read("chromadb_url",
                 [&](const json& o) { readText(o, "chromadb_url", config.chromadb_url); });
    members.read("chunk_size",
                 [&](const json& o) { readNumber(o, "chunk_size", config.chunk_size, source); });
    members.read("chunk_overlap", [&](const json& o) {
        readNumber(o, "chunk_overlap", config.chunk_overlap, source);
    });
    members.read("semantic_chunking", [&](const json& o) {
        readBool(o, "semantic_chunking", config.semantic_chunking);
    });
    members.read("max_batch_size", [&](const json& o) {
        readNumber(o, "max_batch_size", config.max_batch_size, source);
    });
    members.read("search_threads", [&](const json& o) {
        readNumber(o, "search_threads", config.search_threads, source);
    });
    return config;
}

}  // namespace

EmbeddingConfig EmbeddingConfig::fromJson(const json& j, const EmbeddingConfig& base,
                                          IntegerSource source) {
    EmbeddingConfig config = base;
    std::map<std::string, json> unreadable;
    readEmbedding(j, config, source, unreadable, /*tolerant=*/false);
    return config;
}

json::json_pointer vectorSettingPointer(const std::string& name) {
    std::string pointer = "/" + name;
    std::replace(pointer.begin(), pointer.end(), '.', '/');
    return json::json_pointer(pointer);
}

void putUnreadableSettings(const std::map<std::string, json>& unreadable, json& document) {
    // In the order of the names, so the whole "embedding" goes in before any of its members.
    for (const auto& [name, value] : unreadable) {
        const json::json_pointer at = vectorSettingPointer(name);
        const json::json_pointer parent = at.parent_pointer();
        if (parent.empty() || (document.contains(parent) && document.at(parent).is_object())) {
            document[at] = value;
        }
    }
}

json VectorStorageConfig::toJson() const {
    // A refused stored path is written back as it was stored; the service works in storage_path.
    const std::string& stored_path =
        refused_storage_path ? refused_storage_path->path : storage_path;
    json document{{"backend", backend},
                  {"chromadb_url", chromadb_url},
                  {"chunk_overlap", chunk_overlap},
                  {"chunk_size", chunk_size},
                  {"embedding", embedding.toJson()},
                  {"enabled", enabled},
                  {"max_batch_size", max_batch_size},
                  {"search_threads", search_threads},
                  {"semantic_chunking", semantic_chunking},
                  {"storage_path", stored_path}};
    putUnreadableSettings(unreadable, document);
    return document;
}

VectorStorageConfig VectorStorageConfig::fromJson(const json& j) {
    VectorStorageConfig config = fromJson(j, VectorStorageConfig{});
    if (j.is_object() && j.contains("embedding")) {
        config.embedding = EmbeddingConfig::fromJson(j.at("embedding"));
    }
    return config;
}

VectorStorageConfig VectorStorageConfig::fromJson(const json& j, const VectorStorageConfig& base,
                                                  IntegerSource source) {
    return readStorageConfig(j, base, source, /*tolerant=*/false);
}

VectorStorageConfig VectorStorageConfig::fromStoredJson(const json& j,
                                                        const VectorStorageConfig& base) {
    return readStorageConfig(j, base, IntegerSource::kStored, /*tolerant=*/true);
}

}  // namespace korvax::data
