// End-to-end tests of the storage, tenant and swarm routes and of API-key identity, against the
// built daemon started on a free loopback port with its storage in a temporary folder.

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/resource_ids.h"
#include "kq_test/daemon_process.h"
#include "kq_test/http_client.h"
#include "kq_test/version_links.h"
#include "test_support.h"

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

using korvax::data::testing::readFile;

// Every byte value, CR, LF and NUL included.
std::string allByteValues() {
    std::string bytes;
    // The counter is an int because an 8-bit one could never reach 256, and the loop would not
    // end.
    for (int i = 0; i < 256; ++i) {
        bytes.push_back(static_cast<char>(i));
    }
    return bytes;
}

// Each test gets a daemon of its own on an empty temporary folder, so tests share no tenants or
// files. They talk to it through call and callJson, and use tenantDir and storage_ to look at, or
// tamper with, what lies on disk behind the API.
class StorageRoutesTest : public ::testing::Test {
  protected:
    void SetUp() override { startDaemon(); }
    void TearDown() override { daemon_.reset(); }

    // Replaces the current daemon with a new one on the same storage folder, with the extra
    // arguments placed after the storage path. ASSERT_TRUE returns only from this function, so
    // after a failed start a test that calls it goes on; when it fails in SetUp, GoogleTest skips
    // the test body.
    void startDaemon(std::vector<std::string> extra = {}) {
        std::vector<std::string> args = {"--storage-path", storage_.string()};
        args.insert(args.end(), extra.begin(), extra.end());
        daemon_ = std::make_unique<kq_test::DaemonProcess>(args);
        ASSERT_TRUE(daemon_->start()) << daemon_->output();
    }
    // Stops the daemon in an orderly way and requires exit code 0 before starting the next one, so
    // what a test reads afterwards came from disk. The new daemon gets the default arguments, not
    // the extra ones of an earlier startDaemon call.
    void restartDaemon() {
        const kq_test::ProcessResult ended = daemon_->stop();
        ASSERT_EQ(ended.exit_code, 0) << ended.out << ended.err;
        startDaemon();
    }

    kq_test::HttpResponse call(const std::string& method, const std::string& path,
                               const std::string& body = "",
                               const kq_test::HeaderList& headers = {}) {
        // The port is asked for on every call, because a restart replaces the daemon and its port
        // with it.
        return kq_test::httpRequest(daemon_->port(), method, path, body, headers);
    }
    // For replies whose status does not matter: the status is dropped, and a body that is not JSON
    // makes the parser throw, which fails the test.
    json callJson(const std::string& method, const std::string& path,
                  const std::string& body = "") {
        return json::parse(call(method, path, body).body);
    }
    void createTenant(const json& tenant) {
        const auto reply = call("POST", "/api/v1/tenants", tenant.dump());
        ASSERT_EQ(reply.status, 201) << reply.body;
    }
    // The layout on disk that the tests rely on: one folder per tenant, named by its id, beside
    // the system folder that holds the tenant table.
    fs::path tenantDir(const std::string& tenant) const { return storage_ / "tenants" / tenant; }

    // The order of these members matters. storage_ is built from dir_, so dir_ comes first, and
    // since members are destroyed in reverse, daemon_ goes before the folder it works in.
    korvax::data::testing::TempDir dir_;
    const fs::path storage_ = fs::path(dir_.path()) / "storage";
    std::unique_ptr<kq_test::DaemonProcess> daemon_;
};

// ---- Files ------------------------------------------------------------------------------------

TEST_F(StorageRoutesTest, RawUploadComesBackByteForByte) {
    const std::string bytes = allByteValues();
    const auto put = call("PUT", "/api/v1/storage/default/bin/all.bin", bytes);
    ASSERT_EQ(put.status, 201) << put.body;
    const json doc = json::parse(put.body);
    EXPECT_TRUE(doc["success"]);
    EXPECT_EQ(doc["bytes_written"], 256);

    const auto get = call("GET", "/api/v1/storage/default/bin/all.bin");
    ASSERT_EQ(get.status, 200);
    EXPECT_EQ(get.body, bytes);
    EXPECT_EQ(get.header("Content-Type"), "application/octet-stream");
    // The file on disk holds the same bytes as the body, so raw uploads are kept without any
    // encoding around them.
    EXPECT_EQ(readFile(tenantDir("default") / "bin" / "all.bin"), bytes);
}

// A body is unpacked only when it is a complete JSON object with a string "data"; then that string
// is stored. In the other cases here the body itself is stored exactly as sent, and none of them
// is an error: the answer is 201 throughout.
TEST_F(StorageRoutesTest, WriteBodyIsStoredAsTheRulesSay) {
    struct Case {
        const char* name;
        std::string body;
        std::string stored;
        std::string content_type;  // of the download
    };
    const std::string data_form = R"({"data":"hello","content_type":"text/plain"})";
    const std::string type_only = R"({"content_type":"text/plain"})";
    const std::string number_data = R"({"data":5,"content_type":"text/plain"})";
    const std::string bad_metadata = R"({"data":"x","content_type":"text/csv","metadata":{"n":1}})";
    const std::string bad_type = R"({"data":"x","content_type":7})";
    // Only white space and a UTF-8 byte order mark may come before the object; a single "x" in
    // front makes the body raw. When the object is not usable as a form, its content type still
    // counts if it was read before the member that failed, which is why two rows with bad members
    // end with different types.
    const Case cases[] = {
        {"data form", data_form, "hello", "text/plain"},
        {"escaped control bytes", R"({"data":"a\u0000b\r\n\u0001"})", std::string("a\0b\r\n\1", 6),
         "application/octet-stream"},
        {"content type without data", type_only, type_only, "text/plain"},
        // "data" fails before the content type is read, so none is taken.
        {"data not a string", number_data, number_data, "application/octet-stream"},
        // The content type is taken before "metadata" fails, so it stays.
        {"metadata value not a string", bad_metadata, bad_metadata, "text/csv"},
        {"content type not a string", bad_type, bad_type, "application/octet-stream"},
        {"plain text", "just text", "just text", "application/octet-stream"},
        {"json array", "[1,2]", "[1,2]", "application/octet-stream"},
        {"empty body", "", "", "application/octet-stream"},
        {"white space before the object", " \r\n\t" + data_form, "hello", "text/plain"},
        {"byte order mark before the object", "\xEF\xBB\xBF" + data_form, "hello", "text/plain"},
        {"text before the object", "x" + data_form, "x" + data_form, "application/octet-stream"},
        {"object left open", R"({"data":"hello")", R"({"data":"hello")",
         "application/octet-stream"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case writes to a path of its own, so no stored type or content can come from the
        // case before it.
        const std::string path = "/api/v1/storage/default/rules/f" + std::to_string(n++) + ".bin";
        const auto put = call("PUT", path, c.body);
        ASSERT_EQ(put.status, 201) << put.body;
        const auto get = call("GET", path);
        ASSERT_EQ(get.status, 200) << get.body;
        EXPECT_EQ(get.body, c.stored);
        EXPECT_EQ(get.header("Content-Type"), c.content_type);
    }
}

TEST_F(StorageRoutesTest, MetadataOfTheDataFormIsKept) {
    const json body = {
        {"data", "m"}, {"content_type", "text/plain"}, {"metadata", {{"owner", "ann"}}}};
    // POST writes a file just as PUT does in the other tests.
    const auto reply = call("POST", "/api/v1/storage/default/m.txt", body.dump());
    ASSERT_EQ(reply.status, 201);
    const json entry = json::parse(reply.body)["entry"];
    EXPECT_EQ(entry["metadata"], json({{"owner", "ann"}}));
    EXPECT_EQ(entry["content_type"], "text/plain");
    // The size is that of the stored data, the single letter "m", and not that of the JSON body
    // around it.
    EXPECT_EQ(entry["size_bytes"], 1);
}

// Sends a PUT of `size` bytes that `fill(offset, length, out)` makes piece by piece (never the
// whole body at once), and returns the answer.
kq_test::HttpResponse putGenerated(
    int port, const std::string& path, uint64_t size,
    const std::function<void(uint64_t, size_t, std::string&)>& fill) {
    // Pieces of 1 MiB. A body of 256 MiB + 1 byte goes out as 256 full pieces and a last one of a
    // single byte, and the test never holds more than one piece.
    constexpr size_t kPieceBytes = 1 << 20;
    const int fd = kq_test::connectLoopback(port);
    if (fd < 0) {
        return {};
    }
    // The request head is sent as the first piece through the same loop; afterwards the string is
    // reused for the body. "Connection: close" is needed because the reply is read until the
    // daemon closes the connection.
    std::string piece = "PUT " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" +
                        "Content-Length: " + std::to_string(size) + "\r\n\r\n";
    uint64_t made = 0;
    // Each turn sends the current piece completely and then makes the next. The loop ends when a
    // send fails or when all bytes have been made and sent, so a body of size 0 ends right after
    // the head.
    for (;;) {
        size_t at = 0;
        while (at < piece.size()) {
            // send may take fewer bytes than offered, hence the running position. MSG_NOSIGNAL
            // turns a connection the daemon has already closed into an error return; without it
            // SIGPIPE would end the whole test program.
            const ssize_t n = ::send(fd, piece.data() + at, piece.size() - at, MSG_NOSIGNAL);
            if (n <= 0) {
                break;  // the answer, if any, says why
            }
            at += static_cast<size_t>(n);
        }
        if (at < piece.size() || made == size) {
            break;
        }
        // The minimum is taken in 64 bits before narrowing, so a large remainder cannot be cut
        // short by the cast.
        const size_t length = static_cast<size_t>(std::min<uint64_t>(kPieceBytes, size - made));
        piece.clear();
        fill(made, length, piece);
        made += length;
    }
    kq_test::HttpResponse reply = kq_test::parseHttpResponse(kq_test::receiveUntilClose(fd));
    ::close(fd);
    return reply;
}

// A raw body past the size limit of the JSON form must not be refused for that limit, even when it
// begins like a JSON object. It is sent and checked in parts so that the test itself stays small
// in memory.
TEST_F(StorageRoutesTest, RawUploadsTooLargeForTheJsonFormAreStoredAsSent) {
    // One byte more than a body read as the JSON form may have.
    constexpr uint64_t kSize = 256ULL * 1024 * 1024 + 1;
    const std::string head = R"({"rows":[)";
    // The byte at a position depends on nothing but that position, so any part of the body can be
    // made again later for comparison. After the 9 characters of the head, odd positions hold a
    // comma and even ones a 1.
    const auto fill = [&head](uint64_t offset, size_t length, std::string& out) {
        for (size_t i = 0; i < length; ++i) {
            const uint64_t at = offset + i;
            out.push_back(at < head.size() ? head[at] : (at % 2 == 0 ? '1' : ','));
        }
    };
    const auto put = putGenerated(daemon_->port(), "/api/v1/storage/default/big.json", kSize, fill);
    ASSERT_EQ(put.status, 201) << put.body;
    EXPECT_EQ(json::parse(put.body)["bytes_written"], kSize);

    const fs::path stored = tenantDir("default") / "big.json";
    ASSERT_EQ(fs::file_size(stored), kSize);
    std::ifstream file(stored, std::ios::binary);
    // The size has been checked already, so the two ends are enough: the head with the 8 bytes
    // after it, 17 in all, and the last 4. The last position, 268435456, is even, so the file ends
    // in ",1,1".
    std::string start(head.size() + 8, '\0');
    file.read(start.data(), static_cast<std::streamsize>(start.size()));
    std::string expected;
    fill(0, start.size(), expected);
    EXPECT_EQ(start, expected);
    file.seekg(-4, std::ios::end);
    std::string end(4, '\0');
    file.read(end.data(), 4);
    expected.clear();
    fill(kSize - 4, 4, expected);
    EXPECT_EQ(end, expected);
}

// A trailing slash decides what a GET means below the tenant root: "docs/" lists the folder, while
// "docs" asks for a file of that name and gets 404. The root itself is listed with or without the
// slash.
TEST_F(StorageRoutesTest, ListsFoldersAndRefusesToReadAFolder) {
    ASSERT_EQ(call("PUT", "/api/v1/storage/default/docs/a.txt", "A").status, 201);
    ASSERT_EQ(call("PUT", "/api/v1/storage/default/docs/b.txt", "BB").status, 201);

    for (const char* root : {"/api/v1/storage/default", "/api/v1/storage/default/"}) {
        SCOPED_TRACE(root);
        const auto reply = call("GET", root);
        ASSERT_EQ(reply.status, 200);
        EXPECT_EQ(reply.header("Content-Type"), "application/json");
        const json listing = json::parse(reply.body);
        std::vector<std::string> names;
        for (const auto& entry : listing["entries"]) {
            names.push_back(entry["name"]);
        }
        // Searched by name, not by position, because the test does not claim that docs is the only
        // entry in the tenant's root.
        EXPECT_NE(std::find(names.begin(), names.end(), "docs"), names.end());
    }

    const json docs = callJson("GET", "/api/v1/storage/default/docs/");
    ASSERT_TRUE(docs["success"]);
    ASSERT_EQ(docs["entries"].size(), 2u);
    // Both entries are addressed by index, so the listing has to come sorted by name.
    EXPECT_EQ(docs["entries"][0]["name"], "a.txt");
    EXPECT_EQ(docs["entries"][1]["size_bytes"], 2);

    const auto folder_read = call("GET", "/api/v1/storage/default/docs");
    EXPECT_EQ(folder_read.status, 404);
    EXPECT_FALSE(json::parse(folder_read.body)["error"].get<std::string>().empty());
}

TEST_F(StorageRoutesTest, DeleteRemovesFilesAndFoldersAndReportsMissingOnes) {
    ASSERT_EQ(call("PUT", "/api/v1/storage/default/d/x/y.txt", "y").status, 201);
    const auto del = call("DELETE", "/api/v1/storage/default/d");
    ASSERT_EQ(del.status, 200) << del.body;
    EXPECT_TRUE(json::parse(del.body)["success"]);
    // A folder is removed with everything below it, without a force flag or an empty-folder
    // condition.
    EXPECT_FALSE(fs::exists(tenantDir("default") / "d"));

    const auto missing_read = call("GET", "/api/v1/storage/default/d/x/y.txt");
    EXPECT_EQ(missing_read.status, 404);
    // A failed read answers with the error member alone, whereas a failed delete below carries the
    // result document with success set to false.
    EXPECT_EQ(json::parse(missing_read.body).size(), 1u);  // {"error": ...}

    const auto missing_delete = call("DELETE", "/api/v1/storage/default/d");
    EXPECT_EQ(missing_delete.status, 404);
    EXPECT_FALSE(json::parse(missing_delete.body)["success"]);
}

// The quota is inclusive: 11 bytes against a quota of 10 are refused, and exactly 10 are stored
// afterwards. That second write also shows that the refused one was not counted as used.
TEST_F(StorageRoutesTest, WriteOverQuotaIsRefusedAndStoresNothing) {
    createTenant({{"id", "small"}, {"storage_quota_bytes", 10}});
    const auto reply = call("PUT", "/api/v1/storage/small/big.bin", std::string(11, 'x'));
    EXPECT_EQ(reply.status, 400);
    const json doc = json::parse(reply.body);
    EXPECT_FALSE(doc["success"]);
    EXPECT_EQ(doc["error"], "Storage quota exceeded for tenant: small");
    EXPECT_FALSE(fs::exists(tenantDir("small") / "big.bin"));
    EXPECT_EQ(call("PUT", "/api/v1/storage/small/ok.bin", std::string(10, 'x')).status, 201);
}

// A small file system of its own for the daemon's storage: a tmpfs of `bytes` mounted over
// `folder` in a mount namespace of this test process alone (the daemon it starts inherits it;
// nothing outside sees it). Unmounted when it goes. ok() is false where the process may not
// mount (no CAP_SYS_ADMIN).
class SmallDisk {
  public:
    // `inodes`: how many files and folders it may hold (0: the system's default).
    SmallDisk(const fs::path& folder, size_t bytes, size_t inodes = 0) : folder_(folder) {
        // The mount point has to exist before the mount.
        fs::create_directories(folder);
        std::string options = "size=" + std::to_string(bytes);
        if (inodes > 0) {
            options += ",nr_inodes=" + std::to_string(inodes);
        }
        // The order matters. unshare gives this process a mount namespace of its own; marking
        // everything from "/" down as private then stops mounts from spreading back to the system,
        // since a new namespace can still share its mounts; only then is the tmpfs mounted. The
        // first step that fails ends the chain and leaves ok_ false.
        ok_ = ::unshare(CLONE_NEWNS) == 0 &&
              ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
              ::mount("tmpfs", folder.c_str(), "tmpfs", 0, options.c_str()) == 0;
    }
    ~SmallDisk() {
        // Unmounts only what was mounted. MNT_DETACH takes the mount away from the tree at once,
        // even if a file on it is still open somewhere.
        if (ok_) {
            ::umount2(folder_.c_str(), MNT_DETACH);
        }
    }
    // Not copyable, since a copy would unmount the same folder a second time.
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;
    bool ok() const { return ok_; }
    // Fills the file system with one file until it says it is full, then gives `room` bytes
    // back.
    bool fillLeaving(uintmax_t room) const {
        const fs::path filler = folder_ / "filler";
        {
            // Written in blocks of 4096 bytes and flushed after each, so a full disk shows at the
            // block that meets it and not later, when a buffer is emptied.
            const std::string block(4096, 'f');
            std::ofstream out(filler, std::ios::binary);
            while (out.write(block.data(), static_cast<std::streamsize>(block.size())) &&
                   out.flush()) {
            }
        }
        const uintmax_t size = fs::file_size(filler);
        // Both numbers are unsigned, so without this check a filler smaller than the wanted room
        // would make the subtraction wrap to a huge size.
        if (size < room) {
            return false;
        }
        fs::resize_file(filler, size - room);
        return true;
    }

    // Makes empty files until the file system can make no more; the count made.
    size_t fillInodes() const {
        // The files stay empty, so they use up inodes while hardly touching the space for data.
        // They sit in a folder of their own so that freeInodes can remove them in one step.
        const fs::path filler = folder_ / "inode-filler";
        fs::create_directories(filler);
        size_t made = 0;
        while (true) {
            // O_EXCL makes sure each open creates a file and never reuses one, so the count is the
            // number of inodes taken. The descriptor is closed at once; otherwise the loop could
            // end on the descriptor limit instead.
            const int fd = ::open((filler / std::to_string(made)).c_str(),
                                  O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
            if (fd < 0) {
                return made;
            }
            ::close(fd);
            ++made;
        }
    }
    void freeInodes() const { fs::remove_all(folder_ / "inode-filler"); }

  private:
    fs::path folder_;
    bool ok_ = false;
};

// A write that meets a full disk failed on the server's side: every form of upload answers 500
// with the cause, as every other route that stores does; a write the request itself makes
// impossible is still the client's 400.
TEST_F(StorageRoutesTest, WritesThatMeetAFullDiskAnswer500InEveryForm) {
    // The daemon from SetUp must go first: its storage folder is about to be covered by the small
    // disk, and only a process started after the mount namespace was made works inside it.
    daemon_.reset();
    constexpr size_t kDiskBytes = 4 * 1024 * 1024;
    SmallDisk disk(storage_, kDiskBytes);
    if (!disk.ok()) {
        GTEST_SKIP() << "cannot mount a small file system here";
    }
    startDaemon();
    // Makes the folder while there is still space, for the row that later writes to the folder's
    // own path.
    ASSERT_EQ(call("PUT", "/api/v1/storage/default/folder/a.txt", "a").status, 201);
    // Room for a body of 64 KiB, not for that body and the data it carries besides: a JSON form's
    // body is kept while its data is written, a raw body of twice that finds no room at all.
    constexpr size_t kDataBytes = 64 * 1024;
    // Leaves 96 KiB. A JSON form of a little over 64 KiB fits, but then only about 32 KiB are left
    // for its 64 KiB of data; the raw body of 128 KiB does not fit at all. So both kinds fail,
    // each at a different step.
    ASSERT_TRUE(disk.fillLeaving(kDataBytes + kDataBytes / 2));
    const std::string data(kDataBytes, 'd');
    struct Row {
        const char* name;
        std::string path;
        std::string body;
        int status;
        std::string error_part;
    };
    const std::vector<Row> rows = {
        {"JSON form", "/api/v1/storage/default/form.txt", json({{"data", data}}).dump(), 500,
         "No space left on device"},
        {"JSON form with a content type and metadata", "/api/v1/storage/default/meta.txt",
         json({{"data", data}, {"content_type", "text/plain"}, {"metadata", {{"k", "v"}}}}).dump(),
         500, "No space left on device"},
        {"raw body", "/api/v1/storage/default/raw.bin", data + data, 500,
         "No space left on device"},
        {"a folder's path", "/api/v1/storage/default/folder", "x", 400, "folder"},
    };
    // None of these writes may succeed, so the rows do not depend on each other, and PUT and POST
    // can use the same paths.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        for (const char* method : {"PUT", "POST"}) {
            SCOPED_TRACE(method);
            const auto reply = call(method, row.path, row.body);
            EXPECT_EQ(reply.status, row.status) << reply.body;
            const json doc = json::parse(reply.body, nullptr, false);
            EXPECT_NE(doc.value("error", "").find(row.error_part), std::string::npos) << reply.body;
        }
    }
    // No part of a failed write may stay behind under the file's name.
    for (const char* name : {"form.txt", "meta.txt", "raw.bin"}) {
        EXPECT_FALSE(fs::exists(tenantDir("default") / name)) << name;
    }
    // The disk is a local variable and is unmounted when the test body ends, before TearDown runs,
    // so the daemon has to be stopped here.
    daemon_.reset();
}

// A body's temporary file the system cannot make (no free inodes) is the server's failure: 500
// with the cause, never the client's 400, and never a reason to hold the body in memory
// instead. Wherever the files wait: beside the tenant trees, or in the data folder when the
// storage keeps no files on this machine.
TEST_F(StorageRoutesTest, BodyFilesTheSystemCannotMakeAnswer500WithTheCause) {
    daemon_.reset();
    const fs::path data = fs::path(dir_.path()) / "data";
    struct Row {
        const char* name;
        std::vector<std::string> args;
        // Storage on the file system keeps waiting bodies under the storage folder, memory storage
        // under the data folder. The small disk is mounted over whichever of the two this row
        // uses.
        fs::path disk;  // where the bodies' files are made
    };
    const std::vector<Row> rows = {
        {"file-system storage", {}, storage_},
        {"memory storage", {"--storage-backend", "memory", "--data-dir", data.string()}, data},
    };
    // Plenty of bytes but only 256 inodes, so the attempt to create a file fails while there is
    // still space for its content.
    constexpr size_t kDiskBytes = 16 * 1024 * 1024;
    constexpr size_t kInodes = 256;
    // Both bodies are above 100 KiB, large enough to be put into a temporary file. The JSON one is
    // mostly spaces inside an array, which keeps it a valid document at that size.
    const std::string raw(100 * 1024, 'r');
    const std::string document = "[" + std::string(100 * 1024, ' ') + "1]";
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        fs::create_directories(data);
        // Declared inside the loop, so each row gets a fresh disk that is unmounted at the end of
        // its pass, after the daemon has been stopped.
        SmallDisk disk(row.disk, kDiskBytes, kInodes);
        if (!disk.ok()) {
            GTEST_SKIP() << "cannot mount a small file system here";
        }
        startDaemon(row.args);
        // A stored output whose folder is there before the disk is full.
        ASSERT_EQ(call("PUT", "/api/v1/outputs/t0", "[0]").status / 100, 2);
        // At least one file must have been made; otherwise the disk was full before and the test
        // would not show what it means to.
        ASSERT_GT(disk.fillInodes(), 0U);
        struct Call {
            const char* method;
            const char* path;
            const std::string* body;
        };
        const Call calls[] = {
            {"PUT", "/api/v1/storage/default/raw.bin", &raw},
            {"POST", "/api/v1/storage/default/raw.bin", &raw},
            {"PUT", "/api/v1/outputs/t1", &document},
        };
        for (const Call& c : calls) {
            SCOPED_TRACE(std::string(c.method) + " " + c.path);
            const auto reply = call(c.method, c.path, *c.body);
            EXPECT_EQ(reply.status, 500) << reply.body;
            EXPECT_EQ(json::parse(reply.body, nullptr, false).value("error", ""),
                      "Failed to store the request body: No space left on device")
                << reply.body;
        }
        // Checked only for storage on the file system, because memory storage makes no file for a
        // stored document. Bodies this small are not written out before the write, so the error
        // comes from the store itself and the wording around the cause may differ.
        if (row.disk == storage_) {
            // A document small enough to be held in memory meets the full disk where its new
            // version is made, in a folder that is there: the same failure of the system.
            const kq_test::HeaderList as_json = {{"Content-Type", "application/json"}};
            for (const auto& [path, body] : std::vector<std::pair<std::string, std::string>>{
                     {"/api/v1/outputs/t0", "[1]"},
                     {"/api/v1/storage/default/form.txt", json({{"data", "x"}}).dump()}}) {
                SCOPED_TRACE(path);
                const auto reply = call("PUT", path, body, as_json);
                EXPECT_EQ(reply.status, 500) << reply.body;
                EXPECT_NE(reply.body.find("No space left on device"), std::string::npos)
                    << reply.body;
            }
        }
        // The shortage concerns single requests only: the daemon goes on answering.
        EXPECT_EQ(call("GET", "/health").status, 200);
        // With room again the same requests are taken.
        disk.freeInodes();
        EXPECT_EQ(call("PUT", "/api/v1/storage/default/raw.bin", raw).status, 201);
        EXPECT_EQ(call("PUT", "/api/v1/outputs/t1", document).status / 100, 2);
        daemon_.reset();
    }
}

// Every route that stores answers a quota refusal as the storage route does: 400 with the
// refused write's result document (a swarm result used to answer 500 "Failed to store result").
TEST_F(StorageRoutesTest, QuotaRefusalsAnswerAlikeOnEveryRouteThatStores) {
    // Five bytes of quota filled by exactly five bytes, so any further write of at least one byte
    // must be refused.
    createTenant({{"id", "full"}, {"storage_quota_bytes", 5}});
    ASSERT_EQ(call("PUT", "/api/v1/storage/full/fill.bin", "12345").status, 201);
    // Several of these routes do not name a tenant in their path; this header tells them whose
    // quota counts.
    const kq_test::HeaderList as_full = {{"X-Tenant-Id", "full"}};
    struct Case {
        const char* method;
        const char* path;
    };
    const Case cases[] = {
        {"PUT", "/api/v1/storage/full/more.bin"},
        {"PUT", "/api/v1/swarms/full/s1/result"},
        {"PUT", "/api/v1/outputs/task-1"},
        {"POST", "/api/v1/workspaces"},
        {"PUT", "/api/v1/workspaces/ws1/files/notes.txt"},
        {"POST", "/api/v1/agents"},
        {"PUT", "/api/v1/skills/sk1"},
        {"POST", "/api/v1/git/repos"},
    };
    // One body that serves all the routes: it carries an id, a tenant and a repository address, so
    // each request gets as far as the store and is not turned down earlier for its own content.
    const std::string body =
        R"({"id":"ws1","tenant_id":"full","url":"https://example.invalid/r.git","v":1})";
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path);
        const auto reply = call(c.method, c.path, body, as_full);
        EXPECT_EQ(reply.status, 400) << reply.body;
        const json doc = json::parse(reply.body, nullptr, false);
        ASSERT_TRUE(doc.is_object()) << reply.body;
        // The fallback is true, the opposite of what is wanted, so an answer without the success
        // member fails too.
        EXPECT_EQ(doc.value("success", true), false);
        EXPECT_EQ(doc.value("error", ""), "Storage quota exceeded for tenant: full");
    }
}

TEST_F(StorageRoutesTest, UnknownMethodsAreAnswered405) {
    struct Case {
        const char* method;
        const char* path;
    };
    // A method that is known on one path can be unknown on another: DELETE works on a single
    // tenant but not on the tenant collection, and POST the other way round. Each path is paired
    // with methods it does not take, and the answer has to be the same JSON body everywhere.
    const Case cases[] = {
        {"HEAD", "/api/v1/storage/default/a.txt"},
        {"PATCH", "/api/v1/storage/default/a.txt"},
        {"PATCH", "/api/v1/tenants"},
        {"DELETE", "/api/v1/tenants"},
        {"PATCH", "/api/v1/tenants/default"},
        {"POST", "/api/v1/tenants/default"},
        {"DELETE", "/api/v1/swarms/default"},
        {"PUT", "/api/v1/swarms/default/"},
        {"PATCH", "/api/v1/swarms/default/s1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path);
        const auto reply = call(c.method, c.path);
        EXPECT_EQ(reply.status, 405);
        EXPECT_EQ(reply.body, R"({"error":"Method not allowed"})");
    }
}

// ---- Tenants ----------------------------------------------------------------------------------

TEST_F(StorageRoutesTest, TenantsAreCreatedReadUpdatedAndDeleted) {
    // A new storage folder starts with one tenant, "default", which the daemon makes itself. The
    // counts further down in these tests include it.
    const json initial = callJson("GET", "/api/v1/tenants");
    ASSERT_EQ(initial.size(), 1u);
    EXPECT_EQ(initial[0]["id"], "default");

    const auto created =
        call("POST", "/api/v1/tenants", R"({"id":"t1","name":"One","storage_quota_gb":2})");
    ASSERT_EQ(created.status, 201);
    EXPECT_EQ(created.body, R"({"id":"t1","status":"created"})");

    const auto again = call("POST", "/api/v1/tenants", R"({"id":"t1"})");
    EXPECT_EQ(again.status, 400);
    EXPECT_EQ(
        again.body,
        R"j({"error":"Failed to create tenant (may already exist): Tenant already exists: t1"})j");

    // storage_quota_gb of 2 is kept as bytes, 2 * 2^30 = 2147483648.
    const auto t1 = callJson("GET", "/api/v1/tenants/t1");
    EXPECT_EQ(t1["name"], "One");
    EXPECT_EQ(t1["storage_quota_bytes"], 2LL << 30);

    // The path names the tenant; an id in the body does not.
    const auto updated = call("PUT", "/api/v1/tenants/t1", R"({"id":"t2","name":"Uno"})");
    EXPECT_EQ(updated.status, 200);
    EXPECT_EQ(updated.body, R"({"status":"updated"})");
    EXPECT_EQ(callJson("GET", "/api/v1/tenants/t1")["name"], "Uno");
    EXPECT_EQ(call("GET", "/api/v1/tenants/t2").status, 404);
    // PUT only changes a tenant that exists; it does not create one.
    EXPECT_EQ(call("PUT", "/api/v1/tenants/t2", "{}").status, 404);

    const json listed = callJson("GET", "/api/v1/tenants");
    // The list comes in a fixed order, here with "default" before "t1".
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[1]["id"], "t1");

    const auto deleted = call("DELETE", "/api/v1/tenants/t1");
    EXPECT_EQ(deleted.status, 200);
    EXPECT_EQ(deleted.body, R"({"status":"deleted"})");
    const auto gone = call("GET", "/api/v1/tenants/t1");
    EXPECT_EQ(gone.status, 404);
    EXPECT_EQ(gone.body, R"({"error":"Tenant not found"})");
    // Deleting a second time is reported as 404, not as a success.
    EXPECT_EQ(call("DELETE", "/api/v1/tenants/t1").status, 404);
}

// A tenant that cannot be created is answered with the daemon's own reason.
TEST_F(StorageRoutesTest, RefusedTenantsAreAnsweredWithTheirCause) {
    ASSERT_EQ(call("POST", "/api/v1/tenants", R"({"id":"t1"})").status, 201);
    const std::string refused = "Failed to create tenant (may already exist): ";
    struct Row {
        const char* body;
        std::string error;
    };
    // Two kinds of refusal: an id already taken gets the general sentence followed by the cause,
    // while an id that breaks the naming rule gets the text of that rule alone.
    const Row rows[] = {
        {R"({"id":"t1","name":"Again"})", refused + "Tenant already exists: t1"},
        {R"({"id":"default"})", refused + "Tenant already exists: default"},
        {R"({"id":"a b"})", korvax::data::kTenantIdRule},
        {R"({"id":".."})", korvax::data::kTenantIdRule},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.body);
        const auto reply = call("POST", "/api/v1/tenants", row.body);
        EXPECT_EQ(reply.status, 400);
        EXPECT_EQ(json::parse(reply.body), json({{"error", row.error}}));
    }
    // The refused creation carried another name for the same id, so this shows it did not
    // overwrite the tenant that was there. The two tenants counted next are "default" and "t1".
    EXPECT_NE(callJson("GET", "/api/v1/tenants/t1")["name"], "Again");
    EXPECT_EQ(callJson("GET", "/api/v1/tenants").size(), 2u);
}

// A tenant whose folder cannot be made (a file stands where it would go) is answered as a
// failure, never 201, and is not listed afterwards.
TEST_F(StorageRoutesTest, TenantThatCannotBeStoredIsAnsweredAsAFailure) {
    // A plain file with the tenant's name makes it impossible to create a folder there, which
    // works even when the tests run as root, where taking away permissions would not.
    std::ofstream(tenantDir("blocked")) << "a file, not a folder";
    const auto reply = call("POST", "/api/v1/tenants", R"({"id":"blocked"})");
    EXPECT_EQ(reply.status, 500);
    EXPECT_EQ(
        json::parse(reply.body),
        json({{"error", "Failed to store tenant: Failed to create the tenant's storage folder"}}));
    // The tenant must also be gone from the daemon's memory. If it were entered there before its
    // folder is made and not taken out again, it would still be found here.
    EXPECT_EQ(call("GET", "/api/v1/tenants/blocked").status, 404);
    EXPECT_EQ(callJson("GET", "/api/v1/tenants").size(), 1u);
}

// A deletion the tenant table cannot be saved without (a folder stands where the table goes) is
// answered as a failure, never 200: the tenant and its files stay.
TEST_F(StorageRoutesTest, TenantDeletionThatCannotBeSavedIsAnsweredAsAFailure) {
    ASSERT_EQ(call("POST", "/api/v1/tenants", R"({"id":"t1"})").status, 201);
    // The file shows whether the deletion had already begun removing data when saving the table
    // failed.
    ASSERT_EQ(call("PUT", "/api/v1/storage/t1/a.txt", "data").status, 201);
    const fs::path table = storage_ / "system" / "tenants.json";
    // The table is swapped for a folder that is not empty, which a file can neither be written to
    // nor renamed over, so the next save has to fail.
    ASSERT_TRUE(fs::remove(table));
    fs::create_directories(table / "occupied");
    // With force the files would be deleted too. That they remain means the table is saved before
    // any file is removed; in the other order a failed save would leave a tenant without its data.
    const auto reply = call("DELETE", "/api/v1/tenants/t1", R"({"force":true})");
    EXPECT_EQ(reply.status, 500);
    EXPECT_EQ(json::parse(reply.body),
              json({{"error", "Failed to delete tenant: Failed to save the tenant table"}}));
    EXPECT_EQ(call("GET", "/api/v1/tenants/t1").status, 200);
    EXPECT_EQ(call("GET", "/api/v1/storage/t1/a.txt").body, "data");
}

TEST_F(StorageRoutesTest, BadTenantBodiesAreAnswered400AndCreateNothing) {
    // The first body does not parse; the other two parse but hold a value of the wrong type. All
    // three must end as the client's error, before a tenant is made.
    const char* bodies[] = {"not json", R"({"id":"bad","storage_quota_bytes":"lots"})",
                            R"({"id":"bad","allowed_networks":"10.0.0.0/8"})"};
    for (const char* body : bodies) {
        SCOPED_TRACE(body);
        const auto reply = call("POST", "/api/v1/tenants", body);
        EXPECT_EQ(reply.status, 400);
        EXPECT_FALSE(json::parse(reply.body)["error"].get<std::string>().empty());
    }
    // The parser's own message is passed on, so the sender can find the place in the body.
    const auto parse_error = call("POST", "/api/v1/tenants", "not json");
    EXPECT_NE(parse_error.body.find("parse error"), std::string::npos) << parse_error.body;
    EXPECT_EQ(call("GET", "/api/v1/tenants/bad").status, 404);
    // Updates go through the same parsing; a broken body is refused for a tenant that exists too.
    EXPECT_EQ(call("PUT", "/api/v1/tenants/default", "{oops").status, 400);
}

TEST_F(StorageRoutesTest, FractionalQuotasCountInBytes) {
    struct Row {
        double gb;
        int64_t bytes;
    };
    // Cut to whole GiB, the first three quotas would be 0 and the last exactly 1 GiB. What is
    // wanted is the product with 2^30 rounded down, for example 0.001 * 1073741824 = 1073741.8,
    // kept as 1073741.
    const Row rows[] = {{0.001, 1073741}, {0.2, 214748364}, {0.5, 536870912}, {1.9, 2040109465}};
    for (const Row& row : rows) {
        // The byte count makes each id distinct, and lets the update below address the first
        // tenant by name.
        const std::string id = "fq" + std::to_string(row.bytes);
        SCOPED_TRACE(id);
        createTenant({{"id", id}, {"storage_quota_gb", row.gb}});
        EXPECT_EQ(callJson("GET", "/api/v1/tenants/" + id)["storage_quota_bytes"], row.bytes);
        EXPECT_EQ(call("PUT", "/api/v1/storage/" + id + "/a.txt", std::string(1000, 'a')).status,
                  201);
    }
    // An update counts the fraction too.
    ASSERT_EQ(call("PUT", "/api/v1/tenants/fq1073741", R"({"storage_quota_gb":0.25})").status, 200);
    // A quarter of a GiB: 0.25 * 1073741824 = 268435456.
    EXPECT_EQ(callJson("GET", "/api/v1/tenants/fq1073741")["storage_quota_bytes"], 268435456);
}

TEST_F(StorageRoutesTest, TenantNumbersOutOfRangeAreRefusedNamingTheField) {
    // A tenant with a known quota, so that a refused update that changed something anyway would be
    // noticed at the end.
    createTenant({{"id", "n1"}, {"storage_quota_bytes", 5000}});
    const std::string kQuotaGb = "storage_quota_gb must be at least 0 and below 8589934592, not ";
    const std::string kQuotaBytes =
        "storage_quota_bytes must be an integer from -9223372036854775808 to "
        "9223372036854775807, not ";
    const std::string kRetention =
        "retention_days must be an integer from -2147483648 to 2147483647, not ";
    struct Row {
        const char* body;
        std::string error;
    };
    // A request's integers are read by the one checked rule: no fraction, boolean or text.
    const Row rows[] = {
        {R"({"storage_quota_gb":-1})", kQuotaGb + "-1"},
        {R"({"storage_quota_gb":-0.5})", kQuotaGb + "-0.5"},
        {R"({"storage_quota_gb":1e30})", kQuotaGb + "1e+30"},
        {R"({"storage_quota_gb":true})", kQuotaGb + "true"},
        {R"({"storage_quota_gb":"5"})", kQuotaGb + "\"5\""},
        {R"({"storage_quota_bytes":-1})", "storage_quota_bytes must not be negative"},
        {R"({"storage_quota_bytes":1e30})", kQuotaBytes + "1e+30"},
        {R"({"storage_quota_bytes":1024.5})", kQuotaBytes + "1024.5"},
        {R"({"storage_quota_bytes":true})", kQuotaBytes + "true"},
        {R"({"retention_days":4294967296})", kRetention + "4294967296"},
        {R"({"retention_days":7.5})", kRetention + "7.5"},
        {R"({"retention_days":"30"})", kRetention + "\"30\""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.body);
        // The creation sends the row parsed and written out again with an id added; the update
        // sends the row's text untouched. Both have to give the same message, so 1e30 appears as
        // 1e+30 either way.
        json create = json::parse(row.body);
        create["id"] = "n2";
        const auto created = call("POST", "/api/v1/tenants", create.dump());
        EXPECT_EQ(created.status, 400);
        EXPECT_EQ(created.body, json({{"error", row.error}}).dump());
        const auto updated = call("PUT", "/api/v1/tenants/n1", row.body);
        EXPECT_EQ(updated.status, 400);
        EXPECT_EQ(updated.body, json({{"error", row.error}}).dump());
    }
    EXPECT_EQ(call("GET", "/api/v1/tenants/n2").status, 404);
    EXPECT_EQ(callJson("GET", "/api/v1/tenants/n1")["storage_quota_bytes"], 5000);
}

TEST_F(StorageRoutesTest, TenantFileOfTheEarlierBuildIsStillRead) {
    // The earlier build wrote whole GiB and accepted negative quotas; its file must keep working.
    daemon_->stop();
    // The table is written while no daemon runs, so the running one cannot overwrite it and the
    // next one reads it on start.
    fs::create_directories(storage_ / "system");
    std::ofstream(storage_ / "system" / "tenants.json") << R"([
  {"allowed_networks": [], "api_access": true, "db_access": [], "description": "",
   "enabled": true, "id": "default", "name": "Default Tenant", "nfs_access": true,
   "retention_days": 30, "storage_quota_bytes": 53687091200, "storage_quota_gb": 50,
   "vector_collections": []},
  {"allowed_networks": [], "api_access": true, "db_access": [], "description": "",
   "enabled": true, "id": "old1", "name": "Old", "nfs_access": true, "retention_days": 30,
   "storage_quota_bytes": 1073741824, "storage_quota_gb": 1, "vector_collections": []},
  {"allowed_networks": [], "api_access": true, "db_access": [], "description": "",
   "enabled": true, "id": "old2", "name": "Negative", "nfs_access": true, "retention_days": 30,
   "storage_quota_bytes": -1073741824, "storage_quota_gb": -1, "vector_collections": []}
])";
    startDaemon();
    EXPECT_EQ(callJson("GET", "/api/v1/tenants/old1")["storage_quota_bytes"], 1073741824);
    // A negative quota in the stored table is loaded as it stands. The rule against negative
    // values applies to requests, not to what is read from disk.
    EXPECT_EQ(callJson("GET", "/api/v1/tenants/old2")["storage_quota_bytes"], -1073741824);
    EXPECT_EQ(call("PUT", "/api/v1/storage/old1/a.txt", "a").status, 201);
    // Changing such a tenant needs a quota that is not negative.
    EXPECT_EQ(call("PUT", "/api/v1/tenants/old2", R"({"storage_quota_gb":0.5})").status, 200);
    EXPECT_EQ(callJson("GET", "/api/v1/tenants/old2")["storage_quota_bytes"], 536870912);
}

TEST_F(StorageRoutesTest, TenantUsageAndSubPaths) {
    createTenant({{"id", "u1"}, {"storage_quota_bytes", 1000}});
    // The daemon sorts usage by the first folder of the path: a file under uploads/ counts in the
    // total and also as upload storage.
    ASSERT_EQ(call("PUT", "/api/v1/storage/u1/uploads/a.bin", std::string(100, 'a')).status, 201);
    const json usage = callJson("GET", "/api/v1/tenants/u1/usage");
    EXPECT_EQ(usage["tenant_id"], "u1");
    EXPECT_EQ(usage["storage_quota_bytes"], 1000);
    EXPECT_GE(usage["storage_used_bytes"].get<int64_t>(), 100);
    EXPECT_GE(usage["upload_storage_bytes"].get<int64_t>(), 100);

    // Usage of a tenant that does not exist is answered 200 with a quota of 0, not 404. Callers
    // cannot use this route to find out whether a tenant exists.
    const auto unknown = call("GET", "/api/v1/tenants/nobody/usage");
    EXPECT_EQ(unknown.status, 200);
    EXPECT_EQ(json::parse(unknown.body)["storage_quota_bytes"], 0);

    const auto other = call("GET", "/api/v1/tenants/u1/other");
    EXPECT_EQ(other.status, 404);
    EXPECT_EQ(other.body, R"({"error":"Not found"})");
}

// Deleting a tenant normally leaves its files on disk. They are removed only when the body is a
// JSON object whose force is the boolean true; the string "true" and a body that is not JSON leave
// them, and the deletion still answers 200.
TEST_F(StorageRoutesTest, TenantDeleteRemovesFilesOnlyWithABooleanForce) {
    struct Case {
        const char* body;
        bool files_removed;
    };
    const Case cases[] = {
        {"", false},
        {R"({"force":"true"})", false},
        {"force", false},
        {R"({"force":false})", false},
        {R"({"force":true})", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        // The same id is created again in each pass, so this also shows that a tenant can be made
        // over a folder its predecessor left.
        createTenant({{"id", "gone"}});
        ASSERT_EQ(call("PUT", "/api/v1/storage/gone/keep.txt", "k").status, 201);
        ASSERT_EQ(call("DELETE", "/api/v1/tenants/gone", c.body).status, 200);
        EXPECT_EQ(fs::exists(tenantDir("gone") / "keep.txt"), !c.files_removed);
        // Clears the files that were kept, so the next case starts from an empty folder.
        fs::remove_all(tenantDir("gone"));
    }
}

TEST_F(StorageRoutesTest, TenantsSurviveARestart) {
    createTenant({{"id", "keep"}, {"name", "Kept"}, {"storage_quota_bytes", 4096}});
    ASSERT_EQ(call("PUT", "/api/v1/storage/keep/f.txt", "persist").status, 201);
    // From here on everything comes from the tenant table and the files on disk; the process that
    // took the requests is gone.
    restartDaemon();
    const auto tenant = call("GET", "/api/v1/tenants/keep");
    ASSERT_EQ(tenant.status, 200);
    EXPECT_EQ(json::parse(tenant.body)["name"], "Kept");
    EXPECT_EQ(json::parse(tenant.body)["storage_quota_bytes"], 4096);
    EXPECT_EQ(call("GET", "/api/v1/storage/keep/f.txt").body, "persist");
}

// ---- Swarms -----------------------------------------------------------------------------------

TEST_F(StorageRoutesTest, SwarmResultsAreStoredReadListedAndDeleted) {
    const auto stored = call("POST", "/api/v1/swarms/default/s1/result", R"({"score":0.5})");
    ASSERT_EQ(stored.status, 201) << stored.body;
    EXPECT_EQ(stored.body, R"({"status":"stored"})");
    // PUT and POST both store a result, and any JSON value will do, an array as well as an object.
    ASSERT_EQ(call("PUT", "/api/v1/swarms/default/s2/result", R"([1,2])").status, 201);

    // A swarm can be read with or without the trailing result segment, and the answer is the
    // stored document itself with no wrapper around it.
    for (const char* path : {"/api/v1/swarms/default/s1", "/api/v1/swarms/default/s1/result"}) {
        SCOPED_TRACE(path);
        const auto reply = call("GET", path);
        ASSERT_EQ(reply.status, 200);
        EXPECT_EQ(reply.body, R"({"score":0.5})");
    }
    for (const char* path : {"/api/v1/swarms/default", "/api/v1/swarms/default/"}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(call("GET", path).body, R"(["s1","s2"])");
    }

    // Writing is not as lenient as reading: without the result segment a PUT is refused, and the
    // message says which path to use.
    const auto no_result = call("PUT", "/api/v1/swarms/default/s1", "{}");
    EXPECT_EQ(no_result.status, 400);
    EXPECT_EQ(no_result.body, R"({"error":"Use PUT /result to store swarm result"})");
    const auto bad_json = call("PUT", "/api/v1/swarms/default/s1/result", "{nope");
    EXPECT_EQ(bad_json.status, 400);

    // Other sub-paths list that folder of the swarm.
    const json folder = callJson("GET", "/api/v1/swarms/default/s1/");
    EXPECT_TRUE(folder["success"]) << folder.dump();
    const auto missing_folder = call("GET", "/api/v1/swarms/default/s1/tasks");
    EXPECT_EQ(missing_folder.status, 404);
    EXPECT_FALSE(json::parse(missing_folder.body)["success"]);

    // What follows the swarm id in a DELETE is ignored: the whole swarm goes, even though the path
    // names something inside it.
    const auto deleted = call("DELETE", "/api/v1/swarms/default/s1/anything");
    EXPECT_EQ(deleted.status, 200);
    EXPECT_EQ(deleted.body, R"({"status":"deleted"})");
    const auto gone = call("GET", "/api/v1/swarms/default/s1");
    EXPECT_EQ(gone.status, 404);
    EXPECT_EQ(gone.body, R"({"error":"Swarm result not found"})");
    const auto twice = call("DELETE", "/api/v1/swarms/default/s1");
    EXPECT_EQ(twice.status, 404);
    EXPECT_EQ(twice.body, R"({"error":"Swarm not found"})");
    // Removing one swarm leaves the others of the tenant in the list.
    EXPECT_EQ(call("GET", "/api/v1/swarms/default").body, R"(["s2"])");
}

// ---- Safety -----------------------------------------------------------------------------------

TEST_F(StorageRoutesTest, TraversalAttemptsReachNothingOutsideTheTenant) {
    // Each request tries to leave its tenant by dot segments or an empty segment. In the first
    // loop the status is left open; what counts is that no GET returns the secret or the tenant
    // table, and that the state on disk afterwards is unchanged.
    createTenant({{"id", "victim"}});
    ASSERT_EQ(call("PUT", "/api/v1/storage/victim/secret.txt", "secret").status, 201);
    // Kept as a byte-for-byte copy taken after the tenant was created, to compare with once all
    // requests have been made.
    const std::string tenants_file = readFile(storage_ / "system" / "tenants.json");
    ASSERT_FALSE(tenants_file.empty());

    struct Case {
        const char* method;
        const char* path;
    };
    const Case cases[] = {
        {"GET", "/api/v1/storage/../system/tenants.json"},
        {"GET", "/api/v1/storage/./tenants/victim/secret.txt"},
        {"GET", "/api/v1/storage//tenants/victim/secret.txt"},
        {"GET", "/api/v1/storage/default/../../tenants/victim/secret.txt"},
        {"GET", "/api/v1/storage/default/../victim/secret.txt"},
        {"GET", "/api/v1/storage/../"},
        {"PUT", "/api/v1/storage/../system/tenants.json"},
        {"PUT", "/api/v1/storage/default/../../system/tenants.json"},
        {"PUT", "/api/v1/storage/default/../victim/secret.txt"},
        {"DELETE", "/api/v1/storage/../"},
        {"DELETE", "/api/v1/storage/./"},
        {"DELETE", "/api/v1/storage/default/../victim/secret.txt"},
        {"DELETE", "/api/v1/tenants/.."},
        {"DELETE", "/api/v1/tenants/."},
        {"GET", "/api/v1/swarms/../tenants"},
        {"GET", "/api/v1/swarms/default/../x"},
        {"PUT", "/api/v1/swarms/../../result"},
        {"PUT", "/api/v1/swarms/default/../result"},
        {"DELETE", "/api/v1/swarms/default/.."},
        {"DELETE", "/api/v1/swarms/default/../victim"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path);
        // One body for all: force asks a tenant deletion to take the files along, the most harmful
        // form it has, and the whole is a valid document for the swarm routes that store JSON.
        const auto reply = call(c.method, c.path, R"({"force":true,"x":1})");
        if (c.method == std::string("GET")) {
            EXPECT_NE(reply.body, "secret");
            EXPECT_NE(reply.body, tenants_file);
        }
    }
    // Dot segments are refused before any route: nothing is measured or named through them.
    for (const char* path : {"/api/v1/tenants/../usage", "/api/v1/tenants/./usage"}) {
        SCOPED_TRACE(path);
        const auto usage = call("GET", path);
        EXPECT_EQ(usage.status, 400);
        EXPECT_EQ(usage.body, R"({"error":"Path segment may not be \".\" or \"..\""})");
    }
    // The same names given as an id in the body, where no check of the request path can catch
    // them; the rule for tenant ids has to.
    for (const char* id : {"..", ".", "../victim", "a/b", ""}) {
        SCOPED_TRACE(id);
        EXPECT_EQ(call("POST", "/api/v1/tenants", json({{"id", id}}).dump()).status, 400);
    }

    EXPECT_EQ(readFile(tenantDir("victim") / "secret.txt"), "secret");
    EXPECT_EQ(readFile(storage_ / "system" / "tenants.json"), tenants_file);
    EXPECT_TRUE(fs::exists(storage_ / "tenants" / "default"));
    // Where a swarm result could have landed if dot segments had moved it up out of the tenant's
    // folder.
    EXPECT_FALSE(fs::exists(storage_ / "result.json"));
    EXPECT_FALSE(fs::exists(storage_ / "tenants" / "result.json"));
    EXPECT_EQ(call("GET", "/api/v1/storage/victim/secret.txt").body, "secret");
}

// A request that is not complete, or whose end cannot be known, must change nothing. The stored
// file is read after each one, because a wrong reaction would be to delete it or to replace it
// with a shorter one.
TEST_F(StorageRoutesTest, CutOffRequestsNeitherStoreNorDelete) {
    ASSERT_EQ(call("PUT", "/api/v1/storage/default/docs/a.txt", "whole").status, 201);
    const char* cut_off[] = {
        // The request line lost its end: the tenant's whole tree would go.
        "DELETE /api/v1/storage/default/",
        "DELETE /api/v1/storage/default/docs/a.txt HTTP/1.1\r\nHost: a",
        // The headers lost their end: an empty file would replace the stored one.
        "PUT /api/v1/storage/default/docs/a.txt HTTP/1.1\r\nContent-Length: 5",
        // The body lost its end.
        "PUT /api/v1/storage/default/docs/a.txt HTTP/1.1\r\nContent-Length: 9\r\n\r\nhal",
        // A chunked body is read only up to the blank line, so it would be stored cut off.
        "PUT /api/v1/storage/default/docs/a.txt HTTP/1.1\r\ntransfer-encoding: chunked\r\n\r\n"
        "5\r\nhello\r\n0\r\n\r\n",
        // Without a declared length only the bytes that came with the blank line would be read.
        "PUT /api/v1/storage/default/docs/a.txt HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\npart",
        // The length header is honoured in any letter case, so this body too lost its end.
        "POST /api/v1/storage/default/docs/a.txt HTTP/1.1\r\nCONTENT-LENGTH: 9\r\n\r\npart",
    };
    kq_test::RawSendOptions half_close;
    // Closing the sending side tells the daemon that no more bytes will come while the reply can
    // still be read. With the connection left open it could only wait for the rest.
    half_close.close_write = true;
    for (const char* request : cut_off) {
        SCOPED_TRACE(request);
        const auto reply = kq_test::sendRaw(daemon_->port(), request, half_close);
        EXPECT_EQ(reply.status, 400);
        EXPECT_EQ(readFile(tenantDir("default") / "docs" / "a.txt"), "whole");
    }
}

TEST_F(StorageRoutesTest, ContentTypesThatCouldInjectHeadersAreRefused) {
    // The content type is sent back as a header on download, so a line break in it would start a
    // new header. Metadata keys and values are held to the same rule. The third type is built with
    // an explicit length of 10, nine letters and signs plus the NUL, which a C string would drop.
    const json bodies[] = {
        {{"data", "x"}, {"content_type", "text/html\r\nSet-Cookie: a=b"}},
        {{"data", "x"}, {"content_type", "text/html\nX-Injected: 1"}},
        {{"data", "x"}, {"content_type", std::string("text/html\0", 10)}},
        {{"data", "x"}, {"metadata", {{"k", "v\r\nX-Injected: 1"}}}},
        {{"data", "x"}, {"metadata", {{"k\n", "v"}}}},
    };
    for (const auto& body : bodies) {
        SCOPED_TRACE(body.dump());
        const auto reply = call("PUT", "/api/v1/storage/default/inject.html", body.dump());
        EXPECT_EQ(reply.status, 400);
        const json doc = json::parse(reply.body);
        EXPECT_FALSE(doc["success"]);
        EXPECT_NE(doc["error"].get<std::string>().find("CR, LF or NUL"), std::string::npos);
        // The refusal comes before anything is stored: the path still does not exist.
        EXPECT_EQ(call("GET", "/api/v1/storage/default/inject.html").status, 404);
    }
}

TEST_F(StorageRoutesTest, StoredContentTypeWithControlCharactersNeverReachesAHeader) {
    const json body = {{"data", "<b>x</b>"}, {"content_type", "text/html"}};
    ASSERT_EQ(call("PUT", "/api/v1/storage/default/page.html", body.dump()).status, 201);
    // A sidecar changed on disk (or written by an older version) holds a header break.
    const fs::path sidecar = tenantDir("default") / "page.html.meta";
    // The type and metadata of a file live beside it in a JSON file with .meta added to the name.
    // Only the type is changed, so the daemon still reads a well-formed document.
    json meta = json::parse(readFile(sidecar));
    meta["content_type"] = "text/html\r\nSet-Cookie: session=stolen";
    std::ofstream(sidecar, std::ios::trunc) << meta.dump();

    // The check on writing does not cover what is already on disk, so the type is examined again
    // on the way out. The file stays readable and is sent with the general binary type instead.
    const auto reply = call("GET", "/api/v1/storage/default/page.html");
    ASSERT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "<b>x</b>");
    EXPECT_EQ(reply.header("Content-Type"), "application/octet-stream");
    EXPECT_EQ(reply.header("Set-Cookie"), "");
    // Searched in the whole raw reply, so the text is found under any header name and in the body
    // as well.
    EXPECT_EQ(reply.raw.find("session=stolen"), std::string::npos);
}

// ---- Without storage --------------------------------------------------------------------------

TEST_F(StorageRoutesTest, WithoutStorageEveryRouteAnswers503) {
    daemon_.reset();
    startDaemon({"--no-storage"});
    // Methods that would otherwise be answered 405 are included, so the missing storage has to be
    // noticed before the method is looked at. All 42 combinations give the same answer.
    const char* methods[] = {"GET", "PUT", "POST", "DELETE", "HEAD", "PATCH"};
    const char* paths[] = {"/api/v1/storage/default/a.txt",
                           "/api/v1/storage/default/",
                           "/api/v1/tenants",
                           "/api/v1/tenants/default",
                           "/api/v1/tenants/default/usage",
                           "/api/v1/swarms/default",
                           "/api/v1/swarms/default/s1/result"};
    for (const char* method : methods) {
        for (const char* path : paths) {
            SCOPED_TRACE(std::string(method) + " " + path);
            const auto reply = call(method, path, "{}");
            EXPECT_EQ(reply.status, 503);
            EXPECT_EQ(reply.body, R"({"error":"Storage service not available"})");
        }
    }
    EXPECT_FALSE(fs::exists(tenantDir("default") / "a.txt"));
}

// ---- API keys ---------------------------------------------------------------------------------

TEST_F(StorageRoutesTest, ApiKeysSelectTheirTenantOnlyWhenTheyVerify) {
    // A key has the form of a tenant id, a dot and a secret part. The part before the dot says
    // whose keys to compare with, so the key needs no separate header for the tenant.
    createTenant({{"id", "acme"}, {"api_keys", {"acme.k1", "acme.k2"}}});
    createTenant({{"id", "beta"}, {"api_keys", {"beta.s1"}}});

    struct Case {
        kq_test::HeaderList headers;
        int expected;
    };
    // 401 is for keys that name a tenant but do not verify, whether the tenant exists, has other
    // keys, or the name before the dot is empty. A key that is merely a prefix of the one sent
    // does not match. The header name is found in any letter case.
    const Case cases[] = {
        {{{"X-API-Key", "acme.k1"}}, 200},
        {{{"x-api-key", "acme.k2"}}, 200},
        {{{"Authorization", "Bearer beta.s1"}}, 200},
        {{{"X-API-Key", "acme.k3"}}, 401},
        {{{"X-API-Key", "acme.k1x"}}, 401},
        {{{"X-API-Key", "beta.k1"}}, 401},
        {{{"X-API-Key", "ghost.k1"}}, 401},
        {{{"X-API-Key", ".k1"}}, 401},
        {{{"Authorization", "Bearer acme.wrong"}}, 401},
        // Forms that select no tenant are not keys of this scheme and pass as before.
        {{{"X-API-Key", "nodot"}}, 200},
        {{{"Authorization", "Bearer nodot"}}, 200},
        // The scheme word in any letter case still names a token that must verify.
        {{{"Authorization", "bearer acme.wrong"}}, 401},
        {{{"authorization", "BEARER acme.k1"}}, 200},
        // A tenant named by the proxy's trusted header wins; the key is not consulted.
        {{{"X-Tenant-Id", "acme"}, {"X-API-Key", "acme.wrong"}}, 200},
    };
    for (const auto& c : cases) {
        // The last header is the one shown, because in the case with two headers it holds the key
        // that must be ignored.
        SCOPED_TRACE(c.headers.back().first + ": " + c.headers.back().second);
        const auto reply = call("GET", "/health", "", c.headers);
        EXPECT_EQ(reply.status, c.expected);
        if (c.expected == 401) {
            EXPECT_EQ(reply.body, R"({"error":"Invalid API key"})");
        }
    }

    // A refused key goes no further: nothing is written.
    const auto refused =
        call("PUT", "/api/v1/storage/acme/x.txt", "x", {{"X-API-Key", "acme.nope"}});
    EXPECT_EQ(refused.status, 401);
    EXPECT_FALSE(fs::exists(tenantDir("acme") / "x.txt"));

    // Keys are never returned and never stored or logged in clear.
    EXPECT_EQ(call("GET", "/api/v1/tenants/acme").body.find("acme.k1"), std::string::npos);
    EXPECT_EQ(call("GET", "/api/v1/tenants").body.find("acme.k1"), std::string::npos);
    // Goes through every regular file of the storage tree, so a copy of the key in the tenant
    // table or in any other file would be found.
    for (const auto& entry : fs::recursive_directory_iterator(storage_)) {
        if (entry.is_regular_file()) {
            EXPECT_EQ(readFile(entry.path()).find("acme.k1"), std::string::npos) << entry.path();
        }
    }
    // The daemon's own output counts too: a key must not appear in its log lines.
    EXPECT_EQ(daemon_->output().find("acme.k1"), std::string::npos);
}

TEST_F(StorageRoutesTest, ApiKeysSurviveARestartAndDieWithTheirTenant) {
    createTenant({{"id", "acme"}, {"api_keys", {"acme.k1"}}});
    // The tenant's JSON form does not hold keys, so this shows that what is needed to verify them
    // is saved as well and read on start.
    restartDaemon();
    EXPECT_EQ(call("GET", "/health", "", {{"X-API-Key", "acme.k1"}}).status, 200);
    EXPECT_EQ(call("GET", "/health", "", {{"X-API-Key", "acme.k9"}}).status, 401);

    // An update names the tenant's keys anew.
    ASSERT_EQ(call("PUT", "/api/v1/tenants/acme", R"({"api_keys":["acme.k9"]})").status, 200);
    EXPECT_EQ(call("GET", "/health", "", {{"X-API-Key", "acme.k1"}}).status, 401);
    EXPECT_EQ(call("GET", "/health", "", {{"X-API-Key", "acme.k9"}}).status, 200);

    ASSERT_EQ(call("DELETE", "/api/v1/tenants/acme").status, 200);
    EXPECT_EQ(call("GET", "/health", "", {{"X-API-Key", "acme.k9"}}).status, 401);
    // A new tenant of the same id does not inherit the old keys.
    createTenant({{"id", "acme"}});
    // Removing the tenant has to remove what verifies its keys. If that stayed behind under the
    // id, the old key would open the new tenant.
    EXPECT_EQ(call("GET", "/health", "", {{"X-API-Key", "acme.k9"}}).status, 401);
}

}  // namespace

namespace {

// The root is refused with one or more trailing slashes or none, since each of these leaves an
// empty path inside the tenant. Emptying a whole tenant is left to the deletion of the tenant
// itself.
TEST_F(StorageRoutesTest, DeletingTheTenantRootIsRefused) {
    createTenant({{"id", "t9"}});
    ASSERT_EQ(call("PUT", "/api/v1/storage/t9/keep.txt", "keep").status, 201);
    for (const char* path : {"/api/v1/storage/t9/", "/api/v1/storage/t9", "/api/v1/storage/t9//"}) {
        SCOPED_TRACE(path);
        const auto reply = call("DELETE", path);
        EXPECT_EQ(reply.status, 400);
        EXPECT_EQ(reply.body, R"({"error":"Cannot delete the tenant root"})");
    }
    // Dot segments never reach the storage route, which would drop them.
    for (const char* path : {"/api/v1/storage/t9/.", "/api/v1/storage/t9/.."}) {
        SCOPED_TRACE(path);
        const auto reply = call("DELETE", path);
        EXPECT_EQ(reply.status, 400);
        EXPECT_EQ(reply.body, R"({"error":"Path segment may not be \".\" or \"..\""})");
    }
    // The file is still there and the root can be listed, so none of the refused requests had a
    // partial effect.
    EXPECT_EQ(call("GET", "/api/v1/storage/t9/keep.txt").body, "keep");
    EXPECT_EQ(call("GET", "/api/v1/storage/t9/").status, 200);
}

TEST_F(StorageRoutesTest, AnApiKeyReachesOnlyItsOwnTenant) {
    createTenant({{"id", "acme"}, {"api_keys", {"acme.k1"}}});
    createTenant({{"id", "beta"}});
    ASSERT_EQ(call("PUT", "/api/v1/storage/beta/b.txt", "beta's").status, 201);
    const kq_test::HeaderList key = {{"X-API-Key", "acme.k1"}};
    struct Case {
        const char* method;
        const char* path;
        int expected;
    };
    // A verified key for another tenant is answered 403, not 401: the key is good but does not
    // cover this path. The rows for acme show that the same key works in its own storage, usage
    // and swarms.
    const Case cases[] = {
        {"GET", "/api/v1/storage/beta/b.txt", 403},    {"PUT", "/api/v1/storage/beta/new.txt", 403},
        {"DELETE", "/api/v1/storage/beta/b.txt", 403}, {"GET", "/api/v1/tenants/beta", 403},
        {"GET", "/api/v1/tenants/beta/usage", 403},    {"DELETE", "/api/v1/tenants/beta", 403},
        {"GET", "/api/v1/swarms/beta", 403},           {"PUT", "/api/v1/storage/acme/own.txt", 201},
        {"GET", "/api/v1/storage/acme/own.txt", 200},  {"GET", "/api/v1/tenants/acme/usage", 200},
        {"GET", "/api/v1/swarms/acme", 200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path);
        const auto reply = call(c.method, c.path, "x", key);
        EXPECT_EQ(reply.status, c.expected);
        if (c.expected == 403) {
            EXPECT_EQ(reply.body, R"({"error":"Access denied"})");
        }
    }
    // Read from disk and not through the API, so the check does not depend on the access rules
    // being tested.
    EXPECT_EQ(readFile(tenantDir("beta") / "b.txt"), "beta's");
    EXPECT_FALSE(fs::exists(tenantDir("beta") / "new.txt"));
    // The proxy's trusted header still reaches any tenant.
    EXPECT_EQ(call("GET", "/api/v1/storage/beta/b.txt", "", {{"X-Tenant-Id", "acme"}}).status, 200);
}

TEST_F(StorageRoutesTest, DownloadsCannotRunAsPagesOfTheDaemonsOrigin) {
    const json upload = {{"data", "<script>alert(1)</script>"}, {"content_type", "text/html"}};
    ASSERT_EQ(call("PUT", "/api/v1/storage/default/page.html", upload.dump()).status, 201);
    const auto get = call("GET", "/api/v1/storage/default/page.html");
    ASSERT_EQ(get.status, 200);
    // The type is kept as uploaded, so the browser does see HTML. The sandbox policy makes it
    // treat the page as having an origin of its own and run no scripts, and nosniff keeps it from
    // guessing another type.
    EXPECT_EQ(get.header("Content-Type"), "text/html");
    EXPECT_EQ(get.header("Content-Security-Policy"), "sandbox");
    EXPECT_EQ(get.header("X-Content-Type-Options"), "nosniff");
}

TEST_F(StorageRoutesTest, NamesThatAreNotUtf8AreRefusedOnWriteAndShownWhenMadeOnDisk) {
    const auto put = call("PUT", "/api/v1/storage/default/x\xff\xfe.txt", "data");
    EXPECT_EQ(put.status, 400);
    EXPECT_EQ(json::parse(put.body)["error"], "Path segment is not valid UTF-8");
    EXPECT_FALSE(fs::exists(tenantDir("default") / "x\xff\xfe.txt"));

    // Made directly on disk, since the API refuses such a name. One bad name must not make the
    // whole listing fail, which it would if the raw bytes went into strict JSON output.
    std::ofstream(tenantDir("default") / "y\xff.txt") << "12";
    const auto listing = call("GET", "/api/v1/storage/default/");
    ASSERT_EQ(listing.status, 200) << listing.body;
    // The invalid byte is shown as U+FFFD, which is EF BF BD in UTF-8. The name shown is therefore
    // not the name on disk, and the entry cannot be addressed by it.
    EXPECT_NE(listing.body.find("y\xef\xbf\xbd.txt"), std::string::npos) << listing.body;
    const auto usage = call("GET", "/api/v1/tenants/default/usage");
    ASSERT_EQ(usage.status, 200) << usage.body;
    // The two bytes of the file made on disk; the refused upload added nothing.
    EXPECT_EQ(json::parse(usage.body)["storage_used_bytes"], 2);
    // A path that is not UTF-8 names nothing a request may reach.
    const auto refused = call("GET", "/api/v1/storage/default/y\xff.txt");
    EXPECT_EQ(refused.status, 400);
    // The error must be valid JSON itself, so it may not quote the bad bytes back.
    EXPECT_TRUE(json::accept(refused.body)) << refused.body;
}

TEST_F(StorageRoutesTest, TemporaryFilesOfAnInterruptedWriteAreGoneAfterARestart) {
    ASSERT_EQ(call("PUT", "/api/v1/storage/default/docs/a.txt", "abc").status, 201);
    const fs::path leftover = tenantDir("default") / "docs" / ".kq-tmp-0123456789abcdef";
    // Stands for a write that ended before its temporary file was renamed into place. The daemon
    // clears such files when it starts, recognising them by name.
    std::ofstream(leftover) << std::string(1000, 'x');
    restartDaemon();
    EXPECT_FALSE(fs::exists(leftover));
    // Only the three bytes of "abc" count; with the leftover it would be 1003.
    EXPECT_EQ(json::parse(call("GET", "/api/v1/tenants/default/usage").body)["storage_used_bytes"],
              3);
}

// Tenants can plant links in their folders over NFS; none leads a request out of the folder.
TEST_F(StorageRoutesTest, LinksPlantedInATenantFolderLeadNowhereOutside) {
    // Beside the storage folder but inside the temporary one, so it is outside everything the
    // daemon should touch and is still cleaned up.
    const fs::path outside = fs::path(dir_.path()) / "outside";
    fs::create_directories(outside);
    std::ofstream(outside / "secret.txt") << "secret";
    fs::create_symlink(outside / "secret.txt", tenantDir("default") / "to_file");
    fs::create_symlink(outside, tenantDir("default") / "to_dir");
    // A link out of the folder looks as if nothing were there: reading and deleting through it
    // give 404, and writing is refused with 400. This holds for a link to a file and for a link to
    // a folder in the middle of the path.
    EXPECT_EQ(call("GET", "/api/v1/storage/default/to_file").status, 404);
    EXPECT_EQ(call("GET", "/api/v1/storage/default/to_dir/secret.txt").status, 404);
    EXPECT_EQ(call("PUT", "/api/v1/storage/default/to_dir/secret.txt", "overwritten").status, 400);
    EXPECT_EQ(call("DELETE", "/api/v1/storage/default/to_dir/secret.txt").status, 404);
    const auto listing = call("GET", "/api/v1/storage/default/");
    EXPECT_EQ(listing.body.find("to_"), std::string::npos) << listing.body;
    // Deleting the link itself is allowed and removes only the link. A removal that followed it
    // would have emptied the folder outside, which the last check rules out.
    EXPECT_EQ(call("DELETE", "/api/v1/storage/default/to_dir").status, 200);
    EXPECT_EQ(readFile(outside / "secret.txt"), "secret");
}

// A tenant folder as an earlier build left it, with version links made inside it: reads and the
// listing follow them (the listing shows the link with its target's size); links that lead out
// of the folder stay refused.
TEST_F(StorageRoutesTest, LinksInsideATenantFolderAreFollowedAfterAnUpgrade) {
    kq_test::layVersionLinks(tenantDir("default"), tenantDir("othertenant"));
    kq_test::expectVersionLinksFollowed(daemon_->port(), "default");
}

// A JSON write with a type and metadata, then a raw write of other bytes: the download and the
// listing tell the raw write's type, and neither keeps the first write's metadata.
TEST_F(StorageRoutesTest, ARawOverwriteKeepsNothingOfTheEarlierWritesTypeOrMetadata) {
    const json first = {
        {"data", "<b>hi</b>"}, {"content_type", "text/html"}, {"metadata", {{"author", "alice"}}}};
    ASSERT_EQ(call("PUT", "/api/v1/storage/default/page", first.dump()).status, 201);
    // The second write has no type or metadata of its own; what the first one recorded must not be
    // applied to its bytes.
    ASSERT_EQ(call("PUT", "/api/v1/storage/default/page", "raw bytes").status, 201);
    const auto got = call("GET", "/api/v1/storage/default/page");
    ASSERT_EQ(got.status, 200);
    EXPECT_EQ(got.body, "raw bytes");
    EXPECT_EQ(got.header("Content-Type").find("text/html"), std::string::npos)
        << got.header("Content-Type");
    const json listed = json::parse(call("GET", "/api/v1/storage/default/").body);
    for (const json& entry : listed["entries"]) {
        if (entry["name"] == "page") {
            EXPECT_NE(entry["content_type"], "text/html");
            // Download and listing have to tell the same type, whatever it is.
            EXPECT_EQ(got.header("Content-Type"), entry["content_type"].get<std::string>());
            // An absent metadata member and an empty object are both accepted.
            EXPECT_EQ(entry.value("metadata", json::object()), json::object());
        }
    }
    // The old metadata must be gone from the disk as well, not just left out of the answers.
    EXPECT_EQ(readFile(tenantDir("default") / "page.meta").find("alice"), std::string::npos);
}

// Out of descriptors, a read, a listing, a write and a removal are answered 503 with the reason,
// never as a missing file (404) or a bad request (400). Silent connections fill the daemon's
// descriptor table one at a time until a request is still accepted but its storage work can open
// nothing.
TEST(StorageRoutesShortage, OutOfDescriptorsEveryStorageRouteAnswers503) {
    const std::string binary = kq_test::plainDaemonBinary();
    if (binary.empty()) {
        GTEST_SKIP() << "a sanitized daemon cannot run out of descriptors; KQ_PLAIN_DAEMON unset";
    }
    // Low enough that a few dozen connections use it up, yet enough for the daemon to start and to
    // serve the first upload.
    constexpr int kDescriptorLimit = 48;
    kq_test::DaemonProcess daemon;
    daemon.setBinary(binary);
    daemon.setOpenFileLimit(kDescriptorLimit);
    ASSERT_TRUE(daemon.start()) << daemon.output();
    ASSERT_EQ(kq_test::httpRequest(daemon.port(), "PUT", "/api/v1/storage/default/docs/a.txt", "A")
                  .status,
              201);
    // Written out by hand with its exact length, and used for each request made during the
    // shortage.
    const auto request = [&daemon](const std::string& method, const std::string& path,
                                   const std::string& body) {
        std::string raw = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
        raw += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        return kq_test::sendRaw(daemon.port(), raw, {false, 30, ""});
    };
    // Taken before the table is filled, to know later when the daemon has let go of all the idle
    // connections.
    const int descriptors_before = kq_test::openDescriptors(daemon.pid());
    std::vector<int> silent;
    kq_test::HttpResponse first_failure;
    // Each turn first tries a read and, if it still works, ties up one more descriptor with a
    // connection that sends nothing. The limit on the loop is enough, since the daemon cannot hold
    // more connections than it has descriptors.
    for (int i = 0; i < kDescriptorLimit; ++i) {
        const auto reply = request("GET", "/api/v1/storage/default/docs/a.txt", "");
        if (reply.status != 200) {
            first_failure = reply;
            break;
        }
        const int fd = kq_test::connectLoopback(daemon.port());
        ASSERT_GE(fd, 0);
        silent.push_back(fd);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));  // accepted by now
    }
    // A removal needs fewer descriptors than a read: fill on until one of a missing file is no
    // longer answered 404 either.
    kq_test::HttpResponse removal_failure;
    // Does not run if the first loop never saw a failure. The removal asks for a file that does
    // not exist, so repeating it changes nothing, and any answer other than 404 means the lookup
    // itself could not be done.
    for (int i = 0; i < kDescriptorLimit && first_failure.status != 0; ++i) {
        const int fd = kq_test::connectLoopback(daemon.port());
        ASSERT_GE(fd, 0);
        silent.push_back(fd);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        removal_failure = request("DELETE", "/api/v1/storage/default/docs/missing.txt", "");
        if (removal_failure.status != 404) {
            break;
        }
    }
    // The elements of a braced list are evaluated in order, so the requests go out one after
    // another while the idle connections are still held. The replies are only collected here and
    // judged after those are closed.
    std::vector<kq_test::HttpResponse> replies = {
        first_failure,
        removal_failure,
        request("GET", "/api/v1/storage/default/docs/a.txt", ""),
        request("GET", "/api/v1/storage/default/docs/", ""),
        request("PUT", "/api/v1/storage/default/docs/b.txt", "B"),
        request("DELETE", "/api/v1/storage/default/docs/a.txt", ""),
    };
    for (int fd : silent) {
        ::close(fd);
    }
    // The daemon lets their descriptors go as it sees the closes.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Waits until the count is back at its starting value, for at most 60 seconds, so the requests
    // below do not run into what is left of the shortage.
    while (kq_test::openDescriptors(daemon.pid()) > descriptors_before &&
           std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    for (const auto& reply : replies) {
        SCOPED_TRACE(reply.raw);
        EXPECT_EQ(reply.status, 503);
        EXPECT_EQ(json::parse(reply.body, nullptr, false).value("error", ""),
                  "Too many open files: no file descriptor left");
    }
    // With descriptors back, the file is there as it was, and no later answer (a refusal
    // included) inherits the shortage.
    for (int i = 0; i < 4; ++i) {
        // Repeated so that more than one request runs after the shortage. The removal refused with
        // 503 must have left the file in place, and a file that does not exist is 404 again.
        const auto got = kq_test::httpGet(daemon.port(), "/api/v1/storage/default/docs/a.txt");
        EXPECT_EQ(got.status, 200);
        EXPECT_EQ(got.body, "A");
        EXPECT_EQ(kq_test::httpGet(daemon.port(), "/api/v1/storage/default/docs/none").status, 404);
    }
}

// A dangling link, a FIFO or a link loop in a folder: the listing leaves them out (it used to fail
// quoting the server's absolute path), reading one answers "File not found" (a FIFO answered 200
// and nothing), and no answer names a path on the server.
TEST_F(StorageRoutesTest, EntriesThatAreNoFilesAreLeftOutAndNoAnswerNamesAServerPath) {
    const fs::path rel = tenantDir("default") / "rel";
    fs::create_directories(rel);
    std::ofstream(rel / "real.txt") << "real";
    // Three kinds of entry that are no files: a link to nothing, a FIFO, whose ordinary opening
    // for reading would wait for a writer, and two links that point at each other and never end.
    fs::create_symlink("gone", rel / "current");
    ASSERT_EQ(::mkfifo((rel / "pipe").c_str(), 0600), 0);
    fs::create_symlink("loop2", rel / "loop1");
    fs::create_symlink("loop1", rel / "loop2");

    const auto listing = call("GET", "/api/v1/storage/default/rel/");
    ASSERT_EQ(listing.status, 200) << listing.body;
    const json entries = json::parse(listing.body)["entries"];
    // The folder is listed in spite of them, with the one real file as its only entry.
    ASSERT_EQ(entries.size(), 1u) << listing.body;
    EXPECT_EQ(entries[0]["name"], "real.txt");

    for (const char* name : {"current", "pipe", "loop1"}) {
        SCOPED_TRACE(name);
        const auto got = call("GET", std::string("/api/v1/storage/default/rel/") + name);
        EXPECT_EQ(got.status, 404);
        // The message names the path as the client knows it, relative to the tenant.
        EXPECT_EQ(json::parse(got.body)["error"], std::string("File not found: rel/") + name);
        // Reading, listing and writing below such an entry fail in different places, so each
        // answer is searched for the path of the temporary folder, which would give away where the
        // storage lies.
        for (const auto& reply :
             {got, call("GET", std::string("/api/v1/storage/default/rel/") + name + "/"),
              call("PUT", std::string("/api/v1/storage/default/rel/") + name + "/x", "x")}) {
            EXPECT_EQ(reply.body.find(dir_.path()), std::string::npos) << reply.body;
        }
    }
}

// The check-then-act race through the daemon: while a tenant swaps its folder "d" with a link to
// a folder outside the storage tree, PUTs, DELETEs and listings under "d/" never write, remove or
// show anything outside.
TEST_F(StorageRoutesTest, ASwappedFolderNeverLeadsARequestOutsideTheTree) {
    constexpr int kClients = 4;
    constexpr int kRounds = 40;
    const fs::path outside = fs::path(dir_.path()) / "outside";
    fs::create_directories(outside / "d");
    std::ofstream(outside / "victim.txt") << "outside bytes";
    // The outside folder has an entry for each request to hit: victim.txt for the writes and
    // removals, the folder d for the removal of d/d, and a file whose name exists only there,
    // which would give away a listing.
    std::ofstream(outside / "d" / "victim.txt") << "outside bytes";
    std::ofstream(outside / "outside-only.txt") << "outside bytes";
    const fs::path tenant = tenantDir("default");
    fs::create_directories(tenant / "d");
    // A relative target counts from the folder the link is in: three steps up from
    // storage/tenants/default lead to the temporary folder, where outside lies.
    fs::create_symlink("../../../outside", tenant / "dx");
    // Proves that the link really leads outside when followed. With a wrong target the race would
    // pass without testing anything.
    ASSERT_EQ(readFile(tenant / "dx" / "victim.txt"), "outside bytes");
    const std::string before = korvax::data::testing::treeListing(outside.string());

    std::atomic<int> answered{0};
    std::atomic<int> shown_outside{0};
    {
        // Swaps the folder and the link in the background for as long as this block runs, so a
        // check made on "d" may no longer hold when it is used a moment later.
        korvax::data::testing::FolderSwapper swapper((tenant / "d").string(),
                                                     (tenant / "dx").string());
        std::vector<std::thread> clients;
        for (int c = 0; c < kClients; ++c) {
            // The client number is captured by value, because the loop goes on changing it while
            // the thread runs; the counters are shared by reference and are atomic.
            clients.emplace_back([&, c] {
                const std::string mine = "/api/v1/storage/default/d/c" + std::to_string(c);
                for (int i = 0; i < kRounds; ++i) {
                    // No status is checked, since depending on the moment each request may rightly
                    // succeed or fail. What is checked is that it was answered and that nothing
                    // from outside shows.
                    const std::vector<kq_test::HttpResponse> replies = {
                        call("PUT", mine + "/f.txt", "data"),
                        call("PUT", "/api/v1/storage/default/d/victim.txt", "overwritten"),
                        call("GET", "/api/v1/storage/default/d/"),
                        call("GET", "/api/v1/storage/default/d/victim.txt"),
                        call("DELETE", "/api/v1/storage/default/d/victim.txt"),
                        call("DELETE", "/api/v1/storage/default/d/d"),
                        call("DELETE", mine),
                    };
                    for (const auto& reply : replies) {
                        answered += reply.status != 0 ? 1 : 0;
                        shown_outside +=
                            reply.body.find("outside bytes") != std::string::npos ? 1 : 0;
                    }
                    // Index 2 is the listing. It is parsed without exceptions, because an
                    // exception leaving the thread would end the whole test program.
                    const json listed = json::parse(replies[2].body, nullptr, false);
                    if (replies[2].status == 200 && listed.contains("entries")) {
                        for (const json& entry : listed["entries"]) {
                            shown_outside += entry.value("name", "") == "outside-only.txt";
                        }
                    }
                }
            });
        }
        for (auto& client : clients) {
            client.join();
        }
        // At least one swap must have happened, or the requests never ran against a changing
        // folder.
        EXPECT_GT(swapper.stop(), 0);
    }
    // 4 clients * 40 rounds * 7 requests = 1120 answers; fewer would mean the daemon dropped
    // connections or went down on the way.
    EXPECT_EQ(answered.load(), kClients * kRounds * 7);
    EXPECT_EQ(shown_outside.load(), 0);
    // The tree outside must be the same as before the race, so files added and files removed are
    // both noticed.
    EXPECT_EQ(korvax::data::testing::treeListing(outside.string()), before);
    EXPECT_EQ(readFile(outside / "victim.txt"), "outside bytes");
}

TEST_F(StorageRoutesTest, SwarmIdsThatAreNotUtf8AreRefusedAndShownWhenMadeOnDisk) {
    const auto stored = call("PUT", "/api/v1/swarms/default/s\xff/result", R"({"a":1})");
    EXPECT_EQ(stored.status, 400);
    EXPECT_EQ(json::parse(stored.body)["error"], "Path segment is not valid UTF-8");
    // Made on disk because the API refuses the name. A folder under swarms is listed as a swarm
    // even without a stored result, and its invalid byte appears as U+FFFD so that the answer
    // stays valid JSON.
    fs::create_directories(tenantDir("default") / "swarms" / "w\xff");
    const auto listing = call("GET", "/api/v1/swarms/default");
    ASSERT_EQ(listing.status, 200) << listing.body;
    EXPECT_EQ(json::parse(listing.body), json::array({"w\xef\xbf\xbd"}));
}

}  // namespace
