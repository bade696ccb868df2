#include "common/bounded_json.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace korvax::data {
namespace {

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

}  // namespace
}  // namespace korvax::data
