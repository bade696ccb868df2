#pragma once

// Requests to a daemon running in the test's own process, each stopped by others (a refusal of
// its memory account) at a chosen allocation: what the refusal sweeps of the daemon's tests share.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "common/memory_account.h"
#include "daemon/daemon_config.h"
#include "kq_test/http_client.h"
#include "kq_test/loopback_port.h"

namespace korvax::data::stopped_requests {

// The configuration of a daemon in the test's own process: on a free loopback port (*port), its
// data under `root`/data (made here), registering with no controller, and without file storage.
inline ZaveVozavaConfig inProcessConfig(const std::string& root, int* port) {
    std::filesystem::create_directories(root + "/data");
    ZaveVozavaConfig config;
    config.bind_address = "127.0.0.1";
    *port = kq_test::pickLoopbackPort();
    config.port = *port;
    config.auto_register = false;
    config.storage_enabled = false;
    config.data_dir = root + "/data";
    return config;
}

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

// Calls stop(nth) for allocations 1 to `allocations`, every strideFor(allocations, most)-th,
// each traced as the stop it tries; ends after the first call that met a fault (the first fault
// is the one to read).
inline void stopInTurn(uint64_t allocations, uint64_t most,
                       const std::function<void(uint64_t nth)>& stop) {
    const int faults_before = faultsSoFar();
    const uint64_t stride = strideFor(allocations, most);
    for (uint64_t nth = 1; nth <= allocations; nth += stride) {
        SCOPED_TRACE("stopped at allocation " + std::to_string(nth) + " of " +
                     std::to_string(allocations));
        stop(nth);
        if (faultsSoFar() > faults_before) {
            break;
        }
    }
}

}  // namespace korvax::data::stopped_requests
