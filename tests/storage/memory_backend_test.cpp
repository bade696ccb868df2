/*
 * Exercises MemoryBackend through its public calls and checks the entries, data and error texts
 * they return. The fixture gives each test a fresh, initialized backend, and its put helper stores
 * files for tenant acme unless another tenant is named. Files and directories are separate entries
 * found by tenant and path, so a file can exist below a directory that has no entry of its own,
 * and many expectations rest on that. The first two tests also measure how much memory is charged
 * to the caller's account.
 */
#include "storage/memory_backend.h"

#include <gtest/gtest.h>

#include <regex>

#include "capped_memory_limit.h"
#include "storage/checksum.h"

namespace korvax::data {
namespace {

// Keeps the order of the entries, so comparing the result checks the listing's order as well as
// its content.
std::vector<std::string> paths(const StorageResult& result) {
    std::vector<std::string> out;
    for (const auto& entry : result.entries) {
        out.push_back(entry.path);
    }
    return out;
}

class MemoryBackendTest : public ::testing::Test {
  protected:
    // Initializing prints a start line, which is captured here and dropped. The second call also
    // ends the capture, which must happen before a test can start one of its own.
    void SetUp() override {
        testing::internal::CaptureStdout();
        ASSERT_TRUE(backend_.initialize(StorageServiceConfig{}));
        testing::internal::GetCapturedStdout();
    }

    // Passes no content type and no metadata, so the backend picks the type. A failed assertion
    // leaves only this helper; the calling test carries on.
    void put(const std::string& path, const std::string& data, const std::string& tenant = "acme") {
        ASSERT_TRUE(backend_.write(tenant, path, data, "", {}).success) << path;
    }

    MemoryBackend backend_;
};

// A write from a file reads it straight into the stored file, which is the backend's memory,
// not the writer's: the writer's memory account, far smaller than the file, is never passed.
TEST_F(MemoryBackendTest, WritesFromAFileChargeTheWriterNothing) {
    constexpr size_t kMiB = 1024 * 1024;
    const std::string data(24 * kMiB, 'm');
    // The 8 MiB account is a third of the 24 MiB file, so a full copy charged to the writer could
    // not fit in it.
    const AccountedWrite write = writeFromFileWithin(backend_, "acme", "big.bin", data, 8 * kMiB);
    ASSERT_NO_FATAL_FAILURE(expectStoredHoldingLess(write, data, static_cast<int64_t>(4 * kMiB)));
    // Comparing inside EXPECT_TRUE keeps a failure from printing two 24 MiB strings.
    EXPECT_TRUE(backend_.read("acme", "big.bin", 0, -1).data == data);
}

// A download opens the stored bytes themselves: it charges its reader nothing, sees the file as
// it was opened while the file is overwritten, copied and removed, and letting the bytes go last
// credits the reader nothing either (they were the backend's memory, not its).
TEST_F(MemoryBackendTest, OpenedFilesAreTheStoredBytesAsOpenedAndChargeTheReaderNothing) {
    constexpr size_t kMiB = 1024 * 1024;
    const std::string data(24 * kMiB, 'o');
    // Stored before the account scope opens, so the cost of storing the file does not count in the
    // reader's figures.
    put("big.bin", data);
    auto account = std::make_shared<MemoryAccount>(std::make_unique<CappedLimit>(8 * kMiB));
    {
        const MemoryAccountScope scope(account);
        const ArmedMemoryAccount armed;
        OpenedFile opened = backend_.openForRead("acme", "big.bin", {});
        settleThreadMemory();
        // The peak also reveals a temporary copy that was already freed, which the current balance
        // would hide.
        EXPECT_LT(account->peak(), static_cast<int64_t>(kMiB));
        ASSERT_TRUE(opened.success) << opened.error;
        ASSERT_NE(opened.bytes, nullptr);
        // The content arrives through the bytes pointer, so there is no open file to go with it.
        EXPECT_FALSE(opened.file.valid());
        EXPECT_EQ(opened.entry.size_bytes, static_cast<int64_t>(data.size()));
        EXPECT_EQ(opened.entry.checksum, sha256Hex(data));
        EXPECT_EQ(opened.entry.content_type, "application/octet-stream");

        // Puts at least 2 MiB on the account, so that a wrong credit for the 24 MiB would have a
        // balance to pull down and would show in the last check of this block.
        const std::string held(2 * kMiB, 'h');  // the reader's own memory
        settleThreadMemory();
        const int64_t own = account->used();
        EXPECT_GE(own, static_cast<int64_t>(2 * kMiB));
        // The copy has to come before the overwrite, since it must still carry the old bytes.
        // After both removals the backend has no entry left for them, and the opened handle alone
        // keeps them alive.
        ASSERT_TRUE(backend_.copy("acme", "big.bin", "copy.bin").success);
        put("big.bin", "new bytes");
        EXPECT_TRUE(backend_.read("acme", "copy.bin", 0, 4).data == data.substr(0, 4));
        ASSERT_TRUE(backend_.remove("acme", "copy.bin", false).success);
        ASSERT_TRUE(backend_.remove("acme", "big.bin", false).success);
        EXPECT_TRUE(*opened.bytes == data);
        opened.bytes.reset();  // the last holder of the 24 MiB
        settleThreadMemory();
        // Allows 256 KiB of drift, far less than the 24 MiB that a wrong credit would take off.
        EXPECT_GE(account->used(), own - static_cast<int64_t>(kMiB / 4));
    }
    EXPECT_FALSE(backend_.read("acme", "big.bin", 0, -1).success);
    const OpenedFile missing = backend_.openForRead("acme", "big.bin", {});
    EXPECT_FALSE(missing.success);
    // A missing file is reported as an ordinary failure, distinct from a backend that cannot open
    // files this way.
    EXPECT_FALSE(missing.unsupported);
    EXPECT_EQ(missing.error, "File not found: big.bin");
    ASSERT_TRUE(backend_.mkdir("acme", "folder").success);
    EXPECT_FALSE(backend_.openForRead("acme", "folder", {}).success);
    EXPECT_FALSE(backend_.openForRead("../acme", "a.txt", {}).success);
}

TEST(MemoryBackendStart, AnnouncesItselfAsTheTestingBackend) {
    // Uses its own backend because the fixture has already swallowed the start line of the shared
    // one.
    MemoryBackend backend;
    testing::internal::CaptureStdout();
    EXPECT_TRUE(backend.initialize(StorageServiceConfig{}));
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "[StorageService] Memory backend initialized (for testing)\n");
}

TEST_F(MemoryBackendTest, RewriteKeepsFirstCreationTimeAndChecksumsTheNewBytes) {
    const auto first = backend_.write("acme", "a.txt", "one", "", {{"k", "v"}});
    ASSERT_TRUE(first.success);
    const auto second = backend_.write("acme", "a.txt", "two!", "", {});
    ASSERT_TRUE(second.success);
    EXPECT_EQ(second.entry->created_at, first.entry->created_at);
    // Not strictly greater, because both writes can fall within the same clock tick.
    EXPECT_GE(second.entry->modified_at, first.entry->modified_at);
    EXPECT_EQ(second.entry->checksum, sha256Hex("two!"));
    EXPECT_EQ(second.bytes_written, 4);
    // A rewrite replaces the metadata as a whole: the k entry of the first write is gone, not
    // merged.
    EXPECT_TRUE(second.entry->metadata.empty());
    EXPECT_EQ(backend_.read("acme", "a.txt", 0, -1).data, "two!");
}

TEST_F(MemoryBackendTest, DetectsOnlyTheEightKnownExtensions) {
    // Matching ignores case, as Photo.JPG shows, and a near miss such as jpeg or htm gets the
    // default type, as do names with no extension or with nothing after the dot.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"Photo.JPG", "image/jpeg"},
        {"notes.md", "application/octet-stream"},
        {"archive.tar.gz", "application/octet-stream"},
        {"page.htm", "application/octet-stream"},
        {"pic.jpeg", "application/octet-stream"},
        {"data.json", "application/json"},
        {"docs/readme.TXT", "text/plain"},
        {".profile", "application/octet-stream"},
        {"file.", "application/octet-stream"},
        {"README", "application/octet-stream"},
    };
    for (const auto& [path, type] : cases) {
        SCOPED_TRACE(path);
        const auto written = backend_.write("acme", path, "x", "", {});
        ASSERT_TRUE(written.success);
        EXPECT_EQ(written.entry->content_type, type);
        // Asking again through stat shows that the detected type was stored with the file and not
        // just reported by the write.
        EXPECT_EQ(backend_.stat("acme", path).entry->content_type, type);
    }
    // A type given by the caller wins over detection, which would have made a .bin file
    // application/octet-stream.
    EXPECT_EQ(backend_.write("acme", "x.bin", "x", "text/csv", {}).entry->content_type, "text/csv");
}

TEST_F(MemoryBackendTest, ReadReturnsTheSliceAndDescribesTheWholeFile) {
    ASSERT_TRUE(
        backend_.write("acme", "docs/a.txt", "abcdefg", "text/plain", {{"o", "x"}}).success);
    struct Case {
        int64_t offset;
        int64_t length;
        std::string expected;
    };
    // A negative length reads to the end and a negative offset counts as 0, so {-3, 2} gives "ab".
    // A range past the end is cut short, so {5, 99} gives "fg" of the 7 bytes, and an offset of
    // 100 succeeds with no data.
    const std::vector<Case> cases = {
        {2, 3, "cde"}, {0, 0, ""},    {7, -1, ""},        {100, 5, ""},
        {-3, 2, "ab"}, {5, 99, "fg"}, {0, -1, "abcdefg"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.offset) + "," + std::to_string(c.length));
        const auto result = backend_.read("acme", "docs/a.txt", c.offset, c.length);
        ASSERT_TRUE(result.success);
        EXPECT_EQ(result.data, c.expected);
        EXPECT_EQ(result.bytes_read, static_cast<int64_t>(c.expected.size()));
        ASSERT_TRUE(result.entry);
        // Stays 7 for every slice: {2, 3} reads 3 bytes, yet the entry still tells the full size
        // and the checksum of the full content.
        EXPECT_EQ(result.entry->size_bytes, 7);
        EXPECT_EQ(result.entry->checksum, sha256Hex("abcdefg"));
        EXPECT_EQ(result.entry->content_type, "text/plain");
        EXPECT_EQ(result.entry->metadata.at("o"), "x");
    }
}

TEST_F(MemoryBackendTest, ReadOfADirectoryFailsWhileStatDescribesIt) {
    ASSERT_TRUE(backend_.mkdir("acme", "docs").success);
    // For a read, a directory counts as a missing file and gives the same message as a path that
    // was never stored.
    EXPECT_EQ(backend_.read("acme", "docs", 0, -1).error, "File not found: docs");
    EXPECT_EQ(backend_.read("acme", "nothing", 0, -1).error, "File not found: nothing");
    const auto stat = backend_.stat("acme", "docs");
    ASSERT_TRUE(stat.success);
    EXPECT_TRUE(stat.entry->is_directory);
    EXPECT_EQ(stat.entry->checksum, "");
    EXPECT_EQ(backend_.stat("acme", "nothing").error, "File not found: nothing");
}

TEST_F(MemoryBackendTest, ListsOnlyExplicitEntriesRelativeToTheDirectoryInKeyOrder) {
    put("docs/a.txt", "a");
    put("docs/sub/b.txt", "bb");
    put("docs/B.txt", "B");
    ASSERT_TRUE(backend_.mkdir("acme", "docs/sub").success);
    // Keys are ordered by byte value, so the capital B comes before the small a. The file in sub
    // is left out here, while sub itself appears because mkdir gave it an entry.
    EXPECT_EQ(paths(backend_.list("acme", "docs", false, "", 1000, 0)),
              (std::vector<std::string>{"B.txt", "a.txt", "sub"}));
    EXPECT_EQ(paths(backend_.list("acme", "/docs/", true, "", 1000, 0)),
              (std::vector<std::string>{"B.txt", "a.txt", "sub", "sub/b.txt"}));
    // Files exist below docs, but docs has no entry yet, so the root listing is empty until the
    // mkdir that follows.
    EXPECT_TRUE(backend_.list("acme", "", false, "", 1000, 0).entries.empty());
    ASSERT_TRUE(backend_.mkdir("acme", "docs").success);
    EXPECT_EQ(paths(backend_.list("acme", "", false, "", 1000, 0)),
              (std::vector<std::string>{"docs"}));

    // The indexes below rely on the order B.txt, a.txt, sub, sub/b.txt. The new docs entry does
    // not shift them, because it is not listed inside itself.
    const auto listed = backend_.list("acme", "docs", true, "", 1000, 0).entries;
    EXPECT_EQ(listed[3].name, "b.txt");
    EXPECT_EQ(listed[3].size_bytes, 2);
    EXPECT_TRUE(listed[2].is_directory);
    // The file's checksum as its read tells it (a listing used to leave it empty).
    EXPECT_EQ(listed[3].checksum, backend_.read("acme", "docs/sub/b.txt", 0, -1).entry->checksum);
    EXPECT_FALSE(listed[3].checksum.empty());
}

TEST_F(MemoryBackendTest, PatternIsACaseInsensitiveRegularExpressionSearch) {
    put("a.txt", "1");
    put("b.csv", "2");
    // The pattern may match anywhere in the name, and TXT finds a.txt because case is ignored.
    EXPECT_EQ(paths(backend_.list("acme", "", false, "TXT", 1000, 0)),
              (std::vector<std::string>{"a.txt"}));
    EXPECT_EQ(paths(backend_.list("acme", "", false, ".csv$", 1000, 0)),
              (std::vector<std::string>{"b.csv"}));
    // A shell-style wildcard is not a valid expression, since the star has nothing to repeat. The
    // exception reaches the caller instead of becoming a failed result.
    EXPECT_THROW(backend_.list("acme", "", false, "*.txt", 1000, 0), std::regex_error);
    // The backend stays usable after the exception (its lock was released).
    EXPECT_TRUE(backend_.list("acme", "", false, "", 1000, 0).success);
}

TEST_F(MemoryBackendTest, RootMarkerIsListedWithAnEmptyPath) {
    put("a.txt", "1");
    // An empty path makes an entry for the tenant's root. Unlike other directories it shows up in
    // its own listing, first in order because its key is the shortest prefix.
    ASSERT_TRUE(backend_.mkdir("acme", "").success);
    const auto listed = backend_.list("acme", "", false, "", 1000, 0).entries;
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0].path, "");
    EXPECT_EQ(listed[0].name, "");
    EXPECT_TRUE(listed[0].is_directory);
}

TEST_F(MemoryBackendTest, ListWindowsByOffsetAndLimit) {
    put("a", "1");
    put("b", "2");
    put("c", "3");
    struct Case {
        int32_t limit;
        int32_t offset;
        std::vector<std::string> expected;
    };
    // A limit of 0 or below yields nothing, a negative offset counts as 0, and an offset past the
    // end is a success with no entries. With three files, {2, 2} has just c left to return.
    const std::vector<Case> cases = {
        {1, 1, {"b"}}, {1000, 5, {}}, {0, 0, {}}, {2, 2, {"c"}}, {-1, 0, {}}, {2, -4, {"a", "b"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.limit) + "," + std::to_string(c.offset));
        const auto result = backend_.list("acme", "", false, "", c.limit, c.offset);
        EXPECT_TRUE(result.success);
        EXPECT_EQ(paths(result), c.expected);
    }
}

TEST_F(MemoryBackendTest, RemoveTakesOneKeyOrASubtreeButNeverASiblingPrefix) {
    // Removing something that does not exist counts as success, so a remove can be repeated.
    EXPECT_TRUE(backend_.remove("acme", "missing", false).success);
    put("docs/a.txt", "1");
    put("docs/sub/b.txt", "2");
    put("docs2/x", "3");
    ASSERT_TRUE(backend_.mkdir("acme", "docs").success);

    // Without the recursive flag just the docs entry goes, and the files below it stay readable.
    ASSERT_TRUE(backend_.remove("acme", "docs", false).success);
    EXPECT_FALSE(backend_.stat("acme", "docs").success);
    EXPECT_TRUE(backend_.stat("acme", "docs/a.txt").success);

    // Works although docs lost its own entry above: what lies below is found by path. The match
    // must include the separator, or docs2/x would go too.
    ASSERT_TRUE(backend_.remove("acme", "docs", true).success);
    EXPECT_FALSE(backend_.stat("acme", "docs/a.txt").success);
    EXPECT_FALSE(backend_.stat("acme", "docs/sub/b.txt").success);
    EXPECT_TRUE(backend_.stat("acme", "docs2/x").success);
}

// A recursive remove of the root must not report success while keeping the tenant's files.
TEST_F(MemoryBackendTest, RecursiveRemoveOfTheRootRemovesTheTenantsFilesOnly) {
    put("a.txt", "1");
    put("docs/b.txt", "2");
    // The name acme2 begins with acme, so a removal that matched on the bare tenant name would
    // take this file as well.
    put("a.txt", "3", "acme2");
    ASSERT_TRUE(backend_.remove("acme", "", true).success);
    EXPECT_TRUE(backend_.list("acme", "", true, "", 1000, 0).entries.empty());
    EXPECT_TRUE(backend_.stat("acme2", "a.txt").success);
}

TEST_F(MemoryBackendTest, MoveKeepsCreationTimeAndCopyStartsNewTimes) {
    const auto written = backend_.write("acme", "a.txt", "data", "", {});
    ASSERT_TRUE(backend_.move("acme", "a.txt", "b.txt").success);
    EXPECT_EQ(backend_.stat("acme", "a.txt").error, "File not found: a.txt");
    const auto moved = backend_.stat("acme", "b.txt");
    ASSERT_TRUE(moved.success);
    EXPECT_EQ(moved.entry->created_at, written.entry->created_at);
    EXPECT_GE(moved.entry->modified_at, written.entry->modified_at);

    ASSERT_TRUE(backend_.copy("acme", "b.txt", "c.txt").success);
    const auto copied = backend_.stat("acme", "c.txt");
    // Exact equality, since a copy starts with the same time in both fields, unlike the moved
    // file, which keeps its older creation time.
    EXPECT_EQ(copied.entry->created_at, copied.entry->modified_at);
    EXPECT_GE(copied.entry->created_at, moved.entry->modified_at);
    EXPECT_EQ(backend_.read("acme", "b.txt", 0, -1).data, "data");
    EXPECT_EQ(backend_.read("acme", "c.txt", 0, -1).data, "data");

    EXPECT_EQ(backend_.move("acme", "nope", "x").error, "Source not found: nope");
    EXPECT_EQ(backend_.copy("acme", "nope", "x").error, "Source not found: nope");
}

TEST_F(MemoryBackendTest, MoveOntoTheSameKeyKeepsTheFile) {
    put("docs/a.txt", "keep me");
    // Both spellings reduce to the same key. A move that stored the target and then erased the
    // source would lose the file here.
    ASSERT_TRUE(backend_.move("acme", "docs/a.txt", "/docs/./a.txt").success);
    EXPECT_EQ(backend_.read("acme", "docs/a.txt", 0, -1).data, "keep me");
}

TEST_F(MemoryBackendTest, MoveAndCopyTakeOnlyTheOneEntry) {
    ASSERT_TRUE(backend_.mkdir("acme", "dir").success);
    put("dir/inner.txt", "x");
    // Moves the directory entry alone; dir/inner.txt stays under its old path, where dir no longer
    // has an entry.
    ASSERT_TRUE(backend_.move("acme", "dir", "moved").success);
    EXPECT_TRUE(backend_.stat("acme", "moved").entry->is_directory);
    EXPECT_TRUE(backend_.stat("acme", "dir/inner.txt").success);
    EXPECT_FALSE(backend_.stat("acme", "moved/inner.txt").success);
}

TEST_F(MemoryBackendTest, MkdirRefusesToReplaceAFile) {
    put("a.txt", "bytes");
    EXPECT_EQ(backend_.mkdir("acme", "a.txt").error, "Path exists and is not a directory: a.txt");
    EXPECT_EQ(backend_.read("acme", "a.txt", 0, -1).data, "bytes");
    const auto first = backend_.mkdir("acme", "d");
    // Repeating mkdir on a directory succeeds. The check on creation time accepts both a kept and
    // a renewed time.
    const auto again = backend_.mkdir("acme", "d");
    ASSERT_TRUE(again.success);
    EXPECT_TRUE(again.entry->is_directory);
    EXPECT_GE(again.entry->created_at, first.entry->created_at);
}

TEST_F(MemoryBackendTest, WriteOverADirectoryEntryMakesItAFileAndKeepsWhatIsBelow) {
    ASSERT_TRUE(backend_.mkdir("acme", "d").success);
    put("d/x", "below");
    // The entry for d changes kind, while d/x lives under its own key and is untouched, so a file
    // can have entries below it.
    put("d", "now a file");
    EXPECT_FALSE(backend_.stat("acme", "d").entry->is_directory);
    EXPECT_EQ(backend_.read("acme", "d/x", 0, -1).data, "below");
}

TEST_F(MemoryBackendTest, TenantDirectoriesAndUsageNeverTouchAnotherTenantSharingAPrefix) {
    ASSERT_TRUE(backend_.createTenantDirectory("acme"));
    const auto fresh = backend_.getTenantUsage("acme");
    EXPECT_EQ(fresh.tenant_id, "acme");
    // The one directory is the tenant's root entry made by createTenantDirectory.
    EXPECT_EQ(fresh.directory_count, 1);
    EXPECT_EQ(fresh.file_count, 0);

    put("a.txt", "12345");
    put("d/b.txt", "678");
    ASSERT_TRUE(backend_.mkdir("acme", "d").success);
    put("x.txt", "other tenant", "acme2");
    const auto usage = backend_.getTenantUsage("acme");
    EXPECT_EQ(usage.file_count, 2);
    // The root entry and d make two directories, and the bytes are 5 + 3 = 8. The acme2 file is in
    // none of these figures.
    EXPECT_EQ(usage.directory_count, 2);
    EXPECT_EQ(usage.storage_used_bytes, 8);
    EXPECT_EQ(usage.storage_quota_bytes, 0);

    ASSERT_TRUE(backend_.deleteTenantDirectory("acme"));
    const auto gone = backend_.getTenantUsage("acme");
    EXPECT_EQ(gone.file_count + gone.directory_count + gone.storage_used_bytes, 0);
    EXPECT_EQ(backend_.getTenantUsage("acme2").file_count, 1);
}

TEST_F(MemoryBackendTest, AbsolutePathIsTheKeyAfterSanitising) {
    EXPECT_EQ(backend_.getAbsolutePath("acme", "/x/y.bin"), "memory://acme/x/y.bin");
    // A parent step is dropped, not resolved: docs stays in the result, where normal path rules
    // would give a/b.txt.
    EXPECT_EQ(backend_.getAbsolutePath("acme", "/docs/../a/./b.txt"), "memory://acme/docs/a/b.txt");
    EXPECT_EQ(backend_.getAbsolutePath("acme", ""), "memory://acme/");
}

TEST_F(MemoryBackendTest, RefusesTenantIdsThatCouldNameAnotherTenantsKeys) {
    // Tenant acme/x with path secret.txt would spell the same key as this file of acme, so a
    // tenant id containing a slash has to be refused.
    put("x/secret.txt", "s");
    for (const std::string tenant : {"", ".", "..", "acme/x"}) {
        SCOPED_TRACE(tenant);
        EXPECT_EQ(backend_.read(tenant, "secret.txt", 0, -1).error, "Invalid tenant id: " + tenant);
        EXPECT_EQ(backend_.write(tenant, "f", "d", "", {}).error, "Invalid tenant id: " + tenant);
        EXPECT_FALSE(backend_.list(tenant, "", true, "", 10, 0).success);
        EXPECT_FALSE(backend_.createTenantDirectory(tenant));
        EXPECT_FALSE(backend_.deleteTenantDirectory(tenant));
        EXPECT_EQ(backend_.getTenantUsage(tenant).file_count, 0);
    }
    // Shows that the refused delete for acme/x did not reach the file.
    EXPECT_TRUE(backend_.stat("acme", "x/secret.txt").success);
}

TEST_F(MemoryBackendTest, ShutdownForgetsEverythingAndStaysUsable) {
    put("a.txt", "1");
    backend_.shutdown();
    EXPECT_FALSE(backend_.stat("acme", "a.txt").success);
    // Writes work again straight after shutdown, with no second initialize.
    put("b.txt", "2");
    EXPECT_TRUE(backend_.stat("acme", "b.txt").success);
}

}  // namespace
}  // namespace korvax::data
