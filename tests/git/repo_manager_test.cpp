// The manager of local working copies against real git: records and their files, clone rules,
// synchronisation states built with real commits, history readers, and the confined file readers.

#include "git/storage/git_storage_manager.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "common/memory_account.h"
#include "git/storage/repo_history.h"
#include "git/storage/repo_workspace.h"
#include "git_fixtures.h"

namespace korvax::data {
namespace {

namespace fs = std::filesystem;
using korvax::test::AuthenticatingForge;
using korvax::test::GitSandbox;
using korvax::test::readAll;

// A memory account's limit that gives whatever is asked: only an injected refusal stops work.
class UnlimitedLimit : public MemoryAccountLimit {
  public:
    bool take(uint64_t /*bytes*/) override { return true; }
    void give(uint64_t /*bytes*/) override {}
    bool neverFits(uint64_t /*bytes*/) const override { return false; }
};

// The fixture gives each test a sandbox, a remote with one commit of two files and a small
// configuration. Tests change config_ either before they build a manager or afterwards through
// setConfig.
class RepoManagerTest : public ::testing::Test {
  protected:
    RepoManagerTest() {
        config_.storage_path = sandbox_.path("storage");
        config_.max_repos_per_tenant = 10;
        // 1 << 20 is 1048576. The outside file in the link test holds 4 << 20 characters, four
        // times this figure, so following that link would show up clearly in the copy's size.
        config_.max_storage_per_tenant = 1 << 20;
        config_.auto_sync_interval_minutes = 0;
        config_.max_concurrent_clones = 4;
        config_.clone_timeout_seconds = 120;
        // The last two components of this path matter: octo/site becomes the record's full name
        // and octo_site the folder of the working copy. Many expectations below spell out one or
        // the other, so renaming the remote means changing them too.
        remote_ = sandbox_.makeRemote("remotes/octo/site.git",
                                      {{"README.md", "hello\n"}, {"src/main.cpp", "int main;\n"}});
    }

    // Building a second manager over the same config_ stands in for a restart, because initialize
    // loads the records from the metadata files under storage_path. The check on initialize is an
    // EXPECT because gtest's ASSERT macros return without a value and cannot be used in a function
    // that returns one.
    std::unique_ptr<GitStorageManager> makeManager(ForgeAddressResolver resolver = {}) {
        auto manager = std::make_unique<GitStorageManager>(std::move(resolver), config_);
        manager->setAllowFileProtocol(true);
        EXPECT_TRUE(manager->initialize());
        return manager;
    }

    // A second working clone of the remote, to push commits "from elsewhere".
    std::string otherClone() {
        // The clone is made on the first call and handed back as it stands on later ones, without
        // a fetch. Pushes from it stay fast-forwards as long as nothing else has moved the
        // remote's main branch in between.
        const std::string dir = sandbox_.path("other");
        if (!fs::exists(dir)) {
            sandbox_.git(sandbox_.root(), {"clone", "-q", remote_, dir});
        }
        return dir;
    }

    // Members are destroyed in reverse order, so the sandbox, declared first, outlives the other
    // members of the fixture.
    GitSandbox sandbox_;
    GitStorageConfig config_;
    std::string remote_;
};

TEST(RepoRecordsTest, JsonRoundTripKeepsEverythingButStatusAndSubMilliseconds) {
    StoredRepo repo;
    repo.id = "repo-0123456789ab";
    repo.tenant_id = "t1";
    repo.full_name = "octo/site";
    repo.sync_status = RepoSyncStatus::Diverged;
    repo.size_bytes = 42;
    // 1234567891 ns is 1234.567891 ms, and toJson writes the whole milliseconds, 1234. The value
    // read back is therefore exactly 1234 ms. Building the time point from nanoseconds compiles
    // only where the system clock's duration is at least that fine.
    repo.cloned_at = std::chrono::system_clock::time_point(std::chrono::nanoseconds(1234567891));
    repo.metadata = {{"k", "v"}};
    repo.auto_sync = false;
    const nlohmann::json json = repo.toJson();
    // The exact count makes a key added to or dropped from toJson fail here, so that fromJson and
    // the metadata files already on disk are thought of as well.
    EXPECT_EQ(json.size(), 16u);
    EXPECT_EQ(json["sync_status"], "diverged");
    EXPECT_EQ(json["cloned_at"], 1234);
    const StoredRepo back = StoredRepo::fromJson(json);
    EXPECT_EQ(back.sync_status, RepoSyncStatus::Unknown);
    EXPECT_EQ(back.cloned_at.time_since_epoch(),
              std::chrono::duration_cast<std::chrono::system_clock::duration>(
                  std::chrono::milliseconds(1234)));
    // The two records are compared through their JSON text, with the one expected difference
    // patched in: the status is written as "diverged" but read back as unknown. Objects keep their
    // keys sorted, so equal content gives equal text.
    EXPECT_EQ(back.toJson().dump(), [&] {
        nlohmann::json expected = json;
        expected["sync_status"] = "unknown";
        return expected.dump();
    }());

    StoredRepo odd;
    // The cast makes a status that matches no named value; the writer must still produce a word
    // for it.
    odd.sync_status = static_cast<RepoSyncStatus>(9);
    EXPECT_EQ(odd.toJson()["sync_status"], "unknown");
    // An array, a string and null all give a default record without throwing. Wrong types inside
    // an object are treated differently, as the last checks of this test show.
    for (const nlohmann::json& not_object :
         {nlohmann::json::array(), nlohmann::json("x"), nlohmann::json()}) {
        EXPECT_EQ(StoredRepo::fromJson(not_object).toJson(), StoredRepo().toJson());
    }
    // A fraction is cut off, not rounded: 12.9 becomes 12.
    EXPECT_EQ(StoredRepo::fromJson({{"size_bytes", 12.9}}).size_bytes, 12);
    // A record is a file: numbers past what the fields count are held at their ends, never
    // overflowed.
    constexpr int64_t kMost = std::numeric_limits<int64_t>::max();
    // Casting a double outside the range of int64_t is undefined behaviour in C++, so the limit
    // has to be applied before the conversion.
    EXPECT_EQ(StoredRepo::fromJson({{"size_bytes", 1e300}}).size_bytes, kMost);
    EXPECT_EQ(StoredRepo::fromJson({{"file_count", -1e300}}).file_count,
              std::numeric_limits<int64_t>::min());
    // Times are stored in milliseconds but held in the clock's finer unit, so a number that fits
    // int64_t can still overflow when scaled. With a nanosecond clock, 9e15 ms would be 9e21 ns,
    // past the maximum of about 9.2e18. The sign check catches a value that wrapped round.
    for (const nlohmann::json& far : {nlohmann::json(kMost), nlohmann::json(-kMost),
                                      nlohmann::json(1e300), nlohmann::json(9e15)}) {
        SCOPED_TRACE(far.dump());
        const StoredRepo held = StoredRepo::fromJson({{"cloned_at", far}, {"last_synced", far}});
        EXPECT_EQ(held.cloned_at, held.last_synced);
        EXPECT_EQ(held.cloned_at.time_since_epoch().count() < 0, far.get<double>() < 0);
    }
    // A field of the wrong type throws instead of falling back to its default: 1 is no boolean,
    // null is no string, and metadata values must be strings. Code that reads records from files
    // has to expect this exception.
    EXPECT_THROW(StoredRepo::fromJson({{"auto_sync", 1}}), nlohmann::json::type_error);
    EXPECT_THROW(StoredRepo::fromJson({{"id", nullptr}}), nlohmann::json::type_error);
    EXPECT_THROW(StoredRepo::fromJson({{"metadata", {{"a", 1}}}}), nlohmann::json::type_error);
}

TEST(RepoRecordsTest, LocalPathsAndBlockedDomains) {
    GitStorageConfig config;
    config.blocked_domains = {"evil.example", "Corp"};
    // The slashes of the full name become underscores, so a/b/c ends up in one folder, a_b_c,
    // directly below the tenant. The root is joined as it was given, which is why a trailing slash
    // gives a double one in the second row.
    const struct {
        std::string root, tenant, full_name, expected;
    } paths[] = {{"/srv/git", "t1", "octo/site", "/srv/git/t1/octo_site"},
                 {"/srv/git/", "t1", "octo/site", "/srv/git//t1/octo_site"},
                 {"/srv/git", "t1", "a/b/c", "/srv/git/t1/a_b_c"}};
    for (const auto& row : paths) {
        config.storage_path = row.root;
        EXPECT_EQ(GitStorageManager(ForgeAddressResolver(), config)
                      .getLocalPath(row.tenant, row.full_name),
                  row.expected);
    }
    GitStorageManager manager(ForgeAddressResolver(), config);
    // An entry is compared as plain text, with case, against the whole URL. "Corp" therefore
    // matches Corp.example but not corp.example, and evil.example matches inside a longer host
    // name and in the path as well.
    const std::pair<std::string, bool> urls[] = {{"https://git.evil.example.org/o/r.git", true},
                                                 {"https://host/evil.example/r.git", true},
                                                 {"https://EVIL.EXAMPLE/o/r.git", false},
                                                 {"https://corp.example/o/r", false},
                                                 {"https://Corp.example/o/r", true}};
    for (const auto& [url, blocked] : urls) {
        SCOPED_TRACE(url);
        EXPECT_EQ(manager.isDomainBlocked(url), blocked);
    }
    config.blocked_domains = {""};
    EXPECT_TRUE(
        GitStorageManager(ForgeAddressResolver(), config).isDomainBlocked("https://any/o/r"));
}

TEST(RepoHistoryTest, ParsesBranchesCommitsAndSyncHeaders) {
    // A line is name, commit and mark, separated by bars, and a star in the last field makes the
    // branch the default. Of the five lines here, the bare "main" and the empty one have no such
    // fields and are dropped, which leaves three. An empty mark, as on origin/main, is accepted.
    const auto branches =
        parseBranches("main|1a2b3c4|*\ndev|5d6e7f8| \nmain\n\norigin/main|1a2b3c4|\n");
    ASSERT_EQ(branches.size(), 3u);
    EXPECT_EQ(branches[0].name, "main");
    EXPECT_EQ(branches[0].commit_sha, "1a2b3c4");
    EXPECT_TRUE(branches[0].is_default);
    EXPECT_FALSE(branches[1].is_default);
    EXPECT_EQ(branches[2].name, "origin/main");

    // The first four bars separate the fields and the rest of the line is the message, so "fix
    // a|b" stays whole. Three of the five lines are dropped: one without fields, one whose time is
    // no number, and one whose twenty-digit time does not fit 64 bits. A space before the time, as
    // in " 7", does no harm.
    const auto commits = parseCommits(
        "abc|Ann|mail-a|99|fix a|b\nbad line\nx|A|B|not-a-number|s\ny|A|B|99999999999999999999|s\n"
        "def|Bob|mail-b| 7|plain\n");
    ASSERT_EQ(commits.size(), 2u);
    EXPECT_EQ(commits[0].sha, "abc");
    EXPECT_EQ(commits[0].author_name, "Ann");
    EXPECT_EQ(commits[0].author_email, "mail-a");
    EXPECT_EQ(
        commits[0].timestamp.time_since_epoch(),
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(99)));
    EXPECT_EQ(commits[0].message, "fix a|b");
    EXPECT_EQ(commits[1].message, "plain");

    // The state comes from the bracketed part of the header line. File names such as behind.txt
    // and a branch called ahead-behind must not be mistaken for it, and both words in the brackets
    // mean Diverged. A header without brackets, or no output at all, counts as Synced.
    const struct {
        std::string output;
        RepoSyncStatus expected;
    } states[] = {
        {"## main...origin/main\n", RepoSyncStatus::Synced},
        {"## main...origin/main [ahead 2]\n", RepoSyncStatus::Ahead},
        {"## main...origin/main [behind 3]\n", RepoSyncStatus::Behind},
        {"## main...origin/main [ahead 1, behind 2]\n", RepoSyncStatus::Diverged},
        {"## main...origin/main\n M behind.txt\n?? ahead/x\n", RepoSyncStatus::Synced},
        {"## ahead-behind...origin/ahead-behind\n", RepoSyncStatus::Synced},
        {"", RepoSyncStatus::Synced},
    };
    for (const auto& row : states) {
        SCOPED_TRACE(row.output);
        EXPECT_EQ(parseSyncStatus(row.output), row.expected);
    }
}

TEST(RepoHistoryTest, ParsesBlamePorcelain) {
    const std::string a(40, 'a');
    const std::string b(40, 'b');
    // Git's porcelain format gives a commit's author fields the first time the commit appears and
    // leaves them out afterwards; the tab line carries the source text and closes the entry. So
    // the second line of commit a has just its sha and text, the unreadable time is left out of
    // Bob's entry, and the last header, which has no tab line, yields nothing: four headers give
    // three entries.
    const std::string output = a +
                               " 1 1 2\nauthor Ann\nauthor-mail <a@x>\nauthor-time 100\n"
                               "summary s\nfilename f\n\tfirst\n" +
                               a + " 2 2\n\tsecond\n" + b +
                               " 3 3 1\nauthor Bob\nauthor-time nope\n\tthird\n" + a + " 4 4\n";
    const nlohmann::json blame = parseBlame(output);
    ASSERT_EQ(blame.size(), 3u);
    EXPECT_EQ(
        blame[0],
        nlohmann::json({{"author", "Ann"}, {"line", "first"}, {"sha", a}, {"timestamp", 100}}));
    EXPECT_EQ(blame[1], nlohmann::json({{"line", "second"}, {"sha", a}}));
    EXPECT_EQ(blame[2], nlohmann::json({{"author", "Bob"}, {"line", "third"}, {"sha", b}}));
}

TEST_F(RepoManagerTest, ClonesRecordsAndReloadsFromMetadataFiles) {
    // The id is kept outside the block because the first manager is destroyed at its end. What the
    // second manager knows can then come from the files alone.
    std::string id;
    {
        auto manager = makeManager();
        CloneRequest request;
        request.tenant_id = "t1";
        request.url = remote_;
        request.metadata = {{"a", "0"}, {"b", "2"}};
        const auto repo = manager->cloneRepository(request);
        ASSERT_TRUE(repo);
        id = repo->id;
        // "repo-" is 5 characters and 12 more follow, as in repo-0123456789ab, which makes 17.
        EXPECT_EQ(repo->id.size(), 17u);
        EXPECT_EQ(repo->full_name, "octo/site");
        EXPECT_EQ(repo->local_path, config_.storage_path + "/t1/octo_site");
        EXPECT_EQ(repo->default_branch, "main");
        EXPECT_EQ(repo->sync_status, RepoSyncStatus::Synced);
        // The remote has just two committed files, so a count above 3 shows that the files kept
        // beside them in the working copy, such as those in .git, are counted too.
        EXPECT_GT(repo->file_count, 3);
        EXPECT_TRUE(fs::exists(repo->local_path + "/README.md"));
        // The new values are merged into the old ones: "a" changes from 0 to 1 and "b" keeps its
        // 2. The reload below reads both back, so the call must also have written the metadata
        // file.
        EXPECT_TRUE(manager->updateMetadata(id, {{"a", "1"}}));
        EXPECT_EQ(manager->getTenantUsage("t1")["repos"], 1);
        EXPECT_EQ(manager->getStats()["repos_per_tenant"], nlohmann::json({{"t1", 1}}));
        EXPECT_EQ(manager->getSyncStatus("repo-missing"), RepoSyncStatus::Unknown);
        EXPECT_TRUE(manager->initialize()) << "a second initialize does nothing";
        // No temporary folder of the clone is left beside the working copy.
        for (const auto& entry : fs::directory_iterator(config_.storage_path + "/t1")) {
            EXPECT_EQ(entry.path().filename(), "octo_site");
        }
    }
    // Beside it: a broken metadata file, and a record whose path leaves the storage root.
    fs::create_directories(config_.storage_path + "/t2/broken");
    std::ofstream(config_.storage_path + "/t2/broken/.korvax_repo.json") << "{not json";
    fs::create_directories(config_.storage_path + "/t3/escape");
    // The path "/" does exist, so a check for existence alone would accept this record. It has to
    // be dropped for lying outside the storage root; otherwise its path would be open to calls
    // such as deleteRepository, which removes the folder a record points to.
    std::ofstream(config_.storage_path + "/t3/escape/.korvax_repo.json")
        << nlohmann::json({{"id", "repo-escape"}, {"tenant_id", "t3"}, {"local_path", "/"}}).dump();

    auto reloaded = makeManager();
    const auto repos = reloaded->listAllRepositories();
    ASSERT_EQ(repos.size(), 1u);
    EXPECT_EQ(repos[0].id, id);
    // The stored status is not trusted after a restart; a record stays Unknown until a sync has
    // compared it with its remote.
    EXPECT_EQ(repos[0].sync_status, RepoSyncStatus::Unknown);
    EXPECT_EQ(repos[0].metadata, (std::map<std::string, std::string>{{"a", "1"}, {"b", "2"}}));
    const std::string text = readAll(repos[0].local_path + "/.korvax_repo.json");
    EXPECT_NE(text.back(), '\n');

    // The time is read through listRepositories both before and after, because getRepository is
    // the call that moves it. Reading it with getRepository would change the very value being
    // measured.
    const auto before = reloaded->listRepositories("t1")[0].last_accessed;
    ASSERT_TRUE(reloaded->getRepository(id));
    EXPECT_GT(reloaded->listRepositories("t1")[0].last_accessed, before);

    EXPECT_TRUE(reloaded->deleteRepository(id));
    EXPECT_FALSE(fs::exists(repos[0].local_path));
    // Deleting the same id twice succeeds both times, so a caller can repeat the call without
    // checking first.
    EXPECT_TRUE(reloaded->deleteRepository(id));
    EXPECT_TRUE(fs::exists(config_.storage_path + "/t2/broken"));
}

TEST_F(RepoManagerTest, OneUnreadableDirectoryDoesNotStopTheLoad) {
    {
        auto manager = makeManager();
        ASSERT_TRUE(manager->cloneFromUrl("t1", remote_, ""));
        ASSERT_TRUE(manager->cloneFromUrl("t9", remote_, ""));
    }
    // Entries whose status cannot be read: link loops at both levels.
    fs::create_symlink("0-loop", config_.storage_path + "/0-loop");
    fs::create_symlink("0-loop", config_.storage_path + "/t9/0-loop");
    const std::string locked = config_.storage_path + "/t1";
    const bool can_lock = geteuid() != 0;  // permissions do not bind root
    if (can_lock) {
        chmod(locked.c_str(), 0);
    }
    auto reloaded = makeManager();
    const std::size_t loaded = reloaded->listAllRepositories().size();
    // The mode is put back as soon as the load is over, ahead of the checks. While it is 0, a user
    // other than root can neither list nor remove what lies below that folder.
    chmod(locked.c_str(), 0755);
    EXPECT_EQ(loaded, can_lock ? 1u : 2u);
    EXPECT_EQ(reloaded->listRepositories("t9").size(), 1u);
}

TEST_F(RepoManagerTest, CloneRulesRefuseWithoutLeavingAnythingBehind) {
    auto manager = makeManager();
    const auto first = manager->cloneFromUrl("t1", remote_, "");
    ASSERT_TRUE(first);
    const auto again = manager->cloneFromUrl("t1", remote_, "");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->id, first->id) << "below the quota the stored record comes back";

    struct Row {
        const char* name;
        std::string tenant;
        std::string url;
        std::string branch;
    };
    // Each row should fail for the reason it names. The missing branch uses tenant t4 because t1
    // already has octo/site, and cloning it there again would return the stored record without
    // looking at the branch. The ext:: address ends in x/y, a valid owner and name, so the naming
    // rule alone does not turn it away.
    const std::vector<Row> rows = {
        {"missing remote", "t1", sandbox_.path("remotes/octo/none.git"), ""},
        {"missing branch", "t4", sandbox_.path("remotes/octo/site.git"), "no-such-branch"},
        {"branch read as an option", "t2", remote_, "--upload-pack=touch /tmp/x"},
        {"URL read as an option", "t1", "--upload-pack=x/y", ""},
        {"tenant leaving the tree", "..", remote_, ""},
        {"tenant with a slash", "a/b", remote_, ""},
        {"no owner and name", "t1", "host:site", ""},
        {"trailing slash", "t1", "https://host/octo/site/", ""},
        {"blocked domain", "t1", "https://blocked.example/octo/site.git", ""},
        {"protocol not allowed", "t1", "ext::sh -c touch% /tmp/pwned/x/y", ""},
    };
    config_.blocked_domains = {"blocked.example"};
    // Shutting down does not end cloning on request: the same manager still clones for t2 further
    // down.
    manager->shutdown();
    manager->setConfig(config_);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_FALSE(manager->cloneFromUrl(row.tenant, row.url, row.branch));
    }
    // The one record is the first clone's. The listing of the t1 folder shows that refused
    // attempts left no temporary folder beside it.
    EXPECT_EQ(manager->listAllRepositories().size(), 1u);
    for (const auto& entry : fs::directory_iterator(config_.storage_path + "/t1")) {
        EXPECT_EQ(entry.path().filename(), "octo_site");
    }

    // Without the explicit setting, local paths are refused.
    GitStorageManager strict(ForgeAddressResolver(), config_);
    ASSERT_TRUE(strict.initialize());
    EXPECT_FALSE(strict.cloneFromUrl("t5", remote_, ""));
    EXPECT_FALSE(strict.cloneFromUrl("t5", "file://" + remote_, ""));

    // Quota: a tenant at its limit is refused even for a repository it has.
    config_.max_repos_per_tenant = 1;
    // With a limit of 1 and one record, t1 is full. The same call returned the stored record while
    // the limit was 10, so the quota is tested before the lookup for an existing copy.
    manager->setConfig(config_);
    EXPECT_FALSE(manager->cloneFromUrl("t1", remote_, ""));
    sandbox_.makeRemote("remotes/octo/other.git", {{"a", "b"}});
    EXPECT_FALSE(manager->cloneFromUrl("t1", sandbox_.path("remotes/octo/other.git"), ""));
    // The quota counts per tenant: t2 has no record yet, because its only earlier attempt was
    // refused, so the repository t1 could not take is accepted here.
    EXPECT_TRUE(manager->cloneFromUrl("t2", sandbox_.path("remotes/octo/other.git"), ""));

    // Zero means that no clone may run, not that there is no limit. The refusal comes before the
    // tenant's folder is created, which is why t3 must not exist afterwards.
    config_.max_concurrent_clones = 0;
    manager->setConfig(config_);
    EXPECT_FALSE(manager->cloneFromUrl("t3", remote_, ""));
    EXPECT_FALSE(fs::exists(config_.storage_path + "/t3"));
}

TEST_F(RepoManagerTest, AnOccupiedWorkingCopyPlaceIsNeverOverwritten) {
    auto manager = makeManager();
    // The folder is made by hand and has no record, so the manager can learn that the place is
    // taken only from the disk.
    fs::create_directories(config_.storage_path + "/t1/octo_site");
    std::ofstream(config_.storage_path + "/t1/octo_site/keep.txt") << "mine";
    EXPECT_FALSE(manager->cloneFromUrl("t1", remote_, ""));
    EXPECT_EQ(readAll(config_.storage_path + "/t1/octo_site/keep.txt"), "mine");
    for (const auto& entry : fs::directory_iterator(config_.storage_path + "/t1")) {
        EXPECT_EQ(entry.path().filename(), "octo_site");
    }
}

TEST_F(RepoManagerTest, ConcurrentClonesOfOneRepositoryMakeOneRecord) {
    auto manager = makeManager();
    // Three threads stay below the limit of 4 concurrent clones, so none may be refused for that
    // reason. The vector has its full size before the threads start, and each thread writes to its
    // own element.
    std::vector<std::optional<StoredRepo>> results(3);
    std::vector<std::thread> threads;
    for (auto& result : results) {
        // Capturing a reference by reference binds to the element itself and not to the loop
        // variable, so the thread can still write to it after this iteration has ended.
        threads.emplace_back([&] { result = manager->cloneFromUrl("t1", remote_, ""); });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    for (const auto& result : results) {
        ASSERT_TRUE(result);
        EXPECT_EQ(result->id, results[0]->id);
    }
    EXPECT_EQ(manager->listAllRepositories().size(), 1u);
    EXPECT_EQ(manager->getStats()["active_clones"], 0);
}

TEST_F(RepoManagerTest, ShallowAndBranchOptionsReachTheClone) {
    // makeRemote leaves the working clone that it filled the remote from beside it, with the
    // suffix .seed. The test adds a second branch through it, which gives dev at least two
    // commits, so a count of 1 further down proves the clone is shallow.
    const std::string seed = sandbox_.path("remotes/octo/site.git.seed");
    sandbox_.git(seed, {"checkout", "-q", "-b", "dev"});
    sandbox_.commitFiles(seed, {{"dev.txt", "d"}}, "dev work");
    sandbox_.git(seed, {"push", "-q", "origin", "dev"});
    auto manager = makeManager();
    CloneRequest request;
    request.tenant_id = "t1";
    request.url = "file://" + remote_;
    request.branch = "dev";
    request.shallow = true;
    const auto repo = manager->cloneRepository(request);
    ASSERT_TRUE(repo);
    EXPECT_EQ(repo->default_branch, "dev");
    EXPECT_EQ(sandbox_.git(repo->local_path, {"rev-parse", "--is-shallow-repository"}), "true\n");
    EXPECT_EQ(sandbox_.git(repo->local_path, {"rev-list", "--count", "HEAD"}), "1\n");
}

// A clone stopped by others (a refusal of its request's memory) at each of its allocations in
// turn leaves nothing of what it made, or its copy in place with its record: never a copy without
// a record, which would take the place a retry clones into.
TEST_F(RepoManagerTest, AStoppedCloneLeavesItsCopyRecordedOrNothing) {
    auto manager = makeManager();
    CloneRequest request;
    request.tenant_id = "t1";
    request.url = "file://" + remote_;
    const fs::path tenant_dir = fs::path(config_.storage_path) / "t1";
    // Each try runs under a memory account of its own. A refusal that escapes as an exception is
    // turned into an empty result, so that the loop below treats it like a clone that reported
    // failure.
    const auto clone = [&] {
        auto account = std::make_shared<MemoryAccount>(std::make_unique<UnlimitedLimit>());
        const MemoryAccountScope scope(account);
        const ArmedMemoryAccount armed;
        try {
            return manager->cloneRepository(request);
        } catch (const MemoryLimitExceeded&) {
            return std::optional<StoredRepo>();
        }
    };
    // What the tenant's folder holds, and no record: the state before each try.
    const auto entries = [&] {
        std::vector<std::string> names;
        std::error_code ignored;
        // With an error code, a missing tenant folder gives an empty listing instead of an
        // exception. The names are sorted because directory order is unspecified and the lists are
        // compared as a whole.
        for (const auto& entry : fs::directory_iterator(tenant_dir, ignored)) {
            names.push_back(entry.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        return names;
    };
    // Position 0 refuses nothing but still counts, so this full clone tells how many allocations
    // there are to stop at. The count is read before the injection is switched off.
    injectMemoryRefusal(0);
    const auto normal = clone();
    const uint64_t allocations = injectedMemoryRefusalCount();
    stopMemoryRefusalInjection();
    ASSERT_TRUE(normal);
    ASSERT_TRUE(manager->deleteRepository(normal->id));
    const std::vector<std::string> before = entries();
    constexpr uint64_t kMostStops = 60;
    // The division rounds up, so the loop makes at most 60 tries. With 1000 allocations the stride
    // is 1059 / 60 = 17, which gives the positions 1, 18, 35 and so on up to 987, or 59 tries.
    // With 60 or fewer, each allocation gets its turn.
    const uint64_t stride = (allocations + kMostStops - 1) / kMostStops;
    for (uint64_t nth = 1; nth <= allocations; nth += stride) {
        SCOPED_TRACE("stopped at allocation " + std::to_string(nth) + " of " +
                     std::to_string(allocations));
        injectMemoryRefusal(nth, MemoryRefusal::kBusy);
        const auto repo = clone();
        stopMemoryRefusalInjection();
        const std::vector<StoredRepo> records = manager->listAllRepositories();
        // A clone can succeed in spite of the refusal. It must then have both its record and its
        // files, and it is deleted so that the next try finds the place free.
        if (repo) {
            ASSERT_EQ(records.size(), 1u);
            EXPECT_TRUE(fs::exists(repo->local_path + "/README.md"));
            ASSERT_TRUE(manager->deleteRepository(repo->id));
        } else {
            EXPECT_TRUE(records.empty());
        }
        // This is an ASSERT because anything left behind would occupy the place the next try
        // clones into and make its result meaningless.
        ASSERT_EQ(entries(), before) << "left by a stopped clone";
    }
}

TEST_F(RepoManagerTest, SyncStatesFollowRealCommits) {
    auto manager = makeManager();
    const auto repo = manager->cloneFromUrl("t1", remote_, "");
    ASSERT_TRUE(repo);
    const std::string work = repo->local_path;
    const std::string other = otherClone();

    EXPECT_TRUE(manager->syncRepository(repo->id));
    EXPECT_EQ(manager->getSyncStatus(repo->id), RepoSyncStatus::Synced);

    // Behind: the fast-forward pull brings it in.
    sandbox_.commitFiles(other, {{"up.txt", "1"}}, "upstream 1");
    sandbox_.git(other, {"push", "-q", "origin", "main"});
    EXPECT_TRUE(manager->syncRepository(repo->id));
    EXPECT_EQ(manager->getSyncStatus(repo->id), RepoSyncStatus::Synced);
    EXPECT_TRUE(fs::exists(work + "/up.txt"));

    // Behind with a pull that cannot fast-forward over a local change.
    sandbox_.commitFiles(other, {{"README.md", "changed upstream\n"}}, "upstream 2");
    sandbox_.git(other, {"push", "-q", "origin", "main"});
    std::ofstream(work + "/README.md") << "local edit\n";
    // The result is true although the pull failed. It says that the fetch and the comparison were
    // completed, not that the copy is up to date, so callers have to look at the status as well.
    EXPECT_TRUE(manager->syncRepository(repo->id));
    EXPECT_EQ(manager->getSyncStatus(repo->id), RepoSyncStatus::Behind);
    // Dropping the edit removes what blocked the pull, and the next sync catches up without any
    // other repair.
    sandbox_.git(work, {"checkout", "--", "README.md"});
    EXPECT_TRUE(manager->syncRepository(repo->id));
    EXPECT_EQ(manager->getSyncStatus(repo->id), RepoSyncStatus::Synced);

    // Ahead: a local commit, also when a changed file is named "behind".
    sandbox_.commitFiles(work, {{"behind", "x"}}, "local 1");
    EXPECT_TRUE(manager->syncRepository(repo->id));
    EXPECT_EQ(manager->getSyncStatus(repo->id), RepoSyncStatus::Ahead);

    // Diverged: both sides have commits of their own.
    sandbox_.commitFiles(other, {{"up2.txt", "2"}}, "upstream 3");
    sandbox_.git(other, {"push", "-q", "origin", "main"});
    // The local commit from the step before was never pushed, so each side now has one the other
    // lacks. The sync reports this and does not merge.
    EXPECT_TRUE(manager->syncRepository(repo->id));
    EXPECT_EQ(manager->getSyncStatus(repo->id), RepoSyncStatus::Diverged);
    const std::string saved = readAll(work + "/.korvax_repo.json");

    // Fetch error: the remote is gone; the file keeps its last completed state.
    fs::rename(remote_, remote_ + ".moved");
    EXPECT_FALSE(manager->syncRepository(repo->id));
    const auto failed = manager->getRepository(repo->id);
    EXPECT_EQ(failed->sync_status, RepoSyncStatus::Error);
    EXPECT_FALSE(failed->sync_error.empty());
    // The file is compared byte for byte. The Error status and its text live in memory, and the
    // getRepository call just above, which moves last_accessed, does not rewrite the file either.
    EXPECT_EQ(readAll(work + "/.korvax_repo.json"), saved);
    EXPECT_FALSE(manager->syncRepository("repo-missing"));
}

// A password written in a clone address reaches the remote through the askpass helper: the
// working copy's configuration never holds it, and syncs take it from the record.
TEST_F(RepoManagerTest, APasswordInTheCloneAddressIsNeverWrittenIntoTheWorkingCopy) {
    const std::string token = "tok-3c7d9e1f2a";
    AuthenticatingForge forge(sandbox_, KQ_GIT_HTTP_SERVER_SCRIPT, "oauth2", token);
    ASSERT_FALSE(forge.base().empty());
    const std::string host = forge.base().substr(std::string("http://").size());
    const std::string url = "http://oauth2:" + token + "@" + host + "/remotes/octo/site.git";
    auto manager = makeManager();
    const auto repo = manager->cloneFromUrl("t1", url, "");
    ASSERT_TRUE(repo) << forge.log();
    EXPECT_TRUE(fs::exists(repo->local_path + "/README.md"));
    EXPECT_EQ(readAll(repo->local_path + "/.git/config").find(token), std::string::npos);
    // Finding the server's address shows that the file really describes this remote. Without that,
    // the missing token above could simply mean an empty configuration.
    EXPECT_NE(readAll(repo->local_path + "/.git/config").find(forge.base()), std::string::npos);

    // Behind: the sync fetches and pulls with the record's credentials.
    const std::string other = otherClone();
    sandbox_.commitFiles(other, {{"up.txt", "1"}}, "upstream");
    sandbox_.git(other, {"push", "-q", "origin", "main"});
    EXPECT_TRUE(manager->syncRepository(repo->id)) << manager->getRepository(repo->id)->sync_error;
    EXPECT_EQ(manager->getSyncStatus(repo->id), RepoSyncStatus::Synced);
    EXPECT_TRUE(fs::exists(repo->local_path + "/up.txt"));
    EXPECT_NE(forge.log().find("AUTH GET /remotes/octo/site.git/info/refs"), std::string::npos);
    // The configuration is checked a second time because the fetch and the pull ran git with the
    // credentials again after the clone.
    EXPECT_EQ(readAll(repo->local_path + "/.git/config").find(token), std::string::npos);
}

TEST(RepoRecordsTest, FullNamesAreTheLastTwoComponentsOfTheCloneUrl) {
    // The name is the text after the last slash, and the owner is what stands before it, back to
    // the previous slash or colon. One .git ending is removed, and only if something remains:
    // c.git.git becomes c.git, while a bare .git stays. Both parts must be non-empty and a
    // separator must precede the owner, so plain octo/site gives nothing.
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"https://host/octo/site.git", "octo/site"},
        {"https://host/octo/site", "octo/site"},
        {"git@host:octo/site.git", "octo/site"},
        {"/srv/remotes/octo/.git", "octo/.git"},
        {"https://host/a/b/c.git.git", "b/c.git"},
        {"h:x:/r", "x:/r"},
        {"https://host/octo/", std::nullopt},
        {"https://host//site", std::nullopt},
        {"site.git", std::nullopt},
        {"octo/site", std::nullopt},
        // Matched in one pass: a long URL costs no stack.
        {"https://host/o/" + std::string(300000, 'r'), "o/" + std::string(300000, 'r')},
    };
    for (const auto& [url, expected] : cases) {
        SCOPED_TRACE(url.substr(0, 40));
        EXPECT_EQ(cloneUrlFullName(url), expected);
    }
}

// A relative storage path is made absolute at configuration: git runs inside the tenant's
// folder, where a relative clone target would land in a nested copy of the path.
TEST_F(RepoManagerTest, ARelativeStoragePathClonesIntoTheRealWorkingCopy) {
    const fs::path previous = fs::current_path();
    fs::current_path(sandbox_.root());
    config_.storage_path = "relative-storage";
    auto manager = makeManager();
    const auto repo = manager->cloneFromUrl("t1", remote_, "");
    // The working directory belongs to the whole process, so it is restored before the first
    // ASSERT, which could leave the function early and affect the tests that follow. The checks
    // below still work because the record's path is absolute.
    fs::current_path(previous);
    ASSERT_TRUE(repo);
    EXPECT_EQ(repo->local_path, sandbox_.path("relative-storage/t1/octo_site"));
    EXPECT_TRUE(fs::exists(repo->local_path + "/README.md"));
    EXPECT_GT(repo->file_count, 0);
    EXPECT_FALSE(fs::exists(sandbox_.path("relative-storage/t1/relative-storage")));
}

TEST_F(RepoManagerTest, SyncIntervalsAreClampedToTheNamedMaximum) {
    // The limit is checked on both ways in, the constructor and setConfig, and getStats reports
    // the value in force and not the one asked for.
    for (const int32_t minutes : {std::numeric_limits<int32_t>::max(), 153000001}) {
        config_.auto_sync_interval_minutes = minutes;
        GitStorageManager manager(ForgeAddressResolver(), config_);
        EXPECT_EQ(manager.getStats()["config"]["auto_sync_interval_minutes"],
                  kMaxAutoSyncIntervalMinutes);
        manager.setConfig(config_);
        EXPECT_EQ(manager.getStats()["config"]["auto_sync_interval_minutes"],
                  kMaxAutoSyncIntervalMinutes);
    }
    config_.auto_sync_interval_minutes = 5;
    EXPECT_EQ(GitStorageManager(ForgeAddressResolver(), config_)
                  .getStats()["config"]["auto_sync_interval_minutes"],
              5);
}

// A link is no file of the working copy: the size walk passes over it, whether its target is
// missing or a large file outside the copy, and counts the copy's own files.
TEST_F(RepoManagerTest, LinksInTheWorkingCopyAreNotCountedInItsSize) {
    const std::string outside = sandbox_.path("outside.bin");
    // Counting this file would add 4194304 bytes to the second copy, well past the upper bound of
    // 1048576 checked below.
    std::ofstream(outside) << std::string(4 << 20, 'x');
    struct Row {
        const char* what;
        const char* tenant;
        std::string target;
    };
    const Row rows[] = {
        {"a dangling link", "t1", "nowhere/at/all"},
        {"a link to a large file outside the working copy", "t2", outside},
    };
    const std::string other = otherClone();
    auto manager = makeManager();
    int n = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const std::string name = "link" + std::to_string(++n);
        fs::create_symlink(row.target, other + "/" + name);
        sandbox_.git(other, {"add", name});
        sandbox_.git(other, {"commit", "-q", "-m", row.what});
        sandbox_.git(other, {"push", "-q", "origin", "main"});
        // Each row needs its own tenant, because a second clone for the same one would return the
        // first record without copying anything. The remote keeps both links, so the second copy
        // contains link1 as well as link2.
        const auto repo = manager->cloneFromUrl(row.tenant, remote_, "");
        ASSERT_TRUE(repo);
        // Git must have created the link as a link. If it were missing, the size checks below
        // would pass without testing anything.
        EXPECT_TRUE(fs::is_symlink(repo->local_path + "/" + name));
        EXPECT_GT(repo->size_bytes, 0);
        EXPECT_LT(repo->size_bytes, 1 << 20);
        EXPECT_GT(repo->file_count, 3);
    }
}

// The pass of the sync thread takes the records whose auto_sync is on; setAutoSync keeps the
// choice across a reload; syncAllForTenant takes every record of its tenant.
TEST_F(RepoManagerTest, TheAutomaticPassSyncsOnlyRecordsThatAskForIt) {
    // The ids and paths are copied out of the block because the manager is rebuilt after it, and
    // the upstream commit is pushed while no manager exists.
    std::string auto_id;
    std::string manual_id;
    std::string auto_path;
    std::string manual_path;
    {
        auto manager = makeManager();
        const auto automatic = manager->cloneFromUrl("t1", remote_, "");
        const auto manual = manager->cloneFromUrl("t2", remote_, "");
        ASSERT_TRUE(automatic && manual);
        auto_id = automatic->id;
        manual_id = manual->id;
        auto_path = automatic->local_path;
        manual_path = manual->local_path;
        EXPECT_TRUE(manager->setAutoSync(manual_id, false));
        EXPECT_FALSE(manager->setAutoSync("repo-missing", false));
    }
    const std::string other = otherClone();
    sandbox_.commitFiles(other, {{"news.txt", "1"}}, "upstream");
    sandbox_.git(other, {"push", "-q", "origin", "main"});

    auto manager = makeManager();  // reloaded from the metadata files
    EXPECT_FALSE(manager->getRepository(manual_id)->auto_sync);
    // The result counts the records the pass synced: just the one of t1, since t2's record was
    // switched off before the reload.
    EXPECT_EQ(manager->syncAutoRepositories(), 1);
    EXPECT_TRUE(fs::exists(auto_path + "/news.txt"));
    EXPECT_FALSE(fs::exists(manual_path + "/news.txt"));
    EXPECT_EQ(manager->getSyncStatus(auto_id), RepoSyncStatus::Synced);

    manager->syncAllForTenant("t2");
    EXPECT_TRUE(fs::exists(manual_path + "/news.txt"));
    EXPECT_EQ(manager->getSyncStatus(manual_id), RepoSyncStatus::Synced);

    manager->shutdown();
    EXPECT_EQ(manager->syncAutoRepositories(), 0);  // stopped: the pass ends at once
}

TEST_F(RepoManagerTest, HistoryReadersUseRealGit) {
    auto manager = makeManager();
    const auto repo = manager->cloneFromUrl("t1", remote_, "");
    ASSERT_TRUE(repo);
    // The commit is made directly in the working copy. Its message and its text both contain a
    // bar, the character that separates the fields of the parsed log, so the checks below show
    // that neither is cut.
    sandbox_.commitFiles(repo->local_path, {{"README.md", "hello\nworld | two\n"}},
                         "second | with bar");

    const auto commits = manager->getCommits(repo->id, "main", 10);
    ASSERT_EQ(commits.size(), 2u);
    EXPECT_EQ(commits[0].message, "second | with bar");
    EXPECT_EQ(commits[0].author_name, "Test Author");
    // --all is an option of git log that would list commits from all references. Here it is no
    // branch name, so the answer is an empty list.
    EXPECT_TRUE(manager->getCommits(repo->id, "--all", 10).empty());

    const auto branches = manager->getBranches(repo->id);
    ASSERT_FALSE(branches.empty());
    EXPECT_EQ(branches[0].name, "main");
    EXPECT_TRUE(branches[0].is_default);
    RepoWorkspace workspace(manager.get(), repo->id);
    EXPECT_EQ(workspace.getCurrentBranch(), "main");

    const nlohmann::json blame = manager->getBlame(repo->id, "README.md");
    ASSERT_EQ(blame.size(), 2u);
    EXPECT_EQ(blame[0]["line"], "hello");
    EXPECT_EQ(blame[1]["line"], "world | two");

    const std::string diff = manager->getDiff(repo->id, "HEAD~1", "HEAD");
    EXPECT_NE(diff.find("+world | two"), std::string::npos) << diff;
    EXPECT_TRUE(manager->getDiff(repo->id, "--output=/tmp/x", "HEAD").empty());

    sandbox_.git(repo->local_path, {"branch", "feature"});
    EXPECT_TRUE(workspace.checkout("feature"));
    EXPECT_EQ(workspace.getCurrentBranch(), "feature");
    EXPECT_FALSE(workspace.checkout("no-such-branch"));
    // Checking out a branch changes the working copy, while the default branch in the record stays
    // what it was at clone time.
    EXPECT_EQ(manager->getRepository(repo->id)->default_branch, "main");

    for (const std::string& missing : {std::string("repo-missing")}) {
        EXPECT_TRUE(manager->getBranches(missing).empty());
        EXPECT_TRUE(manager->getCommits(missing, "main", 5).empty());
        EXPECT_TRUE(manager->getBlame(missing, "README.md").empty());
        EXPECT_TRUE(manager->getDiff(missing, "a", "b").empty());
    }
}

TEST_F(RepoManagerTest, ResolvesShortReferencesThroughTheForgeResolver) {
    std::vector<std::pair<std::string, std::string>> asked;
    // The resolver notes a call only after it has accepted the alias, so the three entries
    // expected below are the three gh rows. The alias xx may be asked about, but it is answered
    // with nothing and leaves no entry.
    ForgeAddressResolver resolver =
        [&](const std::string& alias, const std::string& owner,
            const std::string& repo) -> std::optional<ForgeCloneAddress> {
        if (alias != "gh") {
            return std::nullopt;
        }
        asked.emplace_back(owner, repo);
        return ForgeCloneAddress{"forge-1", "https://forge.test/" + owner + "/" + repo + ".git"};
    };
    GitStorageManager manager(resolver, config_);
    // The id starts as "keep" to show that an address returned unchanged also leaves the caller's
    // id alone. A URL scheme is not taken for an alias, and neither is an empty one. In gh:site
    // the owner is empty, hence the double slash in the result.
    const struct {
        std::string url, expected, forge_id;
    } rows[] = {
        {"https://h/o/r.git", "https://h/o/r.git", "keep"},
        {"http://h/o/r", "http://h/o/r", "keep"},
        {"ssh://h/o/r", "ssh://h/o/r", "keep"},
        {"git://h/o/r", "git://h/o/r", "keep"},
        {"no-colon", "no-colon", "keep"},
        {":o/r", ":o/r", "keep"},
        {"xx:o/r", "xx:o/r", "keep"},
        {"gh:octo/site", "https://forge.test/octo/site.git", "forge-1"},
        {"gh:site", "https://forge.test//site.git", "forge-1"},
        {"gh:a/b/c", "https://forge.test/a/b/c.git", "forge-1"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.url);
        std::string forge_id = "keep";
        EXPECT_EQ(manager.resolveShortUrl(row.url, forge_id), row.expected);
        EXPECT_EQ(forge_id, row.forge_id);
    }
    EXPECT_EQ(asked.size(), 3u);
    std::string forge_id = "keep";
    // Without a resolver the short form comes back unchanged. This needs a check in the manager,
    // because calling an empty std::function throws.
    EXPECT_EQ(
        GitStorageManager(ForgeAddressResolver(), config_).resolveShortUrl("gh:o/r", forge_id),
        "gh:o/r");

    // Through the forge registry: the alias's client gives its id and HTTPS address.
    auto forges = std::make_shared<korvax::git::GitForgeManager>();
    korvax::git::ForgeConfig forge;
    forge.id = "gitea-1";
    forge.type = korvax::git::ForgeType::Gitea;
    forge.url = "https://forge.test";
    forge.alias = "gt";
    ASSERT_TRUE(forges->addForge(forge));
    GitStorageManager with_registry(forges, config_);
    forge_id.clear();
    EXPECT_EQ(with_registry.resolveShortUrl("gt:octo/site", forge_id),
              "https://forge.test/octo/site.git");
    EXPECT_EQ(forge_id, "gitea-1");
    forge_id = "keep";
    EXPECT_EQ(with_registry.resolveShortUrl("zz:octo/site", forge_id), "zz:octo/site");
    EXPECT_EQ(forge_id, "keep");
    // A null registry behaves like a missing resolver and is not dereferenced.
    EXPECT_EQ(GitStorageManager(std::shared_ptr<korvax::git::GitForgeManager>(), config_)
                  .resolveShortUrl("gt:o/r", forge_id),
              "gt:o/r");
}

class RepoFilesTest : public RepoManagerTest {
  protected:
    void SetUp() override {
        // gtest skips the test body when an ASSERT in SetUp fails, so the tests can rely on id_
        // and tree_ being set.
        manager_ = makeManager();
        const auto repo = manager_->cloneFromUrl("t1", remote_, "");
        ASSERT_TRUE(repo);
        id_ = repo->id;
        tree_ = repo->local_path;
        for (const char* dir : {"A", "z", "src/deep"}) {
            fs::create_directories(tree_ + "/" + std::string(dir));
        }
        std::ofstream(tree_ + "/b.txt") << "b";
        std::ofstream(tree_ + "/a.txt") << "aa";
        std::ofstream(tree_ + "/src/deep/x.md") << "x";
        std::ofstream(sandbox_.path("secret.txt")) << "outside";
        // Relative targets are resolved from the link's own folder. link-dir and link-file stay
        // inside the tree, link-out and link-out-dir lead out of it, and cycle, in src/deep,
        // points back to src, so following it would repeat src/deep/cycle without end.
        fs::create_symlink("src", tree_ + "/link-dir");
        fs::create_symlink("a.txt", tree_ + "/link-file");
        fs::create_symlink("nowhere", tree_ + "/link-dangling");
        fs::create_symlink(sandbox_.path("secret.txt"), tree_ + "/link-out");
        fs::create_symlink(sandbox_.root(), tree_ + "/link-out-dir");
        fs::create_symlink("..", tree_ + "/src/deep/cycle");
    }

    // Members of a derived class are destroyed before those of its base, so the manager is gone
    // before the sandbox that holds its storage.
    std::unique_ptr<GitStorageManager> manager_;
    std::string id_;
    std::string tree_;
};

TEST_F(RepoFilesTest, ListsDirectoriesFirstAndLinksWithoutLeavingTheTree) {
    std::vector<std::string> names;
    std::map<std::string, RepoEntry> by_name;
    for (const RepoEntry& entry : manager_->listDirectory(id_, "", "HEAD")) {
        names.push_back(entry.name);
        by_name[entry.name] = entry;
    }
    // Directories come first, and each group is in byte order: the dot before capitals, capitals
    // before small letters. A link to a directory inside the tree counts as a directory, while
    // link-out-dir leads outside and stands among the files. The .git folder is left out.
    EXPECT_EQ(names, (std::vector<std::string>{"A", "link-dir", "src", "z", ".korvax_repo.json",
                                               "README.md", "a.txt", "b.txt", "link-dangling",
                                               "link-file", "link-out", "link-out-dir"}));
    EXPECT_EQ(by_name["a.txt"].type, "file");
    EXPECT_EQ(by_name["a.txt"].size, 2u);
    EXPECT_EQ(by_name["link-dir"].type, "dir");
    for (const char* link : {"link-file", "link-dangling", "link-out", "link-out-dir"}) {
        EXPECT_EQ(by_name[link].type, "symlink") << link;
        EXPECT_EQ(by_name[link].size, 0u) << link;
    }
    const auto src = manager_->listDirectory(id_, "src", "HEAD");
    ASSERT_FALSE(src.empty());
    // Paths are given from the root of the working copy and not from the listed folder, so they
    // can be passed straight back to the readers.
    EXPECT_EQ(src[0].path, "src/deep");
    for (const std::string& outside :
         std::vector<std::string>{"..", "../..", "link-out-dir", "/etc", "missing"}) {
        EXPECT_TRUE(manager_->listDirectory(id_, outside, "HEAD").empty()) << outside;
    }
    EXPECT_TRUE(manager_->listDirectory("repo-missing", "", "HEAD").empty());
}

TEST_F(RepoFilesTest, TreeWalksToTheDepthLimitAndStopsAtCycles) {
    auto paths = [&](int depth) {
        std::vector<std::string> result;
        for (const RepoEntry& entry : manager_->getFileTree(id_, "", depth)) {
            result.push_back(entry.path);
            EXPECT_EQ(entry.path.find(".git/"), std::string::npos);
            EXPECT_NE(entry.path, ".git");
        }
        return result;
    };
    // Depth 0 gives the entries of the starting folder alone, and 1 adds the contents of its
    // directories.
    const auto root_only = paths(0);
    EXPECT_EQ(std::count(root_only.begin(), root_only.end(), "src"), 1);
    EXPECT_EQ(std::count(root_only.begin(), root_only.end(), "src/deep"), 0);
    const auto one = paths(1);
    EXPECT_EQ(std::count(one.begin(), one.end(), "src/deep"), 1);
    EXPECT_EQ(std::count(one.begin(), one.end(), "src/deep/x.md"), 0);
    // -1 lifts the depth limit, so only the walk's own handling of cycles keeps src/deep/cycle
    // from going on without end.
    const auto all = paths(-1);
    const auto deep = std::find(all.begin(), all.end(), "src/deep");
    const auto file = std::find(all.begin(), all.end(), "src/deep/x.md");
    ASSERT_NE(deep, all.end());
    ASSERT_NE(file, all.end());
    EXPECT_LT(deep, file) << "a directory comes before its contents";
    for (const std::string& path : all) {
        EXPECT_EQ(path.find("link-out-dir/"), std::string::npos) << path;
    }
}

TEST_F(RepoFilesTest, ReadsFilesAndRefusesPathsOutsideTheWorkingTree) {
    const auto readme = manager_->readFile(id_, "README.md", "HEAD");
    ASSERT_TRUE(readme);
    EXPECT_EQ(readme->content, "hello\n");
    EXPECT_EQ(readme->mime_type, "text/markdown");
    EXPECT_EQ(readme->sha, "ce013625030ba8dba906f756967f9e9ca394464a");
    EXPECT_TRUE(manager_->readFile(id_, "link-file", "HEAD"));
    for (const std::string& refused : std::vector<std::string>{
             "../../../secret.txt", "link-out", "link-out-dir/secret.txt", "src/../../../..",
             sandbox_.path("secret.txt"), "src", "missing.txt", "link-dangling"}) {
        EXPECT_FALSE(manager_->readFile(id_, refused, "HEAD")) << refused;
    }
    RepoWorkspace workspace(manager_.get(), id_);
    EXPECT_TRUE(workspace.isDirectory("link-dir"));
    EXPECT_FALSE(workspace.isDirectory("link-out-dir"));
    EXPECT_FALSE(workspace.exists("../../../secret.txt"));
    EXPECT_FALSE(workspace.exists("link-dangling"));
    EXPECT_TRUE(workspace.exists("a.txt"));
    EXPECT_EQ(workspace.readFile("a.txt"), "aa");
    EXPECT_EQ(workspace.getLocalPath(), tree_);
    // src/deep/x.md also ends in .md but is not returned, so this pattern does not reach into
    // subfolders.
    EXPECT_EQ(workspace.findFiles("*.md"), (std::vector<std::string>{"README.md"}));
    // The two entries are x.md and the cycle link.
    EXPECT_EQ(workspace.listDir("src/deep").size(), 2u);
    RepoWorkspace gone(manager_.get(), "repo-missing");
    EXPECT_FALSE(gone.exists("a.txt"));
    EXPECT_EQ(gone.getLocalPath(), "");
    EXPECT_FALSE(gone.readFile("a.txt"));
}

TEST_F(RepoFilesTest, ClassifiesBinaryFilesAndMimeTypes) {
    // The first zero byte of zero_late is at offset 8192, just past the first 8192 bytes, and the
    // file still counts as text; zero_early has one at offset 2 and counts as binary. The zero is
    // appended separately because a string literal passed as a pointer would end there.
    const std::string zero_late = std::string(8192, 'a') + std::string(1, '\0');
    const std::string zero_early = std::string("ab") + std::string(1, '\0') + "cd";
    // A known extension decides first and its case does not matter: logo.PNG is binary although it
    // holds plain letters. The content limit applies to binary files: 0xFFFFF, or 1048575 bytes,
    // is still returned, 0x100000 is not, and a text file of twice that size comes back whole.
    const struct {
        std::string name;
        std::string content;
        bool binary;
        std::string mime;
        bool has_content;
    } rows[] = {
        {"logo.PNG", "png", true, "image/png", true},
        {"Makefile", "all:\n", false, "text/plain", true},
        {"blob", zero_early, true, "application/octet-stream", true},
        {"late", zero_late, false, "text/plain", true},
        {"archive.tar.gz", "gz", true, "application/octet-stream", true},
        {".bashrc", "x", false, "text/plain", true},
        {"edge.bin", std::string(0xFFFFF, 'b'), true, "application/octet-stream", true},
        {"large.bin", std::string(0x100000, 'b'), true, "application/octet-stream", false},
        {"large.txt", std::string(0x200000, 't'), false, "text/plain", true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before it is read.
        std::ofstream(tree_ + "/" + row.name, std::ios::binary) << row.content;
        const auto file = manager_->readFile(id_, row.name, "HEAD");
        ASSERT_TRUE(file);
        EXPECT_EQ(file->is_binary, row.binary);
        EXPECT_EQ(file->mime_type, row.mime);
        // The size is the file's real one even when the content is left out, so an empty content
        // alone does not mean an empty file.
        EXPECT_EQ(file->size, row.content.size());
        EXPECT_EQ(file->content.empty(), !row.has_content);
        EXPECT_FALSE(file->sha.empty());
    }
    RepoWorkspace workspace(manager_.get(), id_);
    // The workspace returns an empty string for a binary file that is too large, and no value for
    // one it cannot read. Callers that need to tell an empty file from an omitted one have to ask
    // the manager.
    EXPECT_EQ(workspace.readFile("large.bin"), std::string());
}

}  // namespace
}  // namespace korvax::data
