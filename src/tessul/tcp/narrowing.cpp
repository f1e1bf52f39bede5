// The narrowing of a sweep by raw probes.
#include "tessul/tcp/narrowing.hpp"

#include <algorithm>
#include <memory>

#include "tessul/core/thread.hpp"
#include "tessul/platform/icmp.hpp"
#include "tessul/platform/syn.hpp"

namespace tessul::tcp {
namespace {

// The pace of the raw probes. The echo requests and the SYNs each go out at a rate of
// their own, and run side by side: each takes an eighth of the frames a link of the
// route's speed can carry (a minimum Ethernet frame with its preamble and gap is 84
// bytes), so that together they take at most a quarter of it and leave the rest to
// the link's other traffic: 1 Gbit/s gives 186,000 a second each, 100 Mbit/s 18,600.
// Whatever the link, no more than 400,000 a second: on namespace labs (a /16 of live
// hosts on a local route, reached over a veth from another namespace, every host
// answering ping and RST on one port, dropping another; 15 cores) no echo reply and
// no first SYN's answer was lost at any rate the senders reached, but past 400,000 a
// second, from four senders, more senders only contend in the kernel and the sweep
// gets slower. A link that reports no speed (Wi-Fi, tunnels, bridges) is paced as the
// labs' single sender ran before: 100,000 a second; loopback takes the most.
constexpr std::uint64_t frame_bits = 84 * 8;
constexpr std::uint64_t link_share = 8;
constexpr std::uint64_t most_raw_rate = 400'000;
constexpr std::uint64_t unknown_link_rate = 100'000;
// What one sending thread keeps up with on the veth labs, where the kernel's work for
// each probe and its answer at both ends runs in the sender's own system calls
// (100,000 to 140,000 a second): the rate is shared out among as many senders as that
// needs, up to half the processors.
constexpr std::uint64_t sender_rate = 125'000;

// The pace of the raw probes towards the subnets: the slowest of their links'.
raw_pace pace_towards(const std::vector<subnet>& subnets) {
    std::optional<raw_pace> slowest;
    for (const auto& s : subnets) {
        if (s.family != ip_family::v4) continue;
        const raw_pace p = raw_pace_towards(
            link_towards(static_cast<std::uint32_t>(hosts(s).first)), available_hardware_threads());
        if (!slowest || p.rate < slowest->rate) slowest = p;
    }
    return slowest.value_or(raw_pace_towards(std::nullopt, available_hardware_threads()));
}

}  // namespace

raw_pace raw_pace_towards(const std::optional<outgoing_link>& link,
                          unsigned hardware_threads) noexcept {
    raw_pace pace;
    if (!link || (!link->loopback && link->megabits == 0)) {
        pace.rate = unknown_link_rate;
    } else if (link->loopback) {
        pace.rate = most_raw_rate;
    } else {
        pace.rate = std::clamp<std::uint64_t>(
            link->megabits * 1'000'000 / (frame_bits * link_share), 1, most_raw_rate);
    }
    const std::size_t most_senders = std::max<unsigned>(hardware_threads / 2, 1);
    pace.senders =
        std::clamp<std::size_t>((pace.rate + sender_rate - 1) / sender_rate, 1, most_senders);
    return pace;
}

std::vector<std::uint32_t> hosts_to_ping(
    const std::vector<subnet>& subnets,
    const std::unordered_set<probe_target, probe_target_hash>& probed) {
    std::unordered_set<std::uint32_t> skip;
    for (const auto& t : probed) skip.insert(static_cast<std::uint32_t>(t.address));
    std::vector<std::uint32_t> out;
    for (const auto& s : subnets) {
        if (s.family != ip_family::v4) continue;
        const auto range = hosts(s);
        for (u128 a = range.first;; ++a) {
            if (!skip.contains(static_cast<std::uint32_t>(a)))
                out.push_back(static_cast<std::uint32_t>(a));
            if (a == range.last) break;
        }
    }
    return out;
}

narrowing narrow(narrowing_plan plan) {
    narrowing out;
    // Loopback hosts are probed, not pinged: the echo counts no reply from a loopback
    // source (there the raw socket also sees this host's own requests), so a ping would
    // drop every one of them, and the kernel settles a connect to them at once.
    std::vector<std::uint32_t> remote;
    for (std::uint32_t host : plan.hosts)
        ((host >> 24) == 127 ? out.unpinged : remote).push_back(host);
    plan.hosts = std::move(remote);
    auto local = plan.interfaces ? plan.interfaces() : std::nullopt;
    if (local) {
        const auto crowded = take_crowded_link(plan.hosts, *local, neighbor_table_limit() / 2);
        out.unpinged.insert(out.unpinged.end(), crowded.begin(), crowded.end());
    }
    if (plan.hosts.empty() && !out.unpinged.empty()) {
        out.alive.emplace();  // nothing left to ping
        return out;
    }
    const raw_pace pace = pace_towards(plan.subnets);
    // The SYN scan runs beside the ping, on threads of its own.
    std::optional<syn_scans> syn;
    if (plan.with_syn)
        syn.emplace(plan.hosts.size() * plan.ports->size(), *plan.ports, plan.syn_settings, pace);
    icmp_reply_handler on_reply;
    if (syn && syn->running()) on_reply = [&](std::uint32_t host) { syn->add(host); };
    out.alive = icmp_alive_hosts(plan.hosts, plan.window, on_reply, pace);
    if (!out.alive) return out;
    auto rows = plan.neighbors ? plan.neighbors() : std::nullopt;
    if (rows && local) {
        std::unordered_set<std::uint32_t> known(out.alive->begin(), out.alive->end());
        for (std::uint32_t host : hosts_on_link(*rows, *local, plan.hosts)) {
            if (!known.contains(host)) out.alive->push_back(host);
        }
    }
    if (syn && syn->running()) {
        // Every alive host once more: those the ARP answer added, and any the
        // handler missed; the ones given already are not probed again.
        for (std::uint32_t host : *out.alive) syn->add(host);
        out.syn = syn->finish();
    }
    return out;
}

}  // namespace tessul::tcp
