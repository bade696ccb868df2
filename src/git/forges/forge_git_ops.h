#pragma once

// Clone, pull and push of a forge client's working copies through the git runner. The token of
// an HTTPS forge reaches git only through the runner's askpass helper.

#include <string>

#include "git/forges/forge_config.h"
#include "git/forges/forge_types.h"

namespace korvax::git {

// The user name of HTTPS credentials: "oauth2" (Gitea, GitLab) or "x-access-token" (GitHub).
// `user`, ":" and the token; "" without a token.
std::string forgeGitCredentials(const ForgeConfig& config, const std::string& user);

// `clone_url` into `local_path` (relative paths are relative to the process's directory).
// branch "" reports "main"; depth only when shallow.
CloneResult forgeClone(const ForgeConfig& config, const std::string& user,
                       const std::string& clone_url, const std::string& local_path,
                       const std::string& branch, bool shallow, int depth,
                       const ProgressCallback& progress);
// "pull" in `local_path`; with report_branch the current branch is read into `branch`.
CloneResult forgePull(const ForgeConfig& config, const std::string& user,
                      const std::string& local_path, bool report_branch,
                      const ProgressCallback& progress);
// "push", or "push origin <branch>" when a branch is given.
CloneResult forgePush(const ForgeConfig& config, const std::string& user,
                      const std::string& local_path, const std::string& branch,
                      const ProgressCallback& progress);

}  // namespace korvax::git
