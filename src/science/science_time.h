#pragma once

// The time windows that the near-earth-object and earthquake routes ask their providers for.

#include <ctime>
#include <string>

namespace korvax::data {

struct UtcWindow {
    std::string start;
    std::string end;
};

// The seven days up to `now`, as UTC dates ("%Y-%m-%d").
UtcWindow lastWeekDates(std::time_t now);
// The 24 hours up to `now`, as UTC times to the second ("%Y-%m-%dT%H:%M:%S", no zone).
UtcWindow lastDayTimes(std::time_t now);

}  // namespace korvax::data
