#pragma once

// The GitHub client, for GitHub and Enterprise installations: the public REST endpoint when url is
// GitHub's public address, else "<url>/api/v3" (or api_url), with a Bearer token. Every REST
// operation is one request except createBranch; the
// contract of each operation is GitForge's. Made by GitForgeFactory, kept by GitForgeManager.

#include "git/forges/hub_forge.h"

namespace korvax::git {

class GitHubForge : public HubForge {
  public:
    GitHubForge();

    // Accepts a github or custom configuration (an empty url becomes GitHub's public address);
    // any other type: false, "Invalid forge type for GitHub", the configuration kept.
    bool initialize(const ForgeConfig& config) override;
    ForgeType getType() const override { return ForgeType::GitHub; }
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
    // "<url>/<owner>/<repo>.git", or "git@<host of url>:<owner>/<repo>.git" for SSH; the url is
    // GitHub's public address when none is configured.
    std::string getCloneUrl(const std::string& owner, const std::string& repo,
                            CloneProtocol protocol) override;
};

}  // namespace korvax::git
