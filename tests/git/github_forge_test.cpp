// The GitHub client against the recording stand-in server: each operation's request and what it
// reads from replies shaped as GitHub sends them.

#include "forge_client_cases.h"

namespace korvax::git {
namespace {

using json = nlohmann::json;

// GitHub's spelling differs from Gitea's in the star count ("stargazers_count") and in the owner's
// "type", which tells organizations from users. The id, the name and the nulls are there to be
// read past without an error.
constexpr const char* kRepo = R"({"id": 1296269, "name": "Hello-World",
    "full_name": "octocat/Hello-World", "owner": {"login": "octocat", "id": 1,
    "type": "Organization", "email": null}, "private": false, "description": null,
    "fork": false, "homepage": null, "language": null, "forks_count": 9,
    "stargazers_count": 80, "default_branch": "master", "topics": ["api"],
    "mirror_url": null, "license": null})";
// The id 3000000001 is larger than 2147483647, the most a signed 32-bit integer can hold, so it
// checks that ids are read with a wider type. There is no "pull_request" key, which makes this a
// plain issue.
constexpr const char* kIssue = R"({"id": 3000000001, "number": 1347, "title": "Found a bug",
    "body": null, "state": "open", "user": {"login": "octocat", "id": 1, "type": "User"},
    "labels": [{"id": 208045946, "name": "bug", "description": null, "color": "f29513"}],
    "assignee": null, "milestone": null, "comments": 0, "closed_at": null,
    "html_url": "https://github.com/octocat/Hello-World/issues/1347"})";
// Closed, merged and draft are three separate facts in this reply, and the pull request row checks
// each on its own. "mergeable" is null, as GitHub sends it while the answer is still being worked
// out.
constexpr const char* kPull = R"({"id": 1, "number": 1347, "state": "closed",
    "title": "Amazing new feature", "body": null, "user": {"login": "octocat"},
    "head": {"ref": "new-topic"}, "base": {"ref": "master"}, "draft": true,
    "merged": true, "mergeable": null, "merged_at": null, "additions": 100, "deletions": 3,
    "changed_files": 5})";

// Same table form as for Gitea: label, method, path with query, body or nullptr, scripted reply,
// then the call with its checks. The values in the expected paths and bodies are GitHub's own,
// such as "per_page" for the page size and PUT for new files, so a change to shared client code
// that suits one forge can break the rows of another.
TEST_F(ForgeClientTest, GitHubOperations) {
    // The id "gh" is given here so that the rows below can look for it in the parsed repositories.
    auto forge = makeClient(ForgeType::GitHub, "gh");
    ASSERT_TRUE(forge);
    const std::vector<RestCase> cases = {
        {"current user", "GET", "/user", nullptr,
         ok(R"({"login": "octocat", "id": 1, "name": null, "type": "User"})"),
         [](GitForge& f) { EXPECT_TRUE(f.testConnection()); }},
        {"list repositories of a type", "GET", "/user/repos?page=1&per_page=30&type=owner", nullptr,
         ok(std::string("[") + kRepo + "]"),
         [](GitForge& f) {
             // Here the type filter is sent as "type=owner". An empty type leaves the parameter
             // out, as in the next row, where a reply that is an object and not an array gives an
             // empty list.
             auto repos = f.listRepositories(1, 30, "owner");
             ASSERT_EQ(repos.size(), 1u);
             EXPECT_EQ(repos[0].forge_id, "gh");
             EXPECT_EQ(repos[0].visibility, RepoVisibility::Public);
             // The owner counts as an organization because its "type" is "Organization".
             EXPECT_TRUE(repos[0].owner.is_organization);
             EXPECT_EQ(repos[0].stars_count, 80);
             EXPECT_EQ(repos[0].topics, std::vector<std::string>{"api"});
         }},
        {"list repositories", "GET", "/user/repos?page=1&per_page=30", nullptr, ok("{}"),
         [](GitForge& f) { EXPECT_TRUE(f.listRepositories(1, 30, "").empty()); }},
        {"search", "GET", "/search/repositories?q=tetris%20language%3Ac&page=1&per_page=5", nullptr,
         ok(std::string(R"({"total_count": 1, "items": [)") + kRepo + "]}"),
         [](GitForge& f) {
             // Both the space and the colon in the query are encoded, giving
             // tetris%20language%3Ac. The results are read from "items", where Gitea's search uses
             // "data".
             EXPECT_EQ(f.searchRepositories("tetris language:c", 1, 5).size(), 1u);
         }},
        {"create private repository", "POST", "/user/repos",
         json{{"name", "n"}, {"description", ""}, {"private", true}, {"auto_init", true}},
         ok(kRepo, 201),
         [](GitForge& f) {
             // An empty description is still sent, as an empty string. In updateIssue, by
             // contrast, an empty field is left out.
             auto repo = f.createRepository("n", "", RepoVisibility::Private, true);
             ASSERT_TRUE(repo);
             // A repository parsed from a create reply gets the client's id too, not just those
             // from listings.
             EXPECT_EQ(repo->forge_id, "gh");
         }},
        {"fork with a name", "POST", "/repos/octocat/Hello-World/forks", json{{"name", "hw"}},
         ok(kRepo, 202),
         [](GitForge& f) { EXPECT_TRUE(f.forkRepository("octocat", "Hello-World", "hw")); }},
        {"list branches", "GET", "/repos/octocat/Hello-World/branches", nullptr,
         ok(R"([{"name": "master", "commit": {"sha": "c5b9", "url": "u"}, "protected": false}])"),
         [](GitForge& f) {
             auto branches = f.listBranches("octocat", "Hello-World");
             ASSERT_EQ(branches.size(), 1u);
             // The hash comes from "sha" inside the branch's "commit" object.
             EXPECT_EQ(branches[0].commit_sha, "c5b9");
         }},
        {"single branch reads the commit message", "GET",
         "/repos/octocat/Hello-World/branches/master", nullptr,
         ok(R"({"name": "master", "commit": {"sha": "c5b9", "commit": {"message": "Fix all"}},
             "protected": true})"),
         [](GitForge& f) {
             auto branch = f.getBranch("octocat", "Hello-World", "master");
             ASSERT_TRUE(branch);
             // The single-branch reply nests a second "commit" inside the first, and the message
             // sits there: commit.commit.message. The listing above has no such inner object.
             EXPECT_EQ(branch->commit_message, "Fix all");
             EXPECT_TRUE(branch->is_protected);
         }},
        {"commits", "GET", "/repos/octocat/Hello-World/commits?page=3&per_page=10", nullptr,
         ok(R"([{"sha": "6dcb", "commit": {"message": "Fix", "author": {"name": "Mona",
             "email": "m@x", "date": "2011-04-14T16:00:49Z"}, "committer": null},
             "author": null, "stats": {"additions": 5}}])"),
         [](GitForge& f) {
             // The empty branch adds no "sha" parameter, so the server picks the branch to list.
             auto commits = f.listCommits("octocat", "Hello-World", "", 3, 10);
             ASSERT_EQ(commits.size(), 1u);
             // The name comes from the author inside "commit", the one recorded by git. The
             // top-level "author" is the GitHub account and may be null, as it is here, without
             // losing the name.
             EXPECT_EQ(commits[0].author_name, "Mona");
             // A listing does not read "stats": the reply says 5 additions and the field stays at
             // 0. A zero from listCommits therefore does not mean that nothing was added.
             EXPECT_EQ(commits[0].additions, 0);
         }},
        {"commit with stats and files", "GET", "/repos/octocat/Hello-World/commits/6dcb", nullptr,
         ok(R"({"sha": "6dcb", "commit": {"message": "Fix"}, "stats": {"additions": 104,
             "deletions": 4, "total": 108}, "files": [{}, {}, {}]})"),
         [](GitForge& f) {
             auto commit = f.getCommit("octocat", "Hello-World", "6dcb");
             ASSERT_TRUE(commit);
             // A single commit does read "stats", so getCommit is the call to use when the line
             // counts matter.
             EXPECT_EQ(commit->additions, 104);
             EXPECT_EQ(commit->deletions, 4);
             // The number of files is the length of the "files" array. Three empty objects count
             // as 3, so nothing inside the entries is needed.
             EXPECT_EQ(commit->files_changed, 3);
         }},
        {"file", "GET", "/repos/octocat/Hello-World/contents/src/app.js", nullptr,
         ok(R"({"type": "file", "encoding": null, "size": 5362, "name": "app.js",
             "path": "src/app.js", "content": "ZW5j\n", "sha": "3d21",
             "download_url": "https://raw/app.js", "html_url": null})"),
         [](GitForge& f) {
             auto file = f.getFileContent("octocat", "Hello-World", "src/app.js", "");
             ASSERT_TRUE(file);
             // A null "encoding" falls back to "base64", the same as a missing one does for Gitea.
             EXPECT_EQ(file->encoding, "base64");
             // The line break inside the encoded text is kept. GitHub wraps its base64 text, so
             // whoever decodes it has to skip line breaks.
             EXPECT_EQ(file->content, "ZW5j\n");
             EXPECT_EQ(file->download_url, "https://raw/app.js");
         }},
        {"listing of a folder at a ref", "GET",
         "/repos/octocat/Hello-World/contents/src?ref=feature%2Fx", nullptr,
         ok(R"([{"name": "app.js", "path": "src/app.js", "sha": "3d21", "size": 5,
             "download_url": null}])"),
         [](GitForge& f) {
             // The ref is a query value, so its slash is encoded as %2F, while the slash before
             // "src" in the path is a real separator.
             EXPECT_EQ(f.listDirectoryContents("octocat", "Hello-World", "src", "feature/x").size(),
                       1u);
         }},
        {"new file is a PUT without sha", "PUT", "/repos/octocat/Hello-World/contents/a.md",
         json{{"content", "eA=="}, {"message", "m"}}, ok(R"({"content": {}})", 201),
         [](GitForge& f) {
             // GitHub creates and updates with PUT alike; just the "sha" in the body tells the two
             // apart. With an empty sha and an empty branch, neither key is sent.
             EXPECT_TRUE(
                 f.createOrUpdateFile("octocat", "Hello-World", "a.md", "eA==", "m", "", ""));
         }},
        {"delete file", "DELETE", "/repos/octocat/Hello-World/contents/a.md",
         json{{"message", "m"}, {"sha", "s"}, {"branch", "dev"}}, ok(R"({"commit": {}})"),
         [](GitForge& f) {
             // All three of message, sha and branch are given, and all three appear in the DELETE
             // request's body.
             EXPECT_TRUE(f.deleteFile("octocat", "Hello-World", "a.md", "m", "s", "dev"));
         }},
        {"issues keep pull requests", "GET",
         "/repos/octocat/Hello-World/issues?page=1&per_page=2&state=all", nullptr,
         ok(std::string("[") + kIssue + R"(, {"id": 2, "pull_request": {"url": "u"}}])"),
         [](GitForge& f) {
             auto issues = f.listIssues("octocat", "Hello-World", IssueState::All, 1, 2);
             // GitHub returns pull requests among the issues. The client keeps them, so two
             // entries come back and the caller has to filter by is_pull_request. The second entry
             // lacks most fields and is still accepted.
             ASSERT_EQ(issues.size(), 2u);
             // The full id survives as text; cut to 32 bits it would be another number.
             EXPECT_EQ(issues[0].id, "3000000001");
             // A null body becomes an empty string, so callers cannot tell "no body" from an empty
             // one.
             EXPECT_EQ(issues[0].body, "");
             EXPECT_EQ(issues[0].labels[0].name, "bug");
             EXPECT_FALSE(issues[0].is_pull_request);
             EXPECT_TRUE(issues[1].is_pull_request);
         }},
        {"issue without id", "GET", "/repos/octocat/Hello-World/issues/9", nullptr, ok("{}"),
         [](GitForge& f) {
             auto issue = f.getIssue("octocat", "Hello-World", 9);
             ASSERT_TRUE(issue);
             // An empty object still gives an issue, with the id "0". The Gitea client gives an
             // empty string for an id of 0, so code that works across forges should not take
             // either one alone as the sign of a missing id.
             EXPECT_EQ(issue->id, "0");
         }},
        {"create issue with title and body only", "POST", "/repos/octocat/Hello-World/issues",
         json{{"title", "t"}, {"body", "b"}}, ok(kIssue, 201),
         [](GitForge& f) {
             // The empty label and assignee lists add no keys to the body.
             EXPECT_TRUE(f.createIssue("octocat", "Hello-World", "t", "b", {}, {}));
         }},
        {"close issue", "PATCH", "/repos/octocat/Hello-World/issues/9",
         json{{"title", "new"}, {"state", "closed"}}, ok(kIssue),
         [](GitForge& f) {
             // The empty body is left out so that the issue's text stays as it is; the new title
             // and the closed state are sent.
             EXPECT_TRUE(f.updateIssue("octocat", "Hello-World", 9, "new", "", IssueState::Closed));
         }},
        {"labels", "POST", "/repos/octocat/Hello-World/issues/9/labels",
         json{{"labels", {"bug", "ui"}}}, ok("[]"),
         [](GitForge& f) {
             // The labels are wrapped in an object under "labels" and not sent as a bare array.
             EXPECT_TRUE(f.addIssueLabels("octocat", "Hello-World", 9, {"bug", "ui"}));
         }},
        {"pull request", "GET", "/repos/octocat/Hello-World/pulls/1347", nullptr, ok(kPull),
         [](GitForge& f) {
             auto pull = f.getPullRequest("octocat", "Hello-World", 1347);
             ASSERT_TRUE(pull);
             // The state is just open or closed, so a merged pull request is a closed one with
             // "merged" set.
             EXPECT_EQ(pull->state, IssueState::Closed);
             EXPECT_TRUE(pull->merged);
             EXPECT_TRUE(pull->draft);
             // Null is read as mergeable, the same rule as in the Gitea client.
             EXPECT_TRUE(pull->mergeable);
             EXPECT_EQ(pull->base_branch, "master");
             EXPECT_EQ(pull->changed_files, 5);
         }},
        {"create pull request", "POST", "/repos/octocat/Hello-World/pulls",
         json{{"title", "t"}, {"head", "octocat:new"}, {"base", "master"}, {"body", ""}},
         ok(kPull, 201),
         [](GitForge& f) {
             // The head is passed through untouched, including the "octocat:" prefix GitHub uses
             // for a branch in another owner's fork. The empty body is sent as an empty string.
             EXPECT_TRUE(
                 f.createPullRequest("octocat", "Hello-World", "t", "octocat:new", "master", ""));
         }},
        {"merge outside the enumeration", "PUT", "/repos/octocat/Hello-World/pulls/1347/merge",
         json{{"merge_method", "merge"}, {"commit_title", "Ship"}}, ok(R"({"merged": true})"),
         [](GitForge& f) {
             // The cast gives a value that matches none of the named methods. The request then
             // falls back to "merge", so an unexpected value still yields a valid method name. The
             // last argument becomes "commit_title".
             EXPECT_TRUE(f.mergePullRequest("octocat", "Hello-World", 1347,
                                            static_cast<MergeMethod>(9), "Ship"));
         }},
        {"webhooks", "GET", "/repos/octocat/Hello-World/hooks", nullptr,
         ok(R"([{"id": 12345678, "name": "web", "active": true, "events": ["push",
             "pull_request"], "config": {"content_type": "json", "url": "https://e/w",
             "insecure_ssl": "0"}}])"),
         [](GitForge& f) {
             auto hooks = f.listWebhooks("octocat", "Hello-World");
             ASSERT_EQ(hooks.size(), 1u);
             EXPECT_EQ(hooks[0].id, "12345678");
             EXPECT_EQ(hooks[0].url, "https://e/w");
             // The event names are turned into enumeration values in the order of the reply.
             EXPECT_EQ(hooks[0].events,
                       (std::vector<WebhookEvent>{WebhookEvent::Push, WebhookEvent::PullRequest}));
         }},
        {"create webhook without a secret", "POST", "/repos/octocat/Hello-World/hooks",
         json{{"name", "web"},
              {"active", true},
              {"events", {"issue_comment"}},
              {"config", {{"url", "https://e/w"}, {"content_type", "json"}}}},
         ok(R"({"id": 5})", 201),
         [](GitForge& f) {
             // With an empty secret, "config" has no "secret" key at all. The Unnamed event has no
             // name to send, so the body lists "issue_comment" alone.
             auto hook = f.createWebhook("octocat", "Hello-World", "https://e/w",
                                         {WebhookEvent::Unnamed, WebhookEvent::IssueComment}, "");
             ASSERT_TRUE(hook);
             // The hook returned holds both of the caller's events, including the one that was not
             // sent, because the reply has just an id.
             EXPECT_EQ(hook->events.size(), 2u);
         }},
        {"create label", "POST", "/repos/octocat/Hello-World/labels",
         json{{"name", "bug"}, {"color", "f29513"}, {"description", "d"}},
         ok(R"({"id": 2, "name": "bug", "color": "f29513", "description": "d"})", 201),
         [](GitForge& f) {
             // A description that is not empty is sent with the label and read back from the
             // reply.
             auto label = f.createLabel("octocat", "Hello-World", "bug", "f29513", "d");
             ASSERT_TRUE(label);
             EXPECT_EQ(label->description, "d");
         }},
    };
    runCases(*forge, cases);
}

// GitHub creates a branch by posting a ref with a commit hash, so the client first has to turn the
// starting point into a hash. It asks for a branch of that name, then for a commit if that fails,
// and posts last. The request counts below show how far it got in each case.
TEST_F(ForgeClientTest, GitHubBranchFromABranchOrACommit) {
    auto forge = makeClient(ForgeType::GitHub);
    const std::string repo = "/repos/o/r";
    // Discards what the server has recorded so far, so that the counts below start from zero.
    newRequests();

    // From a branch: its ref gives the sha.
    server_.script(repo + "/git/ref/heads/main", {ok(R"({"ref": "refs/heads/main",
        "object": {"sha": "aa11", "type": "commit"}})")});
    server_.script(repo + "/git/refs", {ok(R"({"ref": "refs/heads/dev"})", 201)});
    // The hash "aa11" is taken from "object" in the first reply and posted under "sha". The new
    // name gets its full form, so "dev" becomes "refs/heads/dev".
    EXPECT_TRUE(forge->createBranch("o", "r", "dev", "main"));
    auto sent = newRequests();
    // The count must hold before the entries are indexed, hence ASSERT.
    ASSERT_EQ(sent.size(), 2u);
    expectRequest(sent[0], "GET", repo + "/git/ref/heads/main", nullptr);
    expectRequest(sent[1], "POST", repo + "/git/refs",
                  json{{"ref", "refs/heads/dev"}, {"sha", "aa11"}});

    // From a commit: the ref lookup fails, the commit lookup gives the sha.
    server_.script(repo + "/git/ref/heads/bb22", {ok(R"({"message": "Not Found"})", 404)});
    server_.script(repo + "/git/commits/bb22", {ok(R"({"sha": "bb22full"})")});
    // The short hash is looked up as a branch first, since a name alone does not tell which it is.
    // The commit reply gives "bb22full", and that is what gets posted, not the "bb22" passed in.
    EXPECT_TRUE(forge->createBranch("o", "r", "fix", "bb22"));
    sent = newRequests();
    // Three requests: the failed ref lookup, the commit lookup and the post.
    ASSERT_EQ(sent.size(), 3u);
    expectRequest(sent[1], "GET", repo + "/git/commits/bb22", nullptr);
    expectRequest(sent[2], "POST", repo + "/git/refs",
                  json{{"ref", "refs/heads/fix"}, {"sha", "bb22full"}});
    // rfind with position 0 tests for a prefix. The error of the failed ref lookup is still set
    // although the call succeeded, so callers have to go by the return value and not by
    // getLastError.
    EXPECT_EQ(forge->getLastError().rfind("HTTP error 404", 0), 0u);

    // Neither found: nothing is created.
    server_.script(repo + "/git/ref/heads/none", {ok("{}", 404)});
    server_.script(repo + "/git/commits/none", {ok("{}", 422)});
    EXPECT_FALSE(forge->createBranch("o", "r", "x", "none"));
    // Two lookups and no post: without a hash the client stops before it changes anything on the
    // server.
    EXPECT_EQ(newRequests().size(), 2u);

    // A lookup reply with neither "object" nor "sha": the starting point itself is the sha.
    server_.script(repo + "/git/ref/heads/v1", {ok(R"({"ref": "refs/heads/v1"})")});
    EXPECT_TRUE(forge->createBranch("o", "r", "y", "v1"));
    sent = newRequests();
    // The ref lookup itself succeeded, so there is no commit lookup and just two requests are
    // sent.
    ASSERT_EQ(sent.size(), 2u);
    expectRequest(sent[1], "POST", repo + "/git/refs",
                  json{{"ref", "refs/heads/y"}, {"sha", "v1"}});
}

TEST_F(ForgeClientTest, GitHubInitializeAndCloneAddresses) {
    auto forge = GitForgeFactory::create(ForgeType::GitHub);
    ForgeConfig tea;
    tea.type = ForgeType::Gitea;
    // A Gitea configuration is refused before the client has had a valid one. The same object is
    // initialized with success below, so a refusal does not make it unusable.
    EXPECT_FALSE(forge->initialize(tea));
    EXPECT_EQ(forge->getLastError(), "Invalid forge type for GitHub");

    ForgeConfig pub;
    pub.type = ForgeType::Custom;
    // No address is set here, which is allowed: the client fills in the public GitHub address, and
    // the next checks show it in the stored configuration as well as in the clone addresses.
    ASSERT_TRUE(forge->initialize(pub));
    EXPECT_EQ(forge->getType(), ForgeType::GitHub);
    EXPECT_EQ(forge->getConfig().url, "https://github.com");
    EXPECT_EQ(forge->getCloneUrl("o", "r", CloneProtocol::Https), "https://github.com/o/r.git");
    // The SSH form keeps just the host: the scheme goes, and a colon stands between host and path
    // where the HTTPS form has a slash.
    EXPECT_EQ(forge->getCloneUrl("o", "r", CloneProtocol::Ssh), "git@github.com:o/r.git");

    ForgeConfig enterprise;
    enterprise.type = ForgeType::GitHub;
    enterprise.url = "https://ghe.corp";
    // Initializing again replaces the earlier configuration, so the addresses below follow the new
    // host and not the public one.
    ASSERT_TRUE(forge->initialize(enterprise));
    EXPECT_EQ(forge->getCloneUrl("o", "r", CloneProtocol::Https), "https://ghe.corp/o/r.git");
    EXPECT_EQ(forge->getCloneUrl("o", "r", CloneProtocol::Ssh), "git@ghe.corp:o/r.git");
}

}  // namespace
}  // namespace korvax::git
