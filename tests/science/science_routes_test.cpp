// End-to-end: the daemon's science routes, with HOME in a temporary folder and every built-in
// provider pointed at a stand-in server on 127.0.0.1.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

#include "common/percent_decoding.h"
#include "kq_test/colliding_names.h"
#include "kq_test/daemon_process.h"
#include "kq_test/http_client.h"
#include "kq_test/stub_controller.h"
#include "science/scientific_connector.h"

namespace {

using nlohmann::json;

// Every variable through which a built-in provider may get a key.
constexpr const char* kKeyVariables[] = {
    "NASA_API_KEY",      "OPENAQ_API_KEY",      "EBIRD_API_KEY",        "CDS_API_KEY",
    "NCBI_API_KEY",      "BIOGRID_API_KEY",     "OMIM_API_KEY",         "OPENFDA_API_KEY",
    "DISGENET_API_KEY",  "DRUGBANK_API_KEY",    "MP_API_KEY",           "CHEMSPIDER_API_KEY",
    "S2_API_KEY",        "USDA_API_KEY",        "TROPICOS_API_KEY",     "BHL_API_KEY",
    "NAPRALERT_API_KEY", "FRED_API_KEY",        "IEEE_API_KEY",         "CORE_API_KEY",
    "ADS_API_KEY",       "QUANDL_API_KEY",      "ALPHAVANTAGE_API_KEY", "THINGSPEAK_API_KEY",
    "ADAFRUIT_IO_KEY",   "OPENWEATHER_API_KEY", "WU_API_KEY",           "OPENSENSORS_API_KEY",
    "KAGGLE_KEY",        "OPENML_API_KEY",      "WANDB_API_KEY",
};

std::string readFile(const std::string& path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

class ScienceRoutes : public ::testing::Test {
  protected:
    void SetUp() override {
        // The daemon inherits this process's environment: no key may come from outside.
        for (const char* name : kKeyVariables) {
            unsetenv(name);
        }
        ASSERT_TRUE(stub_.start()) << stub_.error();
        daemon_.setEnv("KORVAX_SCIENCE_ORIGIN", stub_.url());
        key_dir_ = daemon_.homeDir() + "/.config/korvax";
        key_file_ = key_dir_ + "/science_api_keys.json";
    }

    void startDaemon() { ASSERT_TRUE(daemon_.start()) << daemon_.output(); }
    void makeKeyDir() { std::filesystem::create_directories(key_dir_); }

    kq_test::HttpResponse get(const std::string& path) {
        return kq_test::httpGet(daemon_.port(), path);
    }
    kq_test::HttpResponse post(const std::string& path, const std::string& body) {
        return kq_test::httpRequest(daemon_.port(), "POST", path, body);
    }
    static json bodyOf(const kq_test::HttpResponse& response) {
        return json::parse(response.body, nullptr, false);
    }
    // The last request the stand-in received.
    kq_test::RecordedRequest lastUpstream() {
        const auto all = stub_.requests();
        return all.empty() ? kq_test::RecordedRequest{} : all.back();
    }

    kq_test::StubController stub_;
    kq_test::DaemonProcess daemon_{{"--no-storage"}};
    std::string key_dir_;
    std::string key_file_;
};

// An origin the peer URL check refuses is never used, and says why in the log: the connector
// and the rest of the daemon start as usual.
TEST_F(ScienceRoutes, AnOriginTheUrlCheckRefusesIsLeftUnusedWithoutStoppingTheStart) {
    daemon_.setEnv("KORVAX_SCIENCE_ORIGIN", stub_.url() + "\xe2\x80\x8b");
    startDaemon();
    EXPECT_TRUE(daemon_.waitForError(
        "[ZaveVozava] KORVAX_SCIENCE_ORIGIN refused: URL must not hold control characters, blanks "
        "or invisible characters (U+200B); built-in science providers keep their own addresses"))
        << daemon_.output();
    EXPECT_TRUE(daemon_.waitForOutput(
        "[ZaveVozava] Scientific data connector initialized with 210 providers"));
    EXPECT_EQ(daemon_.output().find("providers are reached at"), std::string::npos);
    EXPECT_EQ(get("/api/v1/science/connectors").status, 200);
}

TEST_F(ScienceRoutes, ConnectorListingWithAvailability) {
    startDaemon();
    EXPECT_TRUE(daemon_.waitForOutput(
        "[ZaveVozava] Scientific data connector initialized with 210 providers"));
    const auto response = get("/api/v1/science/connectors");
    ASSERT_EQ(response.status, 200);
    EXPECT_EQ(response.header("Content-Type"), "application/json");
    const json list = bodyOf(response);
    ASSERT_TRUE(list.is_array());
    ASSERT_EQ(list.size(), 210u);
    EXPECT_EQ(list.front()["id"], "3gpp");
    EXPECT_EQ(list.back()["id"], "zbmath");
    int available = 0;
    for (const json& entry : list) {
        EXPECT_EQ(entry.size(), 7u);
        available += entry["available"].get<bool>() ? 1 : 0;
        EXPECT_EQ(entry["available"], !entry["requires_api_key"].get<bool>()) << entry["id"];
    }
    EXPECT_EQ(available, 175);
    const auto nasa =
        std::find_if(list.begin(), list.end(), [](const json& e) { return e["id"] == "nasa"; });
    EXPECT_EQ(*nasa, json::parse(R"({"available":false,"category":"Space Agencies",
        "description":"NASA Open APIs","id":"nasa","name":"NASA","rate_limit_rpm":1000,
        "requires_api_key":true})"));
}

TEST_F(ScienceRoutes, UnknownPathsAndWrongMethods) {
    startDaemon();
    struct Case {
        const char* method;
        const char* path;
        int status;
        const char* error;
    };
    const Case cases[] = {
        {"GET", "/api/v1/science/connectors?x=1", 404, "Scientific endpoint not found"},
        {"GET", "/api/v1/science/connectors/", 404, "Scientific endpoint not found"},
        {"GET", "/api/v1/science", 404, "Scientific endpoint not found"},
        {"GET", "/api/v1/sciencex", 404, "Scientific endpoint not found"},
        {"GET", "/api/v1/science/nope", 404, "Scientific endpoint not found"},
        {"POST", "/api/v1/science/connectors", 405, "Method not allowed"},
        {"DELETE", "/api/v1/science/api-keys", 405, "Method not allowed"},
        {"GET", "/api/v1/science/query", 405, "Method not allowed"},
        {"GET", "/api/v1/science/pdb/", 405, "Method not allowed"},
        {"GET", "/api/v1/science/uniprot/", 405, "Method not allowed"},
        {"POST", "/api/v1/science/uniprot/P1", 405, "Method not allowed"},
        {"GET", "/api/v1/science/noaa/weather", 405, "Method not allowed"},
        {"get", "/api/v1/science/connectors", 405, "Method not allowed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path);
        const auto response = kq_test::httpRequest(daemon_.port(), c.method, c.path);
        EXPECT_EQ(response.status, c.status);
        EXPECT_EQ(bodyOf(response), json({{"error", c.error}}));
    }
}

TEST_F(ScienceRoutes, KeyFileRoundTripMaskedAndPrivate) {
    makeKeyDir();
    startDaemon();
    EXPECT_EQ(bodyOf(get("/api/v1/science/api-keys")), json::parse(R"({"keys":{}})"));

    auto saved = post("/api/v1/science/api-keys",
                      R"({"keys":{"nasa":"NASAKEY123","short":"abc","blank":""}})");
    ASSERT_EQ(saved.status, 200) << saved.body;
    EXPECT_EQ(bodyOf(saved), json::parse(R"({"message":"API keys saved","success":true})"));
    struct stat info {};
    ASSERT_EQ(stat(key_file_.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(readFile(key_file_), "{\n  \"nasa\": \"NASAKEY123\",\n  \"short\": \"abc\"\n}");

    const json listing = bodyOf(get("/api/v1/science/api-keys"));
    EXPECT_EQ(listing, json::parse(R"({"keys":{"nasa":"******Y123","short":"***"}})"));
    EXPECT_TRUE(bodyOf(get("/api/v1/science/connectors"))[0].is_object());

    // Sending the listing back, or empty values, changes no key.
    ASSERT_EQ(post("/api/v1/science/api-keys", listing.dump()).status, 200);
    ASSERT_EQ(post("/api/v1/science/api-keys", R"({"keys":{"nasa":""}})").status, 200);
    EXPECT_EQ(readFile(key_file_), "{\n  \"nasa\": \"NASAKEY123\",\n  \"short\": \"abc\"\n}");

    // Keys that would become header lines are refused whole.
    const auto refused =
        post("/api/v1/science/api-keys", R"({"keys":{"ads":"ok","nasa":"a\r\nX-Evil: 1"}})");
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(readFile(key_file_), "{\n  \"nasa\": \"NASAKEY123\",\n  \"short\": \"abc\"\n}");

    // The saved key is used at once, placed as the provider wants it.
    const auto apod = get("/api/v1/science/nasa/apod");
    EXPECT_EQ(apod.status, 200) << apod.body;
    EXPECT_EQ(lastUpstream().path, "/planetary/apod?api_key=NASAKEY123");

    // After a restart the file gives the keys back; the key never reaches the log.
    kq_test::ProcessResult first = daemon_.stop();
    EXPECT_EQ(first.out.find("NASAKEY123"), std::string::npos);
    startDaemon();
    EXPECT_TRUE(daemon_.waitForOutput("[ZaveVozava] Loaded 2 API keys from " + key_file_));
    const json list = bodyOf(get("/api/v1/science/connectors"));
    const auto nasa =
        std::find_if(list.begin(), list.end(), [](const json& e) { return e["id"] == "nasa"; });
    EXPECT_EQ((*nasa)["available"], true);
    EXPECT_EQ(daemon_.output().find("NASAKEY123"), std::string::npos);
}

// On a fresh machine the key directory does not exist: the first save makes it, private.
TEST_F(ScienceRoutes, FirstKeySaveCreatesThePrivateKeyDirectory) {
    ASSERT_FALSE(std::filesystem::exists(daemon_.homeDir() + "/.config"));
    startDaemon();
    const auto saved = post("/api/v1/science/api-keys", R"({"keys":{"nasa":"FRESHKEY1"}})");
    ASSERT_EQ(saved.status, 200) << saved.body;
    struct stat info {};
    ASSERT_EQ(stat(key_dir_.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    ASSERT_EQ(stat(key_file_.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(bodyOf(get("/api/v1/science/api-keys")),
              json::parse(R"({"keys":{"nasa":"*****KEY1"}})"));
    EXPECT_EQ(get("/api/v1/science/nasa/apod").status, 200);
    EXPECT_EQ(lastUpstream().path, "/planetary/apod?api_key=FRESHKEY1");
}

TEST_F(ScienceRoutes, KeySaveErrors) {
    // A save that fails (a folder where the file should be) answers 500 and changes nothing:
    // the key is not used, not listed, and nothing is left behind.
    std::filesystem::create_directories(key_file_);
    startDaemon();
    const auto unsaved = post("/api/v1/science/api-keys", R"({"keys":{"nasa":"KEYWITHOUTFILE"}})");
    EXPECT_EQ(unsaved.status, 500);
    EXPECT_EQ(bodyOf(unsaved), json({{"error", "Failed to save API keys to file"}}));
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(key_dir_),
                            std::filesystem::directory_iterator()),
              1);
    const size_t upstream_before = stub_.requests().size();
    const auto apod = get("/api/v1/science/nasa/apod");
    EXPECT_EQ(apod.status, 400);
    EXPECT_EQ(bodyOf(apod)["error"],
              "API key required for NASA. Set environment variable NASA_API_KEY");
    EXPECT_EQ(stub_.requests().size(), upstream_before);
    EXPECT_EQ(bodyOf(get("/api/v1/science/api-keys")), json::parse(R"({"keys":{}})"));
    std::filesystem::remove_all(key_file_);

    const std::vector<std::pair<std::string, std::string>> cases = {
        {"[1]", "Missing 'keys' object"},
        {R"({"keys":[]})", "Missing 'keys' object"},
        {R"({"other":{}})", "Missing 'keys' object"},
    };
    for (const auto& [body, error] : cases) {
        const auto response = post("/api/v1/science/api-keys", body);
        EXPECT_EQ(response.status, 400) << body;
        EXPECT_EQ(bodyOf(response), json({{"error", error}})) << body;
    }
    EXPECT_EQ(post("/api/v1/science/api-keys", "{not json").status, 400);
    const auto mistyped = post("/api/v1/science/api-keys", R"({"keys":{"nasa":5}})");
    EXPECT_EQ(mistyped.status, 400);
    EXPECT_NE(bodyOf(mistyped)["error"].get<std::string>().find("type_error"), std::string::npos);

    // A key file that is not JSON is replaced by the keys just saved.
    makeKeyDir();
    std::ofstream(key_file_) << "not json";
    ASSERT_EQ(post("/api/v1/science/api-keys", R"({"keys":{"ads":"adskey"}})").status, 200);
    EXPECT_EQ(json::parse(readFile(key_file_)), json::parse(R"({"ads":"adskey"})"));
    // A key file holding some other JSON value refuses the save and stays.
    std::ofstream(key_file_) << "[1,2]";
    EXPECT_EQ(post("/api/v1/science/api-keys", R"({"keys":{"ads":"x"}})").status, 400);
    EXPECT_EQ(readFile(key_file_), "[1,2]");
}

// The key file an earlier build wrote (its document's dump, escapes and non-ASCII included)
// loads and lists the same; a save of many keys writes that same form, replacing and adding
// keys, and after a restart the listing is unchanged.
TEST_F(ScienceRoutes, EarlierKeyFilesLoadAndManyKeysSurviveARestart) {
    std::map<std::string, std::string> expected = {
        {"nasa", "NASAKEY123"},
        {"caf\xC3\xA9", "k\xE2\x82\xACy-long"},
        {"q\"uote", "back\\slash"},
        {"tab\tid", "\x01ctl"},
        {"empty", ""},
        {"unknown-provider", "mine"},
    };
    makeKeyDir();
    std::ofstream(key_file_) << json(expected).dump(2);
    startDaemon();
    const auto masked = [](const std::map<std::string, std::string>& keys) {
        json listing = json::object();
        for (const auto& [id, key] : keys) {
            listing[id] = korvax::data::maskApiKey(key);
        }
        return json{{"keys", listing}};
    };
    EXPECT_EQ(bodyOf(get("/api/v1/science/api-keys")), masked(expected));

    json body = json::object();
    for (int i = 0; i < 5000; ++i) {
        const std::string id = "label" + std::to_string(i);
        body[id] = "value" + std::to_string(i);
        expected[id] = "value" + std::to_string(i);
    }
    body["nasa"] = "NEWNASAKEY";
    expected["nasa"] = "NEWNASAKEY";
    body["unknown-provider"] = "****mine";  // masked: kept as it was
    body["empty"] = "";                     // empty: kept as it was
    const auto saved = post("/api/v1/science/api-keys", json{{"keys", body}}.dump());
    ASSERT_EQ(saved.status, 200) << saved.body;
    EXPECT_EQ(readFile(key_file_), json(expected).dump(2));
    const json listing = bodyOf(get("/api/v1/science/api-keys"));
    EXPECT_EQ(listing, masked(expected));
    EXPECT_EQ(get("/api/v1/science/nasa/apod").status, 200);
    EXPECT_EQ(lastUpstream().path, "/planetary/apod?api_key=NEWNASAKEY");

    daemon_.stop();
    startDaemon();
    EXPECT_TRUE(daemon_.waitForOutput("[ZaveVozava] Loaded " + std::to_string(expected.size()) +
                                      " API keys from " + key_file_));
    EXPECT_EQ(bodyOf(get("/api/v1/science/api-keys")), listing);
    EXPECT_EQ(get("/api/v1/science/nasa/apod").status, 200);
    EXPECT_EQ(lastUpstream().path, "/planetary/apod?api_key=NEWNASAKEY");
}

// Long keys (taken whole from the parser rather than copied) are saved, listed and written in
// the form earlier builds wrote, beside a key file an earlier build wrote with long keys of its
// own; a restart reads them back the same, and the one of a provider goes upstream whole.
TEST_F(ScienceRoutes, LongKeysAreSavedInTheFormEarlierBuildsWrote) {
    std::string escaped;
    for (int i = 0; i < 20000; ++i) {
        escaped += "q\"\\\t\xC3\xA9";
    }
    const std::map<std::string, std::string> earlier = {
        {"earlier-long", std::string(300000, 'e')},
        {"earlier-escaped", escaped},
        {"ads", "short"},
    };
    struct Case {
        std::string name;
        json keys;  // of the body
        std::map<std::string, std::string> saved;
    };
    const std::vector<Case> cases = {
        {"one long key",
         {{"unknown-long", std::string(1 << 20, 'N')}},
         {{"unknown-long", std::string(1 << 20, 'N')}}},
        {"replacing earlier long keys, one of them by a long escaped one",
         {{"earlier-long", "now short"}, {"ads", escaped + "x"}, {"zz", std::string(5000, 'z')}},
         {{"earlier-long", "now short"}, {"ads", escaped + "x"}, {"zz", std::string(5000, 'z')}}},
        {"a long key repeated and one masked", json::object(), {{"nasa", std::string(9000, 'L')}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        makeKeyDir();
        std::ofstream(key_file_) << json(earlier).dump(2);
        startDaemon();
        std::string body = json{{"keys", c.keys}}.dump();
        if (c.keys.empty()) {
            // Written by hand: a repeated id, the last counting, and a masked long key skipped.
            body = R"({"keys":{"nasa":")" + std::string(7000, 'x') + R"(","nasa":")" +
                   std::string(9000, 'L') + R"(","earlier-long":"****)" + std::string(6000, 'm') +
                   R"("}})";
        }
        const auto saved = post("/api/v1/science/api-keys", body);
        ASSERT_EQ(saved.status, 200) << saved.body.substr(0, 300);
        std::map<std::string, std::string> expected = c.saved;
        expected.insert(earlier.begin(), earlier.end());
        EXPECT_EQ(readFile(key_file_), json(expected).dump(2));
        json listing = json::object();
        for (const auto& [id, key] : expected) {
            listing[id] = korvax::data::maskApiKey(key);
        }
        EXPECT_EQ(bodyOf(get("/api/v1/science/api-keys")), (json{{"keys", listing}}));
        if (expected.count("nasa") > 0) {
            EXPECT_EQ(get("/api/v1/science/nasa/apod").status, 200);
            EXPECT_EQ(lastUpstream().path, "/planetary/apod?api_key=" + expected.at("nasa"));
        }
        daemon_.stop();
        startDaemon();
        EXPECT_EQ(bodyOf(get("/api/v1/science/api-keys")), (json{{"keys", listing}}));
        daemon_.stop();
        std::filesystem::remove(key_file_);
    }
}

// A save's body is read as its document was: the last of a repeated id or "keys" member
// counts, and the first fault in ascending id order decides the answer. A key file holding
// values other than keys keeps them.
TEST_F(ScienceRoutes, KeySavesReadTheBodyAsItsDocument) {
    makeKeyDir();
    startDaemon();
    struct Case {
        std::string body;
        int status;
        std::string error_part;  // of the error answered; empty for a save
        std::string file;        // the key file afterwards
    };
    const std::vector<Case> cases = {
        {R"({"keys":{"ads":"x\r","ads":"ok"}})", 200, "", "{\n  \"ads\": \"ok\"\n}"},
        {R"({"keys":{"ads":"new","ads":"x\n"}})", 400, "API key for ads holds CR, LF or NUL",
         "{\n  \"ads\": \"ok\"\n}"},
        {R"({"keys":{"a":5,"b":"x\r"}})", 400, "string, but is number", "{\n  \"ads\": \"ok\"\n}"},
        {R"({"keys":{"b":5,"a":"x\r"}})", 400, "API key for a holds", "{\n  \"ads\": \"ok\"\n}"},
        {R"({"keys":{"b":{"deep":[1]}}})", 400, "string, but is object", "{\n  \"ads\": \"ok\"\n}"},
        {R"({"keys":{"ads":5,"ads":"five"}})", 200, "", "{\n  \"ads\": \"five\"\n}"},
        {R"({"keys":{"x":"1"},"other":[1],"keys":{"b":"2"}})", 200, "",
         "{\n  \"ads\": \"five\",\n  \"b\": \"2\"\n}"},
        {R"({"keys":{"x":"1"},"keys":[]})", 400, "Missing 'keys' object",
         "{\n  \"ads\": \"five\",\n  \"b\": \"2\"\n}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        const auto response = post("/api/v1/science/api-keys", c.body);
        EXPECT_EQ(response.status, c.status) << response.body;
        if (!c.error_part.empty()) {
            EXPECT_NE(bodyOf(response)["error"].get<std::string>().find(c.error_part),
                      std::string::npos)
                << response.body;
        }
        EXPECT_EQ(readFile(key_file_), c.file);
    }

    std::ofstream(key_file_) << R"({"a":1,"b":"x","c":{"n":[true]}})";
    ASSERT_EQ(post("/api/v1/science/api-keys", R"({"keys":{"b":"y","d":"z"}})").status, 200);
    EXPECT_EQ(readFile(key_file_),
              json::parse(R"({"a":1,"b":"y","c":{"n":[true]},"d":"z"})").dump(2));
}

TEST_F(ScienceRoutes, MalformedKeyFileLoadsWhatCameBeforeTheFault) {
    makeKeyDir();
    std::ofstream(key_file_) << R"({"a":"first","b":1,"c":"third"})";
    startDaemon();
    EXPECT_TRUE(daemon_.waitForOutput("[ZaveVozava] Failed to parse API keys file"));
    EXPECT_EQ(bodyOf(get("/api/v1/science/api-keys")), json::parse(R"({"keys":{"a":"*irst"}})"));
}

TEST_F(ScienceRoutes, QueryRouteDirectAndTemplateModes) {
    startDaemon();
    auto response = post("/api/v1/science/query",
                         R"({"provider":"crossref","endpoint":"/works","params":{"query":"a b"}})");
    ASSERT_EQ(response.status, 200) << response.body;
    json reply = bodyOf(response);
    EXPECT_EQ(reply["provider"], "crossref");
    EXPECT_EQ(reply["endpoint"], "/works");
    EXPECT_EQ(reply["status_code"], 200);
    EXPECT_EQ(reply["success"], true);
    EXPECT_FALSE(reply.contains("error"));
    EXPECT_EQ(lastUpstream().path, "/works/works?query=a%20b");

    response = post("/api/v1/science/query",
                    R"({"provider":"uniprot","endpoint":"search",
                        "params":{"q":"a","term":"b","limit":"5","max_results":"9"}})");
    ASSERT_EQ(response.status, 200) << response.body;
    EXPECT_EQ(bodyOf(response)["endpoint"], "/uniprotkb/search");
    EXPECT_EQ(lastUpstream().path, "/uniprotkb/search?format=json&query=b&size=9");

    response = post("/api/v1/science/query",
                    R"({"provider":"crossref","endpoint":"search","params":{"query":"x"}})");
    EXPECT_EQ(lastUpstream().path, "/works?query=x&rows=20");

    // POST in direct mode; method and body are not read in template mode.
    response = post("/api/v1/science/query",
                    R"({"provider":"arxiv","endpoint":"query","method":"POST","body":"b=1"})");
    EXPECT_EQ(lastUpstream().method, "POST");
    EXPECT_EQ(lastUpstream().path, "/api/query/query");
    EXPECT_EQ(lastUpstream().body, "b=1");

    response = post("/api/v1/science/query", R"({"provider":"nasa","endpoint":"lookup"})");
    EXPECT_EQ(response.status, 400);
    reply = bodyOf(response);
    EXPECT_EQ(reply["error"], "Unknown query template: lookup for provider nasa");
    EXPECT_EQ(reply["status_code"], 0);
    EXPECT_EQ(reply["endpoint"], "");
    EXPECT_EQ(reply["success"], false);

    stub_.script("/rest/v1/core/entry/none", {{404, R"({"message":"No data"})"}});
    response = post("/api/v1/science/query", R"({"provider":"pdb","endpoint":"/core/entry/none"})");
    EXPECT_EQ(response.status, 400);
    reply = bodyOf(response);
    EXPECT_EQ(reply["status_code"], 404);
    EXPECT_EQ(reply["error"], "HTTP 404");
    EXPECT_EQ(reply["data"], json::parse(R"({"message":"No data"})"));
}

// With the provider failing, a repeated query still answers from the five-minute cache: the
// answer says it is cached and how old it is, and a query with "use_cache": false (the
// dashboard's Test) asks the provider itself and reports its failure.
TEST_F(ScienceRoutes, CachedQueryAnswersSayHowOldTheyAreAndATestAsksTheProvider) {
    startDaemon();
    const std::string query = R"({"provider":"pdb","endpoint":"/core/entry/4HHB")";
    const std::string upstream = "/rest/v1/core/entry/4HHB";
    struct Row {
        const char* what;
        std::string body;
        int status;
        bool cached;
        size_t transfers;  // requests the provider receives
    };
    const std::vector<Row> rows = {
        {"first answer, from the provider", query + "}", 200, false, 1},
        {"the provider fails from now on", "", 0, false, 0},
        {"a repeat comes from the cache", query + "}", 200, true, 0},
        {"so does one that asks for the cache", query + R"(,"use_cache":true})", 200, true, 0},
        {"a test asks the provider", query + R"(,"use_cache":false})", 400, false, 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        if (row.body.empty()) {
            ASSERT_TRUE(stub_.script(upstream, {{503, R"({"down":true})"}}));
            continue;
        }
        const size_t before = stub_.requests().size();
        const auto response = post("/api/v1/science/query", row.body);
        EXPECT_EQ(response.status, row.status) << response.body;
        const json reply = bodyOf(response);
        EXPECT_EQ(reply["cached"], row.cached);
        EXPECT_EQ(reply.contains("cache_age_ms"), row.cached) << response.body;
        if (row.cached) {
            EXPECT_TRUE(reply["cache_age_ms"].is_number_unsigned()) << response.body;
            EXPECT_EQ(reply["data"], json::object());
        }
        if (row.status == 400) {
            EXPECT_EQ(reply["status_code"], 503);
            EXPECT_EQ(reply["error"], "HTTP 503");
        }
        EXPECT_EQ(stub_.requests().size(), before + row.transfers);
    }
    const auto refused = post("/api/v1/science/query", query + R"(,"use_cache":"no"})");
    EXPECT_EQ(refused.status, 400);
    EXPECT_NE(bodyOf(refused)["error"].get<std::string>().find("type_error"), std::string::npos);
}

TEST_F(ScienceRoutes, QueryRouteRefusesBadBodies) {
    startDaemon();
    const size_t upstream_before = stub_.requests().size();
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "parse_error"},
        {R"({"endpoint":"search"})", "type_error"},
        {R"([1,2])", "type_error"},
        {R"({"provider":5})", "type_error"},
        {R"({"provider":"uniprot","params":{"limit":5}})", "type_error"},
        {R"({"provider":"uniprot","params":[1]})", "params"},
        {R"({"provider":"uniprot","timeout_ms":"5"})",
         "timeout_ms must be an integer from -2147483648 to 2147483647, not \"5\""},
        {R"({"provider":"uniprot","timeout_ms":1500.5})",
         "timeout_ms must be an integer from -2147483648 to 2147483647, not 1500.5"},
    };
    for (const auto& [body, error] : cases) {
        SCOPED_TRACE(body);
        const auto response = post("/api/v1/science/query", body);
        EXPECT_EQ(response.status, 400);
        EXPECT_NE(bodyOf(response)["error"].get<std::string>().find(error), std::string::npos)
            << response.body;
    }
    // A member outside the form is ignored: its values never reach the provider.
    EXPECT_EQ(post("/api/v1/science/query",
                   R"({"provider":"uniprot","endpoint":"/x","parameters":{"a":"1"}})")
                  .status,
              200);
    EXPECT_EQ(lastUpstream().path, "/x");
    EXPECT_EQ(stub_.requests().size(), upstream_before + 1);
}

// A template query reads "timeout_ms" by the rule a direct one reads it: anything but an integer
// of 32 bits is refused naming the field, and nothing is sent.
TEST_F(ScienceRoutes, TemplateQueriesReadTimeoutAsDirectQueriesDo) {
    startDaemon();
    const std::string range = "timeout_ms must be an integer from -2147483648 to 2147483647, not ";
    const std::vector<std::pair<std::string, std::string>> values = {
        {"1.5", "1.5"},
        {R"("12")", R"("12")"},
        {"true", "true"},
        {"null", "null"},
        {"18446744073709551616", "1.8446744073709552e+19"},  // 2^64
    };
    const size_t upstream_before = stub_.requests().size();
    for (const char* endpoint : {"search", "/works"}) {
        for (const auto& [value, shown] : values) {
            SCOPED_TRACE(std::string(endpoint) + " " + value);
            const auto response =
                post("/api/v1/science/query",
                     std::string(R"({"provider":"crossref","endpoint":")") + endpoint +
                         R"(","params":{"query":"x"},)" + R"("timeout_ms":)" + value + "}");
            EXPECT_EQ(response.status, 400);
            EXPECT_EQ(bodyOf(response)["error"], range + shown) << response.body;
        }
    }
    EXPECT_EQ(stub_.requests().size(), upstream_before);
}

// A template query's "timeout_ms" bounds its transfer: against a provider that keeps it
// waiting far past the time-out (though within the default one), the answer is the transfer's
// time-out, given while the provider has not answered, never the provider's late reply.
TEST_F(ScienceRoutes, TemplateQueriesHonourTheirTimeout) {
    const std::string upstream = "/api/query?max_results=20&search_query=all%3Aslow";
    ASSERT_TRUE(stub_.script(upstream, {{200, R"({"late":true})", {}, 25000}}));
    startDaemon();
    const auto response = post(
        "/api/v1/science/query",
        R"({"provider":"arxiv","endpoint":"search","params":{"query":"slow"},"timeout_ms":200})");
    EXPECT_EQ(response.status, 400) << response.body;
    const json reply = bodyOf(response);
    EXPECT_EQ(reply["success"], false);
    EXPECT_EQ(reply["status_code"], 0);
    EXPECT_NE(reply["error"].get<std::string>().find("(curl error 28 for "), std::string::npos)
        << response.body;
    EXPECT_EQ(lastUpstream().path, upstream);
}

// A template placeholder the params leave without a value takes its default or the query is
// refused naming it; the provider never receives "{limit}" or "{query}".
TEST_F(ScienceRoutes, TemplatePlaceholdersAreFilledOrTheQueryIsRefused) {
    startDaemon();
    struct Row {
        const char* body;
        int status;
        std::string sent;  // the provider's request; empty: none is sent
        std::string error;
    };
    const std::vector<Row> rows = {
        {R"({"provider":"arxiv","endpoint":"search"})", 400, "",
         "Missing parameter 'query' of query template search for provider arxiv"},
        {R"({"provider":"arxiv","endpoint":"search","params":{"q":"x"}})", 200,
         "/api/query?max_results=20&search_query=all%3Ax", ""},
        {R"({"provider":"arxiv","endpoint":"search","params":{"query":"x","max_results":"7"}})",
         200, "/api/query?max_results=7&search_query=all%3Ax", ""},
        {R"({"provider":"semanticscholar","endpoint":"search"})", 400, "",
         "Missing parameter 'query' of query template search for provider semanticscholar"},
        {R"({"provider":"semanticscholar","endpoint":"search","params":{"term":"x"}})", 200,
         "/graph/v1/paper/search?limit=20&query=x", ""},
        {R"({"provider":"pdb","endpoint":"search","params":{"query":""}})", 400, "",
         "Missing parameter 'query' of query template search for provider pdb"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.body);
        const size_t before = stub_.requests().size();
        const auto response = post("/api/v1/science/query", row.body);
        EXPECT_EQ(response.status, row.status) << response.body;
        if (row.sent.empty()) {
            EXPECT_EQ(bodyOf(response)["error"], row.error);
            EXPECT_EQ(stub_.requests().size(), before);
        } else {
            ASSERT_EQ(stub_.requests().size(), before + 1);
            EXPECT_EQ(lastUpstream().path, row.sent);
        }
    }
}

// A provider that quotes what it was asked (the path with the key in its query, the key's
// header) hands none of it back: direct queries, cached answers, error pages and the shortcuts
// answer with every key masked, also in a long reply that arrives in many pieces.
TEST_F(ScienceRoutes, ProviderRepliesNeverHandBackTheKeysTheDaemonSent) {
    startDaemon();
    ASSERT_EQ(post("/api/v1/science/api-keys",
                   R"({"keys":{"nasa":"NASAKEYSECRET","materials":"MATKEYSECRET"}})")
                  .status,
              200);
    const std::string apod = "/planetary/apod?api_key=NASAKEYSECRET";
    const std::string summary = "/materials/mp-149/summary";
    const std::string direct =
        R"({"provider":"nasa","endpoint":"/planetary/apod","use_cache":false})";
    const std::string cached = R"({"provider":"nasa","endpoint":"/planetary/apod"})";
    struct Row {
        std::string upstream;
        kq_test::StubReply reply;
        std::string method;
        std::string path;
        std::string body;
        int status;
        std::string shows;  // what the answer holds where the provider quoted the key
    };
    kq_test::StubReply echo{200, R"({"ok":true,"path":"{{target}}"})"};
    echo.echo = true;
    kq_test::StubReply error_page{403, "Cannot GET {{target}}", {{"Content-Type", "text/html"}}};
    error_page.echo = true;
    kq_test::StubReply header_echo{200, R"({"key":"{{header:X-API-KEY}}"})"};
    header_echo.echo = true;
    kq_test::StubReply long_reply{200, "{{target}} ", {{"Content-Type", "text/plain"}}};
    long_reply.echo = true;
    long_reply.repeat = 100000;
    long_reply.announce_length = false;
    // In this order: the shortcut's answers are cached once one succeeds.
    const std::vector<Row> rows = {
        {apod, error_page, "GET", "/api/v1/science/nasa/apod", "", 400,
         R"("data":"Cannot GET /planetary/apod?api_key=***","error":"HTTP 403")"},
        {apod, echo, "GET", "/api/v1/science/nasa/apod", "", 200,
         R"("path":"/planetary/apod?api_key=***")"},
        {apod, error_page, "POST", "/api/v1/science/query", direct, 400,
         R"("data":"Cannot GET /planetary/apod?api_key=***")"},
        {apod, error_page, "POST", "/api/v1/science/query", cached, 200,
         R"("path":"/planetary/apod?api_key=***")"},  // the cache holds what was answered
        {apod, echo, "POST", "/api/v1/science/query", direct, 200,
         R"("path":"/planetary/apod?api_key=***")"},
        {summary, header_echo, "GET", "/api/v1/science/materials/mp-149", "", 200,
         R"({"key":"***"})"},
        {apod, long_reply, "POST", "/api/v1/science/query", direct, 200,
         "/planetary/apod?api_key=*** /planetary/apod?api_key=*** "},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.method + " " + row.path + " " + row.body);
        ASSERT_TRUE(stub_.script(row.upstream, {row.reply}));
        const auto response = kq_test::httpRequest(daemon_.port(), row.method, row.path, row.body);
        EXPECT_EQ(response.status, row.status) << response.body.substr(0, 300);
        EXPECT_NE(response.body.find(row.shows), std::string::npos) << response.body.substr(0, 300);
        for (const char* key : {"NASAKEYSECRET", "MATKEYSECRET"}) {
            EXPECT_EQ(response.body.find(key), std::string::npos) << key;
        }
    }
    EXPECT_EQ(daemon_.output().find("KEYSECRET"), std::string::npos) << daemon_.output();
}

// Whether `text` or anything in it holds `key` as a client reads it: raw, or in a string of the
// parsed answer, also once that string is percent-decoded.
bool handsBack(const std::string& text, const std::string& key) {
    if (text.find(key) != std::string::npos) {
        return true;
    }
    const json parsed = json::parse(text, nullptr, false);
    if (parsed.is_discarded()) {
        return false;
    }
    bool found = false;
    std::function<void(const json&)> walk = [&](const json& value) {
        if (value.is_string()) {
            const std::string& s = value.get_ref<const std::string&>();
            found = found || s.find(key) != std::string::npos ||
                    korvax::data::percentDecodeOnce(s).find(key) != std::string::npos;
        } else if (value.is_structured()) {
            for (const auto& [name, member] : value.items()) {
                found = found || name.find(key) != std::string::npos;
                walk(member);
            }
        }
    };
    walk(parsed);
    return found;
}

// A provider whose JSON encoder escapes what it echoes (the key's header, the path with the
// key) as "\uXXXX" or percent-encodes every byte hands none of it back: the direct query, the
// shortcuts and the provider's error bodies answer with the key masked in every spelling.
TEST_F(ScienceRoutes, ProviderRepliesNeverHandBackAKeyInAnySpelling) {
    startDaemon();
    struct Route {
        std::string provider;
        std::string endpoint;
        std::string quoted;    // what the provider's reply quotes of the request
        std::string shortcut;  // the route of the daemon's own that asks the same
    };
    const std::vector<Route> routes = {
        {"semanticscholar", "/x", "{{header:Authorization|SPELLING}}", ""},
        {"nasa", "/planetary/apod", "{{target|SPELLING}}", "/api/v1/science/nasa/apod"},
        {"materials", "/materials/mp-149/summary", "{{header:X-API-KEY|SPELLING}}",
         "/api/v1/science/materials/mp-149"},
    };
    const std::vector<std::string> spellings = {"json_safe", "u", "U", "pct", "pct_lower", "mixed"};
    bool shortcuts_asked = false;
    for (const std::string key : {"Zm9vYmFy+K3y/Q==", "GOKEY&<s>"}) {
        SCOPED_TRACE(key);
        const json keys = {{"keys", {{"nasa", key}, {"semanticscholar", key}, {"materials", key}}}};
        ASSERT_EQ(post("/api/v1/science/api-keys", keys.dump()).status, 200);
        for (const Route& route : routes) {
            const std::string query = json{
                {"provider", route.provider},
                {"endpoint", route.endpoint},
                {"use_cache", false}}.dump();
            post("/api/v1/science/query", query);  // to learn the path the key takes
            const std::string upstream = lastUpstream().path;
            for (const std::string& spelling : spellings) {
                SCOPED_TRACE(route.provider + " " + spelling);
                const std::string quoted =
                    std::regex_replace(route.quoted, std::regex("SPELLING"), spelling);
                kq_test::StubReply echo{200, R"({"n":0.5,"echo":")" + quoted + R"("})"};
                echo.echo = true;
                kq_test::StubReply refusal{403, R"({"detail":"bad key )" + quoted + R"("})"};
                refusal.echo = true;
                for (const kq_test::StubReply& reply : {echo, refusal}) {
                    ASSERT_TRUE(stub_.script(upstream, {reply}));
                    const auto response = post("/api/v1/science/query", query);
                    EXPECT_EQ(response.status, reply.status == 200 ? 200 : 400);
                    EXPECT_FALSE(handsBack(response.body, key)) << response.body;
                    EXPECT_NE(response.body.find("***"), std::string::npos) << response.body;
                }
            }
            if (!shortcuts_asked && !route.shortcut.empty()) {
                // The shortcuts run the same transfer; their answers are cached once taken.
                kq_test::StubReply echo{
                    200, R"({"echo":")" +
                             std::regex_replace(route.quoted, std::regex("SPELLING"), "u") +
                             R"("})"};
                echo.echo = true;
                ASSERT_TRUE(stub_.script(upstream, {echo}));
                const auto response = get(route.shortcut);
                EXPECT_EQ(response.status, 200);
                EXPECT_FALSE(handsBack(response.body, key)) << response.body;
                EXPECT_NE(response.body.find("***"), std::string::npos) << response.body;
            }
        }
        shortcuts_asked = true;
    }
}

// A key holding a backslash that a provider quotes in a spelling a client decodes over two
// layers (an HTML or percent layer over JSON escapes: "\\\\&bsol;u0057", where JSON reads "\\\\"
// whole and then "\\u0057") comes back masked, as text and inside a parsed reply alike.
TEST_F(ScienceRoutes, ProviderRepliesNeverHandBackAKeyAcrossTwoLayers) {
    startDaemon();
    const std::string key = R"(Qz7\Wx9pLm)";
    ASSERT_EQ(post("/api/v1/science/api-keys", json{{"keys", {{"nasa", key}}}}.dump()).status, 200);
    const std::string query =
        R"({"provider":"nasa","endpoint":"/planetary/apod","use_cache":false})";
    post("/api/v1/science/query", query);  // to learn the path the key takes
    const std::string upstream = lastUpstream().path;
    const std::vector<std::pair<std::string, std::string>> text = {{"Content-Type", "text/plain"}};
    struct Row {
        kq_test::StubReply reply;
        json data;  // as answered
    };
    const std::vector<Row> rows = {
        {{200, R"(x Qz7\\&bsol;u0057x9pLm y)", text}, "x *** y"},
        {{200, R"(x Qz7\\%5Cu0057x9pLm y)", text}, "x *** y"},
        {{200, R"(x Qz7\u005C&#92;u0057x9pLm y)", text}, "x *** y"},
        {{200, R"({"echo":"x Qz7\\\\&bsol;u0057x9pLm y"})"}, {{"echo", "x *** y"}}},
        {{403, R"({"detail":"bad key Qz7\\\\%5Cu0057x9pLm"})"}, {{"detail", "bad key ***"}}},
        // A near miss stays as the provider wrote it.
        {{200, R"(x Qz7\\&bsol;u0058x9pLm y)", text}, R"(x Qz7\\&bsol;u0058x9pLm y)"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.reply.body);
        ASSERT_TRUE(stub_.script(upstream, {row.reply}));
        const auto response = post("/api/v1/science/query", query);
        EXPECT_EQ(response.status, row.reply.status == 200 ? 200 : 400) << response.body;
        EXPECT_EQ(bodyOf(response)["data"], row.data) << response.body;
    }
}

// CPU seconds process `pid` has used (user and system), from /proc.
double processCpuSeconds(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i >= 14) {
            ticks += std::stod(field);  // utime, stime
        }
    }
    return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// A reply whose member names are tens of thousands of spellings of the key is answered with
// them told apart ("***", "***~2", ...) at a cost that grows with the reply, not its square,
// and the daemon's work on it ends with its request: within a second or so of the client
// hanging up, and at SIGTERM.
TEST_F(ScienceRoutes, CollidingMaskedNamesAreAnsweredInLinearTimeAndStopWithTheirRequest) {
    startDaemon();
    const std::string key = "Qz7Wx9pL";
    ASSERT_EQ(post("/api/v1/science/api-keys", json{{"keys", {{"nasa", key}}}}.dump()).status, 200);
    const std::string query =
        R"({"provider":"nasa","endpoint":"/planetary/apod","use_cache":false})";
    post("/api/v1/science/query", query);  // to learn the path the key takes
    const std::string upstream = lastUpstream().path;
    // The largest reply twice: the lesser of its two costs is the whole's (a busy machine only
    // ever adds to one).
    const size_t counts[3] = {16000, 64000, 64000};
    double seconds[3] = {0, 0, 0};
    for (size_t run = 0; run < 3; ++run) {
        SCOPED_TRACE(counts[run]);
        ASSERT_TRUE(
            stub_.script(upstream, {{200, kq_test::collidingNames(key, counts[run]).dump()}}));
        const double before = processCpuSeconds(daemon_.pid());
        const auto response = post("/api/v1/science/query", query);
        seconds[run] = processCpuSeconds(daemon_.pid()) - before;
        ASSERT_EQ(response.status, 200) << response.body.substr(0, 200);
        const std::string last = "\"***~" + std::to_string(counts[run]) + "\"";
        EXPECT_NE(response.body.find(last), std::string::npos);
        EXPECT_EQ(response.body.find(key), std::string::npos);
    }
    EXPECT_LT(seconds[1], 8 * seconds[0] + 1.0) << seconds[0] << " s, then " << seconds[1];
    const double whole = std::min(seconds[1], seconds[2]);

    // A client that hangs up while such a reply is masked: the daemon's work on it ends well
    // before the whole would (its transfer and parse, which come first and may be half of the
    // whole in an optimised build, are not stopped midway). A daemon
    // told to stop ends it at the latest where it cuts the connections still being answered
    // (after its grace of 10 s; 5 s more for their work to end). The client hangs up once the
    // provider has the request, before the reply has come: however fast the build, the daemon
    // has then done none of the work that follows.
    const auto send_query = [&]() {
        const size_t asked_before = stub_.requests().size();
        const int fd = kq_test::connectLoopback(daemon_.port());
        const std::string request =
            "POST /api/v1/science/query HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
            "application/json\r\nContent-Length: " +
            std::to_string(query.size()) + "\r\n\r\n" + query;
        EXPECT_EQ(send(fd, request.data(), request.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(request.size()));
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (stub_.requests().size() == asked_before &&
               std::chrono::steady_clock::now() < give_up) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        EXPECT_GT(stub_.requests().size(), asked_before) << "the provider was never asked";
        return fd;
    };
    ASSERT_TRUE(stub_.script(upstream, {{200, kq_test::collidingNames(key, 64000).dump()}}));
    const double before = processCpuSeconds(daemon_.pid());
    close(send_query());
    double used = -1;
    for (int settled = 0; settled < 4;) {  // until it has used nothing for a second
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        const double now = processCpuSeconds(daemon_.pid()) - before;
        settled = now - used < 0.05 ? settled + 1 : 0;
        used = now;
    }
    std::printf("[ measure  ] after the hang-up %.2f s of %.2f s for the whole\n", used, whole);
    EXPECT_LT(used, whole * 3 / 4) << "of " << whole << " s for the whole";
    ASSERT_TRUE(stub_.script(upstream, {{200, kq_test::collidingNames(key, 64000).dump()}}));
    const int fd = send_query();
    const auto asked = std::chrono::steady_clock::now();
    daemon_.stop(SIGTERM, std::chrono::seconds(60));
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(20));
    close(fd);
}

// A short key spoils nothing the daemon passes on: the provider's JSON comes back as it sent it,
// numbers and member names alike, and only the provider's texts holding the key are masked.
TEST_F(ScienceRoutes, AShortKeyNeverChangesTheNumbersOrStructureOfAReply) {
    startDaemon();
    const std::string query =
        R"({"provider":"nasa","endpoint":"/planetary/apod","use_cache":false})";
    struct Row {
        std::string key;
        std::string reply;
        std::string data;  // the answer's "data"
    };
    const std::vector<Row> rows = {
        {"5", R"({"embedding":[0.1,0.2,0.3,0.4,0.5]})", R"({"embedding":[0.1,0.2,0.3,0.4,0.5]})"},
        {"e", R"({"embedding":[1e39,2.5e-3],"name":"e5"})",
         R"({"embedding":[1e39,2.5e-3],"name":"***5"})"},
        {"1", R"([1,{"id":11,"note":"id 11"}])", R"([1,{"id":11,"note":"id ***"}])"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.key + " " + row.reply);
        ASSERT_EQ(
            post("/api/v1/science/api-keys", json{{"keys", {{"nasa", row.key}}}}.dump()).status,
            200);
        ASSERT_EQ(post("/api/v1/science/query", query).status, 200);
        ASSERT_TRUE(stub_.script(lastUpstream().path, {{200, row.reply}}));
        const auto response = post("/api/v1/science/query", query);
        ASSERT_EQ(response.status, 200) << response.body;
        const json answer = bodyOf(response);
        EXPECT_EQ(answer["success"], true);
        EXPECT_EQ(answer["data"], json::parse(row.data)) << response.body;
    }
}

TEST_F(ScienceRoutes, NamedRoutesSendTheirExactUpstreamRequests) {
    makeKeyDir();
    std::ofstream(key_file_) << R"({"nasa":"nk","ncbi":"ck","materials":"mk"})";
    startDaemon();
    struct Case {
        const char* method;
        const char* path;
        const char* body;
        std::string upstream;  // exact target, or a pattern when it holds dates
        bool pattern;
    };
    const std::vector<Case> cases = {
        {"GET", "/api/v1/science/nasa/apod", "", "/planetary/apod?api_key=nk", false},
        {"GET", "/api/v1/science/nasa/neo", "",
         R"(/neo/rest/v1/feed\?end_date=\d{4}-\d{2}-\d{2}&start_date=\d{4}-\d{2}-\d{2}&api_key=nk)",
         true},
        {"GET", "/api/v1/science/usgs/earthquakes", "",
         R"(/fdsnws/event/1/query\?endtime=\d{4}-\d{2}-\d{2}T\d{2}%3A\d{2}%3A\d{2}&format=geojson)"
         R"(&minmagnitude=2\.500000&starttime=\d{4}-\d{2}-\d{2}T\d{2}%3A\d{2}%3A\d{2})",
         true},
        {"POST", "/api/v1/science/ncbi/search", R"({"term":"BRCA1"})",
         "/entrez/eutils/esearch.fcgi?db=nucleotide&retmax=20&retmode=json&term=BRCA1&api_key=ck",
         false},
        {"POST", "/api/v1/science/ncbi/search", R"({"db":"protein","term":"x","max_results":3})",
         "/entrez/eutils/esearch.fcgi?db=protein&retmax=3&retmode=json&term=x&api_key=ck", false},
        {"GET", "/api/v1/science/ncbi/fetch/NM_000546", "",
         "/entrez/eutils/esummary.fcgi?db=nucleotide&id=NM_000546&retmode=json&api_key=ck", false},
        {"GET", "/api/v1/science/uniprot/P69905", "", "/uniprotkb/P69905.json", false},
        // The identifier runs to the end of the target; it stays one encoded segment.
        {"GET", "/api/v1/science/uniprot/P69905?x=1", "", "/uniprotkb/P69905%3Fx%3D1.json", false},
        {"GET", "/api/v1/science/pdb/4HHB", "", "/rest/v1/core/entry/4HHB", false},
        {"POST", "/api/v1/science/pubmed/search", R"({"query":"flu"})",
         "/entrez/eutils/esearch.fcgi?db=pubmed&retmax=20&retmode=json&term=flu&api_key=ck", false},
        {"GET", "/api/v1/science/pubchem/aspirin", "", "/rest/pug/compound/name/aspirin/JSON",
         false},
        {"GET", "/api/v1/science/materials/mp-149", "", "/materials/mp-149/summary", false},
        {"GET", "/api/v1/science/cern/datasets", "", "/api/records?type=Dataset", false},
        {"GET", "/api/v1/science/gwosc/events", "", "/eventapi/json/GWTC/", false},
        {"POST", "/api/v1/science/noaa/weather", R"({"lat":38.8977,"lon":-77.0365})",
         "/points/38.897700,-77.036500", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const auto response = kq_test::httpRequest(daemon_.port(), c.method, c.path, c.body);
        ASSERT_EQ(response.status, 200) << response.body;
        EXPECT_EQ(bodyOf(response), json::parse(R"({"data":{},"success":true})"));
        const std::string sent = lastUpstream().path;
        if (c.pattern) {
            EXPECT_TRUE(std::regex_match(sent, std::regex(c.upstream))) << sent;
        } else {
            EXPECT_EQ(sent, c.upstream);
        }
        EXPECT_EQ(lastUpstream().method, "GET");
    }
}

// nginx resolved "/api/records/%2E%2E/%2E%2E/internal-admin" to "/internal-admin": no request
// that would step out of a provider's base path, in any spelling, is sent.
TEST_F(ScienceRoutes, RequestsThatWouldLeaveTheBasePathAreRefused) {
    startDaemon();
    const size_t upstream_before = stub_.requests().size();
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/api/v1/science/query",
         R"({"provider":"cern","endpoint":"/records/%2E%2E/%2E%2E/internal-admin"})"},
        {"/api/v1/science/query", R"({"provider":"cern","endpoint":"/records/..%2f..%2fadmin"})"},
        {"/api/v1/science/query", R"({"provider":"cern","endpoint":"/../../admin"})"},
        {"/api/v1/science/query",
         R"({"provider":"pdb","endpoint":"search","params":{"q":"../../x"}})"},
        {"/api/v1/science/pdb/..", ""},
        {"/api/v1/science/pdb/%2E%2E", ""},
        {"/api/v1/science/pdb/..%2F..%2Fadmin", ""},
        {"/api/v1/science/uniprot/../../x", ""},
    };
    for (const auto& [path, body] : cases) {
        SCOPED_TRACE(path + " " + body);
        const auto response =
            kq_test::httpRequest(daemon_.port(), body.empty() ? "GET" : "POST", path, body);
        // Refused by the science layer or, for encoded ids, already by the router's id rules.
        EXPECT_EQ(response.status, 400) << response.body;
        EXPECT_FALSE(bodyOf(response).value("error", "").empty()) << response.body;
    }
    EXPECT_EQ(stub_.requests().size(), upstream_before);
    EXPECT_EQ(get("/health").status, 200);
}

// A provider answering 100,000 nested arrays ended the daemon: the request fails and the
// daemon keeps serving.
TEST_F(ScienceRoutes, DeeplyNestedProviderReplyFailsOnlyItsRequest) {
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    ASSERT_TRUE(stub_.script("/deep", {{200, deep}}));
    startDaemon();
    for (int attempt = 0; attempt < 2; ++attempt) {
        const auto response =
            post("/api/v1/science/query", R"({"provider":"uniprot","endpoint":"/deep"})");
        EXPECT_EQ(response.status, 400);
        EXPECT_EQ(bodyOf(response)["error"],
                  "Reply from " + stub_.url() + ": JSON nesting too deep");
        EXPECT_EQ(bodyOf(response)["data"], nullptr);
    }
    EXPECT_EQ(get("/health").status, 200);
}

TEST_F(ScienceRoutes, NamedRouteFailuresAndBadBodies) {
    startDaemon();
    auto response = get("/api/v1/science/nasa/apod");
    EXPECT_EQ(response.status, 400);
    EXPECT_EQ(
        bodyOf(response),
        json::parse(
            R"({"data":null,"error":"API key required for NASA. Set environment variable NASA_API_KEY","success":false})"));
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/api/v1/science/ncbi/search", R"({"db":"x"})"},
        {"/api/v1/science/pubmed/search", R"({"max_results":3})"},
        {"/api/v1/science/noaa/weather", R"({"lat":40.7})"},
        {"/api/v1/science/noaa/weather", R"({"lat":"40.7","lon":1})"},
        {"/api/v1/science/noaa/weather", "garbage"},
    };
    for (const auto& [path, body] : cases) {
        SCOPED_TRACE(path + " " + body);
        response = post(path, body);
        EXPECT_EQ(response.status, 400);
        EXPECT_TRUE(bodyOf(response).contains("error"));
    }
}

// A provider stand-in that answers one request with a body that is not UTF-8.
class RawOneShotServer {
  public:
    explicit RawOneShotServer(std::string response) : response_(std::move(response)) {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            listen(fd_, 1) != 0 ||
            getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            return;
        }
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] {
            const int client = accept(fd_, nullptr, nullptr);
            if (client < 0) {
                return;
            }
            std::string request;
            char chunk[1024];
            ssize_t got = 0;
            while (request.find("\r\n\r\n") == std::string::npos &&
                   (got = read(client, chunk, sizeof chunk)) > 0) {
                request.append(chunk, static_cast<size_t>(got));
            }
            (void)!write(client, response_.data(), response_.size());
            close(client);
        });
    }
    ~RawOneShotServer() {
        shutdown(fd_, SHUT_RDWR);
        if (thread_.joinable()) {
            thread_.join();
        }
        close(fd_);
    }
    int port() const { return port_; }

  private:
    std::string response_;
    int fd_ = -1;
    int port_ = 0;
    std::thread thread_;
};

TEST_F(ScienceRoutes, ProviderTextThatIsNotUtf8IsAnsweredWithReplacementCharacters) {
    const std::string body =
        "ab\xFF\xFE"
        "c";
    RawOneShotServer provider("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
    ASSERT_GT(provider.port(), 0);
    daemon_.setEnv("KORVAX_SCIENCE_ORIGIN", "http://127.0.0.1:" + std::to_string(provider.port()));
    startDaemon();
    const auto response = get("/api/v1/science/pdb/4HHB");
    ASSERT_EQ(response.status, 200) << response.body;
    EXPECT_EQ(bodyOf(response), json({{"data",
                                       "ab\xEF\xBF\xBD\xEF\xBF\xBD"
                                       "c"},
                                      {"success", true}}));
}

}  // namespace
