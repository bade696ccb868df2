// Resident memory of searched vector namespaces in the started daemon: 80 namespaces of 1,000
// documents of 1,024 values (written in process beforehand, with their records), then one
// search of each of the first 64 (every open namespace holds its search index), then rounds of
// searches cycling all 80 through the 64 open ones from 8 clients. Prints the daemon's resident
// memory after each step, the figure per searched namespace, and the index bytes the data
// needs (4 x dimension per document).
//
//   cmake -S . -B build -DKQ_BUILD_BENCH=ON && cmake --build build --target vector_memory_bench
//   build/bench/vector_memory_bench [rounds, default 8] [daemon binary, default the built one]

#include <atomic>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "kq_test/daemon_process.h"
#include "kq_test/http_client.h"
#include "vector/vector_storage.h"
#include "vector_daemon.h"

namespace {

using json = nlohmann::json;
using korvax::data::VectorAddRequest;
using korvax::data::VectorStorageConfig;
using korvax::data::VectorStorageService;

constexpr int kDimension = 1024;
constexpr int kDocuments = 1000;
constexpr int kNamespaces = 80;
constexpr int kOpenNamespaces = 64;  // the daemon's cache of open namespaces
constexpr int kClients = 8;

VectorStorageConfig settings(const std::string& path) {
    VectorStorageConfig config;
    config.enabled = true;
    config.storage_path = path;
    config.embedding.type = 1;  // the local embedder: no peer, the figures are the daemon's own
    config.embedding.dimension = kDimension;
    return config;
}

std::string name(int n) {
    return "ns" + std::to_string(n);
}

// Searches the namespaces [first, first + count) once each, spread over kClients clients.
void searchEach(int port, int first, int count) {
    std::atomic<int> next{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
        clients.emplace_back([&] {
            std::vector<float> query(kDimension, 0.5f);
            for (int i = next++; i < count; i = next++) {
                const json body{{"tenant_id", "bench"},
                                {"namespace_id", name((first + i) % kNamespaces)},
                                {"query_embedding", query},
                                {"top_k", 5},
                                {"include_embedding", false}};
                const auto reply =
                    kq_test::httpRequest(port, "POST", "/api/v1/vector/search", body.dump());
                if (reply.status != 200 ||
                    reply.body.find("\"success\":true") == std::string::npos) {
                    std::fprintf(stderr, "search failed: %d %s\n", reply.status,
                                 reply.body.substr(0, 200).c_str());
                }
            }
        });
    }
    for (auto& client : clients) {
        client.join();
    }
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 8;
    kq_test::DaemonProcess daemon;
    if (argc > 2) {
        daemon.setBinary(argv[2]);
    }
    const std::string vectors = daemon.rootDir() + "/vectors";
    {
        VectorStorageService writer;
        if (!writer.initialize(settings(vectors))) {
            std::fprintf(stderr, "cannot write the namespaces\n");
            return 1;
        }
        std::mt19937 random(7);
        std::uniform_real_distribution<float> value(-1.0f, 1.0f);
        for (int n = 0; n < kNamespaces; ++n) {
            VectorAddRequest add;
            add.tenant_id = "bench";
            add.namespace_id = name(n);
            add.generate_embeddings = false;
            add.documents.resize(kDocuments);
            for (int d = 0; d < kDocuments; ++d) {
                add.documents[d].id = "d" + std::to_string(d);
                add.documents[d].embedding.resize(kDimension);
                for (float& x : add.documents[d].embedding) {
                    x = value(random);
                }
            }
            if (!writer.addDocuments(add).success) {
                std::fprintf(stderr, "cannot add to %s\n", name(n).c_str());
                return 1;
            }
        }
        writer.shutdown();
    }
    if (!startVectorDaemon(daemon, vectors, kDimension)) {
        return 1;
    }
    const int port = daemon.port();
    const pid_t pid = daemon.pid();
    // Warm the request paths (searches of an unknown namespace open nothing), so the start
    // figure includes what any first request allocates.
    for (int i = 0; i < kClients; ++i) {
        kq_test::httpRequest(port, "POST", "/api/v1/vector/search",
                             json{{"tenant_id", "bench"},
                                  {"namespace_id", "none"},
                                  {"query_embedding", std::vector<float>(kDimension, 0.5f)}}
                                 .dump());
    }
    const long start = kq_test::residentKiB(pid);
    std::printf("%-44s resident %8ld KiB\n", "start (warm)", start);

    searchEach(port, 0, kOpenNamespaces);
    const long open = kq_test::residentKiB(pid);
    const double index_kib = kDocuments * (4.0 * kDimension) / 1024.0;
    std::printf("%-44s resident %8ld KiB\n", "64 namespaces searched", open);
    std::printf("per searched namespace: %.0f KiB (its embeddings: %.0f KiB)\n",
                static_cast<double>(open - start) / kOpenNamespaces, index_kib);
    for (int round = 1; round <= rounds; ++round) {
        searchEach(port, round * 17, kNamespaces);
        std::printf("cycling 80 through 64, round %-2d             resident %8ld KiB\n", round,
                    kq_test::residentKiB(pid));
    }
    daemon.stop();
    return 0;
}
