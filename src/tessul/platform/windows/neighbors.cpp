// The IPv4 neighbour table from GetIpNetTable2.
//
// NL_NEIGHBOR_STATE → neighbor_state:
//   0 NlnsUnreachable → unreachable     4 NlnsStale     → stale
//   1 NlnsIncomplete  → incomplete      5 NlnsReachable → reachable
//   2 NlnsProbe       → probe           6 NlnsPermanent → permanent
//   3 NlnsDelay       → delay           any other value → incomplete
// Winsock before the IP helper headers, which need its types.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <iphlpapi.h>
#include <netioapi.h>

#include <algorithm>
#include <array>
#include <memory>

#include "tessul/platform/neighbors.hpp"

namespace tessul {
namespace {

neighbor_state map_state(int state) noexcept {
    constexpr std::array<neighbor_state, 7> by_value = {
        neighbor_state::unreachable, neighbor_state::incomplete, neighbor_state::probe,
        neighbor_state::delay,       neighbor_state::stale,      neighbor_state::reachable,
        neighbor_state::permanent};
    if (state < 0 || state >= static_cast<int>(by_value.size())) return neighbor_state::incomplete;
    return by_value[static_cast<std::size_t>(state)];
}

struct free_table {
    void operator()(MIB_IPNET_TABLE2* t) const noexcept { ::FreeMibTable(t); }
};

}  // namespace

// Contract: nothing when the table cannot be read; otherwise every row, copied out
// before the table is released.
std::optional<std::vector<neighbor_row>> read_neighbor_table() {
    MIB_IPNET_TABLE2* raw = nullptr;
    if (::GetIpNetTable2(AF_INET, &raw) != NO_ERROR) return std::nullopt;
    const std::unique_ptr<MIB_IPNET_TABLE2, free_table> table(raw);
    if (!table) return std::nullopt;
    std::vector<neighbor_row> rows;
    rows.reserve(table->NumEntries);
    for (ULONG i = 0; i < table->NumEntries; ++i) {
        const MIB_IPNET_ROW2& r = table->Table[i];
        neighbor_row row;
        row.is_ipv4 = r.Address.si_family == AF_INET;
        if (row.is_ipv4) row.ipv4 = ntohl(r.Address.Ipv4.sin_addr.s_addr);
        const ULONG length = std::min<ULONG>(r.PhysicalAddressLength, sizeof r.PhysicalAddress);
        row.lladdr.assign(r.PhysicalAddress, r.PhysicalAddress + length);
        row.state = map_state(static_cast<int>(r.State));
        rows.push_back(std::move(row));
    }
    return rows;
}

// Windows keeps no small table-wide cap like Linux's gc_thresh3: its IPv4 settings
// ("netsh interface ipv4 show global") give a neighbour cache limit per interface,
// 256 entries by default, which cannot be read through iphlpapi. That default is
// taken as the limit: assuming less room than there is only sends some on-link hosts
// to be probed without the ping, never leaves one out.
std::size_t neighbor_table_limit() { return 256; }

}  // namespace tessul
