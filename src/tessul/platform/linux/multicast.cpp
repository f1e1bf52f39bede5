// IPv4 multicast by interface index on Linux (struct ip_mreqn).
#include "tessul/platform/multicast.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

namespace tessul {

bool set_multicast_interface(native_socket s, unsigned index) noexcept {
    ip_mreqn request{};
    request.imr_ifindex = static_cast<int>(index);
    return setsockopt(s, IPPROTO_IP, IP_MULTICAST_IF, &request, sizeof request) == 0;
}

bool join_multicast_group(native_socket s, std::uint32_t group, unsigned index) noexcept {
    ip_mreqn request{};
    request.imr_multiaddr.s_addr = htonl(group);
    request.imr_ifindex = static_cast<int>(index);
    return setsockopt(s, IPPROTO_IP, IP_ADD_MEMBERSHIP, &request, sizeof request) == 0;
}

}  // namespace tessul
