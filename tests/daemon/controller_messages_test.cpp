/*
 * Pins the JSON documents, URLs and retry rules a data worker uses towards its controller, and the
 * HTTP post that carries them. Registration, heartbeat and deregistration are compared as
 * serialized text, so a renamed key, an extra member or a number of another type fails a test. The
 * pure decision functions run through tables of inputs and expected results. The PostJsonTest
 * cases script answers on a local StubController, then look at what postJson returned, what it
 * left in the reply and, in some, what the stub received.
 */
#include "daemon/controller_messages.h"

#include <gtest/gtest.h>

#include <climits>

#include "kq_test/stub_controller.h"

namespace korvax::data {
namespace {

using kq_test::StubController;
using kq_test::StubReply;

// Storage and NFS are on and agent storage is off, so the capabilities derived from this worker
// are databases, storage and nfs. The exact strings expected of registration and heartbeat repeat
// these values, so changing one here means changing both. Tests that need a gap take a copy and
// clear one field.
WorkerDescription sampleWorker() {
    WorkerDescription worker;
    worker.daemon_id = "data-0123456789ab";
    worker.daemon_name = "worker-a";
    worker.hostname = "host-a";
    worker.ip_address = "10.0.0.7";
    worker.machine_id = "m-1";
    worker.labels = {"gpu", "eu"};
    worker.port = 8892;
    worker.nfs_enabled = true;
    worker.nfs_port = 2049;
    worker.storage_enabled = true;
    worker.agent_storage_enabled = false;
    worker.storage_backend = "filesystem";
    worker.storage_path = "/var/lib/korvax/storage";
    // This is 2^40, too large for 32 bits, so a capacity narrowed on its way into a document would
    // show up in the dumps.
    worker.storage_capacity_bytes = 1099511627776;
    return worker;
}

TEST(ControllerMessages, CapabilitiesFollowTheFlagsInFixedOrder) {
    struct Row {
        bool storage, nfs, agent;
        std::vector<std::string> expected;
    };
    // The rows with a single flag show that each adds just its own entry; the order among the
    // flags shows only in the last row. "databases" needs no flag.
    const std::vector<Row> rows = {
        {false, false, false, {"databases"}},
        {true, false, false, {"databases", "storage"}},
        {false, true, false, {"databases", "nfs"}},
        {false, false, true, {"databases", "agent-storage"}},
        {true, true, true, {"databases", "storage", "nfs", "agent-storage"}},
    };
    for (const auto& row : rows) {
        // Message writes a bool as a word, so the nfs row is labelled "falsetruefalse".
        SCOPED_TRACE(::testing::Message() << row.storage << row.nfs << row.agent);
        EXPECT_EQ(buildCapabilities(row.storage, row.nfs, row.agent), row.expected);
    }
}

TEST(ControllerMessages, RegistrationDocumentHasExactKeysInAscendingOrder) {
    // The JSON object keeps its keys sorted, so the dump is stable and can be compared as text.
    // Labels are an array and keep the order they were given, "gpu" before "eu". The agent storage
    // flag has no key of its own and would show only among the capabilities.
    EXPECT_EQ(buildRegistrationDocument(sampleWorker()).dump(),
              R"({"capabilities":["databases","storage","nfs"],"daemon_id":"data-0123456789ab",)"
              R"("daemon_name":"worker-a","hostname":"host-a","ip_address":"10.0.0.7",)"
              R"("labels":["gpu","eu"],"machine_id":"m-1","nfs_enabled":true,"nfs_port":2049,)"
              R"("node_type":"DaveZazore","port":8892,"storage_backend":"filesystem",)"
              R"("storage_capacity_bytes":1099511627776,"storage_enabled":true,)"
              R"("storage_path":"/var/lib/korvax/storage","worker_type":"data"})");
}

TEST(ControllerMessages, RegistrationWithoutLabelsSendsAnEmptyArray) {
    WorkerDescription worker = sampleWorker();
    worker.labels.clear();
    // An empty array differs from null here, and at() throws on a missing key, so neither leaving
    // labels out nor sending null would pass.
    EXPECT_EQ(buildRegistrationDocument(worker).at("labels"), json::array());
}

TEST(ControllerMessages, HeartbeatCarriesStorageFiguresOnlyWhileStorageIsUp) {
    // The storage member stays unset, so the expected text has neither storage_used_bytes nor
    // tenant_count. The online flag keeps its default, which yields "online".
    HeartbeatFigures figures;
    figures.sources = 3;
    figures.total_queries = 42;
    figures.total_errors = 2;
    EXPECT_EQ(buildHeartbeatDocument(sampleWorker(), figures).dump(),
              R"({"capabilities":["databases","storage","nfs"],"daemon_id":"data-0123456789ab",)"
              R"("daemon_name":"worker-a","hostname":"host-a","nfs_enabled":true,)"
              R"("nfs_port":2049,"sources":3,"status":"online","storage_backend":"filesystem",)"
              R"("storage_capacity_bytes":1099511627776,"storage_enabled":true,)"
              R"("storage_path":"/var/lib/korvax/storage","total_errors":2,"total_queries":42,)"
              R"("url":"http://10.0.0.7:8892","version":"4.1.0"})");

    // Filling the optional is what brings the two usage keys in: 123456 used bytes, then 4
    // tenants.
    figures.storage = StorageFigures{123456, 4};
    figures.online = false;
    const json with_storage = buildHeartbeatDocument(sampleWorker(), figures);
    EXPECT_EQ(with_storage.at("storage_used_bytes"), 123456);
    EXPECT_EQ(with_storage.at("tenant_count"), 4);
    EXPECT_EQ(with_storage.at("status"), "offline");
}

TEST(ControllerMessages, HeartbeatHasNoUrlWithoutALocalAddress) {
    WorkerDescription worker = sampleWorker();
    // The url is put together from ip_address and port, so without an address the key is dropped
    // instead of being sent half filled.
    worker.ip_address.clear();
    const json heartbeat = buildHeartbeatDocument(worker, HeartbeatFigures{});
    EXPECT_FALSE(heartbeat.contains("url"));
    EXPECT_FALSE(heartbeat.contains("ip_address"));
    // The capacity comes from the worker description, not from the figures, so it is present even
    // though no storage figures were given.
    EXPECT_TRUE(heartbeat.contains("storage_capacity_bytes"));
}

TEST(ControllerMessages, DeregistrationNamesOnlyTheDaemon) {
    EXPECT_EQ(buildDeregistrationDocument("data-0123456789ab").dump(),
              R"({"daemon_id":"data-0123456789ab"})");
}

TEST(ControllerMessages, EndpointsAppendPathsToTheControllerUrlUnchanged) {
    EXPECT_EQ(registrationUrl("http://c:9"), "http://c:9/api/v1/data-workers/register");
    EXPECT_EQ(heartbeatUrl("http://c:9", "data-1"),
              "http://c:9/api/v1/data-workers/data-1/heartbeat");
    EXPECT_EQ(deregistrationUrl("http://c:9", "data-1"),
              "http://c:9/api/v1/data-workers/data-1/deregister");
    // Nothing is normalised: a base URL that ends in a slash yields a double slash, so it has to
    // be supplied without one.
    EXPECT_EQ(registrationUrl("http://c:9/"), "http://c:9//api/v1/data-workers/register");
}

TEST(ControllerMessages, BackoffDoublesFromFiveAndNeverExceedsThirtySeconds) {
    // The wait is 5 doubled once per earlier failure and capped at 30: three failures would give
    // 40 and yield 30. The counts 39 and INT32_MAX catch a doubling done without a bound, which
    // would overflow, and a negative count is treated as 0.
    const std::vector<std::pair<int32_t, int>> rows = {
        {0, 5}, {1, 10}, {2, 20}, {3, 30}, {4, 30}, {5, 30}, {39, 30}, {INT32_MAX, 30}, {-1, 5},
    };
    for (const auto& [earlier, seconds] : rows) {
        SCOPED_TRACE(earlier);
        EXPECT_EQ(heartbeatBackoffSeconds(earlier), seconds);
    }
}

TEST(ControllerMessages, HeartbeatReplyWithAnErrorTextOrOddErrorCountsAsFailure) {
    struct Row {
        bool posted;
        json reply;
        bool succeeded;
    };
    // A posted heartbeat fails as soon as the reply has an "error" member that is anything but an
    // empty string, null included. A reply without that member succeeds, even an array, which can
    // have no members. If the post itself failed, the reply no longer matters.
    const std::vector<Row> rows = {
        {true, json::object(), true},
        {true, json{{"error", ""}}, true},
        {true, json{{"status", "ok"}}, true},
        {true, json::array(), true},
        {true, json{{"error", "unknown worker"}}, false},
        {true, json{{"error", 5}}, false},
        {true, json{{"error", nullptr}}, false},
        {true, json{{"error", json::object()}}, false},
        {false, json::object(), false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.reply.dump() + (row.posted ? " posted" : " not posted"));
        EXPECT_EQ(heartbeatSucceeded(row.posted, row.reply), row.succeeded);
    }
}

TEST(DiscoveredEmbedding, OnlyAnUnsetOrDefaultVectorServerIsReplaced) {
    const std::string kDefault = "http://localhost:11434";
    EXPECT_TRUE(vectorEmbeddingUrlIsReplaceable("", kDefault));
    EXPECT_TRUE(vectorEmbeddingUrlIsReplaceable(kDefault, kDefault));
    // The comparison is on the exact text, so one extra slash already counts as a server somebody
    // chose.
    EXPECT_FALSE(vectorEmbeddingUrlIsReplaceable(kDefault + "/", kDefault));
    EXPECT_FALSE(vectorEmbeddingUrlIsReplaceable("http://chosen:1", kDefault));
}

TEST(DiscoveredEmbedding, ConfiguredModelStaysUnlessTheServerListsOthersOnly) {
    struct Row {
        std::vector<std::string> provider_models;
        std::string chosen;
    };
    // An empty list says nothing about the server, so the configured model stays, as it does when
    // listed at any position. Otherwise the first listed model is taken, and the last row shows
    // that the server's own spelling is returned.
    const std::vector<Row> rows = {
        {{}, "nomic-embed-text"},
        {{"bge", "nomic-embed-text"}, "nomic-embed-text"},
        {{"bge", "e5"}, "bge"},
        {{"Nomic-Embed-Text"}, "Nomic-Embed-Text"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.chosen);
        EXPECT_EQ(chooseEmbeddingModel("nomic-embed-text", row.provider_models), row.chosen);
    }
}

class PostJsonTest : public ::testing::Test {
  protected:
    // A fresh fixture, and so a fresh stub, is made for each test. The fatal assertion keeps the
    // test body from running against a stub that did not start.
    void SetUp() override { ASSERT_TRUE(stub_.start()) << stub_.error(); }
    StubController stub_;
};

TEST_F(PostJsonTest, SendsCompactJsonWithContentTypeAndKeepsTheReply) {
    ASSERT_TRUE(stub_.script("/x", {{200, R"({"accepted": true})"}}));
    json reply;
    EXPECT_TRUE(postJson(stub_.url() + "/x", json{{"b", 1}, {"a", "z"}}, reply));
    EXPECT_EQ(reply, (json{{"accepted", true}}));
    const auto requests = stub_.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    // The keys were given as b, a and arrive as a, b without spaces, because the object is sorted
    // and dumped compactly.
    EXPECT_EQ(requests[0].body, R"({"a":"z","b":1})");
    EXPECT_EQ(requests[0].headers.value("Content-Type", ""), "application/json");
}

TEST_F(PostJsonTest, ErrorStatusesAndRepliesThatAreNotJsonFail) {
    struct Row {
        StubReply answer;
        bool reply_replaced;
    };
    // False does not mean the reply is unset: an error status with a JSON body still hands that
    // body back, so a caller can read its error text. A body that does not parse leaves the reply
    // alone, and makes even a 200 fail.
    const std::vector<Row> rows = {
        {{200, "not json"}, false},          {{200, ""}, false},
        {{400, R"({"error":"bad"})"}, true}, {{500, R"({"error":"down"})"}, true},
        {{503, "<html></html>"}, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::to_string(row.answer.status) + " " + row.answer.body);
        ASSERT_TRUE(stub_.script("/y", {row.answer}));
        // None of the answers holds this text, so a reply left alone can be told from one that was
        // overwritten or reset to null.
        json reply = "untouched";
        EXPECT_FALSE(postJson(stub_.url() + "/y", json::object(), reply));
        if (row.reply_replaced) {
            EXPECT_EQ(reply, json::parse(row.answer.body));
        } else {
            EXPECT_EQ(reply, "untouched");
        }
    }
}

// A controller that quotes the credentials of its URL in a reply hands none of them back.
TEST_F(PostJsonTest, RepliesNeverHandBackTheControllerUrlCredentials) {
    const std::string address = stub_.url().substr(std::string("http://").size());
    // With echo on, the stub fills the placeholders from the request it got. The answer thus holds
    // the password twice, once inside the Base64 of the Authorization header and once in plain
    // text, plus the token in the target. Masking the plain password alone would miss the encoded
    // form.
    StubReply echo{400, R"({"error":"{{header:Authorization}} {{target}} CTLSECRET"})"};
    echo.echo = true;
    ASSERT_TRUE(stub_.script("/ctl/x?token=CTLTOKEN", {echo}));
    json reply;
    EXPECT_FALSE(postJson("http://ctl:CTLSECRET@" + address + "/ctl/x?token=CTLTOKEN",
                          json::object(), reply));
    EXPECT_EQ(reply, (json{{"error", "Basic *** /ctl/x?token=*** ***"}}));
}

// The reply is parsed as the controller sent it: a number that holds the URL's password keeps
// its value, while the texts handed back still hide it.
TEST_F(PostJsonTest, RepliesAreParsedAsSentAndOnlyTheirTextsMasked) {
    const std::string address = stub_.url().substr(std::string("http://").size());
    // The password 1234 is also the start of 12345. Masking the raw body before parsing would turn
    // the number into ***5, which is not valid JSON, so masking has to come after the parse and
    // touch strings only.
    ASSERT_TRUE(stub_.script("/n", {{200, R"({"interval":12345,"note":"pw 1234"})"}}));
    json reply;
    EXPECT_TRUE(postJson("http://ctl:1234@" + address + "/n", json::object(), reply));
    EXPECT_EQ(reply, (json{{"interval", 12345}, {"note", "pw ***"}}));
}

TEST_F(PostJsonTest, UnreachableControllerFails) {
    const std::string url = stub_.url();
    stub_.stop();
    json reply;
    EXPECT_FALSE(postJson(url + "/z", json::object(), reply));
}

TEST_F(PostJsonTest, BodyThatIsNotUtf8FailsWithoutSending) {
    json reply;
    // The byte 0xff cannot occur in UTF-8, so the body cannot be serialized. That must come out as
    // false, and the empty request list shows it happened before anything was sent.
    EXPECT_FALSE(postJson(stub_.url() + "/z", json{{"daemon_name", "bad\xff"}}, reply));
    EXPECT_TRUE(stub_.requests().empty());
}

}  // namespace
}  // namespace korvax::data
