// Loopback ports for tests and benchmarks that start their own servers. Plain functions.
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

// Binds 127.0.0.1:port for a moment: the port bound, 0 when it could not be (for port 0 the
// system picks one).
inline int loopback_bind_port(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    bool ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
              getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) == 0;
    close(fd);
    return ok ? ntohs(a.sin_port) : 0;
}

// A port of 127.0.0.1 that was free a moment ago (0 when none could be had). It is taken at
// random below the system's range for the local ends of connections (32768 and up), so that no
// connection of the tests running beside takes it before its server binds it.
inline int loopback_free_port() {
    thread_local std::mt19937 pick(std::random_device{}() ^ static_cast<unsigned>(getpid()));
    std::uniform_int_distribution<int> below_local_ends(20000, 32767);
    for (int attempt = 0; attempt < 100; ++attempt) {
        if (int port = loopback_bind_port(below_local_ends(pick)); port != 0) return port;
    }
    return loopback_bind_port(0);
}

// True when something accepts connections on 127.0.0.1:port.
inline bool loopback_port_open(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

// True when process pid holds the socket that listens on 127.0.0.1:port: a server that found its
// port taken by another one (picked by a test beside) listens nowhere, while the port is open.
inline bool loopback_port_held_by(int port, pid_t pid) {
    char local[16];
    snprintf(local, sizeof local, "0100007F:%04X", static_cast<unsigned>(port));
    std::ifstream tcp("/proc/net/tcp");
    std::string line, inode;
    std::getline(tcp, line);  // the header
    while (inode.empty() && std::getline(tcp, line)) {
        std::istringstream fields(line);
        std::string slot, address, remote, state, queues, timer, retransmits, uid, timeout, node;
        fields >> slot >> address >> remote >> state >> queues >> timer >> retransmits >> uid >>
            timeout >> node;
        if (address == local && state == "0A") inode = node;  // 0A: listening
    }
    if (inode.empty()) return false;
    const std::string socket = "socket:[" + inode + "]";
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR* fds = opendir(dir.c_str());
    if (fds == nullptr) return false;
    bool held = false;
    while (dirent* entry = held ? nullptr : readdir(fds)) {
        char target[64];
        const ssize_t n = readlink((dir + "/" + entry->d_name).c_str(), target, sizeof target - 1);
        held = n > 0 && std::string(target, static_cast<size_t>(n)) == socket;
    }
    closedir(fds);
    return held;
}

// Shuts down every connection of this process to 127.0.0.1:port, as a failing network would cut
// them: the process sees them end, the server and other processes keep theirs. How many it cut.
inline int loopback_cut_connections(int port) {
    DIR* fds = opendir("/proc/self/fd");
    if (fds == nullptr) return 0;
    int cut = 0;
    while (dirent* entry = readdir(fds)) {
        const int fd = atoi(entry->d_name);
        sockaddr_in peer{};
        socklen_t n = sizeof peer;
        if (fd != dirfd(fds) &&
            getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &n) == 0 &&
            peer.sin_family == AF_INET && peer.sin_addr.s_addr == htonl(INADDR_LOOPBACK) &&
            ntohs(peer.sin_port) == port && shutdown(fd, SHUT_RDWR) == 0) {
            ++cut;
        }
    }
    closedir(fds);
    return cut;
}

// The local ports of process pid's TCP connections to 127.0.0.1:port, read from /proc (its
// socket descriptors, and the connections of its network namespace); none when unreadable. A
// server's log names a connection by its peer's address, 127.0.0.1 and that local port.
inline std::vector<int> loopback_connection_ports(pid_t pid, int port) {
    const std::string proc = "/proc/" + std::to_string(pid);
    std::set<std::string> sockets;  // the inodes of its sockets
    if (DIR* fds = opendir((proc + "/fd").c_str())) {
        while (dirent* entry = readdir(fds)) {
            char link[64];
            const std::string path = proc + "/fd/" + entry->d_name;
            const ssize_t n = readlink(path.c_str(), link, sizeof link - 1);
            const std::string target(link, n > 0 ? static_cast<size_t>(n) : 0);
            if (target.starts_with("socket:[")) sockets.insert(target.substr(8, target.size() - 9));
        }
        closedir(fds);
    }
    // Lines of "sl local remote state tx:rx tr:when retransmits uid timeout inode ...", the
    // addresses in hexadecimal ("0100007F:1F90").
    std::ifstream table(proc + "/net/tcp");
    std::vector<int> ports;
    std::string line;
    std::getline(table, line);  // the heading
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string sl, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
        fields >> sl >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
            timeout >> inode;
        if (remote.size() != 13 || local.size() != 13 || !sockets.contains(inode)) continue;
        if (remote.substr(0, 8) != "0100007F" || std::stoi(remote.substr(9), nullptr, 16) != port)
            continue;
        ports.push_back(std::stoi(local.substr(9), nullptr, 16));
    }
    return ports;
}
