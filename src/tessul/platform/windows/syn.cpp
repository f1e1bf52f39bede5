// Windows sends no raw TCP segments (its raw sockets refuse IPPROTO_TCP), so there is no
// SYN narrowing: every target is probed with a connect.
#include "tessul/platform/syn.hpp"

namespace tessul {

bool syn_socket_allowed() noexcept { return false; }

std::vector<std::uint32_t> own_addresses(const std::vector<std::uint32_t>&) { return {}; }

std::optional<syn_scan_result> syn_scan(const std::vector<syn_target>&, const syn_scan_settings&) {
    return std::nullopt;
}

}  // namespace tessul
