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

}  // namespace

asio::awaitable<std::vector<device_match>> sweep_subnets(std::shared_ptr<const run_config> config,
                                                         std::vector<subnet> subnets,
                                                         run_context ctx, neighbor_query neighbors,
                                                         interface_query interfaces) {
    const run_config& c = *config;
    std::vector<device_match> results;
    const auto& ports = *c.ports;
    if (ports.empty()) co_return results;
    const std::uint64_t max_concurrent = sweep_concurrency(c);
    const std::size_t permits = attempt_budget(max_concurrent);

    const std::uint64_t chunk_size = max_concurrent > std::numeric_limits<std::uint64_t>::max() / 4
                                         ? std::numeric_limits<std::uint64_t>::max()
                                         : std::max<std::uint64_t>(1024, 4 * max_concurrent);

    auto publish = [&](std::vector<device_match> found) -> asio::awaitable<void> {
        for (auto& m : found) {
            if (ctx.sink) co_await ctx.sink->send(m);
            results.push_back(std::move(m));
        }
    };
    // What the sweep's attempts learn of the network (loss, the round trip), shared by
    // all its stages.
    auto evidence = std::make_shared<link_evidence>(c.connect_timeout);
    auto batch = [&](std::vector<probe_target> targets, bool known_open = false) {
        return run_probe_batch(*ctx.rt, std::move(targets), config, std::nullopt, permits, c.cancel,
                               evidence, known_open);
    };
    // A priority batch and its label ("mac" too, given a MAC map).
    struct labelled_batch {
        const std::vector<probe_target>* targets;
        const char* label;
        const decltype(priority_candidates::mac)* mac;
    };
    // Probes what `next` yields in chunks, each chunk's matches published whole and
    // in chunk order, as one stream: a chunk's attempts start while the last ones of
    // the chunk before are still out. The `priority` batches, if any, open the
    // stream, each labelled and published whole before any later batch. Targets are
    // taken only as attempts start, so no chunk's targets are ever held whole; no
    // further batch starts once the run is cancelled.
    using target_source = std::function<bool(probe_target&)>;
    auto probe_chunks = [&](const target_source& next,
                            const std::vector<labelled_batch>& priority) -> asio::awaitable<void> {
        if (is_cancelled(c.cancel)) co_return;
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
            batch = priority.size() + static_cast<std::size_t>(taken++ / chunk_size);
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
        co_await run_probe_stream(*ctx.rt, std::move(source), config, std::nullopt, permits,
                                  c.cancel, receive, priority.size(), evidence);
    };

    auto candidates = build_priority_candidates(subnets, ports, c.use_arp_cache, neighbors);
    std::vector<labelled_batch> priority_batches;
    if (!candidates.arp.empty())
        priority_batches.push_back({&candidates.arp, "arp_cache", &candidates.mac});
    if (!candidates.heuristic.empty())
        priority_batches.push_back({&candidates.heuristic, "heuristic", nullptr});
    // Without the ping between them, the priority batches open the full sweep's stream,
    // so its first chunks start while the priority attempts still wait for answers.
    const bool with_icmp = icmp_socket_allowed();
    // Named, not a temporary: GCC 12 may destroy a temporary of a co_await's
    // expression twice.
    const std::vector<labelled_batch> no_priority;
    if (with_icmp) {
        for (const auto& p : priority_batches) {
            auto found = co_await batch(*p.targets);
            for (auto& m : found) label_match(m, p.label, p.mac);
            co_await publish(std::move(found));
            if (is_cancelled(c.cancel)) co_return results;
        }
        if (is_cancelled(c.cancel)) co_return results;
    }

    // Narrowing: ping every remaining IPv4 host when a raw socket may be opened. The
    // host list is only built then; without the pre-filter it would go unused.
    std::optional<narrowing> narrowed;
    if (with_icmp) {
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
            hosts_to_ping(subnets, candidates.probed),
            std::max<std::chrono::nanoseconds>(clamp_wait(c.connect_timeout) * 2,
                                               std::chrono::milliseconds(100)),
            neighbors,
            interfaces,
            syn_narrowing_enabled && syn_socket_allowed(),
            syn_scan_settings{0,
                              std::max<std::chrono::nanoseconds>(clamp_wait(c.connect_timeout),
                                                                 std::chrono::milliseconds(100)),
                              c.cancel},
            subnets,
            c.ports};
        std::function<narrowing()> ping = [plan = std::move(plan)]() mutable {
            return narrow(std::move(plan));
        };
        narrowed = co_await async_run_blocking<narrowing>(*ctx.rt, std::move(ping), far_future,
                                                          asio::use_awaitable);
        if (narrowed && !narrowed->alive) narrowed.reset();
    }

    if (narrowed) {
        auto& [alive, unpinged, syn] = *narrowed;
        if (!alive->empty() && !is_cancelled(c.cancel)) {
            std::vector<probe_target> targets;
            if (syn) {
                // The SYN-ACK answers.
                for (const auto& t : syn->open)
                    targets.push_back(probe_target::v4(t.address, t.port));
            } else {
                for (std::uint32_t host : *alive) {
                    for (std::uint16_t port : ports)
                        targets.push_back(probe_target::v4(host, port));
                }
            }
            // The pairs that answered a SYN-ACK are open: their connects are tried until
            // one succeeds (within link_evidence's bound), not given up after one.
            auto found = co_await batch(std::move(targets), syn.has_value());
            co_await publish(std::move(found));
            // Where the scan measured loss, the alive hosts' pairs that stayed silent
            // are connected too (with retries on evidence): a host known alive is not
            // given up because its SYN-ACKs were lost.
            if (syn && !syn->silent.empty() && !is_cancelled(c.cancel)) {
                std::vector<probe_target> silent;
                for (const auto& t : syn->silent)
                    silent.push_back(probe_target::v4(t.address, t.port));
                auto late = co_await batch(std::move(silent));
                co_await publish(std::move(late));
            }
        }
        // The hosts left unpinged, every one on every port, chunk by chunk. A host the
        // echo already put in the alive batch (a reply to another sweep) is left out.
        if (unpinged.empty()) co_return results;
        const std::unordered_set<std::uint32_t> done(alive->begin(), alive->end());
        std::size_t host = 0, port = 0;
        const target_source unpinged_targets = [&](probe_target& t) {
            while (host < unpinged.size() && done.contains(unpinged[host])) ++host;
            if (host == unpinged.size()) return false;
            t = probe_target::v4(unpinged[host], ports[port]);
            if (++port == ports.size()) {
                port = 0;
                ++host;
            }
            return true;
        };
        co_await probe_chunks(unpinged_targets, no_priority);
        co_return results;
    }

    // Full sweep, chunk by chunk, without ever holding more than one chunk of targets;
    // the priority batches first when they have not run yet.
    target_walk walk(subnets, ports, candidates.probed);
    const target_source walked = [&](probe_target& t) { return walk.next(t); };
    const auto& priority = with_icmp ? no_priority : priority_batches;
    co_await probe_chunks(walked, priority);
    co_return results;
}

}  // namespace tessul::tcp
