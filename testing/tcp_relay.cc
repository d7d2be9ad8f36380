/*
 * A single thread, run(), polls the sockets and carries the bytes, while callers on other threads
 * exchange state with it through fields guarded by mu_. A caller that needs the loop changes a
 * field and writes to the eventfd wake_, which ends the otherwise unlimited poll. drop() then
 * waits on cv_ until its request is counted as done; the destructor sets stop_ and joins the
 * thread.
 */
#include "testing/tcp_relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "testing/loopback.h"

namespace carrow_testing {

namespace {

sockaddr_in loopback_address(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

}  // namespace

TcpRelay::TcpRelay(int target_port) : target_port_(target_port) {
    wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // A port that bind or listen refuses, for instance because another process holds it, is given
    // up for a new one. port_ stays 0 until an attempt succeeds, which also ends the loop.
    for (int attempt = 0; attempt < 100 && port_ == 0; ++attempt) {
        const int port = loopback_free_port();
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int one = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a = loopback_address(port);
        if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(fd, 64) == 0) {
            listener_ = fd;
            port_ = port;
        } else {
            close(fd);
        }
    }
    thread_ = std::thread([this] { run(); });
}

TcpRelay::~TcpRelay() {
    {
        std::lock_guard lock(mu_);
        stop_ = true;
    }
    const uint64_t one = 1;
    (void)!write(wake_, &one, sizeof one);
    thread_.join();
    // Closed only after the join, since the loop may poll both descriptors until then.
    close(listener_);
    close(wake_);
}

int TcpRelay::drop() {
    std::unique_lock lock(mu_);
    const int ticket = ++drops_asked_;
    const uint64_t one = 1;
    (void)!write(wake_, &one, sizeof one);
    // Waiting releases mu_, which the loop needs to serve the request. Requests made before it
    // wakes are served together: with tickets 1 and 2 asked, one round sets drops_done_ to 2 and
    // both callers return.
    cv_.wait(lock, [&] { return drops_done_ >= ticket || stop_; });
    return dropped_;
}

std::vector<std::string> TcpRelay::client_bytes() {
    std::lock_guard lock(mu_);
    return sent_;
}

int TcpRelay::taken() {
    std::lock_guard lock(mu_);
    return taken_;
}

void TcpRelay::refuse(bool on) {
    std::lock_guard lock(mu_);
    refusing_ = on;
}

bool TcpRelay::pass(int from, int to, int kept) {
    char buffer[64 << 10];
    const ssize_t n = read(from, buffer, sizeof buffer);
    if (n <= 0) return n < 0 && (errno == EINTR || errno == EAGAIN);
    if (kept >= 0) {
        std::lock_guard lock(mu_);
        std::string& text = sent_[static_cast<size_t>(kept)];
        // At the cap the difference is 0, so nothing more is kept while the bytes still pass on
        // below.
        text.append(buffer, std::min(static_cast<size_t>(n), kKeptBytes - text.size()));
    }
    for (ssize_t at = 0; at < n;) {
        const ssize_t w = write(to, buffer + at, static_cast<size_t>(n - at));
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        at += w;
    }
    return true;
}

void TcpRelay::close_pair(const Pair& p) {
    // A reset, as a network that cuts a connection gives: nothing more passes either way.
    const linger reset{1, 0};
    for (int fd : {p.client, p.server}) {
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        close(fd);
    }
}

void TcpRelay::run() {
    std::vector<Pair> pairs;
    for (;;) {
        std::vector<pollfd> polled{{wake_, POLLIN, 0}, {listener_, POLLIN, 0}};
        for (const Pair& p : pairs) {
            polled.push_back({p.client, POLLIN, 0});
            polled.push_back({p.server, POLLIN, 0});
        }
        // After EINTR no entry has an event set, so the round changes nothing and polls again.
        if (poll(polled.data(), polled.size(), -1) < 0 && errno != EINTR) break;
        if (polled[0].revents != 0) {
            uint64_t count = 0;
            (void)!read(wake_, &count, sizeof count);
            std::lock_guard lock(mu_);
            if (stop_) break;
            if (drops_done_ < drops_asked_) {
                for (const Pair& p : pairs)
                    close_pair(p);
                dropped_ = static_cast<int>(pairs.size());
                pairs.clear();
                drops_done_ = drops_asked_;
                cv_.notify_all();
                continue;
            }
        }
        std::vector<Pair> open;
        for (size_t i = 0; i < pairs.size(); ++i) {
            const Pair& p = pairs[i];
            // Entries 0 and 1 are wake_ and the listener, so pair 0 has entries 2 and 3, pair 1
            // has 4 and 5. Any event counts, not just POLLIN, so that read also finds hangups and
            // errors.
            bool alive = polled[2 + 2 * i].revents == 0 || pass(p.client, p.server, p.kept);
            alive = alive && (polled[3 + 2 * i].revents == 0 || pass(p.server, p.client, -1));
            if (alive) {
                open.push_back(p);
            } else {
                close_pair(p);
            }
        }
        pairs = std::move(open);
        // Joined after the loop above, whose indices need pairs to be as it was when polled was
        // built.
        if (polled[1].revents != 0) {
            const int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            const int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in a = loopback_address(target_port_);
            bool refusing = false;
            if (client >= 0) {
                std::lock_guard lock(mu_);
                ++taken_;
                refusing = refusing_;
            }
            if (client >= 0 && !refusing &&
                connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
                std::lock_guard lock(mu_);
                // An index outlives the growth of sent_, which may move its strings; entries are
                // never removed, so it stays right when other pairs close.
                pairs.push_back({client, server, static_cast<int>(sent_.size())});
                sent_.emplace_back();
            } else {
                if (client >= 0) close(client);
                close(server);
            }
        }
    }
    for (const Pair& p : pairs)
        close_pair(p);
    std::lock_guard lock(mu_);
    stop_ = true;
    cv_.notify_all();
}

}  // namespace carrow_testing
