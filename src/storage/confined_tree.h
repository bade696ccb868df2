#pragma once

// Descriptor-relative access below one folder that the folder's owner may be changing at the same
// time (a tenant's folder exported over NFS): every path is resolved once, component by
// component, without ever leaving the folder, and the operation then acts on what that
// resolution found. Links are either refused outright or followed only while where they lead
// stays below the folder (LinkRule); a folder swapped for a link leading out between two steps
// therefore makes the operation fail, it never redirects it.
//
// The kernel does the resolution in one call where it can (openat2 with RESOLVE_BENEATH, and
// RESOLVE_NO_SYMLINKS when links are refused); elsewhere each component is opened with
// O_NOFOLLOW relative to the descriptor of its parent, a link's target is read and resolved the
// same way from the folder holding the link, and ".." steps back to a folder already held,
// never above the first one; which confines equally.
//
// Paths given here are tenant-relative and already sanitised (sanitizeStoragePath): no ".", no
// "..", no leading "/"; empty components are skipped. Every function is safe to call from any
// thread; failures come back as -1 or false with errno set (ENOENT, ENOTDIR, ELOOP for a link on
// the way, ...), never as exceptions.

#include <sys/stat.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "common/unique_fd.h"

namespace korvax::data {

// Deepest folder level a walk (listing, usage, removal, copy) descends to; each level holds one
// descriptor while the walk is below it. A tree deeper than this is reported as too deep.
inline constexpr int kMaxWalkDepth = 256;

// How a resolution treats the symbolic links it meets.
enum class LinkRule {
    kRefuse,        // any link on the path fails with ELOOP
    kFollowInside,  // a link is followed while where it leads stays below the root folder; one
                    // that leads out (an absolute target, ".." above the root) fails with EXDEV,
                    // more than kMaxLinksFollowed links with ELOOP
};

// Links one resolution follows before it answers ELOOP (loops among them included).
inline constexpr int kMaxLinksFollowed = 40;

// Opens `relative` below root_fd with the open(2) flags given (O_CLOEXEC is added). The empty
// path opens root_fd's folder itself. With LinkRule::kRefuse a link anywhere on the path, the
// last component included, fails with ELOOP; with kFollowInside links that stay below root_fd
// are followed, the last component's too.
UniqueFd openBelow(int root_fd, const std::string& relative, int flags,
                   LinkRule links = LinkRule::kRefuse);

// The folder that holds the last component of `relative`, opened for reading, and that last
// component. With create_missing, missing folders on the way are made (mode 0777 before the
// umask) and each folder that gained one is flushed to the disk. The empty path has no parent
// and fails with EINVAL.
struct ParentDirectory {
    UniqueFd dir;
    std::string name;
};
// With LinkRule::kFollowInside, links on the way to the folder are followed while they stay below
// root_fd; the last component itself is never followed (it may be a link).
bool openParentBelow(int root_fd, const std::string& relative, bool create_missing,
                     ParentDirectory* parent, LinkRule links = LinkRule::kRefuse);

// The entry `relative` finally names, every link on the way and the last component's own
// followed while they stay below root_fd: the folder holding it and its name there. The entry
// itself need not exist (a link whose target is missing names where that target would be); it is
// never a link when this succeeds. False with errno set (EXDEV for a link leading out, ELOOP for
// too many links, ENOENT or ENOTDIR for a missing folder on the way).
bool resolveEntryBelow(int root_fd, const std::string& relative, ParentDirectory* entry);

// The status of `name` in dir_fd itself (a link is reported as a link). False with errno set.
bool statEntry(int dir_fd, const std::string& name, struct stat* info);

// Opens a regular file `name` of dir_fd for reading: never a link, never a FIFO, socket or
// device (ENOENT for those, so callers answer them as missing). *info receives its status.
UniqueFd openRegularFileAt(int dir_fd, const std::string& name, struct stat* info);

// One entry met by walkTree.
struct WalkEntry {
    int dir_fd;                   // the folder holding the entry
    const std::string& name;      // its name there
    const std::string& relative;  // its path from the walk's start
    const struct stat& info;      // its own status (links not followed)
    int depth;                    // 1 for the members of the start folder
};

// What a walk does after visiting an entry.
enum class WalkAction {
    kNext,     // go on with the next entry (a folder is not entered)
    kDescend,  // enter this folder (anything else goes on with the next entry)
    kStop,     // end the walk; walkTree returns false and keeps errno as the visitor left it
};

// Walks the tree below dir_fd (opened for reading) depth first, in directory order, never
// following a link. `visit` is called for every entry; `leave`, when given, for a folder after
// everything below it, and may stop the walk as well. Entries that vanish while the walk runs are
// skipped. A folder that cannot be read, or one more than kMaxWalkDepth levels down (errno
// ELOOP), ends the walk with false. `prefix` starts every relative path ("" for none).
bool walkTree(int dir_fd, const std::string& prefix,
              const std::function<WalkAction(const WalkEntry&)>& visit,
              const std::function<WalkAction(const WalkEntry&)>& leave = nullptr);

// How many entries a walk done for a client passes between asking whether it is still there.
inline constexpr size_t kWalkStopCheckEvery = 4096;

// As walkTree, for a walk a client waits for: `stop` (none: never) is asked every
// kWalkStopCheckEvery entries, and a true answer ends the walk with false and *stopped set.
bool walkTreeForClient(int dir_fd, const std::string& prefix, const std::function<bool()>& stop,
                       const std::function<WalkAction(const WalkEntry&)>& visit, bool* stopped);

// Removes `name` of dir_fd with everything below it (a link or file alone). False with errno
// set at the first failure; what was removed stays removed.
bool removeTreeAt(int dir_fd, const std::string& name);

// Flushes a folder's entries (a rename or removal in it) to the disk.
bool syncDirectory(int dir_fd);

// The components of a sanitised path, empty ones left out.
std::vector<std::string> componentsOf(const std::string& relative);

// Test switch: false makes every resolution take the component-by-component walk that kernels
// without openat2 get, so both ways can be tested on one machine.
void setKernelResolutionEnabled(bool enabled);

}  // namespace korvax::data
