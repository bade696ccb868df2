/*
 * Turns a configuration, or the prefix of a short reference, into an initialised client.
 * createFromUrl picks an entry from the list and hands it to the configuration overload of create,
 * which checks the addresses, has the type overload build a blank client and then initialises it.
 * Refused addresses, a type without a client and a failed initialize all come out as null, with no
 * reason given.
 */
#include "git/forges/git_forge_factory.h"

#include "common/curl_transfer.h"
#include "git/forges/gitea_forge.h"
#include "git/forges/github_forge.h"
#include "git/forges/gitlab_forge.h"

namespace korvax::git {

std::unique_ptr<GitForge> GitForgeFactory::create(ForgeType type) {
    switch (type) {
        case ForgeType::Gitea:
            return std::make_unique<GiteaForge>();
        case ForgeType::GitLab:
            return std::make_unique<GitLabForge>();
        case ForgeType::GitHub:
            return std::make_unique<GitHubForge>();
        case ForgeType::Bitbucket:
        case ForgeType::Custom:
            break;
    }
    return nullptr;
}

std::unique_ptr<GitForge> GitForgeFactory::create(const ForgeConfig& config) {
    // A forge is reached over http or https only: refused here, where every client is made.
    for (const std::string* url : {&config.url, &config.api_url}) {
        // An empty address passes: an unset api_url is derived from url and type when a request is
        // made.
        if (!url->empty() && !data::isHttpUrl(*url)) {
            return nullptr;
        }
    }
    std::unique_ptr<GitForge> forge = create(config.type);
    if (forge && !forge->initialize(config)) {
        return nullptr;
    }
    return forge;
}

std::unique_ptr<GitForge> GitForgeFactory::createFromUrl(const std::string& url,
                                                         const ForgesConfig& forges) {
    const ForgeConfig* chosen = nullptr;
    const size_t colon = url.find(':');
    if (colon != std::string::npos) {
        const std::string prefix = url.substr(0, colon);
        // One pass tests alias and id together, so list order decides when one forge's alias
        // equals another's id. An unmatched prefix gives null; the default forge is not tried.
        for (const ForgeConfig& forge : forges.forges) {
            if (forge.alias == prefix || forge.id == prefix) {
                chosen = &forge;
                break;
            }
        }
    } else if (!forges.default_forge_id.empty()) {
        for (const ForgeConfig& forge : forges.forges) {
            if (forge.id == forges.default_forge_id) {
                chosen = &forge;
                break;
            }
        }
    }
    return chosen == nullptr ? nullptr : create(*chosen);
}

}  // namespace korvax::git
