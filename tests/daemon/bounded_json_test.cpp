#include "common/bounded_json.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace korvax::data
