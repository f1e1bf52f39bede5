// CIDR text as TcpDiscovery(subnets=...) passes it to the sweep: parse_subnet, then
// the host range and the printed form of what it accepted.
#include "tessul/tcp/subnet.hpp"
#include "fuzz_check.hpp"

using namespace tessul;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = fuzz::as_text(data, size);
    auto parsed = parse_subnet(text);
    if (!parsed) {
        FUZZ_CHECK(parsed.error().kind_ == tessul_error::kind::invalid_subnet);
        FUZZ_CHECK(parsed.error().text == "invalid IP address syntax");
        return 0;
    }
    const subnet s = *parsed;
    // Accepted text is "address/prefix" and nothing else.
    FUZZ_CHECK(text.find('\0') == std::string_view::npos);
    FUZZ_CHECK(s.prefix <= s.bits());
    const u128 all = s.family == ip_family::v4 ? u128{0xffffffffu} : ~u128{0};
    FUZZ_CHECK((s.address & ~all) == 0);
    FUZZ_CHECK(s.network() <= s.address && s.address <= s.broadcast());
    FUZZ_CHECK((s.network() & ~s.mask()) == 0);
    const host_range h = hosts(s);
    FUZZ_CHECK(h.first <= h.last);
    FUZZ_CHECK(s.network() <= h.first && h.last <= s.broadcast());
    FUZZ_CHECK(h.size() >= 1);
    if (s.family == ip_family::v4) {
        FUZZ_CHECK(s.contains(static_cast<std::uint32_t>(h.first)));
        FUZZ_CHECK(s.contains(static_cast<std::uint32_t>(h.last)));
    }

    // The printed form reads back as the same value.
    const std::string printed =
        (s.family == ip_family::v4 ? format_ipv4(static_cast<std::uint32_t>(s.address))
                                   : format_ipv6(s.address)) +
        '/' + std::to_string(s.prefix);
    auto again = parse_subnet(printed);
    FUZZ_CHECK(again.ok());
    FUZZ_CHECK(again->family == s.family && again->address == s.address &&
               again->prefix == s.prefix);
    return 0;
}
