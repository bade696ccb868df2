// Whole-file replacement of the connector's files when the text's producer fails or is stopped
// midway: the old file stays, and neither a descriptor nor a temporary file is left behind.
#include "science/science_files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/memory_account.h"
#include "kq_test/abandoned_work.h"
#include "kq_test/daemon_process.h"

namespace korvax::data {
namespace {

TEST(ScienceFiles, AProducerStoppedMidwayLeavesTheOldFileAndNothingOpen) {
    const std::string dir = kq_test::makeTempDir("kq-science-files-");
    const std::string path = dir + "/providers.json";
    const std::string old_text = "{\"old\": true}\n";
    // Each writes a part first, so a temporary file with content exists when it stops.
    struct Row {
        const char* name;
        std::function<bool(const FileTextSink&)> produce;
        bool throws;
    };
    const std::vector<Row> rows = {
        {"fails",
         [](const FileTextSink& sink) {
             (void)sink("{\"new\":");
             return false;
         },
         false},
        {"throws an error of its own",
         [](const FileTextSink& sink) -> bool {
             (void)sink("{\"new\":");
             throw std::runtime_error("producer failed");
         },
         true},
        {"is refused memory",
         [](const FileTextSink& sink) -> bool {
             (void)sink("{\"new\":");
             throw MemoryLimitExceeded(MemoryRefusal::kBusy);
         },
         true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_TRUE(replaceFileWith(path, old_text, 0644, false));
        const int descriptors = kq_test::openDescriptorCount();
        bool threw = false;
        try {
            EXPECT_FALSE(replaceFileWithParts(path, row.produce, 0600, true));
        } catch (const std::exception&) {
            threw = true;
        }
        EXPECT_EQ(threw, row.throws);
        EXPECT_EQ(kq_test::openDescriptorCount(), descriptors);
        EXPECT_EQ(kq_test::folderEntries(dir), std::vector<std::string>{"providers.json"});
        EXPECT_EQ(readWholeFile(path), old_text);
    }
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace korvax::data
