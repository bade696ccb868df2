#include "nfs/nfs_server.h"
#include "common/resource_shortage.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <system_error>
#include <thread>

#include "daemon/daemon_log.h"
#include "nfs/ganesha_config.h"
#include "nfs/host_command.h"
#include "nfs/nfs_config.h"
#include "nfs/rpc_replies.h"
#include "storage/storage_service.h"

namespace korvax::data {
namespace {

constexpr int kListenBacklog = 128;
constexpr int kAcceptWaitMs = 1000;  // bounds how long stop waits for the accept thread
// Pause after an accept that failed for want of descriptors or memory: the waiting connection
// keeps the socket readable, so retrying at once would spin (as the HTTP listener pauses).
constexpr std::chrono::milliseconds kAcceptRetryPause{100};
// A failure that repeats is logged once per interval, with the count of those left out.
constexpr std::chrono::seconds kAcceptErrorLogInterval{10};
constexpr size_t kSystemctlLineBytes = 127;
// The endpoint's clients may hold at most this share (1/n) of the process's descriptor limit,
// so that silent NFS clients can never take the descriptors the HTTP listener needs to answer.
constexpr rlim_t kClientDescriptorShare = 4;
// Bytes taken from a client's socket at a time; records are joined from these.
constexpr size_t kReceiveChunkBytes = 16 * 1024;
constexpr int kMaxPrefixLength = 32;

std::string errorText(int error) {
    return std::strerror(error);
}

// Waits until `fd` is readable (or hung up); false on time-out or error. Retries on EINTR.
// poll, not select: descriptors above FD_SETSIZE are as welcome as any other.
bool waitReadable(int fd, int timeout_ms, int* error) {
    pollfd entry{fd, POLLIN, 0};
    for (;;) {
        const int ready = poll(&entry, 1, timeout_ms);
        if (ready > 0) {
            return true;
        }
        if (ready == 0) {
            *error = 0;
            return false;
        }
        if (errno != EINTR) {
            *error = errno;
            return false;
        }
    }
}

using Clock = std::chrono::steady_clock;

// Milliseconds left until `deadline`, never negative.
int millisecondsLeft(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// Waits until `fd` is ready for `events` before `deadline`; false on time-out or error.
bool waitReadyBefore(int fd, short events, Clock::time_point deadline) {
    pollfd entry{fd, events, 0};
    for (;;) {
        const int ready = poll(&entry, 1, millisecondsLeft(deadline));
        if (ready > 0) {
            return true;
        }
        if (ready == 0 || errno != EINTR) {
            return false;
        }
    }
}

// Sends all of the bytes before `deadline`; false on an error or when the peer did not take
// them in time (it does not read its replies).
bool sendBefore(int fd, const uint8_t* data, size_t length, Clock::time_point deadline) {
    size_t done = 0;
    while (done < length) {
        if (!waitReadyBefore(fd, POLLOUT, deadline)) {
            return false;
        }
        const ssize_t n = send(fd, data + done, length - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

// The IPv4 address `text` in host order; false when it is not a dotted-decimal address.
bool parseAddress(const std::string& text, uint32_t& address) {
    in_addr parsed{};
    if (inet_pton(AF_INET, text.c_str(), &parsed) != 1) {
        return false;
    }
    address = ntohl(parsed.s_addr);
    return true;
}

// Whether `entry` ("a.b.c.d/n") is an IPv4 range holding `client`. An entry that is not a
// well-formed range holds nothing.
bool rangeHolds(const std::string& entry, uint32_t client) {
    const size_t slash = entry.find('/');
    const std::string prefix_text = entry.substr(slash + 1);
    if (prefix_text.empty() || prefix_text.size() > 2 ||
        prefix_text.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    const int prefix_length = std::stoi(prefix_text);
    uint32_t network = 0;
    if (prefix_length > kMaxPrefixLength || !parseAddress(entry.substr(0, slash), network)) {
        return false;
    }
    const uint32_t mask = prefix_length == 0 ? 0 : ~0u << (kMaxPrefixLength - prefix_length);
    return (client & mask) == (network & mask);
}

// A text for one line of the exports file: line breaks and NUL would start lines of their own.
std::string oneLine(std::string text) {
    for (char& c : text) {
        if (c == '\r' || c == '\n' || c == '\0') {
            c = ' ';
        }
    }
    return text;
}

// The most clients the endpoint serves at once: `configured`, lowered to a share of the
// descriptor limit when that is smaller (at least one). `descriptor_limit` is the soft
// RLIMIT_NOFILE, RLIM_INFINITY when there is none.
int32_t clientLimitFor(int32_t configured, rlim_t descriptor_limit) {
    if (descriptor_limit == RLIM_INFINITY) {
        return configured;
    }
    const rlim_t share = std::max<rlim_t>(1, descriptor_limit / kClientDescriptorShare);
    return share < static_cast<rlim_t>(std::max(configured, 0)) ? static_cast<int32_t>(share)
                                                                : configured;
}

}  // namespace

nlohmann::json NFSMetrics::toJson() const {
    const int64_t read = bytes_read;
    const int64_t written = bytes_written;
    return {{"active_connections", active_connections.load()},
            {"bytes_read", read},
            {"bytes_read_gb", static_cast<double>(read) / static_cast<double>(kBytesPerGiB)},
            {"bytes_written", written},
            {"bytes_written_gb", static_cast<double>(written) / static_cast<double>(kBytesPerGiB)},
            {"errors", errors.load()},
            {"total_connections", total_connections.load()},
            {"total_reads", total_reads.load()},
            {"total_writes", total_writes.load()}};
}

NFSServer::NFSServer(StorageService& storage) : storage_(storage) {}

NFSServer::~NFSServer() {
    stop();
}

bool NFSServer::initialize(const NFSServerConfig& config) {
    if (initialized_) {
        return true;
    }
    config_ = config;
    if (config_.export_path.empty()) {
        config_.export_path = storage_.getConfig().base_path;
    }
    logInfo("[NFS] Initialized with export path: " + config_.export_path);
    logInfo("[NFS] Port: " + std::to_string(config_.port));
    if (!isAvailable()) {
        logInfo("[NFS] " + getAvailabilityMessage());
        logInfo("[NFS] NFS server will run in stub mode. Use kernel NFS for actual service.");
    }
    initialized_ = true;
    return true;
}

bool NFSServer::isAvailable() {
    for (const char* binary : {"/usr/bin/ganesha.nfsd", "/usr/sbin/ganesha.nfsd"}) {
        if (access(binary, X_OK) == 0) {
            return true;
        }
    }
    const CommandOutcome service = runHostCommand({"systemctl", "is-active", "nfs-ganesha"},
                                                  CommandOutput::kStdout, kSystemctlLineBytes);
    if (service.started && service.output.compare(0, 6, "active") == 0) {
        return true;
    }
    for (const char* path : {"/usr/lib/libnfs.so", "/usr/lib64/libnfs.so",
                             "/usr/local/lib/libnfs.so", "/proc/fs/nfsd"}) {
        if (access(path, R_OK) == 0) {
            return true;
        }
    }
    return false;
}

std::string NFSServer::getAvailabilityMessage() {
    return "Full NFS server requires libnfs or nfs-ganesha. Alternative: Use kernel NFS with "
           "generated exports file.";
}

bool NFSServer::start() {
    if (!initialized_) {
        logError("[NFS] Not initialized");
        return false;
    }
    if (running_) {
        return true;
    }
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        logError("[NFS] Failed to create socket: " + errorText(errno));
        return false;
    }
    const int reuse = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof(reuse));

    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(config_.port));
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    if (config_.bind_address != "0.0.0.0") {
        // A text that is no address leaves every local address.
        inet_pton(AF_INET, config_.bind_address.c_str(), &address.sin_addr);
    }
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        logError("[NFS] Failed to bind to port " + std::to_string(config_.port) + ": " +
                 errorText(errno));
        close(fd);
        return false;
    }
    if (listen(fd, kListenBacklog) != 0) {
        logError("[NFS] Failed to listen: " + errorText(errno));
        close(fd);
        return false;
    }
    // Decided once here, before the accept thread reads it.
    rlimit descriptors{};
    const rlim_t descriptor_limit =
        getrlimit(RLIMIT_NOFILE, &descriptors) == 0 ? descriptors.rlim_cur : RLIM_INFINITY;
    client_limit_ = clientLimitFor(config_.max_connections, descriptor_limit);
    logInfo("[NFS] Client limit: " + std::to_string(client_limit_) +
            (descriptor_limit == RLIM_INFINITY
                 ? std::string(" (no descriptor limit)")
                 : " (at most 1/" + std::to_string(kClientDescriptorShare) +
                       " of the descriptor limit " + std::to_string(descriptor_limit) + ")"));
    listen_fd_ = fd;
    accept_failed_ = false;
    running_ = true;
    try {
        accept_thread_ = std::thread(&NFSServer::serverLoop, this);
    } catch (const std::system_error& e) {
        logError(std::string("[NFS] Failed to start the accept thread: ") + e.what());
        running_ = false;
        listen_fd_ = -1;
        close(fd);
        return false;
    }
    logInfo("[NFS] Server started on " + config_.bind_address + ":" + std::to_string(config_.port));
    return true;
}

void NFSServer::stop() {
    bool was_running = true;
    if (!running_.compare_exchange_strong(was_running, false)) {
        return;
    }
    // The accept thread sees the cleared flag within one wait; it is joined before the
    // listening socket is closed, so it never polls a closed (or reused) descriptor.
    const int listen_fd = listen_fd_.exchange(-1);
    shutdown(listen_fd, SHUT_RDWR);
    if (accept_thread_.joinable()) {
        accept_thread_.join();
    }
    close(listen_fd);

    std::unique_lock<std::mutex> lock(connections_mutex_);
    // Wake every client thread; each closes its own socket when its loop ends.
    for (const auto& [fd, connection] : connections_) {
        shutdown(fd, SHUT_RDWR);
    }
    connections_.clear();
    client_threads_done_.wait(lock, [this] { return client_threads_ == 0; });
    lock.unlock();
    logInfo("[NFS] Server stopped");
}

void NFSServer::serverLoop() {
    const int listen_fd = listen_fd_;
    RepeatedFailureLog accept_failures("[NFS] Accept error", kAcceptErrorLogInterval);
    while (running_) {
        int wait_error = 0;
        if (!waitReadable(listen_fd, kAcceptWaitMs, &wait_error)) {
            if (wait_error == 0) {
                continue;  // time-out: look at the flag again
            }
            if (running_) {
                logError("[NFS] Select error: " + errorText(wait_error));
                accept_failed_ = true;  // no longer accepting: the status must say so
            }
            return;
        }
        if (!running_) {
            return;
        }
        sockaddr_in peer{};
        socklen_t peer_length = sizeof(peer);
        const int client_fd =
            accept4(listen_fd, reinterpret_cast<sockaddr*>(&peer), &peer_length, SOCK_CLOEXEC);
        if (client_fd < 0) {
            const int error = errno;
            if (!running_ || error == EINTR) {
                continue;
            }
            accept_failures.report(error);
            if (isResourceShortage(error)) {
                std::this_thread::sleep_for(kAcceptRetryPause);
            }
            continue;
        }
        char text[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &peer.sin_addr, text, sizeof(text));
        admitClient(client_fd, text, ntohs(peer.sin_port));
    }
}

void NFSServer::admitClient(int client_fd, const std::string& address, int port) {
    if (!isNetworkAllowed(address)) {
        logInfo("[NFS] Rejected connection from " + address + " (not in allowed networks)");
        // Counted before the close: whoever sees the connection end also sees the count.
        ++metrics_.errors;
        close(client_fd);
        return;
    }
    {
        std::lock_guard<std::mutex> lock(connections_mutex_);
        if (static_cast<int64_t>(client_limit_) <= static_cast<int64_t>(connections_.size())) {
            logInfo("[NFS] Rejected connection from " + address + " (max connections reached)");
            ++metrics_.errors;
            close(client_fd);
            return;
        }
        NFSConnection connection;
        connection.fd = client_fd;
        connection.client_address = address;
        connection.client_port = port;
        connection.connected_at = std::chrono::system_clock::now();
        connections_[client_fd] = connection;
        ++client_threads_;
    }
    ++metrics_.active_connections;
    ++metrics_.total_connections;
    logInfo("[NFS] Connection from " + address + ":" + std::to_string(port));
    try {
        std::thread(&NFSServer::handleConnection, this, client_fd).detach();
    } catch (const std::system_error& e) {
        logError(std::string("[NFS] Failed to start a client thread: ") + e.what());
        releaseClient(client_fd);
    }
}

void NFSServer::handleConnection(int client_fd) {
    RpcRecordAssembler assembler;
    std::vector<uint8_t> chunk(kReceiveChunkBytes);
    RpcBytes record;
    const std::chrono::milliseconds idle_limit(config_.client_idle_ms);
    // The whole record, from its first byte, arrives within the idle limit.
    Clock::time_point record_deadline{};
    bool open = true;
    while (open && running_) {
        if (assembler.pending() == 0) {
            int wait_error = 0;
            if (!waitReadable(client_fd, config_.client_idle_ms, &wait_error)) {
                break;
            }
        } else if (!waitReadyBefore(client_fd, POLLIN, record_deadline)) {
            break;  // a client that stops inside a record holds its thread no longer
        }
        const ssize_t n = recv(client_fd, chunk.data(), chunk.size(), MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        const bool record_started = assembler.pending() == 0;
        assembler.feed(chunk.data(), static_cast<size_t>(n));
        if (record_started) {
            record_deadline = Clock::now() + idle_limit;
        }
        // Every whole record received is answered before more is read.
        size_t wire_bytes = 0;
        for (bool answered_one = false;;) {
            const RpcRecordAssembler::Next next = assembler.next(record, wire_bytes);
            if (next == RpcRecordAssembler::Next::kTooLarge) {
                logError(std::string(assembler.refusedInOneFragment()
                                         ? "[NFS] Fragment too large: "
                                         : "[NFS] Record too large: ") +
                         std::to_string(assembler.refusedBytes()));
                open = false;
                break;
            }
            if (next == RpcRecordAssembler::Next::kNeedMore) {
                if (answered_one) {
                    record_deadline = Clock::now() + idle_limit;  // what is held starts a record
                }
                break;
            }
            answered_one = true;
            if (!answerOneRecord(client_fd, record, wire_bytes, idle_limit)) {
                open =
                    false;  // the client does not take its replies: it holds the thread no longer
                break;
            }
        }
    }
    releaseClient(client_fd);
}

bool NFSServer::answerOneRecord(int client_fd, const RpcBytes& record, size_t wire_bytes,
                                std::chrono::milliseconds idle_limit) {
    const auto received = static_cast<int64_t>(wire_bytes);
    {
        std::lock_guard<std::mutex> lock(connections_mutex_);
        const auto entry = connections_.find(client_fd);
        if (entry != connections_.end()) {
            entry->second.bytes_received += static_cast<uint64_t>(received);
            ++entry->second.requests;
        }
    }
    ++metrics_.total_reads;
    metrics_.bytes_read += received;

    const RpcAnswer answer = answerRecord(record.data(), record.size(), config_,
                                          static_cast<uint32_t>(std::time(nullptr)));
    if (!answer.has_reply) {
        return true;
    }
    if (!sendRecord(client_fd, answer.reply, Clock::now() + idle_limit)) {
        return false;
    }
    if (answer.counted) {
        metrics_.bytes_written += static_cast<int64_t>(answer.reply.size() + kRpcRecordMarkBytes);
    }
    return true;
}

void NFSServer::releaseClient(int client_fd) {
    std::lock_guard<std::mutex> lock(connections_mutex_);
    connections_.erase(client_fd);
    --metrics_.active_connections;
    // The socket is closed here and only here, so its number is never closed twice.
    close(client_fd);
    --client_threads_;
    // Notified under the lock: stop may destroy this object as soon as it sees the count 0.
    client_threads_done_.notify_all();
}

bool NFSServer::sendRecord(int client_fd, const std::vector<uint8_t>& reply,
                           std::chrono::steady_clock::time_point deadline) {
    RpcBytes mark;
    appendUint32(mark, kRpcLastFragment | static_cast<uint32_t>(reply.size()));
    return sendBefore(client_fd, mark.data(), mark.size(), deadline) &&
           sendBefore(client_fd, reply.data(), reply.size(), deadline);
}

bool NFSServer::isNetworkAllowed(const std::string& client_ip) const {
    if (config_.allowed_networks.empty()) {
        return true;
    }
    uint32_t client = 0;
    const bool client_parsed = parseAddress(client_ip, client);
    for (const std::string& entry : config_.allowed_networks) {
        if (entry == client_ip) {
            return true;
        }
        if (client_parsed && entry.find('/') != std::string::npos && rangeHolds(entry, client)) {
            return true;
        }
    }
    return false;
}

std::vector<NFSConnection> NFSServer::getConnections() const {
    std::lock_guard<std::mutex> lock(connections_mutex_);
    std::vector<NFSConnection> copies;
    for (const auto& [fd, connection] : connections_) {
        copies.push_back(connection);
    }
    return copies;
}

std::string NFSServer::generateExportsFile() const {
    auto clientPart = [this](const std::string& options) {
        if (config_.allowed_networks.empty()) {
            return " *(" + options + ")";
        }
        std::string part;
        for (const std::string& entry : config_.allowed_networks) {
            part += " " + oneLine(entry) + "(" + options + ")";
        }
        return part;
    };
    const std::string tenant_options = std::string(config_.read_only ? "ro," : "rw,") + "sync," +
                                       (config_.root_squash ? "root_squash," : "no_root_squash,") +
                                       "anonuid=" + std::to_string(config_.anon_uid) + "," +
                                       "anongid=" + std::to_string(config_.anon_gid);
    const std::string root_options = std::string("rw,sync,no_subtree_check") +
                                     (config_.root_squash ? ",root_squash" : ",no_root_squash");

    std::string text =
        "# Korvax NFS exports file\n"
        "# Generated by korvax-quord\n"
        "# Copy to /etc/exports and run: exportfs -ra\n"
        "\n";
    for (const TenantConfig& tenant : storage_.listTenants()) {
        text += "# Tenant: " + oneLine(tenant.name) + " (" + oneLine(tenant.id) + ")\n";
        text += oneLine(config_.export_path) + "/" + oneLine(tenant.id) +
                clientPart(tenant_options) + "\n";
    }
    text += "\n# Root storage path\n";
    text += oneLine(config_.export_path) + clientPart(root_options) + "\n";
    return text;
}

std::string NFSServer::generateMountUnit(const std::string& mount_point, const std::string& server,
                                         int port) {
    if (!isUnitTextSafe(mount_point) || !isUnitTextSafe(server)) {
        return "";
    }
    const std::string unit = GaneshaConfigGenerator::unitNameFor(mount_point);
    std::string options = "rw,soft,intr,timeo=30,retrans=3";
    if (port != 2049) {
        options += ",port=" + std::to_string(port);
    }
    return "# Systemd mount unit for Korvax NFS storage\n"
           "# Save as: /etc/systemd/system/" +
           unit +
           ".mount\n"
           "# Enable: systemctl enable --now " +
           unit +
           ".mount\n"
           "\n"
           "[Unit]\n"
           "Description=Korvax NFS Storage Mount\n"
           "After=network-online.target\n"
           "Wants=network-online.target\n"
           "\n"
           "[Mount]\n"
           "What=" +
           server +
           ":/\n"
           "Where=" +
           mount_point +
           "\n"
           "Type=nfs\n"
           "Options=" +
           options +
           "\n"
           "\n"
           "[Install]\n"
           "WantedBy=multi-user.target\n";
}

}  // namespace korvax::data
