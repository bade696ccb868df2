#pragma once

// The registry of configured forges: the forge list with its default, one live client per forge
// id, lookups by id, alias and short reference ("alias:owner/repo"), and the forges file.
//
// Clients are handed out in shared ownership: a client that a removal or a reload drops from the
// registry lives on for as long as a caller still holds it. The registry's lock guards the
// registry, not the clients: a client serves one thread at a time (see GitForge).

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "git/forges/forge_config.h"
#include "git/forges/git_forge.h"

namespace korvax::git {

class GitForgeManager {
  public:
    // Starts empty: no forges, no default, no clients.
    GitForgeManager() = default;
    GitForgeManager(const GitForgeManager&) = delete;
    GitForgeManager& operator=(const GitForgeManager&) = delete;

    // The client registered under `id`, or null.
    std::shared_ptr<GitForge> getForge(const std::string& id);
    // The client of the first forge (in list order) whose alias is exactly `alias`; null when
    // none has it or that forge has no client.
    std::shared_ptr<GitForge> getForgeByAlias(const std::string& alias);
    // The client of the default forge; null when there is none.
    std::shared_ptr<GitForge> getDefaultForge();
    // False (default kept) when no configured forge has `id`.
    bool setDefaultForge(const std::string& id);
    // (client, owner, repo) of a short reference: "alias:owner/repo" (the alias tried as an
    // alias, then as a forge id) or "owner/repo" (the default forge). (null, "", "") when the
    // path has no "/"; the client may be null while owner and repo are filled.
    std::tuple<std::shared_ptr<GitForge>, std::string, std::string> resolveUrl(
        const std::string& url);
    // The configured forges in list order, credentials included.
    std::vector<ForgeConfig> listForges() const;
    // Adds a forge and its client. False for an id already configured or a configuration that
    // gets no client (bitbucket, custom). The first forge becomes the default.
    bool addForge(const ForgeConfig& config);
    // Removes every forge with `id` and its client; the default moves to the first remaining
    // forge. False when no forge has `id`.
    bool removeForge(const std::string& id);
    // Writes the forge list and default to the forges file at `path`.
    bool saveConfig(const std::string& path);
    // Replaces everything with the forges file at `path` and makes a client per forge (a later
    // forge of one id replacing an earlier client). True when the file held at least one forge.
    bool loadConfig(const std::string& path);

  private:
    // Guards config_ and clients_. Re-entrant: lookups call getForge while holding it.
    mutable std::recursive_mutex mutex_;
    ForgesConfig config_;
    std::map<std::string, std::shared_ptr<GitForge>> clients_;
};

}  // namespace korvax::git
