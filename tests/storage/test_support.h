#pragma once

// Helpers of the storage tests: temporary directories, file reading and writing, a file size limit.

#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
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

}  // namespace korvax::data::testing
