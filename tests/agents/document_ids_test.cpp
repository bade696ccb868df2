// Document ids: which ids name a document, and drawing generated ids that are not taken.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agents/document_ids.h"

namespace {

using korvax::data::drawUnusedId;
using korvax::data::isUsableDocumentId;
using korvax::data::kMaxGeneratedIdDraws;

// An id is usable once one slash-separated component is something other than empty, "." or "..":
// "a/.." passes through its "a", while "./.." has nothing left.
TEST(DocumentIds, IdsMadeOnlyOfDotComponentsNameNoDocument) {
    struct Case {
        const char* id;
        bool usable;
    };
    const Case cases[] = {
        {"", false},    {".", false},   {"..", false}, {"./..", false}, {"../../.", false},
        {"/", false},   {"//", false},  {"./", false}, {"a", true},     {"...", true},
        {"../a", true}, {"a/..", true}, {".a", true},  {"a b", true},   {"x/", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(isUsableDocumentId(c.id), c.usable);
    }
}

TEST(DocumentIds, TakenDrawsAreDrawnAgainUntilTheBound) {
    std::vector<std::string> draws = {"data-aaa111111111", "data-bbb222222222",
                                      "data-ccc333333333"};
    size_t next = 0;
    // Counts every draw in next; the modulo wraps round the three values, so the second half can
    // draw up to the bound without leaving the vector.
    auto source = [&] { return draws[next++ % draws.size()]; };
    // The predicate returns true for a taken id and sees the prefix already joined to the draw.
    const auto id = drawUnusedId("skill-", source, [](const std::string& candidate) {
        return candidate != "skill-data-ccc333333333";
    });
    ASSERT_TRUE(id.has_value());
    EXPECT_EQ(*id, "skill-data-ccc333333333");
    EXPECT_EQ(next, 3u);

    next = 0;
    // With every candidate taken the result is empty, after exactly the bound's number of draws.
    EXPECT_FALSE(drawUnusedId("ws-", source, [](const std::string&) { return true; }));
    EXPECT_EQ(next, static_cast<size_t>(kMaxGeneratedIdDraws));
}

}  // namespace
