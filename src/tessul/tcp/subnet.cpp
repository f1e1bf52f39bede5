// Subnets as values, and local subnet detection.
#include "tessul/tcp/subnet.hpp"

#include <algorithm>
#include <asio/ip/address_v4.hpp>
#include <asio/ip/address_v6.hpp>

namespace tessul {

u128 subnet::mask() const noexcept {
    const unsigned width = bits();
    if (prefix == 0) return 0;
    const u128 all = width == 32 ? u128{0xffffffffu} : ~u128{0};
    return (all << (width - prefix)) & all;
}

u128 subnet::broadcast() const noexcept {
    const u128 all = family == ip_family::v4 ? u128{0xffffffffu} : ~u128{0};
    return (address | ~mask()) & all;
}

host_range hosts(const subnet& s) noexcept {
    const u128 net = s.network();
    const u128 bcast = s.broadcast();
    if (s.family == ip_family::v4 && s.prefix <= 30) return {net + 1, bcast - 1};
    return {net, bcast};
}

result<subnet, tessul_error> parse_subnet(std::string_view text) {
    auto invalid = [] {
        return failure{tessul_error::invalid_subnet("invalid IP address syntax")};
    };
    const auto slash = text.find('/');
    if (slash == std::string_view::npos) return invalid();
    const std::string addr(text.substr(0, slash));
    // The address is handed on as C text: an embedded NUL would end it early.
    if (addr.find('\0') != std::string::npos) return invalid();
    const std::string_view prefix_text = text.substr(slash + 1);
    if (prefix_text.empty() || prefix_text.size() > 3) return invalid();
    unsigned prefix = 0;
    for (char c : prefix_text) {
        if (c < '0' || c > '9') return invalid();
        prefix = prefix * 10 + static_cast<unsigned>(c - '0');
    }

    // A zone ("%eth0") names no network: the address is read without one.
    if (addr.find('%') != std::string::npos) return invalid();

    subnet s;
    std::error_code ec;
    const auto v4 = asio::ip::make_address_v4(addr, ec);
    if (!ec) {
        if (prefix > 32) return invalid();
        s.family = ip_family::v4;
        s.address = v4.to_uint();
    } else {
        const auto v6 = asio::ip::make_address_v6(addr, ec);
        if (ec) return invalid();
        if (prefix > 128) return invalid();
        s.family = ip_family::v6;
        for (unsigned char b : v6.to_bytes()) s.address = (s.address << 8) | b;
    }
    s.prefix = static_cast<std::uint8_t>(prefix);
    return s;
}

std::string format_ipv4(std::uint32_t ip) {
    return std::to_string(ip >> 24) + '.' + std::to_string((ip >> 16) & 0xff) + '.' +
           std::to_string((ip >> 8) & 0xff) + '.' + std::to_string(ip & 0xff);
}

std::string format_ipv6(u128 ip) {
    asio::ip::address_v6::bytes_type bytes;
    for (int i = 15; i >= 0; --i) {
        bytes[static_cast<std::size_t>(i)] = static_cast<unsigned char>(ip & 0xff);
        ip >>= 8;
    }
    return asio::ip::address_v6(bytes).to_string();
}

namespace {

// The prefix length of a netmask of leading ones then only zeros, else nothing.
std::optional<unsigned> contiguous_prefix(std::uint32_t netmask) noexcept {
    const std::uint32_t inverted = ~netmask;
    if ((inverted & (inverted + 1)) != 0) return std::nullopt;  // a one after a zero
    unsigned n = 0;
    while (n < 32 && (netmask & (0x80000000u >> n)) != 0) ++n;
    return n;
}

}  // namespace

std::vector<subnet> local_networks(std::uint8_t prefix, const interface_query& query) {
    std::vector<subnet> out;
    auto entries = query();
    if (!entries) return out;
    for (const auto& e : *entries) {
        if (e.is_loopback || e.is_ipv6) continue;
        auto own = contiguous_prefix(e.ipv4_netmask);
        if (!own) continue;
        if ((e.ipv4 >> 16) == 0xa9fe) continue;  // 169.254.0.0/16
        const auto effective = static_cast<std::uint8_t>(std::max<unsigned>(*own, prefix));
        const subnet around{ip_family::v4, e.ipv4, effective};
        const subnet network{ip_family::v4, around.network(), effective};
        const bool listed = std::any_of(out.begin(), out.end(), [&](const subnet& s) {
            return s.address == network.address && s.prefix == network.prefix;
        });
        if (!listed) out.push_back(network);
    }
    return out;
}

result<std::vector<std::string>, tessul_error> detect_local_subnets(std::uint8_t prefix,
                                                                    const interface_query& query) {
    if (prefix < 16 || prefix > 32) {
        return failure{
            tessul_error::invalid_subnet("subnet prefix /" + std::to_string(prefix) +
                                         " out of range; must be /16..=/32 (max 65k hosts)")};
    }
    std::vector<std::string> out;
    for (const auto& s : local_networks(prefix, query)) {
        out.push_back(format_ipv4(static_cast<std::uint32_t>(s.address)) + '/' +
                      std::to_string(s.prefix));
    }
    return out;
}

}  // namespace tessul
