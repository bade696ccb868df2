// What starting programs costs the other work of a process with a large resident set (as the
// daemon's is): a tenant thread times a cheap step (a 256 KiB buffer made, touched and freed, as
// a small request's answer is) while starter threads start programs without pause, through
//   - runProgram (its supervisor started with posix_spawn),
//   - posix_spawn of the plain program and waitpid (the peer: what a start must cost no more than),
//   - fork of the whole process (how the supervisor was started before, for reference),
// and with nothing starting. Prints the tenant's median, 99th percentile and worst step, the
// starts made, and the ratio of runProgram's 99th percentile to posix_spawn's.
//
//   program_start_bench [RESIDENT_MIB [STARTERS [SECONDS]]]   (default 1024 32 3)

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/child_program.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// The tenant's step: a buffer above malloc's mmap threshold, so that it maps and unmaps memory
// as a request's larger answers do.
constexpr std::size_t kTenantBytes = 256 * 1024;
constexpr auto kTenantPause = std::chrono::milliseconds(1);
constexpr const char* kPlainProgram = "/bin/true";

enum class Starter { kNone, kRunProgram, kPosixSpawn, kFork };

const char* nameOf(Starter starter) {
    switch (starter) {
        case Starter::kNone:
            return "nothing starting";
        case Starter::kRunProgram:
            return "runProgram";
        case Starter::kPosixSpawn:
            return "posix_spawn";
        case Starter::kFork:
            return "fork";
    }
    return "";
}

void startOne(Starter starter) {
    switch (starter) {
        case Starter::kNone:
            return;
        case Starter::kRunProgram: {
            korvax::data::ProgramRun run;
            run.args = {kPlainProgram};
            run.output = korvax::data::ProgramOutput::kDiscarded;
            run.time_limit_seconds = 10;
            (void)korvax::data::runProgram(run);
            return;
        }
        case Starter::kPosixSpawn: {
            char* argv[] = {const_cast<char*>(kPlainProgram), nullptr};
            pid_t pid = -1;
            if (posix_spawn(&pid, kPlainProgram, nullptr, nullptr, argv, environ) == 0) {
                waitpid(pid, nullptr, 0);
            }
            return;
        }
        case Starter::kFork: {
            const pid_t pid = fork();
            if (pid == 0) {
                _exit(0);
            }
            if (pid > 0) {
                waitpid(pid, nullptr, 0);
            }
            return;
        }
    }
}

struct Figures {
    double p50_ms = 0;
    double p99_ms = 0;
    double worst_ms = 0;
    std::size_t steps = 0;
    std::size_t starts = 0;
};

Figures measure(Starter starter, int starters, int seconds) {
    std::atomic<bool> done{false};
    std::atomic<std::size_t> starts{0};
    std::vector<std::thread> threads;
    if (starter != Starter::kNone) {
        for (int i = 0; i < starters; ++i) {
            threads.emplace_back([&] {
                while (!done.load()) {
                    startOne(starter);
                    starts.fetch_add(1);
                }
            });
        }
    }
    std::vector<double> steps;
    const auto end = Clock::now() + std::chrono::seconds(seconds);
    while (Clock::now() < end) {
        const auto began = Clock::now();
        char* buffer = static_cast<char*>(std::malloc(kTenantBytes));
        std::memset(buffer, 1, kTenantBytes);
        asm volatile("" : : "r"(buffer) : "memory");  // the step is made, not optimised away
        std::free(buffer);
        steps.push_back(std::chrono::duration<double, std::milli>(Clock::now() - began).count());
        std::this_thread::sleep_for(kTenantPause);
    }
    done = true;
    for (std::thread& thread : threads) {
        thread.join();
    }
    std::sort(steps.begin(), steps.end());
    Figures figures;
    figures.steps = steps.size();
    figures.starts = starts.load();
    if (!steps.empty()) {
        figures.p50_ms = steps[steps.size() / 2];
        figures.p99_ms = steps[std::min(steps.size() - 1, steps.size() * 99 / 100)];
        figures.worst_ms = steps.back();
    }
    return figures;
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t resident_mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1024;
    const int starters = argc > 2 ? std::atoi(argv[2]) : 32;
    const int seconds = argc > 3 ? std::atoi(argv[3]) : 3;
    // The daemon's resident set: every page touched, so that a fork has page tables to copy.
    const std::size_t resident_bytes = resident_mib << 20;
    std::unique_ptr<char[]> resident(new char[resident_bytes]);
    std::memset(resident.get(), 7, resident_bytes);

    std::printf("resident %zu MiB, %d starters, %d s each, tenant step %zu KiB\n", resident_mib,
                starters, seconds, kTenantBytes / 1024);
    std::printf("%-18s %10s %10s %10s %8s %8s\n", "starting through", "p50 ms", "p99 ms",
                "worst ms", "steps", "starts");
    Figures runner;
    Figures spawned;
    for (Starter starter :
         {Starter::kNone, Starter::kPosixSpawn, Starter::kRunProgram, Starter::kFork}) {
        const Figures figures = measure(starter, starters, seconds);
        std::printf("%-18s %10.3f %10.3f %10.3f %8zu %8zu\n", nameOf(starter), figures.p50_ms,
                    figures.p99_ms, figures.worst_ms, figures.steps, figures.starts);
        if (starter == Starter::kRunProgram) {
            runner = figures;
        } else if (starter == Starter::kPosixSpawn) {
            spawned = figures;
        }
    }
    if (spawned.p99_ms > 0) {
        std::printf("tenant p99 under runProgram / under posix_spawn: %.2f\n",
                    runner.p99_ms / spawned.p99_ms);
    }
    return 0;
}
