/*
 * Gives the forge enumerations their fixed texts and fills labels, owners and repositories from
 * JSON replies. Each fromJson starts from a default record, returns it unchanged for a non-object,
 * and then overwrites field by field through readInto, which skips absent and null keys. Because
 * later reads overwrite earlier ones, the order of the lines decides which key wins where forges
 * use different names for the same thing. Ids are kept as text, whether the forge sends numbers or
 * strings.
 */
#include "git/forges/forge_types.h"

namespace korvax::git {

namespace {

using json = nlohmann::json;

// The member `key` of `object` when it is present and not null (a forge's null means "not
// given"), else nullptr.
const json* member(const json& object, const char* key) {
    const auto found = object.find(key);
    return found == object.end() || found->is_null() ? nullptr : &*found;
}

// A skipped key leaves `out` as it was, which lets several calls share one target. A present value
// that cannot be converted to T throws, and the record being built is lost.
template <typename T>
void readInto(const json& object, const char* key, T& out) {
    if (const json* value = member(object, key)) {
        out = value->get<T>();
    }
}

void readIdInto(const json& object, std::string& out) {
    if (const json* value = member(object, "id")) {
        out = readForgeId(*value);
    }
}

}  // namespace

// The number 12345678901 becomes "12345678901"; a 32-bit read could not hold it. Strings pass
// through unchanged, with no check that they contain digits.
std::string readForgeId(const json& value) {
    if (value.is_string()) {
        return value.get<std::string>();
    }
    if (!value.is_number()) {
        // Raises the JSON library's own type error, naming what the value is.
        return value.get<std::string>();
    }
    return std::to_string(value.get<int64_t>());
}

// The switch has no default, so a compiler can warn when a new enumerator lacks a text. "unknown"
// is reached only by a value outside the listed ones.
std::string forgeTypeText(ForgeType type) {
    switch (type) {
        case ForgeType::Gitea:
            return "gitea";
        case ForgeType::GitLab:
            return "gitlab";
        case ForgeType::GitHub:
            return "github";
        case ForgeType::Bitbucket:
            return "bitbucket";
        case ForgeType::Custom:
            return "custom";
    }
    return "unknown";
}

// None leaves the switch and shares the final return with values outside the enumeration, so both
// read "none".
std::string forgeAuthTypeText(ForgeAuthType type) {
    switch (type) {
        case ForgeAuthType::Token:
            return "token";
        case ForgeAuthType::OAuth:
            return "oauth";
        case ForgeAuthType::Ssh:
            return "ssh";
        case ForgeAuthType::Basic:
            return "basic";
        case ForgeAuthType::None:
            break;
    }
    return "none";
}

// The empty text marks an event without a name. Code that lists or looks up events tests for it,
// so a real event must not return it.
std::string webhookEventText(WebhookEvent event) {
    switch (event) {
        case WebhookEvent::Push:
            return "push";
        case WebhookEvent::PullRequest:
            return "pull_request";
        case WebhookEvent::Issues:
            return "issues";
        case WebhookEvent::IssueComment:
            return "issue_comment";
        case WebhookEvent::Create:
            return "create";
        case WebhookEvent::Delete:
            return "delete";
        case WebhookEvent::Release:
            return "release";
        case WebhookEvent::Unnamed:
            break;
    }
    return "";
}

Label Label::fromJson(const json& json) {
    Label label;
    if (!json.is_object()) {
        return label;
    }
    readIdInto(json, label.id);
    readInto(json, "name", label.name);
    readInto(json, "color", label.color);
    readInto(json, "description", label.description);
    return label;
}

RepoOwner RepoOwner::fromJson(const json& json) {
    RepoOwner owner;
    if (!json.is_object()) {
        return owner;
    }
    readIdInto(json, owner.id);
    readInto(json, "username", owner.username);
    // Read after "username" so that "login" wins when both are sent; with only one of them
    // present, that one is used.
    readInto(json, "login", owner.username);
    readInto(json, "name", owner.name);
    readInto(json, "email", owner.email);
    readInto(json, "avatar_url", owner.avatar_url);
    readInto(json, "is_organization", owner.is_organization);
    // "type" overrides the flag read just before, in both directions: "User" sets it to false even
    // after a true. Comparing the JSON value directly means that a type that is not a string gives
    // false and does not throw. The full type name is needed because the parameter `json` hides
    // the alias.
    if (const nlohmann::json* type = member(json, "type")) {
        owner.is_organization = *type == "Organization";
    }
    return owner;
}

Repository Repository::fromJson(const json& json) {
    Repository repository;
    if (!json.is_object()) {
        return repository;
    }
    readIdInto(json, repository.id);
    readInto(json, "name", repository.name);
    readInto(json, "full_name", repository.full_name);
    readInto(json, "description", repository.description);
    // An owner that is present but not an object yields a default RepoOwner, not an error.
    if (const nlohmann::json* owner = member(json, "owner")) {
        repository.owner = RepoOwner::fromJson(*owner);
    }
    if (const nlohmann::json* is_private = member(json, "private")) {
        repository.visibility =
            is_private->get<bool>() ? RepoVisibility::Private : RepoVisibility::Public;
    }
    // Runs after "private" because it can say more: with private true and visibility "internal"
    // the result is Internal. A text it does not know becomes Private, so an unfamiliar level is
    // not shown as public.
    if (const nlohmann::json* visibility = member(json, "visibility")) {
        const std::string text = visibility->get<std::string>();
        repository.visibility = text == "public"     ? RepoVisibility::Public
                                : text == "internal" ? RepoVisibility::Internal
                                                     : RepoVisibility::Private;
    }
    readInto(json, "default_branch", repository.default_branch);
    readInto(json, "clone_url", repository.clone_url);
    readInto(json, "ssh_url", repository.ssh_url);
    readInto(json, "html_url", repository.html_url);
    readInto(json, "language", repository.language);
    readInto(json, "size", repository.size);
    // Two names for one count, and the later line wins: stargazers_count 5 with stars_count 7
    // gives 7. In the same way "forks" overrides "forks_count" below.
    readInto(json, "stargazers_count", repository.stars_count);
    readInto(json, "stars_count", repository.stars_count);
    readInto(json, "forks_count", repository.forks_count);
    readInto(json, "forks", repository.forks_count);
    readInto(json, "open_issues_count", repository.open_issues_count);
    readInto(json, "fork", repository.fork);
    readInto(json, "mirror", repository.mirror);
    readInto(json, "archived", repository.archived);
    readInto(json, "has_issues", repository.has_issues);
    readInto(json, "has_wiki", repository.has_wiki);
    readInto(json, "topics", repository.topics);
    return repository;
}

}  // namespace korvax::git
