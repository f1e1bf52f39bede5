// Interface addresses from getifaddrs.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <memory>

#include "tessul/platform/interfaces.hpp"

namespace tessul {

std::optional<std::vector<interface_address>> list_interface_addresses() {
    ifaddrs* raw = nullptr;
    if (getifaddrs(&raw) != 0) return std::nullopt;
    std::unique_ptr<ifaddrs, decltype(&freeifaddrs)> list(raw, &freeifaddrs);

    std::vector<interface_address> out;
    for (const ifaddrs* it = raw; it != nullptr; it = it->ifa_next) {
        if (it->ifa_addr == nullptr) continue;
        interface_address entry;
        if (it->ifa_addr->sa_family == AF_INET) {
            const auto* a = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
            entry.ipv4 = ntohl(a->sin_addr.s_addr);
            if (it->ifa_netmask != nullptr && it->ifa_netmask->sa_family == AF_INET) {
                const auto* m = reinterpret_cast<const sockaddr_in*>(it->ifa_netmask);
                entry.ipv4_netmask = ntohl(m->sin_addr.s_addr);
            }
            entry.is_loopback = (entry.ipv4 >> 24) == 127;
        } else if (it->ifa_addr->sa_family == AF_INET6) {
            const auto* a = reinterpret_cast<const sockaddr_in6*>(it->ifa_addr);
            entry.is_ipv6 = true;
            entry.is_loopback = IN6_IS_ADDR_LOOPBACK(&a->sin6_addr);
        } else {
            continue;
        }
        out.push_back(entry);
    }
    return out;
}

}  // namespace tessul
