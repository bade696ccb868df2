// The /api/v1/nfs routes against the started daemon, with the NFS-Ganesha programs replaced by
// stand-ins on PATH and the configuration file written into a temporary folder.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kq_test/daemon_process.h"
#include "kq_test/http_client.h"
#include "test_support.h"

namespace {

using json = nlohmann::json;
using korvax::data::testing::readFile;
namespace fs = std::filesystem;

class NfsRoutesTest : public ::testing::Test {
  protected:
    void SetUp() override { startDaemon({}); }

    // Can run twice in one test: the paths come from the same temporary folder, and
    // create_directories accepts a folder that is already there. The configuration file itself is
    // not created here, so the daemon starts without one.
    void startDaemon(const std::vector<std::pair<std::string, std::string>>& env) {
        conf_dir_ = dir_.path() + "/ganesha";
        fs::create_directories(conf_dir_);
        conf_path_ = conf_dir_ + "/ganesha.conf";
        log_ = dir_.path() + "/calls.log";
        daemon_ = std::make_unique<kq_test::DaemonProcess>(
            std::vector<std::string>{"--ganesha-conf", conf_path_});
        daemon_->setEnv("PATH", KQ_FAKE_GANESHA_TOOLS);
        daemon_->setEnv("FAKE_TOOLS_LOG", log_);
        // The variables must be set before start(), because the environment of a running process
        // cannot be changed from outside. That is why tests with their own settings start a new
        // daemon.
        for (const auto& [name, value] : env) {
            daemon_->setEnv(name, value);
        }
        // A failed ASSERT leaves only this function. Called from SetUp, it makes gtest skip the
        // test body; called from a test body, the test goes on after it.
        ASSERT_TRUE(daemon_->start()) << daemon_->output();
    }

    kq_test::HttpResponse call(const std::string& method, const std::string& path,
                               const std::string& body = "") {
        // The port is asked for on each call, so after a restart the requests go to the new
        // daemon.
        return kq_test::httpRequest(daemon_->port(), method, path, body);
    }
    // Status and body of a call, the body compared as sent.
    void expectAnswer(const std::string& method, const std::string& path, const std::string& body,
                      int status, const std::string& answer) {
        const auto reply = call(method, path, body);
        // EXPECT rather than ASSERT lets the table-driven tests go on to their remaining rows, and
        // the streamed method, path and body tell which row failed.
        EXPECT_EQ(reply.status, status) << method << " " << path << " " << body;
        // Compares text, not parsed JSON, so spacing and key order count. The JSON library sorts
        // object keys, which is why expected answers list "export_id" before "status".
        EXPECT_EQ(reply.body, answer) << method << " " << path << " " << body;
        EXPECT_EQ(reply.header("Content-Type"), "application/json");
    }

    // Declared before daemon_, so it is destroyed after it: the folder is still there while the
    // daemon object goes away.
    korvax::data::testing::TempDir dir_;
    std::string conf_dir_;
    std::string conf_path_;
    std::string log_;
    std::unique_ptr<kq_test::DaemonProcess> daemon_;
};

// The daemon has been given no configuration yet, so the answers are the built-in defaults.
TEST_F(NfsRoutesTest, FreshConfigurationIsTheDefaults) {
    const auto reply = call("GET", "/api/v1/nfs/config");
    ASSERT_EQ(reply.status, 200);
    const json doc = json::parse(reply.body);
    EXPECT_EQ(doc["enabled"], false);
    EXPECT_EQ(doc["exports"], json::array());
    EXPECT_EQ(doc["remote_mounts"], json::array());
    EXPECT_EQ(doc["global"]["nfs_port"], 2049);
    // An unset cluster is left out rather than sent as null. contains() is needed because [] with
    // a missing key on a const json object is undefined behaviour.
    EXPECT_FALSE(doc.contains("cluster"));
    expectAnswer("GET", "/api/v1/nfs/exports", "", 200, "[]");
    expectAnswer("GET", "/api/v1/nfs/mounts", "", 200, "[]");
}

// Covers how an export gets its id, how a clash is answered and which path segments count as an id
// when deleting.
TEST_F(NfsRoutesTest, ExportsAreAddedOnceAndRemovedById) {
    // An empty object is a valid export: the id defaults to 1 and the path to "", as the list read
    // below shows.
    expectAnswer("POST", "/api/v1/nfs/exports", "{}", 201, R"({"export_id":1,"status":"created"})");
    // With no id sent, the default 1 is used again, not the next free number, so this second
    // export clashes with the first.
    expectAnswer("POST", "/api/v1/nfs/exports", R"({"path":"/x"})", 400,
                 R"({"error":"Export ID already exists"})");
    expectAnswer("POST", "/api/v1/nfs/exports",
                 R"({"export_id":12,"path":"/srv/a b","pseudo_path":"/ab"})", 201,
                 R"({"export_id":12,"status":"created"})");
    const json exports = json::parse(call("GET", "/api/v1/nfs/exports").body);
    // ASSERT, because the lines below index both elements. A size of 2 also shows that the refused
    // "/x" was not stored.
    ASSERT_EQ(exports.size(), 2u);
    EXPECT_EQ(exports[0]["path"], "");
    EXPECT_EQ(exports[1]["path"], "/srv/a b");

    struct Row {
        const char* method;
        const char* path;
        int status;
        std::string answer;
    };
    // The answer to a path id that is no export id, quoting the segment as decoded.
    const auto refused = [](const std::string& segment) {
        // The segment is dumped as JSON first, which adds quotes and escapes, and the outer dump
        // escapes those again: abc appears in the reply body as \"abc\".
        return json({{"error", "export_id must be an integer from 0 to 2147483647, not " +
                                   json(segment).dump()}})
            .dump();
    };
    // The rows share one state and must keep their order: "012" is read as 12 and deletes it, so
    // the next row finds 12 gone. GET on "abc" gives 400 but GET on "5" gives 405, so the id is
    // checked before the method. "%2512" is decoded once, to "%12", and not a second time.
    const std::vector<Row> rows = {
        {"GET", "/api/v1/nfs/exports/abc", 400, refused("abc")},
        {"DELETE", "/api/v1/nfs/exports/", 400, refused("")},
        {"DELETE", "/api/v1/nfs/exports/99999999999", 400, refused("99999999999")},
        {"DELETE", "/api/v1/nfs/exports/-5", 400, refused("-5")},
        {"GET", "/api/v1/nfs/exports/5", 405, R"({"error":"Method not allowed"})"},
        // The decoded segment is the id, all of it: blanks, a sign or a trailing part are not
        // read around (" 12" and "12abc" are not 12, "1/x" is not 1).
        {"DELETE", "/api/v1/nfs/exports/%2012", 400, refused(" 12")},
        {"DELETE", "/api/v1/nfs/exports/+12", 400, refused("+12")},
        {"DELETE", "/api/v1/nfs/exports/%20", 400, refused(" ")},
        {"DELETE", "/api/v1/nfs/exports/12abc", 400, refused("12abc")},
        {"DELETE", "/api/v1/nfs/exports/%2512", 400, refused("%12")},
        {"DELETE", "/api/v1/nfs/exports/1/x", 400, refused("1/x")},
        {"DELETE", "/api/v1/nfs/exports/012", 200, R"({"status":"deleted"})"},
        {"DELETE", "/api/v1/nfs/exports/12", 404, R"({"error":"Export not found"})"},
        {"DELETE", "/api/v1/nfs/exports/1", 200, R"({"status":"deleted"})"},
    };
    for (const Row& row : rows) {
        expectAnswer(row.method, row.path, "", row.status, row.answer);
    }
    // Exports 12 and 1 were deleted by the rows above, and none of the refused requests added
    // anything.
    expectAnswer("GET", "/api/v1/nfs/exports", "", 200, "[]");
}

// A whole configuration may hold two exports with the same id, which the POST route refuses. One
// DELETE must then remove both, and the second DELETE answering 404 proves that no copy was left
// behind.
TEST_F(NfsRoutesTest, DuplicatesFromAWholeConfigurationAreAllRemoved) {
    expectAnswer("PUT", "/api/v1/nfs/config",
                 R"({"exports":[{"export_id":1,"path":"/a"},{"export_id":1,"path":"/b"}]})", 200,
                 R"({"status":"updated"})");
    EXPECT_EQ(json::parse(call("GET", "/api/v1/nfs/exports").body).size(), 2u);
    expectAnswer("DELETE", "/api/v1/nfs/exports/1", "", 200, R"({"status":"deleted"})");
    expectAnswer("DELETE", "/api/v1/nfs/exports/1", "", 404, R"({"error":"Export not found"})");
}

TEST_F(NfsRoutesTest, ConfigurationIsReplacedWholeOrNotAtAll) {
    // "cluster":null differs from leaving the key out: the stored configuration then has a cluster
    // with default values, seen below as replication_mode "none".
    const std::string body =
        R"({"enabled":true,"global":{"nfs_port":12049},"cluster":null,)"
        R"("remote_mounts":[{"id":"m1","remote_host":"h","local_mount_point":"/mnt/m"}]})";
    expectAnswer("PUT", "/api/v1/nfs/config", body, 200, R"({"status":"updated"})");
    // Kept as the reference that the state is compared with after the refused bodies.
    const json stored = json::parse(call("GET", "/api/v1/nfs/config").body);
    EXPECT_EQ(stored["enabled"], true);
    EXPECT_EQ(stored["global"]["nfs_port"], 12049);
    EXPECT_EQ(stored["cluster"]["replication_mode"], "none");
    EXPECT_EQ(stored["remote_mounts"][0]["id"], "m1");

    struct Row {
        const char* body;
        const char* error;
    };
    // One row for each kind of refusal: text that is not JSON, a value of the wrong type, a
    // forbidden character in an export and in a mount, and a missing required field. List entries
    // are named by their index from 0.
    const std::vector<Row> rows = {
        {"",
         "[json.exception.parse_error.101] parse error at line 1, column 1: syntax error "
         "while parsing value - unexpected end of input; expected '[', '{', or a literal"},
        {R"({"global":{"nfs_port":"2049"}})",
         "global.nfs_port must be an integer from -2147483648 to 2147483647, not \"2049\""},
        {R"({"exports":[{"path":"/a\"; }"}]})", "Invalid character in exports[0].path"},
        {R"({"remote_mounts":[{"id":"m","remote_host":"h","local_mount_point":"/m","name":"a\nb"}]})",
         "Invalid character in remote_mounts[0].name"},
        {R"({"remote_mounts":[{"name":"a"}]})", "remote_mounts[0].id must not be empty"},
    };
    for (const Row& row : rows) {
        // The expected body is built with dump() so that quotes inside the message, as in the
        // nfs_port row, are escaped as in the reply.
        expectAnswer("PUT", "/api/v1/nfs/config", row.body, 400,
                     json({{"error", row.error}}).dump());
    }
    // A single comparison after all the refused bodies is enough, since a change made by one of
    // them would still show here.
    EXPECT_EQ(json::parse(call("GET", "/api/v1/nfs/config").body), stored);

    // The JSON text null is accepted and resets everything to the defaults, unlike the empty body
    // above, which is a parse error. The cluster stored earlier disappears too.
    expectAnswer("PUT", "/api/v1/nfs/config", "null", 200, R"({"status":"updated"})");
    const json reset = json::parse(call("GET", "/api/v1/nfs/config").body);
    EXPECT_EQ(reset["enabled"], false);
    EXPECT_FALSE(reset.contains("cluster"));
}

// Every port the configuration route stores is a port: one outside 1-65535 (the mount and lock
// manager ports may also be 0, their default, and a remote mount's port 0 asks the server's port
// mapper) is refused and the stored configuration stays.
TEST_F(NfsRoutesTest, PortsOutsideTheirRangeAreRefused) {
    // Fields without the enclosing braces, so each row can append its own remote_port to an
    // otherwise valid mount.
    const std::string mount = R"("id":"m","remote_host":"h","local_mount_point":"/mnt/m")";
    struct Row {
        std::string body;  // the configuration sent
        int status;
        std::string error;  // expected when refused
    };
    // The first eight rows are refused; the last two are accepted and sit on the limits: 0 where
    // it is allowed, 1 as the lowest nfs_port and 65535 as the highest port.
    const std::vector<Row> rows = {
        {R"({"global":{"nfs_port":99999}})", 400,
         "Invalid port in global.nfs_port: 99999 (allowed 1-65535)"},
        {R"({"global":{"nfs_port":0}})", 400,
         "Invalid port in global.nfs_port: 0 (allowed 1-65535)"},
        {R"({"global":{"nfs_port":-1}})", 400,
         "Invalid port in global.nfs_port: -1 (allowed 1-65535)"},
        {R"({"global":{"rquota_port":65536}})", 400,
         "Invalid port in global.rquota_port: 65536 (allowed 1-65535)"},
        {R"({"global":{"mount_port":70000}})", 400,
         "Invalid port in global.mount_port: 70000 (allowed 0-65535)"},
        {R"({"global":{"nlm_port":-5}})", 400,
         "Invalid port in global.nlm_port: -5 (allowed 0-65535)"},
        {R"({"remote_mounts":[{)" + mount + R"(,"remote_port":99999}]})", 400,
         "Invalid port in remote_mounts[0].remote_port: 99999 (allowed 0-65535)"},
        {R"({"remote_mounts":[{)" + mount + R"(,"remote_port":-1}]})", 400,
         "Invalid port in remote_mounts[0].remote_port: -1 (allowed 0-65535)"},
        {R"({"remote_mounts":[{)" + mount + R"(,"remote_port":0}]})", 200, ""},
        {R"({"global":{"nfs_port":1,"rquota_port":65535,"mount_port":0,"nlm_port":0},)"
         R"("remote_mounts":[{)" +
             mount + R"(,"remote_port":65535}]})",
         200, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.body);
        // Read again for every row, because an accepted row changes the configuration that the
        // next refusal must leave alone.
        const json before = json::parse(call("GET", "/api/v1/nfs/config").body);
        const auto reply = call("PUT", "/api/v1/nfs/config", row.body);
        EXPECT_EQ(reply.status, row.status) << reply.body;
        if (row.status == 400) {
            EXPECT_EQ(json::parse(reply.body), json({{"error", row.error}}));
            EXPECT_EQ(json::parse(call("GET", "/api/v1/nfs/config").body), before);
        }
    }
    // The mounts route stores a remote port too: 0 is taken and written as "port=0" (mount then
    // asks the server's port mapper); a negative or too large port is refused.
    const std::string mount_fields = R"("remote_host":"h","local_mount_point":"/mnt/m2")";
    // The nearest values on either side of the allowed range 0-65535. This route names the field
    // plainly, with no "remote_mounts[0]." before it.
    for (const int port : {-1, 65536}) {
        SCOPED_TRACE(port);
        const std::string refusal =
            json({{"error",
                   "Invalid port in remote_port: " + std::to_string(port) + " (allowed 0-65535)"}})
                .dump();
        expectAnswer(
            "POST", "/api/v1/nfs/mounts",
            R"({"id":"m2",)" + mount_fields + R"(,"remote_port":)" + std::to_string(port) + "}",
            400, refusal);
    }
    // Uses the id "m2" of the two refused requests. Had either of them been stored, this would be
    // answered with an id clash instead of 201.
    expectAnswer("POST", "/api/v1/nfs/mounts",
                 R"({"id":"m2",)" + mount_fields + R"(,"remote_port":0})", 201,
                 R"({"id":"m2","status":"created"})");
    const auto unit = call("GET", "/api/v1/nfs/mounts/m2");
    ASSERT_EQ(unit.status, 200) << unit.body;
    // The comma and the line break around "port=0" pin the exact value and its place as the last
    // option on the line.
    EXPECT_NE(json::parse(unit.body)["unit"].get<std::string>().find(",port=0\n"),
              std::string::npos)
        << unit.body;
}

// Every integer the routes take is read once, by one rule: a value that is not an integer of the
// field's range (a fraction, a boolean, a text, a number beyond it) is refused naming the field
// and the value as sent, never wrapped or cut to another number; nothing is stored.
TEST_F(NfsRoutesTest, IntegersThatAreNotIntegersOfTheirFieldAreRefusedNamingTheValue) {
    // Most integer fields take the full signed 32-bit range at this stage, and ports are narrowed
    // in a separate check; export ids also exclude negative numbers.
    const std::string kInt32 = " must be an integer from -2147483648 to 2147483647, not ";
    const std::string kExportId = " must be an integer from 0 to 2147483647, not ";
    const std::string mount = R"("id":"m1","remote_host":"h","local_mount_point":"/mnt/m1")";
    struct Row {
        const char* method;
        const char* path;
        std::string body;
        std::string error;
    };
    // The large numbers are picked for what a cut to 32 bits would make of them: 4294969345 is
    // 2^32 + 2049 and would become the valid port 2049, 4294967296 would become 0 and 4294967297
    // would become 1. The error must be the integer one, not "Invalid port", so this check comes
    // first. 1e300 is quoted as 1e+300, the way the JSON library prints it.
    const std::vector<Row> rows = {
        {"POST", "/api/v1/nfs/mounts", "{" + mount + R"(,"timeout_seconds":[30]})",
         "timeout_seconds" + kInt32 + "[30]"},
        {"PUT", "/api/v1/nfs/config", R"({"global":{"nfs_port":4294969345}})",
         "global.nfs_port" + kInt32 + "4294969345"},
        {"PUT", "/api/v1/nfs/config", R"({"global":{"rquota_port":4294969345}})",
         "global.rquota_port" + kInt32 + "4294969345"},
        {"PUT", "/api/v1/nfs/config", R"({"global":{"nlm_port":4294967296}})",
         "global.nlm_port" + kInt32 + "4294967296"},
        {"PUT", "/api/v1/nfs/config", R"({"global":{"nfs_port":4294967296}})",
         "global.nfs_port" + kInt32 + "4294967296"},
        {"PUT", "/api/v1/nfs/config", R"({"global":{"num_workers":16.5}})",
         "global.num_workers" + kInt32 + "16.5"},
        {"PUT", "/api/v1/nfs/config", R"({"exports":[{},{"export_id":-5}]})",
         "exports[1].export_id" + kExportId + "-5"},
        {"PUT", "/api/v1/nfs/config", R"({"exports":[{"clients":[{"anonymous_uid":false}]}]})",
         "exports[0].clients[0].anonymous_uid" + kInt32 + "false"},
        {"PUT", "/api/v1/nfs/config", "{\"remote_mounts\":[{" + mount + R"(,"rsize":1e300}]})",
         "remote_mounts[0].rsize" + kInt32 + "1e+300"},
        {"PUT", "/api/v1/nfs/config", R"({"cluster":{"replication_factor":"3"}})",
         "cluster.replication_factor" + kInt32 + "\"3\""},
        {"POST", "/api/v1/nfs/exports", R"({"export_id":4294967297})",
         "export_id" + kExportId + "4294967297"},
        {"POST", "/api/v1/nfs/exports", R"({"export_id":-5})", "export_id" + kExportId + "-5"},
        {"POST", "/api/v1/nfs/exports", R"({"export_id":2.5})", "export_id" + kExportId + "2.5"},
    };
    // The values the issue saw stored as other numbers (2049, 1, 0, 1, 1), and other kinds.
    std::vector<Row> all = rows;
    // Each text is put both into the request and into the expected error, so it must be spelled as
    // the JSON library prints it. 9223372036854775808 is 2^63, one more than a signed 64-bit
    // integer can hold. An explicit null is refused as well; it does not count as a field left
    // out.
    for (const char* sent :
         {"4294969345", "4294967297", "9223372036854775808", "1.5", "true", "\"2049\"", "null"}) {
        all.push_back({"POST", "/api/v1/nfs/mounts",
                       "{" + mount + R"(,"remote_port":)" + sent + "}",
                       "remote_port" + kInt32 + sent});
    }
    const json before = json::parse(call("GET", "/api/v1/nfs/config").body);
    for (const Row& row : all) {
        SCOPED_TRACE(row.body);
        expectAnswer(row.method, row.path, row.body, 400, json({{"error", row.error}}).dump());
    }
    // Covers the refused exports, mounts and configurations together, since all of them are part
    // of this one document.
    EXPECT_EQ(json::parse(call("GET", "/api/v1/nfs/config").body), before);

    // Integers in any JSON spelling are taken as they are.
    expectAnswer("POST", "/api/v1/nfs/exports", R"({"export_id":7.0})", 201,
                 R"({"export_id":7,"status":"created"})");
    // 0 is the lowest id allowed, and when it is sent it is kept, not replaced by the default 1.
    expectAnswer("POST", "/api/v1/nfs/exports", R"({"export_id":0,"path":"/z"})", 201,
                 R"({"export_id":0,"status":"created"})");
    // Written with an exponent, the number is parsed as floating point, but its value is whole and
    // so it is accepted. The id "m1" is still free because every earlier request with it was
    // refused.
    expectAnswer("POST", "/api/v1/nfs/mounts", "{" + mount + R"(,"remote_port":2049e0})", 201,
                 R"({"id":"m1","status":"created"})");
    EXPECT_EQ(json::parse(call("GET", "/api/v1/nfs/mounts").body)[0]["remote_port"], 2049);
}

// Follows mounts from creation through the generated unit text to deletion, including the ids and
// texts that are refused.
TEST_F(NfsRoutesTest, MountsAreAddedShownAsUnitsAndRemoved) {
    expectAnswer("POST", "/api/v1/nfs/mounts",
                 R"({"id":"m1","name":"Data 2","remote_host":"10.0.0.2",)"
                 R"("local_mount_point":"/mnt/data2"})",
                 201, R"({"id":"m1","status":"created"})");
    // The fields a mount needs besides its id, so the requests below can fail only for the id or
    // the text they vary.
    const std::string required = R"("remote_host":"h","local_mount_point":"/mnt/x")";
    expectAnswer("POST", "/api/v1/nfs/mounts", R"({"id":"m1",)" + required + "}", 400,
                 R"({"error":"Mount ID already exists"})");
    // Inside the raw string, \r\n is a JSON escape: the daemon's parser turns it into a real
    // carriage return and line feed, and those are what is refused.
    expectAnswer("POST", "/api/v1/nfs/mounts",
                 R"({"id":"m2","remote_path":"/a\r\nb",)" + required + "}", 400,
                 R"({"error":"Invalid character in remote_path"})");
    // Semicolons, # and braces are accepted in a mount name, though the export texts refuse them;
    // a line break is refused in both.
    expectAnswer("POST", "/api/v1/nfs/mounts",
                 R"({"id":"m3","name":"semi;colon # {}",)" + required + "}", 201,
                 R"({"id":"m3","status":"created"})");
    // The remote host and mount point are missing too, but only the first problem, the id, is
    // reported.
    expectAnswer("POST", "/api/v1/nfs/mounts", "{}", 400, R"({"error":"id must not be empty"})");
    expectAnswer("POST", "/api/v1/nfs/mounts", R"({"id":"m4",)" + required + "}", 201,
                 R"({"id":"m4","status":"created"})");

    const auto unit = call("GET", "/api/v1/nfs/mounts/m1");
    ASSERT_EQ(unit.status, 200);
    // Compared with a stored reference text, so any change to the unit's layout fails here until
    // that file is updated as well.
    EXPECT_EQ(json::parse(unit.body)["unit"],
              readFile(std::string(KQ_NFS_GOLDEN) + "/mount_unit.txt"));
    // No mount has the empty id; a query string belongs to the id.
    EXPECT_EQ(call("GET", "/api/v1/nfs/mounts/").status, 404);
    expectAnswer("GET", "/api/v1/nfs/mounts/m1?x=1", "", 404, R"({"error":"Mount not found"})");
    expectAnswer("PUT", "/api/v1/nfs/mounts/m1", "", 405, R"({"error":"Method not allowed"})");
    expectAnswer("DELETE", "/api/v1/nfs/mounts/m1", "", 200, R"({"status":"deleted"})");
    expectAnswer("DELETE", "/api/v1/nfs/mounts/m1", "", 404, R"({"error":"Mount not found"})");
    const json mounts = json::parse(call("GET", "/api/v1/nfs/mounts").body);
    // m3 and m4 remain: m1 was deleted and m2 was never stored. The order of creation is kept, so
    // m3 comes first.
    ASSERT_EQ(mounts.size(), 2u);
    EXPECT_EQ(mounts[0]["id"], "m3");
}

// Each body puts a character with a meaning in the configuration syntax into a different text
// field. The first one would end the quoted path and open a second EXPORT block if it were written
// out as sent.
TEST_F(NfsRoutesTest, HostileExportTextsAreRefused) {
    for (const char* body :
         {R"({"export_id":2,"path":"/a\"; } EXPORT { Path = \"/"})",
          R"({"export_id":2,"pseudo_path":"/p\n"})", R"({"export_id":2,"tag":"t{"})",
          R"({"export_id":2,"clients":[{"clients":"*;"}]})",
          R"({"export_id":2,"security_flavors":["sys#"]})"}) {
        const auto reply = call("POST", "/api/v1/nfs/exports", body);
        EXPECT_EQ(reply.status, 400) << body;
        // rfind with position 0 can match only at the start, so this is a "starts with" test. The
        // field name that follows is left open because it differs from body to body.
        EXPECT_EQ(
            json::parse(reply.body)["error"].get<std::string>().rfind("Invalid character in ", 0),
            0u)
            << reply.body;
    }
    expectAnswer("GET", "/api/v1/nfs/exports", "", 200, "[]");
}

// An unknown path gives 404, and a known path with a method it does not take gives 405.
TEST_F(NfsRoutesTest, UnknownPathsAndWrongMethods) {
    struct Row {
        const char* method;
        const char* path;
        int status;
        const char* answer;
    };
    const char* const kNotFound = R"({"error":"NFS endpoint not found"})";
    const char* const kNotAllowed = R"({"error":"Method not allowed"})";
    // Paths are matched whole: a trailing slash or a query string makes a known path unknown.
    // Methods are case-sensitive, so "get" is refused where GET is served.
    const std::vector<Row> rows = {
        {"GET", "/api/v1/nfs", 404, kNotFound},
        {"GET", "/api/v1/nfs/config/", 404, kNotFound},
        {"GET", "/api/v1/nfs/config?x=1", 404, kNotFound},
        {"GET", "/api/v1/nfsx", 404, kNotFound},
        {"GET", "/api/v1/nfs/other", 404, kNotFound},
        {"DELETE", "/api/v1/nfs/config", 405, kNotAllowed},
        {"PUT", "/api/v1/nfs/exports", 405, kNotAllowed},
        {"DELETE", "/api/v1/nfs/mounts", 405, kNotAllowed},
        {"POST", "/api/v1/nfs/ganesha-conf", 405, kNotAllowed},
        {"GET", "/api/v1/nfs/apply", 405, kNotAllowed},
        {"POST", "/api/v1/nfs/status", 405, kNotAllowed},
        {"get", "/api/v1/nfs/config", 405, kNotAllowed},
    };
    for (const Row& row : rows) {
        expectAnswer(row.method, row.path, "", row.status, row.answer);
    }
}

TEST_F(NfsRoutesTest, GaneshaConfTextIsTheRenderedConfiguration) {
    call("POST", "/api/v1/nfs/exports", R"({"export_id":3,"path":"/srv/a","pseudo_path":"/a"})");
    const auto reply = call("GET", "/api/v1/nfs/ganesha-conf");
    ASSERT_EQ(reply.status, 200);
    const std::string text = json::parse(reply.body)["config"];
    EXPECT_EQ(text.rfind("# NFS-Ganesha configuration generated by Korvax Data Worker\n", 0), 0u);
    // Ties the export count in the header comment to the block after it, and checks that the id
    // sent is the one rendered.
    EXPECT_NE(text.find("# 1 exports defined\n\nEXPORT {\n    Export_Id = 3;\n"),
              std::string::npos);
}

// Checks the three effects of a successful apply: the file's content, the reload command that was
// run, and a folder with nothing else left in it.
TEST_F(NfsRoutesTest, ApplyWritesTheFileAndReloads) {
    call("POST", "/api/v1/nfs/exports", R"({"export_id":3,"path":"/srv/a","pseudo_path":"/a"})");
    expectAnswer("POST", "/api/v1/nfs/apply", "", 200, R"({"status":"applied"})");
    const std::string written = readFile(conf_path_);
    // Rendered by a later request than the file was, so the two time lines may differ.
    const std::string shown = json::parse(call("GET", "/api/v1/nfs/ganesha-conf").body)["config"];
    // Equal but for the time line.
    auto withoutTime = [](std::string text) {
        // Erases from the marker up to the line break, which stays. If the marker were missing,
        // erase would throw std::out_of_range, so a text without the time line cannot pass
        // unnoticed.
        const size_t start = text.find("# Generated at: ");
        return text.erase(start, text.find('\n', start) - start);
    };
    EXPECT_EQ(withoutTime(written), withoutTime(shown));
    // Comparing the whole log also shows that the signal fallback was not tried once the D-Bus
    // call had succeeded.
    EXPECT_EQ(readFile(log_),
              "dbus-send --system --dest=org.ganesha.nfsd --type=method_call "
              "/org/ganesha/nfsd/admin org.ganesha.nfsd.admin.reload\n");
    // Nothing but the file itself is left in its folder.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(conf_dir_)) {
        names.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(names, std::vector<std::string>{"ganesha.conf"});
}

TEST_F(NfsRoutesTest, ApplyFailsWhenNoReloadSucceedsButKeepsTheFile) {
    daemon_.reset();
    // Both ways to reload are made to fail: dbus-send, and then the pkill tried after it. pkill
    // exits with 1 when no process matches, which is what the reply's "no ganesha.nfsd process is
    // running" stands for.
    startDaemon({{"FAKE_DBUS_EXIT", "1"}, {"FAKE_PKILL_EXIT", "1"}});
    // The reply says the file was written and why the reload failed.
    expectAnswer(
        "POST", "/api/v1/nfs/apply", "", 500,
        json{{"error", "Failed to apply configuration: configuration written to " + conf_path_ +
                           "; reload failed: NFS-Ganesha not reachable over D-Bus "
                           "(dbus-send exited with status 1) nor by signal (no "
                           "ganesha.nfsd process is running)"}}
            .dump());
    // A failed reload does not undo the write: the new configuration is still in place.
    EXPECT_NE(readFile(conf_path_).find("NFS_CORE_PARAM {"), std::string::npos);
    EXPECT_NE(readFile(log_).find("pkill -HUP ganesha.nfsd\n"), std::string::npos);
}

TEST_F(NfsRoutesTest, ApplyFailsWhenTheFileCannotBeWritten) {
    // Removed only after the daemon has started, so the failure happens during the apply itself.
    // The folder is not created again, hence "No such file or directory".
    fs::remove_all(conf_dir_);
    const auto reply = call("POST", "/api/v1/nfs/apply");
    EXPECT_EQ(reply.status, 500);
    // The reply names why and that nothing was written.
    const std::string error = json::parse(reply.body).at("error");
    EXPECT_EQ(error, "Failed to apply configuration: Cannot create temporary file for " +
                         conf_path_ + ": No such file or directory; configuration not written");
    const std::string expected_line = "[ZaveVozava] Cannot write to " + conf_path_ + "\n";
    // The failure must also reach the daemon's error output, not only the HTTP reply.
    EXPECT_NE(daemon_->err().find(expected_line), std::string::npos) << daemon_->output();
    EXPECT_TRUE(readFile(log_).empty());  // no reload was asked for
    EXPECT_FALSE(fs::exists(conf_path_));
}

TEST_F(NfsRoutesTest, StatusReportsTheHostServer) {
    daemon_.reset();
    startDaemon({{"FAKE_WHICH_OUTPUT", "/usr/bin/ganesha.nfsd"},
                 {"FAKE_GANESHA_VERSION_OUTPUT", "NFS-Ganesha Release = V4.3"}});
    // The version is the part after the "V" in the program's output: "V4.3" becomes "4.3". Being
    // installed and running are reported separately, and here only the first is true.
    expectAnswer("GET", "/api/v1/nfs/status", "", 200,
                 R"({"enabled":false,"ganesha_installed":true,"ganesha_version":"4.3",)"
                 R"("running":false})");
}

// A `which` that says nothing before its deadline never makes the status contradict the version
// the server program answered with beside it.
TEST_F(NfsRoutesTest, StatusNeverContradictsItselfWhenWhichStalls) {
    daemon_.reset();
    startDaemon({{"FAKE_WHICH_OUTPUT", "/usr/bin/ganesha.nfsd"},
                 {"FAKE_WHICH_SLEEP", "30"},
                 {"KORVAX_PROGRAM_TIME_LIMIT", "1"},
                 {"FAKE_GANESHA_VERSION_OUTPUT", "NFS-Ganesha Release = V9.9.1"}});
    expectAnswer("GET", "/api/v1/nfs/status", "", 200,
                 R"({"enabled":false,"ganesha_installed":true,"ganesha_version":"9.9.1",)"
                 R"("running":false})");
}

TEST_F(NfsRoutesTest, StatusAnswersWhenTheVersionTextIsCutInsideACharacter) {
    // The single leading byte shifts the two-byte characters to odd offsets: 1 + 25 * 2 = 51
    // bytes, and byte 50 is the first half of the last character. Without it, a cut at 50 would
    // fall between characters.
    std::string output = "x";
    for (int i = 0; i < 25; ++i) {
        output += "\xC3\xA9";
    }
    daemon_.reset();
    startDaemon({{"FAKE_GANESHA_VERSION_OUTPUT", output}});
    // 51 bytes cut to 50 end inside a character: the answer still goes out, marked.
    const auto reply = call("GET", "/api/v1/nfs/status");
    // By default the JSON library throws when asked to dump text that is not valid UTF-8, so a
    // reply built that way from the half character would not arrive as a 200.
    ASSERT_EQ(reply.status, 200) << reply.body;
    const json doc = json::parse(reply.body);
    // No `which` output is set here and the version text holds no release number, so nothing
    // indicates an installed server.
    EXPECT_EQ(doc["ganesha_installed"], false);
    EXPECT_EQ(doc["running"], false);
}

}  // namespace
