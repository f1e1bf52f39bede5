// The narrowing of a sweep by raw probes: an echo request to every host, the SYNs to
// the alive hosts' ports beside them, their pace, and the on-link hosts too many to ping.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <unordered_set>
#include <vector>

#include "tessul/platform/interfaces.hpp"
#include "tessul/platform/raw_pace.hpp"
#include "tessul/platform/syn.hpp"
#include "tessul/tcp/attempt.hpp"
#include "tessul/tcp/candidates.hpp"
#include "tessul/tcp/config.hpp"
#include "tessul/tcp/subnet.hpp"

namespace tessul::tcp {

// The pace for a link of the given speed (nothing: the route's link is not known), on a
// host with `hardware_threads` processors: `rate` a second for each kind of probe.
raw_pace raw_pace_towards(const std::optional<outgoing_link>& link,
                          unsigned hardware_threads) noexcept;

// The IPv4 hosts to ping: every address of each IPv4 subnet's host range, in order,
// but those a priority target has probed already.
std::vector<std::uint32_t> hosts_to_ping(
    const std::vector<subnet>& subnets,
    const std::unordered_set<probe_target, probe_target_hash>& probed);

// What the narrowing is given.
struct narrowing_plan {
    std::vector<std::uint32_t> hosts;  // hosts_to_ping()
    std::chrono::nanoseconds window;   // the echo's listening window
    neighbor_query neighbors;
    interface_query interfaces;
    bool with_syn = false;           // SYNs beside the ping (raw TCP sockets allowed)
    syn_scan_settings syn_settings;  // its rate is set from the pace
    std::vector<subnet> subnets;
    shared_ports ports;
};

// What is left to probe.
struct narrowing {
    // The hosts alive: those that answered the echo, and those the neighbour table then
    // shows on a directly attached network; nothing when no raw socket could be opened.
    std::optional<std::vector<std::uint32_t>> alive;
    // Hosts probed without being pinged: loopback hosts (see narrow()) and the hosts of
    // a crowded link (take_crowded_link).
    std::vector<std::uint32_t> unpinged;
    // Which of the alive hosts' IPv4 targets answered a SYN-ACK (or could not be
    // probed): none when there was no SYN scan, or it could not narrow.
    std::optional<syn_scan_result> syn;
};

// Pings the plan's hosts (blocking: run it on a blocking worker), with the SYN scan
// beside it fed each host as its answer comes. Loopback hosts and the hosts of a
// crowded link (take_crowded_link) are taken out of the plan's list before the ping,
// to be probed without it.
narrowing narrow(narrowing_plan plan);

}  // namespace tessul::tcp
