// Probing many targets at once: batches, the subnet sweep and the host probe.
#include "tessul/tcp/sweep.hpp"

#include <dirent.h>
#include <sys/resource.h>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <functional>
#include <limits>
#include <mutex>

#include "tessul/core/blocking.hpp"
#include "tessul/core/number.hpp"
#include "tessul/core/one_shot.hpp"
#include "tessul/platform/icmp.hpp"
#include "tessul/tcp/host_text.hpp"

namespace tessul::tcp {
namespace {

// One batch, shared by its workers. Workers take targets in order until none are left,
// so at most `workers` attempts are in flight; matches are kept in completion order.
struct batch_state {
    std::vector<probe_target> targets;
    std::shared_ptr<const probe_settings> settings;
    std::optional<std::string> hostname;
    std::atomic<std::size_t> next{0};
    std::atomic<bool> stop{false};

    std::mutex mutex;  // guards the members below
    std::vector<device_match> matches;
    std::size_t workers_left = 0;
    std::size_t workers_started = 0;
    std::size_t worker_limit = 0;
    one_shot<> done;
};

void spawn_worker(runtime& rt, const std::shared_ptr<batch_state>& b);

// Takes targets in order until none are left. Attempts settled at once (a refusal, a
// loopback connect without a command) never suspend; before an attempt that has to
// wait, the worker brings in one more worker (up to the batch's limit) so that
// `limit` attempts can be in flight while a lone worker handles quick ones alone.
asio::awaitable<void> batch_worker(runtime& rt, std::shared_ptr<batch_state> b) {
    const std::string* hostname = b->hostname ? &*b->hostname : nullptr;
    while (!b->stop.load(std::memory_order_relaxed)) {
        const std::size_t i = b->next.fetch_add(1, std::memory_order_relaxed);
        if (i >= b->targets.size()) break;
        const probe_target& target = b->targets[i];
        std::optional<device_match> m;
        try {
            attempt_start start = start_attempt(target, *b->settings);
            if (start.state() == connect_state::no_descriptor) {
                start = co_await start_attempt_when_possible(target, *b->settings);
            }
            std::optional<socket_hold> holding;
            if (start.fd() >= 0) holding.emplace();
            if (must_wait(start, *b->settings)) {
                if (b->next.load(std::memory_order_relaxed) < b->targets.size()) spawn_worker(rt, b);
                m = co_await finish_attempt(std::move(start), target, *b->settings, hostname);
            } else if (start.state() == connect_state::connected) {
                m = device_match{transport::tcp, target_text(target), std::nullopt, {}};
                if (hostname) m->info.emplace("hostname", *hostname);
            }
        } catch (const std::exception&) {
            continue;  // an attempt that failed unexpectedly is no match
        }
        if (m) {
            std::lock_guard lock(b->mutex);
            b->matches.push_back(std::move(*m));
        }
    }
}

// Starts one more worker unless the batch already has its limit.
void spawn_worker(runtime& rt, const std::shared_ptr<batch_state>& b) {
    {
        std::lock_guard lock(b->mutex);
        if (b->workers_started == b->worker_limit) return;
        ++b->workers_started;
        ++b->workers_left;
    }
    // Each worker on a strand of its own: an attempt's deadline and its socket never
    // race, while the workers spread over every runtime thread. Posted first: starting
    // the coroutine directly would run it inside the worker that asked for it, and a
    // chain of such starts nests one stack frame set per worker.
    asio::post(rt.executor(), [&rt, b] {
        asio::co_spawn(asio::make_strand(rt.executor()), batch_worker(rt, b), [b](std::exception_ptr) {
            std::lock_guard lock(b->mutex);
            if (--b->workers_left == 0) b->done.complete();
        });
    });
}

// Completes when every worker of the batch has finished. Cancelling the wait (the run
// was dropped) stops the workers from starting further attempts.
template <class Token>
auto async_join(std::shared_ptr<batch_state> b, Token&& token) {
    return asio::async_initiate<Token, void()>(
        [b](auto handler) {
            auto slot = asio::get_associated_cancellation_slot(handler);
            if (slot.is_connected()) {
                slot.assign([weak = std::weak_ptr<batch_state>(b)](asio::cancellation_type) {
                    if (auto s = weak.lock()) {
                        s->stop = true;
                        std::lock_guard lock(s->mutex);
                        s->done.complete();
                    }
                });
            }
            std::lock_guard lock(b->mutex);
            b->done.set(std::move(handler));
            if (b->workers_left == 0) b->done.complete();
        },
        token);
}

bool icmp_socket_allowed() {
    const int fd = ::socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

std::size_t open_descriptors() {
    std::size_t n = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (readdir(d) != nullptr) ++n;
        closedir(d);
    }
    return n;
}

// Walks the full sweep's targets lazily: subnet by subnet, address by address, port by
// port, leaving out the priority targets.
class target_walk {
public:
    target_walk(const std::vector<subnet>& subnets, const std::vector<std::uint16_t>& ports,
                const std::unordered_set<probe_target, probe_target_hash>& skip)
        : subnets_(subnets), ports_(ports), skip_(skip) {}

    bool next(probe_target& out) {
        for (;;) {
            if (!in_subnet_) {
                if (subnet_ == subnets_.size()) return false;
                range_ = hosts(subnets_[subnet_]);
                address_ = range_.first;
                port_ = 0;
                in_subnet_ = true;
            }
            if (port_ == ports_.size()) {
                port_ = 0;
                if (address_ == range_.last) {
                    in_subnet_ = false;
                    ++subnet_;
                    continue;
                }
                ++address_;
            }
            const auto& s = subnets_[subnet_];
            out = probe_target{s.family, address_, ports_[port_++], 0, 0};
            if (!skip_.contains(out)) return true;
        }
    }

private:
    const std::vector<subnet>& subnets_;
    const std::vector<std::uint16_t>& ports_;
    const std::unordered_set<probe_target, probe_target_hash>& skip_;
    std::size_t subnet_ = 0;
    bool in_subnet_ = false;
    host_range range_;
    u128 address_ = 0;
    std::size_t port_ = 0;
};

probe_target target_of(const asio::ip::address& a, std::uint16_t port) {
    if (a.is_v4()) return probe_target::v4(a.to_v4().to_uint(), port);
    const auto v6 = a.to_v6();
    u128 value = 0;
    for (unsigned char b : v6.to_bytes()) value = (value << 8) | b;
    return probe_target{ip_family::v6, value, port, 0, static_cast<std::uint32_t>(v6.scope_id())};
}

}  // namespace

std::optional<asio::ip::address> socket_address_host(const std::string& text) {
    std::error_code ec;
    if (!text.empty() && text.front() == '[') {
        const auto close = text.find(']');
        if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') return {};
        auto a = asio::ip::make_address_v6(text.substr(1, close - 1), ec);
        if (ec || !read_uint<std::uint16_t>(text.substr(close + 2))) return {};
        return asio::ip::address(a);
    }
    const auto colon = text.find(':');
    if (colon == std::string::npos || text.find(':', colon + 1) != std::string::npos) return {};
    auto a = asio::ip::make_address_v4(text.substr(0, colon), ec);
    if (ec || !read_uint<std::uint16_t>(text.substr(colon + 1))) return {};
    return asio::ip::address(a);
}

std::size_t attempt_budget(std::uint64_t requested) {
    constexpr std::size_t reserve = 64;  // descriptors left for everything else
    const std::uint64_t wanted = std::max<std::uint64_t>(requested, 1);
    rlimit lim{};
    if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return static_cast<std::size_t>(std::min<std::uint64_t>(wanted, 1024));
    const std::size_t open = open_descriptors();
    auto available = [&] {
        const auto soft = static_cast<std::uint64_t>(lim.rlim_cur);
        return soft > open + reserve ? soft - open - reserve : 0;
    };
    if (available() < wanted && lim.rlim_cur < lim.rlim_max) {
        rlimit raised = lim;
        const std::uint64_t need = wanted + open + reserve;
        raised.rlim_cur = lim.rlim_max == RLIM_INFINITY ? need : std::min<std::uint64_t>(lim.rlim_max, need);
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0) lim = raised;
    }
    return static_cast<std::size_t>(std::clamp<std::uint64_t>(std::min(wanted, available()), 1, 1 << 20));
}

asio::awaitable<std::vector<device_match>> run_probe_batch(
    runtime& rt, std::vector<probe_target> targets, std::shared_ptr<const probe_settings> settings,
    std::optional<std::string> hostname, std::size_t concurrency, cancel_flag_ref flag) {
    if (targets.empty() || is_cancelled(flag)) co_return std::vector<device_match>{};
    auto b = std::make_shared<batch_state>();
    b->targets = std::move(targets);
    b->settings = std::move(settings);
    b->hostname = std::move(hostname);
    b->worker_limit = concurrency == 0 ? b->targets.size() : std::min(concurrency, b->targets.size());
    // One worker per runtime thread to begin with; more join while attempts wait.
    const std::size_t initial = std::min<std::size_t>(b->worker_limit, std::max<std::size_t>(rt.worker_count(), 1));
    for (std::size_t w = 0; w < initial; ++w) spawn_worker(rt, b);
    co_await async_join(b, asio::use_awaitable);
    std::lock_guard lock(b->mutex);
    co_return std::move(b->matches);
}

asio::awaitable<result<std::vector<device_match>, tessul_error>> sweep_subnets(
    sweep_inputs in, run_context ctx, neighbor_query neighbors, interface_query interfaces) {
    std::vector<device_match> results;
    const auto& ports = *in.ports;
    if (ports.empty()) co_return results;
    // Zero would be a pool no attempt can ever enter: it is taken as one.
    const std::uint64_t max_concurrent = std::max<std::uint64_t>(in.max_concurrent, 1);
    const std::size_t permits = attempt_budget(max_concurrent);

    std::vector<subnet> subnets;
    for (const auto& text : in.subnets) {
        auto parsed = parse_subnet(text);
        if (!parsed) co_return failure{std::move(parsed.error())};
        subnets.push_back(*parsed);
    }
    const std::uint64_t chunk_size =
        max_concurrent > std::numeric_limits<std::uint64_t>::max() / 4
            ? std::numeric_limits<std::uint64_t>::max()
            : std::max<std::uint64_t>(1024, 4 * max_concurrent);

    auto publish = [&](std::vector<device_match> found) -> asio::awaitable<void> {
        for (auto& m : found) {
            if (ctx.sink) co_await ctx.sink->send(m);
            results.push_back(std::move(m));
        }
    };
    auto batch = [&](std::vector<probe_target> targets) {
        return run_probe_batch(*ctx.rt, std::move(targets), in.settings, std::nullopt, permits, in.cancel);
    };
    // Probes what `next` yields, chunk by chunk, never holding more than one chunk of
    // targets; stops early when the run is cancelled.
    using target_source = std::function<bool(probe_target&)>;
    auto probe_chunks = [&](const target_source& next) -> asio::awaitable<void> {
        for (;;) {
            if (is_cancelled(in.cancel)) co_return;
            std::vector<probe_target> chunk;
            probe_target t;
            while (chunk.size() < chunk_size && next(t)) chunk.push_back(t);
            if (chunk.empty()) co_return;
            auto found = co_await batch(std::move(chunk));
            co_await publish(std::move(found));
        }
    };

    auto candidates = build_priority_candidates(subnets, ports, in.use_arp_cache, neighbors);
    if (!candidates.arp.empty()) {
        auto found = co_await batch(candidates.arp);
        for (auto& m : found) label_match(m, "arp_cache", &candidates.mac);
        co_await publish(std::move(found));
    }
    if (is_cancelled(in.cancel)) co_return results;
    if (!candidates.heuristic.empty()) {
        auto found = co_await batch(candidates.heuristic);
        for (auto& m : found) label_match(m, "heuristic", nullptr);
        co_await publish(std::move(found));
    }
    if (is_cancelled(in.cancel)) co_return results;

    // Narrowing: ping every remaining IPv4 host when a raw socket may be opened. The
    // host list is only built then; without the pre-filter it would go unused.
    struct narrowing {
        std::optional<std::vector<std::uint32_t>> alive;
        std::vector<std::uint32_t> crowded;  // on-link hosts probed without being pinged
    };
    std::optional<narrowing> narrowed;
    if (icmp_socket_allowed()) {
        std::unordered_set<std::uint32_t> skip;
        for (const auto& t : candidates.probed) skip.insert(static_cast<std::uint32_t>(t.address));
        std::vector<std::uint32_t> host_list;
        for (const auto& s : subnets) {
            if (s.family != ip_family::v4) continue;
            const auto range = hosts(s);
            for (u128 a = range.first;; ++a) {
                if (!skip.contains(static_cast<std::uint32_t>(a))) host_list.push_back(static_cast<std::uint32_t>(a));
                if (a == range.last) break;
            }
        }
        const auto twice = clamp_wait(in.settings->connect_timeout) * 2;
        const auto window = std::max<std::chrono::nanoseconds>(twice, std::chrono::milliseconds(100));
        // The echo requests make the kernel resolve every on-link host: one that
        // drops pings but answered ARP is found in the neighbour table afterwards.
        // That holds while the table has room for them all; on a link with more hosts
        // than about half its limit (the rest may be taken already) the kernel would
        // drop the requests it cannot resolve, so those hosts are not pinged but
        // probed, as without the pre-filter.
        std::function<narrowing()> ping = [list = std::move(host_list), window, neighbors, interfaces]() mutable {
            narrowing out;
            auto local = interfaces ? interfaces() : std::nullopt;
            if (local) out.crowded = take_crowded_link(list, *local, neighbor_table_limit() / 2);
            out.alive = icmp_alive_hosts(list, window);
            if (!out.alive) return out;
            auto rows = neighbors ? neighbors() : std::nullopt;
            if (rows && local) {
                std::unordered_set<std::uint32_t> known(out.alive->begin(), out.alive->end());
                for (std::uint32_t host : hosts_on_link(*rows, *local, list)) {
                    if (!known.contains(host)) out.alive->push_back(host);
                }
            }
            return out;
        };
        narrowed = co_await async_run_blocking<narrowing>(*ctx.rt, std::move(ping), far_future,
                                                          asio::use_awaitable);
        if (narrowed && !narrowed->alive) narrowed.reset();
    }

    if (narrowed) {
        auto& [alive, crowded] = *narrowed;
        if (!alive->empty() && !is_cancelled(in.cancel)) {
            std::vector<probe_target> targets;
            for (std::uint32_t host : *alive) {
                for (std::uint16_t port : ports) targets.push_back(probe_target::v4(host, port));
            }
            auto found = co_await batch(std::move(targets));
            co_await publish(std::move(found));
        }
        // The crowded link's hosts, every one on every port, chunk by chunk. A host the
        // echo already put in the alive batch (a reply to another sweep) is left out.
        if (crowded.empty()) co_return results;
        const std::unordered_set<std::uint32_t> done(alive->begin(), alive->end());
        std::size_t host = 0, port = 0;
        const target_source crowded_targets = [&](probe_target& t) {
            while (host < crowded.size() && done.contains(crowded[host])) ++host;
            if (host == crowded.size()) return false;
            t = probe_target::v4(crowded[host], ports[port]);
            if (++port == ports.size()) {
                port = 0;
                ++host;
            }
            return true;
        };
        co_await probe_chunks(crowded_targets);
        co_return results;
    }

    // Full sweep, chunk by chunk, without ever holding more than one chunk of targets.
    target_walk walk(subnets, ports, candidates.probed);
    const target_source walked = [&](probe_target& t) { return walk.next(t); };
    co_await probe_chunks(walked);
    co_return results;
}

asio::awaitable<std::vector<device_match>> probe_host(runtime& rt, std::string host,
                                                      shared_ports ports,
                                                      std::shared_ptr<const probe_settings> settings) {
    if (ports->empty()) co_return std::vector<device_match>{};
    const std::string text = host + ":" + std::to_string(ports->front());
    std::vector<asio::ip::address> addresses;
    if (auto direct = socket_address_host(text)) {
        addresses.push_back(*direct);
    } else {
        const auto colon = text.rfind(':');
        asio::ip::tcp::resolver resolver(co_await asio::this_coro::executor);
        std::error_code ec;
        auto found = co_await resolver.async_resolve(
            text.substr(0, colon), text.substr(colon + 1), asio::ip::resolver_base::flags(),
            asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return std::vector<device_match>{};
        for (const auto& entry : found) addresses.push_back(entry.endpoint().address());
    }
    std::vector<probe_target> targets;
    for (const auto& a : addresses) {
        for (std::uint16_t port : *ports) targets.push_back(target_of(a, port));
    }
    std::optional<std::string> hostname = std::move(host);
    auto found = co_await run_probe_batch(rt, std::move(targets), std::move(settings),
                                          std::move(hostname), 0, cancel_flag_ref{});
    co_return found;
}

}  // namespace tessul::tcp
