// The interface addresses the kernel reports, as detect_local_subnets turns them
// into the default sweep: first byte the prefix, then 9 bytes per interface (flags,
// address, netmask).
#include <unordered_set>

#include "fuzz_check.hpp"
#include "tessul/tcp/subnet.hpp"

using namespace tessul;

namespace {
std::uint32_t be32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
           p[3];
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::uint8_t prefix = data[0];
    std::vector<interface_address> entries;
    for (std::size_t at = 1; at + 9 <= size; at += 9) {
        interface_address a;
        a.is_ipv6 = data[at] & 1;
        a.is_loopback = data[at] & 2;
        a.ipv4 = be32(data + at + 1);
        a.ipv4_netmask = be32(data + at + 5);
        entries.push_back(a);
    }
    const bool fail = size % 9 == 2;  // a query that fails now and then
    auto out = detect_local_subnets(prefix, [&]() -> std::optional<std::vector<interface_address>> {
        if (fail) return std::nullopt;
        return entries;
    });
    if (prefix < 16 || prefix > 32) {
        FUZZ_CHECK(!out.ok());
        return 0;
    }
    FUZZ_CHECK(out.ok());
    if (fail) FUZZ_CHECK(out->empty());
    std::unordered_set<std::string> seen;
    for (const auto& cidr : *out) {
        FUZZ_CHECK(seen.insert(cidr).second);
        auto s = parse_subnet(cidr);
        FUZZ_CHECK(s.ok());
        FUZZ_CHECK(s->family == ip_family::v4);
        FUZZ_CHECK(s->prefix >= prefix && s->prefix <= 32);
        FUZZ_CHECK(s->address == s->network());  // printed as the network address
        FUZZ_CHECK((s->address >> 16) != 0xa9fe || s->prefix < 16);
    }
    return 0;
}
