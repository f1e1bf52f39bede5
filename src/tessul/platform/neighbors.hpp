// The kernel's IPv4 neighbour (ARP) table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace tessul {

enum class neighbor_state { incomplete, reachable, stale, delay, probe, unreachable, permanent };

struct neighbor_row {
    bool is_ipv4 = true;
    std::uint32_t ipv4 = 0;            // host byte order
    std::vector<std::uint8_t> lladdr;  // link-layer address bytes (any length, maybe none)
    neighbor_state state = neighbor_state::incomplete;
};

// The neighbour table's rows in the kernel's order, or nothing if it cannot be read.
std::optional<std::vector<neighbor_row>> read_neighbor_table();

// How many entries the kernel's IPv4 neighbour table may hold at most (its hard limit,
// shared by every network namespace); 1024, the usual default, when it cannot be read.
// Past it the kernel resolves no further address until old entries expire.
std::size_t neighbor_table_limit();

}  // namespace tessul
