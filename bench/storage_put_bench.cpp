// PUT of a 4 KiB file through the started daemon (one connection at a time, as one client
// uploading) with 0, 1,000, 10,000 and 100,000 files already in the tenant, beside the floor the
// filesystem sets for the same work in the same tree: write a temporary file, rename it over the
// target, with and without flushing file and folder (the daemon flushes both). Daemon and floors
// run in alternating rounds, so each sees the same state of the disk (ext4 gets slower at making
// files while many were removed lately). Prints requests/s, p50 and p99 of each, the ratios
// daemon / floor with flushing and daemon(N) / daemon(0), and, as the part of a PUT that is no
// storage work, the same PUT refused for an unknown tenant, and, as the PUT without its HTTP
// exchange, the same write through a storage service in this process (its own tree on the same
// disk), and, as the least any server answering one request per connection adds, the flushed
// floor behind a bare server of this process (one thread accepts, reads the request, writes,
// answers and closes). Then the same with 4 connections at once (each writing its own files) beside
// 4 threads doing the flushed floor.
//
//   cmake -S . -B build -DKQ_BUILD_BENCH=ON && cmake --build build --target storage_put_bench
//   build/bench/storage_put_bench [PUTS_PER_STAGE]   (default 400)
//
// A benchmark, not a test: CI does not run it. The daemon's storage lies in the system's
// temporary folder (or $TMPDIR), the floor's files in the same tenant folder.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kq_test/daemon_process.h"
#include "kq_test/http_client.h"
#include "storage/storage_service.h"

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

// Rounds per stage: daemon, flushed floor and unflushed floor take turns this many times.
constexpr int kRounds = 8;
// Connections (and floor threads) of the concurrent line.
constexpr int kConcurrency = 4;

struct Figures {
    double per_second = 0;
    double p50_ms = 0;
    double p99_ms = 0;
};

// Latencies and busy time of one kind of operation, gathered over several rounds.
struct Samples {
    std::vector<double> ms;
    double seconds = 0;
    int operations = 0;

    Figures figures() {
        std::sort(ms.begin(), ms.end());
        Figures f;
        f.per_second = operations / seconds;
        f.p50_ms = ms[ms.size() / 2];
        f.p99_ms = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
        return f;
    }
};

// Runs `count` operations (numbered from `first`) on each of `threads` threads at once; adds each
// latency and the round's wall time to *samples.
void measure(int first, int count, int threads, const std::function<bool(int, int)>& once,
             Samples* samples) {
    std::vector<std::vector<double>> latencies(static_cast<size_t>(threads));
    const auto start = Clock::now();
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            for (int i = first; i < first + count; ++i) {
                const auto t0 = Clock::now();
                if (!once(t, i)) {
                    std::fprintf(stderr, "operation %d failed\n", i);
                    std::exit(1);
                }
                latencies[static_cast<size_t>(t)].push_back(
                    std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
            }
        });
    }
    for (auto& worker : workers) {
        worker.join();
    }
    samples->seconds += std::chrono::duration<double>(Clock::now() - start).count();
    samples->operations += count * threads;
    for (const auto& some : latencies) {
        samples->ms.insert(samples->ms.end(), some.begin(), some.end());
    }
}

bool writeAll(int fd, const std::string& data) {
    return ::write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size());
}

// The floor: a temporary file written and renamed over the target, flushed like the daemon's.
// Each thread has its own temporary file and targets.
bool writeAndRename(const std::string& dir, int thread, int i, const std::string& body, bool sync) {
    const std::string prefix = dir + "/floor-" + std::to_string(thread);
    const std::string temp = prefix + ".tmp";
    const std::string target = prefix + "-" + std::to_string(i % kTargets) + ".bin";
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
    std::printf("%-30s %7d files  %8.0f /s  p50 %7.3f ms  p99 %7.3f ms\n", what, files,
                f.per_second, f.p50_ms, f.p99_ms);
}

// A storage service of this process on its own tree beside the daemon's, for the write without
// the HTTP exchange. Its start-up and shutdown lines stay out of the table.
class InProcessStorage {
  public:
    explicit InProcessStorage(const fs::path& base) : base_(base) {
        korvax::data::StorageServiceConfig config;
        config.base_path = base.string();
        std::streambuf* saved = std::cout.rdbuf(nullptr);
        service_ = std::make_unique<korvax::data::StorageService>();
        ok_ = service_->initialize(config);
        std::cout.rdbuf(saved);
    }
    ~InProcessStorage() {
        std::streambuf* saved = std::cout.rdbuf(nullptr);
        service_.reset();
        std::cout.rdbuf(saved);
        std::error_code ignored;
        fs::remove_all(base_, ignored);
    }
    InProcessStorage(const InProcessStorage&) = delete;
    InProcessStorage& operator=(const InProcessStorage&) = delete;

    bool ok() const { return ok_; }
    bool write(const std::string& path, const std::string& data) {
        korvax::data::StorageWriteRequest request;
        request.tenant_id = "default";
        request.path = path;
        request.data = data;
        return service_->write(request).success;
    }

  private:
    fs::path base_;
    std::unique_ptr<korvax::data::StorageService> service_;
    bool ok_ = false;
};

// The flushed floor behind the least an HTTP server does for one request per connection: one
// thread accepts, reads the request whole, writes its body the floor's way, answers 201 and
// closes. No parsing beyond finding the end of the body.
class BareServer {
  public:
    explicit BareServer(std::string dir) : dir_(std::move(dir)) {}
    ~BareServer() {
        if (listener_ >= 0) {
            ::shutdown(listener_, SHUT_RDWR);  // wakes the accept
        }
        if (thread_.joinable()) {
            thread_.join();
        }
        if (listener_ >= 0) {
            ::close(listener_);
        }
    }
    BareServer(const BareServer&) = delete;
    BareServer& operator=(const BareServer&) = delete;

    // Listens on a free loopback port; false when it cannot.
    bool start() {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (listener_ < 0 ||
            ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener_, SOMAXCONN) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            return false;
        }
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve(); });
        return true;
    }
    int port() const { return port_; }

  private:
    void serve() {
        for (int i = 0;; ++i) {
            const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) {
                return;  // shut down
            }
            const std::string body = readBody(client);
            const bool stored = writeAndRename(dir_, kBareServerThread, i, body, /*sync=*/true);
            const std::string answer = stored ? "HTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n"
                                              : "HTTP/1.1 500 Error\r\nContent-Length: 0\r\n\r\n";
            ::send(client, answer.data(), answer.size(), MSG_NOSIGNAL);
            ::close(client);
        }
    }

    // The body after the head, Content-Length bytes of it (what the client sends).
    static std::string readBody(int client) {
        std::string request;
        char buffer[8192];
        size_t end_of_head = std::string::npos;
        size_t wanted = 0;
        for (;;) {
            const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
            if (n <= 0) {
                return "";
            }
            request.append(buffer, static_cast<size_t>(n));
            if (end_of_head == std::string::npos) {
                end_of_head = request.find("\r\n\r\n");
                if (end_of_head == std::string::npos) {
                    continue;
                }
                const size_t field = request.find("Content-Length: ");
                wanted = field < end_of_head
                             ? std::strtoul(request.c_str() + field + 16, nullptr, 10)
                             : 0;
            }
            if (request.size() >= end_of_head + 4 + wanted) {
                return request.substr(end_of_head + 4, wanted);
            }
        }
    }

    // Its files apart from the floor threads' own.
    static constexpr int kBareServerThread = 99;
    std::string dir_;
    int listener_ = -1;
    int port_ = 0;
    std::thread thread_;
};

}  // namespace

int main(int argc, char** argv) {
    const int puts = argc > 1 ? std::atoi(argv[1]) : kDefaultPuts;
    const int per_round = std::max(1, puts / kRounds);
    kq_test::DaemonProcess daemon;
    if (!daemon.start()) {
        std::fprintf(stderr, "daemon did not start:\n%s\n", daemon.output().c_str());
        return 1;
    }
    const fs::path tenant = fs::path(daemon.storageDir()) / "tenants" / "default";
    const std::string floor_dir = (tenant / "uploads").string();
    const std::string body(kBodyBytes, 'b');
    InProcessStorage in_process(fs::path(daemon.storageDir()).parent_path() / "in-process");
    if (!in_process.ok()) {
        std::fprintf(stderr, "the in-process storage service did not start\n");
        return 1;
    }
    BareServer bare_server(floor_dir);
    if (!bare_server.start()) {
        std::fprintf(stderr, "the bare server did not start\n");
        return 1;
    }
    const auto put = [&](int thread, int i) {
        const std::string path = "/api/v1/storage/default/uploads/bench-" + std::to_string(thread) +
                                 "-" + std::to_string(i % kTargets) + ".bin";
        return kq_test::httpRequest(daemon.port(), "PUT", path, body).status == 201;
    };
    const auto synced = [&](int thread, int i) {
        return writeAndRename(floor_dir, thread, i, body, /*sync=*/true);
    };
    const auto unsynced = [&](int thread, int i) {
        return writeAndRename(floor_dir, thread, i, body, /*sync=*/false);
    };

    std::printf(
        "PUT %zu bytes, one connection per request, %d per stage in %d alternating rounds\n",
        kBodyBytes, per_round * kRounds, kRounds);
    Figures empty_daemon;
    int filled = 0;
    for (const int files : kStages) {
        fillTenant(tenant, filled, files);
        filled = files;
        put(0, 0);  // the tenant's first write after a change of tree: not part of the figures
        Samples daemon_samples;
        Samples synced_samples;
        Samples unsynced_samples;
        Samples refused_samples;
        Samples in_process_samples;
        Samples bare_samples;
        for (int round = 0; round < kRounds; ++round) {
            const int first = round * per_round;
            measure(first, per_round, 1, put, &daemon_samples);
            measure(first, per_round, 1, synced, &synced_samples);
            measure(first, per_round, 1, unsynced, &unsynced_samples);
            if (files == 0) {
                measure(
                    first, per_round, 1,
                    [&](int, int) {
                        return kq_test::httpRequest(daemon.port(), "PUT",
                                                    "/api/v1/storage/nobody/uploads/x.bin", body)
                                   .status == 400;
                    },
                    &refused_samples);
                measure(
                    first, per_round, 1,
                    [&](int, int i) {
                        return in_process.write(
                            "uploads/bench-" + std::to_string(i % kTargets) + ".bin", body);
                    },
                    &in_process_samples);
                measure(
                    first, per_round, 1,
                    [&](int, int) {
                        return kq_test::httpRequest(bare_server.port(), "PUT", "/", body).status ==
                               201;
                    },
                    &bare_samples);
            }
        }
        const Figures daemon_figures = daemon_samples.figures();
        const Figures synced_figures = synced_samples.figures();
        if (files == 0) {
            empty_daemon = daemon_figures;
        }
        print("daemon PUT", files, daemon_figures);
        print("floor write+fsync+rename", files, synced_figures);
        print("floor write+rename", files, unsynced_samples.figures());
        if (files == 0) {
            const Figures refused = refused_samples.figures();
            const Figures in_process_figures = in_process_samples.figures();
            print("daemon PUT refused (no storage)", files, refused);
            print("service write (no HTTP)", files, in_process_figures);
            const Figures bare = bare_samples.figures();
            print("floor behind a bare server", files, bare);
            // What neither the storage work nor the bare exchange explains: the hand-offs between
            // client, daemon threads and disk waits when a request also waits for the disk.
            std::printf(
                "  ratio service / synced floor %.2f   bare server / synced floor %.2f   "
                "p50 daemon - service - refused %.3f ms\n",
                in_process_figures.per_second / synced_figures.per_second,
                bare.per_second / synced_figures.per_second,
                daemon_figures.p50_ms - in_process_figures.p50_ms - refused.p50_ms);
        }
        std::printf(
            "  ratio daemon / synced floor %.2f   daemon / daemon at 0 files %.2f   "
            "p99 daemon / floor %.2f\n",
            daemon_figures.per_second / synced_figures.per_second,
            daemon_figures.per_second / empty_daemon.per_second,
            daemon_figures.p99_ms / synced_figures.p99_ms);
    }

    // Writes of different files at once: each flushes its own file, none waits for another's.
    Samples daemon_samples;
    Samples synced_samples;
    for (int round = 0; round < kRounds; ++round) {
        const int first = round * per_round;
        measure(first, per_round, kConcurrency, put, &daemon_samples);
        measure(first, per_round, kConcurrency, synced, &synced_samples);
    }
    const Figures daemon_figures = daemon_samples.figures();
    const Figures synced_figures = synced_samples.figures();
    std::printf("%d at once, %d files in the tenant\n", kConcurrency, filled);
    print("daemon PUT", filled, daemon_figures);
    print("floor write+fsync+rename", filled, synced_figures);
    std::printf(
        "  ratio daemon / synced floor %.2f   daemon %d at once / daemon 1 at 0 files %.2f   "
        "p99 daemon / floor %.2f\n",
        daemon_figures.per_second / synced_figures.per_second, kConcurrency,
        daemon_figures.per_second / empty_daemon.per_second,
        daemon_figures.p99_ms / synced_figures.p99_ms);
    return 0;
}
