// Requests through the daemon's whole route table, in this process, against a daemon with every
// service on (storage, NFS, agent storage, vector storage with the local embedder, science with
// a stand-in provider that answers deeply nested JSON). A route that parses outside JSON without
// the nesting limit, walks it recursively or holds memory out of proportion is found here.
//
// One input holds up to kMaxRequests requests, separated by kRecordSeparator; each request is
//   METHOD_BYTE ROUTE_BYTE PATH_SUFFIX "\n" (HEADER_LINE "\n")* "\n" BODY
// The method and the route are picked from the lists below by the two bytes; the suffix follows
// the route's path; header lines ("Name: value") go out as given, except the ones that frame the
// request (the harness sends Content-Length itself). A header line "@repeat N" makes the body a
// template: split at its \x01 bytes, every second piece is sent N times, so a small input can
// stand for a deeply nested or very large body (at most kMaxBodyBytes). Several requests in one
// input let a seed store a file and then read it through another route. The daemon keeps its
// state across inputs.
//
// Nothing leaves the machine: PATH is an empty folder (no docker, git or pkill), science
// requests go to the stand-in on 127.0.0.1, and every other transfer to a closed local proxy.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "daemon/daemon_config.h"
#include "daemon/data_daemon.h"
#include "kq_test/loopback_port.h"

namespace {

using korvax::data::ZaveVozava;
using korvax::data::ZaveVozavaConfig;

// Inputs stay small (libFuzzer mutates them quickly); "@repeat" makes the large bodies.
constexpr std::size_t kMaxInputBytes = 64 * 1024;
// A body made by "@repeat": room for one just over the JSON body limit.
constexpr std::size_t kMaxBodyBytes = 5 * 1024 * 1024;
constexpr const char* kRepeatDirective = "@repeat ";
constexpr char kRepeatMark = '\x01';
constexpr int kMaxRequests = 4;
constexpr const char kRecordSeparator[] = "\n--kq-next-request--\n";
// Nesting of the stand-in science provider's every reply: far beyond the parse limit.
constexpr int kProviderReplyNesting = 100000;
// A reply that takes longer than this is a hang, which libFuzzer's own -timeout reports first.
constexpr int kReplyTimeoutSeconds = 60;

const char* const kMethods[] = {"GET", "POST", "PUT", "DELETE", "HEAD", "OPTIONS", "PATCH"};

// Paths of the route table, with ids where a route takes them (t1/ns1/m1/... exist or not).
const char* const kRoutes[] = {
    "/health",
    "/metrics",
    "/info",
    "/api/v1/data/sources",
    "/api/v1/data/sources/s1",
    "/api/v1/data/sources/s1/schema",
    "/api/v1/data/query",
    "/api/v1/data/execute",
    "/api/v1/data/agents",
    "/api/v1/data/agents/seed",
    "/api/v1/data/agents/sync",
    "/api/v1/data/agents/a1",
    "/api/v1/data/cluster-resources",
    "/api/v1/tenants",
    "/api/v1/tenants/t1",
    "/api/v1/tenants/t1/usage",
    "/api/v1/storage/default/",
    "/api/v1/storage/default/repos/deep/repo.json",
    "/api/v1/storage/t1/a.json",
    "/api/v1/swarms/default/s1/result",
    "/api/v1/swarms/default",
    "/api/v1/workspaces",
    "/api/v1/workspaces/w1",
    "/api/v1/workspaces/w1/files/a.txt",
    "/api/v1/outputs",
    "/api/v1/outputs/t1",
    "/api/v1/agents",
    "/api/v1/agents/a1",
    "/api/v1/agents/a1/state",
    "/api/v1/skills",
    "/api/v1/skills/s1",
    "/api/v1/automations",
    "/api/v1/automations/u1",
    "/api/v1/automations/u1/trigger",
    "/api/v1/models",
    "/api/v1/models/scan",
    "/api/v1/models/m1",
    "/api/v1/models/m1/upload",
    "/api/v1/models/m1/metadata",
    "/api/v1/models/m1/tensors",
    "/api/v1/models/m1/pull",
    "/api/v1/git/repos",
    "/api/v1/git/repos/deep",
    "/api/v1/git/repos/deep/sync",
    "/api/v1/git/repos/deep/files",
    "/api/v1/git/forges",
    "/api/v1/git/forges/f1",
    "/api/v1/sandboxes",
    "/api/v1/sandboxes/sb-1",
    "/api/v1/sandboxes/sb-1/exec",
    "/api/v1/triage/analyze",
    "/api/v1/cicd/pipelines",
    "/api/v1/cicd/pipelines/p1/analyze",
    "/api/v1/vector/config",
    "/api/v1/vector/health",
    "/api/v1/vector/namespaces/t1",
    "/api/v1/vector/namespaces/t1/ns1",
    "/api/v1/vector/documents/t1/ns1",
    "/api/v1/vector/documents/t1/ns1/d1",
    "/api/v1/vector/search",
    "/api/v1/vector/text-search",
    "/api/v1/vector/embed",
    "/api/v1/vector/ingest",
    "/api/v1/vector/sources/t1/ns1",
    "/api/v1/nfs/config",
    "/api/v1/nfs/exports",
    "/api/v1/nfs/mounts",
    "/api/v1/nfs/ganesha-conf",
    "/api/v1/nfs/status",
    "/api/v1/science/connectors",
    "/api/v1/science/api-keys",
    "/api/v1/science/query",
    "/api/v1/science/ncbi/search",
    "/api/v1/science/pdb/1abc",
    "/api/v1/science/uniprot/P12345",
    "/dashboard",
};

// Headers the harness writes itself: fuzzed ones would only make the request unreadable.
bool isFramingHeader(const std::string& line) {
    static const char* const kFraming[] = {"content-length", "transfer-encoding", "connection",
                                           "expect", "host"};
    std::string name = line.substr(0, line.find(':'));
    for (char& c : name) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    for (const char* framing : kFraming) {
        if (name == framing) {
            return true;
        }
    }
    return false;
}

int listenOnLoopback(int& port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        listen(fd, 64) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        std::perror("route_table_fuzz: listen");
        std::abort();
    }
    port = ntohs(address.sin_port);
    return fd;
}

// Writes all of `bytes` to a socket (as much as the peer takes).
void sendAllTo(int fd, const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) {
            break;
        }
        sent += static_cast<std::size_t>(n);
    }
}

// A connection to 127.0.0.1:`port`, or -1.
int connectToLoopback(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) {
        return fd;
    }
    if (fd >= 0) {
        close(fd);
    }
    return -1;
}

// The stand-in science provider: every request gets 200 and kProviderReplyNesting nested
// arrays, read or not.
void serveNestedReplies(int listen_fd) {
    const std::string body =
        std::string(kProviderReplyNesting, '[') + std::string(kProviderReplyNesting, ']');
    const std::string reply =
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
        "Content-Length: " +
        std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    for (;;) {
        const int client = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) {
            continue;
        }
        char request[4096];
        (void)!recv(client, request, sizeof(request), 0);
        sendAllTo(client, reply);
        close(client);
    }
}

// Sends one raw request to the daemon and reads the answer to the end; with KQ_ROUTE_FUZZ_TRACE
// set, prints the request line, the body size and the answer's status line (for replaying seeds
// by hand).
void exchangeWithDaemon(int port, const std::string& request, std::size_t body_size) {
    const int fd = connectToLoopback(port);
    if (fd < 0) {
        std::perror("route_table_fuzz: connect (is the daemon gone?)");
        std::abort();
    }
    timeval timeout{kReplyTimeoutSeconds, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    sendAllTo(fd, request);
    shutdown(fd, SHUT_WR);
    char buffer[65536];
    std::string status_line;
    ssize_t got;
    while ((got = recv(fd, buffer, sizeof(buffer), 0)) > 0) {
        if (status_line.empty()) {
            status_line.assign(buffer, static_cast<std::size_t>(got));
            status_line.resize(std::min(status_line.find('\r'), status_line.size()));
        }
    }
    close(fd);
    if (std::getenv("KQ_ROUTE_FUZZ_TRACE") != nullptr) {
        std::fprintf(stderr, "route_table_fuzz: %s (body %zu bytes) -> %s\n",
                     request.substr(0, request.find('\r')).c_str(), body_size, status_line.c_str());
    }
}

std::string makeFolder(const std::string& path) {
    mkdir(path.c_str(), 0700);
    return path;
}

// The daemon of every input, started once with every service on.
class Harness {
  public:
    Harness() {
        char pattern[] = "/tmp/kq-route-fuzz-XXXXXX";
        const char* root_path = mkdtemp(pattern);
        if (root_path == nullptr) {
            std::perror("route_table_fuzz: mkdtemp");
            std::abort();
        }
        const std::string root = root_path;
        root_ = root;
        setenv("HOME", makeFolder(root + "/home").c_str(), 1);
        setenv("PATH", makeFolder(root + "/bin").c_str(), 1);
        setenv("ALL_PROXY", "http://127.0.0.1:9", 1);
        setenv("NO_PROXY", "127.0.0.1,localhost", 1);
        int provider_port = 0;
        const int provider_fd = listenOnLoopback(provider_port);
        std::thread(serveNestedReplies, provider_fd).detach();
        setenv("KORVAX_SCIENCE_ORIGIN",
               ("http://127.0.0.1:" + std::to_string(provider_port)).c_str(), 1);

        ZaveVozavaConfig config;
        config.bind_address = "127.0.0.1";
        config.port = kq_test::pickLoopbackPort();
        config.auto_register = false;
        config.storage_enabled = true;
        config.storage_path = makeFolder(root + "/storage");
        config.data_dir = makeFolder(root + "/data");
        config.nfs_enabled = true;
        config.nfs_port = kq_test::pickLoopbackPort();
        config.ganesha_config_path = root + "/ganesha.conf";
        config.agent_storage_enabled = true;
        config.vector_path = makeFolder(root + "/vectors");
        ZaveVozava& daemon = ZaveVozava::getInstance();
        if (!daemon.initialize(config) || !daemon.start()) {
            std::fprintf(stderr, "route_table_fuzz: the daemon did not start\n");
            std::abort();
        }
        port_ = config.port;
        awaitListener();
        // Vector storage with the local embedder, and the namespace the seeds name.
        send("PUT", "/api/v1/vector/config",
             R"({"enabled":true,"storage_path":")" + root +
                 R"(/vectors","embedding":{"type":1,"dimension":8}})");
        send("POST", "/api/v1/vector/namespaces/t1", R"({"id":"ns1","name":"ns1"})");
        send("POST", "/api/v1/models", R"({"id":"m1","name":"m1"})");
    }

    void send(const std::string& method, const std::string& path, const std::string& body,
              const std::string& headers = "") const {
        exchangeWithDaemon(port_,
                           method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers +
                               "Content-Length: " + std::to_string(body.size()) +
                               "\r\nConnection: close\r\n\r\n" + body,
                           body.size());
    }

    // The listener comes up on the server's own thread after start(): wait until it accepts.
    void awaitListener() const {
        constexpr int kAttempts = 1000;
        constexpr auto kPause = std::chrono::milliseconds(10);
        for (int attempt = 0; attempt < kAttempts; ++attempt) {
            const int fd = connectToLoopback(port_);
            if (fd >= 0) {
                close(fd);
                return;
            }
            std::this_thread::sleep_for(kPause);
        }
        std::fprintf(stderr, "route_table_fuzz: the daemon never listened\n");
        std::abort();
    }

    // The daemon's threads end before the process does; its folders go with it.
    ~Harness() {
        ZaveVozava::getInstance().stop();
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }

  private:
    std::string root_;
    int port_ = 0;
};

// The body of an "@repeat N" template: pieces between \x01 marks alternate between sent once and
// sent N times; the whole stops at kMaxBodyBytes.
std::string expandTemplate(const std::string& body, std::size_t repeat) {
    std::string expanded;
    std::size_t begin = 0;
    bool repeated = false;
    while (begin <= body.size() && expanded.size() < kMaxBodyBytes) {
        std::size_t end = body.find(kRepeatMark, begin);
        if (end == std::string::npos) {
            end = body.size();
        }
        const std::string piece = body.substr(begin, end - begin);
        for (std::size_t i = 0;
             i < (repeated ? repeat : 1) && !piece.empty() && expanded.size() < kMaxBodyBytes;
             ++i) {
            expanded += piece;
        }
        repeated = !repeated;
        begin = end + 1;
    }
    expanded.resize(std::min(expanded.size(), kMaxBodyBytes));
    return expanded;
}

// One request record of the input: method, route, suffix, header lines, body.
void sendRecord(const Harness& harness, const std::string& record) {
    if (record.size() < 2) {
        return;
    }
    const std::string method =
        kMethods[static_cast<unsigned char>(record[0]) % (sizeof(kMethods) / sizeof(*kMethods))];
    std::string path =
        kRoutes[static_cast<unsigned char>(record[1]) % (sizeof(kRoutes) / sizeof(*kRoutes))];
    std::size_t at = 2;
    auto nextLine = [&record, &at](std::string& line) {
        const std::size_t end = record.find('\n', at);
        if (end == std::string::npos) {
            line = record.substr(at);
            at = record.size();
            return false;
        }
        line = record.substr(at, end - at);
        at = end + 1;
        return true;
    };
    std::string line;
    nextLine(line);
    for (char c : line) {
        // The request line stays one line of three words.
        if (c != ' ' && c != '\r' && c != '\t' && c != '\0') {
            path.push_back(c);
        }
    }
    std::string headers;
    std::size_t repeat = 0;
    while (at < record.size() && nextLine(line) && !line.empty()) {
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        if (line.compare(0, std::strlen(kRepeatDirective), kRepeatDirective) == 0) {
            repeat = std::strtoul(line.c_str() + std::strlen(kRepeatDirective), nullptr, 10);
        } else if (line.find('\r') == std::string::npos && line.find(':') != std::string::npos &&
                   !isFramingHeader(line)) {
            headers += line + "\r\n";
        }
    }
    std::string body = record.substr(std::min(at, record.size()));
    if (repeat > 0) {
        body = expandTemplate(body, repeat);
    }
    harness.send(method, path, body, headers);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > kMaxInputBytes) {
        return -1;
    }
    static const Harness harness;
    const std::string input(reinterpret_cast<const char*>(data), size);
    const std::string separator = kRecordSeparator;
    std::size_t begin = 0;
    for (int request = 0; request < kMaxRequests && begin <= input.size(); ++request) {
        std::size_t end = input.find(separator, begin);
        if (end == std::string::npos) {
            end = input.size();
        }
        sendRecord(harness, input.substr(begin, end - begin));
        begin = end + separator.size();
    }
    return 0;
}
