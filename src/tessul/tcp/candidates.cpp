// The priority targets probed before a sweep.
#include "tessul/tcp/candidates.hpp"

#include <algorithm>
#include <asio/ip/address_v4.hpp>
#include <cstdio>

namespace tessul::tcp {
namespace {

bool usable(const neighbor_row& row) {
    if (!row.is_ipv4) return false;
    if (row.state == neighbor_state::incomplete || row.state == neighbor_state::permanent)
        return false;
    if (row.lladdr.size() != 6) return false;
    if (std::all_of(row.lladdr.begin(), row.lladdr.end(), [](std::uint8_t b) { return b == 0; })) {
        return false;
    }
    if ((row.lladdr[0] & 1) != 0) return false;  // a group address
    const unsigned first = row.ipv4 >> 24;
    if (first == 127 || (first >= 224 && first <= 239)) return false;
    return (row.ipv4 & 0xff) != 255;
}

// On the network of one of this machine's non-loopback IPv4 interface addresses.
bool attached(const std::vector<interface_address>& interfaces, std::uint32_t host) {
    return std::any_of(interfaces.begin(), interfaces.end(), [&](const interface_address& i) {
        return !i.is_ipv6 && !i.is_loopback && (i.ipv4 & i.ipv4_netmask) == (host & i.ipv4_netmask);
    });
}

}  // namespace

priority_candidates build_priority_candidates(const std::vector<subnet>& subnets,
                                              const std::vector<std::uint16_t>& ports,
                                              bool use_arp_cache, const neighbor_query& neighbors) {
    priority_candidates out;
    std::unordered_set<probe_target, probe_target_hash> arp_set, heuristic_set;
    if (use_arp_cache) {
        if (auto rows = neighbors(); rows) {
            for (const auto& row : *rows) {
                if (!usable(row)) continue;
                const bool inside =
                    std::any_of(subnets.begin(), subnets.end(),
                                [&](const subnet& s) { return s.contains(row.ipv4); });
                if (!inside) continue;
                std::array<std::uint8_t, 6> mac;
                std::copy(row.lladdr.begin(), row.lladdr.end(), mac.begin());
                out.mac[row.ipv4] = mac;
                for (std::uint16_t port : ports) {
                    auto t = probe_target::v4(row.ipv4, port);
                    if (arp_set.insert(t).second) out.arp.push_back(t);
                }
            }
        }
    }
    for (const auto& s : subnets) {
        if (s.family != ip_family::v4) continue;
        const auto network = static_cast<std::uint32_t>(s.network());
        const auto broadcast = static_cast<std::uint32_t>(s.broadcast());
        for (std::uint8_t v : heuristic_last_octets) {
            const std::uint32_t candidate = (network & 0xffffff00u) | v;
            if (candidate < network || candidate > broadcast) continue;
            for (std::uint16_t port : ports) {
                auto t = probe_target::v4(candidate, port);
                if (arp_set.contains(t) || heuristic_set.contains(t)) continue;
                heuristic_set.insert(t);
                out.heuristic.push_back(t);
            }
        }
    }
    out.probed = std::move(arp_set);
    out.probed.merge(heuristic_set);
    return out;
}

std::vector<std::uint32_t> hosts_on_link(const std::vector<neighbor_row>& rows,
                                         const std::vector<interface_address>& interfaces,
                                         const std::vector<std::uint32_t>& hosts) {
    std::unordered_set<std::uint32_t> seen;
    for (const auto& row : rows) {
        if (!usable(row)) continue;
        if (row.state != neighbor_state::reachable && row.state != neighbor_state::stale &&
            row.state != neighbor_state::delay && row.state != neighbor_state::probe) {
            continue;
        }
        if (attached(interfaces, row.ipv4)) seen.insert(row.ipv4);
    }
    std::vector<std::uint32_t> out;
    for (std::uint32_t host : hosts) {
        if (seen.erase(host) != 0) out.push_back(host);
    }
    return out;
}

std::vector<std::uint32_t> take_crowded_link(std::vector<std::uint32_t>& hosts,
                                             const std::vector<interface_address>& interfaces,
                                             std::size_t capacity) {
    const auto on_link = [&](std::uint32_t host) { return attached(interfaces, host); };
    if (static_cast<std::size_t>(std::count_if(hosts.begin(), hosts.end(), on_link)) <= capacity)
        return {};
    std::vector<std::uint32_t> crowded, rest;
    for (std::uint32_t host : hosts) (on_link(host) ? crowded : rest).push_back(host);
    hosts = std::move(rest);
    return crowded;
}

void label_match(device_match& m, const std::string& label,
                 const std::unordered_map<std::uint32_t, std::array<std::uint8_t, 6>>* mac) {
    m.info.insert_or_assign("source", label);
    if (mac == nullptr) return;
    // The address reads back as "a.b.c.d:port" for IPv4 matches.
    const auto colon = m.address.rfind(':');
    if (colon == std::string::npos) return;
    std::error_code ec;
    const auto a = asio::ip::make_address_v4(m.address.substr(0, colon), ec);
    if (ec) return;
    auto it = mac->find(a.to_uint());
    if (it == mac->end()) return;
    char text[18];
    const auto& b = it->second;
    std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", b[0], b[1], b[2], b[3], b[4],
                  b[5]);
    m.info.insert_or_assign("mac", text);
}

}  // namespace tessul::tcp
