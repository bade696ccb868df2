#pragma once

// An HTTP peer on 127.0.0.1 that goes silent in the middle of its answer: to every request it
// sends a status line, headers announcing a body of kAnnouncedBytes and the first bytes of that
// body, then nothing more, keeping the connection open until it is destroyed. A client whose
// deadline such a peer can extend waits for ever. Header-only.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "kq_test/loopback_port.h"

namespace kq_test {

class SilentPeer {
  public:
    static constexpr size_t kAnnouncedBytes = 100000;

    SilentPeer() {
        int port = 0;
        listen_fd_ = listenOnLoopback(port, kBacklog);
        if (listen_fd_ < 0) {
            return;
        }
        port_ = port;
        thread_ = std::thread([this] { run(); });
    }
    ~SilentPeer() {
        stop_ = true;
        if (thread_.joinable()) {
            thread_.join();
        }
        for (const Client& client : clients_) {
            close(client.fd);
        }
        if (listen_fd_ >= 0) {
            close(listen_fd_);
        }
    }
    SilentPeer(const SilentPeer&) = delete;
    SilentPeer& operator=(const SilentPeer&) = delete;

    // 0 when it could not start.
    int port() const { return port_; }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    // Requests answered so far.
    int answered() const { return answered_; }

  private:
    static constexpr int kBacklog = 16;
    static constexpr int kPollMs = 50;

    // One client's connection, answered once.
    struct Client {
        int fd = -1;
        bool answered = false;
    };

    void run() {
        while (!stop_) {
            std::vector<pollfd> watched{{listen_fd_, POLLIN, 0}};
            for (const Client& client : clients_) {
                watched.push_back({client.fd, POLLIN, 0});
            }
            if (poll(watched.data(), watched.size(), kPollMs) <= 0) {
                continue;
            }
            std::vector<Client> open;
            for (size_t i = 1; i < watched.size(); ++i) {
                Client client = clients_[i - 1];
                if ((watched[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
                    // Whatever the request holds, it is answered once its first bytes come; what
                    // follows is read and dropped.
                    char buffer[4096];
                    const ssize_t got = recv(client.fd, buffer, sizeof(buffer), 0);
                    if (got <= 0) {
                        close(client.fd);
                        continue;
                    }
                    if (!client.answered) {
                        const std::string head =
                            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                            "Content-Length: " +
                            std::to_string(kAnnouncedBytes) + "\r\n\r\n{\"data\": [";
                        send(client.fd, head.data(), head.size(), MSG_NOSIGNAL);
                        client.answered = true;
                        ++answered_;
                    }
                }
                open.push_back(client);
            }
            clients_ = std::move(open);
            if ((watched[0].revents & POLLIN) != 0) {
                const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd >= 0) {
                    clients_.push_back(Client{fd, false});
                }
            }
        }
    }

    int listen_fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> answered_{0};
    std::vector<Client> clients_;  // the peer thread's own, open until they close or the end
    std::thread thread_;
};

}  // namespace kq_test
