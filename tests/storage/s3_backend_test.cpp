/*
 * Checks the S3 storage backend from the requests it sends to the results it hands back. Tests on
 * the S3BackendTest fixture share a pattern: SetUp starts a server with an empty bucket and
 * initializes a backend on it, the test stores objects through put() or write(), then looks at
 * them through read, list, stat and usage calls. The S3BackendStart tests cover initialize()
 * alone, with no server behind it. Where the exact header lines matter, RecordingStore takes the
 * server's place and keeps the raw request heads. Keys sit under the tenant id, so several tests
 * use neighbours such as "acme2" or "docs2" to show that a shared prefix is not enough to match.
 */
#include "storage/s3_backend.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <limits>
#include <regex>
#include <thread>

#include "capped_memory_limit.h"
#include "kq_test/invisible_characters.h"
#include "s3rver_server.h"
#include "storage/atomic_file.h"
#include "storage/checksum.h"

namespace korvax::data {
namespace {

using korvax::test::S3rverServer;

// The range test at the end spells this name out in the request line it expects, so the two have
// to change together.
constexpr char kBucket[] = "kq-test-bucket";

// Keeps the order of the listing. Tests that compare the outcome directly therefore also check
// that entries come in key order.
std::vector<std::string> paths(const StorageResult& result) {
    std::vector<std::string> out;
    for (const auto& entry : result.entries) {
        out.push_back(entry.path);
    }
    return out;
}

// The access key is a parameter so that a test can present one the server does not know; the other
// credentials stay the same.
StorageServiceConfig configFor(const std::string& endpoint, const std::string& access_key) {
    StorageServiceConfig config;
    config.backend = StorageBackendType::S3;
    config.s3.endpoint = endpoint;
    config.s3.bucket = kBucket;
    config.s3.access_key = access_key;
    // The logging test searches the captured output for this text, so it must be something that
    // could not turn up there by chance.
    config.s3.secret_key = "not-a-real-secret-0123";
    config.s3.region = "";
    return config;
}

// Starts an S3-compatible server with one empty bucket for each test, and a backend on it.
class S3BackendTest : public ::testing::Test {
  protected:
    // A fatal failure here makes GoogleTest skip the test body, so no test runs against a server
    // or a backend that did not start.
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(server_.start(kBucket, &error)) << error;
        // A successful initialize() prints a line on stdout; it is captured and dropped to keep
        // the test log readable.
        testing::internal::CaptureStdout();
        ASSERT_TRUE(backend_.initialize(configFor(server_.endpoint(), S3rverServer::kAccessKey)));
        testing::internal::GetCapturedStdout();
    }

    // A failed assertion here leaves only put(), not the calling test, which runs on without the
    // object; the path in the message tells which write it was.
    void put(const std::string& path, const std::string& data, const std::string& tenant = "acme") {
        const auto result = backend_.write(tenant, path, data, "", {});
        ASSERT_TRUE(result.success) << path << ": " << result.error;
    }

    // Declared before the backend so that it is destroyed after it: members go in reverse order of
    // declaration.
    S3rverServer server_;
    S3Backend backend_;
};

// A default configuration has no bucket. Comparing the whole of stderr also shows that the refusal
// is the one line logged.
TEST(S3BackendStart, RefusesToStartWithoutABucket) {
    S3Backend backend;
    StorageServiceConfig config;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(backend.initialize(config));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[StorageService] S3 bucket not configured\n");
}

// The endpoint is the address of a peer: one holding an invisible character (or a blank or a
// control) is refused by name, and the backend does not start.
TEST(S3BackendStart, RefusesAnEndpointWithAnInvisibleCharacter) {
    // Each character gets a backend of its own, so no refusal can depend on an earlier one.
    for (const kq_test::InvisibleCharacter& c : kq_test::invisibleCharacters()) {
        SCOPED_TRACE(c.name);
        S3Backend backend;
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        EXPECT_FALSE(backend.initialize(configFor("http://127.0.0.1:9" + c.utf8, "AKID")));
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "[StorageService] S3 endpoint URL must not hold control characters, blanks or "
                  "invisible characters (" +
                      c.name + ")\n");
        // The line that announces an initialized backend must not appear after a refusal.
        EXPECT_EQ(out, "");
    }
}

// With an empty endpoint the backend falls back to the public AWS address, which the logged line
// must show together with the bucket.
TEST(S3BackendStart, LogsThePublicEndpointAndBucketButNeverTheSecret) {
    S3Backend backend;
    StorageServiceConfig config = configFor("", "AKID");
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_TRUE(backend.initialize(config));
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(out, "[StorageService] S3 backend initialized: https://s3.amazonaws.com/" +
                       std::string(kBucket) + "\n");
    EXPECT_EQ((out + err).find(config.s3.secret_key), std::string::npos);
    // No request is made for paths.
    EXPECT_EQ(backend.getAbsolutePath("acme", "/docs/a.txt"),
              "s3://" + std::string(kBucket) + "/acme/docs/a.txt");
    // An empty path gives the tenant's own prefix with its closing slash, while the leading slash
    // of "/docs/a.txt" above is not doubled.
    EXPECT_EQ(backend.getAbsolutePath("acme", ""), "s3://" + std::string(kBucket) + "/acme/");
}

// A write from a file sends the object from the file piece by piece: the writer's memory
// account, far smaller than the file, is never passed, and the object is the file's bytes.
TEST_F(S3BackendTest, WritesFromAFileSendItWithoutReadingItWhole) {
    constexpr size_t kMiB = 1024 * 1024;
    const std::string data = [] {
        std::string bytes(24 * kMiB, '\0');
        // The letters repeat every 23 bytes, a period that does not divide any power of two. A
        // piece sent twice or out of place at such a boundary therefore changes the content: the
        // byte at 1 MiB is 'g' (1048576 % 23 = 6), not 'a' as at the start.
        for (size_t i = 0; i < bytes.size(); ++i) {
            bytes[i] = static_cast<char>('a' + i % 23);
        }
        return bytes;
    }();
    // The sizes are chosen to lie well apart: 24 MiB of data, an account of 8 MiB and an expected
    // peak under 4 MiB. Holding the object whole could not fit either limit.
    const AccountedWrite write =
        writeFromFileWithin(backend_, "acme", "big/object.bin", data, 8 * kMiB, {{"owner", "x"}});
    // A fatal failure inside a helper ends only the helper. The wrapper ends the test as well,
    // before the next line dereferences the entry of a write that may have failed.
    ASSERT_NO_FATAL_FAILURE(expectStoredHoldingLess(write, data, static_cast<int64_t>(4 * kMiB)));
    EXPECT_EQ(write.result.entry->metadata.at("owner"), "x");
    const auto read = backend_.read("acme", "big/object.bin", 0, -1);
    ASSERT_TRUE(read.success) << read.error;
    // Compared inside EXPECT_TRUE, because EXPECT_EQ would print both 24 MiB strings on a
    // mismatch.
    EXPECT_TRUE(read.data == data);
}

// A download fetches the object into the spool's file as it comes: the reader's memory account,
// far smaller than the object, is never passed, and the file holds the object's bytes. The
// spool's room is asked as the bytes come, and a download without a spool is left to read.
TEST_F(S3BackendTest, DownloadsWaitInTheSpoolsFileNotInMemory) {
    constexpr size_t kMiB = 1024 * 1024;
    std::string data(24 * kMiB, '\0');
    for (size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<char>('a' + i % 23);
    }
    put("big/object.bin", data);
    uint64_t reserved = 0;
    // The reserve callback below reads this by reference, so lowering it later in the test changes
    // the answer of the same spool.
    uint64_t room = data.size();
    DownloadSpool spool;
    // Every call makes a new anonymous file, so later downloads through this spool cannot
    // overwrite the one that the first result still holds.
    spool.open_file = [] { return ::memfd_create("download", MFD_CLOEXEC); };
    // Receives the running total, not the size of the latest piece: after a full download the last
    // value seen equals the object's size.
    spool.reserve = [&](uint64_t total_bytes) {
        reserved = total_bytes;
        return total_bytes <= room;
    };
    auto account = std::make_shared<MemoryAccount>(std::make_unique<CappedLimit>(8 * kMiB));
    OpenedFile opened;
    {
        // The guards cover only the download. They end with this block, before the peak is read
        // and before the test allocates its own 24 MiB buffer for the comparison.
        const MemoryAccountScope scope(account);
        const ArmedMemoryAccount armed;
        opened = backend_.openForRead("acme", "big/object.bin", spool);
        settleThreadMemory();
    }
    EXPECT_LT(account->peak(), static_cast<int64_t>(4 * kMiB));
    ASSERT_TRUE(opened.success) << opened.error;
    ASSERT_TRUE(opened.file.valid());
    // The content comes back either as a file or as bytes in memory; with a usable spool it has to
    // be the file.
    EXPECT_EQ(opened.bytes, nullptr);
    EXPECT_EQ(opened.entry.size_bytes, static_cast<int64_t>(data.size()));
    EXPECT_EQ(opened.entry.path, "big/object.bin");
    EXPECT_EQ(reserved, data.size());
    // One byte longer than the object, so that a file with extra bytes at its end does not pass:
    // the string matches only if readAt cuts it to exactly data.size() bytes.
    std::string kept(data.size() + 1, '\0');
    ASSERT_TRUE(readAt(opened.file.get(), 0, &kept));
    EXPECT_TRUE(kept == data) << "a file of " << kept.size() << " bytes";

    const OpenedFile missing = backend_.openForRead("acme", "nope.bin", spool);
    EXPECT_FALSE(missing.success);
    // A missing object is a real failure. The unsupported flag is kept for the case where the
    // caller should turn to read() instead, as in the last check of this test.
    EXPECT_FALSE(missing.unsupported);
    EXPECT_NE(missing.error.find("S3 GET failed: "), std::string::npos) << missing.error;
    EXPECT_NE(missing.error.find("NoSuchKey"), std::string::npos) << missing.error;

    // The 24 MiB object no longer fits into 1 MiB, so reserve turns false during the download and
    // the error names the object.
    room = kMiB;
    const OpenedFile no_room = backend_.openForRead("acme", "big/object.bin", spool);
    EXPECT_FALSE(no_room.success);
    EXPECT_EQ(no_room.error, "No room to keep the object for its download: big/object.bin");

    EXPECT_TRUE(backend_.openForRead("acme", "big/object.bin", DownloadSpool()).unsupported);
}

// These names have to survive two encodings: percent-encoding in the request URL and XML escaping
// in the listing the store returns. A slip in either shows as a failed read or as a different name
// in the final list.
TEST_F(S3BackendTest, WriteAndReadBackKeysWithSpacesAndXmlEntities) {
    // A hex escape takes in every hex digit that follows it. The escapes here end properly because
    // '/' and 'v' are not hex digits; a name with a letter from a to f in that place needs a split
    // literal.
    const std::vector<std::string> names = {
        "docs/report.pdf",
        "my docs/a file with  spaces.txt",
        "x/a & b <c> \"d\" 'e'.json",
        "caf\xC3\xA9/na\xC3\xAFve+plus=eq;semi.txt",
    };
    for (const auto& name : names) {
        SCOPED_TRACE(name);
        const std::string data = "content of " + name;
        const auto written = backend_.write("acme", name, data, "", {{"owner", "x"}});
        ASSERT_TRUE(written.success) << written.error;
        EXPECT_EQ(written.bytes_written, static_cast<int64_t>(data.size()));
        EXPECT_EQ(written.entry->checksum, sha256Hex(data));
        EXPECT_EQ(written.entry->metadata.at("owner"), "x");
        const auto read = backend_.read("acme", name, 0, -1);
        ASSERT_TRUE(read.success) << read.error;
        EXPECT_EQ(read.data, data);
        EXPECT_EQ(read.bytes_read, static_cast<int64_t>(data.size()));
    }
    // An empty content type is derived from the extension: .pdf is known, .md is not and gets the
    // generic type. A type given by the caller wins over both.
    EXPECT_EQ(backend_.write("acme", "r.pdf", "x", "", {}).entry->content_type, "application/pdf");
    EXPECT_EQ(backend_.write("acme", "r.md", "x", "", {}).entry->content_type,
              "application/octet-stream");
    EXPECT_EQ(backend_.write("acme", "r.md", "x", "text/markdown", {}).entry->content_type,
              "text/markdown");

    auto listed = paths(backend_.list("acme", "", true, "", 1000, 0));
    // The names above are not in key order, so both sides are sorted before they are compared.
    // "r.md" was written twice but is one key, hence one entry.
    std::sort(listed.begin(), listed.end());
    std::vector<std::string> expected = names;
    expected.push_back("r.md");
    expected.push_back("r.pdf");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(listed, expected);
}

// The object has 16 bytes. Offset 5 with length 10 covers bytes 5 to 14, a length of -1 runs to
// the end, and a length beyond the end gives what there is. Length 0 succeeds with no data, and
// offset -2 counts as 0, which makes the last case "012".
TEST_F(S3BackendTest, ReadsByteRanges) {
    put("n.bin", "0123456789abcdef");
    struct Case {
        int64_t offset;
        int64_t length;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {5, 10, "56789abcde"},
        {10, -1, "abcdef"},
        {0, -1, "0123456789abcdef"},
        {0, 100, "0123456789abcdef"},
        {0, 0, ""},
        {5, 0, ""},
        {-2, 3, "012"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.offset) + "," + std::to_string(c.length));
        const auto result = backend_.read("acme", "n.bin", c.offset, c.length);
        ASSERT_TRUE(result.success) << result.error;
        EXPECT_EQ(result.data, c.expected);
    }
}

TEST_F(S3BackendTest, FailuresCarryTheStoresErrorDocument) {
    const auto missing = backend_.read("acme", "nope.txt", 0, -1);
    EXPECT_FALSE(missing.success);
    // rfind with position 0 looks only at the start of the string, so a result of 0 means "begins
    // with". The tests below use the same form.
    EXPECT_EQ(missing.error.rfind("S3 GET failed: ", 0), 0u) << missing.error;
    EXPECT_NE(missing.error.find("NoSuchKey"), std::string::npos) << missing.error;

    EXPECT_EQ(backend_.stat("acme", "nope.txt").error, "Object not found: nope.txt");

    const auto copy = backend_.copy("acme", "nope.txt", "x.txt");
    EXPECT_EQ(copy.error.rfind("S3 COPY failed: ", 0), 0u) << copy.error;
    const auto move = backend_.move("acme", "nope.txt", "x.txt");
    // A move copies first and reports the copy's failure under that name; it must leave nothing at
    // the target.
    EXPECT_EQ(move.error.rfind("S3 COPY failed: ", 0), 0u) << move.error;
    EXPECT_FALSE(backend_.stat("acme", "x.txt").success);
}

// The leading slash does not keep the object from being found, yet the entry returns the path as
// it was asked for.
TEST_F(S3BackendTest, StatReportsTheObjectsSize) {
    put("docs/a.txt", "twelve bytes");
    const auto stat = backend_.stat("acme", "/docs/a.txt");
    ASSERT_TRUE(stat.success) << stat.error;
    EXPECT_EQ(stat.entry->path, "/docs/a.txt");
    EXPECT_EQ(stat.entry->name, "a.txt");
    EXPECT_FALSE(stat.entry->is_directory);
    EXPECT_EQ(stat.entry->size_bytes, 12);
}

TEST_F(S3BackendTest, ListsDirectObjectsOrTheWholeTreeRelativeToTheDirectory) {
    put("docs/a.txt", "twelve bytes");
    put("docs/sub/b.txt", "b");
    put("docs2/x.txt", "x");
    // mkdir stores an object under the name without a closing slash, which is why "made" is listed
    // below as a plain entry and not as a directory.
    ASSERT_TRUE(backend_.mkdir("acme", "docs/made").success);
    // A folder marker as other clients make them.
    ASSERT_TRUE(backend_.s3Request("PUT", "acme/docs/folder/", {}, "", {}).success);
    ASSERT_TRUE(backend_.mkdir("acme", "").success);

    // "sub/b.txt" and "folder/" lie a level deeper and stay out, as does "docs2", which merely
    // begins like "docs".
    const auto flat = backend_.list("acme", "docs", false, "", 1000, 0);
    ASSERT_TRUE(flat.success) << flat.error;
    EXPECT_EQ(paths(flat), (std::vector<std::string>{"a.txt", "made"}));
    EXPECT_EQ(flat.entries[0].size_bytes, 12);
    EXPECT_FALSE(flat.entries[1].is_directory);

    const auto tree = backend_.list("acme", "/docs/", true, "", 1000, 0);
    EXPECT_EQ(paths(tree), (std::vector<std::string>{"a.txt", "folder/", "made", "sub/b.txt"}));
    EXPECT_TRUE(tree.entries[1].is_directory);
    // The name is what follows the last slash, so a key that ends in one has an empty name.
    EXPECT_EQ(tree.entries[1].name, "");
    EXPECT_EQ(tree.entries[3].name, "b.txt");

    EXPECT_EQ(paths(backend_.list("acme", "", false, "", 1000, 0)),
              (std::vector<std::string>{}));  // only deeper keys and the root marker
    // The filter is a regular expression searched for without regard to case: "TXT" finds both
    // .txt files.
    EXPECT_EQ(paths(backend_.list("acme", "docs", true, "TXT", 1000, 0)),
              (std::vector<std::string>{"a.txt", "sub/b.txt"}));
    // A shell pattern is not a valid expression, since '*' has nothing to repeat; the exception
    // passes through list() to its caller.
    EXPECT_THROW(backend_.list("acme", "docs", true, "*.txt", 1000, 0), std::regex_error);
}

TEST_F(S3BackendTest, ListFollowsPagesUntilTheWindowIsFull) {
    for (int i = 0; i < 10; ++i) {
        put("p/a" + std::to_string(i), "a");
        put("p/b" + std::to_string(i), "b");
    }
    // Pages of three keys: the b keys only come from the fourth page on.
    EXPECT_EQ(paths(backend_.list("acme", "p", false, "^b", 3, 0)),
              (std::vector<std::string>{"b0", "b1", "b2"}));
    // The offset counts matching entries, not keys: b0 and b1 are skipped, and the window starts
    // at b2.
    EXPECT_EQ(paths(backend_.list("acme", "p", false, "^b", 3, 2)),
              (std::vector<std::string>{"b2", "b3", "b4"}));
    // Twenty keys with an offset of 19 leave one entry, although the limit would allow two.
    EXPECT_EQ(paths(backend_.list("acme", "p", true, "", 2, 19)), (std::vector<std::string>{"b9"}));
    EXPECT_TRUE(backend_.list("acme", "p", true, "", 0, 0).entries.empty());
}

// More objects than the store returns in one page: listing, usage and recursive removal must all
// see every one of them.
TEST_F(S3BackendTest, ListingUsageAndRemovalSeeMoreThanOnePage) {
    // An S3 listing returns at most 1000 keys a page, so the last five need a second request.
    constexpr int kObjects = 1005;
    for (int i = 0; i < kObjects; ++i) {
        put("many/" + std::to_string(i), "xy");
    }
    put("other/keep.txt", "keep");
    EXPECT_EQ(backend_.list("acme", "many", true, "", 5000, 0).entries.size(),
              static_cast<size_t>(kObjects));
    const auto usage = backend_.getTenantUsage("acme");
    EXPECT_EQ(usage.file_count, kObjects + 1);
    // 1005 objects of two bytes and the four bytes of "keep" make 2014.
    EXPECT_EQ(usage.storage_used_bytes, 2 * kObjects + 4);

    // Walks a client waits for ask whether it is still there before each further page, and end
    // once it has gone; while it stays they see every page as before.
    StorageBackend& walks = backend_;
    int asked = 0;
    // Counts its calls and says "gone" from the first one on.
    const StopCheck gone = [&asked] { return ++asked > 0; };
    const StorageResult stopped = walks.list("acme", "many", true, "", 5000, 0, gone);
    EXPECT_FALSE(stopped.success);
    EXPECT_EQ(stopped.error, "Listing stopped: its client has gone");
    EXPECT_THROW(walks.measureTenantUsage("acme", gone), std::runtime_error);
    // Each of the two walks asked once, after its first page, and stopped there. list() reports
    // that in its result, measureTenantUsage() by throwing.
    EXPECT_EQ(asked, 2);
    const StopCheck staying = [] { return false; };
    EXPECT_EQ(walks.list("acme", "many", true, "", 5000, 0, staying).entries.size(),
              static_cast<size_t>(kObjects));
    EXPECT_EQ(walks.measureTenantUsage("acme", staying).file_count, kObjects + 1);

    ASSERT_TRUE(backend_.remove("acme", "many", true).success);
    EXPECT_TRUE(backend_.list("acme", "many", true, "", 5000, 0).entries.empty());
    // Only other/keep.txt is left.
    EXPECT_EQ(backend_.getTenantUsage("acme").file_count, 1);
}

// An S3 copy names its source in a header and its target in the URL, so a key with a space must be
// encoded correctly in both places.
TEST_F(S3BackendTest, CopyAndMoveKeysWithSpaces) {
    put("my file.txt", "payload");
    ASSERT_TRUE(backend_.copy("acme", "my file.txt", "copy of/my file.txt").success);
    EXPECT_EQ(backend_.read("acme", "copy of/my file.txt", 0, -1).data, "payload");
    EXPECT_EQ(backend_.read("acme", "my file.txt", 0, -1).data, "payload");

    const auto moved = backend_.move("acme", "my file.txt", "moved file.txt");
    ASSERT_TRUE(moved.success) << moved.error;
    EXPECT_FALSE(backend_.stat("acme", "my file.txt").success);
    EXPECT_EQ(backend_.read("acme", "moved file.txt", 0, -1).data, "payload");
}

// Both paths lead to the key docs/a.txt. Copying and then deleting the source would destroy the
// object here, so this case needs its own handling.
TEST_F(S3BackendTest, MoveOntoTheSameKeyKeepsTheObject) {
    put("docs/a.txt", "keep me");
    ASSERT_TRUE(backend_.move("acme", "docs/a.txt", "/docs/./a.txt").success);
    EXPECT_EQ(backend_.read("acme", "docs/a.txt", 0, -1).data, "keep me");
}

// Removing a key that never existed counts as success. A recursive removal takes the subtree and
// the key of the directory itself, but not "docs2".
TEST_F(S3BackendTest, RemoveOfOneKeyOrOfASubtreeButNeverASiblingPrefix) {
    EXPECT_TRUE(backend_.remove("acme", "never-there.txt", false).success);
    put("docs/a.txt", "1");
    put("docs/sub/b.txt", "2");
    put("docs2/x", "3");
    // This key is "acme/docs" without a closing slash, so it lies outside the prefix "acme/docs/"
    // and the recursive removal has to delete it as well.
    ASSERT_TRUE(backend_.mkdir("acme", "docs").success);
    ASSERT_TRUE(backend_.s3Request("PUT", "acme/docs/folder/", {}, "", {}).success);

    ASSERT_TRUE(backend_.remove("acme", "docs/a.txt", false).success);
    EXPECT_FALSE(backend_.stat("acme", "docs/a.txt").success);

    ASSERT_TRUE(backend_.remove("acme", "docs", true).success);
    EXPECT_TRUE(backend_.list("acme", "docs", true, "", 1000, 0).entries.empty());
    EXPECT_FALSE(backend_.stat("acme", "docs").success);
    EXPECT_TRUE(backend_.stat("acme", "docs2/x").success);
}

// Creating a tenant leaves a marker that stat finds under the empty path, but usage does not count
// it.
TEST_F(S3BackendTest, TenantDirectoriesAndUsageLeaveOtherTenantsAlone) {
    ASSERT_TRUE(backend_.createTenantDirectory("acme"));
    EXPECT_TRUE(backend_.stat("acme", "").success);
    const auto fresh = backend_.getTenantUsage("acme");
    EXPECT_EQ(fresh.tenant_id, "acme");
    EXPECT_EQ(fresh.file_count + fresh.directory_count + fresh.storage_used_bytes, 0);

    put("a.txt", "12345");
    put("d/b.txt", "678");
    ASSERT_TRUE(backend_.s3Request("PUT", "acme/d/folder/", {}, "", {}).success);
    put("x.txt", "other tenant", "acme2");
    const auto usage = backend_.getTenantUsage("acme");
    // The files hold 5 + 3 = 8 bytes. The one directory is the "folder/" marker; "d", which exists
    // only as part of longer keys, is not counted.
    EXPECT_EQ(usage.file_count, 2);
    EXPECT_EQ(usage.directory_count, 1);
    EXPECT_EQ(usage.storage_used_bytes, 8);

    ASSERT_TRUE(backend_.deleteTenantDirectory("acme"));
    EXPECT_FALSE(backend_.stat("acme", "").success);
    EXPECT_EQ(backend_.getTenantUsage("acme").file_count, 0);
    EXPECT_EQ(backend_.read("acme2", "x.txt", 0, -1).data, "other tenant");
}

// Metadata travels as header lines, so a line break in a value would start a header of its own.
// Bad names, empty names and a content type with a line break fail the write, and the later stat
// shows that none of them stored the object. An empty value is allowed.
TEST_F(S3BackendTest, RefusesHeadersThatCouldNotBeSentAsOneLine) {
    const std::vector<StorageBackend::Metadata> bad = {
        {{"bad name", "x"}},
        {{"owner", "x\r\nx-amz-meta-injected: 1"}},
        {{"", "empty name"}},
    };
    for (const auto& metadata : bad) {
        const auto result = backend_.write("acme", "m.txt", "data", "", metadata);
        EXPECT_EQ(result.error.rfind("S3 PUT failed: invalid header", 0), 0u) << result.error;
    }
    EXPECT_FALSE(backend_.write("acme", "m.txt", "data", "text/plain\nx: y", {}).success);
    EXPECT_FALSE(backend_.stat("acme", "m.txt").success);
    EXPECT_TRUE(backend_.write("acme", "m.txt", "data", "", {{"empty", ""}}).success);
}

TEST_F(S3BackendTest, RefusalsReportTheStoresAnswer) {
    S3Backend stranger;
    testing::internal::CaptureStdout();
    // Starting succeeds even with an unknown key; the refusal only shows in the answers to the
    // requests that follow.
    ASSERT_TRUE(stranger.initialize(configFor(server_.endpoint(), "UNKNOWNKEY")));
    testing::internal::GetCapturedStdout();
    const auto result = stranger.write("acme", "a.txt", "x", "", {});
    EXPECT_EQ(result.error.rfind("S3 PUT failed: ", 0), 0u);
    EXPECT_NE(result.error.find("InvalidAccessKeyId"), std::string::npos) << result.error;
    EXPECT_FALSE(stranger.mkdir("acme", "d").success);
    const auto list = stranger.list("acme", "", true, "", 10, 0);
    EXPECT_EQ(list.error.rfind("S3 LIST failed: ", 0), 0u) << list.error;
    EXPECT_FALSE(stranger.remove("acme", "", true).success);
}

// With the store gone, nothing may be reported as done.
TEST_F(S3BackendTest, UnreachableStoreFailsEveryChangeAndReadsNothing) {
    // Stored while the server still runs, so the failures below come from the lost connection and
    // not from a missing object.
    put("a.txt", "x");
    server_.stop();
    const auto del = backend_.remove("acme", "a.txt", false);
    EXPECT_FALSE(del.success);
    EXPECT_EQ(del.error.rfind("S3 DELETE failed: ", 0), 0u) << del.error;
    EXPECT_EQ(backend_.read("acme", "a.txt", 0, -1).error.rfind("S3 GET failed: ", 0), 0u);
    EXPECT_EQ(backend_.write("acme", "a.txt", "x", "", {}).error.rfind("S3 PUT failed: ", 0), 0u);
    EXPECT_EQ(backend_.mkdir("acme", "d").error.rfind("S3 mkdir failed: ", 0), 0u);
    EXPECT_EQ(backend_.stat("acme", "a.txt").error, "Object not found: a.txt");
    EXPECT_EQ(backend_.list("acme", "", true, "", 10, 0).error.rfind("S3 LIST failed: ", 0), 0u);
    EXPECT_FALSE(backend_.deleteTenantDirectory("acme"));
    EXPECT_FALSE(backend_.createTenantDirectory("acme"));
    const auto usage = backend_.getTenantUsage("acme");
    EXPECT_EQ(usage.tenant_id, "acme");
    EXPECT_EQ(usage.file_count, 0);
}

// Joined as plain text, tenant "acme/x" and path "secret.txt" would give acme/x/secret.txt, which
// is exactly the object stored here for "acme". The ids must be refused before any key is built,
// also for removals.
TEST_F(S3BackendTest, RefusesTenantIdsThatCouldNameAnotherTenantsKeys) {
    put("x/secret.txt", "s");
    for (const std::string tenant : {"", ".", "..", "acme/x"}) {
        SCOPED_TRACE(tenant);
        EXPECT_EQ(backend_.read(tenant, "secret.txt", 0, -1).error, "Invalid tenant id: " + tenant);
        EXPECT_EQ(backend_.remove(tenant, "", true).error, "Invalid tenant id: " + tenant);
        EXPECT_FALSE(backend_.deleteTenantDirectory(tenant));
    }
    EXPECT_TRUE(backend_.stat("acme", "x/secret.txt").success);
}

// A stand-in store on 127.0.0.1 that answers every request with an empty 200 and keeps the
// request heads it received, so that the exact header lines of a request can be checked.
class RecordingStore {
  public:
    // Takes the exact number of requests to serve, one connection for each. The port stays 0 in
    // the address, so the system picks a free one and getsockname reads it back for the endpoint.
    explicit RecordingStore(int requests) {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof(address);
        if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
            ::listen(listener_, requests) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
            throw std::runtime_error("cannot listen on 127.0.0.1");
        }
        endpoint_ = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
        // Started last, when the listener is ready and all members, heads_ included, have been
        // constructed. The thread uses this object, which therefore has to outlive it.
        server_ = std::thread([this, requests] {
            for (int i = 0; i < requests; ++i) {
                serveOne();
            }
        });
    }
    ~RecordingStore() {
        ::shutdown(listener_, SHUT_RDWR);
        // The shutdown above makes a waiting accept fail, so the thread runs through its remaining
        // rounds and can be joined. The descriptor is closed only afterwards, while no thread uses
        // it any more.
        if (server_.joinable()) {
            server_.join();
        }
        ::close(listener_);
    }

    const std::string& endpoint() const { return endpoint_; }
    // Request heads in arrival order, once every expected request has been answered.
    const std::vector<std::string>& heads() {
        // Joining is also what makes heads_ readable without a lock. It waits until the expected
        // number of connections has been handled, so call this only after sending them all; later
        // calls return at once.
        if (server_.joinable()) {
            server_.join();
        }
        return heads_;
    }

  private:
    void serveOne() {
        const int client = ::accept(listener_, nullptr, nullptr);
        // A failed accept adds no head, so the number of heads stays the number of connections
        // received.
        if (client < 0) {
            return;
        }
        std::string head;
        char buffer[4096];
        // A head may arrive in several pieces, so reading goes on until the blank line that ends
        // it. A request body is not waited for, which suits the GET requests sent here.
        while (head.find("\r\n\r\n") == std::string::npos) {
            const ssize_t n = ::recv(client, buffer, sizeof(buffer), 0);
            if (n <= 0) {
                break;
            }
            head.append(buffer, static_cast<size_t>(n));
        }
        heads_.push_back(head);
        // Closing after each answer makes the client open a new connection for its next request,
        // matching the single accept in each round.
        const std::string answer =
            "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        ::send(client, answer.data(), answer.size(), MSG_NOSIGNAL);
        ::close(client);
    }

    int listener_ = -1;
    std::string endpoint_;
    std::thread server_;
    std::vector<std::string> heads_;
};

// The Range line of a ranged read: its last byte is offset + length - 1, open-ended when the
// length runs to the end or beyond what 64 bits can name, and absent for a whole read.
TEST(S3BackendRequests, ReadSendsTheRangeOfTheSliceAskedFor) {
    struct Row {
        int64_t offset;
        int64_t length;
        const char* range;  // nullptr: no Range line
    };
    // 5 + 10 - 1 gives the last byte 14. In the last two rows that sum would pass the largest
    // 64-bit value (2 + max - 1, and max - 1 + 5 - 1), so the end is left open.
    const std::vector<Row> rows = {
        {5, 10, "bytes=5-14"},
        {10, -1, "bytes=10-"},
        {0, 100, "bytes=0-99"},
        {0, -1, nullptr},
        {2, std::numeric_limits<int64_t>::max(), "bytes=2-"},
        {std::numeric_limits<int64_t>::max() - 1, 5, "bytes=9223372036854775806-"},
    };
    RecordingStore store(static_cast<int>(rows.size()));
    S3Backend backend;
    testing::internal::CaptureStdout();
    ASSERT_TRUE(backend.initialize(configFor(store.endpoint(), "AKIDEXAMPLE")));
    testing::internal::GetCapturedStdout();
    for (const auto& row : rows) {
        // The empty 200 answer is enough for success, even to a ranged request; only what was sent
        // is under test.
        EXPECT_TRUE(backend.read("acme", "n.bin", row.offset, row.length).success);
    }
    ASSERT_EQ(store.heads().size(), rows.size());
    for (size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(std::to_string(rows[i].offset) + "," + std::to_string(rows[i].length));
        const std::string& head = store.heads()[i];
        EXPECT_EQ(head.rfind("GET /kq-test-bucket/acme/n.bin HTTP/1.1\r\n", 0), 0u) << head;
        if (rows[i].range == nullptr) {
            EXPECT_EQ(head.find("Range:"), std::string::npos) << head;
        } else {
            // The line breaks on both sides tie the match to one whole header line, so
            // "bytes=5-14" cannot match the start of "bytes=5-149".
            EXPECT_NE(head.find(std::string("\r\nRange: ") + rows[i].range + "\r\n"),
                      std::string::npos)
                << head;
        }
    }
}

}  // namespace
}  // namespace korvax::data
