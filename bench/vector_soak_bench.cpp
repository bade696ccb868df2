// Soak of vector storage against the started daemon: 20,000 reads and searches of namespaces
// that do not exist (each of another tenant), then 1,000 namespace create / add / delete cycles
// while two clients keep searching the namespace being cycled. Prints the daemon's open
// descriptors and resident memory at the start, after each phase and at the end; the run fails
// (exit 1) when either ends more than a small margin above its start.
//
//   cmake -S . -B build -DKQ_BUILD_BENCH=ON && cmake --build build --target vector_soak_bench
//   build/bench/vector_soak_bench [reads, default 20000] [cycles, default 1000]

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "kq_test/daemon_process.h"
#include "kq_test/http_client.h"
#include "vector_daemon.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

constexpr int kDimension = 16;
constexpr size_t kDescriptorMargin = 8;
constexpr long kResidentMarginKiB = 16 * 1024;
constexpr int kSearchClients = 2;

size_t descriptors(pid_t pid) {
    size_t count = 0;
    for ([[maybe_unused]] const auto& entry :
         fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
        ++count;
    }
    return count;
}

void print(const char* phase, pid_t pid) {
    std::printf("%-34s descriptors %5zu   resident %8ld KiB\n", phase, descriptors(pid),
                kq_test::residentKiB(pid));
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    const int reads = argc > 1 ? std::atoi(argv[1]) : 20000;
    const int cycles = argc > 2 ? std::atoi(argv[2]) : 1000;
    kq_test::DaemonProcess daemon;
    const std::string vectors = daemon.rootDir() + "/vectors";
    if (!startVectorDaemon(daemon, vectors, kDimension)) {
        return 1;
    }
    const int port = daemon.port();
    auto call = [&](const std::string& method, const std::string& path, const json& body) {
        return kq_test::httpRequest(port, method, path, body.is_null() ? "" : body.dump());
    };
    // The local embedder: no peer needed, so the figures are the daemon's own.
    if (call("PUT", "/api/v1/vector/config",
             json{{"enabled", true}, {"embedding", {{"type", 1}, {"dimension", kDimension}}}})
            .status != 200) {
        std::fprintf(stderr, "vector storage did not start\n");
        return 1;
    }
    const pid_t pid = daemon.pid();
    // Warm the paths once, so the start figures include what any first request allocates.
    call("GET", "/api/v1/vector/documents/warm/ns/x", nullptr);
    const size_t start_descriptors = descriptors(pid);
    const long start_resident = kq_test::residentKiB(pid);
    print("start", pid);

    for (int i = 0; i < reads; ++i) {
        const std::string tenant = "tenant" + std::to_string(i);
        if (i % 2 == 0) {
            call("GET", "/api/v1/vector/documents/" + tenant + "/ns/x", nullptr);
        } else {
            call("POST", "/api/v1/vector/search",
                 json{{"tenant_id", tenant}, {"namespace_id", "ns"}, {"query", "words"}});
        }
    }
    print("after reads of unknown namespaces", pid);

    std::atomic<bool> stop{false};
    std::vector<std::thread> searchers;
    for (int c = 0; c < kSearchClients; ++c) {
        searchers.emplace_back([&] {
            while (!stop) {
                kq_test::httpRequest(
                    port, "POST", "/api/v1/vector/search",
                    json{{"tenant_id", "soak"}, {"namespace_id", "cycled"}, {"query", "words"}}
                        .dump());
            }
        });
    }
    size_t failures = 0;
    for (int i = 0; i < cycles; ++i) {
        failures +=
            call("POST", "/api/v1/vector/namespaces/soak", json{{"id", "cycled"}}).status != 201;
        failures += call("POST", "/api/v1/vector/documents/soak/cycled",
                         json{{"documents", {{{"content", "some words " + std::to_string(i)}}}}})
                        .status != 201;
        failures += call("DELETE", "/api/v1/vector/namespaces/soak/cycled", nullptr).status != 200;
    }
    stop = true;
    for (auto& thread : searchers) {
        thread.join();
    }
    print("after create/delete cycles", pid);
    const size_t end_descriptors = descriptors(pid);
    const long end_resident = kq_test::residentKiB(pid);
    const bool database_left = fs::exists(vectors + "/soak_cycled.db");
    size_t databases = 0;
    for (const auto& entry : fs::directory_iterator(vectors)) {
        databases += entry.path().extension() == ".db";
    }
    std::printf("failed requests in the cycles: %zu; database files left: %zu\n", failures,
                databases);
    std::printf("descriptors %+ld, resident %+ld KiB\n",
                static_cast<long>(end_descriptors) - static_cast<long>(start_descriptors),
                end_resident - start_resident);
    const bool within = end_descriptors <= start_descriptors + kDescriptorMargin &&
                        end_resident <= start_resident + kResidentMarginKiB && failures == 0 &&
                        !database_left && databases == 0;
    daemon.stop();
    std::printf("%s\n", within ? "within margin" : "OUTSIDE MARGIN");
    return within ? 0 : 1;
}
