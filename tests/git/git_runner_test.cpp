// The git runner against the real git command: exit codes, time-outs, merged output, protocol
// limits, and credentials that reach an authenticating server without showing up anywhere.

#include "git/forges/git_runner.h"

#include "common/memory_account.h"
#include "git/forges/gitea_forge.h"
#include "git/forges/github_forge.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "child_process.h"
#include "git_fixtures.h"
#include "kq_test/abandoned_work.h"

namespace korvax::git {
namespace {

using korvax::test::AuthenticatingForge;
using korvax::test::ChildProcess;
using korvax::test::GitSandbox;
using korvax::test::readAll;

TEST(GitRunnerTest, MapsExitStatusesSignalsStartFailuresAndTimeOuts) {
    GitSandbox sandbox;
    struct Row {
        const char* name;
        std::string directory;
        std::vector<std::string> args;
        int timeout;
        int expected;
        const char* output_part;
    };
    const std::vector<Row> rows = {
        {"success", sandbox.root(), {"--version"}, 0, 0, "git version"},
        {"git's own failure, standard error merged",
         sandbox.root(),
         {"rev-parse", "HEAD"},
         0,
         128,
         "not a git repository"},
        {"unknown command", sandbox.root(), {"no-such-command"}, 0, 1, "not a git command"},
        {"directory that cannot be entered",
         sandbox.path("missing"),
         {"--version"},
         0,
         kGitFailedExitCode,
         kGitStartFailedText},
        {"ended by a signal",
         sandbox.root(),
         {"-c", "alias.die=!kill -KILL $PPID", "die"},
         0,
         kGitFailedExitCode,
         ""},
        {"time limit",
         sandbox.root(),
         {"-c", "alias.hang=!sleep 30", "hang"},
         1,
         kGitTimedOutExitCode,
         ""},
        {"limit not reached", sandbox.root(), {"--version"}, 30, 0, "git version"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        GitRunOptions options;
        options.directory = row.directory;
        options.timeout_seconds = row.timeout;
        const GitCommandResult result = runGit(row.args, options);
        EXPECT_EQ(result.exit_code, row.expected);
        EXPECT_NE(result.output.find(row.output_part), std::string::npos) << result.output;
    }
}

// A run whose reading is stopped by a refusal ends git and everything it started (here a shell
// that stops writing and waits, as a transport stalled on its remote does) instead of waiting
// for them to end by themselves.
TEST(GitRunnerTest, AnAbandonedRunEndsGitAndWhatItStartedAtOnce) {
    GitSandbox sandbox;
    kq_test::expectStalledChildEndsWithItsWork(sandbox.root(), [&](const std::string& script) {
        GitRunOptions options;
        options.directory = sandbox.root();
        (void)runGit({"-c", "alias.stall=!" + script, "stall"}, options);
    });
}

// What git or the remote prints of the password, in any form it was sent (as given,
// percent-encoded, inside the Basic header made with the user name), comes back masked.
TEST(GitRunnerTest, ThePasswordIsMaskedInEveryFormItWasSentIn) {
    GitSandbox sandbox;
    GitRunOptions options;
    options.directory = sandbox.root();
    options.username = "u";
    options.password = "p@ss";
    const GitCommandResult result =
        runGit({"-c", "alias.quote=!echo remote: p@ss p%40ss Basic dTpwQHNz u", "quote"}, options);
    EXPECT_EQ(result.exit_code, 0) << result.output;
    EXPECT_EQ(result.output, "remote: *** *** Basic *** u\n");
}

// A remote's address whose user name is the token (no password, so no askpass) has that token
// masked in git's output all the same, as written and encoded.
TEST(GitRunnerTest, TheTokenStandingAsTheRemotesUserNameIsMasked) {
    GitSandbox sandbox;
    GitRunOptions options;
    options.directory = sandbox.root();
    options.remote_url = "https://tok%2Fen7@host/r.git";
    const GitCommandResult result =
        runGit({"-c", "alias.quote=!echo remote: tok/en7 tok%2Fen7 denied", "quote"}, options);
    EXPECT_EQ(result.exit_code, 0) << result.output;
    EXPECT_EQ(result.output, "remote: *** *** denied\n");
}

TEST(GitRunnerTest, ArgumentsReachGitUnchangedWithoutAShell) {
    GitSandbox sandbox;
    const std::string odd = "a \"quoted\" $HOME `id` \\ ; | & name";
    GitRunOptions options;
    options.directory = sandbox.root();
    const GitCommandResult result =
        runGit({"check-ref-format", "--normalize", "--allow-onelevel", "refs/heads/x"}, options);
    EXPECT_EQ(result.exit_code, 0);
    const GitCommandResult init = runGit({"init", "-q", odd}, options);
    ASSERT_EQ(init.exit_code, 0) << init.output;
    EXPECT_TRUE(std::filesystem::is_directory(sandbox.path(odd) + "/.git"));
}

// A command that may change a repository or a remote marks the request that runs it as one that
// must not run a second time; a read leaves it free to run again. Options that make a listing
// command change something ("branch -d", bundled "-dr", "hash-object -w") count as changing.
TEST(GitRunnerTest, CommandsThatMayChangeARepositoryMarkTheirRequestAsActing) {
    GitSandbox sandbox;
    GitRunOptions options;
    options.directory = sandbox.root();
    ASSERT_EQ(runGit({"init", "-q", "."}, options).exit_code, 0);
    struct Limitless : data::MemoryAccountLimit {
        bool take(uint64_t /*bytes*/) override { return true; }
        void give(uint64_t /*bytes*/) override {}
        bool neverFits(uint64_t /*bytes*/) const override { return false; }
    };
    struct Row {
        std::vector<std::string> args;
        bool acts;
    };
    const std::vector<Row> rows = {
        {{"status", "--porcelain", "-b"}, false},
        {{"log", "-n", "1", "--end-of-options", "HEAD", "--"}, false},
        {{"rev-parse", "--abbrev-ref", "HEAD"}, false},
        {{"branch", "-a", "--format=%(refname:short)|%(objectname:short)|%(HEAD)"}, false},
        {{"hash-object", "--", "missing"}, false},
        {{"branch", "-a", "-d", "x"}, true},
        {{"branch", "-dr", "origin/x"}, true},
        {{"branch", "-a", "--delete", "x"}, true},
        {{"branch", "new"}, true},
        {{"hash-object", "-w", "--", "missing"}, true},
        {{"commit", "--allow-empty", "-m", "x"}, true},
        {{"push", "origin", "main"}, true},
        {{"fetch", "--all"}, true},
        {{"checkout", "main", "--"}, true},
        {{"--version"}, true},  // not a known read
        {{}, true},
    };
    for (const Row& row : rows) {
        std::string shown;
        for (const std::string& arg : row.args) {
            shown += arg + " ";
        }
        SCOPED_TRACE(shown);
        EXPECT_EQ(gitCommandOnlyReads(row.args), !row.acts);
        const auto account = std::make_shared<data::MemoryAccount>(std::make_unique<Limitless>());
        {
            const data::MemoryAccountScope scope(account);
            (void)runGit(row.args, options);
        }
        EXPECT_EQ(account->actedOutside(), row.acts);
    }
}

TEST(GitRunnerTest, LocalPathsAreRefusedUnlessTheFileProtocolIsAllowed) {
    GitSandbox sandbox;
    const std::string remote = sandbox.makeRemote("remote.git", {{"README.md", "hello\n"}});
    GitRunOptions options;
    options.directory = sandbox.root();
    const GitCommandResult refused = runGit({"clone", "-q", "file://" + remote, "a"}, options);
    EXPECT_NE(refused.exit_code, 0);
    EXPECT_FALSE(std::filesystem::exists(sandbox.path("a/README.md")));
    options.allowed_protocols = "file";
    const GitCommandResult allowed = runGit({"clone", "-q", "file://" + remote, "b"}, options);
    EXPECT_EQ(allowed.exit_code, 0) << allowed.output;
    EXPECT_TRUE(std::filesystem::exists(sandbox.path("b/README.md")));
}

TEST(GitRunnerTest, RefusesOperandsThatGitWouldReadAsOptions) {
    const std::vector<std::pair<std::string, bool>> rows = {{"main", true},
                                                            {"", true},
                                                            {"feature/-x", true},
                                                            {"-b", false},
                                                            {"--upload-pack=touch x", false},
                                                            {"https://h/o/r.git", true}};
    for (const auto& [operand, safe] : rows) {
        SCOPED_TRACE(operand);
        EXPECT_EQ(isSafeGitOperand(operand), safe);
    }
}

TEST(GitRunnerTest, RedactsCredentialsWrittenInAddresses) {
    const std::vector<std::pair<std::string, std::string>> rows = {
        {"https://user:secret@host/o/r.git", "https://***@host/o/r.git"},
        {"fatal: unable to access 'http://tok@127.0.0.1:9/r/': 401",
         "fatal: unable to access 'http://***@127.0.0.1:9/r/': 401"},
        {"https://host/path@v1/x", "https://host/path@v1/x"},
        {"git@host:o/r.git", "git@host:o/r.git"},
        {"a https://x:y@h b ssh://u@h2/p", "a https://***@h b ssh://***@h2/p"},
        {"no address at all", "no address at all"},
    };
    for (const auto& [text, expected] : rows) {
        SCOPED_TRACE(text);
        EXPECT_EQ(redactUrlCredentials(text), expected);
    }
}

TEST(GitRunnerTest, TokenReachesTheServerThroughAskpassAndNowhereElse) {
    GitSandbox sandbox;
    sandbox.makeRemote("octo/site.git", {{"README.md", "hello\n"}});
    const std::string token = "tok-5f1e0c9b7a";
    AuthenticatingForge forge(sandbox, KQ_GIT_HTTP_SERVER_SCRIPT, "oauth2", token);
    ASSERT_FALSE(forge.base().empty());
    const std::string url = forge.base() + "/octo/site.git";

    GitRunOptions anonymous;
    anonymous.directory = sandbox.root();
    anonymous.timeout_seconds = 60;
    const GitCommandResult denied = runGit({"clone", "-q", url, "denied"}, anonymous);
    EXPECT_NE(denied.exit_code, 0) << "no prompt may wait for a terminal";

    GitRunOptions options = anonymous;
    options.username = "oauth2";
    options.password = token;
    const GitCommandResult clone = runGit({"clone", "-q", url, "work"}, options);
    ASSERT_EQ(clone.exit_code, 0) << clone.output;
    EXPECT_TRUE(std::filesystem::exists(sandbox.path("work/README.md")));

    options.directory = sandbox.path("work");
    sandbox.commitFiles(options.directory, {{"NEW.md", "new\n"}}, "add new");
    const GitCommandResult push = runGit({"push", "origin", "main"}, options);
    EXPECT_EQ(push.exit_code, 0) << push.output;
    const GitCommandResult pull = runGit({"pull", "--ff-only"}, options);
    EXPECT_EQ(pull.exit_code, 0) << pull.output;

    const std::string log = forge.log();
    EXPECT_NE(log.find("AUTH GET /octo/site.git/info/refs"), std::string::npos) << log;
    EXPECT_NE(log.find("AUTH POST /octo/site.git/git-receive-pack"), std::string::npos) << log;
    for (const std::string& text : {log, clone.output, push.output, pull.output, denied.output,
                                    readAll(sandbox.path("work/.git/config"))}) {
        EXPECT_EQ(text.find(token), std::string::npos) << text;
    }
}

TEST(GitRunnerTest, ForgeClientsCloneAndPullAndPushWithTheirToken) {
    GitSandbox sandbox;
    sandbox.makeRemote("octo/site.git", {{"README.md", "hello\n"}});
    const std::string token = "tok-0a9b8c7d6e";
    AuthenticatingForge server(sandbox, KQ_GIT_HTTP_SERVER_SCRIPT, "oauth2", token);
    ASSERT_FALSE(server.base().empty());
    ForgeConfig config;
    config.id = "g1";
    config.type = ForgeType::Gitea;
    config.url = server.base();
    config.auth.token = token;
    GiteaForge forge;
    ASSERT_TRUE(forge.initialize(config));

    std::vector<std::pair<int, std::string>> progress;
    const ProgressCallback record = [&](int percent, const std::string& message) {
        progress.emplace_back(percent, message);
    };
    const std::string local = sandbox.path("work");
    const CloneResult clone = forge.cloneRepository("octo", "site", local, "", false, 5, record);
    ASSERT_TRUE(clone.success) << clone.error;
    EXPECT_EQ(clone.local_path, local);
    EXPECT_EQ(clone.branch, "main");
    EXPECT_EQ(clone.commit_sha.size(), 40u);
    EXPECT_EQ(progress, (std::vector<std::pair<int, std::string>>{{0, "Starting clone..."},
                                                                  {100, "Clone complete"}}));

    sandbox.commitFiles(local, {{"NEW.md", "new\n"}}, "add new");
    const CloneResult push = forge.pushRepository(local, "main", nullptr);
    EXPECT_TRUE(push.success) << push.error;
    const CloneResult pull = forge.pullRepository(local, nullptr);
    EXPECT_TRUE(pull.success) << pull.error;
    EXPECT_EQ(pull.branch, "main");
    EXPECT_EQ(pull.commit_sha.size(), 40u);
    EXPECT_EQ(readAll(local + "/.git/config").find(token), std::string::npos);

    // Without the token the server refuses, and the failure carries git's message.
    config.auth.token.clear();
    GiteaForge anonymous;
    ASSERT_TRUE(anonymous.initialize(config));
    progress.clear();
    const CloneResult denied =
        anonymous.cloneRepository("octo", "site", sandbox.path("denied"), "", false, 0, record);
    EXPECT_FALSE(denied.success);
    EXPECT_FALSE(denied.error.empty());
    EXPECT_EQ(progress.size(), 1u);
    EXPECT_EQ(server.log().find(token), std::string::npos);
}

}  // namespace
}  // namespace korvax::git
