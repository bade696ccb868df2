// Throughput and latency of the storage service over the filesystem backend.
//
//   cmake -S . -B build -DKQ_BUILD_BENCH=ON && cmake --build build --target storage_bench
//   build/bench/storage_bench [--benchmark_filter=...]
//
// The data directory is created under $KQ_BENCH_DIR (default: the system temporary directory), so
// the figures can be set beside `dd` on the same disk.

#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>

#include "storage/storage_service.h"

namespace {

using korvax::data::StorageReadRequest;
using korvax::data::StorageService;
using korvax::data::StorageServiceConfig;
using korvax::data::StorageWriteRequest;

constexpr const char* kTenant = "bench";
// Distinct files a throughput run cycles through, so that it measures replacement of existing
// files of a realistic tenant rather than one hot file.
constexpr int kFilesPerRun = 16;

// A storage service on a fresh directory, removed again at the end of the benchmark.
class BenchStorage {
  public:
    BenchStorage() {
        const char* root = std::getenv("KQ_BENCH_DIR");
        std::string pattern = (root != nullptr ? std::string(root)
                                               : std::filesystem::temp_directory_path().string()) +
                              "/kq-bench-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) {
            std::abort();
        }
        dir_ = pattern;
        StorageServiceConfig config;
        config.base_path = dir_ + "/storage";
        korvax::data::TenantConfig tenant;
        tenant.id = kTenant;
        std::streambuf* saved = std::cout.rdbuf(nullptr);  // keep start-up lines out of the table
        service_ = std::make_unique<StorageService>();
        const bool ok = service_->initialize(config) && service_->createTenant(tenant);
        std::cout.rdbuf(saved);
        if (!ok) {
            std::abort();
        }
    }
    ~BenchStorage() {
        std::streambuf* saved = std::cout.rdbuf(nullptr);
        service_.reset();
        std::cout.rdbuf(saved);
        std::filesystem::remove_all(dir_);
    }

    StorageService& service() { return *service_; }

    bool write(const std::string& path, const std::string& data) {
        StorageWriteRequest request;
        request.tenant_id = kTenant;
        request.path = path;
        request.data = data;
        return service_->write(request).success;
    }

  private:
    std::string dir_;
    std::unique_ptr<StorageService> service_;
};

std::string fileName(int i) {
    return "data/file-" + std::to_string(i) + ".bin";
}

void BM_Write(benchmark::State& state) {
    BenchStorage storage;
    const std::string data(static_cast<size_t>(state.range(0)), 'w');
    int i = 0;
    for (auto _ : state) {
        if (!storage.write(fileName(i++ % kFilesPerRun), data)) {
            state.SkipWithError("write failed");
            break;
        }
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Write)->Arg(4 << 10)->Arg(1 << 20)->UseRealTime();

void BM_Read(benchmark::State& state) {
    BenchStorage storage;
    const std::string data(static_cast<size_t>(state.range(0)), 'r');
    for (int i = 0; i < kFilesPerRun; ++i) {
        storage.write(fileName(i), data);
    }
    int i = 0;
    for (auto _ : state) {
        StorageReadRequest request;
        request.tenant_id = kTenant;
        request.path = fileName(i++ % kFilesPerRun);
        const auto result = storage.service().read(request);
        if (!result.success) {
            state.SkipWithError("read failed");
            break;
        }
        benchmark::DoNotOptimize(result.data.data());
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Read)->Arg(4 << 10)->Arg(1 << 20)->UseRealTime();

// Every write measures the tenant's usage by walking its whole tree, so the latency of a small
// write grows with the number of files already stored.
void BM_WriteWithExistingFiles(benchmark::State& state) {
    BenchStorage storage;
    const std::string small(4 << 10, 's');
    // Placed straight on disk: through the service the set-up itself would be quadratic.
    const std::string root = storage.service().getAbsolutePath(kTenant, "existing");
    for (int64_t i = 0; i < state.range(0); ++i) {
        const std::string dir = root + "/" + std::to_string(i % 100);
        std::filesystem::create_directories(dir);
        std::ofstream(dir + "/f-" + std::to_string(i), std::ios::binary) << small;
    }
    for (auto _ : state) {
        if (!storage.write("hot.bin", small)) {
            state.SkipWithError("write failed");
            break;
        }
    }
    state.counters["existing_files"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_WriteWithExistingFiles)
    ->Arg(100)
    ->Arg(1000)
    ->Arg(10000)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
