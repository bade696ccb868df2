/*
 * Maps forge operations onto Gitea endpoints: each call builds a path, adds a query or a small
 * JSON body, and turns the reply into Repository, Branch or Commit records. Single lookups and the
 * create, update and merge calls take a null reply as failure and answer nullopt or false, while
 * list calls pass the reply to readList with a reader for one element. initialize has to succeed
 * first, because it stores the configuration the client works from.
 */
#include "git/forges/gitea_forge.h"

#include "git/forges/forge_git_ops.h"

namespace korvax::git {

namespace {

using json = nlohmann::json;

// Shared by listBranches and getBranch. Gitea nests the branch's tip under "commit" and names its
// hash "id", not "sha"; when that object is absent, both commit fields keep the values Branch
// starts with.
Branch readBranch(const json& value) {
    Branch branch;
    branch.name = jsonText(value, "name");
    if (const json* commit = jsonMember(value, "commit")) {
        branch.commit_sha = jsonText(*commit, "id");
        branch.commit_message = jsonText(*commit, "message");
    }
    branch.is_protected = jsonFlag(value, "protected");
    return branch;
}

// A single commit: Gitea's git-data commit, text fields at the top level.
Commit readSingleCommit(const json& value) {
    Commit commit;
    commit.sha = jsonText(value, "sha");
    commit.message = jsonText(value, "message");
    // Git records author and committer apart, and they differ after a rebase or cherry-pick, so
    // neither stands in for the other. A missing object leaves its two fields at their defaults.
    if (const json* author = jsonMember(value, "author")) {
        commit.author_name = jsonText(*author, "name");
        commit.author_email = jsonText(*author, "email");
    }
    if (const json* committer = jsonMember(value, "committer")) {
        commit.committer_name = jsonText(*committer, "name");
        commit.committer_email = jsonText(*committer, "email");
    }
    commit.html_url = jsonText(value, "html_url");
    return commit;
}

}  // namespace

GiteaForge::GiteaForge() : HubForge({"limit", "type", "gitea", true, false, "oauth2", true}) {}

bool GiteaForge::initialize(const ForgeConfig& new_config) {
    // The check comes before the assignment so that a refusal cannot disturb a configuration
    // already in use. Success does not clear lastError, so callers go by the return value, not by
    // the text.
    if (new_config.type != ForgeType::Gitea && new_config.type != ForgeType::Custom) {
        lastError = "Invalid forge type for Gitea";
        return false;
    }
    config = new_config;
    return true;
}

std::vector<Repository> GiteaForge::listRepositories(int page, int per_page,
                                                     const std::string& /*type*/) {
    // Gitea calls the page size "limit": page 3 with per_page 20 sends page=3 and limit=20.
    const json reply =
        restCall("GET", RestPath("/user/repos").query("page", page).query("limit", per_page));
    return readList<Repository>(reply, [this](const json& v) { return parseRepository(v); });
}

std::vector<Repository> GiteaForge::searchRepositories(const std::string& query, int page,
                                                       int per_page) {
    const json reply = restCall(
        "GET",
        RestPath("/repos/search").query("q", query).query("page", page).query("limit", per_page));
    // Search wraps its hits in an object under "data", while /user/repos is read whole. This test
    // must stay ahead of reply["data"]: indexing a const json by a key it lacks is undefined, not
    // an insertion.
    if (!reply.is_object() || !reply.contains("data")) {
        return {};
    }
    return readList<Repository>(reply["data"],
                                [this](const json& v) { return parseRepository(v); });
}

std::vector<Branch> GiteaForge::listBranches(const std::string& owner, const std::string& repo) {
    return readList<Branch>(restCall("GET", repoPath(owner, repo).lit("/branches")), readBranch);
}

std::optional<Branch> GiteaForge::getBranch(const std::string& owner, const std::string& repo,
                                            const std::string& branch) {
    const json reply = restCall("GET", repoPath(owner, repo).lit("/branches/").segs(branch));
    if (reply.is_null()) {
        return std::nullopt;
    }
    return readBranch(reply);
}

bool GiteaForge::createBranch(const std::string& owner, const std::string& repo,
                              const std::string& new_branch, const std::string& from_ref) {
    // Creating "fix" from "main" sends {"new_branch_name": "fix", "old_ref_name": "main"}.
    const json body = {{"new_branch_name", new_branch}, {"old_ref_name", from_ref}};
    return !restCall("POST", repoPath(owner, repo).lit("/branches"), body).is_null();
}

bool GiteaForge::deleteBranch(const std::string& owner, const std::string& repo,
                              const std::string& branch) {
    // 204 is HTTP's "No Content", the success status for a deletion that returns no body.
    return deletionDone(restCall("DELETE", repoPath(owner, repo).lit("/branches/").segs(branch)),
                        204);
}

std::vector<Commit> GiteaForge::listCommits(const std::string& owner, const std::string& repo,
                                            const std::string& branch, int page, int per_page) {
    RestPath path = repoPath(owner, repo).lit("/commits");
    path.query("page", page).query("limit", per_page);
    // An empty branch leaves "sha" out instead of sending it blank, and the server then lists from
    // the default branch. Despite its name, the parameter takes a branch name too.
    if (!branch.empty()) {
        path.query("sha", branch);
    }
    // List entries go through a different reader than getCommit's reply, so a new Commit field has
    // to be filled in both.
    return readList<Commit>(restCall("GET", path), readHubListCommit);
}

std::optional<Commit> GiteaForge::getCommit(const std::string& owner, const std::string& repo,
                                            const std::string& sha) {
    const json reply = restCall("GET", repoPath(owner, repo).lit("/git/commits/").seg(sha));
    if (reply.is_null()) {
        return std::nullopt;
    }
    return readSingleCommit(reply);
}

bool GiteaForge::createOrUpdateFile(const std::string& owner, const std::string& repo,
                                    const std::string& path, const std::string& content,
                                    const std::string& message, const std::string& branch,
                                    const std::string& sha) {
    json body = {{"content", content}, {"message", message}};
    if (!branch.empty()) {
        body["branch"] = branch;
    }
    if (!sha.empty()) {
        body["sha"] = sha;
    }
    // The same test picks the verb and, above, the "sha" member: POST creates a file, PUT replaces
    // the one whose blob hash is given.
    return !restCall(sha.empty() ? "POST" : "PUT",
                     repoPath(owner, repo).lit("/contents/").segs(path), body)
                .is_null();
}

bool GiteaForge::mergePullRequest(const std::string& owner, const std::string& repo, int number,
                                  MergeMethod method, const std::string& message) {
    json document = {{"Do", mergeMethodText(method)}};
    // The text is sent as the title of the merge commit; without it the member is omitted and the
    // server words the title itself.
    if (!message.empty()) {
        document["MergeTitleField"] = message;
    }
    return !restCall("POST",
                     repoPath(owner, repo).lit("/pulls/" + std::to_string(number) + "/merge"),
                     document)
                .is_null();
}

std::string GiteaForge::getCloneUrl(const std::string& owner, const std::string& repo,
                                    CloneProtocol protocol) {
    // Built from the url setting without any request, so an address comes back even for a
    // repository that does not exist.
    return protocol == CloneProtocol::Ssh ? sshCloneUrl(config.url, owner, repo)
                                          : httpsCloneUrl(config.url, owner, repo);
}

}  // namespace korvax::git
