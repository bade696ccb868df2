#include "common/bounded_json.h"
#include "common/json_members.h"
#include "common/json_rewrite.h"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "kq_test/json_texts.h"

namespace korvax::data {
namespace {

using kq_test::siblingMembers;

std::string nestedArrays(int depth) {
    return std::string(static_cast<size_t>(depth), '[') +
           std::string(static_cast<size_t>(depth), ']');
}

std::string nestedObjects(int depth) {
    std::string text;
    for (int i = 0; i < depth; ++i) {
        text += R"({"a":)";
    }
    text += "1";
    return text + std::string(static_cast<size_t>(depth), '}');
}

TEST(BoundedJson, RefusesDocumentsNestedBeyondTheLimit) {
    struct Case {
        const char* name;
        std::string text;
        bool too_deep;
    };
    const Case cases[] = {
        {"arrays at the limit", nestedArrays(kMaxJsonNestingDepth), false},
        {"arrays one beyond", nestedArrays(kMaxJsonNestingDepth + 1), true},
        {"objects at the limit", nestedObjects(kMaxJsonNestingDepth), false},
        {"objects one beyond", nestedObjects(kMaxJsonNestingDepth + 1), true},
        {"mixed, deep inside a wide document",
         R"({"x":[1,2,{"y":)" + nestedArrays(kMaxJsonNestingDepth) + "}]}", true},
        {"twenty thousand levels, never closed", std::string(20000, '['), true},
        {"brackets inside strings do not count", "[\"" + std::string(500, '[') + "\"]", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.too_deep) {
            try {
                parseBoundedJson(c.text);
                ADD_FAILURE() << "parsed";
            } catch (const JsonNestingTooDeep& e) {
                EXPECT_STREQ(e.what(), "JSON nesting too deep");
            }
            EXPECT_TRUE(parseBoundedJsonOrDiscarded(c.text).is_discarded());
        } else {
            EXPECT_EQ(parseBoundedJson(c.text), nlohmann::json::parse(c.text));
        }
    }
}

TEST(BoundedJson, OtherwiseParsesAsTheLibraryDoes) {
    EXPECT_THROW(parseBoundedJson("{not json"), nlohmann::json::parse_error);
    EXPECT_TRUE(parseBoundedJsonOrDiscarded("{not json").is_discarded());
    EXPECT_TRUE(parseBoundedJsonOrDiscarded("").is_discarded());
    EXPECT_EQ(parseBoundedJson(R"({"b":[1,"x",null],"a":true})"),
              nlohmann::json::parse(R"({"b":[1,"x",null],"a":true})"));
}

// Wide documents: many containers side by side in one object or array. A parse that walks a
// container's members again as each of them ends takes minutes over these (the time grows with
// the square of the members); the bounded parse takes each value once. Each document is checked
// member by member against what went in.
TEST(BoundedJson, ParsesManySiblingContainersWhole) {
    constexpr int kMembers = 200000;
    struct Case {
        const char* name;
        std::string text;
    };
    const Case cases[] = {
        {"empty objects in an object", siblingMembers(kMembers, "{}")},
        {"small objects in an object", siblingMembers(kMembers, R"({"v":0})")},
        {"objects in an object in an array", "[" + siblingMembers(kMembers, R"({"v":[]})") + "]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const nlohmann::json parsed = parseBoundedJson(c.text);
        const nlohmann::json& object = parsed.is_array() ? parsed.at(0) : parsed;
        ASSERT_TRUE(object.is_object());
        ASSERT_EQ(object.size(), static_cast<size_t>(kMembers));
        EXPECT_EQ(object.begin().key(), "k0000000");
        EXPECT_EQ((--object.end()).key(), "k0199999");
        EXPECT_EQ(parsed.dump(), nlohmann::json::parse(c.text).dump());
        std::istringstream stream(c.text);
        EXPECT_EQ(parseBoundedJson(stream), parsed);
    }
    // An array of many objects, each holding the key it was sent with.
    std::string array = "[";
    for (int i = 0; i < kMembers; ++i) {
        array += (i == 0 ? "{\"i\":" : ",{\"i\":") + std::to_string(i) + "}";
    }
    array += "]";
    const nlohmann::json parsed = parseBoundedJson(array);
    ASSERT_EQ(parsed.size(), static_cast<size_t>(kMembers));
    for (int i = 0; i < kMembers; i += 9999) {
        EXPECT_EQ(parsed[static_cast<size_t>(i)].at("i"), i);
    }
}

// Streams (configuration files, stored records) get the same limit: the whole stream strictly,
// or only its first value with the rest left unread (as `stream >> value` reads).
TEST(BoundedJson, StreamsAreHeldToTheSameLimit) {
    struct Case {
        const char* name;
        std::string text;
        bool strict_parses;
        bool prefix_parses;
    };
    const Case cases[] = {
        {"one value", R"({"a":[1,2]})", true, true},
        {"a value and trailing text", R"({"a":1} trailing text)", false, true},
        {"too deep", nestedArrays(kMaxJsonNestingDepth + 1), false, false},
        {"too deep after a value", "[1] " + nestedArrays(kMaxJsonNestingDepth + 1), false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::istringstream strict(c.text);
        std::istringstream prefix(c.text);
        bool strict_parsed = true;
        bool prefix_parsed = true;
        try {
            (void)parseBoundedJson(strict);
        } catch (const std::exception&) {
            strict_parsed = false;
        }
        try {
            (void)parseBoundedJsonPrefix(prefix);
        } catch (const std::exception&) {
            prefix_parsed = false;
        }
        EXPECT_EQ(strict_parsed, c.strict_parses);
        EXPECT_EQ(prefix_parsed, c.prefix_parses);
    }
    std::istringstream deep(nestedArrays(kMaxJsonNestingDepth + 1));
    EXPECT_THROW(parseBoundedJsonPrefix(deep), JsonNestingTooDeep);
}

// A route that answers one message for any body it cannot use names the limit when nesting was
// the reason.
TEST(BoundedJson, BodyRefusalNamesTheNestingLimit) {
    EXPECT_EQ(jsonBodyRefusal(nestedArrays(100000), "Invalid JSON"), "JSON nesting too deep");
    EXPECT_EQ(jsonBodyRefusal(R"({"a":)" + nestedObjects(200) + "}", "Invalid JSON"),
              "JSON nesting too deep");
    EXPECT_EQ(jsonBodyRefusal("{not json", "Invalid JSON"), "Invalid JSON");
    EXPECT_EQ(jsonBodyRefusal("[]", "Invalid JSON"), "Invalid JSON");
}

// Bodies that are stored, not worked on, are written again from the parser's events: the same
// text the library's dump() gives of the document (for members in ascending order, as the
// library keeps them), compact or indented down to a number of levels.
// A number no double can hold is refused by every bounded reading with a message naming its
// place (members, element places, a long name cut) and saying it is out of range, caught as the
// library's out_of_range error as before; a number that merely rounds to zero is a number.
TEST(BoundedJson, NumbersOutOfRangeAreRefusedNamingTheirPlace) {
    const auto repeated = [](const std::string& text, int times) {
        std::string all;
        for (int i = 0; i < times; ++i) {
            all += text;
        }
        return all;
    };
    struct Case {
        std::string text;
        std::string message;  // empty: parsed
    };
    const std::vector<Case> cases = {
        {"1e400", "Number out of range: 1e400"},
        {"[-1e400]", "[0] is a number out of range: -1e400"},
        {R"({"pool_config":{"min_connections":1,"max_connections":1e400}})",
         "pool_config.max_connections is a number out of range: 1e400"},
        {R"({"a":[1,[2,3],{"b":{},"c":[true,"x",9e999]}]})",
         "a[2].c[2] is a number out of range: 9e999"},
        {R"({"done":{"x":1},"next":1E+309})", "next is a number out of range: 1E+309"},
        {"{\"" + std::string(70, 'k') + "\":1e400}",
         std::string(64, 'k') + "... is a number out of range: 1e400"},
        {"{\"a" + repeated("\u00e9", 40) + "\":[1e400]}",
         "a" + repeated("\u00e9", 31) + "...[0] is a number out of range: 1e400"},
        {"[1" + std::string(80, '0') + "e400]",
         "[0] is a number out of range: 1" + std::string(63, '0') + "..."},
        // A name's control characters and backslashes are shown escaped: nothing in a name
        // cuts the message (a NUL would end it) or passes for an escape.
        {R"({"a\u0000b":1e400})", R"(a\u0000b is a number out of range: 1e400)"},
        {R"({"x":{"k\u0000":[1e400]}})", R"(x.k\u0000[0] is a number out of range: 1e400)"},
        {R"({"line\nbreak\u001f\u007f":1e400})",
         R"(line\u000abreak\u001f\u007f is a number out of range: 1e400)"},
        {R"({"back\\slash":1e400})", R"(back\\slash is a number out of range: 1e400)"},
        {R"({"tiny":1e-400})", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // Every reading: the document, the check, a member reader and the body refusal.
        const std::vector<std::function<void()>> readings = {
            [&] { parseBoundedJson(c.text); },
            [&] { checkBoundedJson(c.text.begin(), c.text.end()); },
            [&] {
                JsonInput input(c.text.data(), c.text.size());
                readJsonMembers(input, {"pool_config"}, UnreadMembers::kKept);
            },
        };
        for (size_t i = 0; i < readings.size(); ++i) {
            SCOPED_TRACE(i);
            if (c.message.empty()) {
                EXPECT_NO_THROW(readings[i]());
                continue;
            }
            try {
                readings[i]();
                ADD_FAILURE() << "not refused";
            } catch (const nlohmann::json::out_of_range& refused) {
                EXPECT_EQ(std::string(refused.what()), c.message);
                EXPECT_EQ(refused.id, 406);
            }
        }
        EXPECT_EQ(jsonBodyRefusal(c.text, "Invalid JSON"),
                  c.message.empty() ? "Invalid JSON" : c.message);
    }
}

// The place of a number is kept for every level the nesting limit lets a document open, names
// and element places alike.
TEST(BoundedJson, PlacesAreNamedAsDeepAsTheNestingLimit) {
    std::string named;
    std::string named_place;
    std::string listed;
    std::string listed_place;
    for (int level = 0; level < kMaxJsonNestingDepth; ++level) {
        named += R"({"n":)";
        named_place += level == 0 ? "n" : ".n";
        listed += "[0,";
        listed_place += "[1]";
    }
    named += "1e400" + std::string(kMaxJsonNestingDepth, '}');
    listed += "1e400" + std::string(kMaxJsonNestingDepth, ']');
    const std::pair<std::string, std::string> cases[] = {{named, named_place},
                                                         {listed, listed_place}};
    for (const auto& [text, place] : cases) {
        SCOPED_TRACE(place);
        EXPECT_EQ(jsonBodyRefusal(text, "Invalid JSON"),
                  place + " is a number out of range: 1e400");
    }
}

TEST(JsonRewrite, WritesWhatTheDocumentsDumpWrites) {
    const std::string cases[] = {
        "1",
        "-12",
        "18446744073709551615",
        "2.5",
        "1E2",
        "-0.0",
        R"("caf\u00e9 \"q\" \n \u0001 /")",
        "null",
        "true",
        "[]",
        "{}",
        R"( [ 1 , [ ] , { } , [ [ [ [ [ 1 ] ] ] ] ] ] )",
        R"({"a":{"b":{"c":{"d":{"e":[1,{"f":2}]}}}},"g":[],"h":{}})",
        R"({"a":[{"b":"x"},{"c":[true,false,null]}],"z":1.25})",
    };
    for (const std::string& text : cases) {
        SCOPED_TRACE(text);
        const nlohmann::json document = nlohmann::json::parse(text);
        EXPECT_EQ(compactBoundedJson(text), document.dump());
        EXPECT_EQ(rewriteBoundedJson(text, 2, 100), document.dump(2));
        // Below the levels, compact: as the library writes a nested document on one line.
        const std::string two_levels = rewriteBoundedJson(text, 2, 2);
        EXPECT_EQ(nlohmann::json::parse(two_levels), document);
    }
    EXPECT_EQ(rewriteBoundedJson(R"({"a":{"b":{"c":[1]}},"d":[]})", 2, 2),
              "{\n  \"a\": {\n    \"b\": {\"c\":[1]}\n  },\n  \"d\": []\n}");
    // Members stay as sent: in their order, every one of them.
    EXPECT_EQ(compactBoundedJson(R"({ "b" : 1, "a" : 2, "b" : 3 })"), R"({"b":1,"a":2,"b":3})");
}

// As the parser refuses it: with its message, but a number out of range with the bounded
// parsers' own, which names its place.
TEST(JsonRewrite, RefusesWhatTheParserRefusesWithItsMessage) {
    const std::string cases[] = {"",      "{not json", "[1,]",     "[1] 2",
                                 "1e400", "\"\xff\"",  "{\"a\" 1}"};
    for (const std::string& text : cases) {
        SCOPED_TRACE(text);
        std::string expected;
        try {
            const nlohmann::json parsed = nlohmann::json::parse(text);
            (void)parsed;
        } catch (const nlohmann::json::out_of_range&) {
            expected = "Number out of range: " + text;
        } catch (const nlohmann::json::exception& e) {
            expected = e.what();
        }
        ASSERT_FALSE(expected.empty());
        try {
            (void)compactBoundedJson(text);
            ADD_FAILURE() << "written";
        } catch (const nlohmann::json::exception& e) {
            EXPECT_EQ(e.what(), expected);
        }
    }
    EXPECT_THROW(compactBoundedJson(nestedArrays(kMaxJsonNestingDepth + 1)), JsonNestingTooDeep);
}

}  // namespace
}  // namespace korvax::data
