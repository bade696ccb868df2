#pragma once

// The shared vocabulary of the forge clients: enumerations and the value records every client
// fills from its forge's replies. Records travel only inside the process (no JSON writers).

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace korvax::git {

enum class ForgeType { Gitea = 0, GitLab = 1, GitHub = 2, Bitbucket = 3, Custom = 4 };
enum class ForgeAuthType { None = 0, Token = 1, OAuth = 2, Ssh = 3, Basic = 4 };
enum class CloneProtocol { Https = 0, Ssh = 1 };
enum class RepoVisibility { Public = 0, Private = 1, Internal = 2 };
enum class IssueState { Open = 0, Closed = 1, All = 2 };
enum class MergeMethod { Merge = 0, Squash = 1, Rebase = 2 };
// Value 2 has no text: no client sends it and no reader produces it.
enum class WebhookEvent {
    Push = 0,
    PullRequest = 1,
    Unnamed = 2,
    Issues = 3,
    IssueComment = 4,
    Create = 5,
    Delete = 6,
    Release = 7
};

// The words by which the values meet the outside ("unknown" for a value outside ForgeType).
std::string forgeTypeText(ForgeType type);
std::string forgeAuthTypeText(ForgeAuthType type);
// Empty for WebhookEvent::Unnamed.
std::string webhookEventText(WebhookEvent event);

// Readers below share these rules: a non-object gives the defaults; an absent key, or one
// holding null, leaves its field at the default; any other value of the wrong JSON type throws
// the JSON library's type error. An "id" holding a number becomes its decimal text (a fraction
// cut off); a string is taken as it is.

struct Label {
    std::string id;
    std::string name;
    std::string color;
    std::string description;

    static Label fromJson(const nlohmann::json& json);
};

struct RepoOwner {
    std::string id;
    std::string username;  // the login name ("login" wins over "username")
    std::string name;      // display name
    std::string email;
    std::string avatar_url;
    bool is_organization = false;

    static RepoOwner fromJson(const nlohmann::json& json);
};

struct Repository {
    std::string id;
    std::string forge_id;  // ForgeConfig id of the client that read it; set by that client
    std::string name;
    std::string full_name;
    std::string description;
    RepoOwner owner;
    RepoVisibility visibility = RepoVisibility::Private;
    std::string default_branch = "main";
    std::string clone_url;
    std::string ssh_url;
    std::string html_url;
    std::string language;
    int64_t size = 0;
    int32_t stars_count = 0;
    int32_t forks_count = 0;
    int32_t open_issues_count = 0;
    bool fork = false;
    bool mirror = false;
    bool archived = false;
    bool has_issues = true;
    bool has_wiki = true;
    std::vector<std::string> topics;

    // forge_id stays empty.
    static Repository fromJson(const nlohmann::json& json);
};

struct Issue {
    std::string id;
    int32_t number = 0;
    std::string title;
    std::string body;
    IssueState state = IssueState::Open;
    RepoOwner author;
    std::vector<Label> labels;
    std::string html_url;
    int32_t comments_count = 0;
    bool is_pull_request = false;
};

struct PullRequest {
    std::string id;
    int32_t number = 0;
    std::string title;
    std::string body;
    IssueState state = IssueState::Open;
    RepoOwner author;
    std::string head_branch;
    std::string base_branch;
    bool mergeable = true;
    bool merged = false;
    bool draft = false;
    std::vector<Label> labels;
    std::string html_url;
    std::string diff_url;
    int32_t additions = 0;
    int32_t deletions = 0;
    int32_t changed_files = 0;
    int32_t comments_count = 0;
};

struct Commit {
    std::string sha;
    std::string message;
    std::string author_name;
    std::string author_email;
    std::string committer_name;
    std::string committer_email;
    std::string html_url;
    std::chrono::system_clock::time_point timestamp{};  // the epoch when the source has none
    int32_t additions = 0;
    int32_t deletions = 0;
    int32_t files_changed = 0;
};

struct Branch {
    std::string name;
    std::string commit_sha;
    std::string commit_message;
    std::string commit_author;
    bool is_protected = false;
    bool is_default = false;
};

struct WebhookConfig {
    std::string id;
    std::string url;
    std::string secret;  // never filled: a secret goes to the forge only
    std::vector<WebhookEvent> events;
    bool active = true;
    std::string content_type = "application/json";
};

// A file, or one entry of a directory listing. `content` is kept as the forge sent it.
struct FileContent {
    std::string path;
    std::string name;
    std::string sha;
    std::string content;
    std::string encoding;
    int64_t size = 0;
    std::string download_url;
    std::string html_url;
};

// Outcome of a clone, pull or push.
struct CloneResult {
    bool success = false;
    std::string local_path;
    std::string error;
    std::string commit_sha;
    std::string branch;
    int64_t duration_ms = 0;
};

// Progress of a clone, pull or push: a percentage 0..100 and a message. May be empty.
using ProgressCallback = std::function<void(int, const std::string&)>;

// The id rule of the readers: a string as it is, a number as its decimal integer text.
std::string readForgeId(const nlohmann::json& value);

}  // namespace korvax::git
