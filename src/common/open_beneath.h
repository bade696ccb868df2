#pragma once

// Opening a file for reading so that the path cannot lead out of a folder: no "..", no absolute
// symbolic link, no link that points above the folder, whatever the tree looks like while the
// open runs. Header-only, so any library that reads files a tenant can shape (a tenant's storage
// over NFS holds links of the tenant's making) can use it.

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>

namespace korvax::data {

// Attempts at a confined resolution that the kernel asks to retry (a rename raced it).
inline constexpr int kOpenBeneathAttempts = 8;

// Opens `relative` (no leading "/") below the folder `root` read-only, non-blocking (a FIFO
// cannot hold the open) and close-on-exec. The kernel resolves the path below the folder
// (openat2 with RESOLVE_BENEATH): a step that would leave it fails with EXDEV, a loop with ELOOP.
// Where the kernel lacks the call, the resolved path is compared with the folder's instead.
// The descriptor, or -1 with errno set (ENOENT for a missing file).
inline int openFileBeneath(const std::string& root, const std::string& relative) {
    constexpr int kReadFlags = O_RDONLY | O_CLOEXEC | O_NONBLOCK;
    const int root_fd = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (root_fd < 0) {
        return -1;
    }
    int fd = -1;
#ifdef SYS_openat2
    struct open_how how {};
    how.flags = kReadFlags;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    for (int attempt = 0; attempt < kOpenBeneathAttempts; ++attempt) {
        fd = static_cast<int>(::syscall(SYS_openat2, root_fd, relative.c_str(), &how, sizeof how));
        if (fd >= 0 || errno != EAGAIN) {
            break;
        }
    }
#else
    errno = ENOSYS;
#endif
    const int open_error = errno;
    ::close(root_fd);
    if (fd >= 0 || (open_error != ENOSYS && open_error != EPERM)) {
        errno = open_error;
        return fd;
    }
    char resolved_root[PATH_MAX];
    char resolved[PATH_MAX];
    const std::string full = root + "/" + relative;
    if (::realpath(root.c_str(), resolved_root) == nullptr ||
        ::realpath(full.c_str(), resolved) == nullptr) {
        return -1;
    }
    const std::string base = std::string(resolved_root) + "/";
    if (std::string(resolved).compare(0, base.size(), base) != 0) {
        errno = EXDEV;
        return -1;
    }
    return ::open(resolved, kReadFlags | O_NOFOLLOW);
}

}  // namespace korvax::data
