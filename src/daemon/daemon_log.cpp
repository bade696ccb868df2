#include "daemon/daemon_log.h"

#include <cstdio>
#include <mutex>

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

}  // namespace korvax::data
