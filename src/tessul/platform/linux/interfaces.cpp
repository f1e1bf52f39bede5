// Interface addresses from getifaddrs.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <memory>

#include "tessul/platform/interfaces.hpp"
#include "tessul/platform/linux/multicast_interfaces.hpp"

namespace tessul {
namespace {

using ifaddrs_list = std::unique_ptr<ifaddrs, decltype(&freeifaddrs)>;

std::optional<ifaddrs_list> read_ifaddrs() {
    ifaddrs* raw = nullptr;
    if (getifaddrs(&raw) != 0) return std::nullopt;
    return ifaddrs_list(raw, &freeifaddrs);
}

}  // namespace

std::optional<std::vector<interface_address>> list_interface_addresses() {
    auto list = read_ifaddrs();
    if (!list) return std::nullopt;

    std::vector<interface_address> out;
    for (const ifaddrs* it = list->get(); it != nullptr; it = it->ifa_next) {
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

std::vector<multicast_interface> multicast_interfaces_of(
    const ifaddrs* list, const std::function<unsigned(const std::string&)>& index_of) {
    std::vector<multicast_interface> out;
    for (const ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
        if (it->ifa_addr == nullptr || it->ifa_name == nullptr) continue;
        if (it->ifa_addr->sa_family != AF_INET) continue;
        const unsigned flags = it->ifa_flags;
        if ((flags & IFF_UP) == 0 || (flags & IFF_MULTICAST) == 0 || (flags & IFF_LOOPBACK) != 0)
            continue;
        const auto* in = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
        const std::uint32_t address = ntohl(in->sin_addr.s_addr);
        // An address label ("eth0:1") names its interface before the colon.
        std::string name = it->ifa_name;
        name = name.substr(0, name.find(':'));
        auto known = std::ranges::find(out, name, &multicast_interface::name);
        if (known == out.end()) {
            out.push_back(multicast_interface{name, index_of(name), {address}});
        } else if (std::ranges::find(known->ipv4, address) == known->ipv4.end()) {
            known->ipv4.push_back(address);
        }
    }
    return out;
}

std::optional<std::vector<multicast_interface>> list_multicast_interfaces() {
    auto list = read_ifaddrs();
    if (!list) return std::nullopt;
    return multicast_interfaces_of(
        list->get(), [](const std::string& name) { return if_nametoindex(name.c_str()); });
}

}  // namespace tessul
