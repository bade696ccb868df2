#pragma once

// What work stopped midway (an exception thrown through it) must leave behind: no descriptor
// open, no temporary file, no child process still running or unreaped. Header-only checks for
// the tests of each library that opens files or starts programs.

#include <dirent.h>
#include <signal.h>
#include <sys/types.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace kq_test {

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

}  // namespace kq_test
