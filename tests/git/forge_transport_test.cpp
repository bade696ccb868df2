// The forge REST transport against a recording stand-in server on 127.0.0.1 (HTTP and HTTPS).

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "git/forges/git_forge.h"
#include "kq_test/daemon_process.h"
#include "kq_test/silent_peer.h"
#include "kq_test/stub_controller.h"

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace korvax::git {
namespace {

using Lines = std::vector<std::pair<std::string, std::string>>;

// The header lines of `request` that the forge layer itself chooses, in the order sent.
Lines forgeHeaders(const kq_test::RecordedRequest& request) {
    Lines chosen;
    for (const auto& [name, value] : request.header_lines) {
        if (name == "Content-Type" || name == "Accept" || name == "Authorization" ||
            name == "PRIVATE-TOKEN" || name == "X-GitHub-Api-Version") {
            chosen.emplace_back(name, value);
        }
    }
    return chosen;
}

class ForgeTransportTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        dir_ = new std::string(kq_test::makeTempDir("kq-forge-tls-"));
        const std::string command =
            "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 "
            "-addext subjectAltName=IP:127.0.0.1 -keyout " +
            *dir_ + "/key.pem -out " + *dir_ + "/cert.pem >/dev/null 2>&1";
        ASSERT_EQ(std::system(command.c_str()), 0) << "openssl could not make a certificate";
    }
    static void TearDownTestSuite() {
        fs::remove_all(*dir_);
        delete dir_;
    }
    void SetUp() override {
        ASSERT_TRUE(server_.start(*dir_ + "/cert.pem", *dir_ + "/key.pem")) << server_.error();
    }

    ForgeConfig configFor(ForgeType type, const std::string& token = "") const {
        ForgeConfig config;
        config.type = type;
        config.api_url = server_.url();
        config.auth.token = token;
        return config;
    }
    json request(const ForgeConfig& config, const std::string& method, const std::string& path,
                 const json& body = nullptr, int timeout = 0) {
        return forgeRequest(config, method, path, body, timeout, last_error_);
    }

    static std::string* dir_;
    kq_test::StubController server_;
    std::string last_error_;
};
std::string* ForgeTransportTest::dir_ = nullptr;

TEST(ForgeApiBase, FollowsTypeUnlessTheApiUrlIsGiven) {
    struct Case {
        ForgeType type;
        std::string url;
        std::string api_url;
        std::string base;
    };
    const Case cases[] = {
        {ForgeType::Gitea, "https://g", "", "https://g/api/v1"},
        {ForgeType::GitLab, "https://l", "", "https://l/api/v4"},
        {ForgeType::GitHub, "https://github.com", "", "https://api.github.com"},
        {ForgeType::GitHub, "https://github.com/", "", "https://github.com//api/v3"},
        {ForgeType::GitHub, "https://ghe.corp", "", "https://ghe.corp/api/v3"},
        {ForgeType::Bitbucket, "https://b", "", "https://b/api"},
        {ForgeType::Custom, "https://c/", "", "https://c//api"},
        {ForgeType::GitHub, "https://github.com", "https://proxy/gh", "https://proxy/gh"},
        // A forge URL with a query gets the API path before it.
        {ForgeType::GitLab, "https://l/x?token=T", "", "https://l/x/api/v4?token=T"},
        {ForgeType::Gitea, "https://g?a=1#f", "", "https://g/api/v1?a=1#f"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url + " " + c.api_url);
        ForgeConfig config;
        config.type = c.type;
        config.url = c.url;
        config.api_url = c.api_url;
        EXPECT_EQ(GitForge::apiBaseUrl(config), c.base);
    }
}

TEST_F(ForgeTransportTest, CredentialAndVersionHeadersByTypeInOrder) {
    struct Case {
        ForgeType type;
        std::string token;
        Lines headers;
    };
    const Lines base = {{"Content-Type", "application/json"}, {"Accept", "application/json"}};
    auto with = [&base](Lines more) {
        Lines all = base;
        all.insert(all.end(), more.begin(), more.end());
        return all;
    };
    const Case cases[] = {
        {ForgeType::Gitea, "t1", with({{"Authorization", "token t1"}})},
        {ForgeType::GitLab, "t2", with({{"PRIVATE-TOKEN", "t2"}})},
        {ForgeType::GitHub, "t3",
         with({{"Authorization", "Bearer t3"}, {"X-GitHub-Api-Version", "2022-11-28"}})},
        {ForgeType::GitHub, "", with({{"X-GitHub-Api-Version", "2022-11-28"}})},
        {ForgeType::Custom, "t4", with({{"Authorization", "Bearer t4"}})},
        {ForgeType::Bitbucket, "t5", with({{"Authorization", "Bearer t5"}})},
        {ForgeType::Gitea, "", base},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(forgeTypeText(c.type) + " token '" + c.token + "'");
        const std::string path = "/h/" + forgeTypeText(c.type) + c.token;
        EXPECT_EQ(request(configFor(c.type, c.token), "GET", path), json::object());
        const auto seen = server_.waitForRequests(path, 1);
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(forgeHeaders(seen[0]), c.headers);
        EXPECT_EQ(seen[0].headers.value("User-Agent", ""), "korvax-quord/4.1.0");
    }
}

TEST_F(ForgeTransportTest, MethodsAndBodiesAsLibcurlSendsThem) {
    struct Case {
        std::string method;
        json body;
        std::string sent_method;
        std::string sent_body;
    };
    const Case cases[] = {
        {"GET", nullptr, "GET", ""},
        {"POST", nullptr, "POST", ""},
        {"POST", {{"a", 1}}, "POST", R"({"a":1})"},
        {"PUT", {{"b", "é"}}, "PUT", "{\"b\":\"\xC3\xA9\"}"},
        {"PATCH", {{"c", true}}, "PATCH", R"({"c":true})"},
        {"DELETE", {{"sha", "1"}}, "DELETE", R"({"sha":"1"})"},
        {"post", nullptr, "GET", ""},
        {"post", {{"d", 2}}, "POST", R"({"d":2})"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method + " " + c.body.dump());
        const std::string path = "/m/" + std::to_string(n++) + "?q=1";
        request(configFor(ForgeType::Gitea), c.method, path, c.body);
        const auto seen = server_.waitForRequests(path, 1);
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].method, c.sent_method);
        EXPECT_EQ(seen[0].body, c.sent_body);
    }
    EXPECT_THROW(request(configFor(ForgeType::Gitea), "POST", "/bad", json("\xFF")),
                 json::type_error);
}

// An API URL with a query string is asked for its endpoints' paths before the query, the
// endpoint's own query joining it; never the path after the query.
TEST_F(ForgeTransportTest, EndpointsJoinAnApiUrlBeforeItsQuery) {
    ForgeConfig config = configFor(ForgeType::Gitea, "t");
    config.api_url = server_.url() + "/base?token=FTOK";
    request(config, "GET", "/repos/o/r");
    EXPECT_EQ(server_.waitForRequests("/base/repos/o/r?token=FTOK", 1).size(), 1u);
    request(config, "GET", "/repos/o/r/issues?page=2");
    EXPECT_EQ(server_.waitForRequests("/base/repos/o/r/issues?token=FTOK&page=2", 1).size(), 1u);
}

TEST_F(ForgeTransportTest, AnswersBecomeJsonOrARecordedError) {
    const ForgeConfig config = configFor(ForgeType::Gitea);
    server_.script("/empty", {{204, ""}});
    EXPECT_EQ(request(config, "DELETE", "/empty"), json::object());

    server_.script("/list", {{200, R"([{"id":1}])"}});
    EXPECT_EQ(request(config, "GET", "/list"), json::parse(R"([{"id":1}])"));

    server_.script("/html", {{200, "<html>hi</html>", {{"Content-Type", "text/html"}}}});
    EXPECT_TRUE(request(config, "GET", "/html").is_null());
    EXPECT_EQ(last_error_.rfind("JSON parse error: ", 0), 0u) << last_error_;

    server_.script("/missing", {{404, R"({"message":"Not Found"})"}});
    EXPECT_TRUE(request(config, "GET", "/missing").is_null());
    EXPECT_EQ(last_error_, R"(HTTP error 404: {"message":"Not Found"})");

    // A literal null is a success that leaves the last error as it was.
    server_.script("/null", {{200, "null"}});
    EXPECT_TRUE(request(config, "GET", "/null").is_null());
    EXPECT_EQ(last_error_, R"(HTTP error 404: {"message":"Not Found"})");

    ForgeConfig closed = config;
    closed.api_url = "http://127.0.0.1:" + std::to_string(kq_test::freeLoopbackPort());
    EXPECT_TRUE(request(closed, "GET", "/x").is_null());
    EXPECT_EQ(last_error_, "CURL error: Couldn't connect to server");
}

// A forge that quotes what it was sent (its token header, the Basic header made of the URL's
// password, the target with its token parameter) hands none of it back: not in the answer taken
// as JSON, not in the recorded error.
TEST_F(ForgeTransportTest, RepliesNeverHandBackTheTokenOrTheUrlCredentials) {
    ForgeConfig config = configFor(ForgeType::GitLab, "FORGETOKEN");
    const std::string address = server_.url().substr(std::string("http://").size());
    config.api_url = "http://ci:URLPW@" + address + "/base?private_token=PTOKEN";
    const std::string quoted =
        "{{header:PRIVATE-TOKEN}} {{header:Authorization}} {{target}} q=URLPW&t=FORGETOKEN";
    const std::string shown = "*** Basic *** /base/user?private_token=*** q=***&t=***";
    kq_test::StubReply error{401, quoted, {{"Content-Type", "text/plain"}}};
    error.echo = true;
    kq_test::StubReply answer{200, R"({"said":")" + quoted + R"("})"};
    answer.echo = true;
    const std::string target = "/base/user?private_token=PTOKEN";

    ASSERT_TRUE(server_.script(target, {error}));
    EXPECT_TRUE(request(config, "GET", "/user").is_null());
    EXPECT_EQ(last_error_, "HTTP error 401: " + shown);

    ASSERT_TRUE(server_.script(target, {answer}));
    EXPECT_EQ(request(config, "GET", "/user"), (json{{"said", shown}}));

    const auto sent = server_.requests();
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.back().headers.value("PRIVATE-TOKEN", ""), "FORGETOKEN");
    EXPECT_EQ(sent.back().headers.value("Authorization", ""), "Basic Y2k6VVJMUFc=");
}

// A forge whose JSON encoder escapes the token it quotes, or percent-encodes it, hands it back
// in no spelling, neither in the answer nor in the error; a short token changes no number or
// member name of the answer and none of the daemon's own wording.
TEST_F(ForgeTransportTest, RepliesHandBackTheTokenInNoSpellingAndKeepTheirShape) {
    struct Row {
        std::string token;
        kq_test::StubReply reply;
        json answer;  // null: refused, with `error`
        std::string error;
    };
    std::vector<Row> rows;
    for (const char* spelling : {"json_safe", "u", "U", "pct", "pct_lower", "mixed"}) {
        const std::string quoted = std::string("{{header:PRIVATE-TOKEN|") + spelling + "}}";
        rows.push_back({"TOK&<n>+/",
                        {200, R"({"said":"t=)" + quoted + R"(","id":7})"},
                        json{{"said", "t=***"}, {"id", 7}},
                        ""});
        rows.push_back({"TOK&<n>+/",
                        {401, R"({"message":"bad token )" + quoted + R"("})"},
                        nullptr,
                        R"(HTTP error 401: {"message":"bad token ***"})"});
    }
    rows.push_back({"5",
                    {200, R"({"id":5,"size":0.5,"v5":"v5"})"},
                    json{{"id", 5}, {"size", 0.5}, {"v5", "v***"}},
                    ""});
    rows.push_back(
        {"4", {404, R"(no {{header:PRIVATE-TOKEN}})"}, nullptr, "HTTP error 404: no ***"});
    for (Row& row : rows) {
        SCOPED_TRACE(row.token + " " + row.reply.body);
        row.reply.echo = true;
        ASSERT_TRUE(server_.script("/user", {row.reply}));
        last_error_.clear();
        EXPECT_EQ(request(configFor(ForgeType::GitLab, row.token), "GET", "/user"), row.answer);
        EXPECT_EQ(last_error_, row.error);
    }
}

TEST_F(ForgeTransportTest, OverrideOrConfiguredTimeoutEndsASlowAnswer) {
    server_.script("/slow", {{200, "{}", {}, 3000}});
    ForgeConfig config = configFor(ForgeType::Gitea);
    EXPECT_TRUE(request(config, "GET", "/slow", nullptr, 1).is_null());
    EXPECT_EQ(last_error_, "CURL error: Timeout was reached");
    last_error_.clear();
    config.timeout_seconds = 1;
    EXPECT_TRUE(request(config, "GET", "/slow", nullptr, 0).is_null());
    EXPECT_EQ(last_error_, "CURL error: Timeout was reached");
}

// A forge that sends its answer's headers and then nothing more ends the call at its time-out.
TEST_F(ForgeTransportTest, AForgeSilentInTheMiddleOfItsAnswerEndsTheCallAtItsTimeout) {
    kq_test::SilentPeer silent;
    ASSERT_NE(silent.port(), 0);
    ForgeConfig config = configFor(ForgeType::Gitea);
    config.api_url = silent.url();
    config.timeout_seconds = 1;
    const auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(request(config, "GET", "/user").is_null());
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(last_error_, "CURL error: Timeout was reached");
    EXPECT_EQ(silent.answered(), 1);
    // Room for a sanitized build on a loaded machine; a call the peer holds never ends.
    EXPECT_LT(took, std::chrono::seconds(6));
}

TEST_F(ForgeTransportTest, CertificatesAreCheckedUnlessVerificationIsOff) {
    ForgeConfig config = configFor(ForgeType::Gitea, "t");
    config.api_url = "https://127.0.0.1:" + std::to_string(server_.tlsPort());
    EXPECT_TRUE(request(config, "GET", "/tls").is_null());
    EXPECT_EQ(last_error_.rfind("CURL error: ", 0), 0u);
    EXPECT_TRUE(server_.requests().empty()) << "nothing may reach an unverified server";

    config.verify_ssl = false;
    EXPECT_EQ(request(config, "GET", "/tls"), json::object());
    const auto seen = server_.waitForRequests("/tls", 1);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_TRUE(seen[0].tls);
}

TEST_F(ForgeTransportTest, TokensNeverFollowARedirectToAnotherOrigin) {
    kq_test::StubController elsewhere;
    ASSERT_TRUE(elsewhere.start()) << elsewhere.error();
    server_.script("/same", {{302, "", {{"Location", server_.url() + "/there"}}}});
    server_.script("/there", {{200, R"({"ok":true})"}});
    server_.script("/away", {{301, "", {{"Location", elsewhere.url() + "/stolen"}}}});
    server_.script("/file", {{302, "", {{"Location", "file:///etc/passwd"}}}});
    server_.script("/post", {{303, "", {{"Location", "/there"}}}});

    const ForgeConfig with_token = configFor(ForgeType::GitHub, "secret-token");
    EXPECT_EQ(request(with_token, "GET", "/same"), json({{"ok", true}}));
    const auto there = server_.waitForRequests("/there", 1);
    ASSERT_EQ(there.size(), 1u);
    EXPECT_EQ(there[0].headers.value("Authorization", ""), "Bearer secret-token");

    EXPECT_TRUE(request(with_token, "GET", "/away").is_null());
    EXPECT_NE(last_error_.find("Redirect refused"), std::string::npos) << last_error_;
    EXPECT_TRUE(elsewhere.requests().empty());

    // Without a token there is nothing to leak: other origins are followed.
    EXPECT_EQ(request(configFor(ForgeType::GitHub), "GET", "/away"), json::object());
    EXPECT_EQ(elsewhere.waitForRequests("/stolen", 1).size(), 1u);

    // Only http and https are followed, token or not.
    EXPECT_TRUE(request(with_token, "GET", "/file").is_null());
    EXPECT_NE(last_error_.find("Redirect refused"), std::string::npos) << last_error_;
    EXPECT_TRUE(request(configFor(ForgeType::Gitea), "GET", "/file").is_null());
    EXPECT_EQ(last_error_, "CURL error: Unsupported protocol");

    // A POST answered 303 goes on as a GET without its body.
    EXPECT_EQ(request(with_token, "POST", "/post", {{"x", 1}}), json({{"ok", true}}));
    const auto after = server_.waitForRequests("/there", 2);
    ASSERT_EQ(after.size(), 2u);
    EXPECT_EQ(after[1].method, "GET");
    EXPECT_EQ(after[1].body, "");
}

}  // namespace
}  // namespace korvax::git
