// The priority targets probed before a sweep: neighbour-table addresses and common
// host numbers.
#pragma once

#include <array>
#include <functional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "tessul/platform/interfaces.hpp"
#include "tessul/platform/neighbors.hpp"
#include "tessul/tcp/attempt.hpp"
#include "tessul/tcp/subnet.hpp"

namespace tessul::tcp {

inline constexpr std::array<std::uint8_t, 9> heuristic_last_octets = {1,   2,   10,  50, 100,
                                                                      101, 200, 253, 254};

using neighbor_query = std::function<std::optional<std::vector<neighbor_row>>()>;

struct priority_candidates {
    std::vector<probe_target> arp;
    std::vector<probe_target> heuristic;
    std::unordered_map<std::uint32_t, std::array<std::uint8_t, 6>> mac;
    std::unordered_set<probe_target, probe_target_hash> probed;
};

// ARP candidates (when use_arp_cache) from usable neighbour rows inside the subnets,
// then the heuristic host numbers of every IPv4 subnet; each target once.
priority_candidates build_priority_candidates(const std::vector<subnet>& subnets,
                                              const std::vector<std::uint16_t>& ports,
                                              bool use_arp_cache, const neighbor_query& neighbors);

// The hosts of `hosts` that the neighbour table shows answering on the link (entries
// reachable, stale, delay or probe, with an individual hardware address) and that lie
// on a network this machine is attached to directly (the network of one of its
// non-loopback IPv4 interface addresses), each once, in the order of `hosts`. A host
// silent to ping is thereby still alive once it has answered the kernel's ARP request.
std::vector<std::uint32_t> hosts_on_link(const std::vector<neighbor_row>& rows,
                                         const std::vector<interface_address>& interfaces,
                                         const std::vector<std::uint32_t>& hosts);

// Where pinging every host would overflow the kernel's neighbour table: when more than
// `capacity` hosts of `hosts` lie on a directly attached network (as for hosts_on_link),
// those hosts are moved out of `hosts`, which keeps the rest in order, and returned in
// their order; otherwise `hosts` stays whole and nothing is returned. Echo requests to
// more on-link addresses than the table can hold leave the later ones unresolved: the
// kernel drops those requests, so a live host there would pass for silent.
std::vector<std::uint32_t> take_crowded_link(std::vector<std::uint32_t>& hosts,
                                             const std::vector<interface_address>& interfaces,
                                             std::size_t capacity);

// Sets info "source" to label and, given a MAC map, "mac" for an IPv4 address in it.
void label_match(device_match& m, const std::string& label,
                 const std::unordered_map<std::uint32_t, std::array<std::uint8_t, 6>>* mac);

}  // namespace tessul::tcp
