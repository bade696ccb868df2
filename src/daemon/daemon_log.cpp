/*
 * Passes log lines to a shared writer and thins out a repeating failure by comparing its error and
 * time with the last line logged.
 */
#include "daemon/daemon_log.h"

#include <cstdio>
#include <system_error>

#include "common/log_text.h"

namespace korvax::data {

void logInfo(const std::string& line) {
    writeLogLine(stdout, line);
}
void logError(const std::string& line) {
    writeLogLine(stderr, line);
}

void RepeatedFailureLog::report(int error) {
    const auto now = std::chrono::steady_clock::now();
    if (error == logged_error_ && now - logged_at_ < interval_) {
        // logged_at_ stays unchanged here, so even nonstop repeats get a line once the interval
        // has passed.
        ++left_out_;
        return;
    }
    std::string line = what_ + ": " + std::system_category().message(error);
    // These were all of the previous line's error, even when this line names a different one.
    if (left_out_ > 0) {
        line += " (" + std::to_string(left_out_) + " more not logged)";
    }
    logError(line);
    logged_error_ = error;
    logged_at_ = now;
    left_out_ = 0;
}

}  // namespace korvax::data
