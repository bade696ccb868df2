#pragma once

// Makes forge clients: one of the right kind for a forge type or a whole configuration, or the
// one a short reference ("alias:owner/repo") names in a list of forges. Gitea, GitLab and GitHub
// have clients; bitbucket and custom have none. Every client made is the caller's.

#include <memory>
#include <string>

#include "git/forges/forge_config.h"
#include "git/forges/git_forge.h"

namespace korvax::git {

class GitForgeFactory {
  public:
    // A client holding the default configuration, not initialised; null for a type without a
    // client.
    static std::unique_ptr<GitForge> create(ForgeType type);
    // A client initialised with `config`; null for a type without a client, for a `url` or
    // `api_url` that is set but not an http or https URL, or when initialize refuses the
    // configuration.
    static std::unique_ptr<GitForge> create(const ForgeConfig& config);
    // With a colon: the first forge of `forges` whose alias, else whose id, is the text before
    // it; without: the default forge. Null when none matches or it has no client.
    static std::unique_ptr<GitForge> createFromUrl(const std::string& url,
                                                   const ForgesConfig& forges);
};

}  // namespace korvax::git
