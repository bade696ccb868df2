// Custom providers: their JSON form, the custom-provider file, and template changes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "kq_test/daemon_process.h"
#include "science/scientific_connector.h"

namespace korvax::data {
namespace {

using nlohmann::json;

// A missing file gives an empty string here, not an error, so a json::parse of the result throws
// and fails the calling test.
std::string readFile(const std::string& path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// Opening the stream truncates what was there. The temporary stream is destroyed at the end of the
// statement, so the text is flushed and closed before a connector opens the path.
void writeFile(const std::string& path, const std::string& text) {
    std::ofstream(path) << text;
}

// Builds a fully populated record whose values differ from the reader's defaults, such as a rate
// limit of 7 against 60 and max_results of 5 against 100, so a field lost on the way shows up. The
// builtin flag is left at its default of true, which matters to the add and update tests.
ScienceProvider customProvider(const std::string& id) {
    ScienceProvider provider;
    provider.id = id;
    provider.name = "Name " + id;
    provider.description = "d";
    provider.base_url = "https://example.invalid/api";
    provider.category = ScienceCategory::GENOMICS;
    provider.rate_limit_rpm = 7;
    provider.auth.type = AuthType::API_KEY_HEADER;
    provider.auth.header_name = "X-K";
    provider.auth.env_var = "CUSTOM_KEY_VAR";
    // A marker text: the save test searches the written file for it to show that keys stay out.
    provider.auth.api_key = "never-written";
    provider.requires_api_key = true;
    provider.api_key_env = "IGNORED";
    QueryTemplate lookup;
    lookup.id = "lookup";
    lookup.name = "Lookup";
    lookup.endpoint = "/items/{id}";
    lookup.params = {{"f", "json"}};
    lookup.headers = {{"X-A", "b"}};
    provider.queries["lookup"] = lookup;
    provider.response.results_path = "items";
    provider.response.max_results = 5;
    return provider;
}

TEST(ScienceProviderJson, BuiltinProviderForm) {
    ScientificConnector connector;
    const json form = connector.providerToJson(*connector.getProvider("uniprot"));
    // The exact size makes an added or dropped key fail here, while the loop at the end names
    // three fields that must stay out of the form.
    EXPECT_EQ(form.size(), 10u);
    EXPECT_EQ(form["category"], 6);
    EXPECT_EQ(form["enabled"], true);
    EXPECT_EQ(form["rate_limit_rpm"], 100);
    // Comparing the whole object also shows that auth carries no api_key entry. Enum values are
    // written as numbers.
    EXPECT_EQ(form["auth"],
              json::parse(R"({"env_var":"","header_name":"","param_name":"","type":0})"));
    EXPECT_EQ(form["queries"].size(), 1u);
    EXPECT_EQ(form["queries"]["search"]["params"],
              json::parse(R"({"format":"json","query":"{query}","size":"{limit}"})"));
    EXPECT_EQ(form["queries"]["search"].size(), 8u);
    EXPECT_EQ(form["response"],
              json::parse(R"({"description_field":"","id_field":"","max_results":100,
                              "results_path":"","title_field":"","url_field":""})"));
    for (const char* absent : {"builtin", "requires_api_key", "api_key_env"}) {
        EXPECT_FALSE(form.contains(absent)) << absent;
    }
}

TEST(ScienceProviderJson, ReadingTheForm) {
    ScientificConnector connector;
    // The nested braces build the object {"id":"only"}, because a list of pairs that each start
    // with a string becomes a JSON object. Everything checked below except the id is therefore a
    // default.
    const auto minimal = connector.providerFromJson(json{{"id", "only"}});
    ASSERT_TRUE(minimal.has_value());
    EXPECT_EQ(minimal->id, "only");
    EXPECT_EQ(minimal->category, ScienceCategory::CUSTOM);
    EXPECT_TRUE(minimal->enabled);
    EXPECT_FALSE(minimal->builtin);
    EXPECT_EQ(minimal->rate_limit_rpm, 60);
    EXPECT_EQ(minimal->auth.type, AuthType::NONE);
    EXPECT_TRUE(minimal->queries.empty());
    EXPECT_EQ(minimal->response.max_results, 100);

    // A single value of the wrong type refuses the whole record, even deep inside a query's
    // params. Numbers given as strings are refused too, and so is a root that is not an object.
    const std::vector<std::string> refused = {
        R"({"enabled":"yes"})",
        R"({"name":5})",
        R"({"auth":[]})",
        R"({"response":"x"})",
        R"([1,2])",
        R"({"queries":{"q":5}})",
        R"({"queries":{"q":{"params":{"a":1}}}})",
        R"({"category":"2"})",
        R"({"auth":{"type":"1"}})",
        "null",
    };
    for (const std::string& text : refused) {
        EXPECT_FALSE(connector.providerFromJson(json::parse(text)).has_value()) << text;
    }

    // Other mismatches are converted instead: 2.9 is cut to category 2, true becomes 1 and false
    // becomes 0. A queries value that is an array counts as no queries, whereas a non-object
    // inside a queries object is refused above.
    const auto loose = connector.providerFromJson(
        json::parse(R"({"category":2.9,"rate_limit_rpm":true,"queries":[1],
                        "response":{"max_results":false}})"));
    ASSERT_TRUE(loose.has_value());
    EXPECT_EQ(loose->category, ScienceCategory::PARTICLE_PHYSICS);
    EXPECT_EQ(loose->rate_limit_rpm, 1);
    EXPECT_TRUE(loose->queries.empty());
    EXPECT_EQ(loose->response.max_results, 0);

    const auto named =
        connector.providerFromJson(json::parse(R"({"queries":{"find":{"endpoint":"/f"}}})"));
    ASSERT_TRUE(named.has_value());
    ASSERT_EQ(named->queries.count("find"), 1u);
    // The template takes its id from its key in the queries object when it has none of its own.
    EXPECT_EQ(named->queries.at("find").id, "find");
    EXPECT_EQ(named->queries.at("find").method, "GET");
    EXPECT_EQ(named->queries.at("find").endpoint, "/f");
    // Numbers beyond 32 bits are held at its bounds rather than wrapped.
    const auto huge = connector.providerFromJson(json::parse(R"({"rate_limit_rpm":1e12})"));
    ASSERT_TRUE(huge.has_value());
    EXPECT_EQ(huge->rate_limit_rpm, 2147483647);
}

TEST(ScienceProviderJson, RoundTripKeepsEverythingButKeysAndFlags) {
    ScientificConnector connector;
    const ScienceProvider original = customProvider("roundtrip");
    const auto back = connector.providerFromJson(connector.providerToJson(original));
    ASSERT_TRUE(back.has_value());
    ScienceProvider expected = original;
    expected.builtin = false;
    expected.requires_api_key = false;
    expected.api_key_env = "";
    expected.auth.api_key = "";
    // Comparing the JSON forms covers every field the form carries in one step. The flags and keys
    // are not part of the form, so the checks below read them from the record directly.
    EXPECT_EQ(connector.providerToJson(*back), connector.providerToJson(expected));
    EXPECT_FALSE(back->builtin);
    EXPECT_FALSE(back->requires_api_key);
    EXPECT_EQ(back->api_key_env, "");
    EXPECT_EQ(back->auth.api_key, "");
}

// Gives each test its own empty directory. The file at path_ is deliberately not created, so its
// existence later proves that a connector saved something.
class CustomProviderFile : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = kq_test::makeTempDir("kq-science-custom-");
        path_ = dir_ + "/custom_providers.json";
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    std::string dir_;
    std::string path_;
};

TEST_F(CustomProviderFile, AddUpdateRemoveAreSavedAndReloaded) {
    {
        // The inner scope destroys this connector before the second one loads, so what the second
        // one knows can only come from the file.
        ScientificConnector connector;
        connector.initialize({}, path_);
        EXPECT_FALSE(std::filesystem::exists(path_));  // nothing changed yet

        ScienceProvider provider = customProvider("mine");
        provider.builtin = true;  // add ignores what the record says
        ASSERT_TRUE(connector.addCustomProvider(provider));
        // An id already in use is refused, whether it belongs to a custom provider or, as in the
        // next line, to a built-in one.
        EXPECT_FALSE(connector.addCustomProvider(provider));
        EXPECT_FALSE(connector.addCustomProvider(customProvider("nasa")));
        const auto stored = connector.getProvider("mine");
        EXPECT_FALSE(stored->builtin);
        // The record went in as GENOMICS; adding forces the category to CUSTOM.
        EXPECT_EQ(stored->category, ScienceCategory::CUSTOM);
        EXPECT_TRUE(stored->requires_api_key);
        // The built-in catalogue holds 210 providers, so one addition gives 211.
        EXPECT_EQ(connector.getProviders().size(), 211u);
        EXPECT_EQ(connector.getCustomProviders().size(), 1u);
        ASSERT_EQ(connector.getProvidersByCategory(ScienceCategory::CUSTOM).size(), 1u);

        const json file = json::parse(readFile(path_));
        EXPECT_EQ(file["version"], "1.0");
        ASSERT_EQ(file["providers"].size(), 1u);
        EXPECT_EQ(file["providers"][0]["id"], "mine");
        EXPECT_EQ(readFile(path_).find("never-written"), std::string::npos);
        // The parse above has already failed on an empty file, so back() has a character to read.
        // The saved text is indented by two spaces and has no final newline.
        EXPECT_NE(readFile(path_).back(), '\n');
        EXPECT_NE(readFile(path_).find("\n  \"providers\""), std::string::npos);

        // Starting from the stored copy keeps builtin false. An update takes that flag from the
        // record, unlike an add.
        ScienceProvider changed = *stored;
        changed.name = "Changed";
        ASSERT_TRUE(connector.updateCustomProvider(changed));
        // The file is read while the connector is still alive, so each change must be saved within
        // the call that makes it.
        EXPECT_EQ(json::parse(readFile(path_))["providers"][0]["name"], "Changed");
        ASSERT_TRUE(connector.addCustomProvider(customProvider("second")));
        ASSERT_TRUE(connector.removeCustomProvider("second"));
        EXPECT_FALSE(connector.removeCustomProvider("second"));
    }
    ScientificConnector reloaded;
    reloaded.initialize({}, path_);
    const auto mine = reloaded.getProvider("mine");
    ASSERT_TRUE(mine.has_value());
    EXPECT_EQ(mine->name, "Changed");
    EXPECT_FALSE(mine->builtin);
    EXPECT_FALSE(mine->requires_api_key);  // the file carries no key requirement
    EXPECT_EQ(mine->queries.at("lookup").endpoint, "/items/{id}");
    EXPECT_FALSE(reloaded.getProvider("second").has_value());
}

TEST_F(CustomProviderFile, BuiltinProvidersCannotBeChangedOrRemovedAsCustom) {
    ScientificConnector connector;
    connector.initialize({}, path_);
    ScienceProvider nasa = *connector.getProvider("nasa");
    nasa.name = "Changed";
    EXPECT_FALSE(connector.updateCustomProvider(nasa));
    EXPECT_FALSE(connector.removeCustomProvider("nasa"));
    // An update never adds: an unknown id is refused, and none of these refused calls creates the
    // file.
    EXPECT_FALSE(connector.updateCustomProvider(customProvider("unknown")));
    EXPECT_FALSE(connector.removeCustomProvider("unknown"));
    EXPECT_EQ(connector.getProvider("nasa")->name, "NASA");
    EXPECT_FALSE(std::filesystem::exists(path_));

    // An update whose record says built-in makes the provider built-in: it leaves the file.
    ASSERT_TRUE(connector.addCustomProvider(customProvider("turns")));
    ScienceProvider record = customProvider("turns");  // builtin true by default
    ASSERT_TRUE(connector.updateCustomProvider(record));
    EXPECT_TRUE(connector.getCustomProviders().empty());
    // The file is rewritten with an empty list rather than deleted.
    EXPECT_TRUE(json::parse(readFile(path_))["providers"].empty());
    EXPECT_FALSE(connector.removeCustomProvider("turns"));
}

TEST_F(CustomProviderFile, LoadingSkipsBadElementsAndMayReplaceBuiltins) {
    // The element that is a plain string is skipped without losing its neighbours, and reading
    // stops at the end of the first JSON value.
    writeFile(path_, R"({"providers":[{"id":"one"},"not a provider",
                        {"id":"nasa","name":"Own NASA","queries":{"q":{"endpoint":"/e"}}}],
                        "version":"1.0"} trailing text is not read)");
    ScientificConnector connector;
    connector.initialize({}, path_);
    EXPECT_TRUE(connector.getProvider("one").has_value());
    const auto nasa = connector.getProvider("nasa");
    EXPECT_EQ(nasa->name, "Own NASA");
    EXPECT_FALSE(nasa->builtin);
    EXPECT_FALSE(nasa->requires_api_key);
    // The loaded record replaces the built-in one whole instead of being merged with it. The key
    // requirement and the built-in templates go with it, so the provider is available without a
    // key.
    EXPECT_TRUE(connector.isProviderAvailable("nasa"));
    EXPECT_EQ(nasa->queries.size(), 1u);
    EXPECT_EQ(nasa->queries.count("q"), 1u);
    // 210 built-in providers plus "one" make 211; "nasa" takes over an existing entry and adds
    // nothing.
    EXPECT_EQ(connector.getProviders().size(), 211u);
}

// A custom provider is reached over http or https only: its base URL is checked when set, and
// a file naming another scheme loads without that provider.
TEST_F(CustomProviderFile, BaseUrlsThatAreNotHttpAreRefused) {
    ScientificConnector connector;
    connector.initialize({}, path_);
    for (const std::string url : {"gopher://127.0.0.1:70/_x", "file:///etc", "dict://h"}) {
        SCOPED_TRACE(url);
        ScienceProvider provider = customProvider("odd");
        provider.base_url = url;
        EXPECT_FALSE(connector.addCustomProvider(provider));
        EXPECT_FALSE(connector.getProvider("odd").has_value());
    }
    ASSERT_TRUE(connector.addCustomProvider(customProvider("fine")));
    ScienceProvider changed = customProvider("fine");
    // Keeps the record custom, so that only the base URL differs from an acceptable update.
    changed.builtin = false;
    changed.base_url = "file:///etc";
    EXPECT_FALSE(connector.updateCustomProvider(changed));
    // A refused update leaves the stored record as it was.
    EXPECT_EQ(connector.getProvider("fine")->base_url, "https://example.invalid/api");

    writeFile(path_, R"({"providers":[{"id":"local","base_url":"file:///etc"},
                                     {"id":"web","base_url":"http://127.0.0.1:9"}]})");
    ScientificConnector reloaded;
    reloaded.initialize({}, path_);
    EXPECT_FALSE(reloaded.getProvider("local").has_value());
    EXPECT_TRUE(reloaded.getProvider("web").has_value());
}

// The file is held to the nesting limit of every outside document before anything is built.
TEST_F(CustomProviderFile, DeeplyNestedFilesAreNotLoaded) {
    // The nesting sits in a field the provider form does not use, and the brackets are balanced,
    // so depth is what is wrong with this file. The whole file is dropped, leaving the 210
    // built-in providers.
    writeFile(path_, R"({"providers":[{"id":"deep","x":)" + std::string(100000, '[') +
                         std::string(100000, ']') + "}]}");
    ScientificConnector connector;
    connector.initialize({}, path_);
    EXPECT_FALSE(connector.getProvider("deep").has_value());
    EXPECT_EQ(connector.getProviders().size(), 210u);
}

TEST_F(CustomProviderFile, UnreadableFilesLeaveTheCatalogue) {
    // Covers an empty file and one cut off inside its first element; nothing of the partial
    // element may be kept.
    for (const std::string& text : {std::string(), std::string(R"({"providers":[{"id":"x")")}) {
        writeFile(path_, text);
        ScientificConnector connector;
        connector.initialize({}, path_);
        EXPECT_EQ(connector.getProviders().size(), 210u);
    }
    ScientificConnector missing;
    missing.initialize({}, dir_ + "/absent.json");
    EXPECT_EQ(missing.getProviders().size(), 210u);
}

TEST_F(CustomProviderFile, WithoutAPathChangesStayInMemory) {
    ScientificConnector connector;
    connector.initialize({}, "");
    ASSERT_TRUE(connector.addCustomProvider(customProvider("memory")));
    // The record read back has builtin false, so the provider stays custom and the removal that
    // follows is accepted.
    ASSERT_TRUE(connector.updateCustomProvider(connector.getProvider("memory").value()));
    ASSERT_TRUE(connector.removeCustomProvider("memory"));
    EXPECT_TRUE(std::filesystem::is_empty(dir_));
}

TEST_F(CustomProviderFile, TemplateChanges) {
    ScientificConnector connector;
    connector.initialize({}, path_);
    QueryTemplate byid;
    byid.id = "byid";
    byid.endpoint = "/uniprotkb/{query}";
    EXPECT_FALSE(connector.addQueryTemplate("no-such-provider", byid));
    ASSERT_TRUE(connector.addQueryTemplate("uniprot", byid));
    auto templates = connector.getQueryTemplates("uniprot");
    ASSERT_EQ(templates.size(), 2u);
    // Templates are listed in order of id, not of insertion: "byid" was added last but comes
    // first.
    EXPECT_EQ(templates[0].id, "byid");
    EXPECT_EQ(templates[1].id, "search");
    byid.endpoint = "/other";
    // Adding a template under an existing id replaces it, so the count stays at two.
    ASSERT_TRUE(connector.addQueryTemplate("uniprot", byid));
    EXPECT_EQ(connector.getQueryTemplates("uniprot").size(), 2u);
    EXPECT_FALSE(std::filesystem::exists(path_));  // built-in changes are never written

    EXPECT_TRUE(connector.removeQueryTemplate("uniprot", "search"));
    EXPECT_FALSE(connector.removeQueryTemplate("uniprot", "search"));
    EXPECT_FALSE(connector.removeQueryTemplate("no-such-provider", "search"));
    EXPECT_EQ(connector.executeQuery("uniprot", "search", {}).error,
              "Unknown query template: search for provider uniprot");

    ASSERT_TRUE(connector.addCustomProvider(customProvider("withtemplates")));
    ASSERT_TRUE(connector.addQueryTemplate("withtemplates", byid));
    // The custom provider's own "lookup" plus "byid" make two. Template changes to a custom
    // provider are saved at once, as the count of one after the removal shows.
    EXPECT_EQ(json::parse(readFile(path_))["providers"][0]["queries"].size(), 2u);
    ASSERT_TRUE(connector.removeQueryTemplate("withtemplates", "byid"));
    EXPECT_EQ(json::parse(readFile(path_))["providers"][0]["queries"].size(), 1u);
}

TEST_F(CustomProviderFile, EnvironmentKeyOfACustomProviderWinsOverTheStoredOne) {
    ScientificConnector first;
    first.initialize({}, path_);
    ASSERT_TRUE(first.addCustomProvider(customProvider("envkeyed")));
    // Set only after the first connector has written the file, which carries the variable's name
    // in auth but no key. The second connector must therefore take its key from the environment or
    // from the map passed to initialize.
    setenv("CUSTOM_KEY_VAR", "from-env", 1);
    ScientificConnector second;
    second.initialize({{"envkeyed", "stored"}}, path_);
    // Unset before the checks: the key was read during initialize and is held from then on, and
    // the variable cannot leak into later tests in the same process.
    unsetenv("CUSTOM_KEY_VAR");
    EXPECT_EQ(second.getProvider("envkeyed")->auth.api_key, "from-env");
    EXPECT_TRUE(second.isProviderAvailable("envkeyed"));
}

}  // namespace
}  // namespace korvax::data
