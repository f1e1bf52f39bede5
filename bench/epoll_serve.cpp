// A small, fast TCP server for bench/tcp_sweep.py: a few threads, each with its own
// epoll set and its own SO_REUSEPORT listeners, accepting as fast as connections come.
//
//   epoll_serve PORT THREADS [--reply BYTES] [--bind ADDR]...
//
// Listens on PORT of every --bind address (default 0.0.0.0). Without --reply each
// connection is closed as soon as it is accepted. With --reply (C escapes such as \r,
// \n, \xHH are understood) the server waits for the client's first bytes, reads all
// that has arrived, writes BYTES and closes: the client's command is fully read, so
// the close sends a FIN, not a reset.
//
// Prints "ready" once listening. Reads commands on stdin: "stats" prints
// "accepted=N answered=M" (totals so far); the end of stdin stops the server, which
// prints the totals a last time.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "escapes.hpp"

namespace {

std::atomic<bool> stopping{false};
std::atomic<unsigned long long> accepted{0}, answered{0};

[[noreturn]] void fail(const char* what) {
    std::perror(what);
    std::exit(1);
}

int listener(const std::string& address, std::uint16_t port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) fail("socket");
    const int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    if (inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1) {
        std::fprintf(stderr, "epoll_serve: bad address %s\n", address.c_str());
        std::exit(2);
    }
    if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) fail("bind");
    if (listen(fd, 65535) != 0) fail("listen");
    return fd;
}

void serve(const std::vector<int>& listeners, const std::string* reply) {
    const int ep = epoll_create1(EPOLL_CLOEXEC);
    if (ep < 0) fail("epoll_create1");
    for (const int fd : listeners) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = (std::uint64_t{1} << 32) | static_cast<std::uint32_t>(fd);
        if (epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev) != 0) fail("epoll_ctl");
    }
    std::vector<epoll_event> events(1024);
    char buf[4096];
    while (!stopping.load(std::memory_order_relaxed)) {
        const int n = epoll_wait(ep, events.data(), static_cast<int>(events.size()), 100);
        if (n < 0 && errno != EINTR) fail("epoll_wait");
        for (int k = 0; k < n; ++k) {
            const int fd = static_cast<int>(static_cast<std::uint32_t>(events[k].data.u64));
            if ((events[k].data.u64 >> 32) != 0) {  // a listener: take every waiting connection
                for (;;) {
                    const int c = accept4(fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
                    if (c < 0) {
                        if (errno == EINTR || errno == ECONNABORTED) continue;
                        if (errno == EMFILE || errno == ENFILE)
                            break;  // retried on the next wake-up
                        break;      // EAGAIN: none left
                    }
                    accepted.fetch_add(1, std::memory_order_relaxed);
                    if (reply == nullptr) {
                        close(c);
                        continue;
                    }
                    epoll_event ev{};
                    ev.events = EPOLLIN | EPOLLRDHUP;
                    ev.data.u64 = static_cast<std::uint32_t>(c);
                    if (epoll_ctl(ep, EPOLL_CTL_ADD, c, &ev) != 0) close(c);
                }
                continue;
            }
            // A connection with something to read: read it all, answer if it sent
            // anything, close.
            bool got = false, open = true;
            for (;;) {
                const ssize_t r = recv(fd, buf, sizeof buf, 0);
                if (r > 0) {
                    got = true;
                    continue;
                }
                if (r < 0 && errno == EINTR) continue;
                if (r == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) open = false;
                break;
            }
            if (got) {
                const ssize_t w = send(fd, reply->data(), reply->size(), MSG_NOSIGNAL);
                if (w == static_cast<ssize_t>(reply->size()))
                    answered.fetch_add(1, std::memory_order_relaxed);
                close(fd);
            } else if (!open) {
                close(fd);
            }
        }
    }
    for (int fd : listeners) close(fd);
    close(ep);
}

void print_stats() {
    std::printf("accepted=%llu answered=%llu\n", accepted.load(), answered.load());
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: epoll_serve PORT THREADS [--reply BYTES] [--bind ADDR]...\n");
        return 2;
    }
    const long port = std::strtol(argv[1], nullptr, 10);
    const long threads = std::strtol(argv[2], nullptr, 10);
    if (port < 1 || port > 65535 || threads < 1 || threads > 64) {
        std::fprintf(stderr, "epoll_serve: bad PORT or THREADS\n");
        return 2;
    }
    std::string reply;
    bool has_reply = false;
    std::vector<std::string> addresses;
    for (int i = 3; i < argc; ++i) {
        if (std::strcmp(argv[i], "--reply") == 0 && i + 1 < argc) {
            reply = bench::unescape(argv[++i]);
            has_reply = true;
        } else if (std::strcmp(argv[i], "--bind") == 0 && i + 1 < argc) {
            addresses.emplace_back(argv[++i]);
        } else {
            std::fprintf(stderr, "epoll_serve: unknown argument %s\n", argv[i]);
            return 2;
        }
    }
    if (addresses.empty()) addresses.emplace_back("0.0.0.0");
    rlimit lim{};
    if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
        lim.rlim_cur = lim.rlim_max;
        setrlimit(RLIMIT_NOFILE, &lim);
    }
    // Every thread has listeners of its own on every address (SO_REUSEPORT spreads
    // the connections over them), all bound before "ready" is printed.
    std::vector<std::vector<int>> listeners(static_cast<std::size_t>(threads));
    for (auto& mine : listeners) {
        for (const auto& a : addresses)
            mine.push_back(listener(a, static_cast<std::uint16_t>(port)));
    }
    std::vector<std::thread> running;
    for (const auto& mine : listeners) {
        running.emplace_back(
            [&mine, &reply, has_reply] { serve(mine, has_reply ? &reply : nullptr); });
    }
    std::printf("ready\n");
    std::fflush(stdout);
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line == "stats") print_stats();
    }
    stopping = true;
    for (auto& t : running) t.join();
    print_stats();
    return 0;
}
