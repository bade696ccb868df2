// The daemon's science members before start-up has created the connector: every science path
// answers 503, and the in-process access reports the missing connector.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "daemon/data_daemon.h"

namespace korvax::data {
namespace {

// Runs the handler on one end of a socket pair and returns what it wrote to the other.
std::string answerOf(const std::string& method, const std::string& path) {
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, ends) != 0) {
        return "socketpair failed";
    }
    std::string no_body;
    ZaveVozava::getInstance().handleScienceApi(ends[0], method, path, no_body);
    shutdown(ends[0], SHUT_WR);
    std::string received;
    char chunk[4096];
    ssize_t got = 0;
    while ((got = read(ends[1], chunk, sizeof chunk)) > 0) {
        received.append(chunk, static_cast<size_t>(got));
    }
    close(ends[0]);
    close(ends[1]);
    return received;
}

TEST(ScienceWithoutConnector, EveryPathAnswersNotInitialized) {
    for (const char* path : {"/api/v1/science/connectors", "/api/v1/science/nope"}) {
        SCOPED_TRACE(path);
        const std::string answer = answerOf("GET", path);
        EXPECT_EQ(answer.rfind("HTTP/1.1 503 ", 0), 0u) << answer;
        EXPECT_NE(answer.find(R"({"error":"Scientific data connector not initialized"})"),
                  std::string::npos)
            << answer;
    }
}

TEST(ScienceWithoutConnector, InProcessAccessReportsTheMissingConnector) {
    ZaveVozava& daemon = ZaveVozava::getInstance();
    EXPECT_TRUE(daemon.getScientificProviders().empty());
    ScienceRequest request;
    request.provider = "uniprot";
    const ScienceResponse response = daemon.executeScientificRequest(request);
    EXPECT_FALSE(response.success);
    EXPECT_EQ(response.status_code, 0);
    EXPECT_EQ(response.error, "Scientific connector not initialized");
    EXPECT_TRUE(response.data.is_null());
    EXPECT_EQ(response.provider, "");
}

}  // namespace
}  // namespace korvax::data
