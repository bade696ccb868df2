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
    Commit commit = readHubListCommit(value);
    if (const json* stats = jsonMember(value, "stats")) {
        commit.additions = jsonInt(*stats, "additions");
        commit.deletions = jsonInt(*stats, "deletions");
    }
    if (const json* files = jsonMember(value, "files")) {
        commit.files_changed = static_cast<int32_t>(files->size());
    }
    return commit;
}

}  // namespace

RestPath GitHubForge::repoPath(const std::string& owner, const std::string& repo) {
    RestPath path("/repos/");
    path.seg(owner).lit("/").seg(repo);
    return path;
}

bool GitHubForge::initialize(const ForgeConfig& new_config) {
    if (new_config.type != ForgeType::GitHub && new_config.type != ForgeType::Custom) {
        lastError = "Invalid forge type for GitHub";
        return false;
    }
    config = new_config;
    if (config.url.empty()) {
        config.url = kGitHubWebUrl;
    }
    return true;
}

bool GitHubForge::testConnection() {
    return getCurrentUser().has_value();
}

json GitHubForge::apiRequest(const std::string& method, const std::string& endpoint,
                             const json& body) {
    return makeRequest(method, endpoint, body, 0);
}

Repository GitHubForge::parseRepository(const json& value) const {
    Repository repository = Repository::fromJson(value);
    repository.forge_id = config.id;
    return repository;
}

Issue GitHubForge::parseIssue(const json& value) const {
    return readHubIssue(value, false);
}

PullRequest GitHubForge::parsePullRequest(const json& value) const {
    return readHubPullRequest(value, false, true);
}

std::optional<RepoOwner> GitHubForge::getCurrentUser() {
    const json reply = restCall("GET", RestPath("/user"));
    if (reply.is_null()) {
        return std::nullopt;
    }
    return RepoOwner::fromJson(reply);
}

std::vector<Repository> GitHubForge::listRepositories(int page, int per_page,
                                                      const std::string& type) {
    RestPath path("/user/repos");
    path.query("page", page).query("per_page", per_page);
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
    if (!reply.is_object() || !reply.contains("items")) {
        return {};
    }
    return readList<Repository>(reply["items"],
                                [this](const json& v) { return parseRepository(v); });
}

std::optional<Repository> GitHubForge::getRepository(const std::string& owner,
                                                     const std::string& repo) {
    const json reply = restCall("GET", repoPath(owner, repo));
    if (reply.is_null()) {
        return std::nullopt;
    }
    return parseRepository(reply);
}

std::optional<Repository> GitHubForge::createRepository(const std::string& name,
                                                        const std::string& description,
                                                        RepoVisibility visibility, bool auto_init) {
    const json body = {{"name", name},
                       {"description", description},
                       {"private", visibility != RepoVisibility::Public},
                       {"auto_init", auto_init}};
    const json reply = restCall("POST", RestPath("/user/repos"), body);
    if (reply.is_null()) {
        return std::nullopt;
    }
    return parseRepository(reply);
}

bool GitHubForge::deleteRepository(const std::string& owner, const std::string& repo) {
    return deletionDone(restCall("DELETE", repoPath(owner, repo)), 204);
}

std::optional<Repository> GitHubForge::forkRepository(const std::string& owner,
                                                      const std::string& repo,
                                                      const std::string& new_name) {
    json body = json::object();
    if (!new_name.empty()) {
        body["name"] = new_name;
    }
    const json reply = restCall("POST", repoPath(owner, repo).lit("/forks"), body);
    if (reply.is_null()) {
        return std::nullopt;
    }
    return parseRepository(reply);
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
    if (const json* object = jsonMember(found, "object")) {
        sha = jsonText(*object, "sha");
    } else {
        sha = jsonText(found, "sha", from_ref);
    }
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

json GitHubForge::compareCommits(const std::string& owner, const std::string& repo,
                                 const std::string& base, const std::string& head) {
    return restCall("GET", repoPath(owner, repo).lit("/compare/").segs(base).lit("...").segs(head));
}

std::optional<FileContent> GitHubForge::getFileContent(const std::string& owner,
                                                       const std::string& repo,
                                                       const std::string& path,
                                                       const std::string& ref) {
    RestPath request = repoPath(owner, repo).lit("/contents/").segs(path);
    if (!ref.empty()) {
        request.query("ref", ref);
    }
    const json reply = restCall("GET", request);
    if (reply.is_null()) {
        return std::nullopt;
    }
    return readHubFile(reply, false);
}

std::vector<FileContent> GitHubForge::listDirectoryContents(const std::string& owner,
                                                            const std::string& repo,
                                                            const std::string& path,
                                                            const std::string& ref) {
    RestPath request = repoPath(owner, repo).lit("/contents");
    if (!path.empty()) {
        request.lit("/").segs(path);
    }
    if (!ref.empty()) {
        request.query("ref", ref);
    }
    return readList<FileContent>(restCall("GET", request),
                                 [](const json& v) { return readHubFile(v, true); });
}

bool GitHubForge::createOrUpdateFile(const std::string& owner, const std::string& repo,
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
    return !restCall("PUT", repoPath(owner, repo).lit("/contents/").segs(path), body).is_null();
}

bool GitHubForge::deleteFile(const std::string& owner, const std::string& repo,
                             const std::string& path, const std::string& message,
                             const std::string& sha, const std::string& branch) {
    json body = {{"message", message}, {"sha", sha}};
    if (!branch.empty()) {
        body["branch"] = branch;
    }
    return !restCall("DELETE", repoPath(owner, repo).lit("/contents/").segs(path), body).is_null();
}

std::vector<Issue> GitHubForge::listIssues(const std::string& owner, const std::string& repo,
                                           IssueState state, int page, int per_page) {
    RestPath path = repoPath(owner, repo).lit("/issues");
    path.query("page", page).query("per_page", per_page).query("state", issueStateText(state));
    return readList<Issue>(restCall("GET", path), [this](const json& v) { return parseIssue(v); });
}

std::optional<Issue> GitHubForge::getIssue(const std::string& owner, const std::string& repo,
                                           int number) {
    const json reply =
        restCall("GET", repoPath(owner, repo).lit("/issues/" + std::to_string(number)));
    if (reply.is_null()) {
        return std::nullopt;
    }
    return parseIssue(reply);
}

std::optional<Issue> GitHubForge::createIssue(const std::string& owner, const std::string& repo,
                                              const std::string& title, const std::string& body,
                                              const std::vector<std::string>& labels,
                                              const std::vector<std::string>& assignees) {
    json document = {{"title", title}, {"body", body}};
    if (!labels.empty()) {
        document["labels"] = textArray(labels);
    }
    if (!assignees.empty()) {
        document["assignees"] = textArray(assignees);
    }
    const json reply = restCall("POST", repoPath(owner, repo).lit("/issues"), document);
    if (reply.is_null()) {
        return std::nullopt;
    }
    return parseIssue(reply);
}

bool GitHubForge::updateIssue(const std::string& owner, const std::string& repo, int number,
                              const std::string& title, const std::string& body, IssueState state) {
    json document = {{"state", issueStateText(state)}};
    if (!title.empty()) {
        document["title"] = title;
    }
    if (!body.empty()) {
        document["body"] = body;
    }
    return !restCall("PATCH", repoPath(owner, repo).lit("/issues/" + std::to_string(number)),
                     document)
                .is_null();
}

bool GitHubForge::addIssueComment(const std::string& owner, const std::string& repo, int number,
                                  const std::string& body) {
    return !restCall("POST",
                     repoPath(owner, repo).lit("/issues/" + std::to_string(number) + "/comments"),
                     json{{"body", body}})
                .is_null();
}

bool GitHubForge::addIssueLabels(const std::string& owner, const std::string& repo, int number,
                                 const std::vector<std::string>& labels) {
    return !restCall("POST",
                     repoPath(owner, repo).lit("/issues/" + std::to_string(number) + "/labels"),
                     json{{"labels", textArray(labels)}})
                .is_null();
}

std::vector<PullRequest> GitHubForge::listPullRequests(const std::string& owner,
                                                       const std::string& repo, IssueState state,
                                                       int page, int per_page) {
    RestPath path = repoPath(owner, repo).lit("/pulls");
    path.query("page", page).query("per_page", per_page).query("state", issueStateText(state));
    return readList<PullRequest>(restCall("GET", path),
                                 [this](const json& v) { return parsePullRequest(v); });
}

std::optional<PullRequest> GitHubForge::getPullRequest(const std::string& owner,
                                                       const std::string& repo, int number) {
    const json reply =
        restCall("GET", repoPath(owner, repo).lit("/pulls/" + std::to_string(number)));
    if (reply.is_null()) {
        return std::nullopt;
    }
    return parsePullRequest(reply);
}

std::optional<PullRequest> GitHubForge::createPullRequest(
    const std::string& owner, const std::string& repo, const std::string& title,
    const std::string& head, const std::string& base, const std::string& body) {
    const json document = {{"title", title}, {"head", head}, {"base", base}, {"body", body}};
    const json reply = restCall("POST", repoPath(owner, repo).lit("/pulls"), document);
    if (reply.is_null()) {
        return std::nullopt;
    }
    return parsePullRequest(reply);
}

bool GitHubForge::mergePullRequest(const std::string& owner, const std::string& repo, int number,
                                   MergeMethod method, const std::string& message) {
    json document = {{"merge_method", mergeMethodText(method)}};
    if (!message.empty()) {
        document["commit_title"] = message;
    }
    return !restCall("PUT",
                     repoPath(owner, repo).lit("/pulls/" + std::to_string(number) + "/merge"),
                     document)
                .is_null();
}

bool GitHubForge::addPullRequestReviewers(const std::string& owner, const std::string& repo,
                                          int number, const std::vector<std::string>& reviewers) {
    return !restCall("POST",
                     repoPath(owner, repo)
                         .lit("/pulls/" + std::to_string(number) + "/requested_reviewers"),
                     json{{"reviewers", textArray(reviewers)}})
                .is_null();
}

std::vector<WebhookConfig> GitHubForge::listWebhooks(const std::string& owner,
                                                     const std::string& repo) {
    return readList<WebhookConfig>(restCall("GET", repoPath(owner, repo).lit("/hooks")),
                                   readHubWebhook);
}

std::optional<WebhookConfig> GitHubForge::createWebhook(const std::string& owner,
                                                        const std::string& repo,
                                                        const std::string& url,
                                                        const std::vector<WebhookEvent>& events,
                                                        const std::string& secret) {
    json hook_config = {{"url", url}, {"content_type", "json"}};
    if (!secret.empty()) {
        hook_config["secret"] = secret;
    }
    const json document = {{"name", "web"},
                           {"active", true},
                           {"events", webhookEventTexts(events)},
                           {"config", hook_config}};
    const json reply = restCall("POST", repoPath(owner, repo).lit("/hooks"), document);
    if (reply.is_null()) {
        return std::nullopt;
    }
    return createdWebhook(reply, url, events);
}

bool GitHubForge::deleteWebhook(const std::string& owner, const std::string& repo,
                                const std::string& hook_id) {
    return deletionDone(restCall("DELETE", repoPath(owner, repo).lit("/hooks/").seg(hook_id)), 204);
}

CloneResult GitHubForge::cloneRepository(const std::string& owner, const std::string& repo,
                                         const std::string& local_path, const std::string& branch,
                                         bool shallow, int depth, ProgressCallback progress) {
    return forgeClone(config, "x-access-token", getCloneUrl(owner, repo, config.default_protocol),
                      local_path, branch, shallow, depth, progress);
}

CloneResult GitHubForge::pullRepository(const std::string& local_path, ProgressCallback progress) {
    return forgePull(config, "x-access-token", local_path, false, progress);
}

CloneResult GitHubForge::pushRepository(const std::string& local_path, const std::string& branch,
                                        ProgressCallback progress) {
    return forgePush(config, "x-access-token", local_path, branch, progress);
}

std::vector<Label> GitHubForge::listLabels(const std::string& owner, const std::string& repo) {
    return readList<Label>(restCall("GET", repoPath(owner, repo).lit("/labels")), Label::fromJson);
}

std::optional<Label> GitHubForge::createLabel(const std::string& owner, const std::string& repo,
                                              const std::string& name, const std::string& color,
                                              const std::string& description) {
    json document = {{"name", name}, {"color", color}};
    if (!description.empty()) {
        document["description"] = description;
    }
    const json reply = restCall("POST", repoPath(owner, repo).lit("/labels"), document);
    if (reply.is_null()) {
        return std::nullopt;
    }
    return Label::fromJson(reply);
}

std::string GitHubForge::getCloneUrl(const std::string& owner, const std::string& repo,
                                     CloneProtocol protocol) {
    // An Enterprise installation is cloned from its own address, not from the public one.
    const std::string web_url = config.url.empty() ? kGitHubWebUrl : config.url;
    return protocol == CloneProtocol::Ssh ? sshCloneUrl(web_url, owner, repo)
                                          : httpsCloneUrl(web_url, owner, repo);
}

}  // namespace korvax::git
