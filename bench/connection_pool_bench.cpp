// Pool acquire/release round trips against in-memory SQLite connectors,
// with 1, 4 and 8 borrowing threads.

#include <benchmark/benchmark.h>

#include <memory>

#include "datasources/connection_pool.h"

namespace korvax::data {
namespace {

constexpr int32_t kAcquireTimeoutMs = 5000;
constexpr int32_t kMaxConnections = 10;  // the default: every thread can hold one

std::shared_ptr<ConnectionPool> makePool(bool validate_on_acquire) {
    DataSourceConfig config;
    config.id = validate_on_acquire ? "bench-validated" : "bench-plain";
    config.access_mode = AccessMode::read_write;
    config.pool_config.max_connections = kMaxConnections;
    config.pool_config.validate_on_acquire = validate_on_acquire;
    auto pool = std::make_shared<ConnectionPool>(config);
    pool->initialize();
    return pool;
}

// One pool per setting for the whole run, shared by all threads.
ConnectionPool& sharedPool(bool validate_on_acquire) {
    static const std::shared_ptr<ConnectionPool> validated = makePool(true);
    static const std::shared_ptr<ConnectionPool> plain = makePool(false);
    return validate_on_acquire ? *validated : *plain;
}

void runAcquireRelease(benchmark::State& state, bool validate_on_acquire) {
    ConnectionPool& pool = sharedPool(validate_on_acquire);
    for (auto _ : state) {
        auto connector = pool.acquire(kAcquireTimeoutMs);
        if (!connector) {
            state.SkipWithError("acquire failed");
            break;
        }
        benchmark::DoNotOptimize(connector.get());
        pool.release(std::move(connector));
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_PoolAcquireRelease(benchmark::State& state) {
    runAcquireRelease(state, false);
}

// The default setting: each acquire validates the idle connector with
// a "SELECT 1" on its database.
void BM_PoolAcquireReleaseValidated(benchmark::State& state) {
    runAcquireRelease(state, true);
}

BENCHMARK(BM_PoolAcquireRelease)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();
BENCHMARK(BM_PoolAcquireReleaseValidated)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();

}  // namespace
}  // namespace korvax::data

BENCHMARK_MAIN();
