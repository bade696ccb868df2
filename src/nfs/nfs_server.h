#pragma once

// The built-in NFS endpoint: a small ONC RPC server on TCP that answers NFS version 3 and
// MOUNT version 3 calls with fixed replies (rpc_replies.h). A client can mount it and sees one
// empty directory; no file of the storage service is ever read or written. It also renders an
// exports file for the kernel NFS server and a systemd mount unit for clients.
//
// Threads: `initialize`, `start`, `stop` and the generators run on the caller's thread (not
// concurrently with each other); the endpoint runs one accept thread and one thread per
// client. `stop` ends all of them and waits for every one, so the object may be destroyed
// as soon as `stop` (or the destructor) returns.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "nfs/nfs_server_config.h"
#include "nfs/rpc_replies.h"

namespace korvax::data {

class StorageService;

// One accepted client.
struct NFSConnection {
    int fd = -1;
    std::string client_address;  // dotted decimal
    int client_port = 0;         // host order
    std::chrono::system_clock::time_point connected_at{};
    uint64_t bytes_received = 0;  // record lengths plus 4 per mark
    uint32_t requests = 0;        // records received
};

// The endpoint's counters, updated without a lock.
struct NFSMetrics {
    std::atomic<int32_t> active_connections{0};
    std::atomic<int64_t> total_connections{0};
    std::atomic<int64_t> total_reads{0};   // records received
    std::atomic<int64_t> total_writes{0};  // reported, never counted
    std::atomic<int64_t> bytes_read{0};
    std::atomic<int64_t> bytes_written{0};  // counted replies plus 4 per mark
    std::atomic<int64_t> errors{0};         // refused connections

    nlohmann::json toJson() const;
};

class NFSServer {
  public:
    // Keeps the reference: `storage` must outlive the endpoint.
    explicit NFSServer(StorageService& storage);
    ~NFSServer();  // stop()
    NFSServer(const NFSServer&) = delete;
    NFSServer& operator=(const NFSServer&) = delete;

    // Takes the configuration (an empty export path becomes the storage base path) and probes
    // the host; always true. Later calls change nothing.
    bool initialize(const NFSServerConfig& config);
    // Listens and starts the accept thread; true when listening (also when already running).
    // Fixes (and logs) how many clients are served at once: `max_connections`, or a share of
    // the process's descriptor limit when that is less, so clients never take them all.
    bool start();
    // Stops accepting, shuts every client connection down, and waits until the accept thread
    // and every client thread have ended. Nothing happens when not running.
    void stop();

    // Listening and accepting: false once stopped, and also when the accept loop ended on a
    // fatal error (its clients are still served until stop).
    bool isRunning() const { return running_ && !accept_failed_; }
    const NFSMetrics& getMetrics() const { return metrics_; }
    const NFSServerConfig& getConfig() const { return config_; }

    // Whether the host has an NFS implementation (server binaries, an active service, libnfs,
    // or the kernel server).
    static bool isAvailable();
    static std::string getAvailabilityMessage();

    // The allow-list test (see NFSServerConfig::allowed_networks).
    bool isNetworkAllowed(const std::string& client_ip) const;
    // Copies of the connection records in ascending socket order.
    std::vector<NFSConnection> getConnections() const;

    // The exports text for the kernel NFS server: one line per storage tenant and the root.
    std::string generateExportsFile() const;
    // A systemd mount unit for this endpoint's export; empty when a text holds CR, LF or NUL.
    static std::string generateMountUnit(const std::string& mount_point, const std::string& server,
                                         int port);

  private:
    void serverLoop();
    void handleConnection(int client_fd);
    // Counts one whole record and sends its reply, if any; false when the client did not take
    // the reply in time.
    bool answerOneRecord(int client_fd, const RpcBytes& record, size_t wire_bytes,
                         std::chrono::milliseconds idle_limit);
    // Admits or refuses an accepted client and starts its thread.
    void admitClient(int client_fd, const std::string& address, int port);
    // Ends a client's service: its table entry, its count, its socket (closed only here).
    void releaseClient(int client_fd);
    // Sends one framed reply before `deadline`; false when the peer is gone or did not take it
    // in time.
    static bool sendRecord(int client_fd, const std::vector<uint8_t>& reply,
                           std::chrono::steady_clock::time_point deadline);

    StorageService& storage_;
    NFSServerConfig config_;  // written only by initialize, before start
    std::atomic<bool> running_{false};
    std::atomic<bool> initialized_{false};
    std::atomic<bool> accept_failed_{false};  // the accept loop ended on an error; reset by start
    std::atomic<int> listen_fd_{-1};
    // Clients served at once: max_connections, lowered to a share of the descriptor limit.
    // Written by start before the accept thread starts; read only by that thread.
    int32_t client_limit_ = 0;

    // Guards connections_ and client_threads_. Never held while waiting on a socket.
    mutable std::mutex connections_mutex_;
    std::map<int, NFSConnection> connections_;
    int client_threads_ = 0;  // client threads started and not yet ended
    std::condition_variable client_threads_done_;

    NFSMetrics metrics_;
    std::thread accept_thread_;
};

}  // namespace korvax::data
