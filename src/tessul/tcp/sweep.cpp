// The subnet sweep: priority batches, ICMP narrowing, then the rest chunk by chunk.
#include "tessul/tcp/sweep.hpp"

#include <asio/use_awaitable.hpp>
#include <functional>
#include <limits>
#include <unordered_set>

#include "tessul/core/blocking.hpp"
#include "tessul/platform/icmp.hpp"
#include "tessul/platform/syn.hpp"
#include "tessul/tcp/batch.hpp"
#include "tessul/tcp/narrowing.hpp"

namespace tessul::tcp {
namespace {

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

// The SYN stage: on/off as a whole, for the rare field where it must be ruled out.
constexpr bool syn_narrowing_enabled = true;

using target_source = std::function<bool(probe_target&)>;

// A priority batch and its label ("mac" too, given a MAC map).
struct labelled_batch {
    const std::vector<probe_target>* targets;
    const char* label;
    const decltype(priority_candidates::mac)* mac;
};

// One sweep: its settings and what its stages share (the matches so far, the priority
// candidates, what the attempts learn of the network). Each stage is a coroutine of its
// own; the run calls them in order from sweep_subnets, whose frame holds the object.
class sweep_run {
public:
    sweep_run(std::shared_ptr<const run_config> config, std::vector<subnet> subnets,
              run_context ctx, neighbor_query neighbors, interface_query interfaces)
        : config_(std::move(config)), c_(*config_), ports_(*c_.ports), subnets_(std::move(subnets)),
          ctx_(std::move(ctx)), neighbors_(std::move(neighbors)),
          interfaces_(std::move(interfaces)), max_concurrent_(sweep_concurrency(c_)),
          permits_(attempt_budget(max_concurrent_)),
          chunk_size_(max_concurrent_ > std::numeric_limits<std::uint64_t>::max() / 4
                          ? std::numeric_limits<std::uint64_t>::max()
                          : std::max<std::uint64_t>(1024, 4 * max_concurrent_)),
          evidence_(std::make_shared<link_evidence>(c_.connect_timeout)) {}

    bool no_ports() const noexcept { return ports_.empty(); }
    std::vector<device_match>& results() noexcept { return results_; }

    // The neighbour table's hosts and the common host numbers, each a labelled batch.
    void gather_priority_candidates() {
        candidates_ = build_priority_candidates(subnets_, ports_, c_.use_arp_cache, neighbors_);
        if (!candidates_.arp.empty())
            priority_.push_back({&candidates_.arp, "arp_cache", &candidates_.mac});
        if (!candidates_.heuristic.empty())
            priority_.push_back({&candidates_.heuristic, "heuristic", nullptr});
    }

    // The priority batches on their own, each labelled and published whole, before the
    // ping. False when the run was cancelled meanwhile.
    asio::awaitable<bool> priority_batches() {
        for (const auto& p : priority_) {
            auto found = co_await batch(*p.targets);
            for (auto& m : found) label_match(m, p.label, p.mac);
            co_await publish(std::move(found));
            if (is_cancelled(c_.cancel)) co_return false;
        }
        co_return !is_cancelled(c_.cancel);
    }

    // Pings every remaining IPv4 host (and, with raw TCP sockets as well, SYN-scans the
    // alive hosts' ports beside it) on a blocking worker. Nothing when the pre-filter
    // could not run. The host list is only built here; without the pre-filter it
    // would go unused.
    asio::awaitable<std::optional<narrowing>> narrowing_stage() {
        // The echo requests make the kernel resolve every on-link host: one that
        // drops pings but answered ARP is found in the neighbour table afterwards.
        // That holds while the table has room for them all; on a link with more hosts
        // than about half its limit (the rest may be taken already) the kernel would
        // drop the requests it cannot resolve, so those hosts are not pinged but
        // probed, as without the pre-filter.
        // With raw TCP sockets as well, the SYN scan runs beside the ping: each host
        // that answers has its targets probed at once. A SYN-ACK takes as long as a
        // connect's answer, which connect_timeout bounds: the scan listens that long
        // after its last probe, but never less than the echo's floor.
        narrowing_plan plan{
            hosts_to_ping(subnets_, candidates_.probed),
            std::max<std::chrono::nanoseconds>(clamp_wait(c_.connect_timeout) * 2,
                                               std::chrono::milliseconds(100)),
            neighbors_,
            interfaces_,
            syn_narrowing_enabled && syn_socket_allowed(),
            syn_scan_settings{0,
                              std::max<std::chrono::nanoseconds>(clamp_wait(c_.connect_timeout),
                                                                 std::chrono::milliseconds(100)),
                              c_.cancel},
            subnets_,
            c_.ports};
        std::function<narrowing()> ping = [plan = std::move(plan)]() mutable {
            return narrow(std::move(plan));
        };
        std::optional<narrowing> narrowed = co_await async_run_blocking<narrowing>(
            *ctx_.rt, std::move(ping), far_future, asio::use_awaitable);
        if (narrowed && !narrowed->alive) narrowed.reset();
        co_return narrowed;
    }

    // The alive hosts: with the SYN scan, the pairs that answered a SYN-ACK, then, where
    // the scan measured loss, those that stayed silent; without it every port of every
    // alive host.
    asio::awaitable<void> alive_hosts(const narrowing& narrowed) {
        const auto& alive = *narrowed.alive;
        const auto& syn = narrowed.syn;
        if (alive.empty() || is_cancelled(c_.cancel)) co_return;
        std::vector<probe_target> targets;
        if (syn) {
            // The SYN-ACK answers.
            for (const auto& t : syn->open) targets.push_back(probe_target::v4(t.address, t.port));
        } else {
            for (std::uint32_t host : alive) {
                for (std::uint16_t port : ports_) targets.push_back(probe_target::v4(host, port));
            }
        }
        // The pairs that answered a SYN-ACK are open: their connects are tried until
        // one succeeds (within link_evidence's bound), not given up after one.
        auto found = co_await batch(std::move(targets), syn.has_value());
        co_await publish(std::move(found));
        // Where the scan measured loss, the alive hosts' pairs that stayed silent
        // are connected too (with retries on evidence): a host known alive is not
        // given up because its SYN-ACKs were lost.
        if (syn && !syn->silent.empty() && !is_cancelled(c_.cancel)) {
            std::vector<probe_target> silent;
            for (const auto& t : syn->silent) silent.push_back(probe_target::v4(t.address, t.port));
            auto late = co_await batch(std::move(silent));
            co_await publish(std::move(late));
        }
    }

    // The hosts left unpinged (loopback hosts, a crowded link's), every one on every
    // port, chunk by chunk. A host the echo already put in the alive batch (a reply to
    // another sweep) is left out.
    asio::awaitable<void> unpinged_hosts(const narrowing& narrowed) {
        const auto& unpinged = narrowed.unpinged;
        if (unpinged.empty()) co_return;
        const std::unordered_set<std::uint32_t> done(narrowed.alive->begin(),
                                                     narrowed.alive->end());
        std::size_t host = 0, port = 0;
        const target_source unpinged_targets = [&](probe_target& t) {
            while (host < unpinged.size() && done.contains(unpinged[host])) ++host;
            if (host == unpinged.size()) return false;
            t = probe_target::v4(unpinged[host], ports_[port]);
            if (++port == ports_.size()) {
                port = 0;
                ++host;
            }
            return true;
        };
        // Named, not a temporary: GCC 12 may destroy a temporary of a co_await's
        // expression twice.
        const std::vector<labelled_batch> no_priority;
        co_await probe_chunks(unpinged_targets, no_priority);
    }

    // Every remaining target of the subnets, chunk by chunk, without ever holding more
    // than one chunk of targets; the priority batches open the stream when they have
    // not run on their own (without the ping between them, so the first chunks start
    // while the priority attempts still wait for answers).
    asio::awaitable<void> full_walk(bool with_priority) {
        target_walk walk(subnets_, ports_, candidates_.probed);
        const target_source walked = [&](probe_target& t) { return walk.next(t); };
        const std::vector<labelled_batch> no_priority;
        const auto& priority = with_priority ? priority_ : no_priority;
        co_await probe_chunks(walked, priority);
    }

private:
    asio::awaitable<void> publish(std::vector<device_match> found) {
        for (auto& m : found) {
            if (ctx_.sink) co_await ctx_.sink->send(m);
            results_.push_back(std::move(m));
        }
    }

    asio::awaitable<std::vector<device_match>> batch(std::vector<probe_target> targets,
                                                     bool known_open = false) {
        return run_probe_batch(*ctx_.rt, std::move(targets), config_, std::nullopt, permits_,
                               c_.cancel, evidence_, known_open);
    }

    // Probes what `next` yields in chunks, each chunk's matches published whole and
    // in chunk order, as one stream: a chunk's attempts start while the last ones of
    // the chunk before are still out. The `priority` batches, if any, open the
    // stream, each labelled and published whole before any later batch. Targets are
    // taken only as attempts start, so no chunk's targets are ever held whole; no
    // further batch starts once the run is cancelled.
    asio::awaitable<void> probe_chunks(const target_source& next,
                                       const std::vector<labelled_batch>& priority) {
        if (is_cancelled(c_.cancel)) co_return;
        std::size_t stage = 0, at = 0;
        std::uint64_t taken = 0;
        batch_source source = [&](probe_target& t, std::size_t& batch) {
            if (stage < priority.size()) {
                t = (*priority[stage].targets)[at];
                batch = stage;
                if (++at == priority[stage].targets->size()) {
                    ++stage;
                    at = 0;
                }
                return true;
            }
            if (!next(t)) return false;
            batch = priority.size() + static_cast<std::size_t>(taken++ / chunk_size_);
            return true;
        };
        std::size_t received = 0;
        const batch_receiver receive = [&](std::vector<device_match> found) {
            if (received < priority.size()) {
                for (auto& m : found)
                    label_match(m, priority[received].label, priority[received].mac);
            }
            ++received;
            return publish(std::move(found));
        };
        co_await run_probe_stream(*ctx_.rt, std::move(source), config_, std::nullopt, permits_,
                                  c_.cancel, receive, priority.size(), evidence_);
    }

    std::shared_ptr<const run_config> config_;
    const run_config& c_;
    const std::vector<std::uint16_t>& ports_;
    std::vector<subnet> subnets_;
    run_context ctx_;
    neighbor_query neighbors_;
    interface_query interfaces_;
    std::uint64_t max_concurrent_;
    std::size_t permits_;
    std::uint64_t chunk_size_;
    // What the sweep's attempts learn of the network (loss, the round trip), shared by
    // all its stages.
    std::shared_ptr<link_evidence> evidence_;
    priority_candidates candidates_;
    std::vector<labelled_batch> priority_;
    std::vector<device_match> results_;
};

}  // namespace

asio::awaitable<std::vector<device_match>> sweep_subnets(std::shared_ptr<const run_config> config,
                                                         std::vector<subnet> subnets,
                                                         run_context ctx, neighbor_query neighbors,
                                                         interface_query interfaces) {
    sweep_run run(std::move(config), std::move(subnets), std::move(ctx), std::move(neighbors),
                  std::move(interfaces));
    if (run.no_ports()) co_return std::move(run.results());
    run.gather_priority_candidates();
    // With the ping, the priority batches run on their own before it; without it they
    // open the full walk's stream.
    const bool with_icmp = icmp_socket_allowed();
    if (with_icmp) {
        if (!co_await run.priority_batches()) co_return std::move(run.results());
        std::optional<narrowing> narrowed = co_await run.narrowing_stage();
        if (narrowed) {
            co_await run.alive_hosts(*narrowed);
            co_await run.unpinged_hosts(*narrowed);
            co_return std::move(run.results());
        }
    }
    co_await run.full_walk(!with_icmp);
    co_return std::move(run.results());
}

}  // namespace tessul::tcp
