// The request document as its handler reads it: blank runs passed over, bytes that are not UTF-8
// refused or replaced as the handler asks.

#include "daemon/request_document.h"

#include <exception>
#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "../common/long_json_strings.h"
#include "../common/parser_refusal.h"
#include "common/bounded_json.h"

namespace korvax::data {
namespace {

using json = nlohmann::json;

TEST(RequestDocument, LongBlankRunsReadAsTheSameDocument) {
    // Runs of blanks between tokens are cut short for the parser (which would otherwise keep a
    // copy of them); blanks inside strings, and every document, stay as sent.
    const std::string run(100000, ' ');
    const std::string lines(5000, '\n');
    struct Case {
        std::string body;
        json expected;
    };
    const std::vector<Case> cases = {
        {"[" + run + "1]", json::array({1})},
        {run + "{\"a\":" + lines + "[{}," + run + "{}]}" + run,
         json{{"a", {json::object(), json::object()}}}},
        {"{\"s\":\"" + run + "\\\"" + run + "\"}", json{{"s", run + "\"" + run}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body.size());
        EXPECT_EQ(parseRequestBody(c.body, {}), c.expected);
    }
    EXPECT_THROW(parseRequestBody("[1," + run + "]", {}), json::parse_error);
}

TEST(RequestDocument, BodiesAreParsedAsTheHandlerAsks) {
    const std::string invalid = "{\"q\":\"a\xFF\"}";
    EXPECT_THROW(requestJson(invalid), json::parse_error);
    EXPECT_EQ(requestJson(invalid, {BodyBytes::kReplaceInvalid}).at("q"), "a?");
    EXPECT_TRUE(requestJsonOrDiscarded(invalid).is_discarded());
    const std::string deep =
        std::string(kMaxJsonNestingDepth + 1, '[') + std::string(kMaxJsonNestingDepth + 1, ']');
    EXPECT_THROW(requestJson(deep), JsonNestingTooDeep);
    // About 2 MiB of small numbers, more than 20 times its text once parsed: taken whole (the
    // request's memory account bounds it, not a multiple of its text).
    std::string numbers = "[1";
    for (int i = 0; i < 1000 * 1000; ++i) {
        numbers += ",1";
    }
    numbers += "]";
    EXPECT_EQ(requestJson(numbers).size(), 1000u * 1000u + 1u);
}

// Long strings of a body in memory are read beside the parser: each reader gives what it gives
// with the parser reading them (the members read, a string of every content at and about the
// size, a name), and a text refused inside such a string or after one is refused with the
// parser's own message, its place in the text included.
TEST(RequestDocument, LongStringsOfABodyReadAsTheParserReadsThem) {
    const std::set<std::string> read = {"doc", "z"};
    for (const auto& [before, after] : std::vector<std::pair<std::string, std::string>>{
             {"", ""}, {R"({"z":1,"doc":)", R"(,"a":[1]})"}, {"[[", "]]"}}) {
        for (const std::string& text : longJsonStringTexts(before, after)) {
            SCOPED_TRACE(text.substr(0, 40) + " ... " + text.substr(text.size() - 40));
            const std::string refusal = parserRefusalOf(text);
            const std::vector<std::pair<const char*, std::function<void()>>> readers = {
                {"members",
                 [&] {
                     const json members = requestMembers(text, read, UnreadMembers::kDropped).read;
                     const json parsed = parseBoundedJson(text);
                     json expected = parsed.is_object() ? json::object() : parsed;
                     for (const std::string& name : read) {
                         if (parsed.is_object() && parsed.contains(name)) {
                             expected[name] = parsed.at(name);
                         }
                     }
                     EXPECT_TRUE(members == expected);
                 }},
                {"check", [&] { checkRequestJson(text); }},
            };
            for (const auto& [what, run] : readers) {
                SCOPED_TRACE(what);
                std::string refused;
                try {
                    run();
                } catch (const std::exception& e) {
                    refused = e.what();
                }
                EXPECT_EQ(refused, refusal);
            }
        }
    }
}

}  // namespace
}  // namespace korvax::data
