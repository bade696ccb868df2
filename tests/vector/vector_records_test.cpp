// The vector records: defaults, what each reader accepts, what each writer emits.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "../common/long_json_strings.h"
#include "common/bounded_json.h"
#include "common/canonical_json.h"
#include "common/json_members.h"
#include "common/json_numbers.h"
#include "common/memory_account.h"
#include "vector/vector_types.h"

namespace korvax::data {
namespace {

using json = nlohmann::json;

// Pins how the vector records go from JSON to structs and back: defaults, type rules, the wording
// of refusals and the exact output. The batch and ingest tests are differential: the same bytes
// are read once through a full parse and once from text or a file descriptor, each result or error
// message is turned into one string, and the two strings must match. Helpers supply in-memory
// files, and one test also bounds the peak of a memory account during a read. The tests share no
// state and can run in any order.
TEST(VectorRecordsTest, ReadersGiveDefaultsForValuesThatAreNoObject) {
    // One value for each JSON kind but object. None of them may raise an error here, although a
    // wrongly typed member inside an object does.
    for (const json& value : {json::array(), json("x"), json(5), json(true), json(nullptr)}) {
        SCOPED_TRACE(value.dump());
        EXPECT_EQ(VectorDocument::fromJson(value).total_chunks, 1);
        EXPECT_TRUE(VectorNamespace::fromJson(value).id.empty());
        const VectorSearchRequest search = VectorSearchRequest::fromJson(value);
        EXPECT_EQ(search.top_k, 500);
        EXPECT_TRUE(search.include_content);
        const VectorAddRequest add = VectorAddRequest::fromJson(value);
        EXPECT_TRUE(add.generate_embeddings);
        EXPECT_TRUE(add.documents.empty());
        EXPECT_EQ(EmbeddingConfig::fromJson(value).url, kDefaultEmbeddingUrl);
        EXPECT_EQ(VectorStorageConfig::fromJson(value).chunk_size, 500);
    }
}

// The configuration's defaults come from its constructor, those of the search and the document
// from reading an empty object. The URL is written out instead of using kDefaultEmbeddingUrl, so a
// change to that constant shows up here.
TEST(VectorRecordsTest, DefaultsAreThoseOfTheConfiguration) {
    const VectorStorageConfig config;
    EXPECT_FALSE(config.enabled);
    EXPECT_EQ(config.backend, 0);
    EXPECT_EQ(config.storage_path, "/var/lib/korvax/vectors");
    EXPECT_EQ(config.embedding.type, 0);
    EXPECT_EQ(config.embedding.url, "http://localhost:11434");
    EXPECT_EQ(config.embedding.model, "nomic-embed-text");
    EXPECT_EQ(config.embedding.dimension, 768);
    EXPECT_EQ(config.embedding.batch_size, 32);
    EXPECT_EQ(config.chunk_size, 500);
    EXPECT_EQ(config.chunk_overlap, 50);
    EXPECT_TRUE(config.semantic_chunking);
    EXPECT_EQ(config.max_batch_size, 100);
    EXPECT_EQ(config.search_threads, 4);
    const VectorSearchRequest search = VectorSearchRequest::fromJson(json::object());
    EXPECT_EQ(search.top_k, 500);
    EXPECT_EQ(search.min_score, 0.0f);
    EXPECT_TRUE(search.include_content);
    EXPECT_FALSE(search.include_embedding);
    EXPECT_TRUE(search.query.empty());
    const VectorDocument doc = VectorDocument::fromJson(json::object());
    EXPECT_EQ(doc.chunk_index, 0);
    EXPECT_EQ(doc.total_chunks, 1);
}

// Strings are kept as they are and other values become their compact JSON text, so 3 gives "3" and
// [1,2] gives "[1,2]". Array elements take their position as key, and a lone string sits under the
// empty key. Null as the whole metadata gives no entries, while null inside an object becomes the
// text "null".
TEST(VectorRecordsTest, DocumentMetadataTakesEveryShapeAsText) {
    struct Row {
        json metadata;
        TextMap expected;
    };
    const std::vector<Row> rows = {
        {json{{"page", 3}, {"final", true}, {"title", "T"}, {"note", nullptr}, {"n", {1, 2}}},
         {{"page", "3"}, {"final", "true"}, {"title", "T"}, {"note", "null"}, {"n", "[1,2]"}}},
        {json{{"x", 2.5}}, {{"x", "2.5"}}},
        {json::array({"x", "y"}), {{"0", "x"}, {"1", "y"}}},
        {json("abc"), {{"", "abc"}}},
        {json(nullptr), {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.metadata.dump());
        EXPECT_EQ(VectorDocument::fromJson(json{{"metadata", row.metadata}}).metadata.entries(),
                  row.expected);
    }
}

TEST(VectorRecordsTest, TypeRulesOfTheReaders) {
    // Float lists only from arrays; elements take numbers and booleans.
    EXPECT_TRUE(VectorDocument::fromJson(json{{"embedding", "abc"}}).embedding.empty());
    // An object is no list either and leaves the embedding empty without an error. An array is
    // different: once it holds text, as in the refused bodies below, the reader throws.
    EXPECT_TRUE(VectorDocument::fromJson(json{{"embedding", {{"a", 1}}}}).embedding.empty());
    EXPECT_EQ(VectorDocument::fromJson(json{{"embedding", {true, 2}}}).embedding,
              (std::vector<float>{1.0f, 2.0f}));
    // What only requests carry takes integers of the field's range only: no fraction, boolean,
    // text or number beyond it, each refused naming the field and the value.
    EXPECT_EQ(VectorSearchRequest::fromJson(json{{"top_k", 7.0}}).top_k, 7);
    // The message quotes the refused value as JSON dumps it, so text keeps its quotes and 1e12
    // shows as 1000000000000.0. A float without a fraction, such as the 7.0 above, still counts as
    // an integer.
    const std::string kTopK = "top_k must be an integer from -2147483648 to 2147483647, not ";
    for (const auto& [sent, shown] : std::vector<std::pair<json, std::string>>{
             {7.9, "7.9"}, {true, "true"}, {1e12, "1000000000000.0"}, {"7", "\"7\""}}) {
        SCOPED_TRACE(shown);
        try {
            VectorSearchRequest::fromJson(json{{"top_k", sent}});
            // Without this line a reader that accepted the value would pass, as the check of the
            // message runs only in the catch.
            ADD_FAILURE() << "no error raised";
        } catch (const JsonNumberOutOfRange& e) {
            EXPECT_EQ(std::string(e.what()), kTopK + shown);
        }
    }
    // A document's times and chunk numbers come under the request rule. The same created_at of
    // true raises json::type_error for a namespace below, so the exception type tells which rule a
    // record follows.
    EXPECT_THROW(VectorDocument::fromJson(json{{"created_at", true}}), JsonNumberOutOfRange);
    EXPECT_THROW(VectorDocument::fromJson(json{{"chunk_index", 1.5}}), JsonNumberOutOfRange);
    // Stored records are read as earlier builds read them: 32-bit integers truncate and take
    // booleans, 64-bit ones refuse booleans.
    EXPECT_EQ(VectorNamespace::fromJson(json{{"embedding_dim", 7.9}}).embedding_dim, 7);
    EXPECT_EQ(VectorNamespace::fromJson(json{{"embedding_dim", true}}).embedding_dim, 1);
    // 1e12 is beyond 32 bits and is held at the largest int, not wrapped round to some other
    // number.
    EXPECT_EQ(VectorStorageConfig::fromJson(json{{"chunk_size", 1e12}}).chunk_size, 2147483647);
    EXPECT_THROW(VectorNamespace::fromJson(json{{"created_at", true}}), json::type_error);
    EXPECT_EQ(VectorSearchRequest::fromJson(json{{"filter", {{"lang", "de"}}}}).filter,
              (TextMap{{"lang", "de"}}));

    const std::vector<json> refused = {
        json{{"embedding", {"x"}}},
        json{{"include_content", 1}},
        json{{"filter", {{"lang", 1}}}},
        json{{"id", 5}},
    };
    // Each body goes through both readers because its member belongs to just one of them:
    // embedding and id to the document, include_content and filter to the search. The reader that
    // does not know the member passes over it, so the throw comes from the other.
    for (const json& body : refused) {
        SCOPED_TRACE(body.dump());
        EXPECT_THROW(
            {
                VectorDocument::fromJson(body);
                VectorSearchRequest::fromJson(body);
            },
            json::type_error);
    }
    EXPECT_THROW(VectorStorageConfig::fromJson(json{{"enabled", "true"}}), json::type_error);
}

// The routes read only a record's kMembers of a body (the others pass unbuilt): they are every key
// its reader reads, so a body read that way gives the same record.
TEST(VectorRecordsTest, TheMembersTheRoutesReadAreEveryKeyRead) {
    const auto keysOf = [](const json& document) {
        std::set<std::string> keys;
        for (auto it = document.begin(); it != document.end(); ++it) {
            keys.insert(it.key());
        }
        return keys;
    };
    // Taking the keys from the writer means that a field added to toJson but not to kMembers fails
    // here. Left unnoticed, the routes would drop that field before the reader saw it, and its
    // default would silently apply.
    std::set<std::string> namespace_keys = keysOf(VectorNamespace{}.toJson());
    namespace_keys.insert("namespace_id");  // read where "id" is absent or empty
    EXPECT_EQ(VectorNamespace::kMembers, namespace_keys);
    EXPECT_EQ(VectorStorageConfig::kMembers, keysOf(VectorStorageConfig{}.toJson()));

    // The values differ from the defaults so that a member lost on the way shows: top_k is 3 and
    // not 500, include_content is false and not true.
    const json search = {{"tenant_id", "t"},
                         {"namespace_id", "n"},
                         {"query", "q"},
                         {"query_embedding", {0.5, 1}},
                         {"top_k", 3},
                         {"min_score", 0.25},
                         {"filter", {{"k", "v"}}},
                         {"include_content", false},
                         {"include_embedding", true}};
    EXPECT_EQ(VectorSearchRequest::kMembers, keysOf(search));
    json with_others = search;
    // A key outside kMembers is added to the filtered body only. Dropping it must leave a request
    // equal to the one read from the plain body.
    with_others["unread"] = json::array({1, 2, 3});
    const VectorSearchRequest read = VectorSearchRequest::fromJson(
        jsonMembersOf(with_others, VectorSearchRequest::kMembers, UnreadMembers::kDropped).read);
    const VectorSearchRequest whole = VectorSearchRequest::fromJson(search);
    EXPECT_EQ(read.tenant_id, whole.tenant_id);
    EXPECT_EQ(read.namespace_id, whole.namespace_id);
    EXPECT_EQ(read.query, whole.query);
    EXPECT_EQ(read.query_embedding, whole.query_embedding);
    EXPECT_EQ(read.top_k, 3);
    EXPECT_EQ(read.min_score, 0.25f);
    EXPECT_EQ(read.filter, whole.filter);
    EXPECT_FALSE(read.include_content);
    EXPECT_TRUE(read.include_embedding);
}

// The last two rows differ only in the id: "a" wins over namespace_id, while an empty id counts as
// missing and gives way to "b".
TEST(VectorRecordsTest, NamespaceIdFallsBackToNamespaceIdKey) {
    EXPECT_EQ(VectorNamespace::fromJson(json{{"namespace_id", "docs"}}).id, "docs");
    EXPECT_EQ(VectorNamespace::fromJson(json{{"id", "a"}, {"namespace_id", "b"}}).id, "a");
    EXPECT_EQ(VectorNamespace::fromJson(json{{"id", ""}, {"namespace_id", "b"}}).id, "b");
}

// An object in place of the list gives its values as documents, in key order, and its names "x"
// and "y" are lost. Null gives no documents. A lone text, or an element such as 1, is not skipped
// but becomes a document of defaults with an empty id.
TEST(VectorRecordsTest, AddRequestDocumentsInEveryShape) {
    auto ids = [](const json& documents) {
        std::vector<std::string> found;
        // The loop may run over a member of a temporary request: binding the range to that member
        // keeps the whole request alive until the loop ends.
        for (const auto& doc :
             VectorAddRequest::fromJson(json{{"documents", documents}}).documents) {
            found.push_back(doc.id);
        }
        return found;
    };
    EXPECT_EQ(ids(json{{"x", {{"id", "1"}}}, {"y", {{"id", "2"}}}}),
              (std::vector<std::string>{"1", "2"}));
    EXPECT_TRUE(ids(nullptr).empty());
    EXPECT_EQ(ids("abc"), (std::vector<std::string>{""}));
    EXPECT_EQ(ids(json::array({1, {{"id", "a"}}})), (std::vector<std::string>{"", "a"}));
}

// A batch read as its text is parsed is the batch fromJson reads of the parsed text, whatever
// its shape, and fails with the same first error.
TEST(VectorRecordsTest, AddRequestReadFromTheTextIsThatOfTheParsedText) {
    // Repeated keys and late faults are the hard cases. A full parse keeps the last "documents",
    // so {"documents":[{"id":5}],"documents":[{"id":"a"}]} must give document "a" and no complaint
    // about 5, although a reader working along the text meets the 5 first. In the same way
    // {"documents":[{"id":5}],"x":] must report the syntax error at its end and not the wrong type
    // before it.
    const std::vector<std::string> texts = {
        R"({"tenant_id":"t","namespace_id":"n","generate_embeddings":false,"documents":[
            {"id":"a","content":"x","source":"s","metadata":{"k":[1,{"b":2,"a":null}],"j":"v"},
             "created_at":5,"updated_at":6,"chunk_index":2.7,"total_chunks":true,
             "embedding":[1,-2.5,1e40,0]},
            {"id":"b","embedding":{"x":1},"metadata":[1,"two"]}, 7, null, [1,2],
            {"id":"c","metadata":"plain","embedding":[]}]})",
        R"({"documents":[{"id":"a"}],"other":{"documents":[{"id":"z"}]},"documents":[{"id":"b"}]})",
        R"({"documents":{"y":{"id":"y"},"x":{"id":"x"}},"tenant_id":"t"})",
        R"({"documents":"lone","documents":null})",
        R"({"documents":[{"id":"a"}],"documents":{"id":"b"}})",
        R"({"documents":{"id":"b"},"documents":[{"id":"a"}]})",
        R"({"documents":[{"id":5}],"documents":[{"id":"a"}]})",
        R"({"x":[{"documents":[{"id":"no"}]}],"namespace_id":"n"})",
        R"([{"documents":[{"id":"a"}]}])",
        R"("text")",
        R"({})",
        R"({"documents":[{"id":5}],"tenant_id":3})",
        R"({"documents":[{"id":"a"},{"created_at":true},{"id":5}]})",
        R"({"generate_embeddings":1,"documents":[{"embedding":["x"]}]})",
        R"({"generate_embeddings":1,"documents":[{"id":"a"}]})",
        R"({"documents":[{"id":5}],"x":])",
        R"({"documents":[{"created_at":1e30}]})",
        // Metadata of every shape, read into its text map as it is parsed.
        R"({"documents":[
            {"id":"a","metadata":{"k":1,"k":{"z":[1.5e3,-0.0,true],"y":{}}},"metadata":{"m":"v"}},
            {"metadata":{"q\"\u00e9":"a\n\"b\"\ud83d\ude00","e":[],"o":{},"n":null,"f":2.50}},
            {"metadata":[{"b":[{"d":1,"c":2}],"a":"s"},[[]],-7,12345678901234567890]},
            {"metadata":null},{"metadata":true},{"metadata":-1e-7},{"metadata":""},
            {"metadata":[1],"id":"later"}]})",
        R"({"documents":[{"metadata":{"k":[1]},"id":5},{"metadata":[1],"id":"later"}]})",
        R"({"documents":[{"metadata":{"k":[1,2]},"embedding":[1],"metadata":{"k":{"a":1}}}],"x":])",
        // Entries out of their stored order (positions past 9, names of escapes), repeated,
        // escaped in names and values at every level, of every kind of number, empty.
        R"({"documents":[
            {"metadata":[0,"1",[2],{"3":3},4,5,6,7,8,9,10,"11",null,true,false,-0.0,{}]},
            {"metadata":{"b\"":1,"a\\":"2","b\"":[3],"\u00e9":4,"":"5","\u0000k":{"\t":"\u001f"}}},
            {"metadata":{"c":"\u0001\u001f\u007f\b\f\t\r\n\\\"\/\ud83d\ude00 \u2028",
                         "n":{"k\u0001":["v\u0002\"",{"z":"\\","a":"\n"}]}}},
            {"metadata":{"f":[1E2,0.1,1e-7,-0.0,123456789012345678901234567890,-9223372036854775808,
                              18446744073709551615,2.5e+300]}},
            {"metadata":{"metadata":{"metadata":1}},"content":"c"},
            {"metadata":{}},{"metadata":[]},{"metadata":"a \"quoted\" \\ text"},{"metadata":0},
            {"metadata":{"z":{"y":{"x":[[{"w":"v"}]]}},"a":"first"}}]})",
    };
    // Turns either result into one string, so a single comparison covers both the request and the
    // error. As the whole message is compared, a body with several faults also shows which of them
    // was reported first.
    auto outcome = [](auto read) {
        try {
            const VectorAddRequest request = read();
            json documents = json::array();
            for (const VectorDocument& document : request.documents) {
                json shown = document.toJson();
                // toJson leaves the embedding out and gives only its length, so the floats are
                // added by hand; otherwise wrong values of the right count would go unnoticed.
                shown["embedding"] = document.embedding;
                // What the SQLite backend stores: the text earlier builds stored, the compact
                // dump of the entries' object.
                shown["stored_metadata"] = document.metadata.text();
                json entries = json::object();
                for (const auto& [key, value] : document.metadata.entries()) {
                    entries[key] = value;
                }
                // The entries are rebuilt as a JSON object, which keeps its keys sorted as text.
                // The stored text must therefore place array position "10" before "2", even though
                // the elements arrive in the order of their numbers.
                EXPECT_EQ(document.metadata.text(), dumpReplacing(entries));
                documents.push_back(shown);
            }
            return json{{"tenant_id", request.tenant_id},
                        {"namespace_id", request.namespace_id},
                        {"generate_embeddings", request.generate_embeddings},
                        {"documents", documents}}
                .dump();
        } catch (const std::exception& error) {
            return std::string("error: ") + error.what();
        }
    };
    for (const std::string& text : texts) {
        SCOPED_TRACE(text);
        // The parse runs inside the lambda so that its syntax errors are caught and compared as
        // well. Outside, a malformed text would end the test with an exception.
        const std::string whole =
            outcome([&] { return VectorAddRequest::fromJson(json::parse(text)); });
        JsonInput input(text.data(), text.size());
        EXPECT_EQ(outcome([&] { return VectorAddRequest::fromJsonText(input); }), whole);
    }
}

// What a batch read gives as one text: its documents as shown and stored, or its error.
std::string batchOutcome(const std::function<VectorAddRequest()>& read) {
    try {
        const VectorAddRequest request = read();
        json documents = json::array();
        for (const VectorDocument& document : request.documents) {
            json shown = document.toJson();
            shown["stored_metadata"] = document.metadata.text();
            documents.push_back(shown);
        }
        // Leaves out namespace_id, generate_embeddings and the embedding's values, unlike the
        // lambda above. The texts compared through this helper carry none of them, so a test that
        // adds them must extend it.
        return json{{"tenant_id", request.tenant_id}, {"documents", documents}}.dump();
    } catch (const std::exception& error) {
        return std::string("error: ") + error.what();
    }
}

// Returns an in-memory file holding the text, or -1 if it cannot be created or filled; a short
// write counts as a failure and closes the file. The caller owns the descriptor and must close it.
// The write leaves the file offset at the end, so a reader given this descriptor has to read by
// position or go back to the start.
int fileHolding(const std::string& text) {
    const int fd = ::memfd_create("body", 0);
    if (fd >= 0 && ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A batch read from its file with its long strings read aside gives the documents, stored
// metadata text byte for byte, and errors (the parser's place of a fault included) that the
// parsed text gives, wherever the long string is: a metadata value, an element or a name in
// it, the metadata itself, a document's content, a member no one reads.
TEST(VectorRecordsTest, BatchesWithLongStringsReadFromTheFileAreThoseOfTheParsedText) {
    // Each pair is the JSON on either side of a gap and becomes a whole document only with a value
    // between the halves. Keep the brackets of both halves in balance when adding a place, or its
    // texts would test nothing but syntax errors.
    const std::vector<std::pair<std::string, std::string>> places = {
        {R"({"documents":[{"id":"a","metadata":{"k":)", R"(}}],"tenant_id":"t"})"},
        {R"({"documents":[{"id":"a","metadata":)", R"(,"content":"c"}]})"},
        {R"({"documents":[{"metadata":{"k":[1,)", R"(]}}]})"},
        {R"({"documents":[{"id":"a","content":)", R"(}]})"},
        {R"({"x":)", R"(,"documents":[{"id":"b","metadata":{"k":"v"}}]})"},
    };
    for (const auto& [before, after] : places) {
        for (const std::string& text : longJsonStringTexts(before, after)) {
            // Only the two ends are traced, as the middle is a long string. The second substr
            // needs a text of at least 40 bytes: a shorter one would wrap the subtraction round
            // and throw.
            SCOPED_TRACE(text.substr(0, 60) + " ... " + text.substr(text.size() - 40));
            const std::string whole =
                batchOutcome([&] { return VectorAddRequest::fromJson(json::parse(text)); });
            const int fd = fileHolding(text);
            ASSERT_GE(fd, 0);
            // batchOutcome turns exceptions into text and EXPECT_EQ does not leave the test, so
            // the close below is reached even when a text fails and descriptors do not pile up
            // over the loop.
            EXPECT_EQ(batchOutcome([&] { return VectorAddRequest::fromJsonFile(fd); }), whole);
            ::close(fd);
        }
    }
}

// An account that takes whatever it is charged.
class UnlimitedLimit : public MemoryAccountLimit {
  public:
    // Granting each charge lets the account's peak climb to whatever the read asks for, so the
    // test measures the use and never runs into a limit.
    bool take(uint64_t /*bytes*/) override { return true; }
    void give(uint64_t /*bytes*/) override {}
    bool neverFits(uint64_t /*bytes*/) const override { return false; }
};

// A metadata string of megabytes is read from the batch's file into its stored text holding it
// without the parser's two copies of it (decoded, and as read for its messages).
TEST(VectorRecordsTest, ABatchReadsALongMetadataStringWithoutTheParsersCopies) {
    constexpr size_t kStringBytes = 8 * 1024 * 1024;
    const std::string text = R"({"documents":[{"id":"a","metadata":{"note":")" +
                             std::string(kStringBytes, 'm') + R"("}}]})";
    const int fd = fileHolding(text);
    ASSERT_GE(fd, 0);
    auto account = std::make_shared<MemoryAccount>(std::make_unique<UnlimitedLimit>());
    VectorAddRequest request;
    {
        // The inner block ends the scope right after the read, which keeps the checks below out of
        // the measurement. The request is declared outside the block because those checks still
        // need it.
        const MemoryAccountScope scope(account);
        request = VectorAddRequest::fromJsonFile(fd);
    }
    ::close(fd);
    ASSERT_EQ(request.documents.size(), 1U);
    // The 11 extra bytes are what surrounds the string in the stored text: 9 for {"note":" before
    // it and 2 for "} after it.
    EXPECT_EQ(request.documents[0].metadata.text().size(), kStringBytes + 11);
    // Past the string read aside: once in pieces and once in the room made for the stored
    // text (never touched whole); the parser would hold it twice more.
    EXPECT_LT(account->peak(), static_cast<int64_t>(kStringBytes * 5 / 2));
}

// An ingest body read from its file (its text decoded on its own) gives the members, or the
// error, that the parsed body gives.
TEST(VectorRecordsTest, IngestMembersReadFromTheFileAreThoseOfTheParsedText) {
    // Several bodies carry "text" more than once, spell its key with an escape, or have it inside
    // another member. The reader working from the file has to settle on the same occurrence as the
    // full parse, and must not take a nested "text" for the body's own.
    const std::vector<std::string> texts = {
        R"({"tenant_id":"t","namespace_id":"n","text":"a\nb\t\u00e9 \ud83d\ude00 \/ \"q\" \\ \u0000.",
            "source":"s","metadata":{"k":[1,{"b":2}]},"other":"x"})",
        R"({"text":"first","text":"second"})",
        R"({"text":"first","text":5})",
        R"({"text":5,"text":"second"})",
        R"({"text":"a","text":null,"text":"b"})",
        R"({"\u0074ext":"escaped key","text2":"no"})",
        R"({"metadata":{"text":"inner"},"text":"outer","x":[{"text":1}]})",
        R"({"text":"t","metadata":[1,{"b":1,"a":"x"},"s"],"metadata":{"k":"v\n","k":1,"j":[]}})",
        R"({"text":"t","metadata":null,"x":{"metadata":{"no":1}}})",
        R"({"metadata":"lone","text":"t"})",
        R"({"metadata":{"a":1},"metadata":5})",
        R"({"a":[1,"te\"xt]}",{"b":"}"}],"n":-1.5e5,"t":true,"text":"after the others"})",
        "{ \"text\" :  \"spaced\" ,\n \"source\" :\"s\"" + std::string(300, ' ') + "}",
        R"({"text":""})",
        R"({"tenant_id":"t"})",
        R"({})",
        R"(["text","x"])",
        R"("text")",
        "5",
        "null",
        "\xEF\xBB\xBF{\"text\":\"after a byte-order mark\"}",
        // Refused: by the text's string itself, or elsewhere (after it, or before it).
        R"({"text":"\ud800 alone"})",
        R"({"text":"\udc00"})",
        R"({"text":"\ud800\u0041"})",
        "{\"text\":\"a\tb\"}",
        R"({"text":"\x"})",
        R"({"text":"\u12G4"})",
        R"({"text":"long enough text","x":})",
        R"({"text":"t"} x)",
        R"({"text":"never ends)",
        R"({"x":tru,"text":"t"})",
        R"({"text":"t","deep":)" + std::string(200, '[') + std::string(200, ']') + "}",
    };
    // Members are compared as dumped text, and a JSON object dumps its names in sorted order, so
    // the order in which a reader met them makes no difference.
    auto outcome = [](auto read) {
        try {
            return read().dump();
        } catch (const std::exception& error) {
            return std::string("error: ") + error.what();
        }
    };
    for (const std::string& text : texts) {
        SCOPED_TRACE(text);
        const std::string whole = outcome([&] {
            JsonInput input(text.data(), text.size());
            // The reference is parseBoundedJson because the body with 200 nested arrays must be
            // refused on both sides; json::parse sets no limit on depth and would accept it.
            const json parsed = parseBoundedJson(input.begin(), input.end());
            if (!parsed.is_object()) {
                // Building json from a type gives an empty value of that type: the body
                // ["text","x"] becomes [], "text" becomes "" and 5 becomes 0. The file reader must
                // likewise keep the kind of such a body and nothing of its contents.
                return json(parsed.type());
            }
            json members = json::object();
            // A member is copied whatever its type, so a "text" of 5 stays 5 and is no error at
            // this stage. Names outside this list, such as "other" or "x", must be missing from
            // the file reader's result as well.
            for (const char* name : {"tenant_id", "namespace_id", "text", "source"}) {
                if (parsed.contains(name)) {
                    members[name] = parsed.at(name);
                }
            }
            // The metadata as its stored text.
            if (parsed.contains("metadata")) {
                // A member that is present but null still gets the text of an empty map, while a
                // body without metadata gets no such key. The file reader has to keep the two
                // apart.
                members["metadata"] =
                    VectorMetadata(readTextMap(parsed.at("metadata"), metadataValueText)).text();
            }
            return members;
        });
        const auto fromFile = [](int fd) {
            // ingestBodyMembers hands the metadata over beside the members, already in its stored
            // form. It is put back under its name here so that both sides have the same shape.
            IngestBody read = ingestBodyMembers(fd);
            if (read.metadata) {
                read.members["metadata"] = read.metadata->text();
            }
            return read.members;
        };
        const int fd = ::memfd_create("body", 0);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
        EXPECT_EQ(outcome([&] { return fromFile(fd); }), whole);
        ::close(fd);
    }
}

TEST(VectorRecordsTest, NestedEmbeddingIsReplacedWhole) {
    VectorStorageConfig config =
        VectorStorageConfig::fromJson(json{{"embedding", {{"model", "m"}}}});
    EXPECT_EQ(config.embedding.model, "m");
    EXPECT_EQ(config.embedding.url, kDefaultEmbeddingUrl);
    EXPECT_EQ(config.embedding.dimension, 768);
    // This reading starts from the defaults and not from the configuration it is assigned to, so
    // the model "m" is gone. An embedding that is no object is passed over without an error.
    config = VectorStorageConfig::fromJson(json{{"embedding", 5}});
    EXPECT_EQ(config.embedding.model, "nomic-embed-text");
}

TEST(VectorRecordsTest, ConfigurationRoundTripsWithoutItsApiKey) {
    VectorStorageConfig config;
    config.enabled = true;
    config.backend = 3;
    config.storage_path = "/tmp/v";
    config.embedding.type = 1;
    // The key needs a value for the two searches below to prove anything. They go through the
    // whole dump for the name and for the value, so it cannot slip out under another member
    // either.
    config.embedding.api_key = "secret";
    config.embedding.dimension = 16;
    config.chunk_size = 42;
    config.semantic_chunking = false;
    const json written = config.toJson();
    EXPECT_EQ(written.dump().find("api_key"), std::string::npos);
    EXPECT_EQ(written.dump().find("secret"), std::string::npos);
    // The exact counts make a new member of the writer fail here, so that whoever adds one has to
    // decide whether it may be shown.
    EXPECT_EQ(written.size(), 10u);
    EXPECT_EQ(written["embedding"].size(), 5u);
    const VectorStorageConfig read = VectorStorageConfig::fromJson(written);
    EXPECT_TRUE(read.embedding.api_key.empty());
    // The written forms are compared because the configurations themselves differ: the API key is
    // lost on the way.
    EXPECT_EQ(read.toJson(), written);
}

// A stored file read for the service: each member of the wrong type is set aside by its setting's
// name (the setting keeps the value it was read over), every other member is read, and writing
// the configuration puts each set-aside member back as it was stored. A reading that names the
// setting anew replaces it.
TEST(VectorRecordsTest, StoredMembersOfTheWrongTypeAreSetAsideAndWrittenBackAsStored) {
    VectorStorageConfig base;
    // 16 is not the default of 768, so a setting that keeps the value it was read over can be told
    // from one that fell back to the default.
    base.embedding.dimension = 16;
    struct Row {
        json stored;
        std::string name;
        json value;
    };
    // A setting inside the embedding is set aside under a dotted name such as
    // "embedding.dimension", and only that setting. An embedding that is no object has no settings
    // to go through and is set aside whole.
    const std::vector<Row> rows = {
        {{{"search_threads", "4"}}, "search_threads", "4"},
        {{{"enabled", "yes"}}, "enabled", "yes"},
        {{{"storage_path", 5}}, "storage_path", 5},
        {{{"chunk_size", {1}}}, "chunk_size", {1}},
        {{{"semantic_chunking", 1}}, "semantic_chunking", 1},
        {{{"embedding", {{"dimension", "8"}}}}, "embedding.dimension", "8"},
        {{{"embedding", {{"url", 7}}}}, "embedding.url", 7},
        {{{"embedding", "x"}}, "embedding", "x"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.stored.dump());
        json stored = row.stored;
        // Each row also gets one good member, which shows that a bad one does not stop the rest
        // from being read.
        stored["chromadb_url"] = "http://kept.example";
        const VectorStorageConfig read = VectorStorageConfig::fromStoredJson(stored, base);
        EXPECT_EQ(read.unreadable, (std::map<std::string, json>{{row.name, row.value}}));
        EXPECT_EQ(read.chromadb_url, "http://kept.example");
        EXPECT_EQ(read.embedding.dimension, 16);
        VectorStorageConfig plain = read;
        plain.unreadable.clear();
        // With the set-aside members cleared, the output must be the base with only the URL
        // changed. This proves that a value such as "yes" for enabled left the setting itself
        // untouched.
        EXPECT_EQ(plain.toJson(), [&] {
            VectorStorageConfig expected = base;
            expected.chromadb_url = "http://kept.example";
            return expected.toJson();
        }());
        // The stored value takes the place of the one in force: for "embedding.dimension" the
        // output holds the text "8", although the dimension in use is 16.
        EXPECT_EQ(read.toJson().at(json::json_pointer(vectorSettingPointer(row.name))), row.value);
        if (row.name != "embedding") {  // the plain reader passes over an embedding no object
            EXPECT_THROW(VectorStorageConfig::fromJson(stored, base), std::exception);
        }
    }
    VectorStorageConfig read = VectorStorageConfig::fromStoredJson(
        json{{"search_threads", "4"}, {"embedding", {{"dimension", "8"}}}}, base);
    // The earlier result serves as the base, so what this body does not name carries over,
    // set-aside members included. Naming embedding.dimension clears that entry alone, and
    // search_threads is still written as the text "4".
    read = VectorStorageConfig::fromJson(json{{"embedding", {{"dimension", 12}}}}, read,
                                         IntegerSource::kRequest);
    EXPECT_EQ(read.unreadable, (std::map<std::string, json>{{"search_threads", "4"}}));
    EXPECT_EQ(read.embedding.dimension, 12);
    EXPECT_EQ(read.toJson()["search_threads"], "4");
}

TEST(VectorRecordsTest, DocumentAndNamespaceRoundTrip) {
    VectorDocument doc;
    doc.id = "d1";
    doc.content = "text";
    doc.source = "s";
    doc.namespace_id = "ns";
    doc.metadata = {{"k", "v"}};
    // The writer gives the length of this list and not its floats. Read back, the document has no
    // embedding and reports an embedding_dim of 0 in place of 768: the number comes from the list,
    // and the written key is not read.
    doc.embedding.assign(768, 0.5f);
    doc.created_at = 1700000000000;
    doc.updated_at = 1700000000001;
    doc.chunk_index = 2;
    doc.total_chunks = 3;
    json written = doc.toJson();
    EXPECT_EQ(written["embedding_dim"], 768);
    EXPECT_FALSE(written.contains("embedding"));
    EXPECT_EQ(written.size(), 10u);
    const VectorDocument read = VectorDocument::fromJson(written);
    EXPECT_EQ(read.toJson().dump(),
              json::parse(R"({"chunk_index":2,"content":"text","created_at":1700000000000,
              "embedding_dim":0,"id":"d1","metadata":{"k":"v"},"namespace_id":"ns",
              "source":"s","total_chunks":3,"updated_at":1700000000001})")
                  .dump());

    VectorNamespace ns;
    ns.id = "docs";
    ns.tenant_id = "t";
    ns.name = "Docs";
    ns.document_count = 4;
    ns.embedding_dim = 384;
    ns.metric = 2;
    ns.created_at = 5;
    ns.updated_at = 6;
    // A namespace loses nothing on the way, so its output can be compared directly, unlike the
    // document's above.
    EXPECT_EQ(VectorNamespace::fromJson(ns.toJson()).toJson(), ns.toJson());
    EXPECT_EQ(ns.toJson().size(), 10u);
}

TEST(VectorRecordsTest, ResponsesWriteWidenedScoresAndCounts) {
    VectorSearchResponse empty;
    // The whole text is compared, so the names, their sorted order and the members written even
    // when empty are all fixed for clients.
    EXPECT_EQ(empty.toJson().dump(),
              R"({"count":0,"error":"","results":[],"search_time_ms":0,"success":false,)"
              R"("total_searched":0})");

    VectorSearchResponse response;
    response.success = true;
    response.results.push_back({VectorDocument{}, 0.85f, 0.15f});
    response.results.push_back({VectorDocument{}, 1.0f, 0.0f});
    const std::string text = response.toJson().dump();
    // Scores are floats widened to double before they are written, and 0.85f is really
    // 0.8500000238418579. Rounding it to 0.85 would change the output.
    EXPECT_NE(text.find("\"score\":0.8500000238418579"), std::string::npos) << text;
    EXPECT_NE(text.find("\"score\":1.0"), std::string::npos) << text;
    EXPECT_NE(text.find("\"distance\":0.0"), std::string::npos) << text;
    // Twelve members are the ten of a document plus score and distance, all on one level.
    EXPECT_EQ(response.toJson()["results"][0].size(), 12u);

    VectorAddResponse added;
    // One id is given but added_count stays 0 in the output: the count is a field of its own and
    // is not taken from the list, so whoever fills the response must set both.
    added.ids = {"a"};
    EXPECT_EQ(added.toJson().dump(),
              R"({"added_count":0,"error":"","ids":["a"],"process_time_ms":0,)"
              R"("skipped_count":0,"success":false})");
}

// Fresh metrics have counts of zero and must give an average of 0 instead of dividing by it. Whole
// numbers are divided, so 10 ms over 3 searches gives 3. The negative count of adds also gives 0,
// where a plain division of 9 by -2 would give -4.
TEST(VectorRecordsTest, MetricsAveragesDivideOnlyByPositiveCounts) {
    VectorStorageMetrics metrics;
    EXPECT_EQ(metrics.toJson()["avg_embedding_time_ms"], 0);
    metrics.total_searches = 3;
    metrics.total_search_time_ms = 10;
    metrics.total_adds = -2;
    metrics.total_embedding_time_ms = 9;
    const json written = metrics.toJson();
    EXPECT_EQ(written["avg_search_time_ms"], 3);
    EXPECT_EQ(written["avg_embedding_time_ms"], 0);
    EXPECT_EQ(written.size(), 8u);
}

}  // namespace
}  // namespace korvax::data

namespace korvax::data {
namespace {

TEST(VectorRecordsTest, TimesAndCountsBeyond64BitsAreRefusedNamingTheKey) {
    // The values lie on both sides of the range and come as floats and as an integer.
    // 18446744073709551615 fits an unsigned 64-bit number but not a signed one, and 9.3e18 is just
    // above the limit of about 9.22e18.
    const char* const inputs[] = {R"({"created_at": 1e30})", R"({"updated_at": -1e300})",
                                  R"({"document_count": 18446744073709551615})",
                                  R"({"total_chunks": 9.3e18})"};
    for (const char* input : inputs) {
        SCOPED_TRACE(input);
        try {
            VectorNamespace::fromJson(json::parse(input));
            ADD_FAILURE() << "no error raised";
        } catch (const JsonNumberOutOfRange& e) {
            // Each input has a single member, so begin() is the one at fault. The key is copied
            // into a string because the parsed value it belongs to is gone after this statement.
            const std::string key = json::parse(input).begin().key();
            EXPECT_EQ(std::string(e.what()),
                      key + " must be an integer from -9223372036854775808 to " +
                          "9223372036854775807, not " + json::parse(input).begin()->dump());
        }
    }
    // A whole float within the range is accepted, and 1.5e18 has an exact double, so no digit is
    // lost.
    EXPECT_EQ(VectorNamespace::fromJson(json::parse(R"({"created_at": 1.5e18})")).created_at,
              1500000000000000000);
}

}  // namespace
}  // namespace korvax::data
