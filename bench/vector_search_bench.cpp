// Similarity search over 1k, 10k and 100k documents of dimension 768 in the SQLite and in-memory
// vector backends, top_k 10 and 500: latency per search and peak memory, next to two floors on the
// same vectors: reading every embedding from SQLite, and a plain dot-product scan in memory.
//
//   cmake -S . -B build -DKQ_BUILD_BENCH=ON && cmake --build build --target vector_search_bench
//   build/bench/vector_search_bench [max documents, default 100000]
//
// Each figure is measured in a child process of its own, so its peak memory (the child's maximum
// resident set) belongs to that case alone. Files go under $KQ_BENCH_DIR or the temporary
// directory.

#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "vector/memory_vector_backend.h"
#include "vector/sqlite_vector_backend.h"
#include "vector/vector_similarity.h"

namespace {

using korvax::data::MemoryVectorBackend;
using korvax::data::SQLiteVectorBackend;
using korvax::data::VectorDocument;

constexpr int kDimension = 768;
constexpr int kQueries = 5;
constexpr int kInsertBatch = 1000;

std::vector<float> randomVector(std::mt19937& rng) {
    std::normal_distribution<float> normal;
    std::vector<float> v(kDimension);
    for (float& x : v) {
        x = normal(rng);
    }
    return v;
}

std::vector<VectorDocument> documents(int count) {
    std::mt19937 rng(42);
    std::vector<VectorDocument> docs(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        docs[i].id = "doc-" + std::to_string(i);
        docs[i].content = "chunk of text number " + std::to_string(i);
        docs[i].source = "bench";
        docs[i].metadata = {{"i", std::to_string(i % 10)}};
        docs[i].embedding = randomVector(rng);
    }
    return docs;
}

template <typename Backend>
void fill(Backend& backend, const std::vector<VectorDocument>& docs) {
    for (size_t at = 0; at < docs.size(); at += kInsertBatch) {
        const size_t end = std::min(docs.size(), at + kInsertBatch);
        backend.add(std::vector<VectorDocument>(docs.begin() + at, docs.begin() + end));
    }
}

// Runs `measure` in a child; prints its mean milliseconds per query and the child's peak memory.
void report(const std::string& name, const std::function<double()>& measure) {
    std::fflush(stdout);
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) {
        return;
    }
    const pid_t child = fork();
    if (child == 0) {
        close(pipe_fds[0]);
        const double ms = measure();
        (void)!write(pipe_fds[1], &ms, sizeof ms);
        _exit(0);
    }
    close(pipe_fds[1]);
    double ms = -1;
    (void)!read(pipe_fds[0], &ms, sizeof ms);
    close(pipe_fds[0]);
    int status = 0;
    rusage usage{};
    wait4(child, &status, 0, &usage);
    std::printf("%-46s %10.2f ms/query %10.1f MiB peak\n", name.c_str(), ms,
                usage.ru_maxrss / 1024.0);
}

double timeQueries(const std::function<void(const std::vector<float>&)>& query) {
    std::mt19937 rng(7);
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kQueries; ++i) {
        query(randomVector(rng));
    }
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
               .count() /
           kQueries;
}

}  // namespace

int main(int argc, char** argv) {
    const int max_docs = argc > 1 ? std::atoi(argv[1]) : 100000;
    const char* root = std::getenv("KQ_BENCH_DIR");
    const std::filesystem::path dir =
        std::filesystem::path(root ? root : std::filesystem::temp_directory_path().string()) /
        ("kq-vector-bench-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    for (int count = 1000; count <= max_docs; count *= 10) {
        const std::string db = (dir / ("bench_" + std::to_string(count) + ".db")).string();
        // Filled in a child too, so no child inherits the documents' memory from this process.
        report("(fill sqlite file) " + std::to_string(count), [&] {
            SQLiteVectorBackend backend;
            backend.initialize("bench", "ns", db, kDimension);
            fill(backend, documents(count));
            return 0.0;
        });
        const std::string n = std::to_string(count);
        for (int top_k : {10, 500}) {
            const std::string k = " top_k " + std::to_string(top_k);
            report("sqlite   " + n + k, [&] {
                SQLiteVectorBackend backend;
                backend.initialize("bench", "ns", db, kDimension);
                return timeQueries([&](const auto& q) { backend.search(q, top_k, -1.0f, {}); });
            });
            report("memory   " + n + k, [&] {
                MemoryVectorBackend backend;
                backend.initialize("bench", "ns", "", kDimension);
                fill(backend, documents(count));
                return timeQueries([&](const auto& q) { backend.search(q, top_k, -1.0f, {}); });
            });
        }
        report("floor: read embeddings from sqlite " + n, [&] {
            sqlite3* handle = nullptr;
            sqlite3_open(db.c_str(), &handle);
            const double ms = timeQueries([&](const auto&) {
                sqlite3_stmt* stmt = nullptr;
                sqlite3_prepare_v2(handle, "SELECT embedding FROM vectors", -1, &stmt, nullptr);
                size_t bytes = 0;
                while (sqlite3_step(stmt) == SQLITE_ROW) {
                    bytes += static_cast<size_t>(sqlite3_column_bytes(stmt, 0));
                }
                sqlite3_finalize(stmt);
                if (bytes == 0) {
                    std::abort();
                }
            });
            sqlite3_close(handle);
            return ms;
        });
        report("floor: dot products in memory " + n, [&] {
            const auto docs = documents(count);
            return timeQueries([&](const auto& q) {
                float best = -2.0f;
                for (const auto& doc : docs) {
                    best = std::max(best, korvax::data::cosineSimilarity(q, doc.embedding));
                }
                if (best < -1.5f) {
                    std::abort();
                }
            });
        });
    }
    std::filesystem::remove_all(dir);
    return 0;
}
