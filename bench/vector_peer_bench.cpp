// The daemon's vector search (the SQLite backend with its in-memory index) on N random
// documents of dimension 768, top 10: latency per query (p50, p99) with 1 and with the default
// number of search threads, the rate (and p50, p99) of 4 concurrent clients against 1, and the
// first search (which loads the index). Writes the vectors and queries as raw float32 files and its
// top-10 ids per query, so bench/vector_search_peers.py can run numpy and sqlite-vec on the same
// data and check recall. Run through bench/vector_search_peers.sh.
//
//   vector_peer_bench <documents> <folder>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "vector/sqlite_vector_backend.h"
#include "vector/vector_limits.h"

namespace {

using korvax::data::SQLiteVectorBackend;
using korvax::data::VectorDocument;
using Clock = std::chrono::steady_clock;

constexpr size_t kDimension = 768;
constexpr int kQueries = 50;
constexpr int kTopK = 10;
constexpr size_t kInsertBatch = 2000;
constexpr int kClients = 4;
constexpr int kLoadRounds = 5;            // alternating rounds of 1 and of kClients clients
constexpr int kDefaultSearchThreads = 4;  // the configuration's default

double millisSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double percentile(std::vector<double> values, double p) {
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, static_cast<size_t>(p * values.size()))];
}

void writeFloats(const std::string& path, const std::vector<float>& values) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(values.data()),
               static_cast<std::streamsize>(values.size() * sizeof(float)));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: vector_peer_bench <documents> <folder>\n");
        return 2;
    }
    const size_t count = std::strtoul(argv[1], nullptr, 10);
    const std::filesystem::path dir = argv[2];
    std::filesystem::create_directories(dir);
    std::mt19937 rng(42);
    std::normal_distribution<float> normal;
    std::vector<float> vectors(count * kDimension);
    for (float& x : vectors) {
        x = normal(rng);
    }
    std::vector<float> queries(kQueries * kDimension);
    for (float& x : queries) {
        x = normal(rng);
    }
    writeFloats((dir / "vectors.f32").string(), vectors);
    writeFloats((dir / "queries.f32").string(), queries);

    const std::string db = (dir / "ours.db").string();
    std::filesystem::remove(db);
    {
        SQLiteVectorBackend backend;
        backend.initialize("bench", "ns", db, kDimension);
        for (size_t at = 0; at < count; at += kInsertBatch) {
            std::vector<VectorDocument> batch;
            for (size_t i = at; i < std::min(count, at + kInsertBatch); ++i) {
                VectorDocument doc;
                doc.id = "d" + std::to_string(i);
                doc.content = "chunk " + std::to_string(i);
                doc.embedding.assign(vectors.begin() + i * kDimension,
                                     vectors.begin() + (i + 1) * kDimension);
                batch.push_back(std::move(doc));
            }
            backend.add(batch);
        }
    }
    SQLiteVectorBackend backend;  // a fresh open, as after a restart
    backend.initialize("bench", "ns", db, kDimension);
    auto query = [&](int q) {
        return std::vector<float>(queries.begin() + q * kDimension,
                                  queries.begin() + (q + 1) * kDimension);
    };
    const auto load_start = Clock::now();
    backend.search(query(0), kTopK, -1.0f, {});
    const double first_ms = millisSince(load_start);

    std::ofstream ids(dir / "ours_ids.txt");
    std::printf("{\"documents\": %zu, \"first_search_ms\": %.2f", count, first_ms);
    for (int threads : {1, kDefaultSearchThreads}) {
        backend.setSearchThreads(threads);
        std::vector<double> times;
        for (int round = 0; round < 2; ++round) {
            for (int q = 0; q < kQueries; ++q) {
                const auto start = Clock::now();
                const auto hits = backend.search(query(q), kTopK, -1.0f, {});
                times.push_back(millisSince(start));
                if (round == 0 && threads == 1) {
                    for (const auto& hit : hits) {
                        ids << hit.document.id.substr(1) << ' ';
                    }
                    ids << '\n';
                }
            }
        }
        std::printf(", \"threads_%d\": {\"p50_ms\": %.3f, \"p99_ms\": %.3f, \"mean_ms\": %.3f}",
                    threads, percentile(times, 0.50), percentile(times, 0.99), [&] {
                        double sum = 0;
                        for (double t : times)
                            sum += t;
                        return sum / times.size();
                    }());
    }
    // Rate of kClients clients at once against one, each search through the backend as the
    // daemon's search route calls it; with each search's latency. The two loads alternate over
    // kLoadRounds rounds (the machine may be shared): the medians of the rates and of each
    // round's ratio, the p50 and p99 over every round's searches.
    struct Round {
        double rate;
        std::vector<double> times;
    };
    auto load = [&](int clients) {
        std::vector<std::vector<double>> times(clients);
        const auto start = Clock::now();
        std::vector<std::thread> workers;
        for (int c = 0; c < clients; ++c) {
            workers.emplace_back([&, c] {
                for (int q = 0; q < kQueries; ++q) {
                    const auto begin = Clock::now();
                    backend.search(query((q + c) % kQueries), kTopK, -1.0f, {});
                    times[c].push_back(millisSince(begin));
                }
            });
        }
        for (auto& worker : workers) {
            worker.join();
        }
        Round round{clients * kQueries / (millisSince(start) / 1000.0), {}};
        for (const auto& client : times) {
            round.times.insert(round.times.end(), client.begin(), client.end());
        }
        return round;
    };
    auto compare = [&](const char* suffix) {
        std::vector<double> one_rates, many_rates, ratios, one_times, many_times;
        load(kClients);  // warm-up: the clients' threads and the pass threads once
        for (int round = 0; round < kLoadRounds; ++round) {
            const Round one = load(1);
            const Round many = load(kClients);
            one_rates.push_back(one.rate);
            many_rates.push_back(many.rate);
            ratios.push_back(many.rate / one.rate);
            one_times.insert(one_times.end(), one.times.begin(), one.times.end());
            many_times.insert(many_times.end(), many.times.begin(), many.times.end());
        }
        std::printf(", \"clients_1%s\": {\"rate\": %.1f, \"p50_ms\": %.3f, \"p99_ms\": %.3f}",
                    suffix, percentile(one_rates, 0.5), percentile(one_times, 0.5),
                    percentile(one_times, 0.99));
        std::printf(
            ", \"clients_%d%s\": {\"rate\": %.1f, \"p50_ms\": %.3f, \"p99_ms\": %.3f, "
            "\"ratio\": %.3f}",
            kClients, suffix, percentile(many_rates, 0.5), percentile(many_times, 0.5),
            percentile(many_times, 0.99), percentile(ratios, 0.5));
    };
    backend.setSearchThreads(kDefaultSearchThreads);
    compare("");
    // The same with one thread per search: what sharing the passes alone gives.
    backend.setSearchThreads(1);
    compare("_thread_1");
    std::printf("}\n");
    return 0;
}
