// PUT of a 4 KiB file through the started daemon (one connection at a time, as one client
// uploading) with 0, 1,000, 10,000 and 100,000 files already in the tenant, beside the floor the
// filesystem sets for the same work in the same tree: write a temporary file, rename it over the
// target, with and without flushing file and folder (the daemon flushes both). Prints requests/s,
// p50 and p99 of each, and the ratios daemon / floor with flushing and daemon(N) / daemon(0).
//
//   cmake -S . -B build -DKQ_BUILD_BENCH=ON && cmake --build build --target storage_put_bench
//   build/bench/storage_put_bench [PUTS_PER_STAGE]   (default 400)
//
// A benchmark, not a test: CI does not run it. The daemon's storage lies in the system's
// temporary folder (or $TMPDIR), the floor's files in the same tenant folder.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "kq_test/daemon_process.h"
#include "kq_test/http_client.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr size_t kBodyBytes = 4096;
// Files already in the tenant at each stage.
constexpr int kStages[] = {0, 1000, 10000, 100000};
// Pre-made files go this many to a folder, as a tenant's tree would hold them.
constexpr int kFilesPerFolder = 1000;
// Distinct targets a stage's PUTs cycle through (replacing files, as uploads do).
constexpr int kTargets = 16;
constexpr int kDefaultPuts = 400;

struct Figures {
    double per_second = 0;
    double p50_ms = 0;
    double p99_ms = 0;
};

Figures measure(int count, const std::function<bool(int)>& once) {
    std::vector<double> ms;
    ms.reserve(static_cast<size_t>(count));
    const auto start = Clock::now();
    for (int i = 0; i < count; ++i) {
        const auto t0 = Clock::now();
        if (!once(i)) {
            std::fprintf(stderr, "operation %d failed\n", i);
            std::exit(1);
        }
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::sort(ms.begin(), ms.end());
    Figures f;
    f.per_second = count / seconds;
    f.p50_ms = ms[ms.size() / 2];
    f.p99_ms = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
    return f;
}

bool writeAll(int fd, const std::string& data) {
    return ::write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size());
}

// The floor: a temporary file written and renamed over the target, flushed like the daemon's.
bool writeAndRename(const std::string& dir, int i, const std::string& body, bool sync) {
    const std::string temp = dir + "/.floor-tmp";
    const std::string target = dir + "/floor-" + std::to_string(i % kTargets) + ".bin";
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || !writeAll(fd, body) || (sync && ::fsync(fd) != 0) || ::close(fd) != 0) {
        return false;
    }
    if (::rename(temp.c_str(), target.c_str()) != 0) {
        return false;
    }
    if (sync) {
        const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        const bool ok = dir_fd >= 0 && ::fsync(dir_fd) == 0;
        ::close(dir_fd);
        return ok;
    }
    return true;
}

// Tops the tenant's tree up to `total` pre-made files of one byte each.
void fillTenant(const fs::path& tenant, int from, int total) {
    for (int i = from; i < total; ++i) {
        const fs::path folder =
            tenant / "uploads" / ("fill-" + std::to_string(i / kFilesPerFolder));
        if (i % kFilesPerFolder == 0) {
            fs::create_directories(folder);
        }
        const std::string file = (folder / ("f" + std::to_string(i))).string();
        const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0 || !writeAll(fd, "x") || ::close(fd) != 0) {
            std::fprintf(stderr, "cannot fill %s\n", file.c_str());
            std::exit(1);
        }
    }
}

void print(const char* what, int files, const Figures& f) {
    std::printf("%-28s %7d files  %8.0f /s  p50 %7.3f ms  p99 %7.3f ms\n", what, files,
                f.per_second, f.p50_ms, f.p99_ms);
}

}  // namespace

int main(int argc, char** argv) {
    const int puts = argc > 1 ? std::atoi(argv[1]) : kDefaultPuts;
    kq_test::DaemonProcess daemon;
    if (!daemon.start()) {
        std::fprintf(stderr, "daemon did not start:\n%s\n", daemon.output().c_str());
        return 1;
    }
    const fs::path tenant = fs::path(daemon.storageDir()) / "tenants" / "default";
    const std::string floor_dir = (tenant / "uploads").string();
    const std::string body(kBodyBytes, 'b');

    std::printf("PUT %zu bytes, one connection per request, %d per stage\n", kBodyBytes, puts);
    Figures empty_daemon;
    int filled = 0;
    for (const int files : kStages) {
        fillTenant(tenant, filled, files);
        filled = files;
        const auto put = [&](int i) {
            const std::string path =
                "/api/v1/storage/default/uploads/bench-" + std::to_string(i % kTargets) + ".bin";
            return kq_test::httpRequest(daemon.port(), "PUT", path, body).status == 201;
        };
        put(0);  // the tenant's first write after a change of tree: not part of the figures
        const Figures daemon_figures = measure(puts, put);
        const Figures synced =
            measure(puts, [&](int i) { return writeAndRename(floor_dir, i, body, /*sync=*/true); });
        const Figures unsynced = measure(
            puts, [&](int i) { return writeAndRename(floor_dir, i, body, /*sync=*/false); });
        if (files == 0) {
            empty_daemon = daemon_figures;
        }
        print("daemon PUT", files, daemon_figures);
        print("floor write+fsync+rename", files, synced);
        print("floor write+rename", files, unsynced);
        std::printf(
            "  ratio daemon / synced floor %.2f   daemon / daemon at 0 files %.2f   "
            "p99 daemon / floor %.2f\n",
            daemon_figures.per_second / synced.per_second,
            daemon_figures.per_second / empty_daemon.per_second,
            daemon_figures.p99_ms / synced.p99_ms);
    }
    return 0;
}
