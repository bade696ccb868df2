/*
 * Turns forge operations into GitHub REST calls and the JSON replies into the program's records.
 * An operation builds a path, hands it to restCall and passes the reply to a reader;
 * parseRepository is inherited through HubForge, while the readers for branches and single commits
 * are local. A null reply counts as failure: single lookups then give nullopt and writes give
 * false. The shared state is config and lastError, and initialize sets config before the other
 * operations are used.
 */
#include "git/forges/github_forge.h"

#include "git/forges/forge_git_ops.h"

namespace korvax::git {

namespace {

using json = nlohmann::json;

// A branch; the single form also reads the head commit's message.
Branch readBranch(const json& value, bool single) {
    Branch branch;
    branch.name = jsonText(value, "name");
    if (const json* commit = jsonMember(value, "commit")) {
        branch.commit_sha = jsonText(*commit, "sha");
        if (single) {
            // GitHub nests the Git data one level down: the outer commit holds the sha, the inner
            // commit the message. With single false the inner object is not looked for, and
            // commit_message keeps its initial value.
            if (const json* inner = jsonMember(*commit, "commit")) {
                branch.commit_message = jsonText(*inner, "message");
            }
        }
    }
    branch.is_protected = jsonFlag(value, "protected");
    return branch;
}

// A single commit: the list form plus its statistics and the number of changed files.
Commit readSingleCommit(const json& value) {
    // Starting from the list reader keeps the fields common to both forms read in one place.
    // Statistics missing from the reply leave the counts as that reader set them.
    Commit commit = readHubListCommit(value);
    if (const json* stats = jsonMember(value, "stats")) {
        commit.additions = jsonInt(*stats, "additions");
        commit.deletions = jsonInt(*stats, "deletions");
    }
    if (const json* files = jsonMember(value, "files")) {
        // The count is the length of the files array in this reply, so three entries give 3.
        commit.files_changed = static_cast<int32_t>(files->size());
    }
    return commit;
}

}  // namespace

// The values are matched by position, so a change in the order of HubForge's settings must be
// mirrored here. GitHub accepts x-access-token as the user name that goes with a token over HTTPS.
GitHubForge::GitHubForge() : HubForge({"per_page", "name", "web", false, true, "x-access-token", false}) {}

bool GitHubForge::initialize(const ForgeConfig& new_config) {
    if (new_config.type != ForgeType::GitHub && new_config.type != ForgeType::Custom) {
        lastError = "Invalid forge type for GitHub";
        return false;
    }
    config = new_config;
    // The address is filled in on the stored copy, so later readers of config.url find one and the
    // caller's new_config stays as it was.
    if (config.url.empty()) {
        config.url = kGitHubWebUrl;
    }
    return true;
}

std::vector<Repository> GitHubForge::listRepositories(int page, int per_page,
                                                      const std::string& type) {
    RestPath path("/user/repos");
    path.query("page", page).query("per_page", per_page);
    // An empty type leaves the parameter out, and GitHub then applies its own default. query
    // changes path in place, which is why its result can be dropped.
    if (!type.empty()) {
        path.query("type", type);
    }
    const json reply = restCall("GET", path);
    return readList<Repository>(reply, [this](const json& v) { return parseRepository(v); });
}

std::vector<Repository> GitHubForge::searchRepositories(const std::string& query, int page,
                                                        int per_page) {
    const json reply = restCall("GET", RestPath("/search/repositories")
                                           .query("q", query)
                                           .query("page", page)
                                           .query("per_page", per_page));
    // Search wraps its hits in an object under "items", unlike the plain array of a listing. The
    // test must come before the access below: reply is const, and operator[] on a const json needs
    // a key that exists.
    if (!reply.is_object() || !reply.contains("items")) {
        return {};
    }
    return readList<Repository>(reply["items"],
                                [this](const json& v) { return parseRepository(v); });
}

std::vector<Branch> GitHubForge::listBranches(const std::string& owner, const std::string& repo) {
    return readList<Branch>(restCall("GET", repoPath(owner, repo).lit("/branches")),
                            [](const json& v) { return readBranch(v, false); });
}

std::optional<Branch> GitHubForge::getBranch(const std::string& owner, const std::string& repo,
                                             const std::string& branch) {
    const json reply = restCall("GET", repoPath(owner, repo).lit("/branches/").segs(branch));
    if (reply.is_null()) {
        return std::nullopt;
    }
    return readBranch(reply, true);
}

bool GitHubForge::createBranch(const std::string& owner, const std::string& repo,
                               const std::string& new_branch, const std::string& from_ref) {
    // The starting point is a branch name, else a commit id.
    json found = restCall("GET", repoPath(owner, repo).lit("/git/ref/heads/").segs(from_ref));
    if (found.is_null()) {
        found = restCall("GET", repoPath(owner, repo).lit("/git/commits/").seg(from_ref));
        if (found.is_null()) {
            return false;
        }
    }
    std::string sha;
    // A ref reply keeps the commit id under "object", a commit reply has it at the top level. If
    // that field is missing too, from_ref itself is sent as the id.
    if (const json* object = jsonMember(found, "object")) {
        sha = jsonText(*object, "sha");
    } else {
        sha = jsonText(found, "sha", from_ref);
    }
    // GitHub creates refs by their full name and from a commit id: new_branch "fix" goes out as
    // "refs/heads/fix" with the sha found above.
    const json body = {{"ref", "refs/heads/" + new_branch}, {"sha", sha}};
    return !restCall("POST", repoPath(owner, repo).lit("/git/refs"), body).is_null();
}

bool GitHubForge::deleteBranch(const std::string& owner, const std::string& repo,
                               const std::string& branch) {
    return deletionDone(
        restCall("DELETE", repoPath(owner, repo).lit("/git/refs/heads/").segs(branch)), 204);
}

std::vector<Commit> GitHubForge::listCommits(const std::string& owner, const std::string& repo,
                                             const std::string& branch, int page, int per_page) {
    RestPath path = repoPath(owner, repo).lit("/commits");
    path.query("page", page).query("per_page", per_page);
    // GitHub's "sha" parameter takes a branch name as well as a commit id. Without it the history
    // starts at the repository's default branch.
    if (!branch.empty()) {
        path.query("sha", branch);
    }
    return readList<Commit>(restCall("GET", path), readHubListCommit);
}

std::optional<Commit> GitHubForge::getCommit(const std::string& owner, const std::string& repo,
                                             const std::string& sha) {
    const json reply = restCall("GET", repoPath(owner, repo).lit("/commits/").seg(sha));
    if (reply.is_null()) {
        return std::nullopt;
    }
    return readSingleCommit(reply);
}

bool GitHubForge::createOrUpdateFile(const std::string& owner, const std::string& repo,
                                     const std::string& path, const std::string& content,
                                     const std::string& message, const std::string& branch,
                                     const std::string& sha) {
    json body = {{"content", content}, {"message", message}};
    if (!branch.empty()) {
        body["branch"] = branch;
    }
    // GitHub needs the blob sha of the file being replaced; a new file is created without one.
    if (!sha.empty()) {
        body["sha"] = sha;
    }
    return !restCall("PUT", repoPath(owner, repo).lit("/contents/").segs(path), body).is_null();
}

bool GitHubForge::mergePullRequest(const std::string& owner, const std::string& repo, int number,
                                   MergeMethod method, const std::string& message) {
    json document = {{"merge_method", mergeMethodText(method)}};
    // The message becomes the title of the merge commit; when it is empty, GitHub writes its own.
    if (!message.empty()) {
        document["commit_title"] = message;
    }
    return !restCall("PUT",
                     repoPath(owner, repo).lit("/pulls/" + std::to_string(number) + "/merge"),
                     document)
                .is_null();
}

std::string GitHubForge::getCloneUrl(const std::string& owner, const std::string& repo,
                                     CloneProtocol protocol) {
    // An Enterprise installation is cloned from its own address, not from the public one.
    const std::string web_url = config.url.empty() ? kGitHubWebUrl : config.url;
    return protocol == CloneProtocol::Ssh ? sshCloneUrl(web_url, owner, repo)
                                          : httpsCloneUrl(web_url, owner, repo);
}

}  // namespace korvax::git
