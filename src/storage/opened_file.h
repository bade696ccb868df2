#pragma once

// A tenant file opened for streaming its bytes out (a download), so that no caller has to hold
// a whole file in memory.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "storage/confined_tree.h"
#include "storage/storage_types.h"

namespace korvax::data {

// Where a backend that must fetch a file before it can be sent (an object store) keeps its bytes
// meanwhile, so that they wait on disk, not in the request's memory: a fresh anonymous file open
// for reading and writing (`open_file`; -1 when none can be made), written piece by piece, and
// `reserve`, asked with the total bytes kept so far before each piece is written (false: no room
// for them, and the fetch fails). Without `open_file` such a backend answers `unsupported`.
struct DownloadSpool {
    std::function<int()> open_file;
    std::function<bool(uint64_t total_bytes)> reserve;
};

// Outcome of StorageService::openForRead. On success either `file` is open for reading at its
// start (for an object store: its copy in a DownloadSpool file), or (a backend that keeps files
// in memory) `bytes` holds the file's bytes; `entry` is what a read would report (size_bytes:
// the size when it was opened).
struct OpenedFile {
    bool success = false;
    // The backend cannot open it (an object store given no DownloadSpool): read it whole instead.
    bool unsupported = false;
    std::string error;
    UniqueFd file;
    // The stored bytes themselves, shared with the backend and never changed: they stay as they
    // were opened while they are sent, whatever is written over the file or removed meanwhile.
    // They are the service's memory, charged to no request (ServiceMemoryAllocator).
    std::shared_ptr<const std::string> bytes;
    FileEntry entry;
};

}  // namespace korvax::data
