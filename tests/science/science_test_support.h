#pragma once

// Helpers of the science tests: a clock the test moves by hand and a connector whose built-in
// providers all point at a stand-in server on 127.0.0.1.

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "kq_test/stub_controller.h"
#include "science/scientific_connector.h"

namespace korvax::data::science_test {

// A monotonic clock that stands still until the test moves it.
class ManualClock {
  public:
    ManualClock() : nanoseconds_(std::make_shared<std::atomic<int64_t>>(kStart.count())) {}

    std::function<std::chrono::steady_clock::time_point()> function() const {
        auto ns = nanoseconds_;
        return [ns] {
            return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(ns->load()));
        };
    }
    void advance(std::chrono::nanoseconds by) { *nanoseconds_ += by.count(); }

  private:
    static constexpr std::chrono::nanoseconds kStart = std::chrono::hours(1);
    std::shared_ptr<std::atomic<int64_t>> nanoseconds_;
};

inline std::unique_ptr<ScientificConnector> connectorFor(const kq_test::StubController& stub,
                                                         const ManualClock& clock) {
    ScientificConnectorOptions options;
    options.builtin_origin = stub.url();
    options.clock = clock.function();
    return std::make_unique<ScientificConnector>(options);
}

}  // namespace korvax::data::science_test
