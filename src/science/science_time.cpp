/*
 * Formats the start and end of a window as UTC text, both worked out from the one `now` the caller
 * passes, so no clock is read here.
 */
#include "science/science_time.h"

namespace korvax::data {
namespace {

constexpr std::time_t kSecondsPerDay = 86400;
constexpr std::time_t kSecondsPerWeek = 7 * kSecondsPerDay;

std::string formatUtc(std::time_t when, const char* format) {
    std::tm parts{};
    gmtime_r(&when, &parts);  // thread-safe: connection threads format side by side
    // The longer format needs 19 characters for a four-digit year; strftime returns 0 when a text
    // does not fit, which would give an empty string.
    char text[64];
    const size_t length = std::strftime(text, sizeof text, format, &parts);
    return std::string(text, length);
}

}  // namespace

UtcWindow lastWeekDates(std::time_t now) {
    constexpr const char* kDate = "%Y-%m-%d";
    return {formatUtc(now - kSecondsPerWeek, kDate), formatUtc(now, kDate)};
}

UtcWindow lastDayTimes(std::time_t now) {
    constexpr const char* kTime = "%Y-%m-%dT%H:%M:%S";
    return {formatUtc(now - kSecondsPerDay, kTime), formatUtc(now, kTime)};
}

}  // namespace korvax::data
