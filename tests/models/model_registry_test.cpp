// The model registry's file, its scan of model directories, model ids and model file paths,
// in-process on temporary directories.
#include "models/model_registry.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace korvax::data {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// Each test gets a fresh temporary directory in root_. The path helpers build on it, so tests
// share no files and can assert exact paths and counts.
class ModelRegistryTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp overwrites the six trailing X characters in place, so it needs a writable
        // buffer; afterwards pattern holds the path of the directory that was created.
        std::string pattern = (fs::temp_directory_path() / "kq-models-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
    }
    // GoogleTest calls this even when the ASSERT in SetUp fails, in which case root_ is still
    // empty. The error_code overload keeps a failed removal from throwing out of the cleanup.
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }
    std::string makeDir(const std::string& name) const {
        fs::create_directories(root_ + "/" + name);
        return root_ + "/" + name;
    }
    // The temporary stream is destroyed at the end of the statement, so the content is flushed and
    // closed before a scan or load looks at the file. Binary mode keeps sizes equal to
    // content.size().
    static void writeFile(const std::string& path, const std::string& content) {
        std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    }
    // A file that cannot be opened reads as an empty string, so comparing with non-empty text also
    // proves that the file exists.
    static std::string readFile(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // Folds severity and text into one string, so a single find() checks both: "E " starts an
    // error line and "I " any other. The closing newline lets a test pin the end of a message.
    static std::string joinedLines(const ModelScanReport& report) {
        std::string text;
        for (const ScanLogLine& line : report.lines) {
            text += (line.is_error ? "E " : "I ") + line.text + "\n";
        }
        return text;
    }

    std::string root_;
};

TEST_F(ModelRegistryTest, ScanRegistersModelFilesByNameAndPassesOverOthers) {
    const std::string dir = makeDir("models");
    struct Row {
        const char* file_name;
        const char* id;  // nullptr: not registered
        const char* format;
        const char* quantization;  // "" : no key
    };
    // The ids show the mapping: "mdl-" plus the stem, with dot, space and plus turned into '-',
    // while underscores and letter case stay. Quantization is matched with case, so "q4_k_m"
    // yields none, and "both-Q4_0-F16" yields just the first tag. A .bin file counts under the
    // name pytorch_model but not as weights.bin, and an upper-case extension is passed over.
    const std::vector<Row> rows = {
        {"chat-7b.Q4_K_M.gguf", "mdl-chat-7b-Q4_K_M", "gguf", "Q4_K_M"},
        {"chat-8b.q4_k_m.gguf", "mdl-chat-8b-q4_k_m", "gguf", ""},
        {"both-Q4_0-F16.gguf", "mdl-both-Q4_0-F16", "gguf", "Q4_0"},
        {"pytorch_model.bin", "mdl-pytorch_model", "pytorch", ""},
        {"a b+c.safetensors", "mdl-a-b-c", "safetensors", ""},
        {"weights.bin", nullptr, "", ""},
        {"notes.txt", nullptr, "", ""},
        {"MODEL.GGUF", nullptr, "", ""},
        {".gguf", nullptr, "", ""},
    };
    for (const Row& row : rows) {
        writeFile(dir + "/" + row.file_name, "1234");
    }
    // A directory with a model extension and a file one level down must both stay out, while a
    // link to a regular model file is registered under the link's own name.
    fs::create_directories(dir + "/folder.gguf");
    fs::create_directories(dir + "/deeper");
    writeFile(dir + "/deeper/inside.gguf", "x");
    fs::create_symlink(dir + "/chat-7b.Q4_K_M.gguf", dir + "/linked.gguf");

    ModelRegistry registry;
    const ModelScanReport report = scanModelDirectories({dir}, registry, 1700000000);
    // Five rows carry an id and linked.gguf adds the sixth. This exact count is also what proves
    // that the rows without an id, the folder and the nested file were left out.
    EXPECT_EQ(report.new_files, 6) << joinedLines(report);
    EXPECT_EQ(registry.size(), 6u);
    EXPECT_TRUE(registry.count("mdl-linked"));
    for (const Row& row : rows) {
        SCOPED_TRACE(row.file_name);
        if (row.id == nullptr) {
            continue;
        }
        // Checked before the subscript below, which would otherwise insert an empty entry for a
        // missing id.
        ASSERT_TRUE(registry.count(row.id));
        const std::string stem = fs::path(row.file_name).stem().string();
        // The whole object is compared, so an extra key fails as surely as a missing one. The size
        // is the four bytes of "1234", and discovered_at is the time passed to the scan.
        json expected = {{"name", stem},
                         {"filename", row.file_name},
                         {"format", row.format},
                         {"size_bytes", 4},
                         {"storage_path", dir + "/" + row.file_name},
                         {"storage_dir", dir},
                         {"auto_discovered", true},
                         {"discovered_at", 1700000000}};
        // Without a recognised tag the key must be absent, not present with an empty string.
        if (*row.quantization) {
            expected["quantization"] = row.quantization;
        }
        EXPECT_EQ(registry[row.id], expected);
    }
    EXPECT_NE(joinedLines(report).find("I [ZaveVozava] Auto-discovered model: chat-7b.Q4_K_M "
                                       "(gguf, 0MB) at " +
                                       dir + "/chat-7b.Q4_K_M.gguf\n"),
              std::string::npos)
        << joinedLines(report);

    // The later timestamp must not touch known entries: a repeated scan adds nothing and logs
    // nothing.
    const ModelScanReport again = scanModelDirectories({dir}, registry, 1700000001);
    EXPECT_EQ(again.new_files, 0);
    EXPECT_TRUE(again.lines.empty());
}

TEST_F(ModelRegistryTest, FirstFileOfAStemWinsAcrossDirectoriesAndExtensions) {
    const std::string first = makeDir("first");
    const std::string second = makeDir("second");
    writeFile(first + "/llm.gguf", "a");
    writeFile(second + "/llm.gguf", "bb");
    writeFile(second + "/other.gguf", "c");
    writeFile(second + "/other.safetensors", "c");
    writeFile(second + "/taken.gguf", "d");
    ModelRegistry registry;
    // The id differs from the "mdl-taken" that taken.gguf would get, so the file can be recognised
    // as known only through the entry's name.
    registry["mdl-registered"] = {{"name", "taken"}, {"storage_path", "models/x/"}};
    const ModelScanReport report =
        scanModelDirectories({first, root_ + "/missing", second}, registry, 1);
    // The two are llm from the first directory and one of the two "other" files; which extension
    // supplied it is left open. The missing directory in the middle must not keep the third from
    // being scanned.
    EXPECT_EQ(report.new_files, 2) << joinedLines(report);
    EXPECT_EQ(registry["mdl-llm"]["storage_path"], first + "/llm.gguf");
    EXPECT_EQ(registry.count("mdl-other"), 1u);
    EXPECT_EQ(registry.count("mdl-taken"), 0u);
}

TEST_F(ModelRegistryTest, SizeIsLoggedInWholeMebibytesAndKeptExactly) {
    const std::string dir = makeDir("models");
    { std::ofstream(dir + "/big.gguf"); }
    // The size is above the signed 32-bit limit of 2147483647, so narrowing would show. Divided by
    // 1048576 it gives 2861.02, logged as 2861.
    fs::resize_file(dir + "/big.gguf", 3000000000ull);  // sparse
    ModelRegistry registry;
    const ModelScanReport report = scanModelDirectories({dir}, registry, 1);
    EXPECT_EQ(registry["mdl-big"]["size_bytes"], 3000000000ull);
    EXPECT_NE(joinedLines(report).find("(gguf, 2861MB)"), std::string::npos);
}

TEST_F(ModelRegistryTest, ScanFailuresStayInsideTheirDirectory) {
    const std::string first = makeDir("first");
    const std::string second = makeDir("second");
    // The bytes 0xff and 0xfe never occur in valid UTF-8, though a Linux file name may hold them.
    writeFile(first + "/bad\xff\xfe.gguf", "x");
    writeFile(first + "/good.gguf", "x");
    writeFile(second + "/later.gguf", "x");
    ModelRegistry registry;
    ModelScanReport report = scanModelDirectories({first}, registry, 1);
    EXPECT_EQ(report.new_files, 1);
    EXPECT_NE(joinedLines(report).find("E [ZaveVozava] Skipping model file whose name is not "
                                       "valid UTF-8 in " +
                                       first),
              std::string::npos);
    // The JSON library throws by default when it serialises invalid UTF-8, so one such name in the
    // registry would make it impossible to save.
    EXPECT_NO_THROW((void)registryFileText(registry));

    // Registry entries that are no object, or whose name is no text, match no file: the scan
    // of every directory goes on and keeps them.
    ModelRegistry odd;
    odd["mdl-odd"] = "text";
    odd["mdl-z"] = {{"name", 5}};
    report = scanModelDirectories({first, second}, odd, 1);
    EXPECT_EQ(report.new_files, 2) << joinedLines(report);
    // The two odd entries stay and good and later join them, which gives four.
    EXPECT_EQ(odd.size(), 4u);
    EXPECT_EQ(odd["mdl-odd"], "text");
    EXPECT_EQ(odd.count("mdl-later"), 1u);
}

// One unreadable entry (a link that loops, one that leads nowhere) is passed over with a line;
// the rest of the folder is still found.
TEST_F(ModelRegistryTest, UnreadableEntriesAreSkippedAndTheScanGoesOn) {
    const std::string dir = makeDir("links");
    // Relative link targets resolve from the link's own folder, so these two point at each other
    // and following either fails.
    fs::create_symlink("loop-b.gguf", dir + "/loop-a.gguf");
    fs::create_symlink("loop-a.gguf", dir + "/loop-b.gguf");
    fs::create_symlink("missing.gguf", dir + "/dangling.gguf");
    // Directory order is unspecified; with twenty good files, some are likely to come after a bad
    // link, where a scan that stopped early would miss them.
    for (int i = 0; i < 20; ++i) {
        writeFile(dir + "/model" + std::to_string(i) + ".gguf", "x");
    }
    ModelRegistry registry;
    const ModelScanReport report = scanModelDirectories({dir}, registry, 1);
    EXPECT_EQ(report.new_files, 20) << joinedLines(report);
    EXPECT_EQ(registry.size(), 20u);
    // The match ends at the colon because the wording of the reason after it is not fixed here.
    EXPECT_NE(joinedLines(report).find("E [ZaveVozava] Skipping unreadable model file " + dir +
                                       "/loop-a.gguf: "),
              std::string::npos)
        << joinedLines(report);
}

// A scanned file never takes the id of a registered model, and names that come down to one id
// get ids of their own; a second scan finds nothing new, so the registry is not rewritten.
TEST_F(ModelRegistryTest, ScannedFilesNeverReplaceARegisteredModel) {
    const std::string dir = makeDir("collide");
    writeFile(dir + "/foo.gguf", "x");
    writeFile(dir + "/a b.gguf", "x");
    writeFile(dir + "/a-b.gguf", "x");
    ModelRegistry registry;
    // The name differs from "foo", so foo.gguf counts as a new model whose natural id is already
    // in use; it must move to "mdl-foo-2".
    const json registered = {{"name", "My model"}, {"files", {"w.gguf"}}, {"tags", {"keep"}}};
    registry["mdl-foo"] = registered;
    ModelScanReport report = scanModelDirectories({dir}, registry, 1);
    EXPECT_EQ(report.new_files, 3) << joinedLines(report);
    EXPECT_EQ(registry["mdl-foo"], registered);
    EXPECT_EQ(registry["mdl-foo-2"]["name"], "foo");
    // Both "a b" and "a-b" come down to "mdl-a-b". Which one gets the "-2" suffix depends on scan
    // order, so the names are compared as a set.
    std::set<std::string> names;
    for (const char* id : {"mdl-a-b", "mdl-a-b-2"}) {
        ASSERT_EQ(registry.count(id), 1u) << id;
        names.insert(registry[id]["name"].get<std::string>());
    }
    EXPECT_EQ(names, (std::set<std::string>{"a b", "a-b"}));

    // The second scan passes time 2, so an entry written again would differ in discovered_at and
    // fail the comparison.
    const ModelRegistry before = registry;
    report = scanModelDirectories({dir}, registry, 2);
    EXPECT_EQ(report.new_files, 0);
    EXPECT_EQ(registry, before);
}

TEST_F(ModelRegistryTest, RegistryFileRoundTripsInItsWrittenForm) {
    // Neither deep nor store exists yet, so saving has to create the parent directories.
    const std::string path = root_ + "/deep/store/model_registry.json";
    ModelRegistry registry;
    registry["m2"] = {{"name", "Zwölf"}, {"size_bytes", 5000000000ll}};
    registry["m1"] = {{"files", json::array()}};
    std::string error;
    ASSERT_TRUE(saveRegistryFile(path, registry, error)) << error;
    const std::string text = readFile(path);
    // Pins the exact bytes: keys sorted although m2 was inserted first, two-space indent, "ö"
    // written as raw UTF-8, a size beyond 32 bits, and no final newline.
    EXPECT_EQ(text,
              "{\n  \"models\": {\n    \"m1\": {\n      \"files\": []\n    },\n    \"m2\": {\n"
              "      \"name\": \"Zwölf\",\n      \"size_bytes\": 5000000000\n    }\n  }\n}");
    ModelRegistry loaded;
    EXPECT_TRUE(loadRegistryFile(path, loaded).ok);
    EXPECT_EQ(loaded, registry);

    // An empty registry is an empty "models" object.
    ASSERT_TRUE(saveRegistryFile(path, {}, error));
    EXPECT_EQ(readFile(path), "{\n  \"models\": {}\n}");

    // No temporary file is left beside it.
    size_t files = 0;
    for (const auto& item : fs::directory_iterator(root_ + "/deep/store")) {
        (void)item;
        ++files;
    }
    EXPECT_EQ(files, 1u);
}

TEST_F(ModelRegistryTest, RegistryFilesOfOtherFormsLoadNothing) {
    struct Row {
        const char* name;
        std::string content;
        bool ok;
        size_t entries;
    };
    // Valid JSON of another shape loads as zero entries without an error, whereas text that does
    // not parse is a failure. The entry "b": 3 is loaded although it is no object, so later code
    // must cope with such values.
    const std::vector<Row> rows = {
        {"models array", R"({"models": [1, 2]})", true, 0},
        {"whole array", R"([{"models": {}}])", true, 0},
        {"two models", R"({"models": {"a": {}, "b": 3}, "other": 1})", true, 2},
        {"empty file", "", false, 0},
        {"trailing text", R"({"models": {}} x)", false, 0},
        {"comment", "// c\n{}", false, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        writeFile(root_ + "/r.json", row.content);
        ModelRegistry registry;
        const RegistryLoad load = loadRegistryFile(root_ + "/r.json", registry);
        EXPECT_EQ(load.ok, row.ok);
        EXPECT_EQ(load.error.empty(), row.ok);
        EXPECT_EQ(registry.size(), row.entries);
    }
    ModelRegistry registry;
    // An absent file counts as an empty registry, unlike an existing file of zero length, which
    // fails above.
    EXPECT_TRUE(loadRegistryFile(root_ + "/absent.json", registry).ok);
}

TEST_F(ModelRegistryTest, SaveThatCannotWriteLeavesNoFile) {
    // A regular file stands where a directory is needed, so creating the parent fails whatever the
    // user's permissions.
    writeFile(root_ + "/plain", "x");
    std::string error;
    EXPECT_FALSE(saveRegistryFile(root_ + "/plain/sub/model_registry.json", {}, error));
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(readFile(root_ + "/plain"), "x");
}

TEST_F(ModelRegistryTest, PathsFollowTheStorageRoot) {
    EXPECT_EQ(modelRegistryPath("/srv/store"), "/srv/store/model_registry.json");
    // An empty root falls back to the default storage directory, while a trailing slash is kept,
    // giving the double slash below.
    EXPECT_EQ(modelRegistryPath(""), "/var/lib/korvax/storage/model_registry.json");
    EXPECT_EQ(modelRegistryPath("/srv/store/"), "/srv/store//model_registry.json");
    EXPECT_EQ(modelDirectories("/srv/store").at(0), "/srv/store/models");
    EXPECT_EQ(modelDirectories("").at(0), "/var/lib/korvax/storage/models");

    struct Row {
        const char* storage_dir;
        const char* file_name;
        const char* path;
    };
    // The directory and file name are joined with no separator, hence "xa.gguf" when the slash is
    // missing. Parent steps are dropped rather than resolved: "models/m1/" with
    // "../../../../etc/passwd" stays below m1 as "etc/passwd".
    const std::vector<Row> rows = {
        {"models/m1/", "a.gguf", "/s/tenants/default/models/m1/a.gguf"},
        {"models/x", "a.gguf", "/s/tenants/default/models/xa.gguf"},
        {"models/m1/", "../../../../etc/passwd", "/s/tenants/default/models/m1/etc/passwd"},
        {"/../..", "/x.gguf", "/s/tenants/default/x.gguf"},
        {"", "y.gguf", "/s/tenants/default/y.gguf"},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(modelFileLocalPath("/s", row.storage_dir, row.file_name), row.path);
    }
}

TEST_F(ModelRegistryTest, GeneratedIdsHaveTheirFormAcrossThreads) {
    // Sized before any thread starts, so the references captured below stay valid. Each thread
    // appends to its own vector and needs no lock.
    std::vector<std::vector<std::string>> per_thread(4);
    std::vector<std::thread> threads;
    for (auto& ids : per_thread) {
        threads.emplace_back([&ids] {
            for (int i = 0; i < 500; ++i) {
                ids.push_back(generateModelId());
            }
        });
    }
    // Joining first makes the vectors complete before they are read here.
    for (auto& thread : threads) {
        thread.join();
    }
    std::set<std::string> distinct;
    for (const auto& ids : per_thread) {
        for (const std::string& id : ids) {
            // Twelve characters are the four of "mdl-" plus eight lower-case letters or digits.
            ASSERT_EQ(id.size(), 12u);
            ASSERT_EQ(id.substr(0, 4), "mdl-");
            ASSERT_EQ(id.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789", 4),
                      std::string::npos)
                << id;
            distinct.insert(id);
        }
    }
    // Four threads make 2000 ids, and at least 1991 must differ, so up to nine repeats are
    // tolerated.
    EXPECT_GT(distinct.size(), 1990u);
}

TEST_F(ModelRegistryTest, ModelIdsThatCannotNameOneFolderAreRefused) {
    // Just "." and ".." are refused as special names, so "..." passes. The explicit length 3 keeps
    // the NUL inside the string; without it the id would end at "a" and be acceptable.
    const std::vector<std::pair<std::string, bool>> rows = {
        {"m1", true},         {"mdl-abc", true},
        {"with space", true}, {"Zwölf", true},
        {"", false},          {".", false},
        {"..", false},        {"a/b", false},
        {"a\\b", false},      {std::string("a\0b", 3), false},
        {"a\nb", false},      {"a\x7f", false},
        {"...", true},
    };
    for (const auto& [id, acceptable] : rows) {
        EXPECT_EQ(isAcceptableModelId(id), acceptable) << id;
    }
}

}  // namespace
}  // namespace korvax::data
