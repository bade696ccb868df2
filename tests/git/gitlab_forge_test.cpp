// The GitLab client against the recording stand-in server: each operation's request and what it
// reads from replies shaped as GitLab sends them.

#include "forge_client_cases.h"

namespace korvax::git {
namespace {

using json = nlohmann::json;

// GitLab has no "owner" here but a "namespace", and no "full_name" but a "path_with_namespace".
// Visibility is a word with three levels instead of a boolean. "forked_from_project" is present
// with a null value, which the fork check in the first listing depends on.
constexpr const char* kProject = R"({"id": 4, "description": null, "name": "tools",
    "path_with_namespace": "acme/web/tools", "default_branch": "main",
    "visibility": "internal", "ssh_url_to_repo": "git@l:acme/web/tools.git",
    "http_url_to_repo": "https://l/acme/web/tools.git", "web_url": "https://l/acme/web/tools",
    "topics": ["infra"], "namespace": {"id": 3, "name": "Web", "path": "web",
    "kind": "group", "avatar_url": null}, "star_count": 2, "forks_count": 1,
    "open_issues_count": 6, "archived": false, "forked_from_project": null,
    "avatar_url": null})";
// The "id" 76 is unique across the server while the "iid" 6 counts within the project and is the
// one used in paths. Labels are plain strings, not objects, and the open state is spelled
// "opened".
constexpr const char* kIssue = R"({"id": 76, "iid": 6, "project_id": 4, "title": "Broken",
    "description": null, "state": "opened", "labels": ["docs", "ui"], "milestone": null,
    "assignee": null, "author": {"id": 1, "username": "root", "name": "Admin",
    "avatar_url": "https://a"}, "user_notes_count": 2, "web_url": "https://l/i/6",
    "closed_at": null})";
// Carries two draft flags that disagree: "draft" is false and the older "work_in_progress" is
// true. There is no "mergeable" key, and the state "merged" has to give both the state and the
// merged flag.
constexpr const char* kMergeRequest = R"({"id": 1, "iid": 1, "title": "MR",
    "description": null, "state": "merged", "source_branch": "feat", "target_branch": "main",
    "draft": false, "work_in_progress": true, "labels": [], "author": {"id": 2,
    "username": "ann", "name": "Ann", "avatar_url": "x"}, "merged_by": null,
    "web_url": "https://l/mr/1", "user_notes_count": 1})";

// Same table form as for the other forges: label, method, path, body or nullptr, scripted reply,
// then the call with its checks. Many rows use a project inside a nested group, because GitLab
// addresses a project by one encoded path segment and a slash left unencoded would change the
// route.
TEST_F(ForgeClientTest, GitLabOperations) {
    auto forge = makeClient(ForgeType::GitLab, "lab");
    ASSERT_TRUE(forge);
    // Owner and name are joined with a slash and then encoded as a whole, so "acme/web" and
    // "tools" become acme%2Fweb%2Ftools.
    const std::string project = "/projects/acme%2Fweb%2Ftools";
    const std::vector<RestCase> cases = {
        {"current user", "GET", "/user", nullptr,
         ok(R"({"id": 1, "username": "root", "name": "Admin", "email": "a@x",
             "avatar_url": null, "bio": null})"),
         [](GitForge& f) {
             auto user = f.getCurrentUser();
             ASSERT_TRUE(user);
             EXPECT_EQ(user->email, "a@x");
             // The reply says nothing about organizations, so the flag stays false.
             EXPECT_FALSE(user->is_organization);
         }},
        {"list projects", "GET", "/projects?page=2&per_page=50&membership=true", nullptr,
         ok(std::string("[") + kProject + "]"),
         [](GitForge& f) {
             // The type argument "all" is not sent; the request asks for the projects the user is
             // a member of.
             auto repos = f.listRepositories(2, 50, "all");
             ASSERT_EQ(repos.size(), 1u);
             const Repository& repo = repos[0];
             EXPECT_EQ(repo.forge_id, "lab");
             EXPECT_EQ(repo.full_name, "acme/web/tools");
             // The owner is the last part of the namespace, "web", and not the whole "acme/web".
             // Joined with the project name it gives "web/tools", which is not this project's
             // path, so use full_name when a path is needed.
             EXPECT_EQ(repo.owner.username, "web");
             EXPECT_EQ(repo.owner.id, "3");
             // GitLab names the visibility directly, so Internal survives here, while Gitea's
             // boolean has no room for it.
             EXPECT_EQ(repo.visibility, RepoVisibility::Internal);
             EXPECT_TRUE(repo.fork);  // the key alone marks a fork
             EXPECT_EQ(repo.stars_count, 2);
             // The clone address comes from "http_url_to_repo", not from the SSH address or the
             // web page.
             EXPECT_EQ(repo.clone_url, "https://l/acme/web/tools.git");
             EXPECT_EQ(repo.topics, std::vector<std::string>{"infra"});
         }},
        {"search", "GET", "/projects?search=a%20b%26c&page=1&per_page=10", nullptr, ok("[]"),
         [](GitForge& f) { EXPECT_TRUE(f.searchRepositories("a b&c", 1, 10).empty()); }},
        {"project of a nested group", "GET", project, nullptr, ok("", 200),
         [](GitForge& f) {
             // The reply is an empty body with status 200. It gives a repository filled with
             // defaults and not an empty optional, so having a value proves a good status but not
             // that the server sent any data.
             auto repo = f.getRepository("acme/web", "tools");
             ASSERT_TRUE(repo);
             EXPECT_EQ(repo->id, "0");
             EXPECT_EQ(repo->forge_id, "lab");
             // With no visibility in the reply the project is taken as private, the more careful
             // reading.
             EXPECT_EQ(repo->visibility, RepoVisibility::Private);
             EXPECT_EQ(repo->default_branch, "main");
         }},
        {"create project", "POST", "/projects",
         json{{"name", "n"},
              {"description", "d"},
              {"visibility", "public"},
              {"initialize_with_readme", true}},
         ok(kProject, 201),
         [](GitForge& f) {
             // The level is sent as the word "public", and the flag for a first commit becomes
             // "initialize_with_readme".
             EXPECT_TRUE(f.createRepository("n", "d", RepoVisibility::Public, true));
         }},
        {"fork under a new name", "POST", project + "/fork", json{{"name", "t2"}, {"path", "t2"}},
         ok(kProject, 201),
         [](GitForge& f) { EXPECT_TRUE(f.forkRepository("acme/web", "tools", "t2")); }},
        {"branches", "GET", project + "/repository/branches", nullptr,
         ok(R"([{"name": "main", "default": true, "protected": true, "commit": {"id": "7b5c",
             "message": "add", "author_name": "John", "authored_date": "2012-06-27"}}])"),
         [](GitForge& f) {
             auto branches = f.listBranches("acme/web", "tools");
             ASSERT_EQ(branches.size(), 1u);
             // The listing reads the author's name from the branch's commit and the "default" flag
             // from the branch.
             EXPECT_EQ(branches[0].commit_author, "John");
             EXPECT_TRUE(branches[0].is_default);
         }},
        {"single branch, name encoded whole", "GET", project + "/repository/branches/feature%2Fx",
         nullptr, ok(R"({"name": "feature/x", "default": true, "commit": {"id": "7b5c",
             "author_name": "John"}})"),
         [](GitForge& f) {
             auto branch = f.getBranch("acme/web", "tools", "feature/x");
             ASSERT_TRUE(branch);
             EXPECT_EQ(branch->commit_sha, "7b5c");
             // The single branch is read more narrowly than the listing. The reply has "John" and
             // a true "default", yet the author stays empty and is_default false. Take these two
             // from listBranches.
             EXPECT_EQ(branch->commit_author, "");
             EXPECT_FALSE(branch->is_default);
         }},
        {"create branch", "POST", project + "/repository/branches",
         json{{"branch", "dev"}, {"ref", "main"}}, ok(R"({"name": "dev"})", 201),
         [](GitForge& f) { EXPECT_TRUE(f.createBranch("acme/web", "tools", "dev", "main")); }},
        {"commits of a branch", "GET",
         project + "/repository/commits?page=1&per_page=20&ref_name=dev", nullptr,
         ok(R"([{"id": "ed89", "message": "Replace", "author_name": "Ex",
             "author_email": "e@x", "committer_name": "Ex", "committer_email": null,
             "web_url": "w", "stats": {"additions": 9}}])"),
         [](GitForge& f) {
             auto commits = f.listCommits("acme/web", "tools", "dev", 1, 20);
             ASSERT_EQ(commits.size(), 1u);
             EXPECT_EQ(commits[0].sha, "ed89");
             // The reply has 9 additions under "stats", but a listing does not read them.
             EXPECT_EQ(commits[0].additions, 0);
         }},
        {"single commit", "GET", project + "/repository/commits/ed89", nullptr,
         ok(R"({"id": "ed89", "message": "Replace", "stats": {"additions": 15,
             "deletions": 4, "total": 19}})"),
         [](GitForge& f) {
             auto commit = f.getCommit("acme/web", "tools", "ed89");
             ASSERT_TRUE(commit);
             // Here "stats" is read, so the counts are filled in for a single commit.
             EXPECT_EQ(commit->additions, 15);
             EXPECT_EQ(commit->deletions, 4);
         }},
        {"compare", "GET", project + "/repository/compare?from=main&to=feature%2Fx", nullptr,
         ok(R"({"commits": [], "diffs": []})"),
         [](GitForge& f) {
             // The two refs travel as "from" and "to" in the query, with the slash of "feature/x"
             // encoded. The reply is returned as plain JSON under GitLab's own keys.
             EXPECT_TRUE(
                 f.compareCommits("acme/web", "tools", "main", "feature/x").contains("diffs"));
         }},
        {"file on the default branch", "GET",
         project + "/repository/files/docs%2Fguide%2Fintro.md?ref=main", nullptr,
         ok(R"({"file_name": "intro.md", "file_path": "docs/guide/intro.md", "size": 1476,
             "encoding": null, "content": "IyA9PQ==", "ref": "main", "blob_id": "79f7",
             "last_commit_id": "d5a3"})"),
         [](GitForge& f) {
             // An empty ref is sent as "main", because GitLab's files route needs a ref. The file
             // path is one segment, so its slashes become %2F, unlike in the other two clients.
             auto file = f.getFileContent("acme/web", "tools", "docs/guide/intro.md", "");
             ASSERT_TRUE(file);
             EXPECT_EQ(file->name, "intro.md");
             // The sha is the "blob_id", the hash of the content, and not "last_commit_id".
             EXPECT_EQ(file->sha, "79f7");
             EXPECT_EQ(file->encoding, "base64");
             EXPECT_EQ(file->size, 1476);
         }},
        {"tree of a path at a ref", "GET", project + "/repository/tree?path=src%2Flib&ref=dev",
         nullptr, ok(R"([{"id": "a1e8", "name": "lib.c", "type": "blob", "path": "src/lib/lib.c",
             "mode": "100644"}])"),
         [](GitForge& f) {
             // The folder is a query value with its slash encoded, and the ref is a second one.
             // Either is left out when empty, as the next row shows for the path.
             auto files = f.listDirectoryContents("acme/web", "tools", "src/lib", "dev");
             ASSERT_EQ(files.size(), 1u);
             EXPECT_EQ(files[0].sha, "a1e8");
             // GitLab's tree entries carry no size, so 0 here means unknown and not an empty file.
             EXPECT_EQ(files[0].size, 0);
         }},
        {"tree at a ref", "GET", project + "/repository/tree?ref=dev", nullptr, ok("[]"),
         [](GitForge& f) {
             EXPECT_TRUE(f.listDirectoryContents("acme/web", "tools", "", "dev").empty());
         }},
        {"delete file never sends the sha", "DELETE", project + "/repository/files/a%2Fb.txt",
         json{{"commit_message", "rm"}, {"branch", "main"}}, ok("", 204),
         [](GitForge& f) {
             // The sha "s" is accepted but not sent, and the empty branch becomes "main". A 204
             // reply without a body counts as success.
             EXPECT_TRUE(f.deleteFile("acme/web", "tools", "a/b.txt", "rm", "s", ""));
         }},
        {"closed issues", "GET", project + "/issues?state=closed&page=1&per_page=5", nullptr,
         ok(std::string("[") + kIssue + "]"),
         [](GitForge& f) {
             auto issues = f.listIssues("acme/web", "tools", IssueState::Closed, 1, 5);
             ASSERT_EQ(issues.size(), 1u);
             const Issue& issue = issues[0];
             EXPECT_EQ(issue.id, "76");
             // The number is the "iid", 6, which is the one to pass back to getIssue or
             // updateIssue; the id 76 would address another issue.
             EXPECT_EQ(issue.number, 6);
             EXPECT_EQ(issue.body, "");
             // The state comes from the reply, not from the filter: the request asked for closed
             // issues, the reply says "opened", and Open is what the caller gets.
             EXPECT_EQ(issue.state, IssueState::Open);
             ASSERT_EQ(issue.labels.size(), 2u);
             EXPECT_EQ(issue.labels[1].name, "ui");
             // Labels arrive as bare names, so there is no id to fill in and it stays empty.
             EXPECT_EQ(issue.labels[1].id, "");
             EXPECT_EQ(issue.author.avatar_url, "https://a");
             EXPECT_EQ(issue.comments_count, 2);
         }},
        {"open issues", "GET", project + "/issues?state=opened&page=1&per_page=5", nullptr,
         ok("[]"),
         [](GitForge& f) {
             // The filter word for open issues is "opened", not "open" as in the other clients.
             EXPECT_TRUE(f.listIssues("acme/web", "tools", IssueState::Open, 1, 5).empty());
         }},
        {"create issue", "POST", project + "/issues",
         json{{"title", "t"}, {"description", "b"}, {"labels", "bug,ui"}, {"assignee_ids", {"7"}}},
         ok(kIssue, 201),
         [](GitForge& f) {
             // The labels are joined into one string with commas, "bug,ui", while the assignees
             // stay an array. A label that itself held a comma would be read as two.
             EXPECT_TRUE(f.createIssue("acme/web", "tools", "t", "b", {"bug", "ui"}, {"7"}));
         }},
        {"reopen issue", "PUT", project + "/issues/6", json{{"state_event", "reopen"}}, ok(kIssue),
         [](GitForge& f) {
             // GitLab changes the state through an event and not by naming the new state. All is
             // sent as "reopen", and the empty title and body are left out.
             EXPECT_TRUE(f.updateIssue("acme/web", "tools", 6, "", "", IssueState::All));
         }},
        {"note", "POST", project + "/issues/6/notes", json{{"body", "hi"}}, ok(R"({"id": 1})", 201),
         [](GitForge& f) { EXPECT_TRUE(f.addIssueComment("acme/web", "tools", 6, "hi")); }},
        {"closed merge requests are the merged ones", "GET",
         project + "/merge_requests?state=merged&page=1&per_page=5", nullptr,
         ok(std::string("[") + kMergeRequest + "]"),
         [](GitForge& f) {
             // Closed is sent as the filter "merged", so merge requests that were closed without a
             // merge are not asked for.
             auto pulls = f.listPullRequests("acme/web", "tools", IssueState::Closed, 1, 5);
             ASSERT_EQ(pulls.size(), 1u);
             const PullRequest& pull = pulls[0];
             // The single word "merged" sets both the Closed state and the merged flag.
             EXPECT_EQ(pull.state, IssueState::Closed);
             EXPECT_TRUE(pull.merged);
             // Either flag is enough: "draft" is false here and "work_in_progress" alone makes it
             // a draft.
             EXPECT_TRUE(pull.draft);
             EXPECT_EQ(pull.head_branch, "feat");
             // The avatar is in the reply but is not read for merge requests, although it is for
             // issues.
             EXPECT_EQ(pull.author.avatar_url, "");
             // Without a "mergeable" key the result is true, so it is a default and not an answer
             // from the server.
             EXPECT_TRUE(pull.mergeable);
         }},
        {"create merge request", "POST", project + "/merge_requests",
         json{{"title", "t"},
              {"source_branch", "feat"},
              {"target_branch", "main"},
              {"description", ""}},
         ok(kMergeRequest, 201),
         [](GitForge& f) {
             // The head is sent as "source_branch", the base as "target_branch", and the empty
             // text is still sent as "description".
             EXPECT_TRUE(f.createPullRequest("acme/web", "tools", "t", "feat", "main", ""));
         }},
        {"squash merge", "PUT", project + "/merge_requests/1/merge",
         json{{"squash", true}, {"merge_commit_message", "m"}}, ok(kMergeRequest),
         [](GitForge& f) {
             // Squash is a flag of its own, not a method name, and the message goes under
             // "merge_commit_message".
             EXPECT_TRUE(f.mergePullRequest("acme/web", "tools", 1, MergeMethod::Squash, "m"));
         }},
        {"rebase merge sends nothing", "PUT", project + "/merge_requests/2/merge", json::object(),
         ok(kMergeRequest),
         [](GitForge& f) {
             // Rebase adds no key and neither does the empty message, which leaves an empty object
             // as the body.
             EXPECT_TRUE(f.mergePullRequest("acme/web", "tools", 2, MergeMethod::Rebase, ""));
         }},
        {"reviewers", "PUT", project + "/merge_requests/1", json{{"reviewer_ids", json::array()}},
         ok(kMergeRequest),
         [](GitForge& f) { EXPECT_TRUE(f.addPullRequestReviewers("acme/web", "tools", 1, {})); }},
        {"hooks", "GET", project + "/hooks", nullptr,
         ok(R"([{"id": 1, "url": "http://h", "push_events": true, "note_events": true,
             "issues_events": false, "merge_requests_events": null,
             "enable_ssl_verification": false, "token": null}, {"id": 2, "url": "u"}])"),
         [](GitForge& f) {
             auto hooks = f.listWebhooks("acme/web", "tools");
             ASSERT_EQ(hooks.size(), 2u);
             // GitLab has one boolean per event and no list. Those that are true are collected;
             // false and null both mean that the event is off.
             EXPECT_EQ(hooks[0].events,
                       (std::vector<WebhookEvent>{WebhookEvent::Push, WebhookEvent::IssueComment}));
             EXPECT_FALSE(hooks[0].active);
             EXPECT_TRUE(hooks[1].active);
         }},
        {"create hook", "POST", project + "/hooks",
         json{{"url", "http://h"},
              {"push_events", true},
              {"merge_requests_events", false},
              {"issues_events", false},
              {"note_events", false},
              {"tag_push_events", false},
              {"releases_events", true}},
         ok(R"({"id": 9})", 201),
         [](GitForge& f) {
             // Each of the six flags in the body is sent, with false for those not asked for, so
             // the hook does not depend on server defaults. Push and Release turn on their flags;
             // Unnamed and Delete have none and change nothing.
             const std::vector<WebhookEvent> events = {WebhookEvent::Push, WebhookEvent::Unnamed,
                                                       WebhookEvent::Delete, WebhookEvent::Release};
             auto hook = f.createWebhook("acme/web", "tools", "http://h", events, "");
             ASSERT_TRUE(hook);
             EXPECT_EQ(hook->id, "9");
             // The caller's four events are returned as given, including the two without a flag.
             EXPECT_EQ(hook->events, events);
         }},
        {"labels", "GET", project + "/labels", nullptr,
         ok(R"([{"id": 1, "name": "bug", "color": "#ff0000", "description": null}])"),
         [](GitForge& f) {
             auto labels = f.listLabels("acme/web", "tools");
             ASSERT_EQ(labels.size(), 1u);
             // The leading '#' is taken off, so "#ff0000" is returned as "ff0000", the form the
             // other forges use in their replies.
             EXPECT_EQ(labels[0].color, "ff0000");
             EXPECT_EQ(labels[0].description, "");
         }},
        {"create label adds the hash", "POST", project + "/labels",
         json{{"name", "ui"}, {"color", "##00ff00"}}, ok(R"({"id": 4, "color": "#00ff00"})", 201),
         [](GitForge& f) {
             auto label = f.createLabel("acme/web", "tools", "ui", "#00ff00", "");
             ASSERT_TRUE(label);
             EXPECT_EQ(label->id, "4");
             EXPECT_EQ(label->color, "#00ff00");
         }},
    };
    runCases(*forge, cases);
}

// GitLab updates with PUT and creates with POST. The client does not ask which one applies: it
// tries the update and creates the file if that fails.
TEST_F(ForgeClientTest, GitLabFileIsUpdatedElseCreated) {
    auto forge = makeClient(ForgeType::GitLab);
    const std::string path = "/projects/o%2Fr/repository/files/docs%2Fa.md";
    // Both requests carry this same document. The empty branch passed below becomes "main", since
    // GitLab needs a branch for the commit.
    const json document = {{"content", "x"}, {"commit_message", "m"}, {"branch", "main"}};
    // Discards earlier requests so that the counts below cover just this test's calls.
    newRequests();

    server_.script(path, {ok(R"({"file_path": "docs/a.md"})")});
    // The update succeeds at once, so a single PUT is sent. The "sha" passed in appears nowhere in
    // the document.
    EXPECT_TRUE(forge->createOrUpdateFile("o", "r", "docs/a.md", "x", "m", "", "sha"));
    auto sent = newRequests();
    ASSERT_EQ(sent.size(), 1u);
    expectRequest(sent[0], "PUT", path, document);

    // Two replies are scripted for one path and used in order: the 400 answers the PUT, the 201
    // answers the POST.
    server_.script(path, {ok(R"({"message": "A file with this name doesn't exist"})", 400),
                          ok(R"({"file_path": "docs/a.md"})", 201)});
    EXPECT_TRUE(forge->createOrUpdateFile("o", "r", "docs/a.md", "x", "m", "", ""));
    sent = newRequests();
    ASSERT_EQ(sent.size(), 2u);
    expectRequest(sent[0], "PUT", path, document);
    expectRequest(sent[1], "POST", path, document);

    server_.script(path, {ok("{}", 400), ok(R"({"message": "exists"})", 400)});
    // When both fail, the call gives up after two requests; it does not start over.
    EXPECT_FALSE(forge->createOrUpdateFile("o", "r", "docs/a.md", "x", "m", "", ""));
    EXPECT_EQ(newRequests().size(), 2u);
}

// Setting "labels" on a GitLab issue replaces the whole list. To add labels, the client first
// reads the present ones and then writes them back together with the new ones.
TEST_F(ForgeClientTest, GitLabLabelsAreAddedToTheIssuesOwn) {
    auto forge = makeClient(ForgeType::GitLab);
    const std::string path = "/projects/o%2Fr/issues/6";
    newRequests();

    server_.script(path, {ok(R"({"id": 1, "iid": 6, "labels": ["docs"]})"), ok("{}")});
    // The present label "docs" comes first and the new ones are appended, without removing
    // duplicates: "docs" plus "ui" and "docs" gives "docs,ui,docs".
    EXPECT_TRUE(forge->addIssueLabels("o", "r", 6, {"ui", "docs"}));
    auto sent = newRequests();
    ASSERT_EQ(sent.size(), 2u);
    expectRequest(sent[0], "GET", path, nullptr);
    expectRequest(sent[1], "PUT", path, json{{"labels", "docs,ui,docs"}});

    server_.script(path, {ok(R"({"id": 1, "iid": 6, "labels": []})"), ok("{}")});
    // With nothing present and nothing to add, the PUT is still sent, with an empty string.
    EXPECT_TRUE(forge->addIssueLabels("o", "r", 6, {}));
    sent = newRequests();
    ASSERT_EQ(sent.size(), 2u);
    expectRequest(sent[1], "PUT", path, json{{"labels", ""}});

    server_.script(path, {ok(R"({"message": "404 Not found"})", 404)});
    // If the present labels cannot be read, the client stops after the GET. Writing just the new
    // ones at that point would wipe those already on the issue.
    EXPECT_FALSE(forge->addIssueLabels("o", "r", 6, {"ui"}));
    EXPECT_EQ(newRequests().size(), 1u);
}

TEST_F(ForgeClientTest, GitLabInitializeAndCloneAddresses) {
    auto forge = GitForgeFactory::create(ForgeType::GitLab);
    ForgeConfig lab;
    lab.id = "lab";
    lab.type = ForgeType::GitLab;
    // An address without a scheme is accepted, and the whole of it then serves as the host in the
    // SSH address below.
    lab.url = "gitlab.local";
    ASSERT_TRUE(forge->initialize(lab));
    ForgeConfig tea;
    tea.type = ForgeType::Gitea;
    EXPECT_FALSE(forge->initialize(tea));
    EXPECT_EQ(forge->getLastError(), "Invalid forge type for GitLab");
    // The refused configuration did not replace the first one.
    EXPECT_EQ(forge->getConfig().id, "lab");
    // In a clone address the group's slash stays as it is, unlike in the API paths, where it is
    // encoded.
    EXPECT_EQ(forge->getCloneUrl("g/sub", "r", CloneProtocol::Ssh), "git@gitlab.local:g/sub/r.git");
}

}  // namespace
}  // namespace korvax::git
