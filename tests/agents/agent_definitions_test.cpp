// Agent definitions: request bodies to statement parameters, stored rows back to JSON.

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agents/agent_definitions.h"

using json = nlohmann::json;
using korvax::data::AgentRow;
using korvax::data::definitionId;
using korvax::data::definitionParameters;
using korvax::data::definitionToJson;
using korvax::data::DefinitionUse;

namespace {

TEST(AgentDefinitions, AbsentKeysTakeTheDefaultsOfTheirRoute) {
    const json empty = json::object();
    EXPECT_EQ(definitionParameters(empty, DefinitionUse::kSeed, "b"),
              (std::vector<std::string>{"b", "b", "1.0.0", "", "", "[]", "", "", "-1.000000",
                                        "core", "", "[]", "builtin", "system"}));
    EXPECT_EQ(definitionParameters(empty, DefinitionUse::kCreate, "x"),
              (std::vector<std::string>{"x", "x", "1.0.0", "", "", "[]", "", "", "-1.000000",
                                        "custom", "", "[]", "user", "user"}));
    EXPECT_EQ(definitionParameters(empty, DefinitionUse::kUpdate, "x"),
              (std::vector<std::string>{"x", "1.0.0", "", "", "[]", "", "", "-1.000000", "custom",
                                        "", "[]", "user", "x"}));
}

TEST(AgentDefinitions, PresentKeysAreTakenAsTheirTextForms) {
    const json body = json::parse(R"({"name":"N","version":"2","description":"d",
        "system_prompt":"p","allowed_tools":["read","write"],"icon":"i","color":"c",
        "temperature":0.7,"role":"r","category":"k","tags":"x","scope":"s","created_by":"me"})");
    EXPECT_EQ(definitionParameters(body, DefinitionUse::kCreate, "x"),
              (std::vector<std::string>{"x", "N", "2", "d", "p", R"(["read","write"])", "i", "c",
                                        "0.700000", "r", "k", R"("x")", "s", "me"}));
}

TEST(AgentDefinitions, ValuesOfTheWrongTypeAreTypeErrors) {
    for (const char* body : {R"({"name":5})", R"({"scope":null})", R"({"temperature":"hot"})",
                             R"({"temperature":true})", "[1]", "\"text\"", "null"}) {
        SCOPED_TRACE(body);
        EXPECT_THROW(definitionParameters(json::parse(body), DefinitionUse::kUpdate, "x"),
                     json::type_error);
    }
    EXPECT_THROW(definitionId(json::parse(R"({"id":1})")), json::type_error);
    EXPECT_THROW(definitionId(json::parse(R"("a")")), json::type_error);
    EXPECT_EQ(definitionId(json::parse(R"({"name":"n"})")), "");
}

TEST(AgentDefinitions, RowsComeBackAsStored) {
    struct Case {
        const char* what;
        AgentRow row;
        json expected;
    };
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
    EXPECT_EQ(definitionToJson({{"temperature", "0.7"}}).dump(), R"({"temperature":0.7})");
}

}  // namespace
