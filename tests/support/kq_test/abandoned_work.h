#pragma once

// What work stopped midway (an exception thrown through it) must leave behind: no descriptor
// open, no temporary file, no child process still running or unreaped. Header-only checks for
// the tests of each library that opens files or starts programs.

#include <dirent.h>
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/memory_account.h"
#include "kq_test/capped_limit.h"

namespace kq_test {

// Bytes a stalling child (stallingScript) writes before it stalls: more than its reader may hold
// under kStalledReaderCap, so that reading them is refused midway.
inline constexpr size_t kStallingOutputBytes = size_t{8} << 20;
// The memory account's cap for work reading a stalling child: none beyond what a thread counts
// by itself, so the first larger growth of the output read is refused.
inline constexpr uint64_t kStalledReaderCap = 0;
// How long a watchdog waits for abandoned work, or a process, to end. Generous: it only keeps a
// fault from hanging the suite and measures nothing.
inline constexpr std::chrono::seconds kAbandonPatience{60};

// Descriptors this process holds now (the entries of /proc/self/fd, less the one that lists it).
inline int openDescriptorCount() {
    DIR* listing = ::opendir("/proc/self/fd");
    if (listing == nullptr) {
        return -1;
    }
    int count = 0;
    while (const dirent* entry = ::readdir(listing)) {
        if (entry->d_name[0] != '.') {
            ++count;
        }
    }
    ::closedir(listing);
    return count - 1;
}

// The names in `folder` (without "." and ".."), in the order the folder lists them.
inline std::vector<std::string> folderEntries(const std::string& folder) {
    std::vector<std::string> names;
    DIR* listing = ::opendir(folder.c_str());
    if (listing == nullptr) {
        return names;
    }
    while (const dirent* entry = ::readdir(listing)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") {
            names.push_back(name);
        }
    }
    ::closedir(listing);
    return names;
}

// Whether process `pid` has ended: no such process, or one that died and only waits for a parent
// that is not this test (a zombie of whatever adopted it). A process of this test's own that it
// has not reaped counts as not ended.
inline bool processEnded(pid_t pid) {
    if (::kill(pid, 0) != 0) {
        return errno == ESRCH;
    }
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const size_t name_end = text.rfind(')');
    if (name_end == std::string::npos || name_end + 2 >= text.size()) {
        return true;  // gone between the two looks
    }
    const char state = text[name_end + 2];
    const bool dead = state == 'Z' || state == 'X';
    if (!dead) {
        return false;
    }
    // "<pid> (<name>) <state> <parent pid> ..."
    const pid_t parent = static_cast<pid_t>(std::stol(text.substr(name_end + 4)));
    return parent != ::getpid();
}

// Runs `work` on a thread of its own and waits for it. A watchdog, never a measure of speed: when
// it has not returned after `patience` (generous), `rescue` is called, which must make it return
// (by ending what it waits for), so that a fault fails the test instead of hanging the suite.
// True when it returned without the rescue.
inline bool returnsUnrescued(const std::function<void()>& work, std::chrono::seconds patience,
                             const std::function<void()>& rescue) {
    std::packaged_task<void()> task(work);
    std::future<void> done = task.get_future();
    std::thread runner(std::move(task));
    const bool returned = done.wait_for(patience) == std::future_status::ready;
    if (!returned) {
        rescue();
    }
    runner.join();
    done.get();  // an exception the work let out is the test's
    return returned;
}

// Waits until process `pid` has ended (processEnded), for at most `patience`; whether it did.
inline bool awaitEnded(pid_t pid, std::chrono::seconds patience = kAbandonPatience) {
    const auto give_up = std::chrono::steady_clock::now() + patience;
    while (!processEnded(pid)) {
        if (std::chrono::steady_clock::now() >= give_up) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// A script for `sh -c` that stops writing without ending, as a clone stalled on its remote does:
// it starts a background child that sleeps far longer than any test, notes its parent's process
// id, its own and the background child's in `pid_file` (one line), writes kStallingOutputBytes
// bytes and waits for the background child.
inline std::string stallingScript(const std::string& pid_file) {
    return "sleep 3600 & echo \"$PPID $$ $!\" > '" + pid_file + "'; head -c " +
           std::to_string(kStallingOutputBytes) + " /dev/zero; wait";
}

// The process ids noted in `pid_file`, but this test process's own.
inline std::vector<pid_t> notedProcesses(const std::string& pid_file) {
    std::ifstream in(pid_file);
    std::vector<pid_t> pids;
    long pid = 0;
    while (in >> pid) {
        if (pid > 0 && pid != ::getpid()) {
            pids.push_back(static_cast<pid_t>(pid));
        }
    }
    return pids;
}

// Runs `run_script(script)`, which starts a child running the stalling script `script` and reads
// its output, under a memory account capped at kStalledReaderCap, so that reading is refused
// midway and the work abandoned. Expects the refusal to come out of it, the work to return
// without the watchdog ending the script's processes, and every process the script noted
// (the child, what it started, the child's parent unless that is this test) to have ended.
inline void expectStalledChildEndsWithItsWork(
    const std::string& folder, const std::function<void(const std::string& script)>& run_script) {
    const std::string pid_file = folder + "/stalled-pids";
    const std::string script = stallingScript(pid_file);
    bool refused = false;
    const bool returned = returnsUnrescued(
        [&] {
            using korvax::data::MemoryAccount;
            auto account = std::make_shared<MemoryAccount>(
                std::make_unique<korvax::data::CappedLimit>(kStalledReaderCap));
            const korvax::data::MemoryAccountScope scope(account);
            const korvax::data::ArmedMemoryAccount armed;
            try {
                run_script(script);
            } catch (const korvax::data::MemoryLimitExceeded&) {
                refused = true;
            }
        },
        kAbandonPatience,
        [&] {
            for (const pid_t pid : notedProcesses(pid_file)) {
                ::kill(pid, SIGKILL);
            }
        });
    EXPECT_TRUE(refused) << "reading the child's output was not refused";
    EXPECT_TRUE(returned) << "the abandoned work waited for its stalled child";
    const std::vector<pid_t> pids = notedProcesses(pid_file);
    EXPECT_FALSE(pids.empty()) << "the child noted no processes";
    for (const pid_t pid : pids) {
        EXPECT_TRUE(awaitEnded(pid)) << "process " << pid << " outlived its abandoned work";
    }
}

}  // namespace kq_test
