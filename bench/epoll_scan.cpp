// A minimal TCP connect scanner, the baseline of bench/tcp_sweep.py: non-blocking
// connects driven by epoll, a fixed number in flight shared by a few threads, one
// deadline for the connect and one for the exchange (when a probe is given).
//
//   epoll_scan [--list] [--io-timeout MS] CIDR PORT IN_FLIGHT TIMEOUT_MS THREADS [PROBE]
//
// Every host of CIDR (IPv4; without the network and broadcast addresses when the
// prefix is below 31) is tried once on PORT. Without PROBE a completed connect counts;
// with PROBE (C escapes such as \n, \r, \xHH are understood) the bytes are written
// once connected and the host counts when it answered something and then closed the
// connection within the io time-out (default 500 ms). The last line printed is
//
//   found=N elapsed=S targets=T timed_out=A failed=B
//
// (elapsed in seconds, from the first connect to the last attempt's end); --list
// prints each counted address on a line of its own before it.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "escapes.hpp"

namespace {

using clock_type = std::chrono::steady_clock;
using std::chrono::nanoseconds;

struct options {
    bool list = false;
    long io_timeout_ms = 500;
    std::uint32_t first = 0, last = 0;  // host range, host byte order
    std::uint16_t port = 0;
    long in_flight = 0;
    long timeout_ms = 0;
    long threads = 0;
    std::string probe;
    bool has_probe = false;
};

[[noreturn]] void usage(const char* why) {
    std::fprintf(stderr,
                 "epoll_scan: %s\nusage: epoll_scan [--list] [--io-timeout MS] CIDR PORT "
                 "IN_FLIGHT TIMEOUT_MS THREADS [PROBE]\n",
                 why);
    std::exit(2);
}

long number(const char* text, long lo, long hi, const char* what) {
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || v < lo || v > hi) usage(what);
    return v;
}

options parse(int argc, char** argv) {
    options o;
    std::vector<const char*> pos;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--list") == 0) {
            o.list = true;
        } else if (std::strcmp(argv[i], "--io-timeout") == 0 && i + 1 < argc) {
            o.io_timeout_ms = number(argv[++i], 1, 600000, "bad --io-timeout");
        } else {
            pos.push_back(argv[i]);
        }
    }
    if (pos.size() < 5 || pos.size() > 6) usage("wrong number of arguments");
    std::string cidr = pos[0];
    const auto slash = cidr.find('/');
    if (slash == std::string::npos) usage("CIDR needs a /prefix");
    in_addr a{};
    if (inet_pton(AF_INET, cidr.substr(0, slash).c_str(), &a) != 1) usage("bad CIDR address");
    const long prefix = number(cidr.c_str() + slash + 1, 0, 32, "bad CIDR prefix");
    const std::uint32_t mask = prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix);
    const std::uint32_t net = ntohl(a.s_addr) & mask;
    const std::uint32_t bcast = net | ~mask;
    o.first = prefix < 31 ? net + 1 : net;
    o.last = prefix < 31 ? bcast - 1 : bcast;
    o.port = static_cast<std::uint16_t>(number(pos[1], 1, 65535, "bad PORT"));
    o.in_flight = number(pos[2], 1, 1 << 20, "bad IN_FLIGHT");
    o.timeout_ms = number(pos[3], 1, 600000, "bad TIMEOUT_MS");
    o.threads = number(pos[4], 1, 256, "bad THREADS");
    if (pos.size() == 6) {
        o.probe = bench::unescape(pos[5]);
        o.has_probe = true;
    }
    return o;
}

// Shared by the threads: the next address to try and the totals.
struct shared_state {
    std::atomic<std::uint64_t> next{0};
    std::uint64_t count = 0;  // targets
    std::uint32_t first = 0;
    std::mutex mutex;
    std::vector<std::uint32_t> found;
    std::atomic<std::uint64_t> timed_out{0}, failed{0};
};

enum class phase : std::uint8_t { idle, connecting, exchanging };

struct slot {
    int fd = -1;
    phase state = phase::idle;
    bool answered = false;
    std::uint32_t gen = 0;
    std::uint32_t address = 0;
};

struct deadline {
    clock_type::time_point at;
    std::uint32_t index;
    std::uint32_t gen;
};

class worker {
public:
    worker(const options& o, shared_state& s, std::size_t slots)
        : o_(o), s_(s), slots_(slots), connect_limit_(std::chrono::milliseconds(o.timeout_ms)),
          io_limit_(std::chrono::milliseconds(o.io_timeout_ms)) {
        ep_ = epoll_create1(EPOLL_CLOEXEC);
        if (ep_ < 0) {
            std::perror("epoll_create1");
            std::exit(1);
        }
    }
    ~worker() { close(ep_); }

    void run() {
        for (std::uint32_t i = 0; i < slots_.size(); ++i) start(i);
        std::vector<epoll_event> events(slots_.size() + 1);
        while (active_ > 0) {
            timespec wait{};
            const timespec* wait_ptr = nullptr;
            const auto now = clock_type::now();
            const auto soonest = next_deadline();
            if (soonest) {
                const auto left = std::max(nanoseconds::zero(), *soonest - now);
                wait.tv_sec = static_cast<time_t>(left.count() / 1000000000);
                wait.tv_nsec = static_cast<long>(left.count() % 1000000000);
                wait_ptr = &wait;
            }
            const int n = epoll_pwait2(ep_, events.data(), static_cast<int>(events.size()),
                                       wait_ptr, nullptr);
            if (n < 0 && errno != EINTR) {
                std::perror("epoll_pwait2");
                std::exit(1);
            }
            for (int k = 0; k < n; ++k) {
                const auto index = static_cast<std::uint32_t>(events[k].data.u64);
                const auto gen = static_cast<std::uint32_t>(events[k].data.u64 >> 32);
                if (slots_[index].gen == gen && slots_[index].state != phase::idle) {
                    ready(index, events[k].events);
                }
            }
            expire(clock_type::now());
        }
    }

private:
    std::optional<clock_type::time_point> next_deadline() {
        std::optional<clock_type::time_point> t;
        for (auto* q : {&connect_q_, &io_q_}) {
            while (!q->empty() && stale(q->front())) q->pop_front();
            if (!q->empty() && (!t || q->front().at < *t)) t = q->front().at;
        }
        return t;
    }

    bool stale(const deadline& d) const {
        const slot& sl = slots_[d.index];
        return sl.gen != d.gen || sl.state == phase::idle;
    }

    void expire(clock_type::time_point now) {
        for (auto* q : {&connect_q_, &io_q_}) {
            while (!q->empty() && q->front().at <= now) {
                const deadline d = q->front();
                q->pop_front();
                if (stale(d)) continue;
                // A connect deadline only concerns a slot still connecting.
                if (q == &connect_q_ && slots_[d.index].state != phase::connecting) continue;
                s_.timed_out.fetch_add(1, std::memory_order_relaxed);
                complete(d.index, false);
                start(d.index);
            }
        }
    }

    // Starts the next target in slot i, until one is pending or none are left.
    void start(std::uint32_t i) {
        for (;;) {
            const std::uint64_t k = s_.next.fetch_add(1, std::memory_order_relaxed);
            if (k >= s_.count) return;
            slot& sl = slots_[i];
            sl.address = s_.first + static_cast<std::uint32_t>(k);
            sl.answered = false;
            ++sl.gen;
            const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            if (fd < 0) {
                std::perror("socket");
                std::exit(1);
            }
            sockaddr_in sa{};
            sa.sin_family = AF_INET;
            sa.sin_port = htons(o_.port);
            sa.sin_addr.s_addr = htonl(sl.address);
            sl.fd = fd;
            ++active_;
            if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
                sl.state = phase::connecting;
                if (connected(i)) return;
                continue;
            }
            if (errno != EINPROGRESS) {
                s_.failed.fetch_add(1, std::memory_order_relaxed);
                sl.state = phase::connecting;
                complete(i, false);
                continue;
            }
            sl.state = phase::connecting;
            watch(i, EPOLLOUT, EPOLL_CTL_ADD);
            epoll_registered_[i] = true;
            connect_q_.push_back({clock_type::now() + connect_limit_, i, sl.gen});
            return;
        }
    }

    void watch(std::uint32_t i, std::uint32_t what, int op) {
        epoll_event ev{};
        ev.events = what;
        ev.data.u64 = (std::uint64_t{slots_[i].gen} << 32) | i;
        if (epoll_ctl(ep_, op, slots_[i].fd, &ev) != 0) {
            std::perror("epoll_ctl");
            std::exit(1);
        }
    }

    // The connect completed: count it, or send the probe. Returns whether the slot is
    // still busy (when not, it has been emptied and no new target started in it).
    bool connected(std::uint32_t i) {
        slot& sl = slots_[i];
        if (!o_.has_probe) {
            complete(i, true);
            return false;
        }
        const int one = 1;
        setsockopt(sl.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (!o_.probe.empty()) {
            const ssize_t n = send(sl.fd, o_.probe.data(), o_.probe.size(), MSG_NOSIGNAL);
            if (n != static_cast<ssize_t>(o_.probe.size())) {
                s_.failed.fetch_add(1, std::memory_order_relaxed);
                complete(i, false);
                return false;
            }
        }
        const bool registered = sl.state == phase::connecting && epoll_registered_[i];
        sl.state = phase::exchanging;
        watch(i, EPOLLIN | EPOLLRDHUP, registered ? EPOLL_CTL_MOD : EPOLL_CTL_ADD);
        epoll_registered_[i] = true;
        io_q_.push_back({clock_type::now() + io_limit_, i, sl.gen});
        return true;
    }

    void ready(std::uint32_t i, std::uint32_t events) {
        slot& sl = slots_[i];
        if (sl.state == phase::connecting) {
            int err = 0;
            socklen_t len = sizeof err;
            if (getsockopt(sl.fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0 ||
                (events & EPOLLOUT) == 0) {
                s_.failed.fetch_add(1, std::memory_order_relaxed);
                complete(i, false);
                start(i);
                return;
            }
            if (!connected(i)) start(i);
            return;
        }
        // Exchanging: read what there is; the end of the stream ends the attempt.
        char buf[4096];
        for (;;) {
            const ssize_t n = recv(sl.fd, buf, sizeof buf, 0);
            if (n > 0) {
                sl.answered = true;
                continue;
            }
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
            if (n < 0 && errno == EINTR) continue;
            complete(i, sl.answered);  // closed by the peer, or reset
            start(i);
            return;
        }
    }

    // Ends the attempt in slot i; the caller starts the next one.
    void complete(std::uint32_t i, bool counted) {
        if (counted) {
            std::lock_guard lock(s_.mutex);
            s_.found.push_back(slots_[i].address);
        }
        close_slot(i);
    }

    void close_slot(std::uint32_t i) {
        slot& sl = slots_[i];
        close(sl.fd);  // also removes it from the epoll set
        epoll_registered_[i] = false;
        sl.fd = -1;
        sl.state = phase::idle;
        --active_;
    }

    const options& o_;
    shared_state& s_;
    std::vector<slot> slots_;
    std::vector<bool> epoll_registered_ = std::vector<bool>(slots_.size(), false);
    std::deque<deadline> connect_q_, io_q_;
    nanoseconds connect_limit_, io_limit_;
    int ep_ = -1;
    long active_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
    const options o = parse(argc, argv);
    // One descriptor per attempt in flight, plus a few.
    rlimit lim{};
    if (getrlimit(RLIMIT_NOFILE, &lim) == 0 &&
        lim.rlim_cur < static_cast<rlim_t>(o.in_flight + 64)) {
        lim.rlim_cur = std::min<rlim_t>(lim.rlim_max, static_cast<rlim_t>(o.in_flight + 64));
        setrlimit(RLIMIT_NOFILE, &lim);
    }
    shared_state s;
    s.first = o.first;
    s.count = std::uint64_t{o.last} - o.first + 1;
    const long threads = std::min<long>(o.threads, o.in_flight);
    std::vector<std::unique_ptr<worker>> workers;
    for (long t = 0; t < threads; ++t) {
        const long share = o.in_flight / threads + (t < o.in_flight % threads ? 1 : 0);
        workers.push_back(std::make_unique<worker>(o, s, static_cast<std::size_t>(share)));
    }
    const auto t0 = clock_type::now();
    std::vector<std::thread> running;
    for (auto& w : workers) running.emplace_back([&w] { w->run(); });
    for (auto& t : running) t.join();
    const double elapsed = std::chrono::duration<double>(clock_type::now() - t0).count();
    if (o.list) {
        std::sort(s.found.begin(), s.found.end());
        for (std::uint32_t a : s.found) {
            in_addr ia{htonl(a)};
            char text[INET_ADDRSTRLEN];
            inet_ntop(AF_INET, &ia, text, sizeof text);
            std::printf("%s\n", text);
        }
    }
    std::printf("found=%zu elapsed=%.6f targets=%llu timed_out=%llu failed=%llu\n", s.found.size(),
                elapsed, static_cast<unsigned long long>(s.count),
                static_cast<unsigned long long>(s.timed_out.load()),
                static_cast<unsigned long long>(s.failed.load()));
    return 0;
}
