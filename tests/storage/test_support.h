#pragma once

// Helpers of the storage tests: temporary directories, file reading and writing, a file size limit.

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace korvax::data::testing {

// A fresh directory under the system's temporary directory, removed with everything in it when
// the object goes away.
class TempDir {
  public:
    TempDir() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "kq-storage-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        path_ = pattern;
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }

  private:
    std::string path_;
};

inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void writeFile(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// Every regular file and directory below root, as paths relative to it, in sorted order.
inline std::string treeListing(const std::string& root) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
        names.push_back(std::filesystem::relative(e.path(), root).string() +
                        (e.is_directory() ? "/" : ""));
    }
    std::sort(names.begin(), names.end());
    std::string listing;
    for (const auto& n : names) {
        listing += n + "\n";
    }
    return listing;
}

// While alive, files of this process cannot grow beyond max_bytes: a write past it fails with
// EFBIG (SIGXFSZ is ignored meanwhile). This makes a write break off midway even for root, whom
// permission bits do not stop.
class FileSizeLimit {
  public:
    explicit FileSizeLimit(rlim_t max_bytes) {
        ok_ = ::getrlimit(RLIMIT_FSIZE, &saved_) == 0;
        previous_handler_ = ::signal(SIGXFSZ, SIG_IGN);
        struct rlimit limited = saved_;
        limited.rlim_cur = max_bytes;
        ok_ = ok_ && ::setrlimit(RLIMIT_FSIZE, &limited) == 0;
    }
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &saved_);
        ::signal(SIGXFSZ, previous_handler_);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

    bool ok() const { return ok_; }

  private:
    struct rlimit saved_ {};
    sighandler_t previous_handler_ = SIG_DFL;
    bool ok_ = false;
};

// What a tenant with an NFS mount of its folder can do while requests run: swap a folder with a
// symbolic link that leads outside (renameat2 RENAME_EXCHANGE, atomically, over and over), so that
// each path names the folder one moment and the link the next. Runs on its own thread from
// construction until stop() or destruction.
class FolderSwapper {
  public:
    // `folder` and `link` are full paths of two entries of the same directory.
    FolderSwapper(std::string folder, std::string link)
        : folder_(std::move(folder)), link_(std::move(link)), thread_([this] { run(); }) {}
    ~FolderSwapper() { stop(); }
    FolderSwapper(const FolderSwapper&) = delete;
    FolderSwapper& operator=(const FolderSwapper&) = delete;

    // Stops swapping and leaves the folder under its own name again; the number of exchanges.
    long stop() {
        if (thread_.joinable()) {
            stop_ = true;
            thread_.join();
        }
        return swaps_;
    }

  private:
    void run() {
        while (!stop_) {
            if (::renameat2(AT_FDCWD, folder_.c_str(), AT_FDCWD, link_.c_str(), RENAME_EXCHANGE) ==
                0) {
                ++swaps_;
            }
        }
        if (swaps_ % 2 != 0) {
            ::renameat2(AT_FDCWD, folder_.c_str(), AT_FDCWD, link_.c_str(), RENAME_EXCHANGE);
            ++swaps_;
        }
    }

    const std::string folder_;
    const std::string link_;
    std::atomic<bool> stop_{false};
    long swaps_ = 0;
    std::thread thread_;
};

}  // namespace korvax::data::testing
