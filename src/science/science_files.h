#pragma once

// Whole-file replacement for the connector's own files (custom providers, API keys): the new
// text goes to a temporary file beside the target and is renamed over it once complete, so a
// reader never sees half a file.

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace korvax::data {

// Writes `text` to `path` through a temporary file in the same directory. The new file gets
// `mode` (less the process's file-creation mask; exactly `mode` when `exact_mode` is set). The
// directory is never created. False when any step fails; the old file is then untouched.
bool replaceFileWith(const std::string& path, const std::string& text, mode_t mode,
                     bool exact_mode);

// Writes one part of a file's text; false when it could not be written.
using FileTextSink = std::function<bool(std::string_view part)>;

// As replaceFileWith, the text handed part by part to the sink by `produce`, so a long text
// need never be whole in memory; false (the old file untouched) also when `produce` does.
bool replaceFileWithParts(const std::string& path,
                          const std::function<bool(const FileTextSink&)>& produce, mode_t mode,
                          bool exact_mode);

// Creates the directory that holds `path` when it is missing, with every missing parent, each
// with exactly `mode` (the file-creation mask does not apply). True when the directory exists
// afterwards; an existing directory is left as it is.
bool ensureParentDirectory(const std::string& path, mode_t mode);

// The whole content of `path`; nothing when it cannot be opened or read.
std::optional<std::string> readWholeFile(const std::string& path);

}  // namespace korvax::data
