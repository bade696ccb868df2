// The Gitea client against the recording stand-in server: each operation's request and what it
// reads from replies shaped as Gitea sends them.

#include "forge_client_cases.h"

namespace korvax::git {
namespace {

using json = nlohmann::json;

// Repository reply shared by the get, list, search, create and fork rows. Several fields are null
// (description, language, topics, the owner's email), so each of those rows also shows that a null
// does not stop the parse. The default branch is "develop", so a parser that fell back to a fixed
// "main" would fail the list row.
constexpr const char* kRepo = R"({"id": 7, "name": "tools", "full_name": "acme/tools",
    "description": null, "owner": {"id": 3, "login": "acme", "full_name": "", "email": null},
    "private": true, "default_branch": "develop", "clone_url": "https://t/acme/tools.git",
    "language": null, "stars_count": 4, "forks_count": 1, "topics": null})";
// The id 41 and the number 5 differ, so reading the number as the id would fail the check on "41".
// The "pull_request" key is present but null, which the closed issues row depends on.
constexpr const char* kIssue = R"({"id": 41, "number": 5, "title": "Crash", "body": "Steps",
    "state": "closed", "user": {"id": 2, "login": "ann"}, "labels": [{"id": 9, "name": "bug",
    "color": "ee0701", "description": null}], "html_url": "https://t/i/5", "comments": 3,
    "pull_request": null, "milestone": null})";
// Holds the edge values for pull requests: an id of 0, a null user and a null "mergeable". The
// list row expects these to give an empty id and a mergeable pull request, and the parse to go on
// to the counts that follow.
constexpr const char* kPull = R"({"id": 0, "number": 8, "title": "Fix", "body": "",
    "state": "open", "user": null, "head": {"ref": "fix/crash"}, "base": {"ref": "main"},
    "mergeable": null, "merged": false, "diff_url": "https://t/p/8.diff", "additions": 10,
    "deletions": 2, "changed_files": 1, "labels": []})";

// Table-driven: each row holds a label, the HTTP method, the path with its query, the JSON body
// (nullptr for none), the scripted reply, and a function that makes the call and checks what came
// back. One client serves the whole table, so whatever it keeps between calls, such as the last
// error, passes from row to row. A check on such state belongs in the row whose call set it.
TEST_F(ForgeClientTest, GiteaOperations) {
    auto forge = makeClient(ForgeType::Gitea);
    // The client is dereferenced when the table runs, so a null one has to end the test here.
    ASSERT_TRUE(forge);
    const std::vector<RestCase> cases = {
        {"current user", "GET", "/user", nullptr, ok(R"({"id": 1, "login": "me", "email": null})"),
         [](GitForge& f) {
             auto user = f.getCurrentUser();
             // A failed ASSERT returns from this lambda, so the dereferences below it are not
             // reached when the optional is empty. The other rows follow the same pattern.
             ASSERT_TRUE(user);
             EXPECT_EQ(user->username, "me");
             // Gitea sends the id as the number 1 and the client hands it out as the string "1".
             // The null email leaves the rest of the user readable.
             EXPECT_EQ(user->id, "1");
         }},
        {"list repositories", "GET", "/user/repos?page=2&limit=50", nullptr,
         ok(std::string("[") + kRepo + "]"),
         [](GitForge& f) {
             // The type filter "owner" is passed in, but the expected query has just page and
             // limit: for Gitea this argument does not reach the request.
             auto repos = f.listRepositories(2, 50, "owner");
             ASSERT_EQ(repos.size(), 1u);
             // No reply contains "f1". The client stamps its own configured id on each repository
             // it parses, so that a repository can be traced back to its forge.
             EXPECT_EQ(repos[0].forge_id, "f1");
             EXPECT_EQ(repos[0].default_branch, "develop");
             EXPECT_EQ(repos[0].owner.username, "acme");
             // The reply has just the boolean "private", so true becomes Private.
             EXPECT_EQ(repos[0].visibility, RepoVisibility::Private);
         }},
        {"search encodes the query", "GET", "/repos/search?q=a%20b%26c%3Dd&page=1&limit=10",
         nullptr, ok(std::string(R"({"ok": true, "data": [)") + kRepo + "]}"),
         [](GitForge& f) { EXPECT_EQ(f.searchRepositories("a b&c=d", 1, 10).size(), 1u); }},
        {"search without data", "GET", "/repos/search?q=x&page=1&limit=10", nullptr,
         ok(std::string("[") + kRepo + "]"),
         [](GitForge& f) { EXPECT_TRUE(f.searchRepositories("x", 1, 10).empty()); }},
        {"get repository", "GET", "/repos/acme/tools", nullptr, ok(kRepo),
         [](GitForge& f) {
             auto repo = f.getRepository("acme", "tools");
             ASSERT_TRUE(repo);
             EXPECT_EQ(repo->full_name, "acme/tools");
             EXPECT_EQ(repo->stars_count, 4);
         }},
        {"missing repository", "GET", "/repos/acme/gone", nullptr, ok(R"({"message": "no"})", 404),
         [](GitForge& f) {
             // An error status gives an empty optional, not an exception or a default-filled
             // repository.
             EXPECT_FALSE(f.getRepository("acme", "gone"));
             // The error text is built from the status and the raw reply body, so 404 with
             // {"message": "no"} gives exactly this string. The body is not parsed for its
             // message.
             EXPECT_EQ(f.getLastError(), R"(HTTP error 404: {"message": "no"})");
         }},
        {"create internal repository", "POST", "/user/repos",
         json{{"name", "n"}, {"description", "d"}, {"private", true}, {"auto_init", false}},
         ok(kRepo, 201),
         [](GitForge& f) {
             // Gitea's request has a boolean and no third level, so Internal is sent as "private":
             // true and does not become public. The false for auto_init is sent as well, not left
             // out.
             EXPECT_TRUE(f.createRepository("n", "d", RepoVisibility::Internal, false));
         }},
        {"fork keeps the name", "POST", "/repos/acme/tools/forks", json::object(), ok(kRepo, 202),
         [](GitForge& f) { EXPECT_TRUE(f.forkRepository("acme", "tools", "")); }},
        {"list branches", "GET", "/repos/acme/tools/branches", nullptr,
         ok(R"([{"name": "main", "commit": {"id": "abc", "message": "init"}, "protected": true}])"),
         [](GitForge& f) {
             auto branches = f.listBranches("acme", "tools");
             ASSERT_EQ(branches.size(), 1u);
             // Gitea names the commit hash "id" inside the branch's "commit" object, where GitHub
             // uses "sha".
             EXPECT_EQ(branches[0].commit_sha, "abc");
             EXPECT_EQ(branches[0].commit_message, "init");
             EXPECT_TRUE(branches[0].is_protected);
         }},
        {"branch with a slash", "GET", "/repos/acme/tools/branches/feature/x%23y", nullptr,
         ok(R"({"name": "feature/x#y", "commit": null})"),
         [](GitForge& f) {
             // The branch name is encoded piece by piece: the slash stays a path separator while
             // '#' becomes %23, so "feature/x#y" is requested as feature/x%23y. An unencoded '#'
             // would start a URL fragment and cut the name short.
             auto branch = f.getBranch("acme", "tools", "feature/x#y");
             ASSERT_TRUE(branch);
             // A null "commit" leaves the hash empty and still returns the branch.
             EXPECT_EQ(branch->commit_sha, "");
         }},
        {"create branch", "POST", "/repos/acme/tools/branches",
         json{{"new_branch_name", "dev"}, {"old_ref_name", "main"}}, ok("{}", 201),
         [](GitForge& f) { EXPECT_TRUE(f.createBranch("acme", "tools", "dev", "main")); }},
        {"list commits of a branch", "GET", "/repos/acme/tools/commits?page=1&limit=20&sha=dev",
         nullptr, ok(R"([{"sha": "c1", "html_url": "u", "commit": {"message": "m",
             "author": {"name": "A", "email": "a@x"}, "committer": {"name": "C", "email": null}}}])"),
         [](GitForge& f) {
             // The branch travels as the "sha" query parameter. It is left out when the branch is
             // empty, as the next row shows.
             auto commits = f.listCommits("acme", "tools", "dev", 1, 20);
             ASSERT_EQ(commits.size(), 1u);
             EXPECT_EQ(commits[0].message, "m");
             // In a listing the author and committer come from the nested "commit" object. The
             // committer's null email does not keep the name "C" from being read.
             EXPECT_EQ(commits[0].author_email, "a@x");
             EXPECT_EQ(commits[0].committer_name, "C");
         }},
        {"list commits without a branch", "GET", "/repos/acme/tools/commits?page=1&limit=20",
         nullptr, ok("[]"),
         [](GitForge& f) { EXPECT_TRUE(f.listCommits("acme", "tools", "", 1, 20).empty()); }},
        {"single commit reads top-level fields", "GET", "/repos/acme/tools/git/commits/c1", nullptr,
         ok(R"({"sha": "c1", "commit": {"message": "inner"}, "author": {"name": "A",
             "email": "a@x"}})"),
         [](GitForge& f) {
             auto commit = f.getCommit("acme", "tools", "c1");
             ASSERT_TRUE(commit);
             // The single commit is read from another place than a listed one. The reply's message
             // sits under "commit" and is not picked up, while the author's name is taken from the
             // top level.
             EXPECT_EQ(commit->message, "");
             EXPECT_EQ(commit->author_name, "A");
         }},
        {"compare", "GET", "/repos/acme/tools/compare/main...dev", nullptr,
         ok(R"({"total_commits": 2})"),
         [](GitForge& f) {
             // The comparison is returned as the server's JSON, not as a type of its own, so
             // callers index it by Gitea's own keys. The two refs are joined by three dots in the
             // path.
             EXPECT_EQ(f.compareCommits("acme", "tools", "main", "dev")["total_commits"], 2);
         }},
        {"file content", "GET", "/repos/acme/tools/contents/docs/read%20me.md?ref=v1.0", nullptr,
         ok(R"({"path": "docs/read me.md", "name": "read me.md", "sha": "s", "size": 5,
             "content": "aGVsbG8=", "download_url": null})"),
         [](GitForge& f) {
             // Slashes in the file path stay as separators and the space becomes %20. A non-empty
             // ref is added as a query parameter.
             auto file = f.getFileContent("acme", "tools", "docs/read me.md", "v1.0");
             ASSERT_TRUE(file);
             // The content comes back as sent, still encoded; decoding is left to the caller.
             EXPECT_EQ(file->content, "aGVsbG8=");
             // The reply has no "encoding" key, so "base64" is the client's default.
             EXPECT_EQ(file->encoding, "base64");
             // The size is the server's number and not the length of the content string, which is
             // 8 characters here.
             EXPECT_EQ(file->size, 5);
         }},
        {"directory listing", "GET", "/repos/acme/tools/contents", nullptr,
         ok(R"([{"path": "a", "name": "a", "sha": "s", "size": 1, "content": "x",
             "encoding": "base64"}])"),
         [](GitForge& f) {
             // An empty path and an empty ref add nothing: the request ends at "contents", without
             // a trailing slash or a query.
             auto files = f.listDirectoryContents("acme", "tools", "", "");
             ASSERT_EQ(files.size(), 1u);
             // A listing drops content and encoding even when the reply carries them, as "x" and
             // "base64" do here. To get content, call getFileContent for the entry.
             EXPECT_EQ(files[0].content, "");
             EXPECT_EQ(files[0].encoding, "");
         }},
        {"new file", "POST", "/repos/acme/tools/contents/a.txt",
         json{{"content", "eA=="}, {"message", "add"}}, ok("{}", 201),
         [](GitForge& f) {
             // The empty sha marks the file as new and selects POST. The empty branch and sha are
             // left out of the body, so the server applies its own default branch.
             EXPECT_TRUE(f.createOrUpdateFile("acme", "tools", "a.txt", "eA==", "add", "", ""));
         }},
        {"updated file", "PUT", "/repos/acme/tools/contents/a.txt",
         json{{"content", "eA=="}, {"message", "m"}, {"branch", "dev"}, {"sha", "s1"}}, ok("{}"),
         [](GitForge& f) {
             // A sha selects PUT, an update of the file version it names. With a branch and a sha
             // given, both go into the body.
             EXPECT_TRUE(f.createOrUpdateFile("acme", "tools", "a.txt", "eA==", "m", "dev", "s1"));
         }},
        {"delete file sends an empty sha", "DELETE", "/repos/acme/tools/contents/a.txt",
         json{{"message", "rm"}, {"sha", ""}}, ok("{}"),
         [](GitForge& f) { EXPECT_TRUE(f.deleteFile("acme", "tools", "a.txt", "rm", "", "")); }},
        {"list closed issues", "GET", "/repos/acme/tools/issues?page=1&limit=5&state=closed",
         nullptr, ok(std::string("[") + kIssue + "]"),
         [](GitForge& f) {
             auto issues = f.listIssues("acme", "tools", IssueState::Closed, 1, 5);
             ASSERT_EQ(issues.size(), 1u);
             const Issue& issue = issues[0];
             EXPECT_EQ(issue.id, "41");
             EXPECT_EQ(issue.state, IssueState::Closed);
             EXPECT_EQ(issue.author.username, "ann");
             // The size check has to be an ASSERT, since the next line indexes the first label.
             ASSERT_EQ(issue.labels.size(), 1u);
             EXPECT_EQ(issue.labels[0].color, "ee0701");
             EXPECT_EQ(issue.comments_count, 3);
             EXPECT_TRUE(issue.is_pull_request);  // the key alone marks it
         }},
        {"issue with id 0", "GET", "/repos/acme/tools/issues/5", nullptr,
         ok(R"({"id": 0, "number": 5, "title": "t"})"),
         [](GitForge& f) {
             auto issue = f.getIssue("acme", "tools", 5);
             ASSERT_TRUE(issue);
             // For an issue an id of 0 counts as no id and becomes an empty string, not "0".
             EXPECT_EQ(issue->id, "");
             // This reply lacks the "pull_request" key altogether; compare the listed issue above,
             // where the key is there with a null value.
             EXPECT_FALSE(issue->is_pull_request);
         }},
        {"create issue", "POST", "/repos/acme/tools/issues",
         json{{"title", "t"}, {"body", "b"}, {"labels", {"bug"}}}, ok(kIssue, 201),
         [](GitForge& f) { EXPECT_TRUE(f.createIssue("acme", "tools", "t", "b", {"bug"}, {})); }},
        {"update issue state only", "PATCH", "/repos/acme/tools/issues/5", json{{"state", "all"}},
         ok(kIssue),
         [](GitForge& f) {
             // An empty title or body means "leave unchanged" and is kept out of the PATCH, so
             // that existing text is not erased. It follows that this call cannot be used to clear
             // a body.
             EXPECT_TRUE(f.updateIssue("acme", "tools", 5, "", "", IssueState::All));
         }},
        {"comment", "POST", "/repos/acme/tools/issues/5/comments", json{{"body", "hi"}},
         ok("{}", 201),
         [](GitForge& f) { EXPECT_TRUE(f.addIssueComment("acme", "tools", 5, "hi")); }},
        {"labels, also none", "POST", "/repos/acme/tools/issues/5/labels",
         json{{"labels", json::array()}}, ok("[]"),
         [](GitForge& f) { EXPECT_TRUE(f.addIssueLabels("acme", "tools", 5, {})); }},
        {"list pulls", "GET", "/repos/acme/tools/pulls?page=1&limit=5&state=open", nullptr,
         ok(std::string("[") + kPull + "]"),
         [](GitForge& f) {
             auto pulls = f.listPullRequests("acme", "tools", IssueState::Open, 1, 5);
             ASSERT_EQ(pulls.size(), 1u);
             // As with issues, the id 0 of kPull becomes an empty string.
             EXPECT_EQ(pulls[0].id, "");
             EXPECT_EQ(pulls[0].head_branch, "fix/crash");
             // A null "mergeable" is read as true, so true does not prove that the server has
             // worked out whether a merge is possible.
             EXPECT_TRUE(pulls[0].mergeable);
             EXPECT_EQ(pulls[0].additions, 10);
         }},
        {"merge with squash", "POST", "/repos/acme/tools/pulls/8/merge", json{{"Do", "squash"}},
         ok("{}"),
         [](GitForge& f) {
             // Gitea takes the merge method under the key "Do". The empty message adds no key of
             // its own.
             EXPECT_TRUE(f.mergePullRequest("acme", "tools", 8, MergeMethod::Squash, ""));
         }},
        {"reviewers", "POST", "/repos/acme/tools/pulls/8/requested_reviewers",
         json{{"reviewers", {"bo"}}}, ok("{}", 201),
         [](GitForge& f) { EXPECT_TRUE(f.addPullRequestReviewers("acme", "tools", 8, {"bo"})); }},
        {"list webhooks", "GET", "/repos/acme/tools/hooks", nullptr,
         ok(R"([{"id": 3, "config": {"url": "https://h"}, "events": ["push", "fork", "issues"],
             "active": false}, {"events": null}])"),
         [](GitForge& f) {
             auto hooks = f.listWebhooks("acme", "tools");
             ASSERT_EQ(hooks.size(), 2u);
             // The first hook has a "config" without a content type, which gives "json". The
             // second hook has no "config" at all and gets "application/json" further down, so the
             // default depends on which level is absent.
             EXPECT_EQ(hooks[0].content_type, "json");
             EXPECT_FALSE(hooks[0].active);
             // The reply lists push, fork and issues. "fork" has no match in the result and is
             // skipped without failing the hook, and the other two keep their order.
             EXPECT_EQ(hooks[0].events,
                       (std::vector<WebhookEvent>{WebhookEvent::Push, WebhookEvent::Issues}));
             // A missing hook id becomes "0", unlike an issue id of 0, which becomes an empty
             // string. A null "events" list is accepted too.
             EXPECT_EQ(hooks[1].id, "0");
             EXPECT_EQ(hooks[1].content_type, "application/json");
         }},
        {"create webhook", "POST", "/repos/acme/tools/hooks",
         json{{"type", "gitea"},
              {"active", true},
              {"events", {"push", "release"}},
              {"config", {{"url", "https://h"}, {"content_type", "json"}, {"secret", "s"}}}},
         ok(R"({"id": 12})", 201),
         [](GitForge& f) {
             // Unnamed has no name to send: three events go in and the expected body lists two,
             // "push" and "release".
             const std::vector<WebhookEvent> events = {WebhookEvent::Push, WebhookEvent::Unnamed,
                                                       WebhookEvent::Release};
             auto hook = f.createWebhook("acme", "tools", "https://h", events, "s");
             ASSERT_TRUE(hook);
             EXPECT_EQ(hook->id, "12");
             // The reply holds just an id, so the events come from the caller's list, including
             // the Unnamed one that was not sent.
             EXPECT_EQ(hook->events, events);
             // The secret "s" goes out in the request, but the returned hook does not carry it.
             EXPECT_EQ(hook->secret, "");
         }},
        {"list labels", "GET", "/repos/acme/tools/labels", nullptr,
         ok(R"([{"id": 1, "name": "bug", "color": "ff0000", "description": null}])"),
         [](GitForge& f) { EXPECT_EQ(f.listLabels("acme", "tools")[0].color, "ff0000"); }},
        {"create label", "POST", "/repos/acme/tools/labels",
         json{{"name", "ui"}, {"color", "#00ff00"}}, ok(R"({"id": 2, "name": "ui"})", 201),
         [](GitForge& f) {
             // The empty description is left out of the body, and the colour is sent with its '#'
             // just as the caller wrote it.
             auto label = f.createLabel("acme", "tools", "ui", "#00ff00", "");
             ASSERT_TRUE(label);
             EXPECT_EQ(label->id, "2");
         }},
    };
    runCases(*forge, cases);
}

// The order of the steps matters: a good configuration is set first, then a bad one is refused,
// and the checks after that show which of the two the client kept.
TEST_F(ForgeClientTest, GiteaInitializeAndCloneAddresses) {
    auto forge = GitForgeFactory::create(ForgeType::Gitea);
    ForgeConfig custom;
    custom.id = "c";
    custom.type = ForgeType::Custom;
    custom.url = "https://git.example:3000/";
    ASSERT_TRUE(forge->initialize(custom));
    // Custom is accepted as a configuration type, yet the client goes on reporting its own type.
    EXPECT_EQ(forge->getType(), ForgeType::Gitea);
    ForgeConfig hub;
    hub.type = ForgeType::GitHub;
    EXPECT_FALSE(forge->initialize(hub));
    EXPECT_EQ(forge->getLastError(), "Invalid forge type for Gitea");
    // The refused configuration has no id of its own, so "c" shows that a failed initialize leaves
    // the earlier configuration in place.
    EXPECT_EQ(forge->getConfig().id, "c");
    EXPECT_EQ(forge->getCloneUrl("o", "r", CloneProtocol::Https),
              "https://git.example:3000//o/r.git");
    EXPECT_EQ(forge->getCloneUrl("o", "r", CloneProtocol::Ssh), "git@git.example:3000/:o/r.git");
    // A branch git would read as an option is refused before git runs.
    const CloneResult clone =
        forge->cloneRepository("o", "r", "/tmp/x", "--upload-pack=x", false, 0, nullptr);
    EXPECT_FALSE(clone.success);
    // Success alone would also be false if git had run and failed. Looking for "Refused" in the
    // text tells a refusal by the client from an error by git.
    EXPECT_NE(clone.error.find("Refused"), std::string::npos) << clone.error;
}

}  // namespace
}  // namespace korvax::git
