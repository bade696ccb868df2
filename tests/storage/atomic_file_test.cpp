// Replacing a file through a temporary file when the work is refused memory at any of its
// allocations: the target keeps its old content or has the new one whole, and neither a
// descriptor nor a temporary file is left behind.
#include "storage/atomic_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "capped_memory_limit.h"
#include "common/memory_account.h"
#include "common/unique_fd.h"
#include "kq_test/abandoned_work.h"

namespace korvax::data {
namespace {

// Larger than the smallest allocation a refusal stops, so a copy's buffer may be refused.
constexpr size_t kNewContentBytes = 4096;
// A cap no case comes near: only the injected refusal stops the work.
constexpr uint64_t kAmpleBytes = uint64_t{1} << 30;

std::string contentOf(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// A file holding `data` with no name, as a spooled upload is (-1 when none can be made).
int anonymousFileWith(const std::string& folder, const std::string& data) {
    const int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0 && ::pwrite(fd, data.data(), data.size(), 0) != static_cast<ssize_t>(data.size())) {
        ::close(fd);
        return -1;
    }
    return fd;
}

TEST(PendingFile, RefusedAtAnyAllocationLeavesNoDescriptorOrTemporaryFile) {
    const std::filesystem::path root =
        std::filesystem::temp_directory_path() / ("kq-pending-file-" + std::to_string(getpid()));
    std::filesystem::remove_all(root);
    const std::string folder = (root / "files").string();
    const std::string spool = (root / "spool").string();
    std::filesystem::create_directories(folder);
    std::filesystem::create_directories(spool);
    const std::string name = "target.json";
    const std::string target = folder + "/" + name;
    const std::string old_content = "old";
    const std::string new_content(kNewContentBytes, 'n');
    UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(dir.valid());

    // Each writer: the descriptor it reads from (-1: none), and its prepare.
    struct Row {
        const char* name;
        std::function<int()> source;
        std::function<bool(PendingFile&, int source_fd, std::string* error)> prepare;
    };
    const auto no_source = [] { return -1; };
    const std::vector<Row> rows = {
        {"from data, by path", no_source,
         [&](PendingFile& file, int, std::string* error) {
             return file.prepare(target, new_content, true, error);
         }},
        {"from data, in a folder", no_source,
         [&](PendingFile& file, int, std::string* error) {
             return file.prepareAt(dir.get(), name, new_content, true, error);
         }},
        {"copied from a file", [&] { return anonymousFileWith(spool, new_content); },
         [&](PendingFile& file, int source_fd, std::string* error) {
             return file.prepareCopyAt(dir.get(), name, source_fd, true, error);
         }},
        {"linked from an anonymous file", [&] { return anonymousFileWith(folder, new_content); },
         [&](PendingFile& file, int source_fd, std::string* error) {
             return file.prepareLinkAt(dir.get(), name, source_fd, true, error);
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Stopped at its nth allocation (0: none, only counted), as a request's work may be.
        const auto run = [&](uint64_t nth, bool* refused) {
            std::string error;
            ASSERT_TRUE(replaceFileAtomically(target, old_content, false, &error)) << error;
            UniqueFd source(row.source());
            const int descriptors = kq_test::openDescriptorCount();
            bool stored = false;
            *refused = false;
            {
                auto account =
                    std::make_shared<MemoryAccount>(std::make_unique<CappedLimit>(kAmpleBytes));
                const MemoryAccountScope scope(account);
                const ArmedMemoryAccount armed;
                injectMemoryRefusal(nth);
                try {
                    PendingFile file;
                    stored = row.prepare(file, source.get(), &error) && file.commit(&error);
                } catch (const MemoryLimitExceeded&) {
                    *refused = true;
                }
            }
            EXPECT_TRUE(stored || *refused) << error;
            EXPECT_EQ(kq_test::openDescriptorCount(), descriptors);
            EXPECT_EQ(kq_test::folderEntries(folder), std::vector<std::string>{name});
            EXPECT_EQ(contentOf(target), stored ? new_content : old_content);
        };
        bool refused = false;
        run(0, &refused);
        const uint64_t allocations = injectedMemoryRefusalCount();
        stopMemoryRefusalInjection();
        ASSERT_FALSE(refused);
        ASSERT_GT(allocations, 0u);
        for (uint64_t nth = 1; nth <= allocations; ++nth) {
            SCOPED_TRACE("refused at allocation " + std::to_string(nth));
            run(nth, &refused);
            stopMemoryRefusalInjection();
            if (HasFailure()) {
                break;
            }
        }
    }
    std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace korvax::data
