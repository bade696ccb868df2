// What every client does with hostile values in request paths, and how deletions decide their
// outcome.

#include "forge_client_cases.h"

namespace korvax::git {
namespace {

using json = nlohmann::json;
using Call = std::function<bool(GitForge&)>;

TEST_F(ForgeClientTest, CallerValuesAreEncodedIntoPathsAndQueries) {
    struct Case {
        ForgeType type;
        std::string path;
        // Returns true when the result has the form expected from that default answer: a value or
        // an object for single items, an empty list for listings and searches.
        Call call;
    };
    // A slash is encoded where the value must stay one segment, so owner "a/b" becomes "a%2Fb".
    // GitHub file paths and compare refs keep theirs as separators, while GitLab takes the whole
    // file path as one segment: "a/b c?.md" becomes "a%2Fb%20c%3F.md".
    const Case cases[] = {
        {ForgeType::Gitea, "/repos/a%2Fb/c%3Fd%23e",
         [](GitForge& f) { return f.getRepository("a/b", "c?d#e").has_value(); }},
        {ForgeType::Gitea, "/repos/o/r/commits?page=1&limit=2&sha=x%26page%3D9",
         [](GitForge& f) { return f.listCommits("o", "r", "x&page=9", 1, 2).empty(); }},
        {ForgeType::Gitea, "/repos/o/r/git/commits/a%20b",
         [](GitForge& f) { return f.getCommit("o", "r", "a b").has_value(); }},
        {ForgeType::GitHub, "/repos/o/r/contents/dir/x%23y%20z.md?ref=main%26x%3D1",
         [](GitForge& f) {
             // Unencoded, the '#' would start a fragment and the '&' in the ref would add a second
             // query parameter. Encoded, "main&x=1" stays one value, "main%26x%3D1".
             return f.getFileContent("o", "r", "dir/x#y z.md", "main&x=1").has_value();
         }},
        {ForgeType::GitHub, "/repos/o/r/hooks/1%3Fx",
         [](GitForge& f) { return f.deleteWebhook("o", "r", "1?x"); }},
        {ForgeType::GitHub, "/repos/o/r/compare/main...feature/a%2Bb",
         [](GitForge& f) { return f.compareCommits("o", "r", "main", "feature/a+b").is_object(); }},
        {ForgeType::GitHub, "/search/repositories?q=%C3%A9t%C3%A9&page=1&per_page=1",
         [](GitForge& f) { return f.searchRepositories("été", 1, 1).empty(); }},
        {ForgeType::GitLab,
         "/projects/g%2Fsub%2Fr%3F/repository/commits?page=1&per_page=2&ref_name=a%26b",
         [](GitForge& f) { return f.listCommits("g/sub", "r?", "a&b", 1, 2).empty(); }},
        {ForgeType::GitLab, "/projects/o%2Fr/repository/files/a%2Fb%20c%3F.md?ref=v%231",
         [](GitForge& f) { return f.getFileContent("o", "r", "a/b c?.md", "v#1").has_value(); }},
        {ForgeType::GitLab, "/projects/o%2Fr/hooks/7%3Fx%3D1",
         [](GitForge& f) { return f.deleteWebhook("o", "r", "7?x=1"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        auto forge = makeClient(c.type);
        // Moves the seen mark past earlier rows' requests, so the count below covers this call
        // alone.
        newRequests();
        EXPECT_TRUE(c.call(*forge));
        const auto sent = newRequests();
        // Must be fatal, because the next line indexes the first element.
        ASSERT_EQ(sent.size(), 1u);
        // Compared in encoded form: after decoding, "a%2Fb" and "a/b" would look the same.
        EXPECT_EQ(sent[0].path, c.path);
    }
}

// Percent-encoding cannot neutralise "." and "..", since dots are unreserved characters and URL
// normalisation may collapse such segments. The client therefore has to refuse the value before
// sending anything.
TEST_F(ForgeClientTest, DotSegmentsAreRefusedWithoutARequest) {
    struct Case {
        ForgeType type;
        std::string what;
        Call call;  // true when the operation reported failure
    };
    // The dot segment may be the whole value or sit anywhere inside it, as in "ab/../c" or
    // "src/..", and a single "." counts too.
    const Case cases[] = {
        {ForgeType::Gitea, "owner ..",
         [](GitForge& f) { return !f.getRepository("..", "admin").has_value(); }},
        {ForgeType::Gitea, "branch climbing out",
         [](GitForge& f) { return !f.getBranch("o", "r", "a/../../../../user").has_value(); }},
        {ForgeType::Gitea, "file path .",
         [](GitForge& f) { return !f.deleteFile("o", "r", "./x", "m", "s", ""); }},
        {ForgeType::GitHub, "repo .", [](GitForge& f) { return !f.deleteRepository("o", "."); }},
        {ForgeType::GitHub, "branch ref",
         [](GitForge& f) { return !f.createBranch("o", "r", "new", "../../../user"); }},
        {ForgeType::GitHub, "file in a listing",
         [](GitForge& f) { return f.listDirectoryContents("o", "r", "src/..", "").empty(); }},
        {ForgeType::GitLab, "project ..",
         [](GitForge& f) { return !f.getRepository("group", "..").has_value(); }},
        {ForgeType::GitLab, "file path",
         [](GitForge& f) { return !f.createOrUpdateFile("o", "r", "../x", "c", "m", "", ""); }},
        {ForgeType::Gitea, "sha hiding a climb",
         [](GitForge& f) { return !f.getCommit("o", "r", "ab/../c").has_value(); }},
        {ForgeType::GitLab, "hook id hiding a climb",
         [](GitForge& f) { return !f.deleteWebhook("o", "r", "7/.."); }},
        {ForgeType::GitLab, "sha",
         [](GitForge& f) { return !f.getCommit("o", "r", "..").has_value(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(forgeTypeText(c.type) + " " + c.what);
        // A new client per row, so the error text checked below cannot be left over from the
        // previous row.
        auto forge = makeClient(c.type);
        newRequests();
        EXPECT_TRUE(c.call(*forge));
        // A failed result alone proves little, as an empty listing could also come from a server's
        // answer; the absence of requests shows the refusal was local.
        EXPECT_TRUE(newRequests().empty());
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test; an empty error text fails it.
        EXPECT_EQ(forge->getLastError().rfind("Invalid path segment", 0), 0u)
            << forge->getLastError();
    }
}

// Success must follow from the HTTP status, never from digits in the body: a 404 whose message
// mentions 204 is a failure, while a 202 succeeds even when its body is plain text rather than
// JSON.
TEST_F(ForgeClientTest, DeletionsAreDecidedByTheirOwnAnswer) {
    struct Case {
        ForgeType type;
        std::string path;
        kq_test::StubReply reply;
        bool done;
        Call call;
    };
    // These three calls are shared by the rows, so each row's path must match the arguments fixed
    // here.
    const Call repo = [](GitForge& f) { return f.deleteRepository("o", "r"); };
    const Call branch = [](GitForge& f) { return f.deleteBranch("o", "r", "b"); };
    const Call hook = [](GitForge& f) { return f.deleteWebhook("o", "r", "3"); };
    const Case cases[] = {
        {ForgeType::Gitea, "/repos/o/r", ok("", 204), true, repo},
        {ForgeType::Gitea, "/repos/o/r", ok(R"({"message": "id 204 not found"})", 404), false,
         repo},
        {ForgeType::Gitea, "/repos/o/r/branches/b", ok("", 204), true, branch},
        {ForgeType::GitHub, "/repos/o/r/git/refs/heads/b", ok("", 204), true, branch},
        {ForgeType::GitHub, "/repos/o/r/hooks/3", ok(R"({"message": "Not Found"})", 404), false,
         hook},
        {ForgeType::GitLab, "/projects/o%2Fr", ok(R"({"message": "202 Accepted"})", 202), true,
         repo},
        {ForgeType::GitLab, "/projects/o%2Fr", ok("Accepted", 202), true, repo},
        {ForgeType::GitLab, "/projects/o%2Fr", ok(R"({"message": "202"})", 404), false, repo},
        {ForgeType::GitLab, "/projects/o%2Fr/repository/branches/b", ok("", 204), true, branch},
        {ForgeType::GitLab, "/projects/o%2Fr/hooks/3", ok("gone", 410), false, hook},
    };
    for (const Case& c : cases) {
        // The status is part of the trace because several rows share a path.
        SCOPED_TRACE(c.path + " " + std::to_string(c.reply.status));
        auto forge = makeClient(c.type);
        ASSERT_TRUE(server_.script(c.path, {c.reply}));
        // Non-fatal, so the script is still emptied when a row fails.
        EXPECT_EQ(c.call(*forge), c.done);
        // Later rows reuse the same path with another reply.
        ASSERT_TRUE(server_.script(c.path, {}));
    }
}

// One client makes all the calls of an iteration, so error text kept from a failed lookup is still
// there when the deletion starts.
TEST_F(ForgeClientTest, AnEarlierFailureTextDoesNotMakeADeletionSucceed) {
    for (ForgeType type : {ForgeType::Gitea, ForgeType::GitHub, ForgeType::GitLab}) {
        SCOPED_TRACE(forgeTypeText(type));
        auto forge = makeClient(type);
        ASSERT_TRUE(server_.script("/user", {ok("error 204 and 202", 500)}));
        EXPECT_FALSE(forge->getCurrentUser());
        // Confirms the precondition: the misleading code really is in the stored error.
        EXPECT_NE(forge->getLastError().find("204"), std::string::npos);
        const std::string hooks =
            type == ForgeType::GitLab ? "/projects/o%2Fr/hooks/1" : "/repos/o/r/hooks/1";
        // The empty body means any "204" or "202" found could only come from the earlier error.
        ASSERT_TRUE(server_.script(hooks, {ok("", 500)}));
        EXPECT_FALSE(forge->deleteWebhook("o", "r", "1"));
        const std::string repo = type == ForgeType::GitLab ? "/projects/o%2Fr" : "/repos/o/r";
        // Plants the text again, because the webhook deletion may have replaced the stored error.
        ASSERT_TRUE(server_.script("/user", {ok("error 202", 500)}));
        EXPECT_FALSE(forge->getCurrentUser());
        ASSERT_TRUE(server_.script(repo, {ok("", 403)}));
        EXPECT_FALSE(forge->deleteRepository("o", "r"));
    }
}

}  // namespace
}  // namespace korvax::git
