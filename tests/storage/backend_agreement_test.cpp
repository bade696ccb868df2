// Cases where the filesystem and memory backends are meant to behave alike, run against both.
// Where they differ by design (listing order and paths below the root, usage, timestamps,
// error texts of move and copy) each backend's own tests cover it.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "storage/checksum.h"
#include "storage/filesystem_backend.h"
#include "storage/memory_backend.h"
#include "test_support.h"

namespace korvax::data {
namespace {

// Runs one set of storage checks against two backends, one that keeps its files on disk and one in
// memory, by way of a parameterised fixture. A BackendKind supplies a label and a factory; before
// a test the fixture calls the factory, initializes the new backend on a base path inside its own
// temporary directory, and the test then works for the tenant "acme". Expectations are literals or
// values taken from the same backend, so a disagreement shows up as a failure in one instantiation
// while the other passes.
struct BackendKind {
    std::string name;
    // Makes a new backend that the caller owns. The fixture calls it again for every test, so
    // nothing stored by one test is there for the next.
    std::function<std::unique_ptr<StorageBackend>()> make;
};

// GoogleTest finds this function through the namespace of its argument, so it has to stay beside
// BackendKind. Without it a failing parameter would be printed as raw bytes, as the struct has no
// stream operator.
void PrintTo(const BackendKind& kind, std::ostream* out) {
    *out << kind.name;
}

// Tenant directories are left to the first write: the filesystem backend's fixed areas would
// otherwise show in its root listing.
class BackendAgreementTest : public ::testing::TestWithParam<BackendKind> {
  protected:
    void SetUp() override {
        backend_ = GetParam().make();
        StorageServiceConfig config;
        config.base_path = dir_.path() + "/base";
        ::testing::internal::CaptureStdout();
        // The outcome is kept and checked after the capture has ended. An assertion that returned
        // between the two capture calls would leave stdout captured, and GoogleTest allows one
        // capture at a time.
        const bool started = backend_->initialize(config);
        ::testing::internal::GetCapturedStdout();
        ASSERT_TRUE(started);
    }

    // A failed assertion here returns from this helper and not from the calling test, which goes
    // on with its next line and may then report further failures that follow from the first.
    void put(const std::string& path, const std::string& data,
             const std::string& content_type = "text/plain") {
        const auto result = backend_->write("acme", path, data, content_type, {});
        ASSERT_TRUE(result.success) << result.error;
    }

    std::vector<std::string> listPaths(const std::string& path, int32_t limit, int32_t offset) {
        const auto result = backend_->list("acme", path, false, "", limit, offset);
        // A function that returns a value cannot use the ASSERT macros, so a failed listing is
        // recorded here and the caller still gets a list, to compare with what it expects.
        EXPECT_TRUE(result.success) << result.error;
        std::vector<std::string> out;
        for (const auto& entry : result.entries) {
            out.push_back(entry.path);
        }
        return out;
    }

    // Declared before the backend and so destroyed after it: the backend goes first, while its
    // directory object still exists.
    testing::TempDir dir_;
    std::unique_ptr<StorageBackend> backend_;
};

TEST_P(BackendAgreementTest, WriteReportsTheEntryOfWhatItStored) {
    const auto written = backend_->write("acme", "docs/data.json", "{}", "", {{"owner", "ana"}});
    ASSERT_TRUE(written.success) << written.error;
    EXPECT_EQ(written.bytes_written, 2);
    EXPECT_EQ(written.entry->path, "docs/data.json");
    EXPECT_EQ(written.entry->name, "data.json");
    EXPECT_FALSE(written.entry->is_directory);
    EXPECT_EQ(written.entry->size_bytes, 2);
    // The write passed an empty content type, so the type comes from the .json ending of the path.
    EXPECT_EQ(written.entry->content_type, "application/json");
    EXPECT_EQ(written.entry->checksum, sha256Hex("{}"));
    EXPECT_EQ(written.entry->created_at, written.entry->modified_at);
    EXPECT_EQ(written.entry->metadata.at("owner"), "ana");
}

TEST_P(BackendAgreementTest, ReadsTheSameSlices) {
    put("docs/a.txt", "abcdefg");
    struct Row {
        int64_t offset;
        int64_t length;
        std::string data;
    };
    // A negative offset counts as 0, so {-3, 2} gives "ab" and not "a" or an empty slice. A length
    // of -1 runs to the end, and one that is too long is cut: {5, 100} leaves bytes 5 and 6. An
    // offset equal to the size, 7, is a success with no data.
    const std::vector<Row> rows = {
        {2, 3, "cde"},      {0, 0, ""},     {7, -1, ""},           {-3, 2, "ab"},
        {0, -1, "abcdefg"}, {5, 100, "fg"}, {-100, -1, "abcdefg"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::to_string(row.offset) + "," + std::to_string(row.length));
        const auto result = backend_->read("acme", "docs/a.txt", row.offset, row.length);
        ASSERT_TRUE(result.success) << result.error;
        EXPECT_EQ(result.data, row.data);
        EXPECT_EQ(result.bytes_read, static_cast<int64_t>(row.data.size()));
        ASSERT_TRUE(result.entry);
        // The entry describes the whole file whatever slice was asked for, hence 7 even when no
        // byte was read.
        EXPECT_EQ(result.entry->size_bytes, 7);
        EXPECT_EQ(result.entry->content_type, "text/plain");
        EXPECT_EQ(result.entry->checksum, sha256Hex("abcdefg"));
    }
}

TEST_P(BackendAgreementTest, StatDescribesFilesAndDirectories) {
    put("docs/a.txt", "abc");
    ASSERT_TRUE(backend_->mkdir("acme", "dir").success);
    const auto file = backend_->stat("acme", "docs/a.txt");
    ASSERT_TRUE(file.success) << file.error;
    EXPECT_FALSE(file.entry->is_directory);
    EXPECT_EQ(file.entry->size_bytes, 3);
    EXPECT_EQ(file.entry->checksum, sha256Hex("abc"));
    const auto dir = backend_->stat("acme", "dir");
    ASSERT_TRUE(dir.success) << dir.error;
    EXPECT_TRUE(dir.entry->is_directory);
    EXPECT_EQ(dir.entry->size_bytes, 0);
    EXPECT_EQ(dir.entry->content_type, "");
}

TEST_P(BackendAgreementTest, MissingFilesAndFileOnlyPathsFailWithTheSameText) {
    EXPECT_EQ(backend_->read("acme", "nope.txt", 0, -1).error, "File not found: nope.txt");
    put("a.txt", "bytes");
    EXPECT_EQ(backend_->mkdir("acme", "a.txt").error, "Path exists and is not a directory: a.txt");
    // The refused mkdir must leave the file at that path as it was.
    EXPECT_EQ(backend_->read("acme", "a.txt", 0, -1).data, "bytes");
}

TEST_P(BackendAgreementTest, RootListingsAgreeInOrderAndWindow) {
    put("a.txt", "1");
    put("B.txt", "22");
    put("c.json", "333");
    struct Row {
        int32_t limit;
        int32_t offset;
        std::vector<std::string> paths;
    };
    // Names sort by byte value, so the capital in "B.txt" puts it before "a.txt". The window is
    // cut from that order: {2, 2} skips two of three names and finds one left, and an offset past
    // the end is an empty success.
    const std::vector<Row> rows = {
        {1000, 0, {"B.txt", "a.txt", "c.json"}},
        {1, 1, {"a.txt"}},
        {0, 0, {}},
        {1000, 5, {}},
        {2, 2, {"c.json"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::to_string(row.limit) + "," + std::to_string(row.offset));
        EXPECT_EQ(listPaths("", row.limit, row.offset), row.paths);
    }
    const auto entries = backend_->list("acme", "/", false, "", 1000, 0).entries;
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[2].name, "c.json");
    EXPECT_EQ(entries[2].size_bytes, 3);
    EXPECT_FALSE(entries[2].is_directory);
}

// "docs2/x.txt" begins with the same letters as "docs", so it survives the recursive removal only
// where names are matched by whole path components.
TEST_P(BackendAgreementTest, RemoveTakesTheFileOrTheSubtreeButNotASiblingPrefix) {
    put("docs/a.txt", "1");
    put("docs/sub/b.txt", "2");
    put("docs2/x.txt", "3");
    ASSERT_TRUE(backend_->remove("acme", "docs/a.txt", false).success);
    EXPECT_FALSE(backend_->read("acme", "docs/a.txt", 0, -1).success);
    ASSERT_TRUE(backend_->remove("acme", "docs", true).success);
    EXPECT_FALSE(backend_->read("acme", "docs/sub/b.txt", 0, -1).success);
    EXPECT_EQ(backend_->read("acme", "docs2/x.txt", 0, -1).data, "3");
}

TEST_P(BackendAgreementTest, CopyAndMoveCarryTheBytes) {
    put("a.txt", "payload");
    ASSERT_TRUE(backend_->copy("acme", "a.txt", "b.txt").success);
    EXPECT_EQ(backend_->read("acme", "a.txt", 0, -1).data, "payload");
    EXPECT_EQ(backend_->read("acme", "b.txt", 0, -1).data, "payload");
    ASSERT_TRUE(backend_->move("acme", "b.txt", "c.txt").success);
    EXPECT_EQ(backend_->read("acme", "b.txt", 0, -1).error, "File not found: b.txt");
    EXPECT_EQ(backend_->read("acme", "c.txt", 0, -1).data, "payload");
    EXPECT_FALSE(backend_->move("acme", "missing", "d.txt").success);
    EXPECT_FALSE(backend_->copy("acme", "missing", "d.txt").success);
}

// A write with a content type and metadata, then a raw rewrite: the file's read and its
// listing tell the same type, checksum and metadata, and none of them is the first write's.
TEST_P(BackendAgreementTest, ARawRewriteDescribesItselfAlikeInReadAndListing) {
    ASSERT_TRUE(
        backend_->write("acme", "page", "<b>one</b>", "text/html", {{"author", "alice"}}).success);
    ASSERT_TRUE(backend_->write("acme", "page", "two", "", {}).success);
    const StorageResult read = backend_->read("acme", "page", 0, -1);
    ASSERT_TRUE(read.success) << read.error;
    const StorageResult listed = backend_->list("acme", "", false, "", 100, 0);
    ASSERT_TRUE(listed.success) << listed.error;
    const FileEntry* entry = nullptr;
    for (const FileEntry& e : listed.entries) {
        // Keeps the address of an element of listed.entries, which stays valid because the listing
        // is not changed afterwards. It remains null when no entry has the name, which the next
        // assertion catches.
        entry = e.name == "page" ? &e : entry;
    }
    ASSERT_NE(entry, nullptr);
    EXPECT_NE(read.entry->content_type, "text/html");
    EXPECT_TRUE(read.entry->metadata.empty());
    EXPECT_EQ(entry->content_type, read.entry->content_type);
    EXPECT_EQ(entry->checksum, read.entry->checksum);
    EXPECT_EQ(entry->metadata, read.entry->metadata);
}

TEST_P(BackendAgreementTest, HostileTenantIdsAreRefused) {
    // This file lies at x/secret.txt under acme, which is where the tenant id "acme/x" with the
    // path "secret.txt" would lead if the id were simply joined into a path.
    put("x/secret.txt", "s");
    for (const std::string tenant : {"", ".", "..", "acme/x"}) {
        SCOPED_TRACE(tenant);
        EXPECT_EQ(backend_->read(tenant, "secret.txt", 0, -1).error,
                  "Invalid tenant id: " + tenant);
        EXPECT_EQ(backend_->write(tenant, "f", "d", "", {}).error, "Invalid tenant id: " + tenant);
        EXPECT_FALSE(backend_->deleteTenantDirectory(tenant));
    }
    EXPECT_EQ(backend_->read("acme", "x/secret.txt", 0, -1).data, "s");
}

// The last argument turns a kind's label into the suffix of the test names, so labels must be
// unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Backends, BackendAgreementTest,
    ::testing::Values(BackendKind{"Filesystem",
                                  [] { return std::make_unique<FilesystemBackend>(); }},
                      BackendKind{"Memory", [] { return std::make_unique<MemoryBackend>(); }}),
    [](const ::testing::TestParamInfo<BackendKind>& info) { return info.param.name; });

}  // namespace
}  // namespace korvax::data
