#include "git/forges/gitea_forge.h"

#include "git/forges/forge_git_ops.h"

namespace korvax::git {

namespace {

using json = nlohmann::json;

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

RestPath GiteaForge::repoPath(const std::string& owner, const std::string& repo) {
    RestPath path("/repos/");
    path.seg(owner).lit("/").seg(repo);
    return path;
}

bool GiteaForge::initialize(const ForgeConfig& new_config) {
    if (new_config.type != ForgeType::Gitea && new_config.type != ForgeType::Custom) {
        lastError = "Invalid forge type for Gitea";
        return false;
    }
    config = new_config;
    return true;
}

bool GiteaForge::testConnection() {
    return getCurrentUser().has_value();
}

json GiteaForge::apiRequest(const std::string& method, const std::string& endpoint,
                            const json& body) {
    return makeRequest(method, endpoint, body, 0);
}

Repository GiteaForge::parseRepository(const json& value) const {
    Repository repository = Repository::fromJson(value);
    repository.forge_id = config.id;
    return repository;
}

Issue GiteaForge::parseIssue(const json& value) const {
    return readHubIssue(value, true);
}

PullRequest GiteaForge::parsePullRequest(const json& value) const {
    return readHubPullRequest(value, true, false);
}

std::optional<RepoOwner> GiteaForge::getCurrentUser() {
    const json reply = restCall("GET", RestPath("/user"));
    if (reply.is_null()) {
        return std::nullopt;
    }
    return RepoOwner::fromJson(reply);
}

std::vector<Repository> GiteaForge::listRepositories(int page, int per_page,
                                                     const std::string& /*type*/) {
    const json reply =
        restCall("GET", RestPath("/user/repos").query("page", page).query("limit", per_page));
    return readList<Repository>(reply, [this](const json& v) { return parseRepository(v); });
}

std::vector<Repository> GiteaForge::searchRepositories(const std::string& query, int page,
                                                       int per_page) {
    const json reply = restCall(
        "GET",
        RestPath("/repos/search").query("q", query).query("page", page).query("limit", per_page));
    if (!reply.is_object() || !reply.contains("data")) {
        return {};
    }
    return readList<Repository>(reply["data"],
                                [this](const json& v) { return parseRepository(v); });
}

std::optional<Repository> GiteaForge::getRepository(const std::string& owner,
                                                    const std::string& repo) {
    const json reply = restCall("GET", repoPath(owner, repo));
    if (reply.is_null()) {
        return std::nullopt;
    }
    return parseRepository(reply);
}

std::optional<Repository> GiteaForge::createRepository(const std::string& name,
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

bool GiteaForge::deleteRepository(const std::string& owner, const std::string& repo) {
    return deletionDone(restCall("DELETE", repoPath(owner, repo)), 204);
}

std::optional<Repository> GiteaForge::forkRepository(const std::string& owner,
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
    const json body = {{"new_branch_name", new_branch}, {"old_ref_name", from_ref}};
    return !restCall("POST", repoPath(owner, repo).lit("/branches"), body).is_null();
}

bool GiteaForge::deleteBranch(const std::string& owner, const std::string& repo,
                              const std::string& branch) {
    return deletionDone(restCall("DELETE", repoPath(owner, repo).lit("/branches/").segs(branch)),
                        204);
}

std::vector<Commit> GiteaForge::listCommits(const std::string& owner, const std::string& repo,
                                            const std::string& branch, int page, int per_page) {
    RestPath path = repoPath(owner, repo).lit("/commits");
    path.query("page", page).query("limit", per_page);
    if (!branch.empty()) {
        path.query("sha", branch);
    }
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

json GiteaForge::compareCommits(const std::string& owner, const std::string& repo,
                                const std::string& base, const std::string& head) {
    return restCall("GET", repoPath(owner, repo).lit("/compare/").segs(base).lit("...").segs(head));
}

std::optional<FileContent> GiteaForge::getFileContent(const std::string& owner,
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

std::vector<FileContent> GiteaForge::listDirectoryContents(const std::string& owner,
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
    return !restCall(sha.empty() ? "POST" : "PUT",
                     repoPath(owner, repo).lit("/contents/").segs(path), body)
                .is_null();
}

bool GiteaForge::deleteFile(const std::string& owner, const std::string& repo,
                            const std::string& path, const std::string& message,
                            const std::string& sha, const std::string& branch) {
    json body = {{"message", message}, {"sha", sha}};
    if (!branch.empty()) {
        body["branch"] = branch;
    }
    return !restCall("DELETE", repoPath(owner, repo).lit("/contents/").segs(path), body).is_null();
}

std::vector<Issue> GiteaForge::listIssues(const std::string& owner, const std::string& repo,
                                          IssueState state, int page, int per_page) {
    RestPath path = repoPath(owner, repo).lit("/issues");
    path.query("page", page).query("limit", per_page).query("state", issueStateText(state));
    return readList<Issue>(restCall("GET", path), [this](const json& v) { return parseIssue(v); });
}

std::optional<Issue> GiteaForge::getIssue(const std::string& owner, const std::string& repo,
                                          int number) {
    const json reply =
        restCall("GET", repoPath(owner, repo).lit("/issues/" + std::to_string(number)));
    if (reply.is_null()) {
        return std::nullopt;
    }
    return parseIssue(reply);
}

std::optional<Issue> GiteaForge::createIssue(const std::string& owner, const std::string& repo,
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

bool GiteaForge::updateIssue(const std::string& owner, const std::string& repo, int number,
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

bool GiteaForge::addIssueComment(const std::string& owner, const std::string& repo, int number,
                                 const std::string& body) {
    return !restCall("POST",
                     repoPath(owner, repo).lit("/issues/" + std::to_string(number) + "/comments"),
                     json{{"body", body}})
                .is_null();
}

bool GiteaForge::addIssueLabels(const std::string& owner, const std::string& repo, int number,
                                const std::vector<std::string>& labels) {
    return !restCall("POST",
                     repoPath(owner, repo).lit("/issues/" + std::to_string(number) + "/labels"),
                     json{{"labels", textArray(labels)}})
                .is_null();
}

std::vector<PullRequest> GiteaForge::listPullRequests(const std::string& owner,
                                                      const std::string& repo, IssueState state,
                                                      int page, int per_page) {
    RestPath path = repoPath(owner, repo).lit("/pulls");
    path.query("page", page).query("limit", per_page).query("state", issueStateText(state));
    return readList<PullRequest>(restCall("GET", path),
                                 [this](const json& v) { return parsePullRequest(v); });
}

std::optional<PullRequest> GiteaForge::getPullRequest(const std::string& owner,
                                                      const std::string& repo, int number) {
    const json reply =
        restCall("GET", repoPath(owner, repo).lit("/pulls/" + std::to_string(number)));
    if (reply.is_null()) {
        return std::nullopt;
    }
    return parsePullRequest(reply);
}

std::optional<PullRequest> GiteaForge::createPullRequest(
    const std::string& owner, const std::string& repo, const std::string& title,
    const std::string& head, const std::string& base, const std::string& body) {
    const json document = {{"title", title}, {"head", head}, {"base", base}, {"body", body}};
    const json reply = restCall("POST", repoPath(owner, repo).lit("/pulls"), document);
    if (reply.is_null()) {
        return std::nullopt;
    }
    return parsePullRequest(reply);
}

bool GiteaForge::mergePullRequest(const std::string& owner, const std::string& repo, int number,
                                  MergeMethod method, const std::string& message) {
    json document = {{"Do", mergeMethodText(method)}};
    if (!message.empty()) {
        document["MergeTitleField"] = message;
    }
    return !restCall("POST",
                     repoPath(owner, repo).lit("/pulls/" + std::to_string(number) + "/merge"),
                     document)
                .is_null();
}

bool GiteaForge::addPullRequestReviewers(const std::string& owner, const std::string& repo,
                                         int number, const std::vector<std::string>& reviewers) {
    return !restCall("POST",
                     repoPath(owner, repo)
                         .lit("/pulls/" + std::to_string(number) + "/requested_reviewers"),
                     json{{"reviewers", textArray(reviewers)}})
                .is_null();
}

std::vector<WebhookConfig> GiteaForge::listWebhooks(const std::string& owner,
                                                    const std::string& repo) {
    return readList<WebhookConfig>(restCall("GET", repoPath(owner, repo).lit("/hooks")),
                                   readHubWebhook);
}

std::optional<WebhookConfig> GiteaForge::createWebhook(const std::string& owner,
                                                       const std::string& repo,
                                                       const std::string& url,
                                                       const std::vector<WebhookEvent>& events,
                                                       const std::string& secret) {
    json hook_config = {{"url", url}, {"content_type", "json"}};
    if (!secret.empty()) {
        hook_config["secret"] = secret;
    }
    const json document = {{"type", "gitea"},
                           {"active", true},
                           {"events", webhookEventTexts(events)},
                           {"config", hook_config}};
    const json reply = restCall("POST", repoPath(owner, repo).lit("/hooks"), document);
    if (reply.is_null()) {
        return std::nullopt;
    }
    return createdWebhook(reply, url, events);
}

bool GiteaForge::deleteWebhook(const std::string& owner, const std::string& repo,
                               const std::string& hook_id) {
    return deletionDone(restCall("DELETE", repoPath(owner, repo).lit("/hooks/").seg(hook_id)), 204);
}

CloneResult GiteaForge::cloneRepository(const std::string& owner, const std::string& repo,
                                        const std::string& local_path, const std::string& branch,
                                        bool shallow, int depth, ProgressCallback progress) {
    return forgeClone(config, "oauth2", getCloneUrl(owner, repo, config.default_protocol),
                      local_path, branch, shallow, depth, progress);
}

CloneResult GiteaForge::pullRepository(const std::string& local_path, ProgressCallback progress) {
    return forgePull(config, "oauth2", local_path, true, progress);
}

CloneResult GiteaForge::pushRepository(const std::string& local_path, const std::string& branch,
                                       ProgressCallback progress) {
    return forgePush(config, "oauth2", local_path, branch, progress);
}

std::vector<Label> GiteaForge::listLabels(const std::string& owner, const std::string& repo) {
    return readList<Label>(restCall("GET", repoPath(owner, repo).lit("/labels")), Label::fromJson);
}

std::optional<Label> GiteaForge::createLabel(const std::string& owner, const std::string& repo,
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

std::string GiteaForge::getCloneUrl(const std::string& owner, const std::string& repo,
                                    CloneProtocol protocol) {
    return protocol == CloneProtocol::Ssh ? sshCloneUrl(config.url, owner, repo)
                                          : httpsCloneUrl(config.url, owner, repo);
}

}  // namespace korvax::git
