/*
 * Turns calls on one Gitea server into requests and hands the answers back as the shared record
 * types. A client is set up with initialize, which stores the configuration that getConfig returns
 * and getCloneUrl builds addresses from; the other operations come after it. Lookups and creations
 * of records return an optional, listings a vector and other changes a bool, while the parse
 * methods convert one JSON value into one record. Clone, pull and push work on a local folder and
 * report through a CloneResult.
 */
#pragma once

// The Gitea client: version 1 of a Gitea server's REST interface ("<url>/api/v1", or api_url),
// authenticated with "Authorization: token <token>". Every REST operation is one request; the
// contract of each operation is GitForge's. Made by GitForgeFactory, kept by GitForgeManager.

#include "git/forges/git_forge.h"

namespace korvax::git {

// The class declares no fields: config and lastError, which its methods use, are inherited.
// Nothing here locks them, so calls on one client must not overlap, and initialize must not run
// while another call is using the configuration.
class GiteaForge : public GitForge {
  public:
    // Accepts a gitea or custom configuration; any other type: false, "Invalid forge type for
    // Gitea", the configuration kept.
    bool initialize(const ForgeConfig& config) override;
    bool testConnection() override;
    // Answers Gitea even for a client initialized with a custom configuration; getConfig().type
    // still says Custom in that case.
    ForgeType getType() const override { return ForgeType::Gitea; }
    // Returns a reference into the client, not a copy: a later successful initialize changes what
    // it shows, and it must not outlive the client.
    const ForgeConfig& getConfig() const override { return config; }
    std::optional<RepoOwner> getCurrentUser() override;
    // The type filter is accepted for the interface's sake but ignored; only the page number and
    // page size reach the server.
    std::vector<Repository> listRepositories(int page, int per_page,
                                             const std::string& type) override;
    // An empty result means either no hits or a reply without a "data" member; the return value
    // does not tell them apart.
    std::vector<Repository> searchRepositories(const std::string& query, int page,
                                               int per_page) override;
    std::optional<Repository> getRepository(const std::string& owner,
                                            const std::string& repo) override;
    std::optional<Repository> createRepository(const std::string& name,
                                               const std::string& description,
                                               RepoVisibility visibility, bool auto_init) override;
    bool deleteRepository(const std::string& owner, const std::string& repo) override;
    std::optional<Repository> forkRepository(const std::string& owner, const std::string& repo,
                                             const std::string& new_name) override;
    // Makes one request with no page or limit, so the server's own page size decides how many
    // branches come back.
    std::vector<Branch> listBranches(const std::string& owner, const std::string& repo) override;
    // Nullopt stands for any null reply, so it does not by itself prove that the branch is
    // missing.
    std::optional<Branch> getBranch(const std::string& owner, const std::string& repo,
                                    const std::string& branch) override;
    // The new name comes first and the starting point second; both are strings, so swapped
    // arguments still compile.
    bool createBranch(const std::string& owner, const std::string& repo,
                      const std::string& new_branch, const std::string& from_ref) override;
    bool deleteBranch(const std::string& owner, const std::string& repo,
                      const std::string& branch) override;
    // Pages are cut by the server: the result holds what one page returned, and a caller wanting
    // the full history asks for page after page.
    std::vector<Commit> listCommits(const std::string& owner, const std::string& repo,
                                    const std::string& branch, int page, int per_page) override;
    std::optional<Commit> getCommit(const std::string& owner, const std::string& repo,
                                    const std::string& sha) override;
    // Takes base before head, the reverse of createPullRequest, and hands back JSON instead of a
    // typed record, so the caller has to check its shape before reading members.
    nlohmann::json compareCommits(const std::string& owner, const std::string& repo,
                                  const std::string& base, const std::string& head) override;
    std::optional<FileContent> getFileContent(const std::string& owner, const std::string& repo,
                                              const std::string& path,
                                              const std::string& ref) override;
    std::vector<FileContent> listDirectoryContents(const std::string& owner,
                                                   const std::string& repo, const std::string& path,
                                                   const std::string& ref) override;
    // An empty sha creates the file and a given one updates it, so a caller changing an existing
    // file needs its current blob hash first. An empty branch is left out of the request, which
    // leaves the choice to the server's default branch.
    bool createOrUpdateFile(const std::string& owner, const std::string& repo,
                            const std::string& path, const std::string& content,
                            const std::string& message, const std::string& branch,
                            const std::string& sha) override;
    // Here sha comes before branch, while createOrUpdateFile takes branch before sha. Both are
    // strings, so the compiler does not catch a mix-up.
    bool deleteFile(const std::string& owner, const std::string& repo, const std::string& path,
                    const std::string& message, const std::string& sha,
                    const std::string& branch) override;
    std::vector<Issue> listIssues(const std::string& owner, const std::string& repo,
                                  IssueState state, int page, int per_page) override;
    std::optional<Issue> getIssue(const std::string& owner, const std::string& repo,
                                  int number) override;
    // Labels and assignees have the same type and sit side by side, so their order has to be
    // watched at the call.
    std::optional<Issue> createIssue(const std::string& owner, const std::string& repo,
                                     const std::string& title, const std::string& body,
                                     const std::vector<std::string>& labels,
                                     const std::vector<std::string>& assignees) override;
    bool updateIssue(const std::string& owner, const std::string& repo, int number,
                     const std::string& title, const std::string& body, IssueState state) override;
    bool addIssueComment(const std::string& owner, const std::string& repo, int number,
                         const std::string& body) override;
    bool addIssueLabels(const std::string& owner, const std::string& repo, int number,
                        const std::vector<std::string>& labels) override;
    // Pull requests are filtered with IssueState, the same type listIssues takes, so a change to
    // that enumeration affects both listings.
    std::vector<PullRequest> listPullRequests(const std::string& owner, const std::string& repo,
                                              IssueState state, int page, int per_page) override;
    std::optional<PullRequest> getPullRequest(const std::string& owner, const std::string& repo,
                                              int number) override;
    // Head, the branch with the changes, comes before base, the branch they go into.
    std::optional<PullRequest> createPullRequest(const std::string& owner, const std::string& repo,
                                                 const std::string& title, const std::string& head,
                                                 const std::string& base,
                                                 const std::string& body) override;
    // True means the merge request got a non-null reply. An empty message is not sent.
    bool mergePullRequest(const std::string& owner, const std::string& repo, int number,
                          MergeMethod method, const std::string& message) override;
    bool addPullRequestReviewers(const std::string& owner, const std::string& repo, int number,
                                 const std::vector<std::string>& reviewers) override;
    std::vector<WebhookConfig> listWebhooks(const std::string& owner,
                                            const std::string& repo) override;
    std::optional<WebhookConfig> createWebhook(const std::string& owner, const std::string& repo,
                                               const std::string& url,
                                               const std::vector<WebhookEvent>& events,
                                               const std::string& secret) override;
    // The hook is named by a string id, unlike issues and pull requests, which go by an int
    // number.
    bool deleteWebhook(const std::string& owner, const std::string& repo,
                       const std::string& hook_id) override;
    CloneResult cloneRepository(const std::string& owner, const std::string& repo,
                                const std::string& local_path, const std::string& branch,
                                bool shallow, int depth, ProgressCallback progress) override;
    // Pull and push take no owner or repository name: the working copy at local_path is what
    // identifies the repository.
    CloneResult pullRepository(const std::string& local_path, ProgressCallback progress) override;
    CloneResult pushRepository(const std::string& local_path, const std::string& branch,
                               ProgressCallback progress) override;
    std::vector<Label> listLabels(const std::string& owner, const std::string& repo) override;
    std::optional<Label> createLabel(const std::string& owner, const std::string& repo,
                                     const std::string& name, const std::string& color,
                                     const std::string& description) override;
    // "<url>/<owner>/<repo>.git", or "git@<host of url>:<owner>/<repo>.git" for SSH.
    std::string getCloneUrl(const std::string& owner, const std::string& repo,
                            CloneProtocol protocol) override;

    // makeRequest with the configured time-out.
    nlohmann::json apiRequest(const std::string& method, const std::string& endpoint,
                              const nlohmann::json& body);
    // Const, so it changes nothing in the client. listRepositories and searchRepositories call it
    // once per list element, which keeps both results filled alike.
    Repository parseRepository(const nlohmann::json& value) const;
    Issue parseIssue(const nlohmann::json& value) const;
    PullRequest parsePullRequest(const nlohmann::json& value) const;

  private:
    // "/repos/<owner>/<repo>", each encoded.
    static RestPath repoPath(const std::string& owner, const std::string& repo);
};

}  // namespace korvax::git
