// The keyword rules of issue triage and build-log analysis, case by case.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agents/devtools_analysis.h"

namespace korvax::data {
namespace {

using Texts = std::vector<std::string>;

// Table-driven checks of the keyword matching in triageIssueText and analyzeBuildLog and of the
// lower-casing in asciiLower. Each table row pairs one input text with the full expected result,
// and the string lists are compared whole, so a missing, extra or reordered entry fails the row.
// The two suggestion lists here are shared by several triage rows.
const Texts kCrashSuggestions = {"Add error handling around the crash location",
                                 "Check for null pointer dereferences"};
const Texts kLoginSuggestions = {"Review authentication flow", "Check session management"};

TEST(IssueTriage, LabelsPriorityAndSuggestionsFollowTheKeywordRules) {
    struct Case {
        std::string text;
        Texts labels;
        std::string priority;
        Texts suggestions;
    };
    // When both rules match, the crash suggestions come before the login ones, so "crash at LOGIN"
    // expects four entries in that order.
    Texts crash_and_login = kCrashSuggestions;
    crash_and_login.insert(crash_and_login.end(), kLoginSuggestions.begin(),
                           kLoginSuggestions.end());
    // Labels and suggestions are matched separately: "SQL injection on login page" gets login
    // suggestions but no bug label, and "log in" with a blank does not count as "login". Security
    // outranks bug, so "Security crash" is P1.
    const Case cases[] = {
        {"", {"needs-triage"}, "P3", {}},
        {"The app CRASHES when I log in", {"bug"}, "P2", kCrashSuggestions},
        // Substrings, no word boundaries: "build" holds "ui", "docker" holds "doc".
        {"Build fails", {"bug", "ui"}, "P2", {}},
        {"Update docker image", {"documentation"}, "P3", {}},
        {"SQL injection on login page", {"security"}, "P1", kLoginSuggestions},
        {"Security crash", {"bug", "security"}, "P1", kCrashSuggestions},
        {"Add dark mode", {"enhancement"}, "P3", {}},
        {"Performance is slow", {"performance"}, "P3", {}},
        {"crash at LOGIN", {"bug"}, "P2", crash_and_login},
        {"Zeile ÄNDERN öffnen", {"needs-triage"}, "P3", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const IssueTriage triage = triageIssueText(c.text);
        EXPECT_EQ(triage.labels, c.labels);
        EXPECT_EQ(triage.priority, c.priority);
        EXPECT_EQ(triage.suggestions, c.suggestions);
    }
}

TEST(BuildLogAnalysis, IssuesFollowRuleOrderEachOnce) {
    struct Case {
        std::string log;
        Texts issues;
        Texts suggestions;
    };
    // Order comes from the rules, not the log: the timeout stands first in "Connection
    // timeout\nAssertionError: x" but is reported second.
    const Case cases[] = {
        {"npm ERR! code ERESOLVE",
         {"Package installation failed"},
         {"Check package.json for version conflicts",
          "Try clearing npm cache: npm cache clean --force"}},
        {"Connection timeout\nAssertionError: x",
         {"Test failures detected", "Build timeout"},
         {"Review failing test cases", "Increase timeout limit or optimize slow steps"}},
        {"test failed; TEST FAILED again",
         {"Test failures detected"},
         {"Review failing test cases"}},
        {"cp: Permission Denied",
         {"Permission error"},
         {"Check file permissions and user context"}},
        {"timed out", {}, {}},
        {"npm  err (two blanks)", {}, {}},
        {"", {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.log);
        const BuildLogAnalysis analysis = analyzeBuildLog(c.log);
        EXPECT_EQ(analysis.issues, c.issues);
        EXPECT_EQ(analysis.suggestions, c.suggestions);
    }
}

TEST(AsciiLower, ChangesOnlyAsciiCapitals) {
    // The characters @ [ ` { sit just outside the ranges A-Z and a-z, so an off-by-one bound shows
    // here. C3 84 is the UTF-8 form of Ä and must pass through untouched.
    EXPECT_EQ(asciiLower("AbZ\xC3\x84\xFF@[`{"), "abz\xC3\x84\xFF@[`{");
}

}  // namespace
}  // namespace korvax::data
