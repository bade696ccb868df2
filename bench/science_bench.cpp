// The scientific connector's in-memory paths under contention: a request answered from the
// response cache, and a request refused by its provider's rate window. Run with 1 and 8 threads;
// the figures are per request, in microseconds.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>

#include "kq_test/stub_controller.h"
#include "science/scientific_connector.h"

namespace {

using korvax::data::ScienceProvider;
using korvax::data::ScienceRequest;
using korvax::data::ScientificConnector;
using korvax::data::ScientificConnectorOptions;

// One stand-in server and one connector for the whole run; the first request fills the cache.
struct Shared {
    kq_test::StubController stub;
    std::unique_ptr<ScientificConnector> connector;
    ScienceRequest cached;
    ScienceRequest refused;

    Shared() {
        if (!stub.start()) {
            std::abort();
        }
        ScientificConnectorOptions options;
        options.builtin_origin = stub.url();
        connector = std::make_unique<ScientificConnector>(options);
        connector->initialize({}, "");

        cached.provider = "uniprot";
        cached.endpoint = "/uniprotkb/P69905.json";
        cached.params = {{"fields", "accession,sequence"}};
        if (!connector->execute(cached).success) {
            std::abort();
        }
        // A provider whose window never opens: every request stops at the rate check.
        ScienceProvider closed;
        closed.id = "closed";
        closed.name = "Closed";
        closed.base_url = stub.url();
        closed.rate_limit_rpm = 0;
        connector->addCustomProvider(closed);
        refused.provider = "closed";
        refused.endpoint = "/x";
    }
};

Shared& shared() {
    static Shared instance;
    return instance;
}

void BM_CacheHit(benchmark::State& state) {
    Shared& s = shared();
    for (auto _ : state) {
        auto response = s.connector->execute(s.cached);
        if (!response.success) {
            state.SkipWithError("cache miss");
            break;
        }
        benchmark::DoNotOptimize(response);
    }
}
BENCHMARK(BM_CacheHit)->Threads(1)->Threads(8)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_RateLimitRefusal(benchmark::State& state) {
    Shared& s = shared();
    for (auto _ : state) {
        auto response = s.connector->execute(s.refused);
        benchmark::DoNotOptimize(response);
    }
}
BENCHMARK(BM_RateLimitRefusal)
    ->Threads(1)
    ->Threads(8)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
