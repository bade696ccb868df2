// The forge records' JSON readers, the forge configuration and the forges file.

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/url_credentials.h"
#include "git/forges/forge_config.h"
#include "git/forges/forge_types.h"

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace korvax::git {
namespace {

TEST(UrlCredentials, UserInformationIsMaskedAndEverythingElseKept) {
    struct Case {
        const char* url;
        const char* shown;
    };
    const Case cases[] = {
        {"https://user:TOKEN@host/org/repo.git", "https://***@host/org/repo.git"},
        {"https://TOKEN@host", "https://***@host"},
        {"http://u:p@ss@host:8080/x?y=z@w", "http://***@host:8080/x?y=z@w"},
        {"https://host/path@x", "https://host/path@x"},
        {"https://host?q=a@b", "https://host?q=a@b"},
        {"git@host:org/repo.git", "git@host:org/repo.git"},
        {"file:///srv/repo", "file:///srv/repo"},
        {"", ""},
        // Credentials in the query are secrets as much as a password: the values of the named
        // parameters are masked (any case, escapes decoded), every other part kept as written.
        {"http://127.0.0.1:1/embed?token=QTOK9", "http://127.0.0.1:1/embed?token=***"},
        {"http://h/e?model=m&api_key=K1&x=1", "http://h/e?model=m&api_key=***&x=1"},
        {"http://h/?KEY=k;Access_Token=a#frag?token=t",
         "http://h/?KEY=***;Access_Token=***#frag?token=***"},
        {"http://h/?password=p&secret=s&pwd=w", "http://h/?password=***&secret=***&pwd=***"},
        {"http://h/?api%5Fkey=k&x-api-key=y", "http://h/?api%5Fkey=***&x-api-key=***"},
        {"https://u:p@h/?sig=s&signature=s2", "https://***@h/?sig=***&signature=***"},
        {"http://u:p@ss@h/x?auth=a", "http://***@h/x?auth=***"},
        // Names that merely hold one of the names, and parameters without a value, stay.
        {"http://h/?monkey=m&tokens=t&key", "http://h/?monkey=m&tokens=t&key"},
        {"http://h/?token=", "http://h/?token=***"},
        {"http://h/?&&", "http://h/?&&"},
        {"http://h/path?", "http://h/path?"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(korvax::data::maskUrlCredentials(c.url), c.shown);
    }
}

// A query credential is masked in messages too, and a setting written back as it was shown keeps
// the stored one.
TEST(UrlCredentials, QueryCredentialsAreMaskedInTextAndKeptWhenWrittenBack) {
    EXPECT_EQ(korvax::data::maskUrlCredentialsInText("GET 'http://h/e?token=QTOK9' failed"),
              "GET 'http://h/e?token=***' failed");
    EXPECT_EQ(korvax::data::urlMeantBy("http://h/e?token=***", "http://h/e?token=QTOK9").url,
              "http://h/e?token=QTOK9");
}

TEST(UrlCredentials, SplitGivesTheAddressWithoutUserInformationAndWhatItHeld) {
    struct Case {
        const char* url;
        const char* address;
        const char* user;
        const char* password;
    };
    const Case cases[] = {
        {"https://user:TOKEN@host/org/repo.git", "https://host/org/repo.git", "user", "TOKEN"},
        {"https://TOKEN@host", "https://host", "TOKEN", ""},
        {"http://u:p@ss@host:8080/x?y=z@w", "http://host:8080/x?y=z@w", "u", "p@ss"},
        {"https://a%40b:p%3Aw%2@host/r", "https://host/r", "a@b", "p:w%2"},
        {"https://host/path@x", "https://host/path@x", "", ""},
        {"git@host:org/repo.git", "git@host:org/repo.git", "", ""},
        {"", "", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        const korvax::data::UrlCredentials split = korvax::data::splitUrlCredentials(c.url);
        EXPECT_EQ(split.url, c.address);
        EXPECT_EQ(split.user, c.user);
        EXPECT_EQ(split.password, c.password);
    }
}

TEST(UrlCredentials, EveryUrlInAMessageIsMasked) {
    const std::pair<std::string, std::string> cases[] = {
        {"fatal: unable to access 'https://u:TOKEN@host/r.git/': 403",
         "fatal: unable to access 'https://***@host/r.git/': 403"},
        {"a https://x:y@h1/ b http://p@h2 c", "a https://***@h1/ b http://***@h2 c"},
        {"https://t@h", "https://***@h"},
        {"no url here", "no url here"},
        {"odd :// text", "odd :// text"},
    };
    for (const auto& [text, shown] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(korvax::data::maskUrlCredentialsInText(text), shown);
    }
}

TEST(ForgeRecordReaders, OwnerKeysFollowTheirOrderAndNullsCountAsAbsent) {
    struct Case {
        const char* input;
        std::string id;
        std::string username;
        bool organization;
    };
    const Case cases[] = {
        {R"({"login":"a","username":"b"})", "", "a", false},
        {R"({"is_organization":true,"type":"User"})", "", "", false},
        {R"({"type":"Organization"})", "", "", true},
        {R"({"id":12345})", "12345", "", false},
        {R"({"id":"abc"})", "abc", "", false},
        {R"({"id":12.9})", "12", "", false},
        {R"({"id":9007199254740993})", "9007199254740993", "", false},
        {R"({"id":null,"login":null,"email":null,"type":null})", "", "", false},
        {R"([1,2])", "", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        const RepoOwner owner = RepoOwner::fromJson(json::parse(c.input));
        EXPECT_EQ(owner.id, c.id);
        EXPECT_EQ(owner.username, c.username);
        EXPECT_EQ(owner.is_organization, c.organization);
    }
    for (const char* bad :
         {R"({"id":true})", R"({"id":[1]})", R"({"login":5})", R"({"is_organization":"yes"})"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(RepoOwner::fromJson(json::parse(bad)), json::type_error);
    }
}

TEST(ForgeRecordReaders, RepositoryVisibilityCountsAndDefaults) {
    const Repository empty = Repository::fromJson(json::object());
    EXPECT_EQ(empty.visibility, RepoVisibility::Private);
    EXPECT_EQ(empty.default_branch, "main");
    EXPECT_TRUE(empty.has_issues);
    EXPECT_TRUE(empty.has_wiki);
    EXPECT_TRUE(empty.forge_id.empty());

    struct Case {
        const char* input;
        RepoVisibility visibility;
        int stars;
        int forks;
    };
    const Case cases[] = {
        {R"({"private":true,"visibility":"public"})", RepoVisibility::Public, 0, 0},
        {R"({"private":false})", RepoVisibility::Public, 0, 0},
        {R"({"visibility":"internal"})", RepoVisibility::Internal, 0, 0},
        {R"({"visibility":"secret"})", RepoVisibility::Private, 0, 0},
        {R"({"stargazers_count":5,"stars_count":7,"forks":3})", RepoVisibility::Private, 7, 3},
        {R"({"forks_count":2,"forks":4,"stars_count":1.9})", RepoVisibility::Private, 1, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        const Repository repo = Repository::fromJson(json::parse(c.input));
        EXPECT_EQ(repo.visibility, c.visibility);
        EXPECT_EQ(repo.stars_count, c.stars);
        EXPECT_EQ(repo.forks_count, c.forks);
    }

    const Repository full = Repository::fromJson(json::parse(R"({
        "id": 42, "name": "app", "full_name": "org/app", "description": null, "language": null,
        "owner": {"login": "org", "type": "Organization"}, "default_branch": "trunk",
        "clone_url": "https://f/org/app.git", "ssh_url": "git@f:org/app.git",
        "html_url": "https://f/org/app", "size": 12345678901, "open_issues_count": 3,
        "fork": true, "archived": true, "has_wiki": false, "topics": ["a", "b"],
        "mirror": null})"));
    EXPECT_EQ(full.id, "42");
    EXPECT_EQ(full.full_name, "org/app");
    EXPECT_EQ(full.description, "");
    EXPECT_EQ(full.owner.username, "org");
    EXPECT_TRUE(full.owner.is_organization);
    EXPECT_EQ(full.default_branch, "trunk");
    EXPECT_EQ(full.size, 12345678901);
    EXPECT_EQ(full.open_issues_count, 3);
    EXPECT_TRUE(full.fork);
    EXPECT_FALSE(full.mirror);
    EXPECT_FALSE(full.has_wiki);
    EXPECT_EQ(full.topics, (std::vector<std::string>{"a", "b"}));

    EXPECT_EQ(Repository::fromJson(json::parse(R"({"owner":null})")).owner.username, "");
    for (const char* bad :
         {R"({"size":"big"})", R"({"topics":[1]})", R"({"name":5})", R"({"owner":{"email":7}})"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(Repository::fromJson(json::parse(bad)), json::type_error);
    }
}

TEST(ForgeRecordReaders, LabelAndEventTexts) {
    const Label label = Label::fromJson(
        json::parse(R"({"id":7,"name":"bug","color":"ff0000","description":null})"));
    EXPECT_EQ(label.id, "7");
    EXPECT_EQ(label.name, "bug");
    EXPECT_EQ(label.color, "ff0000");
    EXPECT_EQ(label.description, "");
    EXPECT_EQ(webhookEventText(WebhookEvent::Unnamed), "");
    EXPECT_EQ(webhookEventText(WebhookEvent::IssueComment), "issue_comment");
    EXPECT_EQ(forgeTypeText(static_cast<ForgeType>(9)), "unknown");
}

TEST(ForgeConfigReader, TypesProtocolsAndTimeoutsAsWritten) {
    struct Case {
        const char* input;
        ForgeType type;
        ForgeAuthType auth;
        CloneProtocol protocol;
        int timeout;
    };
    const Case cases[] = {
        {R"({})", ForgeType::Gitea, ForgeAuthType::Token, CloneProtocol::Https, 30},
        {R"({"type":"custom"})", ForgeType::Custom, ForgeAuthType::Token, CloneProtocol::Https, 30},
        {R"({"type":"unknown"})", ForgeType::Custom, ForgeAuthType::Token, CloneProtocol::Https,
         30},
        {R"({"type":"Gitea"})", ForgeType::Custom, ForgeAuthType::Token, CloneProtocol::Https, 30},
        {R"({"type":"gitlab","auth":{"type":"none"}})", ForgeType::GitLab, ForgeAuthType::None,
         CloneProtocol::Https, 30},
        {R"({"type":"github","auth":{}})", ForgeType::GitHub, ForgeAuthType::Token,
         CloneProtocol::Https, 30},
        {R"({"auth":"x","default_protocol":"SSH"})", ForgeType::Gitea, ForgeAuthType::Token,
         CloneProtocol::Https, 30},
        {R"({"default_protocol":"ssh","timeout_seconds":12.7})", ForgeType::Gitea,
         ForgeAuthType::Token, CloneProtocol::Ssh, 12},
        {R"({"timeout_seconds":true})", ForgeType::Gitea, ForgeAuthType::Token,
         CloneProtocol::Https, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        const ForgeConfig config = ForgeConfig::fromJson(json::parse(c.input));
        EXPECT_EQ(config.type, c.type);
        EXPECT_EQ(config.auth.type, c.auth);
        EXPECT_EQ(config.default_protocol, c.protocol);
        EXPECT_EQ(config.timeout_seconds, c.timeout);
    }
    for (const char* bad : {R"({"verify_ssl":1})", R"({"timeout_seconds":"9"})", R"({"id":null})",
                            R"({"labels":[1]})"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(ForgeConfig::fromJson(json::parse(bad)), json::type_error);
    }
}

class ForgesFileTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("kq-forges-" + std::to_string(getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    std::string write(const std::string& text) {
        const fs::path path = dir_ / "forges.json";
        std::ofstream(path, std::ios::binary) << text;
        return path.string();
    }
    static std::string read(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    fs::path dir_;
};

TEST_F(ForgesFileTest, SavedFileIsExactAndHoldsNoSecret) {
    const fs::path path = dir_ / "forges.json";
    ASSERT_TRUE(ForgesConfig{}.saveToFile(path.string()));
    EXPECT_EQ(read(path), "{\n  \"default_forge_id\": \"\",\n  \"forges\": []\n}");

    ForgeConfig forge;
    forge.id = "g1";
    forge.name = "Gitea \xC3\xA9";
    forge.type = ForgeType::GitLab;
    forge.url = "https://gl";
    forge.alias = "gl";
    forge.auth.type = ForgeAuthType::Basic;
    forge.auth.token = "tok-secret";
    forge.auth.password = "pw-secret";
    forge.auth.ssh_passphrase = "pass-secret";
    forge.auth.oauth_client_secret = "oauth-secret";
    forge.auth.oauth_refresh_token = "refresh-secret";
    forge.auth.username = "u";
    forge.labels = {"x"};
    ForgesConfig config{{forge}, "g1"};
    ASSERT_TRUE(config.saveToFile(path.string()));
    const std::string text = read(path);
    EXPECT_EQ(text,
              "{\n  \"default_forge_id\": \"g1\",\n  \"forges\": [\n    {\n"
              "      \"alias\": \"gl\",\n      \"api_url\": \"\",\n      \"auth\": {\n"
              "        \"oauth_client_id\": \"\",\n        \"ssh_key_path\": \"\",\n"
              "        \"type\": \"basic\",\n        \"username\": \"u\"\n      },\n"
              "      \"default_protocol\": \"https\",\n      \"id\": \"g1\",\n"
              "      \"labels\": [\n        \"x\"\n      ],\n"
              "      \"name\": \"Gitea \xC3\xA9\",\n      \"timeout_seconds\": 30,\n"
              "      \"type\": \"gitlab\",\n      \"url\": \"https://gl\",\n"
              "      \"verify_ssl\": true\n    }\n  ]\n}");
    EXPECT_EQ(text.find("secret"), std::string::npos);

    const ForgesConfig loaded = ForgesConfig::loadFromFile(path.string());
    ASSERT_EQ(loaded.forges.size(), 1u);
    EXPECT_EQ(loaded.default_forge_id, "g1");
    EXPECT_EQ(loaded.forges[0].auth.type, ForgeAuthType::Basic);
    EXPECT_EQ(loaded.forges[0].auth.token, "");
    EXPECT_EQ(loaded.forges[0].name, forge.name);

    // Text that cannot be serialised leaves the file as it was, and no temporary file behind.
    ForgeConfig broken = forge;
    broken.name = "bad \xFF";
    EXPECT_FALSE((ForgesConfig{{broken}, ""}.saveToFile(path.string())));
    EXPECT_EQ(read(path), text);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
    EXPECT_FALSE(ForgesConfig{}.saveToFile((dir_ / "missing" / "f.json").string()));
}

TEST_F(ForgesFileTest, LoadingIsAllOrNothing) {
    struct Case {
        const char* text;
        std::vector<std::string> ids;
        std::string default_id;
    };
    const Case cases[] = {
        {R"({"forges":{"b":{"id":"B"},"a":{"id":"A"}}})", {"A", "B"}, ""},
        {R"({"forges":[{"id":"x"},{"id":"y","verify_ssl":1}]})", {}, ""},
        {R"({"forges":[{"id":"x","auth":{"token":"t"}}],"default_forge_id":"nobody"})",
         {"x"},
         "nobody"},
        {R"({"forges":null})", {}, ""},
        {R"({"forges":5})", {""}, ""},
        {R"([{"id":"x"}])", {}, ""},
        {"not json", {}, ""},
        {R"({"forges":[]} // comment)", {}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const ForgesConfig loaded = ForgesConfig::loadFromFile(write(c.text));
        std::vector<std::string> ids;
        for (const ForgeConfig& forge : loaded.forges) {
            ids.push_back(forge.id);
        }
        EXPECT_EQ(ids, c.ids);
        EXPECT_EQ(loaded.default_forge_id, c.default_id);
    }
    EXPECT_TRUE(ForgesConfig::loadFromFile((dir_ / "none.json").string()).forges.empty());
    // Secrets found in a hand-written file are read.
    const ForgesConfig with_token =
        ForgesConfig::loadFromFile(write(R"({"forges":[{"auth":{"token":"t1"}}]})"));
    EXPECT_EQ(with_token.forges.at(0).auth.token, "t1");
}

}  // namespace
}  // namespace korvax::git
