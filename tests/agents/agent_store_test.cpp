// The agent store on real SQLite files in a temporary folder: where it lies, its schema, bound
// parameters, statement outcomes and the delete that spares builtin definitions.

#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agents/agent_store.h"

namespace fs = std::filesystem;
using korvax::data::AgentRow;
using korvax::data::AgentStore;

namespace {

// The values must be given in this column order. Columns left out take the defaults of the schema,
// and a temperature bound as text is turned into a number by the REAL column, so "-1.000000" reads
// back as "-1.0".
constexpr const char* kInsert =
    "INSERT INTO agents (id, name, version, description, system_prompt, temperature, scope) "
    "VALUES (?, ?, ?, ?, ?, ?, ?)";

// Each test gets its own folder and a store that is still closed. Tests call openStore()
// themselves, which leaves room for those that expect the open to fail.
class AgentStoreTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp writes the final name into this array, so it must be a writable buffer and not a
        // pointer to a literal. The folder is created with mode 0700, which passes the store's
        // folder checks.
        char pattern[] = "/tmp/kq-agent-store-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = pattern;
        path_ = AgentStore::databasePath(dir_, nullptr);
    }
    // The fixture's members are destroyed after TearDown, so the files may still be open when they
    // are removed; POSIX allows that.
    void TearDown() override { fs::remove_all(dir_); }

    // A failed ASSERT in a helper returns from the helper only; the calling test goes on with a
    // closed store and reports further failures.
    void openStore() { ASSERT_TRUE(store_.open(path_)); }
    void insert(const std::string& id, const std::string& name, const std::string& scope = "user") {
        ASSERT_TRUE(store_.execute(kInsert, {id, name, "1.0.0", "", "prompt", "-1.000000", scope}));
    }
    // ASSERT macros need a function returning void, so a failed query is recorded with EXPECT and
    // the caller gets an empty vector.
    std::vector<AgentRow> rows(const std::string& sql,
                               const std::vector<std::string>& params = {}) {
        std::vector<AgentRow> out;
        EXPECT_TRUE(store_.query(sql, params, out)) << sql;
        return out;
    }

    std::string dir_;
    std::string path_;
    AgentStore store_;
};

TEST(AgentStoreLocation, DatabasePathFollowsDataDirThenHomeAndNeverAFolderOfAllUsers) {
    struct Case {
        const char* data_dir;
        const char* home;  // nullptr: HOME unset
        const char* expected;
    };
    // A data directory wins over HOME and is joined as given, so a trailing slash yields a double
    // one. An empty HOME counts as unset. With neither, the path is empty instead of pointing to
    // some shared default, and open() refuses an empty path.
    const Case cases[] = {
        {"/srv/data", "/home/u", "/srv/data/agent_store.db"},
        {"/srv/data/", "/home/u", "/srv/data//agent_store.db"},
        {"", "/home/u", "/home/u/.config/korvax/agent_store.db"},
        {"", "", ""},
        {"", nullptr, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(AgentStore::databasePath(c.data_dir, c.home), c.expected);
    }
}

TEST_F(AgentStoreTest, MissingDirectoryFailsTheOpenUntilItExists) {
    const std::string missing = dir_ + "/not-yet";
    const std::string path = AgentStore::databasePath(missing, nullptr);
    ::testing::internal::CaptureStderr();
    // open() does not create the folder; it reports the system's reason and leaves the store
    // closed.
    EXPECT_FALSE(store_.open(path));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "[ZaveVozava] Failed to open agent storage: " + path +
                  ": folder cannot be read: No such file or directory\n");
    EXPECT_FALSE(store_.isOpen());
    // Statements on a closed store return false instead of touching a null database handle.
    std::vector<AgentRow> out;
    EXPECT_FALSE(store_.execute("DELETE FROM agents", {}));
    EXPECT_FALSE(store_.query("SELECT * FROM agents", {}, out));

    fs::create_directory(missing);
    // create_directory is subject to the umask; setting the mode explicitly keeps a loose umask
    // from making the folder writable by everyone, which open() would refuse.
    fs::permissions(missing, fs::perms::owner_all);
    ::testing::internal::CaptureStdout();
    // The same object can be opened again after a failure, so a folder that appears later is
    // enough to bring the store up.
    EXPECT_TRUE(store_.open(path));
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "[ZaveVozava] Agent storage initialized: " + path + "\n");
    ::testing::internal::CaptureStdout();
    EXPECT_TRUE(store_.open(path));  // already open: nothing logged
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

TEST_F(AgentStoreTest, NoFolderOrAFolderOthersControlIsRefused) {
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(store_.open(""));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "[ZaveVozava] Agent storage needs a folder: start with --data-dir or set HOME\n");

    // This folder is acceptable by itself. It serves as the target of both links below, so any
    // file that appears in it shows that a link was followed.
    const std::string real = dir_ + "/real";
    fs::create_directory(real);
    fs::permissions(real, fs::perms::owner_all);
    const std::string linked = dir_ + "/linked";
    fs::create_directory_symlink(real, linked);
    const std::string shared = dir_ + "/shared";
    fs::create_directory(shared);
    // The sticky bit stops users from deleting each other's files but still lets all of them
    // create new ones, so it does not make the folder acceptable.
    fs::permissions(shared, fs::perms::all | fs::perms::sticky_bit);  // as /tmp is
    const std::string planted = dir_ + "/planted";
    fs::create_directory(planted);
    fs::permissions(planted, fs::perms::owner_all);
    // The folder itself passes the checks here and only the database name is a link. Its target
    // does not exist yet, so an open that followed the link would create it.
    fs::create_symlink(real + "/agent_store.db", planted + "/agent_store.db");
    struct Case {
        std::string directory;
        std::string reason;
    };
    std::vector<Case> cases = {
        {linked, "not a folder (a symbolic link or a file)"},
        {shared, "folder is writable by every user"},
        {planted, "database file is not a regular file of the daemon's user"},
    };
    // Only root may give a folder to another user, so this case is added only when the tests run
    // as root.
    if (::geteuid() == 0) {
        const std::string foreign = dir_ + "/foreign";
        fs::create_directory(foreign);
        fs::permissions(foreign, fs::perms::owner_all);
        constexpr uid_t kNobody = 65534;
        ASSERT_EQ(::chown(foreign.c_str(), kNobody, kNobody), 0);
        cases.push_back({foreign, "folder is owned by another user"});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.directory);
        const std::string path = AgentStore::databasePath(c.directory, nullptr);
        ::testing::internal::CaptureStderr();
        EXPECT_FALSE(store_.open(path));
        EXPECT_EQ(::testing::internal::GetCapturedStderr(),
                  "[ZaveVozava] Failed to open agent storage: " + path + ": " + c.reason + "\n");
        EXPECT_FALSE(store_.isOpen());
    }
    // Neither the linked folder nor the linked database file led to a file being created in the
    // target.
    EXPECT_FALSE(fs::exists(real + "/agent_store.db"));
    // The same folder is accepted under its own path, so the earlier refusal was about the link
    // and not about the folder.
    EXPECT_TRUE(store_.open(AgentStore::databasePath(real, nullptr)));
}

// Folders an operator commonly gives: shared with a service group (0775, 2775), or named through
// a link the operator made (resolved once, at start); and what stays refused, with the reason.
TEST_F(AgentStoreTest, GroupWritableFoldersAndOperatorLinksAreAccepted) {
    // An empty reason means that the folder is accepted.
    struct Case {
        const char* name;
        fs::perms perms;
        std::string reason;
    };
    const Case cases[] = {
        {"group",
         fs::perms::owner_all | fs::perms::group_all | fs::perms::others_read |
             fs::perms::others_exec,
         ""},
        {"setgid", fs::perms::owner_all | fs::perms::group_all | fs::perms::set_gid, ""},
        {"private", fs::perms::owner_all, ""},
        {"everyone", fs::perms::all, "folder is writable by every user"},
        {"everyone-sticky", fs::perms::all | fs::perms::sticky_bit,
         "folder is writable by every user"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string folder = dir_ + "/" + c.name;
        fs::create_directory(folder);
        // The mode is set after creation because the umask would strip bits such as group write
        // from a new folder, and the case would then test something else.
        fs::permissions(folder, c.perms);
        // The check takes the folder and not the database path, and it returns the same wording
        // that open() appends to its log line.
        EXPECT_EQ(AgentStore::unsafeLocation(folder), c.reason);
    }
    // Root owns the system's folders; a store there is the operator's choice too.
    EXPECT_EQ(AgentStore::unsafeLocation("/usr"), "");

    // The "group" folder was made by the loop above, so the link leads to a folder that is
    // writable by its group.
    const std::string real = dir_ + "/group";
    const std::string linked = dir_ + "/operator-link";
    fs::create_directory_symlink(real, linked);
    // The expected value is made canonical as well, since the temporary folder may itself lie
    // behind a link on some systems.
    EXPECT_EQ(AgentStore::resolvedDataDir(linked), fs::canonical(real).string());
    EXPECT_EQ(AgentStore::resolvedDataDir(""), "");
    // A path that does not exist yet comes back unchanged, so a later open() can still name it in
    // its error or succeed once the folder is there.
    EXPECT_EQ(AgentStore::resolvedDataDir(dir_ + "/not-yet"), dir_ + "/not-yet");
    ::testing::internal::CaptureStdout();
    // open() refuses a linked folder, as the test before shows, so the link has to be resolved
    // before the database path is built.
    EXPECT_TRUE(
        store_.open(AgentStore::databasePath(AgentStore::resolvedDataDir(linked), nullptr)));
    ::testing::internal::GetCapturedStdout();
}

TEST_F(AgentStoreTest, FileThatIsNoDatabaseFailsWithTheSchemaError) {
    // SQLite does not read the file when it is opened, only when the first statement needs it. The
    // bad content therefore shows up as a schema error and not as a failure to open.
    std::ofstream(path_) << std::string(4096, 'x');
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(store_.open(path_));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "[ZaveVozava] Agent storage schema error: file is not a database\n");
    // The handle was already open when the schema failed, so the store must drop it to count as
    // closed.
    EXPECT_FALSE(store_.isOpen());
}

TEST_F(AgentStoreTest, SchemaHasTheColumnsDefaultsAndIndexes) {
    openStore();
    // "notnull" is quoted because NOTNULL is an SQLite keyword. Ordering by cid gives the columns
    // in the order of their declaration.
    const auto columns = rows(
        "SELECT name, type, \"notnull\", dflt_value, pk FROM "
        "pragma_table_info('agents') ORDER BY cid");
    // Each entry holds name, type, NOT NULL flag, default and primary key flag. Defaults are
    // reported as SQL source, so text defaults keep their quotes, and a column without one gives
    // NULL, read back as empty text. The id shows 0 for NOT NULL because SQLite does not imply it
    // for a TEXT primary key.
    const std::vector<std::vector<std::string>> expected = {
        {"id", "TEXT", "0", "", "1"},
        {"name", "TEXT", "1", "", "0"},
        {"version", "TEXT", "1", "'1.0.0'", "0"},
        {"description", "TEXT", "0", "", "0"},
        {"system_prompt", "TEXT", "1", "", "0"},
        {"allowed_tools", "TEXT", "0", "", "0"},
        {"icon", "TEXT", "0", "", "0"},
        {"color", "TEXT", "0", "", "0"},
        {"temperature", "REAL", "0", "-1.0", "0"},
        {"role", "TEXT", "0", "'core'", "0"},
        {"category", "TEXT", "0", "", "0"},
        {"tags", "TEXT", "0", "", "0"},
        {"scope", "TEXT", "0", "'builtin'", "0"},
        {"created_by", "TEXT", "0", "'system'", "0"},
        {"created_at", "TEXT", "0", "datetime('now')", "0"},
        {"updated_at", "TEXT", "0", "datetime('now')", "0"},
    };
    // This must be a fatal check, since the loop indexes columns by the positions of expected.
    ASSERT_EQ(columns.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(expected[i][0]);
        // The row is copied because the map's operator[] may insert a key and so cannot be used on
        // the const result.
        AgentRow row = columns[i];
        EXPECT_EQ(row["name"], expected[i][0]);
        EXPECT_EQ(row["type"], expected[i][1]);
        EXPECT_EQ(row["notnull"], expected[i][2]);
        EXPECT_EQ(row["dflt_value"], expected[i][3]);
        EXPECT_EQ(row["pk"], expected[i][4]);
    }
    // The name pattern leaves out the indexes that SQLite makes itself for the primary key and
    // unique constraints, whose names start with sqlite_autoindex.
    const auto indexes = rows(
        "SELECT name FROM sqlite_master WHERE type = 'index' AND name "
        "LIKE 'idx_agents_%' ORDER BY name");
    ASSERT_EQ(indexes.size(), 3u);
    EXPECT_EQ(indexes[0].at("name"), "idx_agents_category");
    EXPECT_EQ(indexes[1].at("name"), "idx_agents_scope");
    EXPECT_EQ(indexes[2].at("name"), "idx_agents_updated");
    // SQLite's own default for a new file is "delete", so "wal" shows that the open switched the
    // mode.
    EXPECT_EQ(rows("PRAGMA journal_mode").at(0).at("journal_mode"), "wal");
}

TEST_F(AgentStoreTest, ReopeningAnExistingDatabaseKeepsItsRows) {
    {
        // The inner scope destroys the first store before the second one opens, so the row found
        // below must have come from the file.
        AgentStore first;
        ASSERT_TRUE(first.open(path_));
        ASSERT_TRUE(first.execute(kInsert, {"a", "A", "1.0.0", "", "p", "0.5", "user"}));
    }
    openStore();
    const auto found = rows("SELECT id, temperature FROM agents");
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].at("id"), "a");
    EXPECT_EQ(found[0].at("temperature"), "0.5");
}

TEST_F(AgentStoreTest, StatementOutcomes) {
    openStore();
    insert("a", "A");
    struct Case {
        const char* what;
        std::string sql;
        std::vector<std::string> params;
        bool ran;
    };
    // execute() is true when the statement ran to its end, even if it matched nothing; a statement
    // that yields a row counts as a failure. Row "a" with name "A" and version 1.0.0 already
    // exists, so the inserts collide once on the id and once on the pair of name and version. With
    // two values for three placeholders, system_prompt stays NULL and breaks its constraint.
    const Case cases[] = {
        {"update matching nothing", "UPDATE agents SET name = ? WHERE id = ?", {"Z", "none"}, true},
        {"select yields a row", "SELECT * FROM agents", {}, false},
        {"duplicate id", kInsert, {"a", "B", "1.0.0", "", "p", "-1", "user"}, false},
        {"duplicate name and version", kInsert, {"b", "A", "1.0.0", "", "p", "-1", "user"}, false},
        {"NULL in a NOT NULL column",
         "INSERT INTO agents (id, name, system_prompt) "
         "VALUES (?, ?, ?)",
         {"c", "C"},
         false},
        {"not SQL", "INSERT INTO nowhere VALUES (?)", {"x"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(store_.execute(c.sql, c.params), c.ran);
        ::testing::internal::GetCapturedStderr();
    }
    // Starting at -1 shows that the count is really written. The second update must then replace
    // the 1 left by the first with 0, which is how a caller learns that no row had the id.
    int changed = -1;
    EXPECT_TRUE(store_.execute("UPDATE agents SET name = ? WHERE id = ?", {"A2", "a"}, &changed));
    EXPECT_EQ(changed, 1);
    EXPECT_TRUE(store_.execute("UPDATE agents SET name = ? WHERE id = ?", {"Z", "zz"}, &changed));
    EXPECT_EQ(changed, 0);
}

TEST_F(AgentStoreTest, PrepareErrorOfAnExecuteIsLogged) {
    openStore();
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(store_.execute("UPDATE nowhere SET x = 1", {}));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "[ZaveVozava] Agent SQL prepare error: no such table: nowhere\n");
}

TEST_F(AgentStoreTest, ValuesAreBoundAsTextNeverPastedIntoTheSql) {
    openStore();
    // Pasted into a statement, this text would close the string literal and drop the table; bound
    // as a parameter, it is just an unusual id.
    const std::string hostile = "x'); DROP TABLE agents; --";
    insert(hostile, "Robert");
    // The length of 8 takes in the NUL and "here". Below, the id reads back as "cut", which is why
    // the definition functions refuse a NUL before it gets this far.
    insert(std::string("cut\0here", 8), "N");
    // Surplus parameters are dropped; missing ones leave NULL.
    ASSERT_TRUE(store_.execute("UPDATE agents SET description = ? WHERE id = ?",
                               {"d", hostile, "surplus"}));
    // With no values at all the id is NULL too, and "id = NULL" is not true for any row. The
    // statement succeeds and changes nothing.
    ASSERT_TRUE(store_.execute("UPDATE agents SET icon = ? WHERE id = ?", {}));

    const auto found = rows("SELECT id, description, icon, temperature FROM agents ORDER BY id");
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].at("id"), "cut");
    EXPECT_EQ(found[0].at("icon"), "");  // never set: NULL comes back as the empty text
    EXPECT_EQ(found[0].at("temperature"), "-1.0");
    EXPECT_EQ(found[1].at("id"), hostile);
    EXPECT_EQ(found[1].at("description"), "d");
}

TEST_F(AgentStoreTest, QueryAppendsAndAFailedQueryAppendsNothing) {
    openStore();
    insert("a", "A");
    insert("b", "B");
    // Starting with a row in the vector makes appending distinguishable from replacing.
    std::vector<AgentRow> out = {{{"kept", "yes"}}};
    // Two result columns of the same name end up under one key of the row.
    ASSERT_TRUE(store_.query("SELECT id, id AS id FROM agents WHERE id = ?", {"a"}, out));
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].at("kept"), "yes");
    EXPECT_EQ(out[1].at("id"), "a");

    EXPECT_FALSE(store_.query("SELECT * FROM nowhere", {}, out));
    // The second row's step fails (integer overflow) after the first row was read.
    EXPECT_FALSE(
        store_.query("SELECT id, CASE WHEN id = 'b' THEN abs(-9223372036854775807 - 1) "
                     "ELSE 0 END AS v FROM agents ORDER BY id",
                     {}, out));
    // Row "a" was read before the step for "b" failed, but it is not handed over: rows reach the
    // caller's vector only when the whole query has succeeded.
    EXPECT_EQ(out.size(), 2u);
}

TEST_F(AgentStoreTest, DeleteSparesBuiltinDefinitions) {
    openStore();
    insert("core", "Core", "builtin");
    insert("mine", "Mine", "user");
    // The comparison of scopes is case-sensitive, so "Builtin" is an ordinary scope and its row
    // can be deleted.
    insert("odd", "Odd", "Builtin");
    EXPECT_EQ(store_.deleteUnlessBuiltin("core"), AgentStore::DeleteOutcome::kBuiltin);
    EXPECT_EQ(store_.deleteUnlessBuiltin("mine"), AgentStore::DeleteOutcome::kDeleted);
    // The second delete of the same id finds nothing, and that outcome is kept apart from the
    // refusal of a builtin row.
    EXPECT_EQ(store_.deleteUnlessBuiltin("mine"), AgentStore::DeleteOutcome::kNotFound);
    EXPECT_EQ(store_.deleteUnlessBuiltin("odd"), AgentStore::DeleteOutcome::kDeleted);
    EXPECT_EQ(rows("SELECT id FROM agents").size(), 1u);
}

TEST_F(AgentStoreTest, ConcurrentStatementsAllRun) {
    openStore();
    constexpr int kThreads = 6;
    constexpr int kRowsEach = 40;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // All threads share the one store of the fixture. The thread number is captured by value
        // because the loop changes t while the threads run.
        threads.emplace_back([this, t] {
            for (int i = 0; i < kRowsEach; ++i) {
                // The id is unique across threads, for example "3-17", and it also serves as the
                // name, so the unique pair of name and version does not collide.
                const std::string id = std::to_string(t) + "-" + std::to_string(i);
                EXPECT_TRUE(store_.execute(kInsert, {id, id, "1", "", "p", "0", "user"}));
                // query() appends, so a fresh vector in each round is needed for the size check to
                // mean one row.
                std::vector<AgentRow> out;
                EXPECT_TRUE(store_.query("SELECT id FROM agents WHERE id = ?", {id}, out));
                EXPECT_EQ(out.size(), 1u);
            }
        });
    }
    // Joining before the count makes sure that all 6 * 40 = 240 inserts are done.
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(rows("SELECT count(*) AS n FROM agents").at(0).at("n"),
              std::to_string(kThreads * kRowsEach));
}

}  // namespace
