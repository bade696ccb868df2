/*
 * Declares the base class from which concrete forge clients take their common operations. A
 * derived client fills in a Dialect and passes it to the protected constructor; from then on the
 * inherited methods consult that private copy wherever a spelling or reading rule varies. Callers
 * work through the GitForge interface, and failures reach them as return values: an empty optional
 * or false when a request brought no usable reply. The parse methods and repoPath are there for
 * derived clients too, so that their own operations build addresses and read replies the same way.
 */
#pragma once

// What the Gitea and GitHub clients share: both REST interfaces address a repository as
// "/repos/<owner>/<repo>" and send and read most documents alike. A client names its dialect
// (the page-size parameter, the webhook kind, how ids and drafts are read) and implements the
// operations where the two differ.

#include "git/forges/git_forge.h"

namespace korvax::git {

// Cannot be created on its own, because the only constructor declared is protected. A new
// operation belongs here only if its address and documents fit every derived client, or if the
// difference can be expressed as a Dialect member.
class HubForge : public GitForge {
  public:
    bool testConnection() override;
    // Returns a reference, not a copy, so it must not be used after the client is gone.
    const ForgeConfig& getConfig() const override { return config; }
    std::optional<RepoOwner> getCurrentUser() override;
    std::optional<Repository> getRepository(const std::string& owner,
                                            const std::string& repo) override;
    std::optional<Repository> createRepository(const std::string& name,
                                               const std::string& description,
                                               RepoVisibility visibility, bool auto_init) override;
    bool deleteRepository(const std::string& owner, const std::string& repo) override;
    // An empty new_name asks for no particular name.
    std::optional<Repository> forkRepository(const std::string& owner, const std::string& repo,
                                             const std::string& new_name) override;
    // The one override here that hands back raw JSON; a null value means there is nothing to
    // compare.
    nlohmann::json compareCommits(const std::string& owner, const std::string& repo,
                                  const std::string& base, const std::string& head) override;
    std::optional<FileContent> getFileContent(const std::string& owner, const std::string& repo,
                                              const std::string& path,
                                              const std::string& ref) override;
    // An empty path lists the repository's root, and an empty ref means the default branch.
    std::vector<FileContent> listDirectoryContents(const std::string& owner,
                                                   const std::string& repo, const std::string& path,
                                                   const std::string& ref) override;
    // Needs the sha of the file as it now stands, normally taken from an earlier read.
    bool deleteFile(const std::string& owner, const std::string& repo, const std::string& path,
                    const std::string& message, const std::string& sha,
                    const std::string& branch) override;
    // Fetches the one page asked for; the caller advances the page number to get more.
    std::vector<Issue> listIssues(const std::string& owner, const std::string& repo,
                                  IssueState state, int page, int per_page) override;
    std::optional<Issue> getIssue(const std::string& owner, const std::string& repo,
                                  int number) override;
    std::optional<Issue> createIssue(const std::string& owner, const std::string& repo,
                                     const std::string& title, const std::string& body,
                                     const std::vector<std::string>& labels,
                                     const std::vector<std::string>& assignees) override;
    // The state is applied on every call, while an empty title or body leaves that text unchanged.
    bool updateIssue(const std::string& owner, const std::string& repo, int number,
                     const std::string& title, const std::string& body, IssueState state) override;
    bool addIssueComment(const std::string& owner, const std::string& repo, int number,
                         const std::string& body) override;
    bool addIssueLabels(const std::string& owner, const std::string& repo, int number,
                        const std::vector<std::string>& labels) override;
    std::vector<PullRequest> listPullRequests(const std::string& owner, const std::string& repo,
                                              IssueState state, int page, int per_page) override;
    std::optional<PullRequest> getPullRequest(const std::string& owner, const std::string& repo,
                                              int number) override;
    std::optional<PullRequest> createPullRequest(const std::string& owner, const std::string& repo,
                                                 const std::string& title, const std::string& head,
                                                 const std::string& base,
                                                 const std::string& body) override;
    bool addPullRequestReviewers(const std::string& owner, const std::string& repo, int number,
                                 const std::vector<std::string>& reviewers) override;
    std::vector<WebhookConfig> listWebhooks(const std::string& owner,
                                            const std::string& repo) override;
    // An empty secret creates the hook without one.
    std::optional<WebhookConfig> createWebhook(const std::string& owner, const std::string& repo,
                                               const std::string& url,
                                               const std::vector<WebhookEvent>& events,
                                               const std::string& secret) override;
    bool deleteWebhook(const std::string& owner, const std::string& repo,
                       const std::string& hook_id) override;
    CloneResult cloneRepository(const std::string& owner, const std::string& repo,
                                const std::string& local_path, const std::string& branch,
                                bool shallow, int depth, ProgressCallback progress) override;
    CloneResult pullRepository(const std::string& local_path, ProgressCallback progress) override;
    // The branch is handed to the git helper as given, with no default filled in here.
    CloneResult pushRepository(const std::string& local_path, const std::string& branch,
                               ProgressCallback progress) override;
    std::vector<Label> listLabels(const std::string& owner, const std::string& repo) override;
    std::optional<Label> createLabel(const std::string& owner, const std::string& repo,
                                     const std::string& name, const std::string& color,
                                     const std::string& description) override;
    // makeRequest with the configured time-out.
    nlohmann::json apiRequest(const std::string& method, const std::string& endpoint,
                              const nlohmann::json& body);
    // The three parse methods send nothing. They are public, so a reply obtained through
    // apiRequest can be converted as well, but they expect a document, so test for null first.
    Repository parseRepository(const nlohmann::json& value) const;
    Issue parseIssue(const nlohmann::json& value) const;
    PullRequest parsePullRequest(const nlohmann::json& value) const;

  protected:
    // Holds only what varies between the services, as plain data, so the shared methods need no
    // virtual hooks for it. It has no default values: a derived client must set each member, since
    // an unset pointer or flag would be read as it stands.
    struct Dialect {
        const char* page_size_param;  // "limit" or "per_page"
        const char* hook_kind_key;    // the member naming the kind of a new webhook...
        const char* hook_kind_value;  // ...and its value
        bool zero_id_as_empty;        // an issue or pull request id of 0 reads as ""
        bool read_draft;              // pull requests carry "draft"
        const char* git_user;         // the user name HTTPS git gives with the token
        bool pull_reports_branch;     // a pull's result names the branch it pulled
    };
    // Copies the struct but not the texts its pointers refer to. Those must live at least as long
    // as the client, as string literals do.
    explicit HubForge(const Dialect& dialect);

    // "/repos/<owner>/<repo>", each encoded.
    static RestPath repoPath(const std::string& owner, const std::string& repo);

  private:
    // Private, and set once by the constructor: derived clients choose the dialect but cannot
    // reach this copy, so a client keeps one dialect while it is in use.
    Dialect dialect_;
};

}  // namespace korvax::git
