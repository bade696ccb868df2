// Daemon id, machine id, host name and the host's IPv4 address.
#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <random>

#include "common/library_refusal_suspended.h"
#include "daemon/data_daemon.h"

namespace korvax::data {
namespace {

constexpr size_t kHostNameBuffer = 256;
constexpr int kDaemonIdDigits = 12;
constexpr const char* kMachineIdFile = "/etc/machine-id";

// The host name, or nothing when the system cannot tell it.
bool systemHostName(std::string& name) {
    char buffer[kHostNameBuffer] = {};
    if (gethostname(buffer, sizeof(buffer) - 1) != 0) {
        return false;
    }
    name = buffer;
    return true;
}

}  // namespace

std::string ZaveVozava::generateDaemonId() {
    static const char kHexDigits[] = "0123456789abcdef";
    std::random_device device;
    std::mt19937 generator(device());
    std::uniform_int_distribution<int> digit(0, 15);
    std::string id = "data-";
    for (int i = 0; i < kDaemonIdDigits; ++i) {
        id.push_back(kHexDigits[digit(generator)]);
    }
    return id;
}

std::string ZaveVozava::generateMachineId() {
    return machineIdFrom(kMachineIdFile);
}

std::string ZaveVozava::machineIdFrom(const std::string& machine_id_file) {
    std::ifstream file(machine_id_file);
    std::string line;
    if (file && std::getline(file, line) && !line.empty()) {
        return line;
    }
    std::string host;
    if (systemHostName(host)) {
        return host;
    }
    return "localhost";
}

std::string ZaveVozava::getHostname() const {
    std::string host;
    return systemHostName(host) ? host : "localhost";
}

std::string ZaveVozava::getLocalIP() const {
    std::string host;
    if (!systemHostName(host)) {
        return "127.0.0.1";
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    char text[INET_ADDRSTRLEN] = {};
    const char* converted = nullptr;
    {
        // glibc's resolver sets up state of the whole process within a lookup (its
        // configuration, under a lock that a failed allocation leaves taken): nothing of it is
        // refused, only counted.
        const LibraryRefusalSuspended lookup;
        addrinfo* results = nullptr;
        if (getaddrinfo(host.c_str(), nullptr, &hints, &results) != 0 || results == nullptr) {
            return "127.0.0.1";
        }
        const auto* address = reinterpret_cast<const sockaddr_in*>(results->ai_addr);
        converted = inet_ntop(AF_INET, &address->sin_addr, text, sizeof(text));
        freeaddrinfo(results);
    }
    return converted ? std::string(text) : "127.0.0.1";
}

}  // namespace korvax::data
