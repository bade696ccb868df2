#pragma once

// Keyword readings of issue reports and build logs. Pure functions: no state, no I/O, safe on
// any thread.

#include <string>
#include <vector>

namespace korvax::data {

// The reading of one issue text: labels (never empty, none twice), a priority "P1".."P3" and
// canned repair suggestions.
struct IssueTriage {
    std::vector<std::string> labels;
    std::string priority;
    std::vector<std::string> suggestions;
};

// Applies the fixed label, priority and suggestion rules to `issue_text`. Keywords are plain
// substrings of the text with only "A".."Z" lowered (no word boundaries: "build" holds "ui").
IssueTriage triageIssueText(const std::string& issue_text);

// The reading of one build log: the problems found, in rule order, and what to try.
struct BuildLogAnalysis {
    std::vector<std::string> issues;
    std::vector<std::string> suggestions;
};

// Applies the fixed log rules to `log` (lowered as triageIssueText lowers).
BuildLogAnalysis analyzeBuildLog(const std::string& log);

// Lower-cases "A".."Z" only, byte by byte; every other byte (UTF-8 included) stays as it is.
std::string asciiLower(const std::string& text);

}  // namespace korvax::data
