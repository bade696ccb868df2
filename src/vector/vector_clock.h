#pragma once

#include <chrono>
#include <cstdint>

namespace korvax::data {

// Milliseconds since the Unix epoch (system clock): document and namespace times.
inline int64_t epochMillis() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Whole milliseconds (truncated) since `start` on the monotonic clock: durations and counters.
inline int64_t millisSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 start)
        .count();
}

}  // namespace korvax::data
