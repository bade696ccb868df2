#include <gtest/gtest.h>

#include <cstdint>

#include "daemon/data_daemon.h"

namespace korvax::data {
namespace {

TEST(HeartbeatBackoff, DoublesFromFiveSecondsAndStaysAtThirty) {
    struct Case {
        int previous_failures;
        int seconds;
    };
    const Case cases[] = {{0, 5},  {1, 10},  {2, 20},    {3, 30},         {4, 30},
                          {5, 30}, {39, 30}, {1000, 30}, {INT32_MAX, 30}, {-1, 5}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.previous_failures);
        EXPECT_EQ(ZaveVozava::heartbeatBackoff(c.previous_failures).count(), c.seconds);
    }
}

}  // namespace
}  // namespace korvax::data
