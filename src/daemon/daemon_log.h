#pragma once

#include <string>

namespace korvax::data {

// Writes one whole log line (a new line is added) and flushes it, so lines written by
// different threads never interleave and reach a pipe at once. Progress goes to standard
// output, failures to standard error.
void logInfo(const std::string& line);
void logError(const std::string& line);

}  // namespace korvax::data
