/*
 * Carries out forge operations against GitLab's REST interface and maps its JSON to the records
 * shared with the other forges. An operation typically starts from projectPath, adds its own part
 * and query, calls restCall and gives the reply to a parse or read function. A null reply means
 * failure and becomes nullopt or false. Merge requests are presented as pull requests, and
 * GitLab's own words for states, visibility and hook events are translated here in both
 * directions. Clone, pull and push go to the Git helpers with config, which initialize must have
 * set before.
 */
#include "git/forges/gitlab_forge.h"

#include "git/forges/forge_git_ops.h"

namespace korvax::git {

namespace {

using json = nlohmann::json;

// What the forge has no value of: an issue or merge request is "opened" until closed.
constexpr const char* kOpenedState = "opened";
// The branch a file operation uses when the caller names none.
constexpr const char* kDefaultBranch = "main";

// Fields of an issue and a merge request that GitLab writes alike.
template <typename Record>
void readIssueFields(const json& value, Record& record, bool with_avatar) {
    record.id = jsonIntId(value);
    // GitLab gives an issue or merge request two numbers: "id" is unique across the installation,
    // "iid" counts within the project. The request paths take the iid, so number can be passed
    // back to getIssue or getPullRequest, while id cannot.
    record.number = jsonInt(value, "iid");
    record.title = jsonText(value, "title");
    record.body = jsonText(value, "description");
    if (const json* author = jsonMember(value, "author")) {
        record.author.id = jsonIntId(*author);
        record.author.username = jsonText(*author, "username");
        record.author.name = jsonText(*author, "name");
        // Issues ask for the avatar and merge requests do not, so a pull request's author keeps
        // the initial avatar_url.
        if (with_avatar) {
            record.author.avatar_url = jsonText(*author, "avatar_url");
        }
    }
    // Labels arrive here as plain names, so id, color and description of each Label stay unset;
    // listLabels is the call that reads them. A non-string entry makes get throw a type_error.
    if (const json* labels = jsonMember(value, "labels"); labels != nullptr && labels->is_array()) {
        for (const auto& name : *labels) {
            Label label;
            label.name = name.get<std::string>();
            record.labels.push_back(label);
        }
    }
    record.html_url = jsonText(value, "web_url");
    record.comments_count = jsonInt(value, "user_notes_count");
}

Branch readBranch(const json& value, bool single) {
    Branch branch;
    branch.name = jsonText(value, "name");
    if (const json* commit = jsonMember(value, "commit")) {
        branch.commit_sha = jsonText(*commit, "id");
        branch.commit_message = jsonText(*commit, "message");
        // The author and, further down, the default flag are filled for listings alone. A branch
        // from getBranch therefore has the initial is_default, which says nothing about whether it
        // is the default branch.
        if (!single) {
            branch.commit_author = jsonText(*commit, "author_name");
        }
    }
    branch.is_protected = jsonFlag(value, "protected");
    if (!single) {
        branch.is_default = jsonFlag(value, "default");
    }
    return branch;
}

// GitLab's commit is flat: message, author and committer sit beside the id, so one reader serves
// the list and the single form. Only the single form looks for statistics; commits from a listing
// keep their initial additions and deletions.
Commit readCommit(const json& value, bool single) {
    Commit commit;
    commit.sha = jsonText(value, "id");
    commit.message = jsonText(value, "message");
    commit.author_name = jsonText(value, "author_name");
    commit.author_email = jsonText(value, "author_email");
    commit.committer_name = jsonText(value, "committer_name");
    commit.committer_email = jsonText(value, "committer_email");
    commit.html_url = jsonText(value, "web_url");
    if (single) {
        if (const json* stats = jsonMember(value, "stats")) {
            commit.additions = jsonInt(*stats, "additions");
            commit.deletions = jsonInt(*stats, "deletions");
        }
    }
    return commit;
}

FileContent readFile(const json& value) {
    FileContent file;
    file.path = jsonText(value, "file_path");
    file.name = jsonText(value, "file_name");
    file.sha = jsonText(value, "blob_id");
    // The content is passed on exactly as received and is not decoded here. encoding tells the
    // reader of the record how to treat it, with base64 assumed when GitLab names none.
    file.content = jsonText(value, "content");
    file.encoding = jsonText(value, "encoding", "base64");
    file.size = jsonInt(value, "size");
    return file;
}

// A tree entry describes a name in a directory and carries no content, so content, encoding and
// size keep their initial values. Use getFileContent with the entry's path to obtain them.
FileContent readTreeEntry(const json& value) {
    FileContent file;
    file.path = jsonText(value, "path");
    file.name = jsonText(value, "name");
    file.sha = jsonText(value, "id");
    return file;
}

// The hook flags in the order they are read, with the event each stands for.
struct HookFlag {
    const char* name;
    WebhookEvent event;
};
// This table serves both directions: readWebhook turns flags that are set into events,
// createWebhook turns events into flags. A new event needs one row here and nothing else, and the
// row order becomes the order of events in a hook that was read.
constexpr HookFlag kHookFlags[] = {
    {"push_events", WebhookEvent::Push},       {"merge_requests_events", WebhookEvent::PullRequest},
    {"issues_events", WebhookEvent::Issues},   {"note_events", WebhookEvent::IssueComment},
    {"tag_push_events", WebhookEvent::Create}, {"releases_events", WebhookEvent::Release},
};

WebhookConfig readWebhook(const json& value) {
    WebhookConfig hook;
    hook.id = jsonIntId(value);
    hook.url = jsonText(value, "url");
    hook.active = jsonFlag(value, "enable_ssl_verification", true);
    for (const HookFlag& flag : kHookFlags) {
        // A missing flag counts as not set. With push_events and note_events true, events becomes
        // Push, IssueComment.
        if (jsonFlag(value, flag.name)) {
            hook.events.push_back(flag.event);
        }
    }
    return hook;
}

Label readLabel(const json& value) {
    Label label;
    label.id = jsonIntId(value);
    label.name = jsonText(value, "name");
    label.color = jsonText(value, "color");
    // Colors are kept without the leading "#", so "#ff8800" is stored as "ff8800"; createLabel
    // puts the sign back. The empty test must come first because front() on an empty string is
    // undefined.
    if (!label.color.empty() && label.color.front() == '#') {
        label.color.erase(0, 1);
    }
    label.description = jsonText(value, "description");
    return label;
}

// The switch has no default, so a compiler can warn when a visibility is added but not handled.
// Private shares the final return, which also makes it the answer for a value outside the
// enumeration.
std::string visibilityText(RepoVisibility visibility) {
    switch (visibility) {
        case RepoVisibility::Public:
            return "public";
        case RepoVisibility::Internal:
            return "internal";
        case RepoVisibility::Private:
            break;
    }
    return "private";
}

// Open is the fallback: a state that is neither Closed nor All asks for "opened", GitLab's word
// for an open issue.
std::string issueListState(IssueState state) {
    return state == IssueState::Closed ? "closed" : state == IssueState::All ? "all" : kOpenedState;
}

// Closed merge requests are asked for as the merged ones.
std::string mergeRequestListState(IssueState state) {
    return state == IssueState::Closed ? "merged" : state == IssueState::All ? "all" : kOpenedState;
}

// The texts joined by "," with no blank.
std::string joined(const std::vector<std::string>& texts) {
    std::string text;
    for (size_t i = 0; i < texts.size(); ++i) {
        // The separator goes in front of each text but the first: {"bug", "ui"} gives "bug,ui",
        // and an empty list gives an empty text.
        text += (i == 0 ? "" : ",") + texts[i];
    }
    return text;
}

}  // namespace

// Encodes owner, slash and repo together as one text, where projectPath adds the pieces to a
// RestPath one by one.
std::string GitLabForge::encodeProjectPath(const std::string& owner, const std::string& repo) {
    return percentEncode(owner + "/" + repo);
}

RestPath GitLabForge::projectPath(const std::string& owner, const std::string& repo) {
    RestPath path("/projects/");
    // GitLab takes a project's full path in place of its numeric id, provided the slash between
    // owner and repo is encoded. That is why the separator is written as "%2F": owner "acme" and
    // repo "tools" give "/projects/acme%2Ftools". A plain slash would be read as the start of
    // another path segment.
    path.whole(owner).lit("%2F").whole(repo);
    return path;
}

bool GitLabForge::initialize(const ForgeConfig& new_config) {
    // Custom is accepted beside GitLab for installations configured by address. A refused type
    // sets lastError and leaves the earlier configuration in force. An empty url is stored as it
    // is, with no public address filled in.
    if (new_config.type != ForgeType::GitLab && new_config.type != ForgeType::Custom) {
        lastError = "Invalid forge type for GitLab";
        return false;
    }
    config = new_config;
    return true;
}

bool GitLabForge::testConnection() {
    // Asking for the current user tests the token as well as the address, since GitLab answers
    // /user only for an authenticated caller.
    return getCurrentUser().has_value();
}

json GitLabForge::apiRequest(const std::string& method, const std::string& endpoint,
                             const json& body) {
    // The endpoint text goes to makeRequest as the caller wrote it, without the RestPath building
    // used elsewhere, so parts that need encoding must be encoded by the caller.
    return makeRequest(method, endpoint, body, 0);
}

Repository GitLabForge::parseRepository(const json& value) const {
    Repository repository;
    // The id of the configured forge is stamped on the record, which lets repositories from
    // several forges be told apart even when their own ids coincide.
    repository.forge_id = config.id;
    repository.id = jsonIntId(value);
    repository.name = jsonText(value, "name");
    repository.full_name = jsonText(value, "path_with_namespace");
    repository.description = jsonText(value, "description");
    // The owner is taken from the namespace, which may be a group as well as a user. Its "path" is
    // the part used in addresses and so becomes username; "name" is the display text.
    if (const json* space = jsonMember(value, "namespace")) {
        repository.owner.id = jsonIntId(*space);
        repository.owner.username = jsonText(*space, "path");
        repository.owner.name = jsonText(*space, "name");
    }
    // An absent or unknown visibility ends as Private, so a repository is not shown as more open
    // than the reply says.
    const std::string visibility = jsonText(value, "visibility", "private");
    repository.visibility = visibility == "public"     ? RepoVisibility::Public
                            : visibility == "internal" ? RepoVisibility::Internal
                                                       : RepoVisibility::Private;
    // A project without commits can lack a default branch; "main" then stands in for it.
    repository.default_branch = jsonText(value, "default_branch", "main");
    repository.clone_url = jsonText(value, "http_url_to_repo");
    repository.ssh_url = jsonText(value, "ssh_url_to_repo");
    repository.html_url = jsonText(value, "web_url");
    repository.stars_count = jsonInt(value, "star_count");
    repository.forks_count = jsonInt(value, "forks_count");
    repository.open_issues_count = jsonInt(value, "open_issues_count");
    repository.archived = jsonFlag(value, "archived");
    // GitLab marks a fork by the key alone, whatever its value.
    repository.fork = value.contains("forked_from_project");
    if (const json* topics = jsonMember(value, "topics"); topics != nullptr && topics->is_array()) {
        for (const auto& topic : *topics) {
            repository.topics.push_back(topic.get<std::string>());
        }
    }
    return repository;
}

Issue GitLabForge::parseIssue(const json& value) const {
    Issue issue;
    readIssueFields(value, issue, true);
    issue.state =
        jsonText(value, "state", kOpenedState) == "closed" ? IssueState::Closed : IssueState::Open;
    return issue;
}

PullRequest GitLabForge::parseMergeRequest(const json& value) const {
    PullRequest pull;
    readIssueFields(value, pull, false);
    const std::string state = jsonText(value, "state", kOpenedState);
    // IssueState has no value for merged, so the merged flag tells the two closed cases apart:
    // "merged" gives Closed with merged true, "closed" gives Closed with merged false. Other
    // states, such as GitLab's "locked", count as Open.
    pull.state = state == "merged" || state == "closed" ? IssueState::Closed : IssueState::Open;
    pull.merged = state == "merged";
    pull.head_branch = jsonText(value, "source_branch");
    pull.base_branch = jsonText(value, "target_branch");
    // "work_in_progress" is GitLab's older name for a draft. It is consulted when "draft" is
    // absent or false, so either flag being true marks the pull request as a draft.
    if (jsonFlag(value, "draft")) {
        pull.draft = true;
    } else {
        pull.draft = jsonFlag(value, "work_in_progress");
    }
    return pull;
}

std::optional<RepoOwner> GitLabForge::getCurrentUser() {
    const json reply = restCall("GET", RestPath("/user"));
    // A null reply must be caught before the fields are read; otherwise a failed request would
    // yield a user with empty fields, and testConnection would report success.
    if (reply.is_null()) {
        return std::nullopt;
    }
    RepoOwner user;
    user.id = jsonIntId(reply);
    user.username = jsonText(reply, "username");
    user.name = jsonText(reply, "name");
    user.email = jsonText(reply, "email");
    user.avatar_url = jsonText(reply, "avatar_url");
    return user;
}

std::vector<Repository> GitLabForge::listRepositories(int page, int per_page,
                                                      const std::string& /*type*/) {
    RestPath path("/projects");
    // Without membership GitLab lists the projects visible to the token, public ones of strangers
    // included. The parameter narrows this to projects the user belongs to. The type argument has
    // no effect here.
    path.query("page", page).query("per_page", per_page).query("membership", "true");
    return readList<Repository>(restCall("GET", path),
                                [this](const json& v) { return parseRepository(v); });
}

std::vector<Repository> GitLabForge::searchRepositories(const std::string& query, int page,
                                                        int per_page) {
    RestPath path("/projects");
    // GitLab searches through the same endpoint as the listing and answers with a plain array.
    // membership is left out on purpose of scope, so projects the user does not belong to can be
    // found too.
    path.query("search", query).query("page", page).query("per_page", per_page);
    return readList<Repository>(restCall("GET", path),
                                [this](const json& v) { return parseRepository(v); });
}

std::optional<Repository> GitLabForge::getRepository(const std::string& owner,
                                                     const std::string& repo) {
    const json reply = restCall("GET", projectPath(owner, repo));
    if (reply.is_null()) {
        return std::nullopt;
    }
    return parseRepository(reply);
}

std::optional<Repository> GitLabForge::createRepository(const std::string& name,
                                                        const std::string& description,
                                                        RepoVisibility visibility, bool auto_init) {
    // The new project has no namespace in the request, so GitLab creates it under the user who
    // owns the token. auto_init true adds a README, which gives the project a first commit and
    // thus a branch.
    const json body = {{"name", name},
                       {"description", description},
                       {"visibility", visibilityText(visibility)},
                       {"initialize_with_readme", auto_init}};
    const json reply = restCall("POST", RestPath("/projects"), body);
    if (reply.is_null()) {
        return std::nullopt;
    }
    return parseRepository(reply);
}

bool GitLabForge::deleteRepository(const std::string& owner, const std::string& repo) {
    // GitLab answers 202 because it accepts the deletion and carries it out later, so the project
    // may still be visible for a while after true is returned.
    return deletionDone(restCall("DELETE", projectPath(owner, repo)), 202);
}

std::optional<Repository> GitLabForge::forkRepository(const std::string& owner,
                                                      const std::string& repo,
                                                      const std::string& new_name) {
    // json::object() makes the body {} when nothing is added; a default json would be null. With a
    // new name both keys are set, since "name" is what is displayed and "path" is what appears in
    // the address. Without them the fork keeps the names of its source.
    json body = json::object();
    if (!new_name.empty()) {
        body["name"] = new_name;
        body["path"] = new_name;
    }
    const json reply = restCall("POST", projectPath(owner, repo).lit("/fork"), body);
    if (reply.is_null()) {
        return std::nullopt;
    }
    return parseRepository(reply);
}

std::vector<Branch> GitLabForge::listBranches(const std::string& owner, const std::string& repo) {
    return readList<Branch>(restCall("GET", projectPath(owner, repo).lit("/repository/branches")),
                            [](const json& v) { return readBranch(v, false); });
}

std::optional<Branch> GitLabForge::getBranch(const std::string& owner, const std::string& repo,
                                             const std::string& branch) {
    const json reply =
        restCall("GET", projectPath(owner, repo).lit("/repository/branches/").whole(branch));
    if (reply.is_null()) {
        return std::nullopt;
    }
    return readBranch(reply, true);
}

bool GitLabForge::createBranch(const std::string& owner, const std::string& repo,
                               const std::string& new_branch, const std::string& from_ref) {
    // GitLab resolves from_ref itself, be it a branch name or a commit id, so one request is
    // enough and no lookup comes first.
    const json body = {{"branch", new_branch}, {"ref", from_ref}};
    return !restCall("POST", projectPath(owner, repo).lit("/repository/branches"), body).is_null();
}

bool GitLabForge::deleteBranch(const std::string& owner, const std::string& repo,
                               const std::string& branch) {
    return deletionDone(
        restCall("DELETE", projectPath(owner, repo).lit("/repository/branches/").whole(branch)),
        204);
}

std::vector<Commit> GitLabForge::listCommits(const std::string& owner, const std::string& repo,
                                             const std::string& branch, int page, int per_page) {
    RestPath path = projectPath(owner, repo).lit("/repository/commits");
    path.query("page", page).query("per_page", per_page);
    // With no branch named, GitLab lists the history of the project's default branch.
    if (!branch.empty()) {
        path.query("ref_name", branch);
    }
    return readList<Commit>(restCall("GET", path),
                            [](const json& v) { return readCommit(v, false); });
}

std::optional<Commit> GitLabForge::getCommit(const std::string& owner, const std::string& repo,
                                             const std::string& sha) {
    const json reply =
        restCall("GET", projectPath(owner, repo).lit("/repository/commits/").whole(sha));
    if (reply.is_null()) {
        return std::nullopt;
    }
    return readCommit(reply, true);
}

json GitLabForge::compareCommits(const std::string& owner, const std::string& repo,
                                 const std::string& base, const std::string& head) {
    RestPath path = projectPath(owner, repo).lit("/repository/compare");
    // The order matters: the reply describes what head has that base lacks. It is returned as raw
    // JSON in GitLab's own layout, and a null result means the request failed.
    path.query("from", base).query("to", head);
    return restCall("GET", path);
}

std::optional<FileContent> GitLabForge::getFileContent(const std::string& owner,
                                                       const std::string& repo,
                                                       const std::string& path,
                                                       const std::string& ref) {
    // The file's path goes in as one encoded segment, as GitLab demands: "src/main.cpp" must not
    // add a segment of its own.
    RestPath request = projectPath(owner, repo).lit("/repository/files/").whole(path);
    // A ref is always sent here, with "main" when the caller gives none. A project whose default
    // branch has another name therefore needs an explicit ref.
    request.query("ref", ref.empty() ? kDefaultBranch : ref);
    const json reply = restCall("GET", request);
    if (reply.is_null()) {
        return std::nullopt;
    }
    return readFile(reply);
}

std::vector<FileContent> GitLabForge::listDirectoryContents(const std::string& owner,
                                                            const std::string& repo,
                                                            const std::string& path,
                                                            const std::string& ref) {
    RestPath request = projectPath(owner, repo).lit("/repository/tree");
    // Both parameters are optional for the tree: no path means the root directory, and no ref
    // means the project's default branch, not the fixed "main" that getFileContent uses.
    if (!path.empty()) {
        request.query("path", path);
    }
    if (!ref.empty()) {
        request.query("ref", ref);
    }
    return readList<FileContent>(restCall("GET", request), readTreeEntry);
}

bool GitLabForge::createOrUpdateFile(const std::string& owner, const std::string& repo,
                                     const std::string& path, const std::string& content,
                                     const std::string& message, const std::string& branch,
                                     const std::string& /*sha*/) {
    const json body = {{"content", content},
                       {"commit_message", message},
                       {"branch", branch.empty() ? kDefaultBranch : branch}};
    // One path serves both requests, because GitLab tells update and creation apart by the method
    // alone. A null reply to the PUT leads to the POST whatever the cause, and the result is then
    // that of the POST. The sha argument plays no part.
    const RestPath request = projectPath(owner, repo).lit("/repository/files/").whole(path);
    // An update of an existing file first; a creation when there is none.
    if (!restCall("PUT", request, body).is_null()) {
        return true;
    }
    return !restCall("POST", request, body).is_null();
}

bool GitLabForge::deleteFile(const std::string& owner, const std::string& repo,
                             const std::string& path, const std::string& message,
                             const std::string& /*sha*/, const std::string& branch) {
    // Removing a file is a commit in GitLab, so this deletion carries a body with the message and
    // the branch, "main" when none is named.
    const json body = {{"commit_message", message},
                       {"branch", branch.empty() ? kDefaultBranch : branch}};
    return !restCall("DELETE", projectPath(owner, repo).lit("/repository/files/").whole(path), body)
                .is_null();
}

std::vector<Issue> GitLabForge::listIssues(const std::string& owner, const std::string& repo,
                                           IssueState state, int page, int per_page) {
    RestPath path = projectPath(owner, repo).lit("/issues");
    // The state is translated first, since GitLab expects "opened" where other forges say "open".
    path.query("state", issueListState(state)).query("page", page).query("per_page", per_page);
    return readList<Issue>(restCall("GET", path), [this](const json& v) { return parseIssue(v); });
}

std::optional<Issue> GitLabForge::getIssue(const std::string& owner, const std::string& repo,
                                           int number) {
    const json reply =
        restCall("GET", projectPath(owner, repo).lit("/issues/" + std::to_string(number)));
    if (reply.is_null()) {
        return std::nullopt;
    }
    return parseIssue(reply);
}

std::optional<Issue> GitLabForge::createIssue(const std::string& owner, const std::string& repo,
                                              const std::string& title, const std::string& body,
                                              const std::vector<std::string>& labels,
                                              const std::vector<std::string>& assignees) {
    json document = {{"title", title}, {"description", body}};
    if (!labels.empty()) {
        // GitLab takes labels as one comma-separated text, not as an array. Empty lists are left
        // out altogether.
        document["labels"] = joined(labels);
    }
    if (!assignees.empty()) {
        document["assignee_ids"] = textArray(assignees);
    }
    const json reply = restCall("POST", projectPath(owner, repo).lit("/issues"), document);
    if (reply.is_null()) {
        return std::nullopt;
    }
    return parseIssue(reply);
}

bool GitLabForge::updateIssue(const std::string& owner, const std::string& repo, int number,
                              const std::string& title, const std::string& body, IssueState state) {
    // GitLab changes the state through an event, not by assigning a value: Closed sends "close",
    // any other state "reopen". The event is part of every update, so a caller who only changes
    // the title must still pass the state the issue should have.
    json document = {{"state_event", state == IssueState::Closed ? "close" : "reopen"}};
    // An empty title or body means "leave unchanged" and is not sent.
    if (!title.empty()) {
        document["title"] = title;
    }
    if (!body.empty()) {
        document["description"] = body;
    }
    return !restCall("PUT", projectPath(owner, repo).lit("/issues/" + std::to_string(number)),
                     document)
                .is_null();
}

bool GitLabForge::addIssueComment(const std::string& owner, const std::string& repo, int number,
                                  const std::string& body) {
    // GitLab calls comments notes. The double braces matter: they make an object with one key,
    // {"body": "..."}, while single braces would make an array of two texts.
    return !restCall("POST",
                     projectPath(owner, repo).lit("/issues/" + std::to_string(number) + "/notes"),
                     json{{"body", body}})
                .is_null();
}

bool GitLabForge::addIssueLabels(const std::string& owner, const std::string& repo, int number,
                                 const std::vector<std::string>& labels) {
    // Writing "labels" replaces the whole set, so the present names are read first and sent along
    // with the new ones. If the issue cannot be read, nothing is written.
    const std::optional<Issue> issue = getIssue(owner, repo, number);
    if (!issue) {
        return false;
    }
    std::vector<std::string> names;
    for (const Label& label : issue->labels) {
        names.push_back(label.name);
    }
    // With "bug" present and {"ui"} given, the request carries "bug,ui". Repeated names are not
    // filtered out here.
    names.insert(names.end(), labels.begin(), labels.end());
    return !restCall("PUT", projectPath(owner, repo).lit("/issues/" + std::to_string(number)),
                     json{{"labels", joined(names)}})
                .is_null();
}

std::vector<PullRequest> GitLabForge::listPullRequests(const std::string& owner,
                                                       const std::string& repo, IssueState state,
                                                       int page, int per_page) {
    RestPath path = projectPath(owner, repo).lit("/merge_requests");
    path.query("state", mergeRequestListState(state))
        .query("page", page)
        .query("per_page", per_page);
    return readList<PullRequest>(restCall("GET", path),
                                 [this](const json& v) { return parseMergeRequest(v); });
}

std::optional<PullRequest> GitLabForge::getPullRequest(const std::string& owner,
                                                       const std::string& repo, int number) {
    const json reply =
        restCall("GET", projectPath(owner, repo).lit("/merge_requests/" + std::to_string(number)));
    if (reply.is_null()) {
        return std::nullopt;
    }
    return parseMergeRequest(reply);
}

std::optional<PullRequest> GitLabForge::createPullRequest(
    const std::string& owner, const std::string& repo, const std::string& title,
    const std::string& head, const std::string& base, const std::string& body) {
    // head is the branch that holds the changes and base the one that receives them; swapping them
    // would propose the merge in the opposite direction. Both are looked up in this project, as no
    // other source project is named.
    const json document = {
        {"title", title}, {"source_branch", head}, {"target_branch", base}, {"description", body}};
    const json reply = restCall("POST", projectPath(owner, repo).lit("/merge_requests"), document);
    if (reply.is_null()) {
        return std::nullopt;
    }
    return parseMergeRequest(reply);
}

bool GitLabForge::mergePullRequest(const std::string& owner, const std::string& repo, int number,
                                   MergeMethod method, const std::string& message) {
    json document = json::object();
    // Squash is the one method with a key of its own here. Any other method sends none, and the
    // project's merge settings decide. The body starts as an object so that it is {} even when
    // neither key is added.
    if (method == MergeMethod::Squash) {
        document["squash"] = true;
    }
    if (!message.empty()) {
        document["merge_commit_message"] = message;
    }
    return !restCall("PUT",
                     projectPath(owner, repo)
                         .lit("/merge_requests/" + std::to_string(number) + "/merge"),
                     document)
                .is_null();
}

bool GitLabForge::addPullRequestReviewers(const std::string& owner, const std::string& repo,
                                          int number, const std::vector<std::string>& reviewers) {
    return !restCall("PUT",
                     projectPath(owner, repo).lit("/merge_requests/" + std::to_string(number)),
                     json{{"reviewer_ids", textArray(reviewers)}})
                .is_null();
}

std::vector<WebhookConfig> GitLabForge::listWebhooks(const std::string& owner,
                                                     const std::string& repo) {
    return readList<WebhookConfig>(restCall("GET", projectPath(owner, repo).lit("/hooks")),
                                   readWebhook);
}

std::optional<WebhookConfig> GitLabForge::createWebhook(const std::string& owner,
                                                        const std::string& repo,
                                                        const std::string& url,
                                                        const std::vector<WebhookEvent>& events,
                                                        const std::string& secret) {
    json document = {{"url", url}};
    // Each flag in the table is written, true or false, so the new hook does not depend on
    // GitLab's defaults. For {Push, Release}, push_events and releases_events are true and the
    // other four false. An event without a row in the table adds nothing to the request.
    for (const HookFlag& flag : kHookFlags) {
        bool given = false;
        for (const WebhookEvent event : events) {
            given = given || event == flag.event;
        }
        document[flag.name] = given;
    }
    // GitLab sends this token back in a header of each delivery, which lets the receiver check
    // where it came from.
    if (!secret.empty()) {
        document["token"] = secret;
    }
    const json reply = restCall("POST", projectPath(owner, repo).lit("/hooks"), document);
    if (reply.is_null()) {
        return std::nullopt;
    }
    // The result is built from the reply together with the caller's url and events, not through
    // readWebhook.
    return createdWebhook(reply, url, events);
}

bool GitLabForge::deleteWebhook(const std::string& owner, const std::string& repo,
                                const std::string& hook_id) {
    return deletionDone(restCall("DELETE", projectPath(owner, repo).lit("/hooks/").whole(hook_id)),
                        204);
}

CloneResult GitLabForge::cloneRepository(const std::string& owner, const std::string& repo,
                                         const std::string& local_path, const std::string& branch,
                                         bool shallow, int depth, ProgressCallback progress) {
    // GitLab accepts oauth2 as the user name that goes with a token over HTTPS; pull and push pass
    // the same name. The address follows the configured default protocol, so the choice between
    // SSH and HTTPS is made in the configuration, not per call.
    return forgeClone(config, "oauth2", getCloneUrl(owner, repo, config.default_protocol),
                      local_path, branch, shallow, depth, progress);
}

CloneResult GitLabForge::pullRepository(const std::string& local_path, ProgressCallback progress) {
    return forgePull(config, "oauth2", local_path, false, progress);
}

CloneResult GitLabForge::pushRepository(const std::string& local_path, const std::string& branch,
                                        ProgressCallback progress) {
    return forgePush(config, "oauth2", local_path, branch, progress);
}

std::vector<Label> GitLabForge::listLabels(const std::string& owner, const std::string& repo) {
    return readList<Label>(restCall("GET", projectPath(owner, repo).lit("/labels")), readLabel);
}

std::optional<Label> GitLabForge::createLabel(const std::string& owner, const std::string& repo,
                                              const std::string& name, const std::string& color,
                                              const std::string& description) {
    // color is expected without "#", the form readLabel produces, because the sign is added here:
    // "ff8800" is sent as "#ff8800".
    json document = {{"name", name}, {"color", "#" + color}};
    if (!description.empty()) {
        document["description"] = description;
    }
    const json reply = restCall("POST", projectPath(owner, repo).lit("/labels"), document);
    if (reply.is_null()) {
        return std::nullopt;
    }
    Label label;
    // Only the id comes from the reply; the other fields repeat what the caller asked for, so
    // color stays without "#". A reply that is not an object gives the id "0", and the label still
    // counts as created.
    label.id = reply.is_object() ? jsonIntId(reply) : "0";
    label.name = name;
    label.color = color;
    label.description = description;
    return label;
}

std::string GitLabForge::getCloneUrl(const std::string& owner, const std::string& repo,
                                     CloneProtocol protocol) {
    // config.url is used as it stands, so an address must have been configured; there is no
    // fallback to a public one.
    return protocol == CloneProtocol::Ssh ? sshCloneUrl(config.url, owner, repo)
                                          : httpsCloneUrl(config.url, owner, repo);
}

}  // namespace korvax::git
