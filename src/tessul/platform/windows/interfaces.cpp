// Interface addresses from GetAdaptersAddresses.
// Winsock before the IP helper headers, which need its types.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <iphlpapi.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>

#include "tessul/platform/interfaces.hpp"

namespace tessul {
namespace {

// The adapter list, in one buffer that owns every entry it links to.
struct adapter_list {
    std::unique_ptr<std::uint8_t[]> buffer;
    [[nodiscard]] const IP_ADAPTER_ADDRESSES* first() const noexcept {
        return reinterpret_cast<const IP_ADAPTER_ADDRESSES*>(buffer.get());
    }
};

// Both families, unicast addresses only. The list can grow between the size query and
// the read: the read is retried a few times with the size the system asks for.
std::optional<adapter_list> read_adapters() {
    constexpr ULONG flags =
        GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
    ULONG size = 16 * 1024;
    for (int attempt = 0; attempt < 4; ++attempt) {
        adapter_list list{std::make_unique<std::uint8_t[]>(size)};
        const ULONG status = ::GetAdaptersAddresses(
            AF_UNSPEC, flags, nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(list.buffer.get()),
            &size);
        if (status == ERROR_SUCCESS) return list;
        if (status == ERROR_NO_DATA) return adapter_list{};  // no adapter at all
        if (status != ERROR_BUFFER_OVERFLOW) return std::nullopt;
    }
    return std::nullopt;
}

std::uint32_t ipv4_of(const SOCKADDR* a) noexcept {
    return ntohl(reinterpret_cast<const sockaddr_in*>(a)->sin_addr.s_addr);
}

// The netmask of an on-link prefix length; none (0) for a length no IPv4 mask has.
std::uint32_t netmask_of(unsigned prefix) noexcept {
    if (prefix == 0 || prefix > 32) return 0;
    return ~std::uint32_t{0} << (32 - prefix);
}

bool is_ipv6_loopback(const SOCKADDR* a) noexcept {
    const auto& bytes = reinterpret_cast<const sockaddr_in6*>(a)->sin6_addr.s6_addr;
    return std::all_of(bytes, bytes + 15, [](auto b) { return b == 0; }) && bytes[15] == 1;
}

std::string utf8_of(const wchar_t* text) {
    if (text == nullptr || *text == 0) return {};
    const int size = ::WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (size <= 1) return {};
    std::string out(static_cast<std::size_t>(size), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), size, nullptr, nullptr);
    out.pop_back();  // the terminating zero
    return out;
}

}  // namespace

std::optional<std::vector<interface_address>> list_interface_addresses() {
    const auto list = read_adapters();
    if (!list) return std::nullopt;
    std::vector<interface_address> out;
    for (auto* adapter = list->first(); adapter != nullptr; adapter = adapter->Next) {
        for (auto* u = adapter->FirstUnicastAddress; u != nullptr; u = u->Next) {
            const SOCKADDR* a = u->Address.lpSockaddr;
            if (a == nullptr) continue;
            interface_address entry;
            if (a->sa_family == AF_INET) {
                entry.ipv4 = ipv4_of(a);
                entry.ipv4_netmask = netmask_of(u->OnLinkPrefixLength);
                entry.is_loopback = (entry.ipv4 >> 24) == 127;
            } else if (a->sa_family == AF_INET6) {
                entry.is_ipv6 = true;
                entry.is_loopback = is_ipv6_loopback(a);
            } else {
                continue;
            }
            out.push_back(entry);
        }
    }
    return out;
}

std::optional<std::vector<multicast_interface>> list_multicast_interfaces() {
    const auto list = read_adapters();
    if (!list) return std::nullopt;
    std::vector<multicast_interface> out;
    for (auto* adapter = list->first(); adapter != nullptr; adapter = adapter->Next) {
        if (adapter->OperStatus != IfOperStatusUp || adapter->IfType == IF_TYPE_SOFTWARE_LOOPBACK ||
            (adapter->Flags & IP_ADAPTER_NO_MULTICAST) != 0) {
            continue;
        }
        multicast_interface entry;
        for (auto* u = adapter->FirstUnicastAddress; u != nullptr; u = u->Next) {
            const SOCKADDR* a = u->Address.lpSockaddr;
            if (a == nullptr || a->sa_family != AF_INET) continue;
            const std::uint32_t address = ipv4_of(a);
            if (std::ranges::find(entry.ipv4, address) == entry.ipv4.end()) {
                entry.ipv4.push_back(address);
            }
        }
        if (entry.ipv4.empty()) continue;
        entry.name = utf8_of(adapter->FriendlyName);
        if (entry.name.empty() && adapter->AdapterName != nullptr) {
            entry.name = adapter->AdapterName;
        }
        entry.index = adapter->IfIndex;
        out.push_back(std::move(entry));
    }
    return out;
}

// The route's interface and its speed are not looked up here: the callers then take
// the pace they use for a link of unknown speed.
std::optional<outgoing_link> link_towards(std::uint32_t) noexcept { return std::nullopt; }

}  // namespace tessul
