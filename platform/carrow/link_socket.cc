// On Linux: the process's descriptors are listed in /proc/self/fd, the counters are the kernel's
// TCP_INFO (bytes received and acknowledged, bytes not sent yet).
#include "platform/carrow/link_socket.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace carrow {

namespace {

// The kernel's TCP_ESTABLISHED.
constexpr uint8_t kEstablished = 1;

// One end of a connection to match: its address (unless any_address) and port.
struct Place {
    int family = 0;
    unsigned char address[16] = {};
    bool any_address = false;
    int port = 0;
};

// Tries IPv4 first, then IPv6. On false the family stays as it was.
bool parse_address(const std::string& text, Place* p) {
    if (inet_pton(AF_INET, text.c_str(), p->address) == 1) {
        p->family = AF_INET;
        return true;
    }
    if (inet_pton(AF_INET6, text.c_str(), p->address) == 1) {
        p->family = AF_INET6;
        return true;
    }
    return false;
}

// The server's end from "scheme://host:port"; a host that is a name matches any address.
bool parse_url(const std::string& url, Place* p) {
    size_t start = url.find("://");
    std::string rest = url.substr(start == std::string::npos ? 0 : start + 3);
    rest = rest.substr(0, rest.find('/'));
    if (size_t at = rest.rfind('@'); at != std::string::npos) rest = rest.substr(at + 1);
    size_t colon = rest.rfind(':');
    if (colon == std::string::npos) return false;
    char* end = nullptr;
    long port = std::strtol(rest.c_str() + colon + 1, &end, 10);
    // A missing port, as in "host:", reads as 0 and is refused here too.
    if (*end != 0 || port <= 0 || port > 65535) return false;
    p->port = static_cast<int>(port);
    std::string host = rest.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    p->any_address = !parse_address(host, p);
    return true;
}

// The port has to match in every case, the address only when one is known. A socket opened for
// IPv6 can carry an IPv4 connection; its last four address bytes are then compared as IPv4.
bool matches(const sockaddr_storage& a, const Place& p) {
    int family = a.ss_family;
    const unsigned char* address = nullptr;
    int port = 0;
    if (family == AF_INET) {
        const auto& in = reinterpret_cast<const sockaddr_in&>(a);
        address = reinterpret_cast<const unsigned char*>(&in.sin_addr);
        port = ntohs(in.sin_port);
    } else if (family == AF_INET6) {
        const auto& in6 = reinterpret_cast<const sockaddr_in6&>(a);
        address = reinterpret_cast<const unsigned char*>(&in6.sin6_addr);
        port = ntohs(in6.sin6_port);
        // An IPv4 address in its IPv6 form.
        static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
        if (p.family == AF_INET && std::memcmp(address, kMapped, 12) == 0) {
            family = AF_INET;
            address += 12;
        }
    } else {
        return false;
    }
    if (port != p.port) return false;
    if (p.any_address) return true;
    return family == p.family && std::memcmp(address, p.address, family == AF_INET ? 4 : 16) == 0;
}

// Both ends must match. Descriptors that are not sockets or have no peer fail one of the two calls
// and so drop out.
bool is_link(int fd, const Place& local, const Place& peer) {
    sockaddr_storage a{};
    socklen_t n = sizeof a;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) != 0 || !matches(a, local)) {
        return false;
    }
    // getsockname wrote the actual address length into n, so the full size is restored.
    n = sizeof a;
    return getpeername(fd, reinterpret_cast<sockaddr*>(&a), &n) == 0 && matches(a, peer);
}

}  // namespace

LinkSocket::~LinkSocket() {
    release();
}

// Walks the process's descriptors without holding mu_ and locks only to swap in the result. The
// socket held before is given up even when the search fails or the url cannot be parsed.
bool LinkSocket::adopt(const std::string& local_ip, int local_port, const std::string& url) {
    Place local, peer;
    local.port = local_port;
    int found = -1;
    ino_t found_inode = 0;
    bool several = false;
    DIR* dir = parse_address(local_ip, &local) && parse_url(url, &peer) ? opendir("/proc/self/fd")
                                                                        : nullptr;
    while (dirent* entry = dir != nullptr ? readdir(dir) : nullptr) {
        char* end = nullptr;
        long fd = std::strtol(entry->d_name, &end, 10);
        // Skips "." and ".." and the descriptor opened for this listing.
        if (end == entry->d_name || *end != 0 || fd == dirfd(dir)) continue;
        if (!is_link(static_cast<int>(fd), local, peer)) continue;
        // The number may have been closed and reused since: the duplicate is checked again.
        int copy = fcntl(static_cast<int>(fd), F_DUPFD_CLOEXEC, 0);
        struct stat st {};
        if (copy < 0) continue;
        // Duplicates of a socket share its inode number, so the owner's descriptor and a copy this
        // object still holds from before count as one socket.
        if (!is_link(copy, local, peer) || fstat(copy, &st) != 0 ||
            (found >= 0 && st.st_ino == found_inode)) {
            close(copy);  // not it, or the same socket under another number
            continue;
        }
        // A second, different match makes the choice uncertain, and picking one could later cut
        // the wrong connection. Both are closed and none is held.
        if (found >= 0) {
            several = true;
            close(copy);
            continue;
        }
        found = copy;
        found_inode = st.st_ino;
    }
    if (dir != nullptr) closedir(dir);
    if (several) {
        close(found);
        found = -1;
    }
    std::lock_guard lock(mu_);
    if (fd_ >= 0) close(fd_);
    fd_ = found;
    return found >= 0;
}

// Closing the duplicate does not end the connection, as the owner's descriptor keeps the socket
// open.
void LinkSocket::release() {
    std::lock_guard lock(mu_);
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
}

bool LinkSocket::counters(LinkCounters* out) {
    std::lock_guard lock(mu_);
    if (fd_ < 0) return false;
    // Zeroed first, because a kernel with a shorter tcp_info fills only the front part; the
    // remaining fields then read as 0.
    tcp_info info{};
    socklen_t n = sizeof info;
    // Any state but established counts as ended, including one where only the peer has closed.
    if (getsockopt(fd_, IPPROTO_TCP, TCP_INFO, &info, &n) != 0 || info.tcpi_state != kEstablished) {
        close(fd_);
        fd_ = -1;
        return false;
    }
    out->received = info.tcpi_bytes_received;
    out->acked = info.tcpi_bytes_acked;
    out->held_back = info.tcpi_notsent_bytes;
    // Bytes the kernel has received but the owner has not read yet; a failed query counts as 0.
    int unread = 0;
    out->unread =
        ioctl(fd_, SIOCINQ, &unread) == 0 && unread > 0 ? static_cast<uint64_t>(unread) : 0;
    return true;
}

bool LinkSocket::cut() {
    std::lock_guard lock(mu_);
    if (fd_ < 0) return false;
    // shutdown acts on the socket itself and so reaches the owner's descriptor, while close alone
    // would only drop our duplicate.
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    fd_ = -1;
    return true;
}

}  // namespace carrow
