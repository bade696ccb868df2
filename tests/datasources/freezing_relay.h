#pragma once

// A TCP relay on 127.0.0.1 between a client and one server, which stops forwarding at a moment
// the test picks: a server, or the path to it, that goes silent without closing anything (a
// paused host, a dropped route). Frozen, it reads, writes and accepts nothing; the kernel still
// completes new connections into the listening queue, as a live host whose server is stopped
// does. resume() forwards again, what was held included.
//
// Apart from freezing, the relay can hold cancel requests (holdCancelRequests): a connection
// whose first bytes are a cancel request is taken and read but never forwarded nor closed, as a
// server or a link that does not take cancel requests; the sessions are forwarded as before.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kq_test/loopback_port.h"

namespace kq_test {

// A connection to `host`:`port` over TCP (blocking); -1 when it cannot be made.
inline int connectTcp(const std::string& host, int port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, host.c_str(), &address.sin_addr);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

class FreezingRelay {
  public:
    // What freezes the relay: the first message from a client that holds `marker`. `pass`: the
    // message reaches the server first, and the relay freezes once it has forwarded
    // `server_bytes` more from the server to that client (0: at once); else it is held. A freeze
    // goes by what has passed, never by a time: a time would find a fast machine past the moment
    // meant, and a slow one before it.
    struct Trigger {
        std::string marker;
        bool pass = false;
        size_t server_bytes = 0;
    };

    FreezingRelay(const std::string& host, int server_port)
        : host_(host), server_port_(server_port) {
        int port = 0;
        listen_fd_ = listenOnLoopback(port, kBacklog);
        if (listen_fd_ < 0 || pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
            return;
        }
        port_ = port;
        thread_ = std::thread([this] { run(); });
    }

    ~FreezingRelay() {
        stop_ = true;
        wake();
        if (thread_.joinable()) {
            thread_.join();
        }
        for (const Pair& pair : pairs_) {
            close(pair.client);
            close(pair.server);
        }
        for (const int fd : {listen_fd_, wake_[0], wake_[1]}) {
            if (fd >= 0) {
                close(fd);
            }
        }
    }
    FreezingRelay(const FreezingRelay&) = delete;
    FreezingRelay& operator=(const FreezingRelay&) = delete;

    // The port clients connect to; 0 when the relay could not start.
    int port() const { return port_; }

    // Freezes at `trigger` (replacing one not yet met).
    void arm(const Trigger& trigger) {
        std::lock_guard<std::mutex> lock(mutex_);
        trigger_ = std::make_unique<Trigger>(trigger);
        wake();
    }
    bool frozen() const { return frozen_; }
    // Holds every cancel request from now on (see the class comment).
    void holdCancelRequests() { hold_cancels_ = true; }
    // Cancel requests held so far.
    size_t cancelsHeld() const { return cancels_held_; }
    // Forwards again, disarmed.
    void resume() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            trigger_.reset();
        }
        frozen_ = false;
        wake();
    }

  private:
    static constexpr int kBacklog = 64;
    static constexpr size_t kChunkBytes = 64 * 1024;

    // One client's connection and the relay's own to the server, with what is still to go each
    // way.
    struct Pair {
        int client = -1;
        int server = -1;
        std::string to_server;
        std::string to_client;
        bool counting = false;  // freezes after `countdown` more bytes to the client
        size_t countdown = 0;
        bool closed = false;
        bool started = false;  // the client sent its first bytes
        bool held = false;     // a cancel request held: nothing goes either way
    };

    // The first bytes of a cancel request: its length (16) and its code.
    static bool isCancelRequest(const std::string& first) {
        static const std::string kHead("\x00\x00\x00\x10\x04\xd2\x16\x2e", 8);
        return first.compare(0, kHead.size(), kHead) == 0;
    }

    void wake() {
        const char byte = 1;
        (void)!write(wake_[1], &byte, 1);
    }

    // Sends all of `data` to `fd` (blocking); false when the peer has gone.
    static bool sendAll(int fd, std::string& data) {
        while (!data.empty()) {
            const ssize_t sent = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
            if (sent <= 0) {
                return false;
            }
            data.erase(0, static_cast<size_t>(sent));
        }
        return true;
    }

    // Moves what `pair` holds each way on, as far as a freeze lets it.
    void flush(Pair& pair) {
        if (frozen_ || pair.held) {
            return;
        }
        if (!sendAll(pair.server, pair.to_server)) {
            pair.closed = true;
        }
        if (pair.counting) {
            const size_t now = std::min(pair.countdown, pair.to_client.size());
            std::string head = pair.to_client.substr(0, now);
            pair.to_client.erase(0, now);
            pair.countdown -= now;
            if (!sendAll(pair.client, head)) {
                pair.closed = true;
            }
            if (pair.countdown == 0) {
                pair.counting = false;
                frozen_ = true;
            }
            return;
        }
        if (!sendAll(pair.client, pair.to_client)) {
            pair.closed = true;
        }
    }

    // Reads what `from` has into `pair`; false at its end.
    bool readFrom(Pair& pair, bool from_client) {
        char buffer[kChunkBytes];
        const ssize_t got =
            recv(from_client ? pair.client : pair.server, buffer, sizeof(buffer), 0);
        if (got <= 0) {
            return false;
        }
        const std::string chunk(buffer, static_cast<size_t>(got));
        if (pair.held) {
            return true;  // dropped
        }
        if (!from_client) {
            pair.to_client += chunk;
            return true;
        }
        if (!pair.started) {
            pair.started = true;
            if (hold_cancels_ && isCancelRequest(chunk)) {
                pair.held = true;
                ++cancels_held_;
                return true;
            }
        }
        pair.to_server += chunk;
        std::lock_guard<std::mutex> lock(mutex_);
        if (trigger_ && chunk.find(trigger_->marker) != std::string::npos) {
            const Trigger met = *trigger_;
            trigger_.reset();
            if (!met.pass) {
                frozen_ = true;
            } else if (met.server_bytes == 0) {
                sendAll(pair.server, pair.to_server);
                frozen_ = true;
            } else {
                pair.counting = true;
                pair.countdown = met.server_bytes;
            }
        }
        return true;
    }

    void run() {
        while (!stop_) {
            std::vector<pollfd> watched{{wake_[0], POLLIN, 0}};
            const bool was_frozen = frozen_;
            if (!was_frozen) {
                watched.push_back({listen_fd_, POLLIN, 0});
                for (const Pair& pair : pairs_) {
                    watched.push_back({pair.client, POLLIN, 0});
                    watched.push_back({pair.server, POLLIN, 0});
                }
            }
            if (poll(watched.data(), watched.size(), -1) < 0) {
                continue;
            }
            char drained[64];
            while (read(wake_[0], drained, sizeof(drained)) > 0) {
            }
            if (was_frozen || frozen_ || stop_) {
                continue;
            }
            for (size_t i = 2; i < watched.size(); ++i) {
                Pair& pair = pairs_[(i - 2) / 2];
                if (pair.closed || (watched[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
                    continue;
                }
                if (!readFrom(pair, i % 2 == 0)) {
                    pair.closed = true;
                }
            }
            for (Pair& pair : pairs_) {
                flush(pair);
            }
            for (auto it = pairs_.begin(); it != pairs_.end();) {
                if (it->closed && !frozen_) {
                    close(it->client);
                    close(it->server);
                    it = pairs_.erase(it);
                } else {
                    ++it;
                }
            }
            if (!frozen_ && (watched[1].revents & POLLIN) != 0) {
                const int client = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (client >= 0) {
                    const int server = connectTcp(host_, server_port_);
                    if (server < 0) {
                        close(client);
                    } else {
                        Pair pair;
                        pair.client = client;
                        pair.server = server;
                        pairs_.push_back(std::move(pair));
                    }
                }
            }
        }
    }

    const std::string host_;
    const int server_port_;
    int listen_fd_ = -1;
    int wake_[2] = {-1, -1};
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<bool> frozen_{false};
    std::atomic<bool> hold_cancels_{false};
    std::atomic<size_t> cancels_held_{0};
    std::mutex mutex_;                  // guards trigger_
    std::unique_ptr<Trigger> trigger_;  // null: none armed
    std::vector<Pair> pairs_;           // the relay thread's own
    std::thread thread_;
};

}  // namespace kq_test
