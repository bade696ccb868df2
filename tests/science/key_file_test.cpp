// The API-key file on its own: its path, reading with partial failures, private rewriting, key
// masking; and the time windows of the dated routes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "kq_test/daemon_process.h"
#include "science/api_key_table.h"
#include "science/science_key_file.h"
#include "science/science_time.h"
#include "science/scientific_connector.h"

namespace korvax::data {
namespace {

class ScienceKeyFile : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = kq_test::makeTempDir("kq-science-keys-");
        path_ = dir_ + "/science_api_keys.json";
        const char* home = std::getenv("HOME");
        saved_home_ = home ? std::optional<std::string>(home) : std::nullopt;
    }
    void TearDown() override {
        if (saved_home_) {
            setenv("HOME", saved_home_->c_str(), 1);
        } else {
            unsetenv("HOME");
        }
        std::filesystem::remove_all(dir_);
    }
    void write(const std::string& text) { std::ofstream(path_) << text; }

    std::string dir_;
    std::string path_;
    std::optional<std::string> saved_home_;
};

TEST_F(ScienceKeyFile, PathFollowsHomeAtEachUse) {
    setenv("HOME", "/home/someone", 1);
    EXPECT_EQ(scienceApiKeyFilePath(), "/home/someone/.config/korvax/science_api_keys.json");
    setenv("HOME", "", 1);
    EXPECT_EQ(scienceApiKeyFilePath(), "/.config/korvax/science_api_keys.json");
    unsetenv("HOME");
    EXPECT_EQ(scienceApiKeyFilePath(), "/etc/korvax/science_api_keys.json");
}

TEST_F(ScienceKeyFile, ReadingKeepsWhatCameBeforeAFault) {
    struct Case {
        std::string content;
        std::map<std::string, std::string> keys;
        bool found;
        bool failed;
    };
    const std::vector<Case> cases = {
        {R"({"b":"2","a":"1"})", {{"a", "1"}, {"b", "2"}}, true, false},
        {R"({"a":"x","b":5,"c":"y"})", {{"a", "x"}}, true, true},
        {"not json", {}, true, true},
        {"", {}, false, false},
        {R"("lone")", {}, true, false},
        // Nested past the limit: refused before anything is walked.
        {std::string(100000, '[') + std::string(100000, ']'), {}, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.content.substr(0, 40));
        write(c.content);
        const ApiKeyFileContent read = readApiKeyFile(path_);
        EXPECT_EQ(read.keys, c.keys);
        EXPECT_EQ(read.found, c.found);
        EXPECT_EQ(read.failed, c.failed);
    }
    EXPECT_FALSE(readApiKeyFile(dir_ + "/missing.json").found);
}

TEST_F(ScienceKeyFile, RewritingIsPrivateAndWhole) {
    write("old");
    chmod(path_.c_str(), 0644);
    ASSERT_TRUE(writeApiKeyFile(path_, nlohmann::json{{"nasa", "k\xC3\xA9y"}, {"ads", "a"}}));
    struct stat info {};
    ASSERT_EQ(stat(path_.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    std::stringstream text;
    text << std::ifstream(path_).rdbuf();
    EXPECT_EQ(text.str(), "{\n  \"ads\": \"a\",\n  \"nasa\": \"k\xC3\xA9y\"\n}");
    // No temporary file is left behind.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_),
                            std::filesystem::directory_iterator()),
              1);
}

// On a fresh machine "$HOME/.config/korvax" does not exist: it is made, private, with any
// missing parent. A directory that cannot be made fails the write and leaves nothing behind.
TEST_F(ScienceKeyFile, MissingDirectoriesAreCreatedPrivate) {
    const mode_t saved_mask = umask(0);  // the modes must not depend on the mask
    const bool written =
        writeApiKeyFile(dir_ + "/home/.config/korvax/keys.json", nlohmann::json{{"a", "1"}});
    umask(saved_mask);
    ASSERT_TRUE(written);
    for (const std::string folder : {"/home", "/home/.config", "/home/.config/korvax"}) {
        SCOPED_TRACE(folder);
        struct stat info {};
        ASSERT_EQ(stat((dir_ + folder).c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0700u);
    }
    EXPECT_EQ(readApiKeyFile(dir_ + "/home/.config/korvax/keys.json").keys.at("a"), "1");

    write("a file where a folder should be");
    EXPECT_FALSE(writeApiKeyFile(path_ + "/korvax/keys.json", nlohmann::json::object()));
    EXPECT_FALSE(std::filesystem::exists(path_ + "/korvax"));
}

// Ids and keys that the key file's text escapes or keeps as they are: quotes, backslashes,
// control characters, non-ASCII, empty keys, an empty id.
const std::map<std::string, std::string> kEscapedKeys = {
    {"", "empty id"},
    {"a\"quote", "back\\slash"},
    {"ctl\x01\x1f", "tab\there"},
    {"caf\xC3\xA9", "\xE2\x82\xAC\xF0\x9F\x94\x91"},
    {"empty", ""},
    {"slash/id", "</script>"},
    {"zz", std::string(300, 'k')},
    // Past one slice of escaping, two-byte characters and escaped ones across its cuts.
    {"zzlong",
     [] {
         std::string key;
         for (int i = 0; i < 30001; ++i) {
             key += "\xC3\xA9\x01";
         }
         return key;
     }()},
};

// The packed table answers as the map it replaces: ordered by id, a set replaces, an empty key
// is present; a merge lets the later table's keys win whichever of the two is larger.
TEST(ApiKeyTable, BehavesAsAnOrderedMapOfKeys) {
    ApiKeyTable table;
    std::map<std::string, std::string> expected;
    for (const auto& [id, key] : kEscapedKeys) {
        table.set(id, key);
        expected[id] = key;
    }
    table.set("empty", "now set");
    expected["empty"] = "now set";
    table.set("new", "");
    expected["new"] = "";
    EXPECT_EQ(table.toMap(), expected);
    EXPECT_TRUE(table.contains("new"));
    EXPECT_EQ(table.find("new"), std::string_view());
    EXPECT_FALSE(table.contains("missing"));
    EXPECT_EQ(ApiKeyTable(expected).toMap(), expected);

    struct Case {
        std::map<std::string, std::string> earlier;
        std::map<std::string, std::string> later;
    };
    std::map<std::string, std::string> many;
    for (int i = 0; i < 1000; ++i) {
        many["id" + std::to_string(i)] = "key" + std::to_string(i);
    }
    std::map<std::string, std::string> some;  // half of them held by `many` too
    for (int i = 0; i < 200; i += 2) {
        some["id" + std::to_string(i * 7)] = "other" + std::to_string(i);
    }
    const std::vector<Case> cases = {
        {{}, {{"a", "1"}}},
        {{{"a", "1"}}, {}},
        {{{"a", "1"}, {"b", "2"}}, {{"b", "3"}, {"c", ""}}},
        {many, {{"id5", "new"}, {"zz", "z"}}},
        {{{"id5", "old"}, {"aa", "a"}}, many},
        // Past the few pairs put in one by one: merged in one pass, either table the larger.
        {many, some},
        {some, many},
    };
    for (const Case& c : cases) {
        std::map<std::string, std::string> merged = c.later;
        merged.insert(c.earlier.begin(), c.earlier.end());
        ApiKeyTable earlier(c.earlier);
        earlier.merge(ApiKeyTable(c.later));
        EXPECT_EQ(earlier.toMap(), merged);
    }

    // Appended out of order and sealed: sorted, the last of a repeated id kept.
    ApiKeyTable appended;
    appended.append("b", "1");
    appended.append("a", "2");
    appended.append("b", "3");
    appended.seal();
    EXPECT_EQ(appended.toMap(), (std::map<std::string, std::string>{{"a", "2"}, {"b", "3"}}));
}

// Long keys handed over as strings are kept as those strings, not copied (the same bytes in
// the same place), through a seal, a merge either way and a replacement, while the table still
// answers as the ordered map it stands for; short ones handed over are packed as any other.
TEST(ApiKeyTable, LongKeysHandedOverAreKeptWholeNotCopied) {
    const std::string long_a(5000, 'a');
    const std::string long_b(70000, 'b');
    const std::string long_c = std::string(4097, 'c') + "\xC3\xA9";
    std::map<std::string, std::string> many;
    for (int i = 0; i < 100; ++i) {
        many["id" + std::to_string(i)] = "key" + std::to_string(i);
    }
    const auto manyWith = [&many](const std::map<std::string, std::string>& keys) {
        std::map<std::string, std::string> merged = keys;
        merged.insert(many.begin(), many.end());
        return merged;
    };
    struct Case {
        std::string name;
        // Appended in order (taken where long), then sealed.
        std::vector<std::pair<std::string, std::string>> appended;
        // Then merged with (the appended table as the earlier one, or as the later one).
        std::map<std::string, std::string> other;
        bool appended_later;
        std::map<std::string, std::string> expected;
        std::vector<std::string> kept_whole;  // ids whose key is the string handed over
    };
    const std::vector<Case> cases = {
        {"alone",
         {{"x", long_a}, {"y", "short"}},
         {},
         false,
         {{"x", long_a}, {"y", "short"}},
         {"x"}},
        {"repeated id: the last kept",
         {{"x", long_a}, {"x", long_b}, {"y", long_c}, {"y", "s"}},
         {},
         false,
         {{"x", long_b}, {"y", "s"}},
         {"x"}},
        {"into a larger earlier table",
         {{"id5", long_a}, {"zz", long_b}},
         many,
         true,
         manyWith({{"id5", long_a}, {"zz", long_b}}),
         {"id5", "zz"}},
        {"under a larger later table",
         {{"id5", long_a}, {"zz", long_b}},
         many,
         false,
         manyWith({{"zz", long_b}}),
         {"zz"}},
        {"into a larger earlier table, past the few pairs put in one by one",
         [&] {
             std::vector<std::pair<std::string, std::string>> pairs = {{"id5", long_a}};
             for (int i = 0; i < 80; ++i) {
                 pairs.emplace_back("n" + std::to_string(i), "v");
             }
             return pairs;
         }(),
         many,
         true,
         [&] {
             std::map<std::string, std::string> keys = {{"id5", long_a}};
             for (int i = 0; i < 80; ++i) {
                 keys["n" + std::to_string(i)] = "v";
             }
             return manyWith(keys);
         }(),
         {"id5"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ApiKeyTable appended;
        std::map<std::string, const char*> handed;  // where each id's last long key's bytes were
        for (const auto& [id, key] : c.appended) {
            std::string text = key;
            handed[id] = text.data();
            appended.appendTaking(id, std::move(text));
        }
        appended.seal();
        ApiKeyTable table;
        if (c.other.empty()) {
            table = std::move(appended);
        } else if (c.appended_later) {
            table = ApiKeyTable(c.other);
            table.merge(std::move(appended));
        } else {
            table = std::move(appended);
            table.merge(ApiKeyTable(c.other));
        }
        EXPECT_EQ(table.toMap(), c.expected);
        for (const std::string& id : c.kept_whole) {
            EXPECT_EQ(table.find(id)->data(), handed[id]) << id;
        }
    }

    // Replaced and dropped long keys leave the table as the map they stand for.
    ApiKeyTable table;
    table.appendTaking("a", std::string(long_a));
    table.appendTaking("b", std::string(long_b));
    table.appendTaking("c", std::string(long_c));
    table.seal();
    table.set("a", "now short");
    table.dropIf([](std::string_view id, std::string_view /*key*/) { return id == "b"; });
    table.set("d", long_b);
    EXPECT_EQ(table.toMap(), (std::map<std::string, std::string>{
                                 {"a", "now short"}, {"c", long_c}, {"d", long_b}}));
}

// The text written from tables is the one dump(2) gives the merged object, byte for byte, so a
// file written either way reads the same to every build.
TEST_F(ScienceKeyFile, TablesAreWrittenAsTheDocumentIs) {
    struct Case {
        std::map<std::string, std::string> base;
        std::map<std::string, std::string> over;
    };
    std::map<std::string, std::string> many;
    for (int i = 0; i < 20000; ++i) {  // past one write's worth of text
        many["label" + std::to_string(i)] = "value" + std::to_string(i % 7);
    }
    const std::vector<Case> cases = {
        {{}, {}},
        {kEscapedKeys, {}},
        {{}, kEscapedKeys},
        {kEscapedKeys, {{"empty", "replaced"}, {"m", "\\n"}}},
        {many, kEscapedKeys},
    };
    for (const Case& c : cases) {
        std::map<std::string, std::string> merged = c.over;
        merged.insert(c.base.begin(), c.base.end());
        ASSERT_TRUE(writeApiKeyFile(path_, ApiKeyTable(c.base), ApiKeyTable(c.over)));
        std::stringstream text;
        text << std::ifstream(path_).rdbuf();
        EXPECT_EQ(text.str(), nlohmann::json(merged).dump(2));
        EXPECT_EQ(readApiKeyFile(path_).keys, merged);
        EXPECT_EQ(readApiKeyFileTable(text.str()).keys.toMap(), merged);
    }
    // Bytes that are not UTF-8 fail the write as dump() refuses them; the file stays and no
    // temporary file is left.
    EXPECT_FALSE(writeApiKeyFile(
        path_, ApiKeyTable(std::map<std::string, std::string>{{"a", "\xFF"}}), ApiKeyTable()));
    EXPECT_EQ(readApiKeyFile(path_).keys.size(), many.size() + kEscapedKeys.size());
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_),
                            std::filesystem::directory_iterator()),
              1);
}

// A key file is read into a table when it is an object of strings (the last of a repeated id
// kept); any other JSON value is left to be kept as a document, and text that is not JSON reads
// as no keys.
TEST(ScienceKeys, KeyFileTextsReadIntoATableOrLeftAsADocument) {
    struct Case {
        std::string text;
        bool table;
        std::map<std::string, std::string> keys;
    };
    const std::string long_a(5000, 'a');
    const std::string long_b(70000, 'b');
    std::string escaped;
    for (int i = 0; i < 3000; ++i) {
        escaped += "\"\\\n\x01\xC3\xA9";
    }
    const std::vector<Case> cases = {
        {R"({"b":"2","a":"1","b":"3"})", true, {{"a", "1"}, {"b", "3"}}},
        {"{}", true, {}},
        {"", true, {}},
        {"not json", true, {}},
        {R"({"a":"1","b":5})", false, {}},
        {R"({"a":{"x":"y"}})", false, {}},
        {"[1,2]", false, {}},
        {"null", false, {}},
        // Long keys, read into room set aside and taken whole, escapes decoded.
        {R"({"b":")" + long_a + R"(","a":"1","b":")" + long_b + R"("})",
         true,
         {{"a", "1"}, {"b", long_b}}},
        {nlohmann::json({{"e", escaped}, {"z", ""}}).dump(2), true, {{"e", escaped}, {"z", ""}}},
        {R"({"b":")" + long_a + R"(","b":5})", false, {}},
        {R"({")" + long_b + R"(":")" + long_b + R"(","":""})", true, {{"", ""}, {long_b, long_b}}},
    };
    // Read from the text, and from a file of it as it is parsed (long keys read aside).
    const std::string dir = kq_test::makeTempDir("kq-science-key-texts-");
    const std::string path = dir + "/keys.json";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 100));
        const ApiKeyFileTable read = readApiKeyFileTable(c.text);
        EXPECT_EQ(read.table, c.table);
        EXPECT_EQ(read.keys.toMap(), c.keys);
        std::ofstream(path) << c.text;
        const ApiKeyFileTable read_at = readApiKeyFileTableAt(path);
        EXPECT_EQ(read_at.table, c.table);
        EXPECT_EQ(read_at.keys.toMap(), c.keys);
    }
    std::filesystem::remove(path);
    EXPECT_TRUE(readApiKeyFileTableAt(path).table);
    EXPECT_TRUE(readApiKeyFileTableAt(path).keys.empty());
    std::filesystem::remove_all(dir);
}

TEST(ScienceKeys, MaskingAndRefusedCharacters) {
    const std::vector<std::pair<std::string, std::string>> masks = {
        {"0123456789", "******6789"}, {"abcde", "*bcde"}, {"abcd", "****"}, {"ab", "**"}, {"", ""},
    };
    for (const auto& [key, masked] : masks) {
        EXPECT_EQ(maskApiKey(key), masked) << key;
    }
    EXPECT_TRUE(apiKeyHasLineBreak("a\rb"));
    EXPECT_TRUE(apiKeyHasLineBreak("a\nb"));
    EXPECT_TRUE(apiKeyHasLineBreak(std::string("a\0b", 3)));
    EXPECT_FALSE(apiKeyHasLineBreak("a b+/="));
}

TEST(ScienceTime, WindowsOfTheDatedRoutes) {
    // 2026-01-02T00:30:00Z
    const std::time_t now = 1767313800;
    const UtcWindow week = lastWeekDates(now);
    EXPECT_EQ(week.start, "2025-12-26");
    EXPECT_EQ(week.end, "2026-01-02");
    const UtcWindow day = lastDayTimes(now);
    EXPECT_EQ(day.start, "2026-01-01T00:30:00");
    EXPECT_EQ(day.end, "2026-01-02T00:30:00");
}

}  // namespace
}  // namespace korvax::data
