#pragma once

// Requests to a daemon running in the test's own process, each stopped by others (a refusal of
// its memory account) at a chosen allocation: what the refusal sweeps of the daemon's tests share.

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "common/memory_account.h"
#include "kq_test/http_client.h"

namespace korvax::data::stopped_requests {

// The failures the running test has met so far (a sweep reads only the first of a case).
inline int faultsSoFar() {
    return ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count();
}

// A JSON request to the daemon on `port`.
inline kq_test::HttpResponse jsonRequest(int port, const std::string& method,
                                         const std::string& path, const std::string& body = "") {
    return kq_test::httpRequest(port, method, path, body, {{"Content-Type", "application/json"}});
}

// The request made once, never stopped; *allocations: how many of its allocations could have
// been.
inline kq_test::HttpResponse countedRequest(int port, const std::string& method,
                                            const std::string& path, const std::string& body,
                                            uint64_t* allocations) {
    injectMemoryRefusal(0);
    kq_test::HttpResponse reply = jsonRequest(port, method, path, body);
    *allocations = injectedMemoryRefusalCount();
    stopMemoryRefusalInjection();
    return reply;
}

// The request with its `nth` allocation refused as `refusal`.
inline kq_test::HttpResponse stoppedRequest(int port, const std::string& method,
                                            const std::string& path, const std::string& body,
                                            uint64_t nth,
                                            MemoryRefusal refusal = MemoryRefusal::kBusy) {
    injectMemoryRefusal(nth, refusal);
    kq_test::HttpResponse reply = jsonRequest(port, method, path, body);
    stopMemoryRefusalInjection();
    return reply;
}

// Every how many allocations a request of `allocations` is stopped, for at most `most` stops.
inline uint64_t strideFor(uint64_t allocations, uint64_t most) {
    return (allocations + most - 1) / most;
}

}  // namespace korvax::data::stopped_requests
