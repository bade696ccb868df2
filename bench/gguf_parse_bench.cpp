// GGUF header parse time and peak memory against file size. A synthetic model header (a
// 256k-entry string vocabulary, its token types, a merges array and 1,000 tensors) is written
// once, then the file is extended sparsely to tens of GB; the reader reads only the header, so
// neither figure may grow with the size. Each parse runs in a fresh child process so that its
// peak resident memory is its own.
//
//   gguf_parse_bench [repetitions]      (default 20 per size)
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../tests/models/gguf_builder.h"
#include "models/gguf_parser.h"

extern char** environ;

namespace {

using korvax::pipeline::GGUFModelMetadata;
using korvax::pipeline::GGUFParser;
using namespace korvax::pipeline::testing;

constexpr int kVocabularyEntries = 256 * 1024;
constexpr int kMergeEntries = 250 * 1000;
constexpr int kTensorCount = 1000;
constexpr int kBlocks = 100;
constexpr uint64_t kGiB = 1ull << 30;

std::string syntheticHeader() {
    std::vector<std::string> tokens;
    tokens.reserve(kVocabularyEntries);
    std::string token_types;
    for (int i = 0; i < kVocabularyEntries; ++i) {
        tokens.push_back("token_" + std::to_string(i));
        token_types += korvax::pipeline::testing::u32(1);
    }
    std::vector<std::string> merges;
    for (int i = 0; i < kMergeEntries; ++i) {
        merges.push_back("t" + std::to_string(i) + " k" + std::to_string(i % 977));
    }
    GGUFBuilder b;
    b.text("general.architecture", "llama")
        .text("general.name", "bench-model")
        .uint32("llama.block_count", kBlocks)
        .uint32("llama.embedding_length", 4096)
        .uint32("llama.attention.head_count", 32)
        .uint32("llama.context_length", 8192)
        .entry("tokenizer.ggml.tokens", 9, stringArray(tokens))
        .entry("tokenizer.ggml.token_type", 9, garray(5, kVocabularyEntries, token_types))
        .entry("tokenizer.ggml.merges", 9, stringArray(merges));
    uint64_t offset = 0;
    for (int i = 0; i < kTensorCount; ++i) {
        const std::string name = "blk." + std::to_string(i % kBlocks) + ".w" + std::to_string(i);
        b.tensor(name, {4096, 4096}, 12, offset);
        offset += 9437184;
    }
    return b.bytes();
}

// Peak resident memory of this process image in KiB (VmHWM: unlike ru_maxrss, it does not
// carry over the peak of the process that started it).
long peakResidentKiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) {
            return std::atol(line.c_str() + 6);
        }
    }
    return 0;
}

// Child: one parse; its wall time in microseconds and its peak memory in KiB on standard output.
int parseOnce(const std::string& path) {
    const auto start = std::chrono::steady_clock::now();
    GGUFModelMetadata m;
    const bool ok = GGUFParser::parseMetadata(path, m);
    const auto end = std::chrono::steady_clock::now();
    std::printf("%lld %ld\n",
                static_cast<long long>(
                    std::chrono::duration_cast<std::chrono::microseconds>(end - start).count()),
                peakResidentKiB());
    return ok && m.tensors.size() == kTensorCount && m.vocab_size == kVocabularyEntries ? 0 : 1;
}

struct ChildRun {
    long long micros = -1;
    long peak_kib = 0;
};

ChildRun runChild(const char* self, const std::string& path) {
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) {
        return {};
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
    char parse_flag[] = "--parse";
    std::vector<char> path_arg(path.begin(), path.end());
    path_arg.push_back('\0');
    char* child_argv[] = {const_cast<char*>(self), parse_flag, path_arg.data(), nullptr};
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, self, &actions, nullptr, child_argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        ::close(pipe_fds[0]);
        ::close(pipe_fds[1]);
        return {};
    }
    ::close(pipe_fds[1]);
    std::string out;
    char buffer[64];
    ssize_t got;
    while ((got = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0) {
        out.append(buffer, static_cast<size_t>(got));
    }
    ::close(pipe_fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ChildRun run;
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0 &&
        std::sscanf(out.c_str(), "%lld %ld", &run.micros, &run.peak_kib) != 2) {
        run.micros = -1;
    }
    return run;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "--parse") {
        return parseOnce(argv[2]);
    }
    const int repetitions = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
    const std::string dir =
        (std::filesystem::temp_directory_path() / ("kq-gguf-bench-" + std::to_string(::getpid())))
            .string();
    std::filesystem::create_directories(dir);
    const std::string path = dir + "/bench.gguf";
    const std::string header = syntheticHeader();
    std::ofstream(path, std::ios::binary | std::ios::trunc) << header;
    std::printf("header %zu bytes (%d-entry vocabulary, %d merges, %d tensors); %d runs per size\n",
                header.size(), kVocabularyEntries, kMergeEntries, kTensorCount, repetitions);
    std::printf("%14s %14s %14s %14s\n", "file size", "median ms", "max ms", "peak RSS KiB");

    const std::vector<uint64_t> sizes = {0, 1 * kGiB, 16 * kGiB, 64 * kGiB};
    int failures = 0;
    for (uint64_t size : sizes) {
        const uint64_t file_size = std::max<uint64_t>(size, header.size());
        std::filesystem::resize_file(path, file_size);  // sparse: no blocks written
        std::vector<long long> times;
        long peak = 0;
        for (int i = 0; i < repetitions; ++i) {
            const ChildRun run = runChild(argv[0], path);
            if (run.micros < 0) {
                ++failures;
                continue;
            }
            times.push_back(run.micros);
            peak = std::max(peak, run.peak_kib);
        }
        std::sort(times.begin(), times.end());
        const double median = times.empty() ? 0 : times[times.size() / 2] / 1000.0;
        const double worst = times.empty() ? 0 : times.back() / 1000.0;
        std::printf("%14llu %14.2f %14.2f %14ld\n", static_cast<unsigned long long>(file_size),
                    median, worst, peak);
    }
    std::filesystem::remove_all(dir);
    if (failures > 0) {
        std::fprintf(stderr, "%d parses failed\n", failures);
        return 1;
    }
    return 0;
}
