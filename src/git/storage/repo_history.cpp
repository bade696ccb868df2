/*
 * Turns the text output of git commands into branches, commits, blame entries and a sync state.
 * The functions hold no state between calls: each splits its input into lines and recognises a
 * line by its fields or its prefix. Branches and commits are read line by line independently,
 * whereas parseBlame collects an entry across several lines, and parseSyncStatus stops at the
 * first header line. The field counts and their order must match the format strings given to git.
 */
#include "git/storage/repo_history.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>

namespace korvax::data {

namespace {

// Length of a SHA-1 id in hexadecimal. parseBlame recognises the start of an entry by it.
constexpr std::size_t kObjectIdLength = 40;
constexpr int64_t kNanosPerSecond = 1000000000;
constexpr const char* kAuthorPrefix = "author ";
constexpr const char* kAuthorTimePrefix = "author-time ";

// Text ending in a newline yields a final empty item: "a\nb\n" gives "a", "b" and "", and empty
// text gives one empty item. Callers must therefore cope with empty lines.
std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t end = text.find('\n', start);
        const std::size_t stop = end == std::string::npos ? text.size() : end;
        lines.push_back(text.substr(start, stop - start));
        if (end == std::string::npos) {
            break;
        }
        start = end + 1;
    }
    return lines;
}

// At most `limit` fields; the last keeps every further separator.
std::vector<std::string> splitFields(const std::string& line, std::size_t limit) {
    std::vector<std::string> fields;
    std::size_t start = 0;
    // Stops one short of the limit so the rest of the line stays whole: with limit 5,
    // "h|n|e|1|a|b" gives "a|b" as the fifth field. At least one field is returned, even for an
    // empty line.
    while (fields.size() + 1 < limit) {
        const std::size_t bar = line.find('|', start);
        if (bar == std::string::npos) {
            break;
        }
        fields.push_back(line.substr(start, bar - start));
        start = bar + 1;
    }
    fields.push_back(line.substr(start));
    return fields;
}

// A decimal number with optional leading blanks; text after the digits is ignored.
std::optional<int64_t> readSeconds(const std::string& text) {
    const char* begin = text.c_str();
    char* end = nullptr;
    // strtoll sets errno on overflow but does not clear it on success, so a stale ERANGE would
    // make a good number look out of range.
    errno = 0;
    const long long value = std::strtoll(begin, &end, 10);
    if (end == begin || errno == ERANGE) {
        return std::nullopt;
    }
    return static_cast<int64_t>(value);
}

bool startsWith(const std::string& text, const char* prefix) {
    // Searching backwards from position 0 can match just there, so the rest of the line is not
    // scanned.
    return text.rfind(prefix, 0) == 0;
}

}  // namespace

std::vector<korvax::git::Branch> parseBranches(const std::string& output) {
    std::vector<korvax::git::Branch> branches;
    for (const std::string& line : splitLines(output)) {
        if (line.empty()) {
            continue;
        }
        std::vector<std::string> fields = splitFields(line, 3);
        // An empty third field is treated as absent. "main|1a2b3c4|*" gives a marked branch, while
        // "dev|1a2b3c4| " and "dev|1a2b3c4|" both give an unmarked one.
        if (fields.size() == 3 && fields[2].empty()) {
            fields.pop_back();
        }
        if (fields.size() < 2) {
            continue;
        }
        korvax::git::Branch branch;
        branch.name = fields[0];
        branch.commit_sha = fields[1];
        branch.is_default = fields.size() == 3 && fields[2] == "*";
        branches.push_back(branch);
    }
    return branches;
}

std::vector<korvax::git::Commit> parseCommits(const std::string& output) {
    std::vector<korvax::git::Commit> commits;
    for (const std::string& line : splitLines(output)) {
        if (line.empty()) {
            continue;
        }
        const std::vector<std::string> fields = splitFields(line, 5);
        if (fields.size() < 5) {
            continue;
        }
        const std::optional<int64_t> seconds = readSeconds(fields[3]);
        // The product with kNanosPerSecond must fit in int64_t, as signed overflow is undefined.
        // Up to 9223372036 seconds pass in either direction; a line beyond that is skipped.
        if (!seconds || *seconds > INT64_MAX / kNanosPerSecond ||
            *seconds < INT64_MIN / kNanosPerSecond) {
            continue;
        }
        korvax::git::Commit commit;
        commit.sha = fields[0];
        commit.author_name = fields[1];
        commit.author_email = fields[2];
        // The cast is needed because the tick of system_clock differs between platforms and may be
        // coarser than a nanosecond.
        commit.timestamp = std::chrono::system_clock::time_point(
            std::chrono::duration_cast<std::chrono::system_clock::duration>(
                std::chrono::nanoseconds(*seconds * kNanosPerSecond)));
        commit.message = fields[4];
        commits.push_back(commit);
    }
    return commits;
}

// Fills `entry` from a commit's header lines and closes it at the content line, which git starts
// with a tab. For a commit already described earlier git sends the id line without the author
// lines, so such an entry has just "sha" and "line".
nlohmann::json parseBlame(const std::string& output) {
    nlohmann::json result = nlohmann::json::array();
    nlohmann::json entry = nlohmann::json::object();
    for (const std::string& line : splitLines(output)) {
        // Tested first so that source text beginning with "author " or a 40-character word is
        // taken as content, its leading tab keeping it apart from the headers.
        if (!line.empty() && line[0] == '\t') {
            entry["line"] = line.substr(1);
            result.push_back(entry);
            entry = nlohmann::json::object();
        } else if (startsWith(line, kAuthorTimePrefix)) {
            if (const auto seconds = readSeconds(line.substr(std::strlen(kAuthorTimePrefix)))) {
                entry["timestamp"] = *seconds;
            }
        } else if (startsWith(line, kAuthorPrefix)) {
            entry["author"] = line.substr(std::strlen(kAuthorPrefix));
        } else if (line.substr(0, line.find(' ')).size() == kObjectIdLength) {
            if (!entry.empty()) {
                result.push_back(entry);
            }
            entry = {{"sha", line.substr(0, kObjectIdLength)}};
        }
    }
    return result;
}

RepoSyncStatus parseSyncStatus(const std::string& output) {
    for (const std::string& line : splitLines(output)) {
        if (!startsWith(line, "## ")) {
            continue;
        }
        // "## main...origin/main [ahead 1, behind 2]": only the final bracket counts, so a
        // branch named "ahead" changes nothing.
        bool ahead = false;
        bool behind = false;
        if (!line.empty() && line.back() == ']') {
            const std::size_t open = line.rfind(" [");
            if (open != std::string::npos) {
                // For "[ahead 1, behind 2]" this is "ahead 1, behind 2]": both words are found and
                // the state is Diverged. "[behind 3]" sets just `behind`.
                const std::string counts = line.substr(open + 2);
                ahead =
                    counts.rfind("ahead ", 0) == 0 || counts.find(", ahead ") != std::string::npos;
                behind = counts.find("behind ") != std::string::npos;
            }
        }
        if (ahead && behind) {
            return RepoSyncStatus::Diverged;
        }
        if (ahead) {
            return RepoSyncStatus::Ahead;
        }
        return behind ? RepoSyncStatus::Behind : RepoSyncStatus::Synced;
    }
    return RepoSyncStatus::Synced;
}

}  // namespace korvax::data
