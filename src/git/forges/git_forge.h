#pragma once

// The forge client interface: one object per configured Gitea, GitLab or GitHub server. A client
// reports a failed request by value (an empty list, no value, false, or a null JSON value) and
// keeps the reason in its last-error text, which no success clears. A reply of an unexpected
// JSON shape raises the JSON library's type error to the caller.
//
// A client has no lock: its operations write the last error (and initialize writes the
// configuration), so one client is used by one thread at a time.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "git/forges/forge_config.h"
#include "git/forges/forge_rest.h"
#include "git/forges/forge_types.h"

namespace korvax::git {

// The product and version every request names in its User-Agent header.
inline constexpr const char* kForgeUserAgent = "korvax-quord/4.1.0";

// The REST call behind GitForge::makeRequest, for the forge configured by `config`; a failure
// writes its reason to `last_error`. `status`, when given, receives the HTTP status of the final
// answer (0 when none came). The token and every credential of the forge's URL are masked in the
// reply as it arrives and in every error (PeerSecrets), so neither the value returned nor
// `last_error` holds one.
nlohmann::json forgeRequest(const ForgeConfig& config, const std::string& method,
                            const std::string& endpoint, const nlohmann::json& body,
                            int timeout_override, std::string& last_error, long* status = nullptr);

class GitForge {
  public:
    GitForge();
    virtual ~GitForge() = default;
    GitForge(const GitForge&) = delete;
    GitForge& operator=(const GitForge&) = delete;

    virtual bool initialize(const ForgeConfig& config) = 0;
    virtual bool testConnection() = 0;
    virtual ForgeType getType() const = 0;
    virtual const ForgeConfig& getConfig() const = 0;
    virtual std::optional<RepoOwner> getCurrentUser() = 0;
    virtual std::vector<Repository> listRepositories(int page, int per_page,
                                                     const std::string& type) = 0;
    virtual std::vector<Repository> searchRepositories(const std::string& query, int page,
                                                       int per_page) = 0;
    virtual std::optional<Repository> getRepository(const std::string& owner,
                                                    const std::string& repo) = 0;
    virtual std::optional<Repository> createRepository(const std::string& name,
                                                       const std::string& description,
                                                       RepoVisibility visibility,
                                                       bool auto_init) = 0;
    virtual bool deleteRepository(const std::string& owner, const std::string& repo) = 0;
    virtual std::optional<Repository> forkRepository(const std::string& owner,
                                                     const std::string& repo,
                                                     const std::string& new_name) = 0;
    virtual std::vector<Branch> listBranches(const std::string& owner, const std::string& repo) = 0;
    virtual std::optional<Branch> getBranch(const std::string& owner, const std::string& repo,
                                            const std::string& branch) = 0;
    virtual bool createBranch(const std::string& owner, const std::string& repo,
                              const std::string& new_branch, const std::string& from_ref) = 0;
    virtual bool deleteBranch(const std::string& owner, const std::string& repo,
                              const std::string& branch) = 0;
    virtual std::vector<Commit> listCommits(const std::string& owner, const std::string& repo,
                                            const std::string& branch, int page, int per_page) = 0;
    virtual std::optional<Commit> getCommit(const std::string& owner, const std::string& repo,
                                            const std::string& sha) = 0;
    virtual nlohmann::json compareCommits(const std::string& owner, const std::string& repo,
                                          const std::string& base, const std::string& head) = 0;
    virtual std::optional<FileContent> getFileContent(const std::string& owner,
                                                      const std::string& repo,
                                                      const std::string& path,
                                                      const std::string& ref) = 0;
    virtual std::vector<FileContent> listDirectoryContents(const std::string& owner,
                                                           const std::string& repo,
                                                           const std::string& path,
                                                           const std::string& ref) = 0;
    virtual bool createOrUpdateFile(const std::string& owner, const std::string& repo,
                                    const std::string& path, const std::string& content,
                                    const std::string& message, const std::string& branch,
                                    const std::string& sha) = 0;
    virtual bool deleteFile(const std::string& owner, const std::string& repo,
                            const std::string& path, const std::string& message,
                            const std::string& sha, const std::string& branch) = 0;
    virtual std::vector<Issue> listIssues(const std::string& owner, const std::string& repo,
                                          IssueState state, int page, int per_page) = 0;
    virtual std::optional<Issue> getIssue(const std::string& owner, const std::string& repo,
                                          int number) = 0;
    virtual std::optional<Issue> createIssue(const std::string& owner, const std::string& repo,
                                             const std::string& title, const std::string& body,
                                             const std::vector<std::string>& labels,
                                             const std::vector<std::string>& assignees) = 0;
    virtual bool updateIssue(const std::string& owner, const std::string& repo, int number,
                             const std::string& title, const std::string& body,
                             IssueState state) = 0;
    virtual bool addIssueComment(const std::string& owner, const std::string& repo, int number,
                                 const std::string& body) = 0;
    virtual bool addIssueLabels(const std::string& owner, const std::string& repo, int number,
                                const std::vector<std::string>& labels) = 0;
    virtual std::vector<PullRequest> listPullRequests(const std::string& owner,
                                                      const std::string& repo, IssueState state,
                                                      int page, int per_page) = 0;
    virtual std::optional<PullRequest> getPullRequest(const std::string& owner,
                                                      const std::string& repo, int number) = 0;
    virtual std::optional<PullRequest> createPullRequest(
        const std::string& owner, const std::string& repo, const std::string& title,
        const std::string& head, const std::string& base, const std::string& body) = 0;
    virtual bool mergePullRequest(const std::string& owner, const std::string& repo, int number,
                                  MergeMethod method, const std::string& message) = 0;
    virtual bool addPullRequestReviewers(const std::string& owner, const std::string& repo,
                                         int number, const std::vector<std::string>& reviewers) = 0;
    virtual std::vector<WebhookConfig> listWebhooks(const std::string& owner,
                                                    const std::string& repo) = 0;
    virtual std::optional<WebhookConfig> createWebhook(const std::string& owner,
                                                       const std::string& repo,
                                                       const std::string& url,
                                                       const std::vector<WebhookEvent>& events,
                                                       const std::string& secret) = 0;
    virtual bool deleteWebhook(const std::string& owner, const std::string& repo,
                               const std::string& hook_id) = 0;
    virtual CloneResult cloneRepository(const std::string& owner, const std::string& repo,
                                        const std::string& local_path, const std::string& branch,
                                        bool shallow, int depth, ProgressCallback progress) = 0;
    virtual CloneResult pullRepository(const std::string& local_path,
                                       ProgressCallback progress) = 0;
    virtual CloneResult pushRepository(const std::string& local_path, const std::string& branch,
                                       ProgressCallback progress) = 0;
    virtual std::vector<Label> listLabels(const std::string& owner, const std::string& repo) = 0;
    virtual std::optional<Label> createLabel(const std::string& owner, const std::string& repo,
                                             const std::string& name, const std::string& color,
                                             const std::string& description) = 0;
    virtual std::string getCloneUrl(const std::string& owner, const std::string& repo,
                                    CloneProtocol protocol) = 0;

    // The text of the most recent failure; a later success leaves it.
    const std::string& getLastError() const { return lastError; }

    // One REST call: `endpoint` (starting with "/", query included) below the API base of
    // `config`, `body` sent as compact JSON unless null, `timeout_override` seconds when at least
    // 1 (else config.timeout_seconds). The parsed reply; {} for a successful empty reply; null on
    // any failure, with lastError set ("CURL error: ...", "HTTP error <status>: <body>", "JSON
    // parse error: ..."). A body holding invalid UTF-8 throws the JSON library's error.
    // A credential header is sent only to the API base's own scheme, host and port: a redirect
    // elsewhere is refused when the forge has a token, and only http and https are followed.
    nlohmann::json makeRequest(const std::string& method, const std::string& endpoint,
                               const nlohmann::json& body, int timeout_override);
    // HTTP status of the latest request's final answer (0: none came, or nothing was sent).
    long getLastStatus() const { return lastStatus; }

    // The REST base address of `config` (api_url when set, else derived from url and type).
    static std::string apiBaseUrl(const ForgeConfig& config);

    // Splits a short reference "owner/repo", optionally behind a word of letters and a colon
    // ("gh:owner/repo"), into (owner, repo); ("", "") when `text` is not one.
    static std::pair<std::string, std::string> parseShortUrl(const std::string& text);

  protected:
    // makeRequest of a built path with no time-out override; an invalid path (a "." or ".."
    // segment) sends nothing, sets lastError and gives null.
    nlohmann::json restCall(const std::string& method, const RestPath& path,
                            const nlohmann::json& body = nullptr);
    // A deletion's outcome from this call alone: a reply, or a null one whose status was
    // `accepted_status` (an answer with a body that is not JSON).
    bool deletionDone(const nlohmann::json& reply, long accepted_status) const;

    ForgeConfig config;
    std::string lastError;
    // HTTP status of the latest request's final answer; 0 when none came or none was sent.
    long lastStatus = 0;
};

}  // namespace korvax::git
