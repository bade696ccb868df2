#pragma once

// A tenant file opened for streaming its bytes out (a download), so that no caller has to hold
// a whole file in memory.

#include <string>

#include "storage/confined_tree.h"
#include "storage/storage_types.h"

namespace korvax::data {

// Outcome of StorageService::openForRead. On success `file` is open for reading at its start
// and `entry` is what a read would report (size_bytes: the size when it was opened).
struct OpenedFile {
    bool success = false;
    // The backend has no files to open (memory, object stores): read the file whole instead.
    bool unsupported = false;
    std::string error;
    UniqueFd file;
    FileEntry entry;
};

}  // namespace korvax::data
