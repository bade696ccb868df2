// End-to-end: whatever a route stored within the request memory budget is read back and listed
// within the same budget. A document's long strings are read from its stored file in pieces,
// never held whole, so a swarm result, a task output or a record of a listing holding a string of
// tens of megabytes answers 200 whole at a 64 MiB budget (32 MiB a client); a record that a
// listing cannot read within the share is shown as one it cannot read, and the rest are listed.
// A read tells a record that is not there from one that cannot be read, and stops once its
// client has gone.

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kq_test/daemon_process.h"
#include "kq_test/http_client.h"
#include "kq_test/storage_daemon.h"

namespace {

using json = nlohmann::json;
using kq_test::callJson;
using kq_test::callPatiently;
using kq_test::DaemonProcess;
using kq_test::HttpResponse;
using kq_test::startStorageDaemon;

constexpr size_t kMB = 1000 * 1000;
// The string sizes tried: from a quarter of one client's share (32 MiB of 64) to near the
// largest body the document routes take (64 MiB).
constexpr size_t kStringSizes[] = {8 * kMB, 12 * kMB, 20 * kMB, 30 * kMB, 60 * kMB};

// A JSON string's text (quotes included) of about `bytes` bytes as the stored form writes it:
// mostly plain text, with escapes and multibyte characters throughout, so a string read in pieces
// is cut inside them somewhere.
std::string longString(size_t bytes) {
    static const std::string kPiece =
        "Plain words of a long text \\n, a \\\"quote\\\", a \\\\ and \\u001f, caf\xc3\xa9 "
        "\xe2\x82\xac \xf0\x9f\x99\x82. ";
    std::string text = "\"";
    text.reserve(bytes + kPiece.size() + 2);
    while (text.size() + kPiece.size() < bytes) {
        text += kPiece;
    }
    text += '"';
    return text;
}

// A daemon whose every request memory share is 32 MiB; a plain build where one is given beside a
// sanitized suite (the sanitizers' checks of every byte of gigabytes of documents take more than
// the test's time; the pieces read here meet them in CanonicalJsonTest).
void startDaemon(DaemonProcess& daemon) {
    if (const std::string plain = kq_test::plainDaemonBinary(); !plain.empty()) {
        daemon.setBinary(plain);
    }
    startStorageDaemon(daemon, {{"request_memory_budget_mb", 64}});
}

// The shapes a long string is stored in: `before` + the string + `after`.
struct Shape {
    const char* name;
    const char* before;
    const char* after;
};

// Swarm results and task outputs: stored by their routes, read back by them byte for byte (the
// bodies are in the stored form already).
TEST(StoredDocumentReadsE2E, DocumentsWithLongStringsReadBackWhole) {
    DaemonProcess daemon;
    startDaemon(daemon);
    const Shape shapes[] = {
        {"object member", R"({"x":)", "}"},
        {"array element", "[", "]"},
        {"bare string", "", ""},
    };
    const char* families[] = {"/api/v1/swarms/default/s1/result", "/api/v1/outputs/t1"};
    for (const size_t size : kStringSizes) {
        const std::string text = longString(size);
        for (const Shape& shape : shapes) {
            const std::string body = shape.before + text + shape.after;
            for (const char* path : families) {
                SCOPED_TRACE(std::string(path) + ": " + shape.name + " of " +
                             std::to_string(size / kMB) + " MB");
                const HttpResponse stored = callPatiently(daemon, "PUT", path, body);
                ASSERT_EQ(stored.status, 201) << stored.body.substr(0, 300);
                const HttpResponse read = callPatiently(daemon, "GET", path, "");
                ASSERT_EQ(read.status, 200) << read.body.substr(0, 300);
                EXPECT_EQ(read.header("Content-Type"), "application/json");
                EXPECT_TRUE(read.body == body) << "a body of " << read.body.size() << " bytes";
            }
        }
    }
    // Nothing of the budget stays held: an ordinary request still fits.
    EXPECT_EQ(callJson(daemon, "PUT", "/api/v1/outputs/small", R"({"a":1})").status, 201);
}

// A collection whose records are stored documents, and a record of it as its listing shows it.
struct Collection {
    const char* path;  // of the listing
    const char* key;   // of the listing's answer
    // The stored file of the record `id`, and its own read (empty: none reads it whole).
    std::string (*stored)(const std::string& id);
    std::string (*read)(const std::string& id);
};

const Collection kCollections[] = {
    {"/api/v1/agents", "agents",
     [](const std::string& id) { return "agents/" + id + "/agent.json"; },
     [](const std::string& id) { return "/api/v1/agents/" + id; }},
    {"/api/v1/skills", "skills", [](const std::string& id) { return "skills/" + id + ".json"; },
     [](const std::string& id) { return "/api/v1/skills/" + id; }},
    {"/api/v1/automations", "automations",
     [](const std::string& id) { return "automations/" + id + ".json"; },
     [](const std::string& id) { return "/api/v1/automations/" + id; }},
    {"/api/v1/git/repos", "repos",
     [](const std::string& id) { return "repos/" + id + "/repo.json"; },
     [](const std::string& id) { return "/api/v1/git/repos/" + id; }},
};

// Records holding a long string, stored through storage (which takes a file of any shape), are
// listed whole beside an ordinary record, and read back whole by their own reads.
TEST(StoredDocumentReadsE2E, RecordsWithLongStringsAreListedAndReadWhole) {
    DaemonProcess daemon;
    startDaemon(daemon);
    const Shape shapes[] = {
        {"object member", R"({"id":"big","x":)", "}"},
        {"array element", R"({"id":"big","x":[)", "]}"},
    };
    const std::string storage = "/api/v1/storage/default/";
    for (const Collection& collection : kCollections) {
        const std::string ordinary = R"({"id":"plain","name":"ordinary"})";
        ASSERT_EQ(
            callJson(daemon, "PUT", storage + collection.stored("plain"), ordinary).status / 100,
            2);
        for (const size_t size : kStringSizes) {
            const std::string text = longString(size);
            for (const Shape& shape : shapes) {
                SCOPED_TRACE(std::string(collection.path) + ": " + shape.name + " of " +
                             std::to_string(size / kMB) + " MB");
                const std::string record = shape.before + text + shape.after;
                const HttpResponse stored =
                    callPatiently(daemon, "PUT", storage + collection.stored("big"), record);
                ASSERT_EQ(stored.status / 100, 2) << stored.body.substr(0, 300);

                const HttpResponse read = callPatiently(daemon, "GET", collection.read("big"), "");
                ASSERT_EQ(read.status, 200) << read.body.substr(0, 300);
                EXPECT_TRUE(read.body == record) << "a body of " << read.body.size() << " bytes";

                const HttpResponse listed = callPatiently(daemon, "GET", collection.path, "");
                ASSERT_EQ(listed.status, 200) << listed.body.substr(0, 300);
                // Both records whole, in listing order, each as its own read shows it.
                const std::string one =
                    "{\"" + std::string(collection.key) + "\":[" + record + "," + ordinary + "]}";
                const std::string other =
                    "{\"" + std::string(collection.key) + "\":[" + ordinary + "," + record + "]}";
                EXPECT_TRUE(listed.body == one || listed.body == other)
                    << "a listing of " << listed.body.size()
                    << " bytes: " << listed.body.substr(0, 200);
            }
        }
    }
}

// An automation holding a long string is enabled, disabled and triggered within the budget that
// stored it: its record is streamed to its new text with the two members set (whatever was
// stored under their names replaced), the answer and the stored record alike.
TEST(StoredDocumentReadsE2E, AutomationsWithLongStringsAreSwitchedWhole) {
    DaemonProcess daemon;
    startDaemon(daemon);
    const std::string stored_path = "/api/v1/storage/default/automations/big.json";
    for (const size_t size : kStringSizes) {
        const std::string text = longString(size);
        struct Row {
            const char* what;
            std::string stored;
        };
        const Row rows[] = {
            {"a record without the members", R"({"id":"big","x":)" + text + "}"},
            {"a record with other values under their names",
             R"({"enabled":{"a":[1]},"id":"big","status":)" + text + R"(,"x":)" + text + "}"},
        };
        for (const Row& row : rows) {
            SCOPED_TRACE(std::string(row.what) + " of " + std::to_string(size / kMB) + " MB");
            if (row.stored.size() > 64 * kMB) {
                continue;  // the pair of strings is past what the test sends at once
            }
            ASSERT_EQ(callPatiently(daemon, "PUT", stored_path, row.stored).status / 100, 2);
            for (const bool enable : {true, false}) {
                const std::string switched =
                    std::string(R"({"enabled":)") + (enable ? "true" : "false") +
                    R"(,"id":"big","status":)" + (enable ? R"("enabled")" : R"("disabled")") +
                    R"(,"x":)" + text + "}";
                const HttpResponse answered = callPatiently(
                    daemon, "POST",
                    std::string("/api/v1/automations/big/") + (enable ? "enable" : "disable"), "");
                ASSERT_EQ(answered.status, 200) << answered.body.substr(0, 300);
                EXPECT_TRUE(answered.body == switched) << answered.body.substr(0, 100);
                const HttpResponse read =
                    callPatiently(daemon, "GET", "/api/v1/automations/big", "");
                ASSERT_EQ(read.status, 200) << read.body.substr(0, 300);
                EXPECT_TRUE(read.body == switched) << read.body.substr(0, 100);
            }
            EXPECT_EQ(callJson(daemon, "POST", "/api/v1/automations/big/trigger").status, 200);
        }
    }
}

// A record that no listing can read within the share (a long string in a member that comes
// before a smaller name: held whole while its object's members are sorted) is shown as the
// collection shows a record it cannot read, and every other record is listed: agents and
// repositories by their id, skills and automations not at all.
TEST(StoredDocumentReadsE2E, ARecordPastTheShareNeverTakesTheListingWithIt) {
    DaemonProcess daemon;
    startDaemon(daemon);
    const std::string storage = "/api/v1/storage/default/";
    const std::string past_share = R"({"x":)" + longString(40 * kMB) + R"(,"id":"huge"})";
    const std::string ordinary = R"({"id":"plain","name":"ordinary"})";
    struct Expected {
        const Collection& collection;
        std::vector<std::string> listings;  // the answers either listing order gives
    };
    const auto both = [](const char* key, const std::string& a, const std::string& b) {
        const std::string head = "{\"" + std::string(key) + "\":[";
        return std::vector<std::string>{head + a + "," + b + "]}", head + b + "," + a + "]}"};
    };
    const std::string alone = ordinary;
    const Expected expected[] = {
        {kCollections[0], both("agents", ordinary, R"({"id":"huge"})")},
        {kCollections[1], {std::string(R"({"skills":[)") + alone + "]}"}},
        {kCollections[2], {std::string(R"({"automations":[)") + alone + "]}"}},
        {kCollections[3], both("repos", ordinary, R"({"id":"huge"})")},
    };
    for (const Expected& row : expected) {
        SCOPED_TRACE(row.collection.path);
        ASSERT_EQ(
            callJson(daemon, "PUT", storage + row.collection.stored("plain"), ordinary).status /
                100,
            2);
        ASSERT_EQ(callPatiently(daemon, "PUT", storage + row.collection.stored("huge"), past_share)
                          .status /
                      100,
                  2);
        const HttpResponse listed = callPatiently(daemon, "GET", row.collection.path, "");
        ASSERT_EQ(listed.status, 200) << listed.body.substr(0, 300);
        EXPECT_NE(std::find(row.listings.begin(), row.listings.end(), listed.body),
                  row.listings.end())
            << listed.body.substr(0, 300);
        // The refusal was that record's alone: the next request is served as ever.
        EXPECT_EQ(callJson(daemon, "GET", row.collection.read("plain")).body, ordinary);
    }
    EXPECT_NE(daemon.output().find("cannot read within the request memory share"),
              std::string::npos);
}

// The routes that stream one stored record: a record not stored is 404, and one stored where it
// cannot be read (a folder in the place of its file) is the failure to write the answer, never a
// record that is not there.
TEST(StoredDocumentReadsE2E, MissingRecordsAre404AndUnreadableOnesAFailure) {
    DaemonProcess daemon;
    startStorageDaemon(daemon);
    struct Route {
        const char* method;
        const char* path;
        const char* stored;     // the record's file in the tenant's storage
        const char* not_found;  // the 404's message
    };
    const Route routes[] = {
        {"GET", "/api/v1/git/repos/r1", "repos/r1/repo.json", "Repository not found"},
        {"POST", "/api/v1/automations/a1/enable", "automations/a1.json", "Automation not found"},
        {"POST", "/api/v1/automations/a1/disable", "automations/a1.json", "Automation not found"},
        {"GET", "/api/v1/swarms/default/s1/result", "swarms/s1/result.json",
         "Swarm result not found"},
    };
    const std::string storage = "/api/v1/storage/default/";
    for (const Route& route : routes) {
        SCOPED_TRACE(std::string(route.method) + " " + route.path);
        const HttpResponse missing = callJson(daemon, route.method, route.path);
        EXPECT_EQ(missing.status, 404);
        EXPECT_EQ(missing.body, json({{"error", route.not_found}}).dump());

        ASSERT_EQ(callJson(daemon, "PUT", storage + route.stored + "/inner", "{}").status, 201);
        const HttpResponse unreadable = callJson(daemon, route.method, route.path);
        EXPECT_EQ(unreadable.status, 500);
        EXPECT_NE(unreadable.body.find("Failed to write the answer: "), std::string::npos)
            << unreadable.body;
        ASSERT_EQ(callJson(daemon, "DELETE", storage + route.stored).status, 200);
    }
}

// A client that asks for a large stored document and hangs up wants no answer: the pass that
// writes the document out stops once it finds its client gone, instead of reading the whole file
// for nobody. A client that stays is answered whole.
TEST(StoredDocumentReadsE2E, AStoredDocumentsPassStopsOnceItsClientHasGone) {
    DaemonProcess daemon;
    startStorageDaemon(daemon);
    // Some 8 MB of elements: the pass asks after its client once every MiB it reads.
    std::string document = "[0";
    for (int i = 1; document.size() < 8 * kMB; ++i) {
        document += "," + std::to_string(i);
    }
    document += "]";
    const std::string path = "/api/v1/swarms/default/big/result";
    ASSERT_EQ(callPatiently(daemon, "PUT", path, document).status, 201);

    // The request, then the end of the client's stream: it reads no answer.
    kq_test::RawSendOptions hang_up;
    hang_up.close_write = true;
    kq_test::sendRaw(daemon.port(), "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
                     hang_up);
    EXPECT_TRUE(daemon.waitForOutput("Stopped reading a stored document: the client has gone"))
        << daemon.output();

    const HttpResponse read = callPatiently(daemon, "GET", path, "");
    ASSERT_EQ(read.status, 200) << read.body.substr(0, 300);
    EXPECT_TRUE(read.body == document) << "a body of " << read.body.size() << " bytes";
}

}  // namespace
