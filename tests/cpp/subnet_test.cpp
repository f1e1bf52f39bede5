#include "tessul/tcp/subnet.hpp"

#include <gtest/gtest.h>

namespace tessul {
namespace {

std::uint32_t ip(unsigned a, unsigned b, unsigned c, unsigned d) {
    return (a << 24) | (b << 16) | (c << 8) | d;
}

interface_address v4(std::uint32_t addr, std::uint32_t mask) {
    return {
        .is_ipv6 = false, .is_loopback = (addr >> 24) == 127, .ipv4 = addr, .ipv4_netmask = mask};
}

interface_query fixed(std::vector<interface_address> list) {
    return [list] { return std::optional(list); };
}

std::vector<std::string> detect(std::uint8_t prefix, std::vector<interface_address> list) {
    auto r = detect_local_subnets(prefix, fixed(std::move(list)));
    EXPECT_TRUE(r.ok());
    return r.ok() ? r.value() : std::vector<std::string>{};
}

TEST(DetectLocalSubnetsTest, ExamplesTable) {
    using v = std::vector<std::string>;
    const std::uint32_t m24 = ip(255, 255, 255, 0), m16 = ip(255, 255, 0, 0), m8 = ip(255, 0, 0, 0);
    struct row {
        interface_address entry;
        std::uint8_t prefix;
        v expected;
    };
    const row rows[] = {
        {v4(ip(192, 168, 1, 37), m24), 24, {"192.168.1.0/24"}},
        {v4(ip(10, 20, 30, 40), m16), 24, {"10.20.30.0/24"}},
        {v4(ip(10, 20, 30, 40), m16), 16, {"10.20.0.0/16"}},
        {v4(ip(10, 1, 2, 3), m8), 16, {"10.1.0.0/16"}},
        {v4(ip(172, 16, 5, 77), ip(255, 255, 255, 240)), 24, {"172.16.5.64/28"}},
        {v4(ip(192, 168, 1, 37), m24), 32, {"192.168.1.37/32"}},
        {v4(ip(127, 0, 0, 1), m8), 24, {}},
        {v4(ip(169, 254, 10, 20), m16), 24, {}},
        {v4(ip(192, 168, 1, 37), ip(255, 0, 255, 0)), 24, {}},
        {interface_address{.is_ipv6 = true}, 24, {}},
        {v4(ip(10, 0, 0, 1), 0), 24, {"10.0.0.0/24"}},  // a zero netmask is contiguous (/0)
    };
    for (const auto& r : rows) {
        EXPECT_EQ(detect(r.prefix, {r.entry}), r.expected)
            << format_ipv4(r.entry.ipv4) << " prefix " << int(r.prefix);
    }
}

TEST(DetectLocalSubnetsTest, DeduplicatesKeepingFirstPlace) {
    const std::uint32_t m16 = ip(255, 255, 0, 0), m24 = ip(255, 255, 255, 0);
    EXPECT_EQ(detect(24, {v4(ip(192, 168, 1, 5), m24), v4(ip(10, 0, 0, 1), m24),
                          v4(ip(192, 168, 1, 9), m24)}),
              (std::vector<std::string>{"192.168.1.0/24", "10.0.0.0/24"}));
    EXPECT_EQ(detect(24, {v4(ip(10, 20, 30, 40), m16), v4(ip(10, 20, 99, 1), m16)}),
              (std::vector<std::string>{"10.20.30.0/24", "10.20.99.0/24"}));
    EXPECT_EQ(detect(16, {v4(ip(10, 20, 30, 40), m16), v4(ip(10, 20, 99, 1), m16)}),
              (std::vector<std::string>{"10.20.0.0/16"}));
}

TEST(DetectLocalSubnetsTest, PrefixRangeAndFailedQuery) {
    bool asked = false;
    for (std::uint8_t bad : {std::uint8_t{15}, std::uint8_t{33}, std::uint8_t{0}}) {
        auto r = detect_local_subnets(bad, [&] {
            asked = true;
            return std::optional<std::vector<interface_address>>{};
        });
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().display(), "invalid subnet: subnet prefix /" + std::to_string(bad) +
                                           " out of range; must be /16..=/32 (max 65k hosts)");
    }
    EXPECT_FALSE(asked);
    auto failed =
        detect_local_subnets(24, [] { return std::optional<std::vector<interface_address>>{}; });
    ASSERT_TRUE(failed.ok());
    EXPECT_TRUE(failed.value().empty());
}

TEST(ParseSubnetTest, AcceptsCidrAndKeepsHostBits) {
    auto s = parse_subnet("192.168.1.77/24");
    ASSERT_TRUE(s.ok());
    EXPECT_EQ(s->address, ip(192, 168, 1, 77));
    EXPECT_EQ(s->network(), ip(192, 168, 1, 0));
    EXPECT_EQ(s->broadcast(), ip(192, 168, 1, 255));
    EXPECT_TRUE(s->contains(ip(192, 168, 1, 0)));
    EXPECT_TRUE(s->contains(ip(192, 168, 1, 255)));
    EXPECT_FALSE(s->contains(ip(192, 168, 2, 0)));
    auto h = hosts(*s);
    EXPECT_EQ(h.first, ip(192, 168, 1, 1));
    EXPECT_EQ(h.last, ip(192, 168, 1, 254));
    EXPECT_EQ(h.size(), 254u);
}

TEST(ParseSubnetTest, HostRanges) {
    struct row {
        const char* text;
        u128 first, last;
    };
    const row rows[] = {
        {"10.0.0.0/31", ip(10, 0, 0, 0), ip(10, 0, 0, 1)},
        {"10.0.0.5/32", ip(10, 0, 0, 5), ip(10, 0, 0, 5)},
        {"0.0.0.0/0", ip(0, 0, 0, 1), ip(255, 255, 255, 254)},
        {"10.0.0.0/8", ip(10, 0, 0, 1), ip(10, 255, 255, 254)},
        {"fd00::/126", u128{0xfd00} << 112, (u128{0xfd00} << 112) | 3},
        {"fd00::7/128", (u128{0xfd00} << 112) | 7, (u128{0xfd00} << 112) | 7},
    };
    for (const auto& r : rows) {
        auto s = parse_subnet(r.text);
        ASSERT_TRUE(s.ok()) << r.text;
        auto h = hosts(*s);
        EXPECT_TRUE(h.first == r.first && h.last == r.last) << r.text;
    }
    EXPECT_EQ(hosts(*parse_subnet("10.0.0.0/8")).size(), 16777214u);
    EXPECT_EQ(hosts(*parse_subnet("::/0")).size(), ~u128{0});
    EXPECT_EQ(format_ipv6(hosts(*parse_subnet("fd00::/126")).last), "fd00::3");
}

TEST(ParseSubnetTest, RejectsWhatIsNotCidr) {
    for (const char* bad : {"192.168.1.0", "192.168.1.0/33", "not an address", "", "/24",
                            "192.168.1.0/", "192.168.1.0/-1", "192.168.1.0/24/1", "fd00::/129",
                            "192.168.1.0/+24", "300.1.1.1/24", "fe80::1%eth0/64"}) {
        auto r = parse_subnet(bad);
        ASSERT_FALSE(r.ok()) << bad;
        EXPECT_EQ(r.error().display(), "invalid subnet: invalid IP address syntax") << bad;
    }
}

// Found by fuzzing: the address went to inet_pton as C text, so everything after an
// embedded NUL was ignored and "::\0\0\0\0/9" read as ::/9.
TEST(ParseSubnetTest, RejectsAnEmbeddedNul) {
    for (std::string_view bad :
         {std::string_view("::\0\0\0\0/9", 8), std::string_view("10.0.0.1\0junk/30", 16),
          std::string_view("127.0.0.1\0/32", 12)}) {
        auto r = parse_subnet(bad);
        EXPECT_FALSE(r.ok()) << bad.size();
    }
    EXPECT_TRUE(parse_subnet("10.0.0.1/30").ok());
}

}  // namespace
}  // namespace tessul
