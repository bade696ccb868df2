// The HTTP/1.1 server of the daemon: one accept thread, one detached thread per connection,
// one request per connection, and the two response helpers every handler answers through.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>
#include <system_error>
#include <thread>

#include "daemon/daemon_log.h"
#include "daemon/data_daemon.h"
#include "daemon/http_request.h"

namespace korvax::data {
namespace {

constexpr int kListenBacklog = 10;
// Pause after an accept that failed for lack of descriptors or memory: the pending connection
// stays queued, so retrying at once would fail again at once, spinning and flooding the log
// until a connection ends.
constexpr std::chrono::milliseconds kAcceptRetryPause{100};

bool outOfResources(int error) {
    return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}
// How long `stop` lets connections in progress finish before it cuts their sockets.
constexpr std::chrono::seconds kConnectionDrainGrace{10};
// An idle connection thread waits this long for another connection before it ends. Reusing
// threads spares each connection the cost of creating one, which dominates small requests.
constexpr std::chrono::seconds kIdleConnectionThreadLifetime{30};

// Content type sent in place of one that could not be a header value.
constexpr const char* kSafeContentType = "application/octet-stream";

bool hasControlCharacters(const std::string& text) {
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7f) {
            return true;
        }
    }
    return false;
}

const char* reasonPhrase(int status_code) {
    switch (status_code) {
        case 200:
            return "OK";
        case 201:
            return "Created";
        case 400:
            return "Bad Request";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 500:
            return "Internal Server Error";
        default:
            return "Unknown";
    }
}

}  // namespace

thread_local bool ZaveVozava::response_sent_ = false;

void ZaveVozava::httpServerLoop() {
    int listen_fd = socket(AF_INET, SOCK_STREAM, 0);
    if (listen_fd < 0) {
        logError("[ZaveVozava] Failed to create socket");
        return;
    }
    {
        std::lock_guard<std::mutex> lock(listen_mutex_);
        server_fd = listen_fd;
    }
    int reuse = 1;
    setsockopt(listen_fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof(reuse));

    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(config.port));
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    bool address_ok = true;
    if (!config.bind_address.empty() && config.bind_address != "0.0.0.0") {
        // Text that is no IPv4 address must not widen the server to every interface.
        address_ok = inet_pton(AF_INET, config.bind_address.c_str(), &address.sin_addr) == 1;
    }
    if (!address_ok ||
        bind(listen_fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) < 0) {
        logError("[ZaveVozava] Failed to bind to port " + std::to_string(config.port));
        closeListeningSocket();
        return;
    }
    if (listen(listen_fd, kListenBacklog) < 0) {
        logError("[ZaveVozava] Failed to listen");
        closeListeningSocket();
        return;
    }
    server_running = true;

    while (running && server_running) {
        int client_fd = accept(listen_fd, nullptr, nullptr);
        if (client_fd < 0) {
            const int error = errno;
            if (running) {
                logError("[ZaveVozava] Accept failed");
                if (outOfResources(error)) {
                    std::this_thread::sleep_for(kAcceptRetryPause);
                }
            }
            continue;
        }
        dispatchConnection(client_fd);
    }
    closeListeningSocket();
}

void ZaveVozava::shutdownListeningSocket() {
    std::lock_guard<std::mutex> lock(listen_mutex_);
    if (server_fd >= 0) {
        shutdown(server_fd, SHUT_RDWR);
    }
}

void ZaveVozava::closeListeningSocket() {
    std::lock_guard<std::mutex> lock(listen_mutex_);
    int fd = server_fd.exchange(-1);
    if (fd >= 0) {
        close(fd);
    }
}

void ZaveVozava::dispatchConnection(int client_fd) {
    {
        std::lock_guard<std::mutex> lock(connections_mutex_);
        open_connections_.insert(client_fd);
        if (idle_connection_threads_ > 0) {
            --idle_connection_threads_;  // claimed: that thread is now busy with this connection
            queued_connections_.push_back(client_fd);
            connection_ready_.notify_one();
            return;
        }
        ++connection_threads_;
    }
    try {
        std::thread(&ZaveVozava::connectionThreadLoop, this, client_fd).detach();
    } catch (const std::system_error&) {
        // No thread for this connection: drop it and keep serving the others.
        std::lock_guard<std::mutex> lock(connections_mutex_);
        --connection_threads_;
        open_connections_.erase(client_fd);
        close(client_fd);
        connections_done_.notify_all();
    }
}

void ZaveVozava::connectionThreadLoop(int client_fd) {
    while (true) {
        serveConnection(client_fd);
        std::unique_lock<std::mutex> lock(connections_mutex_);
        ++idle_connection_threads_;
        connection_ready_.wait_for(lock, kIdleConnectionThreadLifetime, [this] {
            return !queued_connections_.empty() || connection_threads_stopping_;
        });
        if (queued_connections_.empty()) {
            // Timed out or stopping, and unclaimed: this thread ends.
            --idle_connection_threads_;
            --connection_threads_;
            connections_done_.notify_all();
            return;
        }
        client_fd = queued_connections_.front();
        queued_connections_.pop_front();
    }
}

void ZaveVozava::serveConnection(int client_fd) {
    try {
        handleClient(client_fd);
    } catch (...) {
        // Outside the route guard only the request reading can fail (memory for a huge
        // request, say): that connection ends without an answer, the process goes on.
    }
    std::lock_guard<std::mutex> lock(connections_mutex_);
    // Closed under the lock so that stop never cuts a descriptor number already reused.
    open_connections_.erase(client_fd);
    close(client_fd);
    connections_done_.notify_all();
}

void ZaveVozava::drainConnections() {
    std::unique_lock<std::mutex> lock(connections_mutex_);
    connection_threads_stopping_ = true;
    connection_ready_.notify_all();
    if (!connections_done_.wait_for(lock, kConnectionDrainGrace,
                                    [this] { return open_connections_.empty(); })) {
        // Connections still reading or writing after the grace period: cut them, so their
        // threads finish and none outlives the services (or the daemon object) it uses.
        for (int fd : open_connections_) {
            shutdown(fd, SHUT_RDWR);
        }
    }
    connections_done_.wait(
        lock, [this] { return open_connections_.empty() && connection_threads_ == 0; });
}

void ZaveVozava::handleClient(int client_fd) {
    std::string request;
    RequestReadStatus status = readHttpRequest(client_fd, request);
    if (status == RequestReadStatus::kNothing) {
        return;
    }
    response_sent_ = false;
    if (status == RequestReadStatus::kBodyIncomplete) {
        // A cut-off body must never reach a handler (it could be stored as if whole).
        sendError(client_fd, 400, "Incomplete request body");
        return;
    }
    if (status == RequestReadStatus::kHeaderIncomplete) {
        sendError(client_fd, 400, "Incomplete request");
        return;
    }
    if (declaresTransferCoding(request)) {
        // The read stopped at the blank line, so a chunked upload would be stored cut off and
        // still framed, and answered as if it had been stored whole.
        sendError(client_fd, 400, "Chunked request bodies are not supported");
        return;
    }
    std::string method;
    std::string path;
    std::string body;
    parseRequest(request, method, path, body);
    const RequestIdentity identity = identifyRequest(request);
    tl_current_tenant_id = identity.tenant_id;
    // A key or token that names a tenant must be one of that tenant's API keys; a request that
    // presents a wrong one goes no further.
    if (!identity.credential.empty() &&
        !verifyTenantApiKey(identity.tenant_id, identity.credential)) {
        sendError(client_fd, 401, "Invalid API key");
        return;
    }
    routeRequest(client_fd, method, path, body, request);
}

void ZaveVozava::parseRequest(const std::string& request, std::string& method, std::string& path,
                              std::string& body) {
    // Method and target are the first two words of the request line; header lines are never
    // taken for them, and the (possibly large) body is not copied to find them.
    std::istringstream words(request.substr(0, request.find('\n')));
    words >> method >> path;
    size_t header_end = request.find("\r\n\r\n");
    if (header_end != std::string::npos) {
        body = request.substr(header_end + 4);
    }
}

void ZaveVozava::sendAll(int client_fd, const std::string& data) {
    response_sent_ = true;
    size_t sent = 0;
    while (sent < data.size()) {
        ssize_t n = send(client_fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return;  // the client is gone; nothing more can be delivered
        }
        sent += static_cast<size_t>(n);
    }
}

void ZaveVozava::sendResponse(int client_fd, int status_code, const std::string& body,
                              const std::string& content_type, const std::string& extra_headers) {
    std::string response =
        "HTTP/1.1 " + std::to_string(status_code) + " " + reasonPhrase(status_code) + "\r\n";
    // A content type can come from stored data; one holding control characters (which could
    // end the header line and start another) is never written.
    response +=
        "Content-Type: " + (hasControlCharacters(content_type) ? kSafeContentType : content_type) +
        "\r\n";
    response += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    response += extra_headers;
    response += "Connection: close\r\n\r\n";
    response += body;
    sendAll(client_fd, response);
}

void ZaveVozava::sendError(int client_fd, int status_code, const std::string& message) {
    nlohmann::json error = {{"error", message}};
    sendResponse(client_fd, status_code, error.dump(), "application/json");
}

}  // namespace korvax::data
