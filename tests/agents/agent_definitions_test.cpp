// Agent definitions: request bodies to statement parameters, stored rows back to JSON.

#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agents/agent_definitions.h"

using json = nlohmann::json;
using korvax::data::AgentRow;
using korvax::data::definitionChanges;
using korvax::data::definitionId;
using korvax::data::definitionParameters;
using korvax::data::definitionToJson;
using korvax::data::definitionUpdateSql;
using korvax::data::DefinitionUse;
using korvax::data::isIsoDateTime;

namespace {

// The parameters come in a fixed order: id, name, version, description, system_prompt,
// allowed_tools, icon, color, temperature, role, category, tags, scope, created_by. The third
// argument fills the id and, when the body has no name, the name too. The two routes differ only
// in the defaults for role, scope and created_by.
TEST(AgentDefinitions, AbsentKeysTakeTheDefaultsOfTheirRoute) {
    const json empty = json::object();
    EXPECT_EQ(definitionParameters(empty, DefinitionUse::kSeed, "b"),
              (std::vector<std::string>{"b", "b", "1.0.0", "", "", "[]", "", "", "-1.000000",
                                        "core", "", "[]", "builtin", "system"}));
    EXPECT_EQ(definitionParameters(empty, DefinitionUse::kCreate, "x"),
              (std::vector<std::string>{"x", "x", "1.0.0", "", "", "[]", "", "", "-1.000000",
                                        "custom", "", "[]", "user", "user"}));
}

// The body lists tags before name, yet the changes come out as name, temperature, tags: the order
// is the function's own, not the body's. "id" and "scope" are dropped without an error, so an
// update can neither rename the key nor turn an agent into a builtin one.
TEST(AgentDefinitions, AnUpdateSetsOnlyTheNamedMembersAndNeverTheScope) {
    EXPECT_TRUE(definitionChanges(json::object()).empty());
    const auto changes = definitionChanges(
        json::parse(R"({"tags":["t"],"scope":"builtin","name":"N","temperature":0.5,"id":"y"})"));
    std::vector<std::string> columns;
    std::vector<std::string> texts;
    for (const auto& change : changes) {
        columns.push_back(change.column);
        texts.push_back(change.text);
    }
    EXPECT_EQ(columns, (std::vector<std::string>{"name", "temperature", "tags"}));
    EXPECT_EQ(texts, (std::vector<std::string>{"N", "0.500000", R"(["t"])"}));
    // Each change gives one placeholder in the same order, and the id takes the last one, so a
    // caller binds the change texts first and then the id. updated_at is set by SQLite itself and
    // takes no parameter.
    EXPECT_EQ(definitionUpdateSql(changes),
              "UPDATE agents SET name = ?, temperature = ?, tags = ?, updated_at = "
              "datetime('now') WHERE id = ?");
}

TEST(AgentDefinitions, TextsHoldingANulAreRefused) {
    // The explicit length keeps the NUL and the "b" in the string; built from the bare literal, it
    // would end after "a".
    const json body = json{{"name", std::string("a\0b", 3)}};
    EXPECT_THROW(definitionParameters(body, DefinitionUse::kCreate, "x"), std::invalid_argument);
    // The id arrives as its own argument and not through the body, so it needs the same check even
    // when the body is empty.
    EXPECT_THROW(definitionParameters(json::object(), DefinitionUse::kSeed, std::string("x\0y", 3)),
                 std::invalid_argument);
    EXPECT_THROW(definitionChanges(body), std::invalid_argument);
}

TEST(AgentDefinitions, IsoTimesAreMatchedByHandAtAnyLength) {
    struct Case {
        std::string text;
        bool iso;
    };
    // Minutes are required; seconds, a fraction, and "Z" or an offset with a colon are optional. A
    // dot needs at least one digit after it, and nothing may follow the zone. The 100000-digit
    // fractions are there because a recursive matcher, as std::regex often is, can run out of
    // stack on such input.
    const std::vector<Case> cases = {
        {"2026-01-02T10:00", true},
        {"2026-01-02T10:00:00", true},
        {"2026-01-02T10:00:00Z", true},
        {"2026-01-02T10:00:00.5+02:00", true},
        {"2026-01-02T10:00-01:30", true},
        {"2024-01-01T00:00:00." + std::string(100000, '1'), true},
        {"2024-01-01T00:00:00." + std::string(100000, '1') + "x", false},
        {"2026-01-02 10:00:00", false},
        {"2026-01-02", false},
        {"2026-01-02T10:00:00.", false},
        {"2026-01-02T10:00:00Zx", false},
        {"2026-01-02T10:00:00+0200", false},
        {"2026-1-02T10:00", false},
        {"", false},
    };
    for (const Case& c : cases) {
        // Cutting the text keeps a failure message readable for the two very long cases.
        SCOPED_TRACE(c.text.substr(0, 40));
        EXPECT_EQ(isIsoDateTime(c.text), c.iso);
    }
}

// Strings are passed on bare, while the two list columns hold JSON text: the string "x" given as
// tags becomes "x" with its quotes, which parses back to the same value. A temperature is written
// with six decimals, so 0.7 becomes 0.700000.
TEST(AgentDefinitions, PresentKeysAreTakenAsTheirTextForms) {
    const json body = json::parse(R"({"name":"N","version":"2","description":"d",
        "system_prompt":"p","allowed_tools":["read","write"],"icon":"i","color":"c",
        "temperature":0.7,"role":"r","category":"k","tags":"x","scope":"s","created_by":"me"})");
    EXPECT_EQ(definitionParameters(body, DefinitionUse::kCreate, "x"),
              (std::vector<std::string>{"x", "N", "2", "d", "p", R"(["read","write"])", "i", "c",
                                        "0.700000", "r", "k", R"("x")", "s", "me"}));
}

TEST(AgentDefinitions, ValuesOfTheWrongTypeAreTypeErrors) {
    // The first four bodies hold one member of the wrong type, and the last three are not objects
    // at all. A null counts as a wrong type, not as an absent key that would take its default.
    for (const char* body : {R"({"name":5})", R"({"scope":null})", R"({"temperature":"hot"})",
                             R"({"temperature":true})", "[1]", "\"text\"", "null"}) {
        SCOPED_TRACE(body);
        EXPECT_THROW(definitionParameters(json::parse(body), DefinitionUse::kCreate, "x"),
                     json::type_error);
        // The update check covers "scope" as well: a null scope throws here although a valid one
        // would be ignored.
        EXPECT_THROW(definitionChanges(json::parse(body)), json::type_error);
    }
    EXPECT_THROW(definitionId(json::parse(R"({"id":1})")), json::type_error);
    EXPECT_THROW(definitionId(json::parse(R"("a")")), json::type_error);
    // An absent id gives the empty string instead of an exception, so callers can tell a missing
    // id from a malformed one.
    EXPECT_EQ(definitionId(json::parse(R"({"name":"n"})")), "");
}

TEST(AgentDefinitions, RowsComeBackAsStored) {
    struct Case {
        const char* what;
        AgentRow row;
        json expected;
    };
    // Only the columns present in the row appear in the result; nothing is filled in. A
    // temperature that is no number, or too large for a double such as 1e999, falls back to -1.0,
    // the value also used for "no temperature".
    const Case cases[] = {
        {"lists parse",
         {{"allowed_tools", R"(["read"])"}, {"tags", "[]"}},
         json::parse(R"({"allowed_tools":["read"],"tags":[]})")},
        {"lists that do not parse stay text",
         {{"allowed_tools", "read,write"}, {"tags", ""}},
         json::parse(R"({"allowed_tools":"read,write","tags":""})")},
        {"temperature as stored", {{"temperature", "0.7"}}, json::parse(R"({"temperature":0.7})")},
        {"no temperature", {{"temperature", "-1.0"}}, json::parse(R"({"temperature":-1.0})")},
        {"temperature without a number",
         {{"temperature", "warm"}},
         json::parse(R"({"temperature":-1.0})")},
        {"temperature out of range",
         {{"temperature", "1e999"}},
         json::parse(R"({"temperature":-1.0})")},
        {"other columns are text",
         {{"name", "n"}, {"description", ""}},
         json::parse(R"({"description":"","name":"n"})")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(definitionToJson(c.row), c.expected);
    }
    // Comparing the printed text pins the short form: a value that had passed through a float
    // would print as 0.699999988079071 instead of 0.7.
    EXPECT_EQ(definitionToJson({{"temperature", "0.7"}}).dump(), R"({"temperature":0.7})");
}

}  // namespace
