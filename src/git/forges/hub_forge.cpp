/*
 * Turns each forge operation into a REST request or a git helper call and reads the answer back
 * into the program's own structs. Most requests take the same path: repoPath starts the address,
 * the method adds its tail, query and JSON body, restCall sends it, and a reader such as
 * parseIssue converts the reply. Single-item readers run only after a null test, while list
 * replies go straight to readList. Clone, pull and push bypass REST and go through forgeClone,
 * forgePull and forgePush. The methods read dialect_ and config but write neither, so no call here
 * prepares state for another.
 */
#include "git/forges/hub_forge.h"

#include "git/forges/forge_git_ops.h"

namespace korvax::git {

namespace {

using json = nlohmann::json;

}  // namespace

HubForge::HubForge(const Dialect& dialect) : dialect_(dialect) {}

// getIssue, createIssue and listIssues all read through here, so an issue's id is treated alike
// however it was fetched.
Issue HubForge::parseIssue(const json& value) const {
    return readHubIssue(value, dialect_.zero_id_as_empty);
}

// Besides the id rule shared with parseIssue, this passes on whether the dialect's pull requests
// carry a draft flag to be read.
PullRequest HubForge::parsePullRequest(const json& value) const {
    return readHubPullRequest(value, dialect_.zero_id_as_empty, dialect_.read_draft);
}

// Owner and repo go through seg, which encodes them, while the slash between them is added with
// lit and stays a separator. For example, "acme" and "app" give "/repos/acme/app". Each call
// builds a fresh path, so callers can append their own tail to it.
RestPath HubForge::repoPath(const std::string& owner, const std::string& repo) {
    RestPath path("/repos/");
    path.seg(owner).lit("/").seg(repo);
    return path;
}

// Asking for the current user needs a valid sign-in, so success shows that the token is accepted
// as well as that the server answers.
bool HubForge::testConnection() {
    return getCurrentUser().has_value();
}

// For requests that have no method of their own here. The endpoint is passed on exactly as given,
// without RestPath's encoding, so the caller must encode names and add the query beforehand.
json HubForge::apiRequest(const std::string& method, const std::string& endpoint,
                          const json& body) {
    return makeRequest(method, endpoint, body, 0);
}

Repository HubForge::parseRepository(const json& value) const {
    Repository repository = Repository::fromJson(value);
    // Set after fromJson so that the configured forge's id replaces whatever the reader left
    // there; it ties the repository to the client that fetched it. Get, create and fork all rely
    // on this step.
    repository.forge_id = config.id;
    return repository;
}

std::optional<RepoOwner> HubForge::getCurrentUser() {
    const json reply = restCall("GET", RestPath("/user"));
    if (reply.is_null()) {
        return std::nullopt;
    }
    return RepoOwner::fromJson(reply);
}

std::optional<Repository> HubForge::getRepository(const std::string& owner,
                                                  const std::string& repo) {
    const json reply = restCall("GET", repoPath(owner, repo));
    if (reply.is_null()) {
        return std::nullopt;
    }
    return parseRepository(reply);
}

// The address "/user/repos" names no owner: the repository is created under the account the token
// belongs to.
std::optional<Repository> HubForge::createRepository(const std::string& name,
                                                     const std::string& description,
                                                     RepoVisibility visibility, bool auto_init) {
    // Visibility is reduced to a yes or no here. Any value other than Public is sent as private,
    // so a level this flag cannot express ends up on the closed side.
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

// Success is 204 No Content, which brings no document to inspect, so deletionDone is given the
// expected status instead of the null test used by the other calls.
bool HubForge::deleteRepository(const std::string& owner, const std::string& repo) {
    return deletionDone(restCall("DELETE", repoPath(owner, repo)), 204);
}

std::optional<Repository> HubForge::forkRepository(const std::string& owner,
                                                   const std::string& repo,
                                                   const std::string& new_name) {
    // Starts as an empty object, not a default-constructed json, which would be null. Without a
    // new name the request then carries "{}" and the fork keeps the source repository's name.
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

// The reply is returned unparsed, null included, so the caller must test it before reading
// members. For acme/app, base "main" and head "dev" give "/repos/acme/app/compare/main...dev"; the
// three dots are a literal part of the address.
json HubForge::compareCommits(const std::string& owner, const std::string& repo,
                              const std::string& base, const std::string& head) {
    return restCall("GET", repoPath(owner, repo).lit("/compare/").segs(base).lit("...").segs(head));
}

std::optional<FileContent> HubForge::getFileContent(const std::string& owner,
                                                    const std::string& repo,
                                                    const std::string& path,
                                                    const std::string& ref) {
    RestPath request = repoPath(owner, repo).lit("/contents/").segs(path);
    // Without a ref the parameter is left out altogether, and the service reads from the
    // repository's default branch.
    if (!ref.empty()) {
        request.query("ref", ref);
    }
    const json reply = restCall("GET", request);
    if (reply.is_null()) {
        return std::nullopt;
    }
    // The false says that this is the document of one requested file; entries of a directory
    // listing are read with true.
    return readHubFile(reply, false);
}

std::vector<FileContent> HubForge::listDirectoryContents(const std::string& owner,
                                                         const std::string& repo,
                                                         const std::string& path,
                                                         const std::string& ref) {
    RestPath request = repoPath(owner, repo).lit("/contents");
    // The root has no path of its own, so the slash is added only together with a path: "" gives
    // ".../contents" and "src" gives ".../contents/src".
    if (!path.empty()) {
        request.lit("/").segs(path);
    }
    if (!ref.empty()) {
        request.query("ref", ref);
    }
    return readList<FileContent>(restCall("GET", request),
                                 [](const json& v) { return readHubFile(v, true); });
}

// The sha is that of the file's current content, so the caller has to read the file first; the
// service refuses a sha that no longer matches. Unlike the other deletions, this one answers with
// a document describing the commit, hence the null test in place of deletionDone.
bool HubForge::deleteFile(const std::string& owner, const std::string& repo,
                          const std::string& path, const std::string& message,
                          const std::string& sha, const std::string& branch) {
    json body = {{"message", message}, {"sha", sha}};
    // An empty branch is left out, which makes the commit land on the default branch.
    if (!branch.empty()) {
        body["branch"] = branch;
    }
    return !restCall("DELETE", repoPath(owner, repo).lit("/contents/").segs(path), body).is_null();
}

std::vector<Issue> HubForge::listIssues(const std::string& owner, const std::string& repo,
                                        IssueState state, int page, int per_page) {
    RestPath path = repoPath(owner, repo).lit("/issues");
    // Page and size are sent as given, with no range check here. Only the size parameter's name
    // varies: page 2 with 50 per page becomes page=2 and either limit=50 or per_page=50.
    path.query("page", page)
        .query(dialect_.page_size_param, per_page)
        .query("state", issueStateText(state));
    // parseIssue needs this object's dialect, so it is wrapped in a lambda; the lambda is used
    // only during this call.
    return readList<Issue>(restCall("GET", path), [this](const json& v) { return parseIssue(v); });
}

std::optional<Issue> HubForge::getIssue(const std::string& owner, const std::string& repo,
                                        int number) {
    const json reply =
        restCall("GET", repoPath(owner, repo).lit("/issues/" + std::to_string(number)));
    if (reply.is_null()) {
        return std::nullopt;
    }
    return parseIssue(reply);
}

std::optional<Issue> HubForge::createIssue(const std::string& owner, const std::string& repo,
                                           const std::string& title, const std::string& body,
                                           const std::vector<std::string>& labels,
                                           const std::vector<std::string>& assignees) {
    json document = {{"title", title}, {"body", body}};
    // Labels and assignees are sent only when there are some, whereas title and body always go
    // out, even when empty.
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

// Empty title or body means "leave as it is", so this call cannot blank either of them. The state
// has no such marker and is sent every time: to change only the text, pass the issue's present
// state. With title "" and body "Done", the document holds just state and body.
bool HubForge::updateIssue(const std::string& owner, const std::string& repo, int number,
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

bool HubForge::addIssueComment(const std::string& owner, const std::string& repo, int number,
                               const std::string& body) {
    // Issue 7 gives ".../issues/7/comments". The number is plain digits, so it can go in through
    // lit without encoding.
    return !restCall("POST",
                     repoPath(owner, repo).lit("/issues/" + std::to_string(number) + "/comments"),
                     json{{"body", body}})
                .is_null();
}

// POST adds to the labels the issue already has; PUT on the same address would replace them. The
// list is sent even when it is empty, unlike in createIssue.
bool HubForge::addIssueLabels(const std::string& owner, const std::string& repo, int number,
                              const std::vector<std::string>& labels) {
    return !restCall("POST",
                     repoPath(owner, repo).lit("/issues/" + std::to_string(number) + "/labels"),
                     json{{"labels", textArray(labels)}})
                .is_null();
}

// Takes the same paging and state parameters as listIssues, but the entries need parsePullRequest
// for the dialect's draft setting.
std::vector<PullRequest> HubForge::listPullRequests(const std::string& owner,
                                                    const std::string& repo, IssueState state,
                                                    int page, int per_page) {
    RestPath path = repoPath(owner, repo).lit("/pulls");
    path.query("page", page)
        .query(dialect_.page_size_param, per_page)
        .query("state", issueStateText(state));
    return readList<PullRequest>(restCall("GET", path),
                                 [this](const json& v) { return parsePullRequest(v); });
}

std::optional<PullRequest> HubForge::getPullRequest(const std::string& owner,
                                                    const std::string& repo, int number) {
    const json reply =
        restCall("GET", repoPath(owner, repo).lit("/pulls/" + std::to_string(number)));
    if (reply.is_null()) {
        return std::nullopt;
    }
    return parsePullRequest(reply);
}

std::optional<PullRequest> HubForge::createPullRequest(
    const std::string& owner, const std::string& repo, const std::string& title,
    const std::string& head, const std::string& base, const std::string& body) {
    // The head is the branch holding the changes and the base the one they are to be merged into;
    // swapping them would propose the merge in the wrong direction.
    const json document = {{"title", title}, {"head", head}, {"base", base}, {"body", body}};
    const json reply = restCall("POST", repoPath(owner, repo).lit("/pulls"), document);
    if (reply.is_null()) {
        return std::nullopt;
    }
    return parsePullRequest(reply);
}

bool HubForge::addPullRequestReviewers(const std::string& owner, const std::string& repo,
                                       int number, const std::vector<std::string>& reviewers) {
    return !restCall("POST",
                     repoPath(owner, repo)
                         .lit("/pulls/" + std::to_string(number) + "/requested_reviewers"),
                     json{{"reviewers", textArray(reviewers)}})
                .is_null();
}

std::vector<WebhookConfig> HubForge::listWebhooks(const std::string& owner,
                                                  const std::string& repo) {
    // readHubWebhook needs nothing from the dialect, so it is passed directly, without a lambda.
    return readList<WebhookConfig>(restCall("GET", repoPath(owner, repo).lit("/hooks")),
                                   readHubWebhook);
}

std::optional<WebhookConfig> HubForge::createWebhook(const std::string& owner,
                                                     const std::string& repo,
                                                     const std::string& url,
                                                     const std::vector<WebhookEvent>& events,
                                                     const std::string& secret) {
    // The content type makes deliveries arrive as a JSON body instead of a form field. The secret
    // is added only when there is one.
    json hook_config = {{"url", url}, {"content_type", "json"}};
    if (!secret.empty()) {
        hook_config["secret"] = secret;
    }
    // The first member's name comes from the dialect as well as its value. Both become JSON
    // strings here, so neither pointer may be null. The hook is created active and starts
    // delivering at once.
    const json document = {{dialect_.hook_kind_key, dialect_.hook_kind_value},
                           {"active", true},
                           {"events", webhookEventTexts(events)},
                           {"config", hook_config}};
    const json reply = restCall("POST", repoPath(owner, repo).lit("/hooks"), document);
    if (reply.is_null()) {
        return std::nullopt;
    }
    // The requested url and events are handed over beside the reply, so the result does not rest
    // on the reply alone.
    return createdWebhook(reply, url, events);
}

bool HubForge::deleteWebhook(const std::string& owner, const std::string& repo,
                             const std::string& hook_id) {
    // A hook id is free text from the caller, so it goes through seg to be encoded, unlike the
    // numeric issue and pull request ids.
    return deletionDone(restCall("DELETE", repoPath(owner, repo).lit("/hooks/").seg(hook_id)), 204);
}

CloneResult HubForge::cloneRepository(const std::string& owner, const std::string& repo,
                                      const std::string& local_path, const std::string& branch,
                                      bool shallow, int depth, ProgressCallback progress) {
    // The address follows the configured default protocol, while the dialect's user name is passed
    // along for HTTPS.
    return forgeClone(config, dialect_.git_user, getCloneUrl(owner, repo, config.default_protocol),
                      local_path, branch, shallow, depth, progress);
}

// Takes no branch from the caller; the dialect only decides whether the result names the one that
// was pulled.
CloneResult HubForge::pullRepository(const std::string& local_path, ProgressCallback progress) {
    return forgePull(config, dialect_.git_user, local_path, dialect_.pull_reports_branch, progress);
}

CloneResult HubForge::pushRepository(const std::string& local_path, const std::string& branch,
                                     ProgressCallback progress) {
    return forgePush(config, dialect_.git_user, local_path, branch, progress);
}

std::vector<Label> HubForge::listLabels(const std::string& owner, const std::string& repo) {
    return readList<Label>(restCall("GET", repoPath(owner, repo).lit("/labels")), Label::fromJson);
}

std::optional<Label> HubForge::createLabel(const std::string& owner, const std::string& repo,
                                           const std::string& name, const std::string& color,
                                           const std::string& description) {
    // The colour goes out exactly as given: no "#" is added or removed here, so the caller must
    // use the form the service accepts.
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

}  // namespace korvax::git
