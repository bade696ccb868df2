// The API-key file on its own: its path, reading with partial failures, private rewriting, key
// masking; and the time windows of the dated routes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "kq_test/daemon_process.h"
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
