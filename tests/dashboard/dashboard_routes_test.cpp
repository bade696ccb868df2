// /dashboard served by the built daemon: every page under any method, a JSON 404 elsewhere.
#include <gtest/gtest.h>

#include <string>

#include "kq_test/daemon_process.h"
#include "kq_test/http_client.h"

namespace {

// Starts one daemon process for the whole suite and sends it real HTTP requests, so the tests see
// the status, headers and bytes a client would. The process sits in a static pointer that every
// test reads for its port, so a test that changed the daemon's state would affect the others. One
// test walks a table of page paths with four methods, one tries paths close to real ones, and one
// checks the redirect from the root.
class DashboardRoutes : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        daemon_ = new kq_test::DaemonProcess();
        ASSERT_TRUE(daemon_->start()) << daemon_->output();
    }
    static void TearDownTestSuite() {
        delete daemon_;
        // Cleared so that no dangling pointer remains; a repeated run of the suite sets up a new
        // process.
        daemon_ = nullptr;
    }
    static kq_test::DaemonProcess* daemon_;
};
kq_test::DaemonProcess* DashboardRoutes::daemon_ = nullptr;

int count(const std::string& text, const std::string& needle) {
    int n = 0;
    // Moving on by one character counts overlapping matches too: "aa" is found twice in "aaa".
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
        ++n;
    }
    return n;
}

TEST_F(DashboardRoutes, EveryPageAnswersWholeHtmlUnderAnyMethod) {
    struct Row {
        const char* path;
        const char* title;
        const char* active_link;
    };
    const Row rows[] = {
        {"/dashboard", "Overview", "/dashboard"},
        {"/dashboard/", "Overview", "/dashboard"},
        {"/dashboard/nfs", "NFS Settings", "/dashboard/nfs"},
        {"/dashboard/storage", "Storage", "/dashboard/storage"},
        {"/dashboard/databases", "Databases", "/dashboard/databases"},
        {"/dashboard/vector", "Vector/RAG", "/dashboard/vector"},
        {"/dashboard/science", "Scientific APIs", "/dashboard/science"},
        {"/dashboard/agents", "Agents", "/dashboard/agents"},
        {"/dashboard/virozuzavi", "VirOzuzAvi", "/dashboard/virozuzavi"},
    };
    for (const Row& row : rows) {
        std::string first_body;
        for (const char* method : {"GET", "POST", "DELETE", "PUT"}) {
            SCOPED_TRACE(std::string(method) + " " + row.path);
            const auto reply = kq_test::httpRequest(daemon_->port(), method, row.path);
            ASSERT_EQ(reply.status, 200);
            // With start position 0, rfind can match only at the front, so this is a prefix test
            // that lets a charset follow.
            EXPECT_EQ(reply.header("Content-Type").rfind("text/html", 0), 0u);
            EXPECT_EQ(reply.body.rfind("<!DOCTYPE html>\n<html lang=\"en\">", 0), 0u);
            EXPECT_NE(reply.body.find(std::string("<title>") + row.title +
                                      " - Korvax Data Worker</title>"),
                      std::string::npos);
            EXPECT_EQ(count(reply.body, "class=\"nav-item active\""), 1);
            EXPECT_NE(reply.body.find(std::string("<a href=\"") + row.active_link +
                                      "\" class=\"nav-item active\">"),
                      std::string::npos);
            // The needle leaves the attribute's quote open, so it matches the active link and the
            // plain ones: 1 + 7 = 8.
            EXPECT_EQ(count(reply.body, "class=\"nav-item"), 8);
            EXPECT_NE(reply.body.find("</body>\n</html>\n"), std::string::npos);
            if (first_body.empty()) {
                first_body = reply.body;
            } else {
                EXPECT_EQ(reply.body, first_body) << "the page differs by method";
            }
        }
    }
}

TEST_F(DashboardRoutes, OtherDashboardPathsAnswerJsonNotFound) {
    for (const char* path :
         {"/dashboard/nfs/", "/dashboard/NFS", "/dashboard/nfs?x=1", "/dashboard/?tab=1",
          "/dashboard/unknown", "/dashboard//nfs", "/dashboardx"}) {
        SCOPED_TRACE(path);
        const auto reply = kq_test::httpGet(daemon_->port(), path);
        EXPECT_EQ(reply.status, 404);
        // This path shares only the leading letters with the dashboard's routes, so its error body
        // is left open.
        if (std::string(path) != "/dashboardx") {
            EXPECT_EQ(reply.body, "{\"error\":\"Dashboard page not found\"}");
        }
    }
    // A dot segment is refused on every route before it is routed, the dashboard's included.
    const auto dotted = kq_test::httpGet(daemon_->port(), "/dashboard/nfs/../storage");
    // The dots must reach the daemon as written: a client that resolved them would ask for
    // /dashboard/storage and get 200.
    EXPECT_EQ(dotted.status, 400);
    EXPECT_EQ(dotted.body, "{\"error\":\"Path segment may not be \\\".\\\" or \\\"..\\\"\"}");
}

TEST_F(DashboardRoutes, RootRedirectsToTheDashboard) {
    const auto reply = kq_test::httpGet(daemon_->port(), "/");
    EXPECT_EQ(reply.status, 302);
    EXPECT_EQ(reply.header("Location"), "/dashboard");
}

}  // namespace
