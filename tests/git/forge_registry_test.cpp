// The forge factory, the registry's lookups and the forges file under the registry.

#include <filesystem>
#include <fstream>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "git/forges/git_forge_factory.h"
#include "git/forges/git_forge_manager.h"
#include "kq_test/daemon_process.h"

namespace fs = std::filesystem;

namespace korvax::git {
namespace {

ForgeConfig forge(const std::string& id, ForgeType type, const std::string& alias = "",
                  const std::string& url = "") {
    ForgeConfig config;
    config.id = id;
    config.type = type;
    config.alias = alias;
    config.url = url.empty() ? "https://" + id + ".example" : url;
    return config;
}

std::string idOf(const std::shared_ptr<GitForge>& client) {
    return client ? client->getConfig().id : "<null>";
}

class ForgeFileTest : public ::testing::Test {
  protected:
    void SetUp() override { dir_ = kq_test::makeTempDir("kq-forges-"); }
    void TearDown() override { fs::remove_all(dir_); }
    std::string write(const std::string& name, const std::string& text) {
        const std::string path = dir_ + "/" + name;
        std::ofstream(path) << text;
        return path;
    }
    std::string dir_;
};

TEST(ForgeShortUrl, SplitsOwnerAndRepository) {
    using Pair = std::pair<std::string, std::string>;
    const std::vector<std::pair<std::string, Pair>> cases = {
        {"acme/tools", {"acme", "tools"}},
        {"gh:acme/tools", {"acme", "tools"}},
        {"my-gh:acme/tools", {"my-gh:acme", "tools"}},
        {"gh1:acme/tools", {"gh1:acme", "tools"}},
        {"lab:group/sub/tools", {"group", "sub/tools"}},
        {"single", {"", ""}},
        {"acme/", {"", ""}},
        {"", {"", ""}},
        {"ab:/x", {"ab:", "x"}},
        {"gh:a:b/x", {"a:b", "x"}},
        {"/x", {"", ""}},
        {"a/line\nbreak", {"", ""}},
        // Matched in one pass: a long text costs no stack.
        {"gh:o/" + std::string(200000, 'r'), {"o", std::string(200000, 'r')}},
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(GitForge::parseShortUrl(text), expected);
    }
}

TEST(ForgeFactory, MakesOneClientPerKnownType) {
    struct Case {
        ForgeType type;
        bool made;
    };
    for (const Case& c : {Case{ForgeType::Gitea, true}, Case{ForgeType::GitLab, true},
                          Case{ForgeType::GitHub, true}, Case{ForgeType::Bitbucket, false},
                          Case{ForgeType::Custom, false}}) {
        SCOPED_TRACE(forgeTypeText(c.type));
        const auto client = GitForgeFactory::create(c.type);
        ASSERT_EQ(client != nullptr, c.made);
        if (client) {
            // Not initialised: its own type, but the default configuration.
            EXPECT_EQ(client->getType(), c.type);
            EXPECT_EQ(client->getConfig().type, ForgeType::Gitea);
            EXPECT_EQ(client->getConfig().timeout_seconds, 30);
        }
        EXPECT_EQ(GitForgeFactory::create(forge("f", c.type)) != nullptr, c.made);
    }
}

TEST(ForgeFactory, InitialisesWithTheConfiguration) {
    auto github = GitForgeFactory::create(forge("gh", ForgeType::GitHub, "", "https://ghe.corp"));
    ASSERT_TRUE(github);
    EXPECT_EQ(github->getConfig().id, "gh");
    EXPECT_EQ(github->getConfig().url, "https://ghe.corp");

    ForgeConfig no_url = forge("pub", ForgeType::GitHub);
    no_url.url.clear();
    github = GitForgeFactory::create(no_url);
    ASSERT_TRUE(github);
    EXPECT_EQ(github->getConfig().url, "https://github.com");
}

TEST(ForgeFactory, RefusesForgeUrlsThatAreNotHttp) {
    for (const std::string url : {"gopher://127.0.0.1:70/_x", "file:///etc", "ssh://host"}) {
        SCOPED_TRACE(url);
        EXPECT_EQ(GitForgeFactory::create(forge("f", ForgeType::Gitea, "", url)), nullptr);
        ForgeConfig api = forge("f", ForgeType::GitLab);
        api.api_url = url;
        EXPECT_EQ(GitForgeFactory::create(api), nullptr);
        GitForgeManager manager;
        EXPECT_FALSE(manager.addForge(api));
        EXPECT_TRUE(manager.listForges().empty());
    }
    EXPECT_NE(GitForgeFactory::create(forge("f", ForgeType::Gitea, "", "http://h:3000")), nullptr);
}

TEST(ForgeFactory, CreateFromUrlPicksByAliasOrIdInListOrder) {
    ForgesConfig forges;
    forges.forges = {forge("x", ForgeType::Gitea, "a"), forge("y", ForgeType::GitLab, "x"),
                     forge("bb", ForgeType::Bitbucket, "b")};
    struct Case {
        std::string url;
        std::string default_id;
        std::string id;  // "<null>" for no client
    };
    const Case cases[] = {
        {"x:o/r", "", "x"},  // the first forge's id comes before the second's alias
        {"a:o/r", "", "x"},           {"y:anything", "", "y"}, {"b:o/r", "", "<null>"},
        {"zz:o/r", "", "<null>"},     {"o/r", "y", "y"},       {"o/r", "", "<null>"},
        {"o/r", "missing", "<null>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url + " default " + c.default_id);
        forges.default_forge_id = c.default_id;
        const std::shared_ptr<GitForge> client = GitForgeFactory::createFromUrl(c.url, forges);
        EXPECT_EQ(idOf(client), c.id);
    }
}

TEST(ForgeRegistry, DefaultFollowsAddsAndRemovals) {
    GitForgeManager manager;
    EXPECT_EQ(manager.getDefaultForge(), nullptr);
    ASSERT_TRUE(manager.addForge(forge("one", ForgeType::Gitea)));
    EXPECT_EQ(idOf(manager.getDefaultForge()), "one");
    ASSERT_TRUE(manager.addForge(forge("two", ForgeType::GitLab)));
    ASSERT_TRUE(manager.addForge(forge("three", ForgeType::GitHub)));
    EXPECT_EQ(idOf(manager.getDefaultForge()), "one");

    EXPECT_FALSE(manager.addForge(forge("two", ForgeType::Gitea)));      // duplicate id
    EXPECT_FALSE(manager.addForge(forge("bb", ForgeType::Bitbucket)));   // no client
    EXPECT_FALSE(manager.addForge(forge("custom", ForgeType::Custom)));  // no client
    EXPECT_EQ(manager.listForges().size(), 3u);

    EXPECT_FALSE(manager.setDefaultForge("nope"));
    EXPECT_TRUE(manager.setDefaultForge("three"));
    EXPECT_EQ(idOf(manager.getDefaultForge()), "three");
    EXPECT_TRUE(manager.removeForge("three"));
    EXPECT_EQ(idOf(manager.getDefaultForge()), "one");  // the first remaining forge
    EXPECT_FALSE(manager.removeForge("three"));
    EXPECT_TRUE(manager.removeForge("one"));
    EXPECT_TRUE(manager.removeForge("two"));
    EXPECT_EQ(manager.getDefaultForge(), nullptr);
    EXPECT_TRUE(manager.listForges().empty());
}

TEST(ForgeRegistry, LookupsByIdAliasAndShortReference) {
    GitForgeManager manager;
    ASSERT_TRUE(manager.addForge(forge("tea", ForgeType::Gitea)));  // no alias
    ASSERT_TRUE(manager.addForge(forge("lab", ForgeType::GitLab, "gl")));
    ASSERT_TRUE(manager.addForge(forge("hub", ForgeType::GitHub, "gh")));
    EXPECT_EQ(idOf(manager.getForge("lab")), "lab");
    EXPECT_EQ(idOf(manager.getForge("gl")), "<null>");
    EXPECT_EQ(idOf(manager.getForgeByAlias("gh")), "hub");
    EXPECT_EQ(idOf(manager.getForgeByAlias("")), "tea");  // the first forge without an alias
    EXPECT_EQ(idOf(manager.getForgeByAlias("hub")), "<null>");

    struct Case {
        std::string url;
        std::string id;
        std::string owner;
        std::string repo;
    };
    const Case cases[] = {
        {"gl:acme/tools", "lab", "acme", "tools"},
        {"hub:acme/tools", "hub", "acme", "tools"},  // the id when no alias matches
        {"acme/tools", "tea", "acme", "tools"},      // the default forge
        {"gl:group/sub/tools", "lab", "group", "sub/tools"},
        {"gl:single", "<null>", "", ""},
        {"zz:acme/tools", "<null>", "acme", "tools"},
        {"https://host/acme/tools", "<null>", "", "/host/acme/tools"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        const auto [client, owner, repo] = manager.resolveUrl(c.url);
        EXPECT_EQ(idOf(client), c.id);
        EXPECT_EQ(owner, c.owner);
        EXPECT_EQ(repo, c.repo);
    }
}

TEST(ForgeRegistry, AClientHeldByACallerOutlivesItsRemoval) {
    GitForgeManager manager;
    ASSERT_TRUE(manager.addForge(forge("tea", ForgeType::Gitea, "t")));
    const std::shared_ptr<GitForge> held = manager.getForgeByAlias("t");
    ASSERT_TRUE(held);
    ASSERT_TRUE(manager.removeForge("tea"));
    EXPECT_EQ(manager.getForge("tea"), nullptr);
    EXPECT_EQ(held->getConfig().id, "tea");
    EXPECT_EQ(held->getCloneUrl("o", "r", CloneProtocol::Https), "https://tea.example/o/r.git");
}

TEST_F(ForgeFileTest, SavedRegistryLoadsBackWithoutSecrets) {
    GitForgeManager manager;
    ForgeConfig lab = forge("lab", ForgeType::GitLab, "gl");
    lab.auth.token = "glpat-secret";
    lab.auth.username = "bot";
    lab.labels = {"ci"};
    ASSERT_TRUE(manager.addForge(forge("tea", ForgeType::Gitea)));
    ASSERT_TRUE(manager.addForge(lab));
    ASSERT_TRUE(manager.setDefaultForge("lab"));
    const std::string path = dir_ + "/forges.json";
    ASSERT_TRUE(manager.saveConfig(path));

    std::ifstream in(path);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text.find("glpat-secret"), std::string::npos);

    GitForgeManager loaded;
    ASSERT_TRUE(loaded.loadConfig(path));
    const auto forges = loaded.listForges();
    ASSERT_EQ(forges.size(), 2u);
    EXPECT_EQ(forges[1].id, "lab");
    EXPECT_EQ(forges[1].auth.token, "");
    EXPECT_EQ(forges[1].auth.type, ForgeAuthType::Token);
    EXPECT_EQ(forges[1].auth.username, "bot");
    EXPECT_EQ(forges[1].labels, std::vector<std::string>{"ci"});
    EXPECT_EQ(idOf(loaded.getDefaultForge()), "lab");
    EXPECT_EQ(idOf(loaded.getForgeByAlias("gl")), "lab");
    EXPECT_EQ(loaded.getForge("lab")->getType(), ForgeType::GitLab);
}

TEST_F(ForgeFileTest, LoadRebuildsClientsAndKeepsDuplicates) {
    const std::string path = write("dup.json", R"({"default_forge_id": "nobody", "forges": [
        {"id": "d", "type": "gitea", "url": "https://first"},
        {"id": "d", "type": "gitlab", "url": "https://second"},
        {"id": "bb", "type": "bitbucket"}]})");
    GitForgeManager manager;
    ASSERT_TRUE(manager.addForge(forge("old", ForgeType::Gitea)));
    const std::shared_ptr<GitForge> old = manager.getForge("old");
    ASSERT_TRUE(manager.loadConfig(path));
    EXPECT_EQ(manager.getForge("old"), nullptr);
    EXPECT_EQ(old->getConfig().id, "old");  // still alive for its holder
    EXPECT_EQ(manager.listForges().size(), 3u);
    ASSERT_TRUE(manager.getForge("d"));
    EXPECT_EQ(manager.getForge("d")->getConfig().url, "https://second");
    EXPECT_EQ(manager.getForge("bb"), nullptr);
    EXPECT_EQ(manager.getDefaultForge(), nullptr);  // kept as read, names no client
    EXPECT_TRUE(manager.removeForge("d"));
    EXPECT_EQ(manager.listForges().size(), 1u);

    EXPECT_TRUE(
        manager.loadConfig(write("bb.json", R"({"forges": [{"id": "b", "type": "bitbucket"}]})")));
    EXPECT_EQ(manager.getForge("b"), nullptr);
    EXPECT_FALSE(manager.loadConfig(dir_ + "/missing.json"));
    EXPECT_TRUE(manager.listForges().empty());
    EXPECT_FALSE(
        manager.loadConfig(write("bad.json", R"({"forges": [{"id": "x", "verify_ssl": 1}]})")));
    EXPECT_TRUE(manager.listForges().empty());
}

}  // namespace
}  // namespace korvax::git
