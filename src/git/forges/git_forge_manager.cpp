/*
 * Keeps the configured forges and their live clients under one mutex. config_ holds the list and
 * the default's id, clients_ maps an id to its client; adding, removing and loading update both,
 * while lookups by alias or default first find an id in config_ and then go through getForge. An
 * entry whose client could not be made stays listed after a load but looks up as null.
 */
#include "git/forges/git_forge_manager.h"

#include <algorithm>

#include "common/shared_state_change.h"
#include "git/forges/git_forge_factory.h"

namespace korvax::git {

std::shared_ptr<GitForge> GitForgeManager::getForge(const std::string& id) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    const auto found = clients_.find(id);
    // The mutex covers the lookup, not later use of the client. Shared ownership keeps a client
    // alive for its holder after removeForge or loadConfig drops it from the map.
    return found == clients_.end() ? nullptr : found->second;
}

std::shared_ptr<GitForge> GitForgeManager::getForgeByAlias(const std::string& alias) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    for (const ForgeConfig& forge : config_.forges) {
        if (forge.alias == alias) {
            // getForge locks mutex_ again on this thread, which works only because the mutex is
            // recursive.
            return getForge(forge.id);
        }
    }
    return nullptr;
}

std::shared_ptr<GitForge> GitForgeManager::getDefaultForge() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (config_.default_forge_id.empty()) {
        return nullptr;
    }
    return getForge(config_.default_forge_id);
}

bool GitForgeManager::setDefaultForge(const std::string& id) {
    const korvax::data::SharedStateLock lock(mutex_);
    const bool known = std::any_of(config_.forges.begin(), config_.forges.end(),
                                   [&id](const ForgeConfig& forge) { return forge.id == id; });
    if (known) {
        config_.default_forge_id = id;
    }
    return known;
}

std::tuple<std::shared_ptr<GitForge>, std::string, std::string> GitForgeManager::resolveUrl(
    const std::string& url) {
    std::string alias;
    std::string path = url;
    // Only the first colon and the first slash after it split: "gh:team/app/x" gives alias "gh",
    // owner "team" and repo "app/x".
    const size_t colon = url.find(':');
    if (colon != std::string::npos) {
        alias = url.substr(0, colon);
        path = url.substr(colon + 1);
    }
    const size_t slash = path.find('/');
    if (slash == std::string::npos) {
        return {nullptr, "", ""};
    }
    std::string owner = path.substr(0, slash);
    std::string repo = path.substr(slash + 1);
    std::shared_ptr<GitForge> forge;
    if (!alias.empty()) {
        forge = getForgeByAlias(alias);
        // Also reached when the alias matched an entry without a client; the word is then tried as
        // an id.
        if (!forge) {
            forge = getForge(alias);
        }
    } else {
        forge = getDefaultForge();
    }
    // The forge can be null while owner and repo are filled, so callers must test it separately.
    return {forge, owner, repo};
}

std::vector<ForgeConfig> GitForgeManager::listForges() const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return config_.forges;
}

bool GitForgeManager::addForge(const ForgeConfig& config) {
    const korvax::data::SharedStateLock lock(mutex_);
    for (const ForgeConfig& forge : config_.forges) {
        if (forge.id == config.id) {
            return false;
        }
    }
    // Made before the list or map is touched, so a refused configuration leaves both unchanged.
    std::shared_ptr<GitForge> client = GitForgeFactory::create(config);
    if (!client) {
        return false;
    }
    config_.forges.push_back(config);
    clients_[config.id] = std::move(client);
    if (config_.forges.size() == 1) {
        config_.default_forge_id = config.id;
    }
    return true;
}

bool GitForgeManager::removeForge(const std::string& id) {
    const korvax::data::SharedStateLock lock(mutex_);
    auto& forges = config_.forges;
    const auto kept = std::remove_if(forges.begin(), forges.end(),
                                     [&id](const ForgeConfig& forge) { return forge.id == id; });
    if (kept == forges.end()) {
        return false;
    }
    forges.erase(kept, forges.end());
    clients_.erase(id);
    if (config_.default_forge_id == id) {
        // Read after the erase, so front() is a remaining forge.
        config_.default_forge_id = forges.empty() ? "" : forges.front().id;
    }
    return true;
}

bool GitForgeManager::saveConfig(const std::string& path) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return config_.saveToFile(path);
}

bool GitForgeManager::loadConfig(const std::string& path) {
    const korvax::data::SharedStateLock lock(mutex_);
    config_ = ForgesConfig::loadFromFile(path);
    clients_.clear();
    for (const ForgeConfig& forge : config_.forges) {
        std::shared_ptr<GitForge> client = GitForgeFactory::create(forge);
        if (client) {
            clients_[forge.id] = std::move(client);
        }
    }
    // True means entries were loaded, even if none of them got a client.
    return !config_.forges.empty();
}

}  // namespace korvax::git
