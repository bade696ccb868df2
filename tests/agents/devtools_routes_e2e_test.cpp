// End-to-end tests of the triage and CI/CD routes against the built daemon on a free loopback
// port.

#include <regex>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kq_test/daemon_process.h"
#include "kq_test/http_client.h"

using json = nlohmann::json;

namespace {

// Sends real HTTP requests to one daemon process and compares status, body and content type with
// what the triage and CI/CD routes should answer. The process is started once for the suite and
// shared by its tests through a static pointer, so pipelines added by one test stay visible to the
// next until they are deleted. Stateless answers are checked as tables of RouteCase rows passed to
// expectAnswers, while the pipeline test uses call and carries generated ids from one reply to the
// next request. That test counts the pipelines in the daemon, so the other tests must leave none
// behind.
class DevtoolsRoutesTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        daemon_ = new kq_test::DaemonProcess({"--no-storage"});
        // A fatal assertion returns from the function at once, which works only because the
        // function is void. The daemon's output is added to the failure message to show why it did
        // not start.
        ASSERT_TRUE(daemon_->start()) << daemon_->output();
    }
    static void TearDownTestSuite() {
        delete daemon_;
        // Cleared so that no dangling pointer is left once the suite has ended.
        daemon_ = nullptr;
    }

    // For steps that need the reply itself, such as reading a generated id. The body defaults to
    // empty, which suits GET and DELETE.
    static kq_test::HttpResponse call(const std::string& method, const std::string& path,
                                      const std::string& body = "") {
        return kq_test::httpRequest(daemon_->port(), method, path, body);
    }

    static kq_test::DaemonProcess* daemon_;
};
// The static member needs this one definition outside the class; it stays null until
// SetUpTestSuite runs.
kq_test::DaemonProcess* DevtoolsRoutesTest::daemon_ = nullptr;

// The pointers refer to string literals, which live as long as the program, so rows can be copied
// or referenced freely.
struct RouteCase {
    const char* method;
    const char* path;
    const char* body;
    int status;
    const char* answer;  // the whole body, byte for byte
};

// Takes the port as a parameter because daemon_ is protected and this function is not a member of
// the fixture. The checks are non-fatal, so one row can report a wrong status and a wrong body
// together and the following rows still run. The content type must be JSON for error answers too.
void expectAnswers(int port, const RouteCase& c) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path + " " + c.body);
    const auto reply = kq_test::httpRequest(port, c.method, c.path, c.body);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.answer);
    EXPECT_EQ(reply.header("Content-Type"), "application/json");
}

TEST_F(DevtoolsRoutesTest, TriageRoutesAnswerTheirDocumentsAndRefuseBadBodies) {
    // Bodies are compared as text, so the keys must stand in alphabetical order with no blanks
    // between them. The delimiter j is needed where the text itself holds a parenthesis followed
    // by a quote, as in "worker)", which would end a plain raw string early. The rows also fix
    // that a URL alone is enough to analyze, that a trailing comment makes the JSON invalid, and
    // that a query string stops the path from matching and gives 404.
    const RouteCase cases[] = {
        {"POST", "/api/v1/triage/analyze", R"({"issue_url":"https://x/1"})", 200,
         R"j({"analysis":"Keyword-based analysis (LLM integration available with inference )j"
         R"j(worker)","confidence":0.75,"labels":["needs-triage"],"priority":"P3",)j"
         R"j("suggestions":[]})j"},
        {"POST", "/api/v1/triage/analyze", R"({"issue_text":"Security crash"})", 200,
         R"j({"analysis":"Keyword-based analysis (LLM integration available with inference )j"
         R"j(worker)","confidence":0.75,"labels":["bug","security"],"priority":"P1",)j"
         R"("suggestions":["Add error handling around the crash location",)"
         R"("Check for null pointer dereferences"]})"},
        {"POST", "/api/v1/triage/analyze", R"({"issue_text":"","issue_url":""})", 400,
         R"({"error":"issue_text or issue_url is required"})"},
        {"POST", "/api/v1/triage/analyze", R"({"issue_text":5})", 400,
         R"({"error":"Invalid JSON"})"},
        {"POST", "/api/v1/triage/analyze", "[1,2]", 400, R"({"error":"Invalid JSON"})"},
        {"POST", "/api/v1/triage/analyze", "", 400, R"({"error":"Invalid JSON"})"},
        {"POST", "/api/v1/triage/analyze", R"({"issue_text":"x"} // c)", 400,
         R"({"error":"Invalid JSON"})"},
        {"GET", "/api/v1/triage/analyze", "", 404, R"({"error":"Triage endpoint not found"})"},
        {"POST", "/api/v1/triage/analyze?verbose=1", "{}", 404,
         R"({"error":"Triage endpoint not found"})"},
        {"POST", "/api/v1/triage/auto-label", R"({"forge":"gh","repo":"o/r"})", 200,
         R"j({"forge":"gh","message":"Auto-labeling queued (requires git forge integration)",)j"
         R"("repo":"o/r","status":"queued"})"},
        {"POST", "/api/v1/triage/auto-label", R"({"forge":"gh"})", 400,
         R"({"error":"forge and repo are required"})"},
        {"POST", "/api/v1/triage/related", "{}", 200,
         R"j({"message":"Related issue detection requires vector search (Data Worker vector )j"
         R"j(storage)","related_issues":[]})j"},
        {"POST", "/api/v1/triage/related", "not json", 400, R"({"error":"Invalid JSON"})"},
        {"POST", "/api/v1/triage", "{}", 404, R"({"error":"Triage endpoint not found"})"},
    };
    for (const RouteCase& c : cases) {
        expectAnswers(daemon_->port(), c);
    }
}

// Besides run_id, the table separates two refusals: a wrong method gives 405 on builds and
// pipelines but 404 on analyze. Confidence is 0.7 in the row where an issue is found and 0.0 in
// the rows without one.
TEST_F(DevtoolsRoutesTest, LogAnalysisReadsRunIdAsA32BitInteger) {
    // A missing run_id reads as 0, and 12.0 is accepted as 12 because its value is whole. The
    // lowest allowed value, -2147483648, is tested as a boundary. 4294967297 is 2^32 + 1, so
    // cutting it to 32 bits would silently give 1. The error repeats the value as JSON text: the
    // string "7" keeps its quotes and -1e300 appears as -1e+300.
    const RouteCase cases[] = {
        {"POST", "/api/v1/cicd/analyze", R"({"log":"npm ERR! code ERESOLVE","forge":"f"})", 200,
         R"({"confidence":0.7,"forge":"f","issues":["Package installation failed"],"repo":"",)"
         R"("run_id":0,"suggestions":["Check package.json for version conflicts",)"
         R"("Try clearing npm cache: npm cache clean --force"]})"},
        // Only an integer of 32 bits, in any JSON spelling; anything else is refused naming the
        // value, never cut, held at an end of the range or read as 1.
        {"POST", "/api/v1/cicd/analyze", R"({"log":"timed out","run_id":12.0})", 200,
         R"({"confidence":0.0,"forge":"","issues":[],"repo":"","run_id":12,"suggestions":[]})"},
        {"POST", "/api/v1/cicd/analyze", R"({"run_id":-2147483648})", 200,
         R"({"confidence":0.0,"forge":"","issues":[],"repo":"","run_id":-2147483648,)"
         R"("suggestions":[]})"},
        {"POST", "/api/v1/cicd/analyze", R"({"log":"timed out","run_id":12.9})", 400,
         R"({"error":"run_id must be an integer from -2147483648 to 2147483647, not 12.9"})"},
        {"POST", "/api/v1/cicd/analyze", R"({"run_id":-3.7})", 400,
         R"({"error":"run_id must be an integer from -2147483648 to 2147483647, not -3.7"})"},
        {"POST", "/api/v1/cicd/analyze", R"({"run_id":true})", 400,
         R"({"error":"run_id must be an integer from -2147483648 to 2147483647, not true"})"},
        {"POST", "/api/v1/cicd/analyze", R"({"run_id":4294967297})", 400,
         R"({"error":"run_id must be an integer from -2147483648 to 2147483647, not 4294967297"})"},
        {"POST", "/api/v1/cicd/analyze", R"({"run_id":-1e300})", 400,
         R"({"error":"run_id must be an integer from -2147483648 to 2147483647, not -1e+300"})"},
        {"POST", "/api/v1/cicd/analyze", R"({"run_id":"7"})", 400,
         R"({"error":"run_id must be an integer from -2147483648 to 2147483647, not \"7\""})"},
        {"POST", "/api/v1/cicd/analyze", R"({"log":["x"]})", 400, R"({"error":"Invalid JSON"})"},
        {"POST", "/api/v1/cicd/analyze", "[]", 400, R"({"error":"Invalid JSON"})"},
        {"GET", "/api/v1/cicd/analyze", "", 404, R"({"error":"CI/CD endpoint not found"})"},
        {"GET", "/api/v1/cicd/builds", "", 200,
         R"({"builds":[],"message":"Build fetching requires git forge integration"})"},
        {"POST", "/api/v1/cicd/builds", "", 405, R"({"error":"Method not allowed"})"},
        {"GET", "/api/v1/cicd/status?x=1", "", 404, R"({"error":"CI/CD endpoint not found"})"},
        {"PUT", "/api/v1/cicd/pipelines", "", 405, R"({"error":"Method not allowed"})"},
        {"PUT", "/api/v1/cicd/pipelines/x", "", 405, R"({"error":"Method not allowed"})"},
        {"GET", "/api/v1/cicd/pipelines/", "", 404, R"({"error":"Pipeline not found"})"},
        {"DELETE", "/api/v1/cicd/pipelines/none", "", 404, R"({"error":"Pipeline not found"})"},
        {"POST", "/api/v1/cicd/pipelines", R"({"forge":"github"})", 400,
         R"({"error":"forge and repo are required"})"},
        {"POST", "/api/v1/cicd/pipelines", R"({"forge":"g","repo":"r","branch":null})", 400,
         R"({"error":"Invalid JSON"})"},
        {"POST", "/api/v1/cicd/pipelines", "[]", 400, R"({"error":"Invalid JSON"})"},
        {"GET", "/api/v1/cicd", "", 404, R"({"error":"CI/CD endpoint not found"})"},
    };
    // Every pipeline POST in this table is refused with 400, so the loop adds nothing to the list
    // that the pipeline test counts.
    for (const RouteCase& c : cases) {
        expectAnswers(daemon_->port(), c);
    }
}

TEST_F(DevtoolsRoutesTest, PipelinesAreAddedListedAndRemovedAndNeverReplaceEachOther) {
    const auto added =
        call("POST", "/api/v1/cicd/pipelines", R"({"forge":"github","repo":"org/app"})");
    // Fatal, because the steps below depend on a created pipeline and its id.
    ASSERT_EQ(added.status, 201) << added.body;
    const json first = json::parse(added.body);
    // A missing id yields an empty string instead of an exception, and the pattern check below
    // then reports it.
    const std::string id = first.value("id", "");
    // regex_match must cover the whole string, so exactly ten digits have to follow the prefix.
    EXPECT_TRUE(std::regex_match(id, std::regex("pipe-[0-9]{10}"))) << id;
    // Parsed objects are compared here, so key order does not matter but an extra or missing key
    // fails. The request named no branch, and "main" is filled in.
    EXPECT_EQ(first, json({{"branch", "main"},
                           {"forge", "github"},
                           {"id", id},
                           {"message", "Pipeline added for monitoring"},
                           {"repo", "org/app"},
                           {"status", "monitoring"}}));

    // Added right after (most likely in the same second): both survive.
    const auto second_reply =
        call("POST", "/api/v1/cicd/pipelines", R"({"forge":"gitea","repo":"o/b","branch":""})");
    ASSERT_EQ(second_reply.status, 201);
    const std::string second = json::parse(second_reply.body).value("id", "");
    // Ids must differ even when two pipelines are created back to back; a shared id would leave
    // the later steps addressing the wrong entry.
    EXPECT_NE(second, id);

    // This comparison is on text: dump() without arguments writes sorted keys and no blanks, which
    // is the form the route must send. A pipeline just added reports last_run 0 and last_status
    // "unknown".
    EXPECT_EQ(call("GET", "/api/v1/cicd/pipelines/" + id).body, json({{"branch", "main"},
                                                                      {"forge", "github"},
                                                                      {"id", id},
                                                                      {"last_run", 0},
                                                                      {"last_status", "unknown"},
                                                                      {"repo", "org/app"},
                                                                      {"status", "monitoring"}})
                                                                    .dump());
    const json listed = json::parse(call("GET", "/api/v1/cicd/pipelines").body);
    // Fatal, because indexing a const JSON array past its end is undefined behavior, and the next
    // line reads element 1.
    ASSERT_EQ(listed["pipelines"].size(), 2u);
    // An explicitly empty branch is kept as "" and not turned into "main", unlike a branch that is
    // left out. The pipeline added second is also listed second.
    EXPECT_EQ(listed["pipelines"][1]["branch"], "");

    const json status = json::parse(call("GET", "/api/v1/cicd/status").body);
    EXPECT_EQ(status["status"], "healthy");
    EXPECT_EQ(status["total_pipelines"], 2);
    // Entries in the status answer are shorter than those in the pipeline list and carry no
    // branch.
    EXPECT_FALSE(status["pipelines"][0].contains("branch"));

    EXPECT_EQ(call("DELETE", "/api/v1/cicd/pipelines/" + id).body,
              R"({"message":"Pipeline removed"})");
    // Deleting the same id again must give 404, which shows that the first call really removed the
    // entry.
    EXPECT_EQ(call("DELETE", "/api/v1/cicd/pipelines/" + id).status, 404);
    EXPECT_EQ(call("DELETE", "/api/v1/cicd/pipelines/" + second).status, 200);
    // With both pipelines deleted, the daemon shared by the suite is back to an empty list, and an
    // empty list still counts as healthy.
    EXPECT_EQ(call("GET", "/api/v1/cicd/status").body,
              R"({"pipelines":[],"status":"healthy","total_pipelines":0})");
}

}  // namespace
