// Interface addresses from getifaddrs.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "tessul/platform/interfaces.hpp"
#include "tessul/platform/linux/multicast_interfaces.hpp"
#include "tessul/platform/linux/route_source.hpp"
#include "tessul/platform/linux/unique_fd.hpp"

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

namespace {

// The interface an address label names ("eth0:1" is eth0's).
std::string interface_of(const char* label) {
    std::string name = label;
    return name.substr(0, name.find(':'));
}

// The interface's speed from its driver (Mbit/s), 0 when it reports none. Asked over a
// socket rather than read from sysfs, which shows the devices of the network namespace
// it was mounted in, not necessarily this process's.
std::uint64_t interface_megabits(int fd, const char* name) noexcept {
    ethtool_cmd command{};
    command.cmd = ETHTOOL_GSET;
    ifreq request{};
    const std::size_t length = std::min(std::strlen(name), sizeof request.ifr_name - 1);
    std::memcpy(request.ifr_name, name, length);
    request.ifr_data = reinterpret_cast<char*>(&command);
    if (::ioctl(fd, SIOCETHTOOL, &request) != 0) return 0;
    const std::uint32_t speed = ethtool_cmd_speed(&command);
    return speed == 0 || speed == static_cast<std::uint32_t>(SPEED_UNKNOWN) ? 0 : speed;
}

}  // namespace

std::optional<outgoing_link> link_towards(std::uint32_t address) noexcept {
    const unique_fd udp(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!udp) return std::nullopt;
    const auto source = source_towards(udp.get(), address);
    if (!source) return std::nullopt;
    auto list = read_ifaddrs();
    if (!list) return std::nullopt;
    for (const ifaddrs* it = list->get(); it != nullptr; it = it->ifa_next) {
        if (it->ifa_addr == nullptr || it->ifa_name == nullptr) continue;
        if (it->ifa_addr->sa_family != AF_INET) continue;
        const auto* a = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
        if (ntohl(a->sin_addr.s_addr) != *source) continue;
        if ((it->ifa_flags & IFF_LOOPBACK) != 0) return outgoing_link{true, 0};
        return outgoing_link{false,
                             interface_megabits(udp.get(), interface_of(it->ifa_name).c_str())};
    }
    return std::nullopt;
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
        const std::string name = interface_of(it->ifa_name);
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
