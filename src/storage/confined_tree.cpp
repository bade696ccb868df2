#include "storage/confined_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <deque>
#include <memory>
#include <vector>

#include "common/memory_account.h"

namespace korvax::data {

namespace {

// Attempts at a kernel resolution that the kernel asks to retry (a rename raced it).
constexpr int kResolveAttempts = 8;
// Permissions of folders made on the way, before the umask.
constexpr mode_t kFolderMode = 0777;

std::atomic<bool> g_kernel_resolution{true};

// A link met where a folder was expected answers ELOOP on either way of resolving.
void reportLinkAsLoop(int dir_fd, const std::string& name) {
    const int saved = errno;
    struct stat info {};
    if (saved == ENOTDIR && ::fstatat(dir_fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISLNK(info.st_mode)) {
        errno = ELOOP;
        return;
    }
    errno = saved;
}

// openat2 below root_fd, refusing links or following those that stay below it; -1 with errno
// ENOSYS where the kernel (or a filter in front of it) does not offer the call.
int kernelOpenBelow(int root_fd, const std::string& relative, int flags, LinkRule links) {
#ifdef SYS_openat2
    struct open_how how {};
    how.flags = static_cast<uint64_t>(flags);
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    if (links == LinkRule::kRefuse) {
        how.resolve |= RESOLVE_NO_SYMLINKS;
    }
    const char* path = relative.empty() ? "." : relative.c_str();
    for (int attempt = 0; attempt < kResolveAttempts; ++attempt) {
        const long fd = ::syscall(SYS_openat2, root_fd, path, &how, sizeof(how));
        if (fd >= 0) {
            return static_cast<int>(fd);
        }
        if (errno == EPERM) {
            errno = ENOSYS;  // a seccomp filter that refuses the call
        }
        if (errno != EAGAIN) {
            return -1;
        }
    }
    return -1;
#else
    (void)root_fd;
    (void)relative;
    (void)flags;
    (void)links;
    errno = ENOSYS;
    return -1;
#endif
}

// The same, one component at a time with O_NOFOLLOW relative to the parent's descriptor.
int walkOpenBelow(int root_fd, const std::string& relative, int flags) {
    const std::vector<std::string> parts = componentsOf(relative);
    if (parts.empty()) {
        return ::openat(root_fd, ".", flags);
    }
    UniqueFd held;
    int current = root_fd;
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
        UniqueFd next(
            ::openat(current, parts[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next.valid()) {
            reportLinkAsLoop(current, parts[i]);
            return -1;
        }
        held = std::move(next);
        current = held.get();
    }
    const int fd = ::openat(current, parts.back().c_str(), flags);
    if (fd < 0) {
        reportLinkAsLoop(current, parts.back());
    }
    return fd;
}

// Resolves `relative` below root_fd one component at a time, following links while they stay
// below it: each folder is opened with O_NOFOLLOW relative to the one before, a link's target is
// read from the folder holding it and resolved from there, and ".." steps back to a folder held
// already (never above root_fd). *folder receives the folder holding the final entry (opened for
// reading), *name that entry's name there ("." for the folder itself); with follow_last the entry
// is no link (or is missing). False with errno set.
bool followingWalk(int root_fd, const std::string& relative, bool follow_last, UniqueFd* folder,
                   std::string* name) {
    std::vector<UniqueFd> held;  // the folders below root_fd on the way, outermost first
    const auto current = [&held, root_fd] { return held.empty() ? root_fd : held.back().get(); };
    std::deque<std::string> pending;
    for (std::string& part : componentsOf(relative)) {
        pending.push_back(std::move(part));
    }
    int followed = 0;
    *name = ".";
    while (!pending.empty()) {
        std::string part = std::move(pending.front());
        pending.pop_front();
        const bool last = pending.empty();
        if (part == "." || part == "..") {
            if (part == "..") {
                if (held.empty()) {
                    errno = EXDEV;  // above the root
                    return false;
                }
                held.pop_back();
            }
            if (last) {
                *name = ".";
            }
            continue;
        }
        if (last && !follow_last) {
            *name = std::move(part);
            break;
        }
        struct stat info {};
        if (::fstatat(current(), part.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
            if (last && errno == ENOENT) {
                *name = std::move(part);  // where the missing entry would be
                break;
            }
            return false;
        }
        if (S_ISLNK(info.st_mode)) {
            if (++followed > kMaxLinksFollowed) {
                errno = ELOOP;
                return false;
            }
            std::string target(PATH_MAX, '\0');
            const ssize_t n = ::readlinkat(current(), part.c_str(), target.data(), target.size());
            if (n < 0) {
                return false;
            }
            target.resize(static_cast<size_t>(n));
            if (target.empty() || target.front() == '/') {
                errno = target.empty() ? ENOENT : EXDEV;  // an absolute target leads out
                return false;
            }
            const std::vector<std::string> parts = componentsOf(target);  // "." and ".." kept
            pending.insert(pending.begin(), parts.begin(), parts.end());
            if (pending.empty()) {
                *name = ".";
            }
            continue;
        }
        if (last) {
            *name = std::move(part);
            break;
        }
        // Swapped for a link since the look above: refused, never followed unseen.
        UniqueFd next(
            ::openat(current(), part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next.valid()) {
            reportLinkAsLoop(current(), part);
            return false;
        }
        held.push_back(std::move(next));
    }
    *folder = UniqueFd(::openat(current(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return folder->valid();
}

// openBelow's walk when links inside the root are followed.
int followingOpenBelow(int root_fd, const std::string& relative, int flags) {
    UniqueFd folder;
    std::string name;
    if (!followingWalk(root_fd, relative, true, &folder, &name)) {
        return -1;
    }
    return ::openat(folder.get(), name.c_str(), flags | O_NOFOLLOW);
}

void closeDir(DIR* dir) {
    if (dir != nullptr) {
        ::closedir(dir);
    }
}

using DirStream = std::unique_ptr<DIR, decltype(&closeDir)>;

// A folder the walk is inside of, with what its own entry said.
struct Level {
    DirStream stream;
    std::string name;
    std::string relative;
    struct stat info;
};

}  // namespace

std::vector<std::string> componentsOf(const std::string& relative) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= relative.size()) {
        size_t slash = relative.find('/', start);
        if (slash == std::string::npos) {
            slash = relative.size();
        }
        if (slash > start) {
            parts.push_back(relative.substr(start, slash - start));
        }
        start = slash + 1;
    }
    return parts;
}

void setKernelResolutionEnabled(bool enabled) {
    g_kernel_resolution = enabled;
}

UniqueFd openBelow(int root_fd, const std::string& relative, int flags, LinkRule links) {
    flags |= O_CLOEXEC;
    if (links == LinkRule::kRefuse) {
        flags |= O_NOFOLLOW;
    }
    int fd = -1;
    if (g_kernel_resolution) {
        fd = kernelOpenBelow(root_fd, relative, flags, links);
        if (fd < 0 && errno != ENOSYS) {
            return UniqueFd();
        }
    }
    if (fd < 0) {
        fd = links == LinkRule::kRefuse ? walkOpenBelow(root_fd, relative, flags)
                                        : followingOpenBelow(root_fd, relative, flags);
    }
    UniqueFd opened(fd);
    if (opened.valid() && (flags & O_PATH) != 0 && links == LinkRule::kRefuse) {
        // O_PATH with O_NOFOLLOW opens a link itself instead of refusing it.
        struct stat info {};
        if (::fstat(opened.get(), &info) != 0 || S_ISLNK(info.st_mode)) {
            errno = ELOOP;
            return UniqueFd();
        }
    }
    return opened;
}

bool openParentBelow(int root_fd, const std::string& relative, bool create_missing,
                     ParentDirectory* parent, LinkRule links) {
    std::string path = relative;
    while (!path.empty() && path.back() == '/') {
        path.pop_back();
    }
    if (path.empty()) {
        errno = EINVAL;
        return false;
    }
    const size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "" : path.substr(0, slash);
    parent->name = slash == std::string::npos ? path : path.substr(slash + 1);
    parent->dir = openBelow(root_fd, folder, O_RDONLY | O_DIRECTORY, links);
    if (parent->dir.valid() || !create_missing || errno != ENOENT) {
        return parent->dir.valid();
    }
    // Make what is missing, one folder at a time, each relative to the one before. Where links
    // are followed, each folder on the way is resolved from the root again, so a link among
    // them leads only where a whole resolution would.
    UniqueFd current(::openat(root_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!current.valid()) {
        return false;
    }
    std::string reached;
    for (const std::string& part : componentsOf(folder)) {
        constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
        reached += reached.empty() ? part : "/" + part;
        const auto open_next = [&] {
            return links == LinkRule::kRefuse
                       ? UniqueFd(::openat(current.get(), part.c_str(), kFlags))
                       : openBelow(root_fd, reached, O_RDONLY | O_DIRECTORY, links);
        };
        UniqueFd next = open_next();
        if (!next.valid() && errno == ENOENT) {
            if (::mkdirat(current.get(), part.c_str(), kFolderMode) == 0) {
                syncDirectory(current.get());
            } else if (errno != EEXIST) {
                return false;
            }
            next = open_next();
        }
        if (!next.valid()) {
            reportLinkAsLoop(current.get(), part);
            return false;
        }
        current = std::move(next);
    }
    parent->dir = std::move(current);
    return true;
}

bool resolveEntryBelow(int root_fd, const std::string& relative, ParentDirectory* entry) {
    return followingWalk(root_fd, relative, true, &entry->dir, &entry->name);
}

bool statEntry(int dir_fd, const std::string& name, struct stat* info) {
    return ::fstatat(dir_fd, name.c_str(), info, AT_SYMLINK_NOFOLLOW) == 0;
}

UniqueFd openRegularFileAt(int dir_fd, const std::string& name, struct stat* info) {
    // Looked at before it is opened, so that opening never blocks on a FIFO or wakes a device.
    if (!statEntry(dir_fd, name, info)) {
        return UniqueFd();
    }
    if (!S_ISREG(info->st_mode)) {
        errno = S_ISLNK(info->st_mode) ? ELOOP : ENOENT;
        return UniqueFd();
    }
    UniqueFd file(::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!file.valid()) {
        return file;
    }
    // Swapped for something else in between: still only a regular file is read.
    if (::fstat(file.get(), info) != 0 || !S_ISREG(info->st_mode)) {
        errno = ENOENT;
        return UniqueFd();
    }
    return file;
}

bool walkTree(int dir_fd, const std::string& prefix,
              const std::function<WalkAction(const WalkEntry&)>& visit,
              const std::function<WalkAction(const WalkEntry&)>& leave) {
    const int start_fd = ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
    if (start_fd < 0) {
        return false;
    }
    DirStream start(::fdopendir(start_fd), &closeDir);
    if (!start) {
        ::close(start_fd);
        return false;
    }
    ::rewinddir(start.get());
    std::vector<Level> levels;
    levels.push_back(Level{std::move(start), "", prefix, {}});
    while (!levels.empty()) {
        DIR* stream = levels.back().stream.get();
        errno = 0;
        const dirent* item = ::readdir(stream);
        if (item == nullptr) {
            if (errno != 0) {
                return false;
            }
            Level done = std::move(levels.back());
            levels.pop_back();
            done.stream.reset();
            if (!levels.empty() && leave) {
                const WalkEntry entry{::dirfd(levels.back().stream.get()), done.name, done.relative,
                                      done.info, static_cast<int>(levels.size())};
                if (leave(entry) == WalkAction::kStop) {
                    return false;
                }
            }
            continue;
        }
        const std::string name = item->d_name;
        if (name == "." || name == "..") {
            continue;
        }
        const int folder_fd = ::dirfd(stream);
        struct stat info {};
        if (!statEntry(folder_fd, name, &info)) {
            if (errno == ENOENT) {
                continue;  // gone meanwhile
            }
            return false;
        }
        const std::string& above = levels.back().relative;
        const std::string relative = above.empty() ? name : above + "/" + name;
        const WalkEntry entry{folder_fd, name, relative, info, static_cast<int>(levels.size())};
        const WalkAction action = visit(entry);
        if (action == WalkAction::kStop) {
            return false;
        }
        if (action != WalkAction::kDescend || !S_ISDIR(info.st_mode)) {
            continue;
        }
        if (static_cast<int>(levels.size()) > kMaxWalkDepth) {
            errno = ELOOP;
            return false;
        }
        const int child_fd =
            ::openat(folder_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (child_fd < 0) {
            if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) {
                continue;  // gone, or swapped for something that is no folder
            }
            return false;
        }
        DirStream child(::fdopendir(child_fd), &closeDir);
        if (!child) {
            ::close(child_fd);
            return false;
        }
        levels.push_back(Level{std::move(child), name, relative, info});
    }
    return true;
}

bool walkTreeForClient(int dir_fd, const std::string& prefix, const std::function<bool()>& stop,
                       const std::function<WalkAction(const WalkEntry&)>& visit, bool* stopped) {
    *stopped = false;
    size_t visited = 0;
    return walkTree(dir_fd, prefix, [&](const WalkEntry& entry) {
        if (++visited % kWalkStopCheckEvery == 0 && stop && stop()) {
            *stopped = true;
            return WalkAction::kStop;
        }
        return visit(entry);
    });
}

bool removeTreeAt(int dir_fd, const std::string& name) {
    struct stat info {};
    if (!statEntry(dir_fd, name, &info)) {
        return false;
    }
    // A removal begun is made whole and answered as made (see noteChangeStored).
    noteChangeStored();
    if (!S_ISDIR(info.st_mode)) {
        return ::unlinkat(dir_fd, name.c_str(), 0) == 0;
    }
    const UniqueFd folder(
        ::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder.valid()) {
        return false;
    }
    const bool emptied = walkTree(
        folder.get(), "",
        [](const WalkEntry& entry) {
            if (S_ISDIR(entry.info.st_mode)) {
                return WalkAction::kDescend;
            }
            if (::unlinkat(entry.dir_fd, entry.name.c_str(), 0) != 0 && errno != ENOENT) {
                return WalkAction::kStop;
            }
            return WalkAction::kNext;
        },
        [](const WalkEntry& entry) {
            if (::unlinkat(entry.dir_fd, entry.name.c_str(), AT_REMOVEDIR) != 0 &&
                errno != ENOENT) {
                return WalkAction::kStop;
            }
            return WalkAction::kNext;
        });
    return emptied && ::unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR) == 0;
}

bool syncDirectory(int dir_fd) {
    return ::fsync(dir_fd) == 0;
}

}  // namespace korvax::data
