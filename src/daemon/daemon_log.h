#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>

namespace korvax::data {

// Writes one whole log line (a new line is added) and flushes it, so lines written by
// different threads never interleave and reach a pipe at once. Progress goes to standard
// output, failures to standard error.
void logInfo(const std::string& line);
void logError(const std::string& line);

// A failure that can repeat many times a second (an accept without descriptors) logged without
// flooding: the first of a kind at once, then at most one line per interval, which counts those
// left out since the last line. A line reads "<what>: <reason>" and, after some were left out,
// " (N more not logged)".
//
// Threads: not synchronised; each object belongs to the one thread that reports on it.
class RepeatedFailureLog {
  public:
    RepeatedFailureLog(std::string what, std::chrono::steady_clock::duration interval)
        : what_(std::move(what)), interval_(interval) {}

    // Logs (logError) the failure `error` (an errno value), or counts it when one of the same
    // error was logged less than the interval ago.
    void report(int error);

  private:
    const std::string what_;
    const std::chrono::steady_clock::duration interval_;
    int logged_error_ = 0;  // the error of the last line, 0 before the first
    std::chrono::steady_clock::time_point logged_at_{};
    int64_t left_out_ = 0;  // failures counted, not logged, since that line
};

}  // namespace korvax::data
