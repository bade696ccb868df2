#pragma once

// The Gitea client: version 1 of a Gitea server's REST interface ("<url>/api/v1", or api_url),
// authenticated with "Authorization: token <token>". Every REST operation is one request; the
// contract of each operation is GitForge's. Made by GitForgeFactory, kept by GitForgeManager.

#include "git/forges/hub_forge.h"

namespace korvax::git {

class GiteaForge : public HubForge {
  public:
    GiteaForge();

    // Accepts a gitea or custom configuration; any other type: false, "Invalid forge type for
    // Gitea", the configuration kept.
    bool initialize(const ForgeConfig& config) override;
    ForgeType getType() const override { return ForgeType::Gitea; }
    std::vector<Repository> listRepositories(int page, int per_page,
                                             const std::string& type) override;
    std::vector<Repository> searchRepositories(const std::string& query, int page,
                                               int per_page) override;
    std::vector<Branch> listBranches(const std::string& owner, const std::string& repo) override;
    std::optional<Branch> getBranch(const std::string& owner, const std::string& repo,
                                    const std::string& branch) override;
    bool createBranch(const std::string& owner, const std::string& repo,
                      const std::string& new_branch, const std::string& from_ref) override;
    bool deleteBranch(const std::string& owner, const std::string& repo,
                      const std::string& branch) override;
    std::vector<Commit> listCommits(const std::string& owner, const std::string& repo,
                                    const std::string& branch, int page, int per_page) override;
    std::optional<Commit> getCommit(const std::string& owner, const std::string& repo,
                                    const std::string& sha) override;
    bool createOrUpdateFile(const std::string& owner, const std::string& repo,
                            const std::string& path, const std::string& content,
                            const std::string& message, const std::string& branch,
                            const std::string& sha) override;
    bool mergePullRequest(const std::string& owner, const std::string& repo, int number,
                          MergeMethod method, const std::string& message) override;
    // "<url>/<owner>/<repo>.git", or "git@<host of url>:<owner>/<repo>.git" for SSH.
    std::string getCloneUrl(const std::string& owner, const std::string& repo,
                            CloneProtocol protocol) override;
};

}  // namespace korvax::git
