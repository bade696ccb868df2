#pragma once

// Opening a file for reading so that the path cannot lead out of a folder: no "..", no absolute
// symbolic link, no link that points above the folder, whatever the tree looks like while the
// open runs. Links that stay inside the folder are followed. Any library that reads files a
// tenant can shape (a tenant's storage over NFS holds links of the tenant's making) can use it.

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "storage/confined_tree.h"

namespace korvax::data {

// Opens `relative` (no leading "/") below the folder `root` read-only, non-blocking (a FIFO
// cannot hold the open) and close-on-exec. The path is resolved below the folder's descriptor:
// by the kernel (openat2 with RESOLVE_BENEATH) where it can, else component by component
// (confined_tree.h); a step that would leave the folder fails with EXDEV, a loop with ELOOP.
// The descriptor, or -1 with errno set (ENOENT for a missing file).
inline int openFileBeneath(const std::string& root, const std::string& relative) {
    const UniqueFd root_fd(::open(root.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!root_fd.valid()) {
        return -1;
    }
    return openBelow(root_fd.get(), relative, O_RDONLY | O_NONBLOCK, LinkRule::kFollowInside)
        .release();
}

}  // namespace korvax::data
