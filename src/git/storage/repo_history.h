#pragma once

// Readers of git's output for the repository manager. Each takes the whole output of one git
// command; a malformed line is skipped, never thrown.

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "git/forges/forge_types.h"
#include "git/storage/repo_records.h"

namespace korvax::data {

// Output of "branch -a --format=%(refname:short)|%(objectname:short)|%(HEAD)".
std::vector<korvax::git::Branch> parseBranches(const std::string& output);
// Output of "log --pretty=format:%H|%an|%ae|%at|%s": the subject keeps its own "|".
std::vector<korvax::git::Commit> parseCommits(const std::string& output);
// Output of "blame --porcelain": one object per content line ("sha", "line", and "author" and
// "timestamp" where git names the commit for the first time).
nlohmann::json parseBlame(const std::string& output);
// Output of "status --porcelain -b": the state named by the branch header line alone (file
// lines never count). Synced, Ahead, Behind or Diverged.
RepoSyncStatus parseSyncStatus(const std::string& output);

}  // namespace korvax::data
