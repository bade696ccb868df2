/*
 * Matches fixed keyword tables against issue texts and build logs and collects the canned findings
 * and suggestions of every rule that hits. Both entry points walk their tables in order through
 * one matcher, so table order decides the order of the output and, for issues, which priority
 * stands. The text is folded to lower case byte by byte during the comparison, so each keyword in
 * the tables must be written in lower case. The tables are constant and nothing is kept between
 * calls.
 */
#include "agents/devtools_analysis.h"

#include <algorithm>
#include <cstring>
#include <initializer_list>

namespace korvax::data {

namespace {

// One keyword rule: it hits when any keyword is a substring of the lowered text.
struct KeywordRule {
    // A list refers to an array that lives as long as the rule its braces initialise, so rules
    // belong in the namespace-scope tables; a copy of a local rule would dangle.
    std::initializer_list<const char*> keywords;
    const char* finding;  // the label or issue the rule appends
    std::initializer_list<const char*> suggestions;
};

// kNone leaves the priority as earlier rules set it, so "crash in new feature" stays P2.
enum class PriorityEffect { kNone, kP2, kP1 };

struct LabelRule {
    KeywordRule rule;
    PriorityEffect effect;
};

// A later hit overwrites the priority of an earlier one, so the P1 rule must stay below the P2
// rule: "crash after injection" goes P3, P2, P1.
const LabelRule kLabelRules[] = {
    {{{"crash", "error", "fail"}, "bug", {}}, PriorityEffect::kP2},
    {{{"security", "vulnerability", "injection"}, "security", {}}, PriorityEffect::kP1},
    {{{"feature", "request", "add"}, "enhancement", {}}, PriorityEffect::kNone},
    {{{"doc", "readme"}, "documentation", {}}, PriorityEffect::kNone},
    {{{"slow", "performance"}, "performance", {}}, PriorityEffect::kNone},
    {{{"ui", "button", "display"}, "ui", {}}, PriorityEffect::kNone},
};
constexpr const char* kUntriagedLabel = "needs-triage";
constexpr const char* kDefaultPriority = "P3";

// These rules have no finding; building a std::string from the null pointer would be undefined, so
// only their suggestions may be read.
const KeywordRule kIssueSuggestionRules[] = {
    {{"crash"},
     nullptr,
     {"Add error handling around the crash location", "Check for null pointer dereferences"}},
    {{"login"}, nullptr, {"Review authentication flow", "Check session management"}},
};

const KeywordRule kLogRules[] = {
    {{"npm err", "yarn error"},
     "Package installation failed",
     {"Check package.json for version conflicts",
      "Try clearing npm cache: npm cache clean --force"}},
    {{"test failed", "assertion"}, "Test failures detected", {"Review failing test cases"}},
    {{"timeout"}, "Build timeout", {"Increase timeout limit or optimize slow steps"}},
    {{"permission denied"}, "Permission error", {"Check file permissions and user context"}},
};

char lowerAsciiLetter(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Whether the lowercase `keyword` is a substring of `text` with only "A".."Z" lowered: the text is
// read where it is, never copied lowered (an issue or log may be megabytes long).
bool holdsLowered(const std::string& text, const char* keyword) {
    const char* keyword_end = keyword + std::strlen(keyword);
    return std::search(text.begin(), text.end(), keyword, keyword_end, [](char from_text, char k) {
               return lowerAsciiLetter(from_text) == k;
           }) != text.end();
}

bool hits(const KeywordRule& rule, const std::string& text) {
    for (const char* keyword : rule.keywords) {
        if (holdsLowered(text, keyword)) {
            return true;
        }
    }
    return false;
}

void appendSuggestions(const KeywordRule& rule, std::vector<std::string>& suggestions) {
    suggestions.insert(suggestions.end(), rule.suggestions.begin(), rule.suggestions.end());
}

}  // namespace

std::string asciiLower(const std::string& text) {
    std::string lowered = text;
    for (char& c : lowered) {
        c = lowerAsciiLetter(c);
    }
    return lowered;
}

IssueTriage triageIssueText(const std::string& issue_text) {
    IssueTriage triage;
    triage.priority = kDefaultPriority;
    for (const LabelRule& label : kLabelRules) {
        if (!hits(label.rule, issue_text)) {
            continue;
        }
        triage.labels.emplace_back(label.rule.finding);
        if (label.effect == PriorityEffect::kP2) {
            triage.priority = "P2";
        } else if (label.effect == PriorityEffect::kP1) {
            triage.priority = "P1";
        }
    }
    if (triage.labels.empty()) {
        // Added only when no rule hit, which keeps the labels from ever being empty.
        triage.labels.emplace_back(kUntriagedLabel);
    }
    for (const KeywordRule& rule : kIssueSuggestionRules) {
        if (hits(rule, issue_text)) {
            appendSuggestions(rule, triage.suggestions);
        }
    }
    return triage;
}

BuildLogAnalysis analyzeBuildLog(const std::string& log) {
    BuildLogAnalysis analysis;
    // Every rule is tried, not just the first hit: a log with "npm ERR!" and "Timeout" yields two
    // issues and three suggestions.
    for (const KeywordRule& rule : kLogRules) {
        if (hits(rule, log)) {
            analysis.issues.emplace_back(rule.finding);
            appendSuggestions(rule, analysis.suggestions);
        }
    }
    return analysis;
}

}  // namespace korvax::data
