#include "daemon/daemon_log.h"

#include <cstdio>
#include <mutex>
#include <system_error>

namespace korvax::data {
namespace {

// Guards the standard streams while one line is written and flushed.
std::mutex g_log_mutex;

void writeLine(FILE* stream, const std::string& line) {
    std::lock_guard<std::mutex> lock(g_log_mutex);
    std::fwrite(line.data(), 1, line.size(), stream);
    std::fputc('\n', stream);
    std::fflush(stream);
}

}  // namespace

void logInfo(const std::string& line) {
    writeLine(stdout, line);
}
void logError(const std::string& line) {
    writeLine(stderr, line);
}

void RepeatedFailureLog::report(int error) {
    const auto now = std::chrono::steady_clock::now();
    if (error == logged_error_ && now - logged_at_ < interval_) {
        ++left_out_;
        return;
    }
    std::string line = what_ + ": " + std::system_category().message(error);
    if (left_out_ > 0) {
        line += " (" + std::to_string(left_out_) + " more not logged)";
    }
    logError(line);
    logged_error_ = error;
    logged_at_ = now;
    left_out_ = 0;
}

}  // namespace korvax::data
