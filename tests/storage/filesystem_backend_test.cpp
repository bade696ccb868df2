// The filesystem backend: layout, path rules, sidecars, reads by range, listings, changes, usage.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "capped_memory_limit.h"
#include "storage/atomic_file.h"
#include "storage/checksum.h"
#include "storage/confined_tree.h"
#include "storage/filesystem_backend.h"
#include "test_support.h"

namespace korvax::data {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::readFile;
using testing::TempDir;
using testing::treeListing;
using testing::writeFile;

// Drives the filesystem backend through its calls and checks both sides of the outcome: the result
// handed back and what then lies on disk. The fixture initializes a backend on a temporary base
// and creates the tenant "acme"; tests store through put, or write, link and rename directly below
// tenantPath to imitate crashes, edits by other means and links made by a tenant. Where a call
// must be refused, a tree listing taken before is compared with one taken after. A derived fixture
// adds links that lead out of the tenant and repeats its tests in both path resolution modes, and
// two tests near the end cover file modes and exhausted descriptors.
class FilesystemBackendTest : public ::testing::Test {
  protected:
    void SetUp() override {
        StorageServiceConfig config;
        config.base_path = dir_.path() + "/base";
        ASSERT_TRUE(backend_.initialize(config));
        ASSERT_TRUE(backend_.createTenantDirectory("acme"));
    }

    std::string base() const { return dir_.path() + "/base"; }
    // Joins rel as it stands, without the backend's path rules, so a test can reach names that a
    // listing hides, such as a sidecar or a pending file.
    std::string tenantPath(const std::string& rel) const { return base() + "/tenants/acme/" + rel; }
    // Hands the result back unchecked, unlike a helper that asserts, because many tests expect the
    // write to fail and look at its error text.
    StorageResult put(const std::string& path, const std::string& data,
                      const std::string& content_type = "",
                      const StorageBackend::Metadata& metadata = {}) {
        return backend_.write("acme", path, data, content_type, metadata);
    }
    // Returns the paths in the order the backend gave them, so comparing the vector checks order
    // as well as content. A failed listing is recorded as a failure and yields whatever entries
    // the result held.
    std::vector<std::string> listPaths(const std::string& path, bool recursive,
                                       const std::string& pattern = "", int32_t limit = 1000,
                                       int32_t offset = 0) {
        const StorageResult r = backend_.list("acme", path, recursive, pattern, limit, offset);
        EXPECT_TRUE(r.success) << r.error;
        std::vector<std::string> paths;
        for (const auto& e : r.entries) {
            paths.push_back(e.path);
        }
        return paths;
    }

    // Comes before the backend so that it is destroyed after it, when nothing uses the directory
    // through backend_ any more.
    TempDir dir_;
    FilesystemBackend backend_;
};

TEST_F(FilesystemBackendTest, InitializeMakesTheFixedDirectoriesAndKeepsExistingContent) {
    for (const char* sub : {"tenants", "cluster", "system"}) {
        EXPECT_TRUE(fs::is_directory(base() + "/" + sub)) << sub;
    }
    ASSERT_TRUE(put("docs/a.txt", "abc", "text/plain").success);
    const std::string before = treeListing(base());
    // A second backend started on the same base stands for a restart. The tree listing must be the
    // same afterwards, so starting may neither add to a base that is already set up nor remove
    // stored files.
    FilesystemBackend again;
    StorageServiceConfig config;
    config.base_path = base();
    EXPECT_TRUE(again.initialize(config));
    EXPECT_EQ(treeListing(base()), before);
}

TEST_F(FilesystemBackendTest, InitializeFailsWhenTheBaseCannotBeMade) {
    writeFile(dir_.path() + "/file", "x");
    FilesystemBackend other;
    StorageServiceConfig config;
    // The parent of this base is a regular file, so no directory can be created below it.
    config.base_path = dir_.path() + "/file/base";
    EXPECT_FALSE(other.initialize(config));
}

TEST_F(FilesystemBackendTest, BuildPathUsesTheSanitisedPath) {
    // A ".." component is dropped and does not cancel the one before it: "/docs/../a.txt" becomes
    // docs/a.txt and not a.txt. An empty path names the tenant's own folder, with a trailing
    // slash.
    EXPECT_EQ(backend_.buildPath("acme", "/docs/../a.txt"), base() + "/tenants/acme/docs/a.txt");
    EXPECT_EQ(backend_.getAbsolutePath("acme", ""), base() + "/tenants/acme/");
    EXPECT_EQ(backend_.buildPath("acme", "x"), base() + "/tenants/acme/x");
}

TEST_F(FilesystemBackendTest, ContentTypeFromTheLowerCasedExtension) {
    struct Row {
        const char* path;
        const char* type;
    };
    // Only the last extension counts, so archive.tar.gz is typed by "gz". A name that merely
    // starts with a dot has no extension, nor has one that ends with a dot, and an ending that is
    // not known, such as "htm", falls back to application/octet-stream like a missing one.
    const std::vector<Row> rows = {
        {"Photo.JPG", "image/jpeg"},
        {"archive.tar.gz", "application/gzip"},
        {"notes.md", "text/markdown"},
        {"dir/a.json", "application/json"},
        {"x.yml", "application/x-yaml"},
        {"s.SVG", "image/svg+xml"},
        {"page.htm", "application/octet-stream"},
        {".profile", "application/octet-stream"},
        {"README", "application/octet-stream"},
        {"file.", "application/octet-stream"},
        {"docs/", "application/octet-stream"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.path);
        EXPECT_EQ(backend_.detectContentType(row.path), row.type);
    }
}

TEST_F(FilesystemBackendTest, PatternsAreWholeNameCaseBlindGlobsWithLiteralFallback) {
    struct Row {
        const char* name;
        const char* pattern;
        bool match;
    };
    // Brackets form a set, so "file[12].txt" matches file1.txt but not a file that literally has
    // this name. "a(b" shows the fallback: it is searched for as plain text anywhere in the name
    // and so finds "xa(by", whereas the ordinary pattern "a" must cover the whole name and refuses
    // "abc". A dot stands for itself, and an empty pattern matches any name here.
    const std::vector<Row> rows = {
        {"a.txt", "*.txt", true},
        {"NOTES.TXT", "*.txt", true},
        {"a.txt.bak", "*.txt", false},
        {"a.txt", "*.TXT", true},
        {"report-01.csv", "report-??.csv", true},
        {"file1.txt", "file[12].txt", true},
        {"file[12].txt", "file[12].txt", false},
        {"xa(by", "a(b", true},
        {"ab", "a(b", false},
        {"a", "a", true},
        {"abc", "a", false},
        {"A", "a", true},
        {"axtxt", "a.txt", false},
        {"anything", "", true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.name) + " ~ " + row.pattern);
        EXPECT_EQ(backend_.matchesPattern(row.name, row.pattern), row.match);
    }
}

TEST_F(FilesystemBackendTest, WriteLeavesDataAndSidecarAndReadsByRange) {
    const StorageResult w = put("docs/a.txt", "abcdefg", "text/plain");
    ASSERT_TRUE(w.success) << w.error;
    EXPECT_EQ(w.bytes_written, 7);
    ASSERT_TRUE(w.entry);
    EXPECT_EQ(w.entry->checksum, sha256Hex("abcdefg"));
    EXPECT_EQ(w.entry->created_at, w.entry->modified_at);
    EXPECT_EQ(readFile(tenantPath("docs/a.txt")), "abcdefg");

    const json sidecar = json::parse(readFile(tenantPath("docs/a.txt.meta")));
    EXPECT_EQ(sidecar["size"], 7);
    EXPECT_EQ(sidecar["content_type"], "text/plain");
    EXPECT_EQ(sidecar["checksum"], sha256Hex("abcdefg"));
    EXPECT_EQ(sidecar["metadata"], json::object());
    // Parsing the sidecar and dumping it again with an indent of two must give the same bytes.
    // This pins the layout on disk: nlohmann's default object type keeps its keys sorted, so the
    // file has sorted keys and two-space indentation.
    EXPECT_EQ(readFile(tenantPath("docs/a.txt.meta")), sidecar.dump(2));

    struct Row {
        int64_t offset;
        int64_t length;
        const char* data;
    };
    // The stored text has seven bytes, at offsets 0 to 6. Offset 7 is still accepted and reads
    // nothing, while offset 8, tried after the loop, is an error.
    const std::vector<Row> rows = {
        {2, 3, "cde"},      {0, 0, ""},     {7, -1, ""},           {-3, 2, "ab"},
        {0, -1, "abcdefg"}, {5, 100, "fg"}, {-100, -1, "abcdefg"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::to_string(row.offset) + "," + std::to_string(row.length));
        const StorageResult r = backend_.read("acme", "docs/a.txt", row.offset, row.length);
        ASSERT_TRUE(r.success) << r.error;
        EXPECT_EQ(r.data, row.data);
        EXPECT_EQ(r.bytes_read, static_cast<int64_t>(std::string(row.data).size()));
        ASSERT_TRUE(r.entry);
        EXPECT_EQ(r.entry->size_bytes, 7);
        EXPECT_EQ(r.entry->content_type, "text/plain");
        // A read leaves the creation time at its default value, in contrast to the entry returned
        // by the write above, whose creation and modification times are set alike.
        EXPECT_EQ(r.entry->created_at, TimePoint{});
    }
    const StorageResult beyond = backend_.read("acme", "docs/a.txt", 8, -1);
    EXPECT_FALSE(beyond.success);
    EXPECT_TRUE(beyond.data.empty());
}

TEST_F(FilesystemBackendTest, NoSidecarWithoutContentTypeOrMetadata) {
    ASSERT_TRUE(put("a.txt", "hello").success);
    EXPECT_FALSE(fs::exists(tenantPath("a.txt.meta")));
    const StorageResult r = backend_.read("acme", "a.txt", 0, -1);
    ASSERT_TRUE(r.success);
    EXPECT_EQ(r.entry->content_type, "text/plain");
    // The checksum lives in the sidecar alone. Without one the field is empty and the content type
    // is worked out from the name.
    EXPECT_EQ(r.entry->checksum, "");

    // Metadata alone is enough to call for a sidecar. The type recorded in it is then the one
    // derived from the name, and ".bin" has none of its own.
    ASSERT_TRUE(put("x.bin", "1", "", {{"k", "v"}}).success);
    const json sidecar = json::parse(readFile(tenantPath("x.bin.meta")));
    EXPECT_EQ(sidecar["content_type"], "application/octet-stream");
    EXPECT_EQ(sidecar["metadata"], json({{"k", "v"}}));
}

// A rewrite that brings no content type or metadata leaves no sidecar of the earlier write in
// force: the file then reads, stats and lists as one written without either.
TEST_F(FilesystemBackendTest, RewriteWithoutTypeLeavesNoEarlierSidecarInForce) {
    ASSERT_TRUE(put("a.txt", "one,two", "text/csv", {{"owner", "ann"}}).success);
    const TenantUsage before = backend_.getTenantUsage("acme");
    const StorageResult rewrite = put("a.txt", "three");
    ASSERT_TRUE(rewrite.success) << rewrite.error;
    EXPECT_FALSE(fs::exists(tenantPath("a.txt.meta")));
    // The change reported by a write must equal the change in measured usage, sidecars included.
    // Here the data shrinks from 7 bytes to 5 and the sidecar goes as well, so the delta is -2
    // less the size of the removed sidecar.
    EXPECT_EQ(rewrite.usage_delta,
              backend_.getTenantUsage("acme").storage_used_bytes - before.storage_used_bytes);
    const StorageResult listed = backend_.list("acme", "", false, "a.txt", 10, 0);
    ASSERT_TRUE(listed.success) << listed.error;
    ASSERT_EQ(listed.entries.size(), 1u);
    // The braces copy the three entries into a list of their own, which lives as long as the loop.
    // Binding to the entries inside the temporary results would leave references to destroyed
    // objects.
    for (const FileEntry& e : {*backend_.read("acme", "a.txt", 0, -1).entry,
                               *backend_.stat("acme", "a.txt").entry, listed.entries[0]}) {
        EXPECT_EQ(e.content_type, "text/plain");
        EXPECT_EQ(e.checksum, "");
        EXPECT_TRUE(e.metadata.empty());
    }
}

// Listings take type, checksum and metadata from the sidecars that reads use, so one file
// describes itself the same way in its read and in every listing of its folder.
TEST_F(FilesystemBackendTest, ListingsDescribeAFileAsItsReadDoes) {
    ASSERT_TRUE(put("docs/page", "<p>", "text/html", {{"author", "alice"}}).success);
    ASSERT_TRUE(put("docs/plain.txt", "p").success);
    writeFile(tenantPath("docs/bad.txt"), "b");
    // A sidecar that does not parse makes a read of its file fail, yet the listing of the folder
    // must still succeed. The file is left out of the comparison below because there is no
    // successful read to compare it with.
    writeFile(tenantPath("docs/bad.txt.meta"), "{not json");
    for (const bool recursive : {false, true}) {
        const StorageResult listed =
            backend_.list("acme", recursive ? "" : "docs", recursive, "", 100, 0);
        ASSERT_TRUE(listed.success) << listed.error;
        int compared = 0;
        for (const FileEntry& e : listed.entries) {
            if (e.is_directory || e.name == "bad.txt") {
                continue;
            }
            SCOPED_TRACE(e.path);
            const StorageResult read = backend_.read("acme", e.path, 0, -1);
            ASSERT_TRUE(read.success) << read.error;
            EXPECT_EQ(e.content_type, read.entry->content_type);
            EXPECT_EQ(e.checksum, read.entry->checksum);
            EXPECT_EQ(e.metadata, read.entry->metadata);
            ++compared;
        }
        // Makes sure that the loop did compare something: page and plain.txt are expected, in the
        // plain and in the recursive listing. Otherwise an empty listing would pass.
        EXPECT_EQ(compared, 2);
    }
    const StorageResult listed = backend_.list("acme", "docs", false, "page", 10, 0);
    ASSERT_EQ(listed.entries.size(), 1u);
    EXPECT_EQ(listed.entries[0].content_type, "text/html");
    EXPECT_EQ(listed.entries[0].checksum, sha256Hex("<p>"));
}

// A ".meta" file beside a path that holds no file yet is not the sidecar of what arrives there:
// a write, copy or move without a sidecar of its own must neither refresh nor remove it.
TEST_F(FilesystemBackendTest, ChangesOntoANewPathLeaveAForeignMetaFileAlone) {
    ASSERT_TRUE(put("plain.txt", "P").success);
    struct Row {
        const char* operation;
        std::function<StorageResult()> change;
    };
    const std::vector<Row> rows = {
        {"write", [&] { return put("report", "data"); }},
        {"copy", [&] { return backend_.copy("acme", "plain.txt", "report"); }},
        {"move",
         [&] {
             put("moving.txt", "M");
             return backend_.move("acme", "moving.txt", "report");
         }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.operation);
        // Every row has to start with nothing at "report", or the .meta file beside it would count
        // as the sidecar of an existing file. In the first round there is nothing to remove, which
        // is no error for this call.
        fs::remove(tenantPath("report"));
        ASSERT_TRUE(put("report.meta", "my own notes").success);
        const StorageResult r = row.change();
        ASSERT_TRUE(r.success) << r.error;
        EXPECT_TRUE(fs::is_regular_file(tenantPath("report")));
        EXPECT_EQ(readFile(tenantPath("report.meta")), "my own notes");
    }
}

TEST_F(FilesystemBackendTest, MalformedSidecarFailsReadAndStatButARewriteRepairsIt) {
    ASSERT_TRUE(put("a.txt", "x", "text/plain").success);
    // The first text is no JSON, the second has a number where the type should be a string, and
    // the third has a number as a metadata value. Each must fail the call and not be taken as an
    // absent sidecar, in contrast to the array further down, which parses but is no object and is
    // ignored.
    for (const char* bad : {"not json", R"({"content_type": 5})", R"({"metadata": {"a": 1}})"}) {
        SCOPED_TRACE(bad);
        writeFile(tenantPath("a.txt.meta"), bad);
        EXPECT_FALSE(backend_.read("acme", "a.txt", 0, -1).success);
        EXPECT_FALSE(backend_.stat("acme", "a.txt").success);
    }
    writeFile(tenantPath("a.txt.meta"), "[1, 2]");
    EXPECT_TRUE(backend_.read("acme", "a.txt", 0, -1).success);  // not an object: ignored
    writeFile(tenantPath("a.txt.meta"), "garbage");
    // This write brings neither type nor metadata, so the broken sidecar no longer matters
    // afterwards, and the type comes from the .txt ending again.
    ASSERT_TRUE(put("a.txt", "y").success);
    const StorageResult r = backend_.read("acme", "a.txt", 0, -1);
    ASSERT_TRUE(r.success) << r.error;
    EXPECT_EQ(r.entry->content_type, "text/plain");
}

TEST_F(FilesystemBackendTest, InvalidUtf8MetadataFailsWithoutTouchingTheFile) {
    ASSERT_TRUE(put("a.txt", "old", "text/plain").success);
    const std::string sidecar_before = readFile(tenantPath("a.txt.meta"));
    // The byte 0xff occurs nowhere in valid UTF-8, so this value cannot be written as JSON text.
    // The failure has to come before the data is replaced; otherwise the new content would stand
    // beside the old sidecar.
    const StorageResult r = put("a.txt", "new", "", {{"k", std::string("\xff", 1)}});
    EXPECT_FALSE(r.success);
    EXPECT_FALSE(r.error.empty());
    EXPECT_EQ(readFile(tenantPath("a.txt")), "old");
    EXPECT_EQ(readFile(tenantPath("a.txt.meta")), sidecar_before);
}

TEST_F(FilesystemBackendTest, WriteOntoADirectoryOrBelowAFileFails) {
    ASSERT_TRUE(backend_.mkdir("acme", "d").success);
    StorageResult r = put("d", "x");
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.error, "Failed to open file for writing: d");
    ASSERT_TRUE(put("f", "x").success);
    // For f/g the parent "f" exists but is a file, so it is opening the target that fails. For
    // f/g/h the folder f/g would have to be made first, below a file, which is why the next error
    // speaks of parent directories.
    r = put("f/g", "y");
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.error, "Failed to open file for writing: f/g");
    r = put("f/g/h", "y");
    EXPECT_EQ(r.error, "Failed to create parent directories");
    EXPECT_EQ(readFile(tenantPath("f")), "x");
}

// A write that breaks off midway (here: the file size limit) must leave the old file whole and no
// temporary file behind.
TEST_F(FilesystemBackendTest, WriteFailingMidwayKeepsTheOldFileIntact) {
    ASSERT_TRUE(put("big.bin", "old content", "application/x-test").success);
    const std::string sidecar_before = readFile(tenantPath("big.bin.meta"));
    const std::string listing_before = treeListing(base());

    StorageResult r;
    {
        // Caps file size at 4096 bytes while the write wants 65536, so it breaks off after a part
        // has been written. The inner scope lifts the cap before the checks below run.
        testing::FileSizeLimit limit(4096);
        ASSERT_TRUE(limit.ok());
        r = put("big.bin", std::string(64 * 1024, 'n'), "application/x-test");
    }

    EXPECT_FALSE(r.success);
    EXPECT_NE(r.error.find("Write failed"), std::string::npos) << r.error;
    EXPECT_EQ(readFile(tenantPath("big.bin")), "old content");
    EXPECT_EQ(readFile(tenantPath("big.bin.meta")), sidecar_before);
    // A pending file left behind would show up here as an additional entry in the tree.
    EXPECT_EQ(treeListing(base()), listing_before);
}

// A document stored from the file its request body went to costs its write about the document,
// not a fixed megabyte: each write from a file (linked into place as a body's file beside the
// tenant trees is, or copied from a file that cannot be linked) holds less than one settling
// chunk of its memory account, where a buffer of a megabyte for the checksum, or for the copy,
// would charge at least that much whatever the document's size.
TEST_F(FilesystemBackendTest, WritesOfSmallDocumentsFromFilesHoldNoFixedMegabyte) {
    struct Case {
        const char* what;
        size_t bytes;
        // Whether the file can be given a name in the tenant's tree. A file opened with O_TMPFILE
        // on the same file system can be linked into place, while one from memfd_create belongs to
        // another file system, so its bytes have to be copied.
        bool linkable;
    };
    const Case cases[] = {
        {"1 KB, linked", 1000, true},          {"10 KB, linked", 10 * 1000, true},
        {"129 KB, linked", 128903, true},      {"300 KB, linked", 300 * 1000, true},
        {"1 KB, copied", 1000, false},         {"129 KB, copied", 128903, false},
        {"600 KB, copied", 600 * 1000, false},
    };
    const std::string tenants = base() + "/tenants";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string data(c.bytes, 'd');
        // A body's file beside the tenant trees is a true anonymous file on their file system.
        const int fd = c.linkable ? ::open(tenants.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0644)
                                  : ::memfd_create("data", MFD_CLOEXEC);
        ASSERT_GE(fd, 0) << std::strerror(errno);
        // Kind and size go into the name, so every case writes to a path that does not exist yet;
        // "10 KB, linked" becomes outputs/t/l10000.json.
        const std::string path = std::string("outputs/t/") + (c.linkable ? "l" : "c") +
                                 std::to_string(c.bytes) + ".json";
        // The cap is 64 chunks while the check below allows less than one. A write that holds too
        // much therefore shows up first as a peak that is too high, and a refusal of memory does
        // not hide how much was used.
        const AccountedWrite write = writeFromFileWithin(backend_, "acme", path, data,
                                                         64 * kMemoryAccountChunkBytes, {}, fd);
        ::close(fd);
        // The helper's own assertions return from the helper alone. This wrapper ends the test as
        // well, before it reads a file that may not have been stored.
        ASSERT_NO_FATAL_FAILURE(expectStoredHoldingLess(write, data, kMemoryAccountChunkBytes));
        EXPECT_EQ(readFile(tenantPath(path)), data);
    }
}

TEST_F(FilesystemBackendTest, SidecarPathTakenByADirectoryFailsBeforeTheDataChanges) {
    ASSERT_TRUE(put("a.txt", "old").success);
    // A directory at the sidecar's path cannot be replaced by a file. That must come to light
    // before the data is touched, so that a failed write leaves the old content in place.
    fs::create_directory(tenantPath("a.txt.meta"));
    EXPECT_FALSE(put("a.txt", "new", "text/plain").success);
    EXPECT_EQ(readFile(tenantPath("a.txt")), "old");
}

TEST_F(FilesystemBackendTest, NameTooLongForItsSidecarFailsBeforeTheDataChanges) {
    // File names are limited to 255 bytes on the usual Linux file systems. The name alone has 252,
    // and with the five characters of ".meta" it would have 257. Calls that need no sidecar, such
    // as the first write, must go on working with such a name, and so must the lookups that find
    // none.
    const std::string name(252, 'n');  // fits alone, but not with ".meta"
    ASSERT_TRUE(put(name, "old").success);
    EXPECT_FALSE(put(name, "new", "text/plain").success);
    EXPECT_EQ(readFile(tenantPath(name)), "old");
    EXPECT_EQ(backend_.read("acme", name, 0, -1).data, "old");
    EXPECT_TRUE(backend_.stat("acme", name).success);
    EXPECT_TRUE(backend_.copy("acme", name, "short").success);
    EXPECT_TRUE(backend_.remove("acme", name, false).success);
}

TEST_F(FilesystemBackendTest, ReadAndStatOfDirectoriesAndMissingPaths) {
    ASSERT_TRUE(backend_.mkdir("acme", "docs").success);
    StorageResult r = backend_.read("acme", "docs", 0, -1);
    EXPECT_EQ(r.error, "Path is a directory: docs");
    r = backend_.stat("acme", "docs");
    ASSERT_TRUE(r.success);
    EXPECT_TRUE(r.entry->is_directory);
    EXPECT_EQ(r.entry->size_bytes, 0);
    EXPECT_EQ(r.entry->content_type, "");
    EXPECT_EQ(r.entry->created_at, TimePoint{});
    // A read calls a missing target a file, while stat and list call it a path. Callers see these
    // texts, so the difference is part of what is checked.
    EXPECT_EQ(backend_.read("acme", "nope", 0, -1).error, "File not found: nope");
    EXPECT_EQ(backend_.stat("acme", "nope").error, "Path not found: nope");
    EXPECT_EQ(backend_.list("acme", "nope", false, "", 10, 0).error, "Path not found: nope");
}

TEST_F(FilesystemBackendTest, ListPutsDirectoriesFirstThenNamesInByteOrder) {
    ASSERT_TRUE(put("docs/a.txt", "1", "text/plain").success);
    ASSERT_TRUE(put("docs/B.txt", "22").success);
    ASSERT_TRUE(put("docs/sub/0.txt", "333").success);
    ASSERT_TRUE(put("docs/notes.meta", "user file").success);
    // The folder also holds a.txt.meta and notes.meta, and neither is listed, although notes.meta
    // is a user's file with no "notes" beside it. It can still be read by its name, as the check
    // further down shows.
    EXPECT_EQ(listPaths("docs", false),
              (std::vector<std::string>{"docs/sub", "docs/B.txt", "docs/a.txt"}));
    // Files are ordered by name and not by path, even across folders: docs/sub/0.txt comes before
    // docs/B.txt because "0" sorts before "B". Folders still precede files.
    EXPECT_EQ(listPaths("docs", true),
              (std::vector<std::string>{"docs/sub", "docs/sub/0.txt", "docs/B.txt", "docs/a.txt"}));
    EXPECT_EQ(listPaths("/docs/", false).size(), 3u);
    EXPECT_EQ(backend_.read("acme", "docs/notes.meta", 0, -1).data, "user file");

    const StorageResult r = backend_.list("acme", "docs", false, "", 10, 0);
    ASSERT_EQ(r.entries.size(), 3u);
    EXPECT_EQ(r.entries[2].name, "a.txt");
    EXPECT_EQ(r.entries[2].size_bytes, 1);
    EXPECT_EQ(r.entries[2].content_type, "text/plain");
    EXPECT_EQ(r.entries[2].checksum, sha256Hex("1"));  // from its sidecar, as its read tells
    EXPECT_EQ(r.entries[1].checksum, "");              // written without one
    EXPECT_TRUE(r.entries[0].is_directory);
}

TEST_F(FilesystemBackendTest, ListWindowAndPatterns) {
    for (const char* name : {"a.txt", "abc", "a", "b.TXT", "a(b).log"}) {
        ASSERT_TRUE(put(std::string("w/") + name, "x").success);
    }
    struct Row {
        const char* pattern;
        int32_t limit;
        int32_t offset;
        std::vector<std::string> names;
    };
    // The pattern is applied first and the window is cut from what remains. With five files,
    // offsets 5 and 99 both give an empty success. "(" sorts before ".", so a(b).log stands ahead
    // of a.txt, and "a(b" finds it through the plain text fallback, while "a" matches the file of
    // exactly that name.
    const std::vector<Row> rows = {
        {"", 1000, 0, {"w/a", "w/a(b).log", "w/a.txt", "w/abc", "w/b.TXT"}},
        {"", 0, 0, {}},
        {"", 10, 5, {}},
        {"", 10, 99, {}},
        {"", 1, 1, {"w/a(b).log"}},
        {"", 2, 3, {"w/abc", "w/b.TXT"}},
        {"*.TXT", 10, 0, {"w/a.txt", "w/b.TXT"}},
        {"a", 10, 0, {"w/a"}},
        {"a(b", 10, 0, {"w/a(b).log"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.pattern) + " " + std::to_string(row.limit) + "/" +
                     std::to_string(row.offset));
        EXPECT_EQ(listPaths("w", false, row.pattern, row.limit, row.offset), row.names);
    }
    // Limit 0 is a valid request for nothing, but a negative limit or offset is an error and is
    // not clamped.
    EXPECT_FALSE(backend_.list("acme", "w", false, "", -1, 0).success);
    EXPECT_FALSE(backend_.list("acme", "w", false, "", 1, -1).success);
}

TEST_F(FilesystemBackendTest, ListWindowsOfMixedKindsAreSlicesOfOneOrder) {
    // Folders (a link to a folder counts as one) before files, each by name; sidecars, writes
    // in flight, dangling links and FIFOs are never entries.
    fs::create_directories(tenantPath("mix/m"));
    fs::create_directories(tenantPath("mix/B"));
    fs::create_directories(tenantPath("mix/zz"));
    for (const char* name : {"a.txt", "Z.bin", "m1", "0"}) {
        writeFile(tenantPath(std::string("mix/") + name), "x");
    }
    ASSERT_TRUE(put("mix/typed.txt", "t", "text/plain").success);  // and its sidecar
    // A relative link target is looked up from the folder that holds the link, so these name
    // mix/m, mix/a.txt and a file that does not exist.
    fs::create_symlink("m", tenantPath("mix/k-link"));
    fs::create_symlink("a.txt", tenantPath("mix/f-link"));
    fs::create_symlink("missing", tenantPath("mix/dangling"));
    writeFile(tenantPath(std::string("mix/") + kPendingFilePrefix + "0123"), "half");
    ASSERT_EQ(::mkfifo(tenantPath("mix/pipe").c_str(), 0600), 0);
    // Four folders, one of them a link, come before six files. Some of the windows below cut
    // across the boundary at position 4: {2, 3} must give mix/zz and mix/0.
    const std::vector<std::string> order = {"mix/B",  "mix/k-link",   "mix/m",     "mix/zz",
                                            "mix/0",  "mix/Z.bin",    "mix/a.txt", "mix/f-link",
                                            "mix/m1", "mix/typed.txt"};
    struct Row {
        int32_t limit;
        int32_t offset;
    };
    const std::vector<Row> rows = {{1000, 0}, {1, 0}, {3, 0}, {4, 0}, {2, 3},  {3, 4},
                                   {1, 9},    {5, 9}, {0, 0}, {0, 3}, {2, 10}, {4, 1}};
    for (const Row& row : rows) {
        SCOPED_TRACE(std::to_string(row.limit) + "/" + std::to_string(row.offset));
        // Both ends are clamped to the ten names. For {5, 9} start is 9 and end is 10, which
        // leaves one name; for {2, 10} both are 10 and nothing is expected.
        const size_t start = std::min<size_t>(row.offset, order.size());
        const size_t end = std::min<size_t>(start + row.limit, order.size());
        EXPECT_EQ(listPaths("mix", false, "", row.limit, row.offset),
                  std::vector<std::string>(order.begin() + start, order.begin() + end));
    }
    // Position 9 is typed.txt, the one file here with a sidecar. A window that starts this far in
    // must still attach the type and checksum to the right entry.
    const StorageResult typed = backend_.list("acme", "mix", false, "", 1, 9);
    ASSERT_EQ(typed.entries.size(), 1u);
    EXPECT_EQ(typed.entries[0].content_type, "text/plain");
    EXPECT_EQ(typed.entries[0].checksum, sha256Hex("t"));
}

TEST_F(FilesystemBackendTest, AListingLooksOnlyAtTheEntriesInItsWindow) {
    // A folder larger than the window: 1,000 files before five whose sidecars, as an earlier
    // build wrote them, do not name their file yet (a read that verifies one records the file).
    constexpr int kWindow = 1000;
    fs::create_directories(tenantPath("big"));
    for (int i = 0; i < kWindow; ++i) {
        // Counting from 10000 keeps every number at five digits, so byte order and numeric order
        // agree and the last name in the first window is a10999. The names with "z" sort after all
        // of them and fall outside that window.
        writeFile(tenantPath("big/a" + std::to_string(10000 + i)), "");
    }
    std::vector<std::string> sidecars;
    for (int i = 0; i < 5; ++i) {
        const std::string name = "big/z" + std::to_string(i) + ".txt";
        ASSERT_TRUE(put(name, "late", "text/x-late").success);
        json doc = json::parse(readFile(tenantPath(name + ".meta")));
        // Removing this field turns the sidecar into a probe: looking at the entry makes the
        // backend check the file and write the field back, so a changed text shows that the entry
        // was looked at.
        doc.erase("file_identity");
        writeFile(tenantPath(name + ".meta"), doc.dump(2));
        sidecars.push_back(tenantPath(name + ".meta"));
    }
    const auto sidecarTexts = [&sidecars] {
        std::vector<std::string> texts;
        for (const std::string& path : sidecars) {
            texts.push_back(readFile(path));
        }
        return texts;
    };
    const std::vector<std::string> before = sidecarTexts();

    const StorageResult first = backend_.list("acme", "big", false, "", kWindow, 0);
    ASSERT_TRUE(first.success) << first.error;
    ASSERT_EQ(first.entries.size(), static_cast<size_t>(kWindow));
    EXPECT_EQ(first.entries.back().name, "a" + std::to_string(10000 + kWindow - 1));
    EXPECT_EQ(sidecarTexts(), before) << "entries outside the window are not even looked at";

    // The window that holds them reads their sidecars, as a read of each would.
    const StorageResult last = backend_.list("acme", "big", false, "", kWindow, kWindow);
    ASSERT_EQ(last.entries.size(), 5u);
    EXPECT_EQ(last.entries[0].content_type, "text/x-late");
    // The texts are compared as a whole, so this shows that at least one sidecar was rewritten.
    // Together with the unchanged texts above it proves that the probe does respond when the
    // window reaches these files.
    EXPECT_NE(sidecarTexts(), before);
}

TEST_F(FilesystemBackendTest, AListingStopsOnceItIsNoLongerWanted) {
    fs::create_directories(tenantPath("many"));
    for (int i = 0; i < 5000; ++i) {
        writeFile(tenantPath("many/f" + std::to_string(i)), "");
    }
    int asked = 0;
    // The callback returns true when the listing is no longer wanted. The folder holds 5000 files,
    // yet it may be asked just once: after the first yes the listing has to give up, and it hands
    // back no partial result.
    const StorageResult stopped = backend_.list("acme", "many", false, "", 10, 0, [&asked] {
        ++asked;
        return true;
    });
    EXPECT_FALSE(stopped.success);
    EXPECT_EQ(stopped.error, "Listing stopped: its client has gone");
    EXPECT_EQ(asked, 1);
    EXPECT_TRUE(stopped.entries.empty());
    // Still wanted: the listing runs to its end.
    const StorageResult whole =
        backend_.list("acme", "many", false, "", 10, 0, [] { return false; });
    ASSERT_TRUE(whole.success) << whole.error;
    EXPECT_EQ(whole.entries.size(), 10u);
}

TEST_F(FilesystemBackendTest, ListOfAFileGivesItsStatEntryWhateverTheWindow) {
    ASSERT_TRUE(put("docs/a.txt", "abc", "text/x-custom").success);
    // Pattern, limit and offset would each rule the file out on their own: "*.none" does not
    // match, limit 0 asks for nothing and offset 5 lies past a single entry. They apply to the
    // contents of a folder and not to a path that is itself a file.
    const StorageResult r = backend_.list("acme", "docs/a.txt", false, "*.none", 0, 5);
    ASSERT_TRUE(r.success);
    ASSERT_EQ(r.entries.size(), 1u);
    EXPECT_EQ(r.entries[0].path, "docs/a.txt");
    EXPECT_EQ(r.entries[0].content_type, "text/x-custom");
    EXPECT_EQ(r.entries[0].checksum, sha256Hex("abc"));
}

TEST_F(FilesystemBackendTest, RemoveTakesTheSidecarAndRespectsRecursion) {
    ASSERT_TRUE(put("docs/a.txt", "1", "text/plain").success);
    ASSERT_TRUE(put("docs/b.txt", "2").success);
    // Without the recursive flag a folder is removed only when it is empty. The refusal leaves its
    // files alone, as the next removal relies on docs/a.txt still being there.
    EXPECT_EQ(backend_.remove("acme", "docs", false).error, "Directory not empty: docs");
    ASSERT_TRUE(backend_.remove("acme", "docs/a.txt", false).success);
    EXPECT_FALSE(fs::exists(tenantPath("docs/a.txt.meta")));
    EXPECT_EQ(backend_.remove("acme", "docs/a.txt", false).error, "Path not found: docs/a.txt");
    ASSERT_TRUE(backend_.remove("acme", "docs", true).success);
    EXPECT_FALSE(fs::exists(tenantPath("docs")));
    ASSERT_TRUE(backend_.mkdir("acme", "empty").success);
    EXPECT_TRUE(backend_.remove("acme", "empty", false).success);
    // An empty path names the tenant's own folder, so a recursive removal takes that folder too,
    // but nothing above it.
    ASSERT_TRUE(backend_.remove("acme", "", true).success);
    EXPECT_FALSE(fs::exists(base() + "/tenants/acme"));
    EXPECT_TRUE(fs::exists(base() + "/tenants"));
}

TEST_F(FilesystemBackendTest, MkdirOfExistingDirectoryOrFile) {
    StorageResult r = backend_.mkdir("acme", "x/y/z");
    ASSERT_TRUE(r.success);
    ASSERT_TRUE(r.entry);
    EXPECT_TRUE(r.entry->is_directory);
    EXPECT_EQ(r.entry->name, "z");
    EXPECT_NE(r.entry->created_at, TimePoint{});
    // Making a folder that exists already succeeds, but without an entry. That is how a caller can
    // tell a new folder from one that was there before.
    r = backend_.mkdir("acme", "x/y/z");
    EXPECT_TRUE(r.success);
    EXPECT_FALSE(r.entry);
    ASSERT_TRUE(put("f", "1").success);
    EXPECT_EQ(backend_.mkdir("acme", "f").error, "Path exists and is not a directory: f");
}

TEST_F(FilesystemBackendTest, MoveCarriesTheSidecarAndDropsAStaleOne) {
    ASSERT_TRUE(put("docs/a.txt", "A", "text/plain").success);
    ASSERT_TRUE(backend_.move("acme", "docs/a.txt", "archive/2024/a.txt").success);
    EXPECT_EQ(readFile(tenantPath("archive/2024/a.txt")), "A");
    EXPECT_TRUE(fs::exists(tenantPath("archive/2024/a.txt.meta")));
    EXPECT_FALSE(fs::exists(tenantPath("docs/a.txt.meta")));

    ASSERT_TRUE(put("plain.txt", "P").success);
    // The file moved here has no sidecar, while the one it replaces has. If the old sidecar
    // stayed, it would lie beside content it does not describe, so the move must remove it, and
    // the checksum below comes back empty.
    ASSERT_TRUE(backend_.move("acme", "plain.txt", "archive/2024/a.txt").success);
    EXPECT_FALSE(fs::exists(tenantPath("archive/2024/a.txt.meta")));
    const StorageResult r = backend_.stat("acme", "archive/2024/a.txt");
    EXPECT_EQ(r.entry->checksum, "");
    EXPECT_EQ(backend_.move("acme", "gone", "x").error, "Source path not found: gone");
}

TEST_F(FilesystemBackendTest, CopyReplacesFilesButNeverInsideADirectoryTree) {
    ASSERT_TRUE(put("src/a.txt", "A", "text/plain").success);
    ASSERT_TRUE(put("dst/a.txt", "old").success);
    // Copying a folder onto an existing one is refused and the two are not merged. A single file
    // may replace another, and a folder may be copied to a path that does not exist yet, whose
    // missing parents are then made.
    StorageResult r = backend_.copy("acme", "src", "dst");
    EXPECT_FALSE(r.success);
    EXPECT_FALSE(r.error.empty());

    ASSERT_TRUE(backend_.copy("acme", "src/a.txt", "dst/a.txt").success);
    EXPECT_EQ(readFile(tenantPath("dst/a.txt")), "A");
    EXPECT_TRUE(fs::exists(tenantPath("dst/a.txt.meta")));
    ASSERT_TRUE(put("plain.txt", "P").success);
    // As with a move, a source without a sidecar must take away the one at the target, which the
    // copy before this one had put there.
    ASSERT_TRUE(backend_.copy("acme", "plain.txt", "dst/a.txt").success);
    EXPECT_FALSE(fs::exists(tenantPath("dst/a.txt.meta")));
    EXPECT_TRUE(fs::exists(tenantPath("plain.txt")));

    ASSERT_TRUE(backend_.copy("acme", "src", "fresh/copy").success);
    EXPECT_EQ(readFile(tenantPath("fresh/copy/a.txt")), "A");
    EXPECT_TRUE(fs::exists(tenantPath("fresh/copy/a.txt.meta")));
    EXPECT_EQ(backend_.copy("acme", "gone", "x").error, "Source path not found: gone");
}

TEST_F(FilesystemBackendTest, CopyOfADirectoryIntoItselfIsRefused) {
    ASSERT_TRUE(put("src/a.txt", "A").success);
    const std::string before = treeListing(base());
    // In each pair the target lies inside the source or is the source itself. The empty path and
    // "/" both name the tenant's folder, which contains any target, so copying from there would
    // keep meeting its own output.
    for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
             {"src", "src/inner"}, {"src", "src"}, {"", "x"}, {"/", "src/y"}}) {
        SCOPED_TRACE(from + " -> " + to);
        EXPECT_FALSE(backend_.copy("acme", from, to).success);
    }
    EXPECT_EQ(treeListing(base()), before);
}

TEST_F(FilesystemBackendTest, UsageCountsFilesSidecarsAndAreas) {
    TenantUsage usage = backend_.getTenantUsage("acme");
    EXPECT_EQ(usage.storage_used_bytes, 0);
    EXPECT_EQ(usage.file_count, 0);
    // The four folders come with the tenant: artifacts, sessions, swarms and uploads. The tenant's
    // own folder is not counted.
    EXPECT_EQ(usage.directory_count, 4);

    ASSERT_TRUE(put("uploads/a.txt", "0123456789", "text/plain").success);
    // The sidecar's size is read from disk because its text is not fixed here. Its bytes count
    // towards usage and towards the uploads area, although it is not counted as a file.
    const int64_t sidecar = static_cast<int64_t>(fs::file_size(tenantPath("uploads/a.txt.meta")));
    usage = backend_.getTenantUsage("acme");
    EXPECT_EQ(usage.file_count, 1);  // as the listing shows it: the sidecar is no file
    EXPECT_EQ(usage.storage_used_bytes, 10 + sidecar);
    EXPECT_EQ(usage.upload_storage_bytes, 10 + sidecar);
    EXPECT_EQ(
        usage.swarm_storage_bytes + usage.artifact_storage_bytes + usage.session_storage_bytes, 0);
    EXPECT_EQ(usage.storage_quota_bytes, 0);

    // Measuring a tenant that does not exist gives zeros under its name, and deleting one
    // succeeds. Neither is treated as an error.
    const TenantUsage none = backend_.getTenantUsage("nobody");
    EXPECT_EQ(none.tenant_id, "nobody");
    EXPECT_EQ(none.storage_used_bytes + none.file_count + none.directory_count, 0);
    EXPECT_TRUE(backend_.deleteTenantDirectory("nobody"));
    EXPECT_EQ(backend_.calculateDirectorySize(base() + "/missing"), 0);
}

// Symbolic links whose targets are missing (an NFS client can leave them in a tenant's tree) are
// neither files nor directories: they add nothing, and the count goes on past them.
TEST_F(FilesystemBackendTest, DanglingLinksNeitherCountNorStopTheCount) {
    constexpr int kFiles = 40;
    constexpr int kLinks = 10;
    for (int i = 0; i < kFiles; ++i) {
        ASSERT_TRUE(put("mixed/f" + std::to_string(i), "12").success);
    }
    for (int i = 0; i < kLinks; ++i) {
        fs::create_symlink(base() + "/missing", tenantPath("mixed/l" + std::to_string(i)));
    }
    const TenantUsage usage = backend_.getTenantUsage("acme");
    EXPECT_EQ(usage.file_count, kFiles);
    // The tenant's four standard folders and "mixed". The ten links are in neither count, and the
    // 40 files hold two bytes each, so the usage is 80.
    EXPECT_EQ(usage.directory_count, 5);
    EXPECT_EQ(usage.storage_used_bytes, 2 * kFiles);
}

// Ids that are not one plain directory name would reach other tenants or the storage base.
TEST_F(FilesystemBackendTest, HostileTenantIdsNeverTouchTheTree) {
    ASSERT_TRUE(put("keep.txt", "k").success);
    fs::create_directories(base() + "/tenants/other");
    writeFile(base() + "/tenants/other/x", "x");
    const std::string before = treeListing(dir_.path());
    // The last id is built with an explicit length, because a plain literal would end at the NUL
    // byte and turn into the valid id "acme". "acme/" and "../tenants/acme" would both lead to an
    // existing tenant's folder if they were simply appended to the tenants directory.
    for (const std::string& id :
         {std::string(""), std::string("."), std::string(".."), std::string("acme/"),
          std::string("../tenants/acme"), std::string("a\\b"), std::string("acme\0x", 6)}) {
        SCOPED_TRACE(id);
        EXPECT_FALSE(backend_.deleteTenantDirectory(id));
        EXPECT_FALSE(backend_.createTenantDirectory(id));
        // For the empty id the tenant's folder would be the tenants directory itself, so this
        // call, if accepted, would remove every tenant at once.
        EXPECT_FALSE(backend_.remove(id, "", true).success);
        EXPECT_FALSE(backend_.write(id, "x", "y", "", {}).success);
        EXPECT_FALSE(backend_.read(id, "keep.txt", 0, -1).success);
        EXPECT_FALSE(backend_.list(id, "", true, "", 100, 0).success);
        EXPECT_FALSE(backend_.mkdir(id, "m").success);
        EXPECT_FALSE(backend_.move(id, "other", "moved").success);
        EXPECT_FALSE(backend_.copy(id, "other", "copied").success);
        EXPECT_EQ(backend_.getTenantUsage(id).storage_used_bytes, 0);
    }
    // Taken from the temporary directory and not just from the base, so that a folder made beside
    // the base would show up as well.
    EXPECT_EQ(treeListing(dir_.path()), before);
}

TEST_F(FilesystemBackendTest, HostilePathsStayInsideTheTenant) {
    fs::create_directories(base() + "/tenants/other");
    writeFile(base() + "/tenants/other/secret", "s");
    writeFile(base() + "/system/tenants.json", "[]");
    for (const char* path : {"../other/secret", "../../system/tenants.json", "/../../../etc/x",
                             "a/../../../other/secret", "./../other2"}) {
        SCOPED_TRACE(path);
        // A search from the end that may start no later than position 0 can match only at the
        // front, so this checks that the built path begins with the tenant's folder.
        EXPECT_EQ(backend_.buildPath("acme", path).rfind(base() + "/tenants/acme/", 0), 0u);
        // The write succeeds because ".." is dropped from the path: "../other/secret" ends up as
        // other/secret inside acme. The removal that follows clears the way for the next path and
        // must itself stay inside the tenant.
        ASSERT_TRUE(put(path, "mine").success);
        ASSERT_TRUE(backend_.remove("acme", path, true).success);
    }
    EXPECT_EQ(readFile(base() + "/tenants/other/secret"), "s");
    EXPECT_EQ(readFile(base() + "/system/tenants.json"), "[]");
}

// The operating system stops reading a path at a NUL byte, so "\0x" would name the tenant's root.
TEST_F(FilesystemBackendTest, PathsHoldingNulAreRefused) {
    ASSERT_TRUE(put("src/a.txt", "A").success);
    const std::string before = treeListing(base());
    // The explicit length keeps the leading NUL in the string; built from the bare literal it
    // would be empty, and the empty path is the valid name of the tenant's root.
    const std::string nul_path("\0x", 2);
    const std::string nul_below("src\0/../x", 10);
    EXPECT_FALSE(backend_.remove("acme", nul_path, true).success);
    EXPECT_FALSE(put(nul_below, "x").success);
    EXPECT_FALSE(backend_.copy("acme", "src", nul_below).success);
    EXPECT_FALSE(backend_.move("acme", nul_path, "y").success);
    EXPECT_FALSE(backend_.mkdir("acme", nul_below).success);
    EXPECT_FALSE(backend_.read("acme", nul_path, 0, -1).success);
    EXPECT_FALSE(backend_.stat("acme", nul_path).success);
    EXPECT_FALSE(backend_.list("acme", nul_path, true, "", 10, 0).success);
    EXPECT_EQ(treeListing(base()), before);
}

// Readers take no lock, so only whole-file replacement keeps them from seeing a torn file.
TEST_F(FilesystemBackendTest, ConcurrentReadersNeverSeeAHalfWrittenFile) {
    constexpr size_t kSize = 256 * 1024;
    ASSERT_TRUE(put("shared.bin", std::string(kSize, 'a'), "application/x-test").success);
    std::atomic<bool> done{false};
    std::atomic<int> torn{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 2; ++r) {
        readers.emplace_back([&] {
            while (!done) {
                const StorageResult result = backend_.read("acme", "shared.bin", 0, -1);
                // Every version of the file is one letter repeated to the same size, so any byte
                // that differs from the first means that two versions were mixed. The size is
                // tested before that, which also makes sure there is a first byte to look at.
                if (!result.success || result.data.size() != kSize ||
                    result.data.find_first_not_of(result.data[0]) != std::string::npos) {
                    ++torn;
                }
            }
        });
    }
    // Twenty-five rewrites, from "b" to "z", while both readers keep going. Each one gives a
    // different letter from the version before it.
    for (char c = 'b'; c <= 'z'; ++c) {
        ASSERT_TRUE(put("shared.bin", std::string(kSize, c), "application/x-test").success);
    }
    done = true;
    for (auto& t : readers) {
        t.join();
    }
    EXPECT_EQ(torn, 0);
}

// Writes go through temporary files beside their targets; a listing running meanwhile must neither
// show them nor fail when one is renamed away under it, and one that a crash left behind stays
// hidden as well.
TEST_F(FilesystemBackendTest, ListingsNeverShowOrTripOverWritesInFlight) {
    ASSERT_TRUE(put("docs/keep.txt", "k").success);
    std::atomic<bool> done{false};
    std::atomic<int> failed{0};
    std::atomic<int> foreign{0};
    std::thread lister([&] {
        while (!done) {
            const StorageResult r = backend_.list("acme", "docs", false, "", 1000, 0);
            // The thread only adds to counters and the test thread judges them after joining it.
            // An assertion in here would end this function and not the test.
            failed += r.success ? 0 : 1;
            for (const auto& e : r.entries) {
                foreign += (e.name == "keep.txt" || e.name == "busy.txt") ? 0 : 1;
            }
        }
    });
    int written = 0;
    for (int i = 0; i < 500; ++i) {
        // Successful writes are counted and not asserted one by one, because leaving the test here
        // would destroy a thread that has not been joined, and that ends the process.
        written += put("docs/busy.txt", std::string(4096, 'x'), "text/plain").success ? 1 : 0;
    }
    done = true;
    lister.join();
    EXPECT_EQ(written, 500);
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(foreign, 0);

    // A pending file as a crash would leave it. The backend started before it appeared, so nothing
    // has cleaned it up, and the listing itself has to hide it.
    writeFile(tenantPath(std::string("docs/") + kPendingFilePrefix + "0123456789abcdef"), "cut");
    EXPECT_EQ(listPaths("docs", true),
              (std::vector<std::string>{"docs/busy.txt", "docs/keep.txt"}));
}

// Tenants can make symbolic links in their folders (the folders are exported over NFS). Whatever
// such a link points at outside the tenant's own folder (a file or folder elsewhere, another
// tenant, a loop), no operation reads, writes, lists, counts or removes it through the link.
// Run twice: with the kernel's confined resolution (openat2), and with the component-by-component
// walk that kernels without it get.
class HostileLinksTest : public FilesystemBackendTest, public ::testing::WithParamInterface<bool> {
  protected:
    // The switch is not part of the fixture and outlives it, so it is set back here for the tests
    // that run later in the same process.
    void TearDown() override { setKernelResolutionEnabled(true); }
    void SetUp() override {
        // Set before the base fixture's SetUp, so that initializing the backend and creating the
        // tenant already run in the chosen mode.
        setKernelResolutionEnabled(GetParam());
        FilesystemBackendTest::SetUp();
        fs::create_directories(outside());
        writeFile(outside() + "/secret.txt", "secret");
        ASSERT_TRUE(backend_.createTenantDirectory("other"));
        writeFile(base() + "/tenants/other/o.txt", "other's");
        ASSERT_TRUE(put("docs/own.txt", "own").success);
        fs::create_symlink(outside() + "/secret.txt", tenantPath("to_file"));
        fs::create_symlink(outside(), tenantPath("to_dir"));
        // Three steps up from the tenant's folder, through tenants and base, reach the temporary
        // directory, where "outside" lies. This gives a relative way out beside the absolute
        // targets above.
        fs::create_symlink("../../../outside", tenantPath("climbing"));
        fs::create_symlink("../other", tenantPath("to_other"));
        fs::create_symlink("loop", tenantPath("loop"));
        fs::create_symlink(outside() + "/secret.txt", tenantPath("docs/own.txt.meta.link"));
        // The one link made here that stays inside the tenant. It is meant to be followed, while
        // the others must not be.
        fs::create_symlink("own.txt", tenantPath("docs/alias.txt"));
    }
    // Lies beside the base and not below it, so nothing the backend does for a tenant should ever
    // reach it.
    std::string outside() const { return dir_.path() + "/outside"; }
};

TEST_P(HostileLinksTest, NoOperationReachesThroughALinkOutOfTheTenant) {
    const std::string outside_before = treeListing(outside());
    const std::string other_before = treeListing(base() + "/tenants/other");
    struct Case {
        const char* name;
        std::function<StorageResult()> run;
    };
    const std::vector<Case> cases = {
        {"read link to file", [&] { return backend_.read("acme", "to_file", 0, -1); }},
        {"read below link to folder",
         [&] { return backend_.read("acme", "to_dir/secret.txt", 0, -1); }},
        {"read below climbing link",
         [&] { return backend_.read("acme", "climbing/secret.txt", 0, -1); }},
        {"read other tenant", [&] { return backend_.read("acme", "to_other/o.txt", 0, -1); }},
        {"read loop", [&] { return backend_.read("acme", "loop", 0, -1); }},
        {"stat link to file", [&] { return backend_.stat("acme", "to_file"); }},
        {"stat below link", [&] { return backend_.stat("acme", "to_dir/secret.txt"); }},
        {"list link to folder", [&] { return backend_.list("acme", "to_dir", false, "", 100, 0); }},
        {"list other tenant", [&] { return backend_.list("acme", "to_other", true, "", 100, 0); }},
        {"write below link", [&] { return put("to_dir/new.txt", "x"); }},
        {"write over other's", [&] { return put("to_other/o.txt", "x"); }},
        {"write below climbing link", [&] { return put("climbing/secret.txt", "x"); }},
        {"mkdir below link", [&] { return backend_.mkdir("acme", "to_dir/made"); }},
        {"remove below link", [&] { return backend_.remove("acme", "to_dir/secret.txt", true); }},
        {"remove other's", [&] { return backend_.remove("acme", "to_other/o.txt", false); }},
        {"copy from link", [&] { return backend_.copy("acme", "to_file", "copied.txt"); }},
        {"copy into link", [&] { return backend_.copy("acme", "docs/own.txt", "to_dir/c.txt"); }},
        {"move into link", [&] { return backend_.move("acme", "docs/own.txt", "to_dir/m.txt"); }},
        {"move from below link",
         [&] { return backend_.move("acme", "to_dir/secret.txt", "s.txt"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const StorageResult r = c.run();
        EXPECT_FALSE(r.success);
        // The data is checked as well as the success flag, since a call could report failure and
        // still hand over the bytes it had read.
        EXPECT_NE(r.data, "secret");
        EXPECT_NE(r.data, "other's");
    }
    EXPECT_EQ(treeListing(outside()), outside_before);
    EXPECT_EQ(readFile(outside() + "/secret.txt"), "secret");
    EXPECT_EQ(treeListing(base() + "/tenants/other"), other_before);
    EXPECT_EQ(readFile(base() + "/tenants/other/o.txt"), "other's");
    // The copy from to_file must not leave a file behind, neither one with the outside content nor
    // an empty one.
    EXPECT_FALSE(fs::exists(tenantPath("copied.txt")));
}

// Links leading out (to a file, a folder, another tenant), and loops, are left out of listings;
// a link that stays inside lists and reads as what it leads to. Usage counts each file once.
TEST_P(HostileLinksTest, ListingsLeaveLinksOutUnlessTheyStayInside) {
    EXPECT_EQ(listPaths("", false),
              (std::vector<std::string>{"artifacts", "docs", "sessions", "swarms", "uploads"}));
    EXPECT_EQ(listPaths("docs", true),
              (std::vector<std::string>{"docs/alias.txt", "docs/own.txt"}));
    const TenantUsage usage = backend_.getTenantUsage("acme");
    // Three bytes and one file: own.txt holds "own", and alias.txt, which leads to it, is listed
    // but adds nothing to the usage.
    EXPECT_EQ(usage.storage_used_bytes, 3);
    EXPECT_EQ(usage.file_count, 1);

    EXPECT_EQ(backend_.read("acme", "docs/alias.txt", 0, -1).data, "own");
    const StorageResult listed = backend_.list("acme", "docs/alias.txt", false, "", 10, 0);
    ASSERT_TRUE(listed.success) << listed.error;
    ASSERT_EQ(listed.entries.size(), 1u);
    EXPECT_EQ(listed.entries[0].size_bytes, 3);
    EXPECT_EQ(backend_.read("acme", "docs/own.txt", 0, -1).data, "own");
}

// A tenant's folder as an earlier build served it: links made inside it (a version pointer to a
// file, one to a folder, one that climbs with ".." and comes back) are followed by reads, stats,
// listings and writes; removing a link removes the link; links leading out stay refused.
TEST_P(HostileLinksTest, LinksThatStayInsideAreFollowed) {
    ASSERT_TRUE(put("v3/model.bin", "hello-v3", "application/x-model", {{"rev", "3"}}).success);
    fs::create_symlink("v3/model.bin", tenantPath("latest.bin"));
    fs::create_symlink("v3", tenantPath("current"));
    fs::create_symlink("../v3/model.bin", tenantPath("docs/back.bin"));
    // A chain that leaves a folder by ".." after following a link: from docs up to the root,
    // through current into v3, up to the root again, then latest.bin, which leads to v3/model.bin.
    // The ".." has to be taken from where the link led and not from its name.
    fs::create_symlink("../current/../latest.bin", tenantPath("docs/twice.bin"));
    fs::create_symlink("/etc/passwd", tenantPath("out"));
    fs::create_symlink("../other/o.txt", tenantPath("up"));

    for (const char* path :
         {"latest.bin", "current/model.bin", "docs/back.bin", "docs/twice.bin"}) {
        SCOPED_TRACE(path);
        const StorageResult read = backend_.read("acme", path, 0, -1);
        ASSERT_TRUE(read.success) << read.error;
        EXPECT_EQ(read.data, "hello-v3");
        // Type and metadata come from the sidecar beside the file a link leads to, since the links
        // have no sidecars of their own.
        EXPECT_EQ(read.entry->content_type, "application/x-model");
        EXPECT_EQ(read.entry->metadata, (StorageBackend::Metadata{{"rev", "3"}}));
        const StorageResult stat = backend_.stat("acme", path);
        ASSERT_TRUE(stat.success) << stat.error;
        EXPECT_EQ(stat.entry->size_bytes, 8);
        EXPECT_EQ(backend_.openForRead("acme", path, {}).success, true);
    }
    const StorageResult folder = backend_.stat("acme", "current");
    ASSERT_TRUE(folder.success) << folder.error;
    EXPECT_TRUE(folder.entry->is_directory);

    const StorageResult top = backend_.list("acme", "", false, "", 100, 0);
    ASSERT_TRUE(top.success) << top.error;
    std::map<std::string, FileEntry> by_name;
    for (const FileEntry& e : top.entries) {
        // Indexing by name lets the checks below ask for presence and content separately, whatever
        // the order. The count is asserted first because looking up a missing name with [] would
        // insert an empty entry.
        by_name[e.name] = e;
    }
    EXPECT_EQ(by_name.count("out"), 0u);
    EXPECT_EQ(by_name.count("up"), 0u);
    EXPECT_EQ(by_name.count("to_file"), 0u);
    ASSERT_EQ(by_name.count("latest.bin"), 1u);
    EXPECT_EQ(by_name["latest.bin"].size_bytes, 8);
    EXPECT_FALSE(by_name["latest.bin"].is_directory);
    EXPECT_EQ(by_name["latest.bin"].content_type, "application/x-model");
    ASSERT_EQ(by_name.count("current"), 1u);
    EXPECT_TRUE(by_name["current"].is_directory);
    EXPECT_EQ(listPaths("current", false), (std::vector<std::string>{"current/model.bin"}));
    // A recursive listing shows a link to a folder but does not enter it.
    const std::vector<std::string> all = listPaths("", true);
    // The file must appear once under its real path and not again under the link, so a link to a
    // folder further up could not make the walk repeat itself.
    EXPECT_EQ(std::count(all.begin(), all.end(), "current/model.bin"), 0);
    EXPECT_EQ(std::count(all.begin(), all.end(), "v3/model.bin"), 1);

    // The third path goes through a link that stays inside and then climbs out with "..", so a
    // check of the link alone would not be enough.
    for (const char* path : {"out", "up", "current/../../other/o.txt"}) {
        SCOPED_TRACE(path);
        EXPECT_FALSE(backend_.read("acme", path, 0, -1).success);
        EXPECT_FALSE(backend_.stat("acme", path).success);
    }

    // A write through a link replaces what it leads to; the link stays a link.
    ASSERT_TRUE(put("latest.bin", "hello-v4").success);
    EXPECT_TRUE(fs::is_symlink(tenantPath("latest.bin")));
    EXPECT_EQ(readFile(tenantPath("v3/model.bin")), "hello-v4");
    ASSERT_TRUE(put("current/new.txt", "n").success);
    EXPECT_EQ(readFile(tenantPath("v3/new.txt")), "n");
    EXPECT_FALSE(put("out", "x").success);
    EXPECT_FALSE(put("up", "x").success);
    EXPECT_EQ(readFile(base() + "/tenants/other/o.txt"), "other's");

    // Removing a link removes the link, never its target.
    ASSERT_TRUE(backend_.remove("acme", "latest.bin", false).success);
    // Asks about the link itself. A plain existence check would follow it and answer for the
    // target instead.
    EXPECT_FALSE(fs::exists(fs::symlink_status(tenantPath("latest.bin"))));
    EXPECT_EQ(readFile(tenantPath("v3/model.bin")), "hello-v4");
    // The recursive flag must not carry the removal through the link: v3 and its files stay, and
    // just the name "current" goes.
    ASSERT_TRUE(backend_.remove("acme", "current", true).success);
    EXPECT_TRUE(fs::is_directory(tenantPath("v3")));
}

TEST_P(HostileLinksTest, RemovingALinkRemovesTheLinkOnly) {
    for (const char* link : {"to_dir", "to_file", "to_other", "loop"}) {
        SCOPED_TRACE(link);
        // Recursive on purpose, because for a link to a folder this is the call that would empty
        // the folder if the link were followed. The loop leads nowhere, so removing it also shows
        // that the target is not needed.
        const StorageResult r = backend_.remove("acme", link, true);
        EXPECT_TRUE(r.success) << r.error;
        EXPECT_FALSE(fs::exists(fs::symlink_status(tenantPath(link))));
    }
    EXPECT_EQ(readFile(outside() + "/secret.txt"), "secret");
    EXPECT_EQ(readFile(base() + "/tenants/other/o.txt"), "other's");
}

TEST_P(HostileLinksTest, ACopiedFolderKeepsItsLinksAsLinks) {
    fs::create_symlink(outside() + "/secret.txt", tenantPath("docs/leak"));
    ASSERT_TRUE(backend_.copy("acme", "docs", "docs2").success);
    // The copy must hold a link again. Copying what the link leads to would bring outside content
    // into the tenant as an ordinary file, which could then be read.
    EXPECT_TRUE(fs::is_symlink(tenantPath("docs2/leak")));
    EXPECT_FALSE(backend_.read("acme", "docs2/leak", 0, -1).success);
    EXPECT_EQ(readFile(tenantPath("docs2/own.txt")), "own");
}

// FIFOs, sockets, dangling links and link loops made in a tenant's folder: listings leave them
// out instead of failing, reads answer them as missing (a FIFO read used to answer empty data),
// and no error text carries a path of the server.
TEST_P(HostileLinksTest, EntriesThatAreNeitherFilesNorFoldersAreLeftOutAndNameNoServerPath) {
    // A FIFO that nobody writes to blocks a plain open for reading, so a backend that opened it
    // like a file could hang here and not just give a wrong answer.
    ASSERT_EQ(::mkfifo(tenantPath("docs/fifo").c_str(), 0600), 0);
    const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string sock_path = tenantPath("docs/sock");
    // The address has a fixed and short field for the path. The strict comparison leaves room for
    // the terminating NUL that the copy below adds.
    ASSERT_LT(sock_path.size(), sizeof(address.sun_path));
    std::strcpy(address.sun_path, sock_path.c_str());
    ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    fs::create_symlink("missing-target", tenantPath("docs/dangling"));
    // Two links that name each other, a loop over two steps, in addition to the link in the
    // fixture that names itself.
    fs::create_symlink("ping", tenantPath("docs/pong"));
    fs::create_symlink("pong", tenantPath("docs/ping"));

    EXPECT_EQ(listPaths("docs", false),
              (std::vector<std::string>{"docs/alias.txt", "docs/own.txt"}));
    // In a recursive listing all folders come first and the files of docs follow, so the entries
    // of docs do not stand directly after it.
    EXPECT_EQ(listPaths("", true),
              (std::vector<std::string>{"artifacts", "docs", "sessions", "swarms", "uploads",
                                        "docs/alias.txt", "docs/own.txt"}));
    const TenantUsage usage = backend_.getTenantUsage("acme");
    EXPECT_EQ(usage.file_count, 1);

    for (const char* name : {"fifo", "sock", "dangling", "pong", "loop"}) {
        const std::string path = name == std::string("loop") ? "loop" : std::string("docs/") + name;
        SCOPED_TRACE(path);
        const StorageResult read = backend_.read("acme", path, 0, -1);
        EXPECT_EQ(read.error, "File not found: " + path);
        EXPECT_EQ(backend_.stat("acme", path).error, "Path not found: " + path);
        const std::vector<StorageResult> others = {
            backend_.list("acme", path, false, "", 10, 0),
            backend_.read("acme", path + "/below", 0, -1),
            put(path + "/below", "x"),
            backend_.mkdir("acme", path + "/below"),
            backend_.copy("acme", path, "copied"),
            backend_.move("acme", "docs/own.txt", path + "/below"),
        };
        for (const StorageResult& r : others) {
            EXPECT_FALSE(r.success);
            // The base lies inside the temporary directory, so the second search covers the first;
            // having both makes a failure say more clearly which path was given away.
            EXPECT_EQ(r.error.find(base()), std::string::npos) << r.error;
            EXPECT_EQ(r.error.find(dir_.path()), std::string::npos) << r.error;
        }
    }
    // Writing onto one replaces the entry itself, inside the tenant's folder.
    ASSERT_TRUE(put("docs/fifo", "now a file").success);
    EXPECT_EQ(backend_.read("acme", "docs/fifo", 0, -1).data, "now a file");
    ::close(sock);
}

// The check-then-act race: a tenant swaps folder "d" with a link "dx" that leads outside, over and
// over, while writes, removals, listings, moves, copies and mkdirs run under "d". Every one of
// them resolves "d" once, below the tenant's folder, so nothing outside is ever written, removed
// or shown.
TEST_P(HostileLinksTest, ASwappedFolderNeverLeadsAnOperationOutside) {
    constexpr int kWorkers = 4;
    constexpr int kRounds = 40;  // of 13 operations per worker: about a second
    // The folder outside gets a "deep" of its own, so that d/deep is a valid name on both sides of
    // the swap and a removal or copy that went astray would find something there.
    fs::create_directories(outside() + "/deep");
    writeFile(outside() + "/deep/outside-only.txt", "keep me");
    ASSERT_TRUE(put("d/seed.txt", "seed", "text/plain").success);
    fs::create_symlink("../../../outside", tenantPath("dx"));
    ASSERT_EQ(readFile(tenantPath("dx/secret.txt")), "secret");  // the link does lead outside
    const std::string outside_before = treeListing(outside());

    std::atomic<long> succeeded{0};
    std::atomic<long> shown_outside{0};
    std::vector<std::thread> workers;
    {
        // Swapping goes on for as long as this object lives. The workers are joined before it is
        // stopped, so their operations run while the swaps are under way.
        testing::FolderSwapper swapper(tenantPath("d"), tenantPath("dx"));
        for (int w = 0; w < kWorkers; ++w) {
            // The worker number is captured by value because the loop changes it while the threads
            // start. Everything else is shared by reference and outlives the threads, which are
            // joined below.
            workers.emplace_back([&, w] {
                const std::string mine = "d/w" + std::to_string(w);
                for (int i = 0; i < kRounds; ++i) {
                    // Single results are not judged, since an operation may rightly fail while "d"
                    // is the link. Over the whole run some must succeed, or the test would prove
                    // nothing.
                    std::vector<StorageResult> results;
                    results.push_back(put(mine + ".txt", "data", "text/plain"));
                    results.push_back(put("d/deep/w" + std::to_string(w), "x"));
                    results.push_back(backend_.copy("acme", mine + ".txt", mine + ".copy"));
                    results.push_back(backend_.move("acme", mine + ".copy", mine + ".moved"));
                    results.push_back(backend_.mkdir("acme", mine + "-dir/sub"));
                    results.push_back(backend_.copy("acme", "d/deep", mine + "-tree"));
                    results.push_back(backend_.remove("acme", mine + ".moved", false));
                    // The tenant never writes d/secret.txt; this name exists only outside. The
                    // removal, and the read further down, would have an effect only if "d" were
                    // followed out of the tenant.
                    results.push_back(backend_.remove("acme", "d/secret.txt", false));
                    results.push_back(backend_.remove("acme", "d/deep", true));
                    results.push_back(backend_.remove("acme", mine + "-tree", true));
                    results.push_back(backend_.read("acme", "d/secret.txt", 0, -1));
                    results.push_back(backend_.list("acme", "d", i % 2 == 0, "", 1000, 0));
                    results.push_back(backend_.list("acme", "", true, "", 100000, 0));
                    for (const StorageResult& r : results) {
                        succeeded += r.success ? 1 : 0;
                        // Leaks are counted in two forms, the outside file's content and the names
                        // of outside files in a listing. The counters are atomic because all the
                        // workers add to them.
                        shown_outside += r.data == "secret" ? 1 : 0;
                        for (const FileEntry& e : r.entries) {
                            shown_outside +=
                                e.name == "secret.txt" || e.name == "outside-only.txt" ? 1 : 0;
                        }
                    }
                }
            });
        }
        for (auto& worker : workers) {
            worker.join();
        }
        // Requires that at least one swap took place; without any, the workers would have met an
        // ordinary folder all along.
        EXPECT_GT(swapper.stop(), 0);
    }
    EXPECT_GT(succeeded.load(), 0);
    EXPECT_EQ(shown_outside.load(), 0);
    EXPECT_EQ(treeListing(outside()), outside_before);
    EXPECT_EQ(readFile(outside() + "/secret.txt"), "secret");
    EXPECT_EQ(readFile(outside() + "/deep/outside-only.txt"), "keep me");
}

INSTANTIATE_TEST_SUITE_P(KernelAndWalk, HostileLinksTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             // The parameter is the value given to the resolution switch, so the
                             // suffix tells from a failing test's name which way of resolving
                             // paths was in use.
                             return info.param ? "Openat2" : "ComponentWalk";
                         });

// A crash between the two renames of a rewrite (kill -9, power loss) leaves the new data beside
// the old sidecar. Even when both writes had the same size, the old sidecar's type, metadata and
// checksum are not served as the new data's; a sidecar that still describes its file's bytes
// (the same content restored by other means, a copy) is.
TEST_F(FilesystemBackendTest, SidecarOfAnotherWriteIsIgnoredEvenAtTheSameSize) {
    ASSERT_TRUE(put("a.bin", "abc", "text/x-first", {{"k", "v"}}).success);
    // The interrupted rewrite's data, renamed into place as the backend does (a new file).
    writeFile(tenantPath("a.bin.new"), "xyz");
    // The rename puts another file in place under the old name, with the same size of three bytes.
    // Size alone therefore cannot tell that the sidecar belongs to the earlier content.
    fs::rename(tenantPath("a.bin.new"), tenantPath("a.bin"));
    // The second read asks for a single byte, and even then the sidecar has to be checked against
    // the file as a whole. The results are copied into the list, so the references into them hold
    // for the loop.
    for (const StorageResult& r :
         {backend_.read("acme", "a.bin", 0, -1), backend_.read("acme", "a.bin", 1, 1),
          backend_.stat("acme", "a.bin"), backend_.list("acme", "a.bin", false, "", 1, 0)}) {
        ASSERT_TRUE(r.success) << r.error;
        // Read and stat fill the single entry, while a listing puts it into the list of entries.
        // This picks whichever is there, and at() throws if neither is.
        const FileEntry& e = r.entry ? *r.entry : r.entries.at(0);
        EXPECT_EQ(e.content_type, "application/octet-stream");
        EXPECT_EQ(e.checksum, "");
        EXPECT_TRUE(e.metadata.empty());
    }

    // The old bytes restored by other means: the sidecar describes them again, and from then on
    // names the restored file, so later reads need not hash it.
    const json written = json::parse(readFile(tenantPath("a.bin.meta")));
    writeFile(tenantPath("a.bin.new"), "abc");
    fs::rename(tenantPath("a.bin.new"), tenantPath("a.bin"));
    EXPECT_EQ(backend_.stat("acme", "a.bin").entry->content_type, "text/x-first");
    const json remembered = json::parse(readFile(tenantPath("a.bin.meta")));
    // The stat above found that the content matches the recorded checksum and rewrote the identity
    // for the restored file. The rest of the sidecar has to survive that update, as the metadata
    // shows.
    EXPECT_NE(remembered["file_identity"], written["file_identity"]);
    EXPECT_EQ(remembered["metadata"], written["metadata"]);
    EXPECT_EQ(backend_.read("acme", "a.bin", 0, -1).entry->checksum, sha256Hex("abc"));
    ASSERT_TRUE(backend_.copy("acme", "a.bin", "b.bin").success);
    const StorageResult copied = backend_.read("acme", "b.bin", 0, -1);
    EXPECT_EQ(copied.entry->content_type, "text/x-first");
    EXPECT_EQ(copied.entry->checksum, sha256Hex("abc"));
}

// Walks hold one descriptor per level and stop at kMaxWalkDepth. The API makes nothing deeper, and
// a deeper tree made by other means fails the usage measurement (so the quota check refuses)
// instead of hiding the bytes below from it.
TEST_F(FilesystemBackendTest, TreesDeeperThanAWalkGoAreRefusedAndNeverUndercounted) {
    std::string deep;
    for (int i = 0; i < kMaxWalkDepth; ++i) {
        deep += "d/";
    }
    // The path has 256 folders and then a file, which is one level too many. Searching from
    // position 0 backwards checks that the message starts with this text.
    EXPECT_EQ(put(deep + "f", "x").error.rfind("Folder tree deeper than 256 levels", 0), 0u);
    EXPECT_FALSE(backend_.mkdir("acme", deep + "d").success);
    // Cutting two characters takes off one "d/", which leaves 255 folders and the file as the
    // deepest path accepted here.
    ASSERT_TRUE(put(deep.substr(0, deep.size() - 2) + "f", "x").success);
    EXPECT_EQ(backend_.getTenantUsage("acme").storage_used_bytes, 1);

    fs::create_directories(tenantPath(deep + "d"));  // by other means
    writeFile(tenantPath(deep + "d/hidden"), "bytes");
    // Measuring must fail and not return a figure that is too low. The walk cannot see the five
    // bytes in "hidden", and a total without them would look like an ordinary result.
    EXPECT_THROW(backend_.getTenantUsage("acme"), std::runtime_error);
    // Removal has to cope with a tree deeper than the measurement does, for otherwise such a tree
    // could not be cleared and the tenant's usage would stay unknown.
    EXPECT_TRUE(backend_.remove("acme", "d", true).success);
    EXPECT_EQ(backend_.getTenantUsage("acme").storage_used_bytes, 0);
}

// A crash between replacing a file and replacing its sidecar leaves a sidecar that describes the
// previous content; it must not be served as the truth about the new one.
TEST_F(FilesystemBackendTest, SidecarRecordingAnotherSizeIsIgnored) {
    ASSERT_TRUE(put("a.csv", "abc", "text/csv", {{"k", "v"}}).success);
    writeFile(tenantPath("a.csv"), "abcdef");  // the data replaced, the sidecar not
    for (const StorageResult& r :
         {backend_.read("acme", "a.csv", 0, -1), backend_.stat("acme", "a.csv")}) {
        ASSERT_TRUE(r.success) << r.error;
        // The size comes from the file, 6, and not from the sidecar, which still says 3. This
        // mismatch is enough to set the whole sidecar aside, metadata included.
        EXPECT_EQ(r.entry->size_bytes, 6);
        EXPECT_EQ(r.entry->checksum, "");
        EXPECT_TRUE(r.entry->metadata.empty());
    }
    // A sidecar that agrees with its file is still merged.
    ASSERT_TRUE(put("b.csv", "abc", "text/csv").success);
    EXPECT_EQ(backend_.stat("acme", "b.csv").entry->content_type, "text/csv");
}

TEST_F(FilesystemBackendTest, StartRemovesTemporaryFilesLeftByACrash) {
    ASSERT_TRUE(put("docs/kept.txt", "kept").success);
    // One leftover in a folder, one in the tenant's root and one in the system area outside any
    // tenant, so the cleanup at the start has to cover the whole base.
    const std::string leftovers[] = {
        tenantPath(std::string("docs/") + kPendingFilePrefix + "0123456789abcdef"),
        tenantPath(std::string(kPendingFilePrefix) + "deadbeefdeadbeef"),
        base() + "/system/" + kPendingFilePrefix + "feedfacefeedface",
    };
    for (const auto& path : leftovers) {
        writeFile(path, "half-written");
    }
    // Usage counts pending files although listings hide them: kept.txt and the two leftovers
    // inside the tenant. The third lies in the system area and does not belong to acme.
    EXPECT_EQ(backend_.getTenantUsage("acme").file_count, 3);

    FilesystemBackend restarted;
    StorageServiceConfig config;
    config.base_path = base();
    ASSERT_TRUE(restarted.initialize(config));
    for (const auto& path : leftovers) {
        EXPECT_FALSE(fs::exists(path)) << path;
    }
    EXPECT_EQ(readFile(tenantPath("docs/kept.txt")), "kept");
    // Just the four bytes of "kept" remain, so the removed files no longer weigh on the tenant's
    // usage.
    EXPECT_EQ(restarted.getTenantUsage("acme").storage_used_bytes, 4);
}

// Names made on disk by other means need not be UTF-8; the backend lists and measures them.
TEST_F(FilesystemBackendTest, NamesThatAreNotUtf8AreListedAndCounted) {
    writeFile(tenantPath("x\xff\xfe.txt"), "12");
    const StorageResult r = backend_.list("acme", "", false, "", 100, 0);
    ASSERT_TRUE(r.success) << r.error;
    // Folders come first and this is the tenant's only file, so it is the last entry. Its bytes
    // must come back unchanged, neither replaced nor escaped.
    EXPECT_EQ(r.entries.back().name, "x\xff\xfe.txt");
    EXPECT_EQ(backend_.getTenantUsage("acme").storage_used_bytes, 2);
}

// A file of secrets is never readable by others, not even between its creation and its rename.
TEST(AtomicFileTest, PrivateFilesAreCreatedOwnerOnly) {
    TempDir dir;
    // With the mask cleared, the permissions on disk are exactly those asked for when the file was
    // created. An ordinary mask might remove the bits for others and hide a mode that is too open.
    const mode_t saved = ::umask(0);
    PendingFile pending;
    std::string error;
    const bool prepared =
        pending.prepare(dir.path() + "/keys.json", "{}", false, &error, kPrivateFileMode);
    std::vector<fs::perms> seen;
    // Looks between prepare and commit, when the content stands under a temporary name. Exactly
    // one entry is expected, with the same owner-only permissions the finished file must have.
    for (const auto& entry : fs::directory_iterator(dir.path())) {
        seen.push_back(entry.status().permissions());
    }
    const bool committed = prepared && pending.commit(&error);
    ASSERT_TRUE(replaceFileAtomically(dir.path() + "/shared", "x", false, &error));
    ::umask(saved);
    ASSERT_TRUE(committed) << error;
    EXPECT_EQ(seen, std::vector<fs::perms>{fs::perms::owner_read | fs::perms::owner_write});
    EXPECT_EQ(fs::status(dir.path() + "/keys.json").permissions(),
              fs::perms::owner_read | fs::perms::owner_write);
    // The counterpart: without the private mode a file is readable by others, so the strict
    // permissions above come from the mode passed in and not from the surroundings.
    EXPECT_EQ(fs::status(dir.path() + "/shared").permissions() & fs::perms::others_read,
              fs::perms::others_read);
}

// Takes every descriptor the process may still open (its soft limit lowered to a little above
// what is open now) and gives them back, and the limit, when destroyed.
class AllDescriptorsTaken {
  public:
    // Opens one descriptor, lowers the soft limit to a little above its number and then duplicates
    // it until the system refuses. When a step before that fails, it returns early with lowered_
    // false, and ok() tells the caller that nothing was exhausted.
    AllDescriptorsTaken() {
        if (getrlimit(RLIMIT_NOFILE, &saved_) != 0) {
            return;
        }
        const int source = open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (source < 0) {
            return;
        }
        taken_.push_back(source);
        rlimit lowered = saved_;
        // The limit is one more than the highest number allowed. If source is 10, the limit is 26,
        // so duplicates can take numbers up to 25, at most 15 of them; without the lower limit the
        // loop might have to open a great many.
        lowered.rlim_cur = static_cast<rlim_t>(source) + kHeadroom;
        if (setrlimit(RLIMIT_NOFILE, &lowered) != 0) {
            return;
        }
        lowered_ = true;
        for (int fd = dup(source); fd >= 0; fd = dup(source)) {
            taken_.push_back(fd);
        }
    }
    // Gives back the descriptors that were taken and restores the limit only if it was changed. It
    // must run before anything else in the test needs to open a file.
    ~AllDescriptorsTaken() {
        for (int fd : taken_) {
            close(fd);
        }
        if (lowered_) {
            setrlimit(RLIMIT_NOFILE, &saved_);
        }
    }
    // Requires a duplicate besides the source. If none could be made, the refusal would not show
    // that it was the lowered limit that had been reached.
    bool ok() const { return lowered_ && taken_.size() > 1; }

  private:
    static constexpr int kHeadroom = 16;
    rlimit saved_{};
    bool lowered_ = false;
    std::vector<int> taken_;
};

TEST_F(FilesystemBackendTest, RunningOutOfDescriptorsIsReportedAsSuchNeverAsAMissingPath) {
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizers probe memory through a pipe of their own, which a process without a free
    // descriptor cannot make: only the plain build can run out of descriptors.
    GTEST_SKIP() << "a sanitized process cannot run out of descriptors";
#endif
    ASSERT_TRUE(put("docs/a.txt", "abc").success);
    std::vector<StorageResult> results;
    bool exhausted = false;
    {
        // While this object lives no descriptor is free, so the block just collects results. They
        // are checked after it has gone, when reporting a failure can open files again.
        AllDescriptorsTaken taken;
        exhausted = taken.ok();
        if (exhausted) {
            results.push_back(backend_.read("acme", "docs/a.txt", 0, -1));
            results.push_back(backend_.stat("acme", "docs/a.txt"));
            results.push_back(backend_.list("acme", "docs", false, "", 100, 0));
            results.push_back(put("docs/b.txt", "x"));
        }
    }
    ASSERT_TRUE(exhausted);
    for (const StorageResult& result : results) {
        EXPECT_FALSE(result.success);
        // The file docs/a.txt does exist, so answering "not found" would be false and could lead a
        // caller to write it anew. All four calls must give this same text.
        EXPECT_EQ(result.error, "Too many open files: no file descriptor left");
    }
    // With descriptors back, the same operations succeed.
    EXPECT_TRUE(backend_.read("acme", "docs/a.txt", 0, -1).success);
}

}  // namespace
}  // namespace korvax::data
