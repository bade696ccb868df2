// The members of a JSON object read in one pass: the named ones built as the parsed document
// holds them, the others kept as their stored text, and the object written back byte for byte as
// the parsed document (with the same changes) dumps; the same errors as the document parser.

#include <cstdio>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/bounded_json.h"
#include "common/canonical_json.h"
#include "common/json_members.h"
#include "parser_refusal.h"

namespace korvax::data {
namespace {

using json = nlohmann::json;

const std::set<std::string> kNamed = {"id", "name"};

JsonMembers membersOf(const std::string& text, UnreadMembers unread) {
    JsonInput input(text.data(), text.size());
    return readJsonMembers(input, kNamed, unread);
}

std::string compactOf(const JsonMembers& members) {
    TextJsonSink sink;
    EXPECT_TRUE(members.writeCompact(sink));
    return sink.text();
}

// The members of `document` that kNamed names.
json namedOf(const json& document) {
    json named = json::object();
    for (const std::string& name : kNamed) {
        if (document.contains(name)) {
            named[name] = document.at(name);
        }
    }
    return named;
}

// "[0,0,...]" of `count` zeros.
std::string zeros(size_t count) {
    std::string text = "[0";
    for (size_t i = 1; i < count; ++i) {
        text += ",0";
    }
    return text + "]";
}

// An object of `count` small members named in descending order, every tenth repeating the name
// of the one before it, their values of every kind in turn.
std::string manySmallMembers(int count) {
    const char* values[] = {"1", "\"s\"", "null", "[2,{\"b\":1,\"a\":0}]", "{}", "-0.5", "true"};
    std::string text = "{";
    for (int i = count; i > 0; --i) {
        const int name = i % 10 == 0 ? i + 1 : i;  // the name of the member before it
        text += (i < count ? "," : "") + std::string("\"k") + std::to_string(name) +
                "\":" + values[i % 7];
    }
    return text + ",\"id\":\"i\"}";
}

const std::vector<std::pair<const char*, std::string>> kObjects = {
    {"named and other members, unsorted, repeated",
     R"({"z":{"b":1,"a":[2,{"d":0,"c":1}]},"id":"x","k":1,"k":{"y":2},"name":3,"id":"y"})"},
    {"only other members", R"({"extra":{"k2":{},"k1":{}},"values":[1,2,3]})"},
    {"only named members", R"({"name":"n","id":"i"})"},
    {"a named member whose value is a container", R"({"name":{"b":[1],"a":null},"b":2})"},
    {"names before, between and after the named ones",
     R"({"a":1,"idx":2,"i":3,"na":4,"nam":5,"zz":6,"":7})"},
    {"names and strings that need escapes",
     "{\"\\u0001x\":\"a\\\"b\\\\c\\n\\u001f \xc3\xa9\",\"\\\"\":1,\"id\":\"\\ud83d\\ude00\","
     "\"\xc3\xa9\":[\"\\/\"]}"},
    {"numbers as the parser reads them",
     R"({"n":[1.0,-0.0,1e5,12345678901234567890,-9223372036854775808,0.1,2.50],"id":-0.0})"},
    {"blank runs between tokens",
     "{\n" + std::string(1000, ' ') + "\"b\" :\t1 ,\r\n \"id\":[ 1 ]}"},
    {"an empty object", "{}"},
    {"a large array of small numbers", "{\"x\":" + zeros(100000) + ",\"name\":\"big\"}"},
    {"many small members, out of order and repeated, of every kind", manySmallMembers(5000)},
};

TEST(JsonMembersTest, WritesWhatTheParsedDocumentDumpsToWithTheSameChanges) {
    for (const auto& [what, text] : kObjects) {
        SCOPED_TRACE(what);
        json document = parseBoundedJson(text);
        JsonMembers members = membersOf(text, UnreadMembers::kKept);
        EXPECT_EQ(members.read, namedOf(document));
        EXPECT_EQ(compactOf(members), document.dump());
        EXPECT_EQ(compactOf(jsonMembersOf(document, kNamed, UnreadMembers::kKept)),
                  document.dump());

        // A named member set or replaced, as a route sets a record's id.
        document["id"] = "set \xff";
        members.read["id"] = "set \xff";
        EXPECT_EQ(compactOf(members),
                  document.dump(-1, ' ', false, json::error_handler_t::replace));
        document.erase("name");
        members.read.erase("name");
        EXPECT_EQ(compactOf(members),
                  document.dump(-1, ' ', false, json::error_handler_t::replace));
    }
}

// Each member not named is found by its name (escaped in its text or not) with its value's
// stored text; a name never sent, or a named one, is not kept.
TEST(JsonMembersTest, KeptMembersAreFoundByName) {
    for (const auto& [what, text] : kObjects) {
        SCOPED_TRACE(what);
        const json document = parseBoundedJson(text);
        const JsonMembers members = membersOf(text, UnreadMembers::kKept);
        size_t kept = 0;
        for (const auto& [name, value] : document.items()) {
            SCOPED_TRACE(name);
            const bool named = kNamed.count(name) > 0;
            EXPECT_EQ(members.isKept(name), !named);
            EXPECT_EQ(members.keptText(name),
                      named ? std::nullopt : std::optional<std::string>(value.dump()));
            kept += named ? 0 : 1;
        }
        EXPECT_EQ(members.kept.size(), kept);
        for (const std::string absent : {"id", "never sent", "k", "\u0001"}) {
            if (!document.contains(absent) || kNamed.count(absent) > 0) {
                EXPECT_FALSE(members.isKept(absent)) << absent;
                EXPECT_EQ(members.keptText(absent), std::nullopt) << absent;
            }
        }
    }
}

TEST(JsonMembersTest, DroppedMembersLeaveOnlyTheNamedOnes) {
    for (const auto& [what, text] : kObjects) {
        SCOPED_TRACE(what);
        const json document = parseBoundedJson(text);
        const JsonMembers members = membersOf(text, UnreadMembers::kDropped);
        EXPECT_EQ(members.read, namedOf(document));
        EXPECT_TRUE(members.kept.empty());
        EXPECT_EQ(compactOf(members), namedOf(document).dump());
    }
}

TEST(JsonMembersTest, TextsThatAreNoObjectAreBuiltWhole) {
    for (const std::string text :
         {"[1,{\"b\":1,\"a\":2},[]]", "null", "\"id\"", " 5 ", "true", "[[{\"id\":1}]]"}) {
        SCOPED_TRACE(text);
        for (const UnreadMembers unread : {UnreadMembers::kKept, UnreadMembers::kDropped}) {
            const JsonMembers members = membersOf(text, unread);
            EXPECT_EQ(members.read, parseBoundedJson(text));
            EXPECT_TRUE(members.kept.empty());
        }
    }
}

// A text read with its long strings read beside the parser, from its file or from memory, gives
// what it gives read with the parser reading them, wherever a long string stands: a named
// member's value, inside one, in a member kept or passed over, or a name.
TEST(JsonMembersTest, LongStringsReadAsideGiveWhatTheTextGives) {
    const std::string quoted =
        "\"" + std::string(kLongJsonStringBytes + 10, 'l') + R"(\"\\\u00e9\n")";
    const std::string texts[] = {
        "{\"name\":" + quoted + ",\"id\":\"i\"}",
        "{\"id\":[1," + quoted + ",{\"a\":" + quoted + "}],\"x\":" + quoted + "}",
        "{\"x\":{\"y\":[" + quoted + "]}," + quoted + ":1,\"name\":" + quoted + "}",
        "{" + quoted + ":{" + quoted + ":" + quoted + "},\"id\":2}",
        quoted,
        "[" + quoted + ",{\"id\":" + quoted + "}]",
    };
    for (const std::string& text : texts) {
        SCOPED_TRACE(text.substr(0, 40));
        std::FILE* file = std::tmpfile();
        ASSERT_NE(file, nullptr);
        ASSERT_EQ(std::fwrite(text.data(), 1, text.size(), file), text.size());
        ASSERT_EQ(std::fflush(file), 0);
        for (const bool from_file : {true, false}) {
            SCOPED_TRACE(from_file ? "from its file" : "from memory");
            for (const UnreadMembers unread : {UnreadMembers::kKept, UnreadMembers::kDropped}) {
                const JsonMembers parsed = membersOf(text, unread);
                std::optional<JsonInput> input;
                if (from_file) {
                    input.emplace(fileno(file));
                } else {
                    input.emplace(text.data(), text.size());
                }
                input->readLongStringsAside(kLongJsonStringBytes);
                const JsonMembers aside = readJsonMembers(*input, kNamed, unread);
                EXPECT_GT(input->longStringsReadAside(), 0u);
                EXPECT_EQ(aside.read, parsed.read);
                if (aside.read.is_object()) {
                    EXPECT_EQ(compactOf(aside), compactOf(parsed));
                }
            }
        }
        std::fclose(file);
    }
}

// Whatever the parser refuses, in a named member or another one, with the parser's own message;
// the check that builds nothing alike.
TEST(JsonMembersTest, RefusesWhatTheDocumentParserRefusesWithItsMessage) {
    const std::string deep =
        std::string(kMaxJsonNestingDepth, '[') + std::string(kMaxJsonNestingDepth, ']');
    const std::vector<std::string> texts = {
        "",
        "{",
        R"({"id":})",
        R"({"x":[1,2,}})",
        R"({"x":1} trailing)",
        "{\"x\":\"\xff\"}",
        "{\"id\":" + deep + "}",
        "{\"x\":" + deep + "}",
        "[" + deep + "]",
    };
    for (const std::string& text : texts) {
        SCOPED_TRACE(text.substr(0, 40));
        const std::string expected = parserRefusalOf(text);
        ASSERT_FALSE(expected.empty());
        for (const UnreadMembers unread : {UnreadMembers::kKept, UnreadMembers::kDropped}) {
            std::string refused;
            try {
                (void)membersOf(text, unread);
            } catch (const std::exception& e) {
                refused = e.what();
            }
            EXPECT_EQ(refused, expected);
        }
        std::string checked;
        try {
            checkBoundedJson(text.begin(), text.end());
        } catch (const std::exception& e) {
            checked = e.what();
        }
        EXPECT_EQ(checked, expected);
    }
    for (const auto& [what, text] : kObjects) {
        SCOPED_TRACE(what);
        EXPECT_NO_THROW(checkBoundedJson(text.begin(), text.end()));
    }
}

// The elements of an array read one at a time: each as the text of that element alone is read
// (named members built, the others kept or passed over), in order, none of a text that is no
// array; the parser's own message for a text it refuses.
TEST(JsonMembersTest, ArrayElementsAreEachReadAsTheirOwnText) {
    std::string objects = "[";
    for (const auto& [what, text] : kObjects) {
        objects += (objects.size() > 1 ? "," : "") + text;
    }
    objects += "]";
    const std::vector<std::pair<const char*, std::string>> arrays = {
        {"objects of every kind", objects},
        {"values that are no object", R"([1,"id",null,[{"id":1}],{},true,-0.5])"},
        {"nested arrays and blanks", "[ [ [] ] ,\n {\"name\" : [ {\"id\":2} ] } ]"},
        {"an empty array", "[]"},
    };
    for (const auto& [what, text] : arrays) {
        SCOPED_TRACE(what);
        const json parsed = parseBoundedJson(text);
        for (const UnreadMembers unread : {UnreadMembers::kKept, UnreadMembers::kDropped}) {
            size_t taken = 0;
            JsonInput input(text.data(), text.size());
            const bool is_array =
                readJsonElements(input, kNamed, unread, [&](JsonMembers&& element) {
                    ASSERT_LT(taken, parsed.size());
                    const json& expected = parsed.at(taken++);
                    const JsonMembers whole = jsonMembersOf(expected, kNamed, unread);
                    EXPECT_EQ(element.read, whole.read) << taken;
                    EXPECT_EQ(element.kept.size(), whole.kept.size()) << taken;
                    if (expected.is_object()) {
                        EXPECT_EQ(compactOf(element), compactOf(whole)) << taken;
                    }
                });
            EXPECT_TRUE(is_array);
            EXPECT_EQ(taken, parsed.size());
        }
    }
    for (const std::string text : {"{\"id\":[1]}", "null", "\"[1]\"", "5"}) {
        SCOPED_TRACE(text);
        JsonInput input(text.data(), text.size());
        bool taken = false;
        EXPECT_FALSE(readJsonElements(input, kNamed, UnreadMembers::kKept,
                                      [&](JsonMembers&&) { taken = true; }));
        EXPECT_FALSE(taken);
    }
    const std::string deep =
        std::string(kMaxJsonNestingDepth, '[') + std::string(kMaxJsonNestingDepth, ']');
    for (const std::string& text :
         {std::string("[1,{\"id\":}]"), std::string("[{\"x\":\"\xff\"}]"),
          std::string("[1] trailing"), "[" + deep + "]", std::string("[1,")}) {
        SCOPED_TRACE(text.substr(0, 40));
        const std::string expected = parserRefusalOf(text);
        ASSERT_FALSE(expected.empty());
        std::string refused;
        try {
            JsonInput input(text.data(), text.size());
            (void)readJsonElements(input, kNamed, UnreadMembers::kKept, [](JsonMembers&&) {});
        } catch (const std::exception& e) {
            refused = e.what();
        }
        EXPECT_EQ(refused, expected);
    }
}

}  // namespace
}  // namespace korvax::data
