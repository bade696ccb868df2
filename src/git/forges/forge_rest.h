#pragma once

// What the three REST clients share: building request paths from caller values (each value
// percent-encoded, so none can turn a token-bearing request towards another endpoint), the
// enumeration texts, and readers of reply fields that treat a forge's null as "not given".

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "git/forges/forge_types.h"

namespace korvax::git {

// Percent-encodes every byte outside the unreserved set (letters, digits, "-", ".", "_", "~");
// with `keep_slash`, "/" stays as it is.
std::string percentEncode(const std::string& value, bool keep_slash = false);

// A REST path below the API base, built piece by piece. A caller value that would be read as a
// "." or ".." path segment is refused: the path is then invalid and error() says why.
class RestPath {
  public:
    explicit RestPath(std::string literal) : text_(std::move(literal)) {}

    // Fixed text of the path, appended as it is.
    RestPath& lit(const std::string& text);
    // One caller value as one segment: "/" is encoded too. Refused when a "/"-separated part of
    // it is "." or "..", in case a server decodes the slashes before routing.
    RestPath& seg(const std::string& value);
    // A caller value whose "/" separate segments (a file path, a branch name): each segment is
    // encoded, and none may be "." or "..".
    RestPath& segs(const std::string& value);
    // The same as seg, for a value holding "/"-separated parts sent as one segment (a GitLab
    // project or file path).
    RestPath& whole(const std::string& value);
    // A query parameter: "?" before the first, "&" before the others; the value is encoded
    // whole.
    RestPath& query(const std::string& name, const std::string& value);
    RestPath& query(const std::string& name, int value);

    bool ok() const { return error_.empty(); }
    const std::string& error() const { return error_; }
    const std::string& str() const { return text_; }

  private:
    void refuseDotSegments(const std::string& value);

    std::string text_;
    std::string error_;
    bool has_query_ = false;
};

// GitHub's public web address: a GitHub client without a url talks to it.
inline constexpr const char* kGitHubWebUrl = "https://github.com";

// A JSON array of the texts, in order.
nlohmann::json textArray(const std::vector<std::string>& texts);

// "open", "closed", "all" (anything else: "open").
std::string issueStateText(IssueState state);
// "merge", "squash", "rebase" (anything else: "merge").
std::string mergeMethodText(MergeMethod method);
// The event texts of `events` in order, the unnamed value and values above release left out.
nlohmann::json webhookEventTexts(const std::vector<WebhookEvent>& events);
// The event named `text`, false when no event has that name.
bool webhookEventFromText(const std::string& text, WebhookEvent& event);

// Keyed reads of one reply object. An absent key or a null gives `fallback`; another value of
// the wrong JSON type, or a lookup on a value that is not an object, raises the JSON library's
// type error.
std::string jsonText(const nlohmann::json& object, const char* key,
                     const std::string& fallback = "");
int32_t jsonInt(const nlohmann::json& object, const char* key, int32_t fallback = 0);
bool jsonFlag(const nlohmann::json& object, const char* key, bool fallback = false);
// The member when present and not null, else nullptr (a non-object raises the type error).
const nlohmann::json* jsonMember(const nlohmann::json& object, const char* key);
// The decimal text of "id" read as a 64-bit integer ("0" when absent).
std::string jsonIntId(const nlohmann::json& object);

// Readers shared by the Gitea and GitHub clients, whose replies have the same shape here.
// The id of an issue or pull request: `zero_as_empty` gives "" for an id of 0 (Gitea).
Issue readHubIssue(const nlohmann::json& value, bool zero_as_empty);
PullRequest readHubPullRequest(const nlohmann::json& value, bool zero_as_empty, bool read_draft);
// A commit-list element: the text fields inside "commit".
Commit readHubListCommit(const nlohmann::json& value);
// A single file (`listing` false) or a directory-listing element.
FileContent readHubFile(const nlohmann::json& value, bool listing);
WebhookConfig readHubWebhook(const nlohmann::json& value);
// The record a webhook creation returns: built from the arguments and the reply's "id".
WebhookConfig createdWebhook(const nlohmann::json& reply, const std::string& url,
                             const std::vector<WebhookEvent>& events);

// One record per element of `reply` when it is an array, else none.
template <typename T, typename Reader>
std::vector<T> readList(const nlohmann::json& reply, Reader read) {
    std::vector<T> records;
    if (reply.is_array()) {
        for (const auto& element : reply) {
            records.push_back(read(element));
        }
    }
    return records;
}

// The HTTPS and SSH clone addresses of a repository on the forge at `web_url`.
std::string httpsCloneUrl(const std::string& web_url, const std::string& owner,
                          const std::string& repo);
std::string sshCloneUrl(const std::string& web_url, const std::string& owner,
                        const std::string& repo);

}  // namespace korvax::git
