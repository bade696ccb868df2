/*
 * Checks the ids, host name and address the daemon reports about itself. The local hostName helper
 * asks the system directly and supplies the expected value both for the machine id fallback and
 * for getHostname.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "daemon/data_daemon.h"

namespace korvax::data {
namespace {

std::string hostName() {
    // The zeroed buffer and the size less one keep a terminator even if the name is cut off.
    char buffer[256] = {};
    return gethostname(buffer, sizeof(buffer) - 1) == 0 ? std::string(buffer) : "localhost";
}

TEST(DaemonIdentity, DaemonIdsAreFreshAndWellFormed) {
    const std::regex form("data-[0-9a-f]{12}");
    const std::string first = ZaveVozava::generateDaemonId();
    const std::string second = ZaveVozava::generateDaemonId();
    EXPECT_TRUE(std::regex_match(first, form)) << first;
    EXPECT_TRUE(std::regex_match(second, form)) << second;
    EXPECT_NE(first, second);
}

TEST(DaemonIdentity, MachineIdIsTheFirstLineOrFallsBackToTheHostName) {
    const auto dir =
        std::filesystem::temp_directory_path() / ("kq-machine-id-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    struct Case {
        const char* name;
        const char* content;  // nullptr: no file at all
        std::string expected;
    };
    const Case cases[] = {
        {"first line, new line dropped", "abc123\nsecond\n", "abc123"},
        {"no final new line: whole content", "abc123", "abc123"},
        {"blanks are not trimmed", " abc \n", " abc "},
        {"empty first line: host name", "\nabc\n", hostName()},
        {"empty file: host name", "", hostName()},
        {"no file: host name", nullptr, hostName()},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh index per case means the nullptr case finds no file written by an earlier one.
        const std::string path = (dir / ("machine-id-" + std::to_string(index++))).string();
        if (c.content != nullptr) {
            // The temporary stream closes at the end of this statement, so the content is written
            // out before machineIdFrom reads it; binary mode keeps newlines unchanged.
            std::ofstream(path, std::ios::binary) << c.content;
        }
        EXPECT_EQ(ZaveVozava::machineIdFrom(path), c.expected);
    }
    std::filesystem::remove_all(dir);
}

TEST(DaemonIdentity, HostAndAddressAreNeverEmpty) {
    ZaveVozava& daemon = ZaveVozava::getInstance();
    EXPECT_EQ(daemon.getHostname(), hostName());
    const std::string ip = daemon.getLocalIP();
    EXPECT_TRUE(std::regex_match(ip, std::regex(R"(\d+\.\d+\.\d+\.\d+)"))) << ip;
}

}  // namespace
}  // namespace korvax::data
