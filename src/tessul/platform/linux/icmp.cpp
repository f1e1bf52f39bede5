// The ICMP echo pre-filter on a raw IPv4 socket.
#include "tessul/platform/icmp.hpp"
#include "tessul/platform/linux/raw_sending.hpp"
#include "tessul/platform/linux/unique_fd.hpp"

#include <arpa/inet.h>
#include <linux/filter.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <system_error>
#include <thread>

#include "tessul/core/thread.hpp"
#include "tessul/core/token_bucket.hpp"

namespace tessul {
namespace {

// A window beyond any the sweep passes; longer ones are not multiplied.
constexpr std::chrono::nanoseconds far_window = std::chrono::hours(24);
// Further echo rounds where they show loss (see icmp_alive_hosts); one where they do not.
constexpr int most_rounds_on_loss = 6;

unique_fd open_raw_socket() noexcept {
    return unique_fd(::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP));
}

// The receive time-out for `remaining` (> 0): one slice, else the whole milliseconds
// left, but never below 1 ms, since a zero time-out would mean no time-out at all.
timeval receive_timeout(std::chrono::nanoseconds remaining) noexcept {
    auto ms = std::chrono::floor<std::chrono::milliseconds>(remaining);
    if (ms > icmp_receive_slice) ms = icmp_receive_slice;
    if (ms < std::chrono::milliseconds(1)) ms = std::chrono::milliseconds(1);
    return timeval{0, static_cast<suseconds_t>(ms.count() * 1000)};
}

}  // namespace

bool icmp_socket_allowed() noexcept { return open_raw_socket().valid(); }

namespace {

using namespace raw_sending;

// Reads every reply already queued, without waiting, handing each datagram to `take`.
template <class Take>
void read_queued(int fd, Take&& take) {
    for (;;) {
        std::uint8_t buffer[icmp_reply_size];
        const ssize_t n = ::recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        take(buffer, static_cast<std::size_t>(n));
    }
}

// One round of requests: its sequence numbers (from `first`, `count` of them, each of
// `spread` senders numbering its own from its slice's start) and when it was sent, so
// that a reply's sequence number tells about when its request went out (the requests
// go out evenly paced).
struct round_sent {
    std::uint16_t first = 0;
    std::size_t count = 0;
    std::size_t spread = 1;
    std::chrono::steady_clock::time_point start, end;
    bool ended = false;

    // When the request with `sequence` went out, about, if it is of this round.
    std::optional<std::chrono::steady_clock::time_point> sent(
        std::uint16_t sequence, std::chrono::steady_clock::time_point now) const {
        const std::size_t offset = static_cast<std::uint16_t>(sequence - first);
        if (count == 0 || offset * spread >= count + spread) return std::nullopt;
        const auto last = ended ? end : now;
        const double share =
            std::min(1.0, static_cast<double>(offset * spread) / static_cast<double>(count));
        return start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                           (last - start) * share);
    }
};

// Waits up to `limit` for a reply to arrive.
void wait_readable(int fd, std::chrono::milliseconds limit) noexcept {
    pollfd p{fd, POLLIN, 0};
    (void)::poll(&p, 1, static_cast<int>(limit.count()));
}

// The requests to every `stride`-th host from `first`, `rate` a second (0: unpaced), a
// batch to a system call. `between()` runs after each batch, and `idle(limit)` while
// waiting for the pace, for up to `limit`. A request the kernel has no room for is
// retried after a pause (at most send_retries times, and most_send_pauses pauses in
// all); other send errors are ignored.
template <class Between, class Idle>
void send_requests(int fd, std::uint16_t identifier, const std::vector<std::uint32_t>& hosts,
                   std::size_t first, std::size_t stride, std::uint64_t rate, Between&& between,
                   Idle&& idle, std::optional<std::uint16_t> first_sequence = std::nullopt) {
    using clock = token_bucket::clock;
    // A burst of a millisecond's worth keeps the pace smooth at any rate.
    token_bucket bucket(rate, std::max<std::uint64_t>(rate / 1000, 16), clock::now());
    // Wraps from 65535 to 0.
    auto sequence = first_sequence ? *first_sequence : static_cast<std::uint16_t>(first);
    int pauses = 0;
    send_batch<8> batch;
    auto flush = [&] {
        (void)batch.flush(
            fd, pauses,
            [&] {
                between();
                idle(send_pause);
            },
            [](std::size_t, int) {});
        between();
    };
    for (std::size_t i = first; i < hosts.size(); i += stride) {
        while (rate != 0 && bucket.take(1, clock::now()) == 0) {
            if (batch.size() > 0) flush();
            idle(bucket.wait(clock::now()));
        }
        const auto request = icmp_echo_request(identifier, sequence++);
        std::copy(request.begin(), request.end(), batch.add(hosts[i]));
        if (batch.full()) flush();
    }
    if (batch.size() > 0) flush();
}

// A socket that only sends: every datagram it is shown is dropped before its queue.
unique_fd open_sending_socket() noexcept {
    unique_fd fd = open_raw_socket();
    if (!fd) return fd;
    sock_filter drop[] = {BPF_STMT(BPF_RET | BPF_K, 0)};
    const sock_fprog program{1, drop};
    if (setsockopt(fd.get(), SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof program) != 0) {
        // Unfiltered, its queue would fill with copies of the replies nobody reads.
        const int least = 1;
        (void)setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &least, sizeof least);
    }
    return fd;
}

}  // namespace

// Contract: blocking; returns nothing at once when the raw socket cannot be opened,
// otherwise only after `window` has passed since the last request was sent. Each
// receive waits at most icmp_receive_slice, so the call overruns the window by at most
// about one slice. The requests go out a batch to a system call. With one sender, the
// calling thread sends them and reads the replies after each batch, into a receive
// buffer sized for the host list. With more, and only when that buffer holds every
// reply, each sender is a thread of its own with every senders-th host and its share
// of the rate, and the calling thread reads; a sender whose thread or socket cannot be
// had leaves its hosts to the calling thread.
std::optional<std::vector<std::uint32_t>> icmp_alive_hosts(const std::vector<std::uint32_t>& hosts,
                                                           std::chrono::nanoseconds window,
                                                           const icmp_reply_handler& on_reply,
                                                           const raw_pace& pace) {
    const unique_fd sock = open_raw_socket();
    if (!sock) return std::nullopt;
    const auto identifier = static_cast<std::uint16_t>(::getpid() & 0xffff);
    // Only this thread reads, and, when it sends as well, only between its batches: the
    // other senders' replies must all fit in the queue meanwhile. Where the queue cannot
    // be grown that far (no right to pass the system's cap), this thread sends alone.
    const bool holds_all = grow_receive_buffer(sock.get(), hosts.size());
    icmp_answers alive(on_reply);

    const std::size_t senders =
        holds_all ? std::clamp<std::size_t>(pace.senders, 1, std::max<std::size_t>(hosts.size(), 1))
                  : 1;
    const std::uint64_t share =
        pace.rate == 0 ? 0 : std::max<std::uint64_t>(pace.rate / senders, 1);
    std::atomic<std::size_t> finished{0};  // outlives the helpers, which count on it
    struct helper {
        unique_fd fd;
        os_thread thread;
        ~helper() {
            if (thread.joinable()) thread.join();
        }
    };
    std::vector<std::size_t> left;  // the slices the calling thread sends itself
    left.reserve(senders);
    std::vector<helper> helpers(senders > 1 ? senders : 0);
    std::size_t started = 0;
    if (senders == 1) left.push_back(0);
    for (std::size_t k = 0; k < helpers.size(); ++k) {
        helper& h = helpers[k];
        h.fd = open_sending_socket();
        std::error_code failed = std::make_error_code(std::errc::bad_file_descriptor);
        if (h.fd) {
            failed = os_thread::start(
                h.thread,
                [&hosts, &finished, fd = h.fd.get(), identifier, k, senders, share] {
                    send_requests(
                        fd, identifier, hosts, k, senders, share, [] {},
                        [](std::chrono::nanoseconds limit) { std::this_thread::sleep_for(limit); });
                    finished.fetch_add(1, std::memory_order_release);
                },
                "tessul-ping", runtime_thread_stack);
        }
        if (failed) {
            left.push_back(k);
        } else {
            ++started;
        }
    }
    using clock = std::chrono::steady_clock;
    // The rounds sent so far, and the longest round trip their replies showed.
    std::vector<round_sent> rounds_sent;
    rounds_sent.push_back({0, hosts.size(), senders, clock::now(), {}, false});
    std::chrono::nanoseconds trip{0};
    bool answered_new = false;  // a host answered for the first time since last looked
    auto take = [&](const std::uint8_t* data, std::size_t size) {
        auto source = parse_echo_reply(data, size, identifier);
        if (!source) return;
        const auto now = clock::now();
        const auto sequence = static_cast<std::uint16_t>((data[26] << 8) | data[27]);
        for (auto r = rounds_sent.rbegin(); r != rounds_sent.rend(); ++r) {
            if (auto at = r->sent(sequence, now)) {
                trip = std::max<std::chrono::nanoseconds>(trip, now - *at);
                break;
            }
        }
        const std::size_t before = alive.size();
        alive.add(*source);
        answered_new = answered_new || alive.size() > before;
    };
    auto read_replies = [&] { read_queued(sock.get(), take); };
    auto wait_reply = [&](std::chrono::nanoseconds limit) {
        wait_readable(sock.get(), std::chrono::ceil<std::chrono::milliseconds>(limit));
    };
    for (const std::size_t k : left) {
        send_requests(sock.get(), identifier, hosts, k, senders, share, read_replies, wait_reply);
    }
    // Replies keep being read while the other senders finish.
    while (finished.load(std::memory_order_acquire) < started) {
        read_replies();
        wait_reply(std::chrono::milliseconds(1));
    }
    helpers.clear();

    const auto first_done = clock::now();
    rounds_sent.back().end = first_done;
    rounds_sent.back().ended = true;
    auto deadline = first_done + window;
    // Further rounds to the hosts still silent (see the header).
    const auto settle =
        std::max<std::chrono::nanoseconds>(window / 3, std::chrono::milliseconds(10));
    const auto late_window = std::min<std::chrono::nanoseconds>(
        window < far_window / 4 ? window * 4 : far_window, std::chrono::seconds(1));
    auto next_round = first_done + settle;
    int rounds = 0;
    std::size_t answered_at_round = 0;
    // Where a further round has brought new answers, packets are being lost: the
    // rounds then go on to the most, also past one that brought none (a host silent
    // through four requests is then still one in ten thousand at 5 % loss each way).
    bool loss_measured = false;
    bool late = false, late_round = false;
    // Sends the round; true when some host was still silent. Its sequence numbers
    // follow the rounds before, so that a reply tells which round it answers.
    auto further_round = [&] {
        read_replies();  // what has come is no silence
        std::vector<std::uint32_t> silent;
        for (std::uint32_t h : hosts) {
            if (!alive.contains(h)) silent.push_back(h);
        }
        answered_at_round = alive.size();
        if (silent.empty()) return false;
        const round_sent& last = rounds_sent.back();
        const auto first = static_cast<std::uint16_t>(last.first + last.count);
        rounds_sent.push_back({first, silent.size(), 1, clock::now(), {}, false});
        send_requests(sock.get(), identifier, silent, 0, 1, pace.rate, read_replies, wait_reply,
                      first);
        rounds_sent.back().end = clock::now();
        rounds_sent.back().ended = true;
        return true;
    };
    // The listening a round needs after it: the window, or two of the round trips its
    // replies showed (a link that queues), within the late window.
    auto after_round = [&] {
        return std::max<std::chrono::nanoseconds>(
            window, std::min<std::chrono::nanoseconds>(2 * trip, late_window));
    };
    for (;;) {
        const auto now = clock::now();
        // A further round waits a settling time, and never less than one and a half
        // of the round trips seen: a slow answer is not a lost one.
        const auto wait_for_round = std::max<std::chrono::nanoseconds>(
            settle, std::min<std::chrono::nanoseconds>(trip + trip / 2, late_window));
        if (rounds > 0 && alive.size() > answered_at_round) loss_measured = true;
        if (!late && rounds < (loss_measured ? most_rounds_on_loss : 1) && now >= next_round &&
            now >= rounds_sent.back().end + wait_for_round) {
            const bool sent = further_round();
            ++rounds;
            next_round = clock::now() + settle;
            if (sent) deadline = std::max(deadline, clock::now() + after_round());
            continue;
        }
        // Replies that show a longer round trip keep the window open for it.
        deadline = std::max(deadline, rounds_sent.back().end + std::min<std::chrono::nanoseconds>(
                                                                   2 * trip, late_window));
        if (answered_new) {
            answered_new = false;
            deadline = std::max(deadline, now + settle);
        }
        if (late && !late_round && alive.size() > 0) {
            // The first answers of a slow link: their time since the last send stands
            // for its round trip.
            late_round = true;
            const auto first_trip = std::max<std::chrono::nanoseconds>(now - first_done, trip);
            further_round();
            deadline = std::max(deadline, clock::now() + 2 * first_trip);
            continue;
        }
        // Once every host has answered there is nothing left to wait for beyond the
        // window itself: a queueing link's round trips only matter for hosts still
        // silent (a /16 where all answer would otherwise wait out two of the trips its
        // own flood of replies shows).
        if (alive.size() == hosts.size()) {
            deadline = std::min(deadline, std::max(first_done + window, now));
        }
        if (now >= deadline && !late && alive.size() == 0 && !hosts.empty()) {
            late = true;
            deadline = std::max(deadline, first_done + late_window);
        }
        const auto remaining = deadline - clock::now();
        if (remaining <= clock::duration::zero()) break;
        const timeval timeout = receive_timeout(remaining);
        (void)::setsockopt(sock.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
        // A longer datagram is truncated to the buffer and examined by its first 28 bytes.
        std::uint8_t buffer[icmp_reply_size];
        const ssize_t n = ::recv(sock.get(), buffer, sizeof(buffer), 0);
        if (n < 0) continue;  // the loop's head tells whether the window is over
        take(buffer, static_cast<std::size_t>(n));
        read_replies();  // and whatever else is queued, without a wait each
    }
    return alive.hosts();
}

}  // namespace tessul
