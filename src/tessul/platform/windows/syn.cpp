// Windows sends no raw TCP segments (its raw sockets refuse IPPROTO_TCP), so there is no
// SYN narrowing: every target is probed with a connect.
#include "tessul/platform/syn.hpp"

namespace tessul {

bool syn_socket_allowed() noexcept { return false; }

std::optional<syn_scan_result> syn_scan(syn_feed&, const syn_scan_settings&) {
    return std::nullopt;
}

}  // namespace tessul
