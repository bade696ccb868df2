/*
 * Replaces whole files, creates parent directories and reads files back. Text for a replacement is
 * written to a freshly named file next to the target, synced and closed, and a rename then puts it
 * in place. Every step before the rename must succeed, so a failure leaves the target as it was.
 * Parent directories are not created during a replacement, so a caller that may lack them calls
 * ensureParentDirectory first.
 */
#include "science/science_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <random>
#include <sstream>
#include <utility>

#include "common/memory_account.h"
#include "common/unique_fd.h"

namespace korvax::data {
namespace {

constexpr int kTemporaryNameAttempts = 16;

// The suffix of 12 random hex digits goes on the full path, so the file lands in the target's
// directory; rename cannot cross file systems.
std::string temporaryNameFor(const std::string& path) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::random_device device;
    std::mt19937 generator(device());
    std::uniform_int_distribution<int> digit(0, 15);
    std::string suffix;
    for (int i = 0; i < 12; ++i) {
        suffix += kHex[digit(generator)];
    }
    return path + ".tmp-" + suffix;
}

bool writeAll(int fd, std::string_view text) {
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t wrote = ::write(fd, text.data() + done, text.size() - done);
        if (wrote < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        // A write may take fewer bytes than asked: after 4096 of 10000, the next round starts at
        // offset 4096 with 5904 left.
        done += static_cast<size_t>(wrote);
    }
    return true;
}

}  // namespace

bool replaceFileWith(const std::string& path, const std::string& text, mode_t mode,
                     bool exact_mode) {
    return replaceFileWithParts(
        path, [&text](const FileTextSink& sink) { return sink(text); }, mode, exact_mode);
}

bool replaceFileWithParts(const std::string& path,
                          const std::function<bool(const FileTextSink&)>& produce, mode_t mode,
                          bool exact_mode) {
    std::string temporary;
    UniqueFd file;
    for (int attempt = 0; attempt < kTemporaryNameAttempts && !file.valid(); ++attempt) {
        temporary = temporaryNameFor(path);
        file = UniqueFd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
        // Only a name already taken is worth another draw; O_EXCL reports it as EEXIST instead of
        // opening the existing file.
        if (!file.valid() && errno != EEXIST) {
            return false;
        }
    }
    if (!file.valid()) {
        return false;
    }
    // From here the temporary file is removed however the work ends (a failed step, or a refusal
    // thrown by `produce` or at any allocation) unless it was renamed into place.
    struct RemovedUnlessRenamed {
        const std::string& name;
        bool renamed = false;
        ~RemovedUnlessRenamed() {
            if (!renamed) {
                ::unlink(name.c_str());
            }
        }
    } pending{temporary};
    const int fd = file.get();
    // The mode is set before any text is written, and a false from `produce` skips the sync.
    bool ok = (!exact_mode || ::fchmod(fd, mode) == 0) &&
              produce([fd](std::string_view part) { return writeAll(fd, part); }) &&
              ::fsync(fd) == 0;
    // The close stands left of && so that it runs even after a failed step, and its own error also
    // prevents the rename.
    ok = (::close(file.release()) == 0) && ok;
    if (!ok) {
        return false;
    }
    noteChangeStored();  // answered as stored from the rename on
    pending.renamed = ::rename(temporary.c_str(), path.c_str()) == 0;
    return pending.renamed;
}

bool ensureParentDirectory(const std::string& path, mode_t mode) {
    const size_t last_slash = path.rfind('/');
    if (last_slash == std::string::npos || last_slash == 0) {
        return true;  // the working directory or "/"
    }
    const std::string directory = path.substr(0, last_slash);
    // Each missing component from the top down; one another process makes meanwhile counts.
    for (size_t slash = directory.find('/', 1);; slash = directory.find('/', slash + 1)) {
        // For "/a/b/c.json" this gives "/a", then "/a/b" once no slash is left.
        const std::string component = directory.substr(0, slash);
        if (::mkdir(component.c_str(), mode) == 0) {
            // mkdir's mode is cut by the file-creation mask; chmod restores it, on newly made
            // directories only.
            if (::chmod(component.c_str(), mode) != 0) {
                return false;
            }
        } else if (errno != EEXIST) {
            return false;
        }
        if (slash == std::string::npos) {
            break;
        }
    }
    // EEXIST is also what mkdir gives for a regular file, so the type is checked here.
    struct stat info {};
    return ::stat(directory.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

std::optional<std::string> readWholeFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        return std::nullopt;
    }
    std::ostringstream content;
    content << file.rdbuf();
    // An empty file sets failbit on `content`, not badbit on `file`, so it yields an empty string
    // rather than nothing.
    if (file.bad()) {
        return std::nullopt;
    }
    return content.str();
}

}  // namespace korvax::data
