// Priority candidates from injected neighbour rows, hosts alive on the link, match
// labelling, target text, the attempt budget, one attempt's deadline racing its answer,
// and a lingering close that must not hold the loop's thread.

// Asio before any standard C++ header, as in the core's own sources: the allocator of
// its coroutine frames is chosen by what the standard library has defined by then, and
// a frame allocated here is freed there.
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "loopback_listener.hpp"
#include "tessul/tcp/batch.hpp"
#include "tessul/tcp/candidates.hpp"
#include "tessul/tcp/host_text.hpp"
#include "tessul/tcp/narrowing.hpp"
#include "tessul/tcp/sweep.hpp"

namespace tessul::tcp {
namespace {

using mac_bytes = std::vector<std::uint8_t>;
using texts = std::vector<std::string>;

std::uint32_t ip(unsigned a, unsigned b, unsigned c, unsigned d) {
    return (a << 24) | (b << 16) | (c << 8) | d;
}

const mac_bytes some_mac = {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e};

neighbor_row row(std::uint32_t addr, neighbor_state state = neighbor_state::reachable,
                 mac_bytes mac = some_mac) {
    return neighbor_row{.is_ipv4 = true, .ipv4 = addr, .lladdr = std::move(mac), .state = state};
}

std::vector<subnet> parse_all(const texts& list) {
    std::vector<subnet> out;
    for (const auto& t : list) {
        auto s = parse_subnet(t);
        EXPECT_TRUE(s.ok()) << t;
        if (s.ok()) out.push_back(*s);
    }
    return out;
}

texts text_of(const std::vector<probe_target>& targets) {
    texts out;
    for (const auto& t : targets) out.push_back(target_text(t));
    return out;
}

// "a.b.c.d:p" for every address in order, every port in order.
texts expand(const texts& addresses, const std::vector<std::uint16_t>& ports) {
    texts out;
    for (const auto& a : addresses) {
        for (auto p : ports) out.push_back(a + ":" + std::to_string(p));
    }
    return out;
}

texts heuristic_addresses(const std::string& prefix) {
    texts out;
    for (auto v : heuristic_last_octets) out.push_back(prefix + std::to_string(v));
    return out;
}

struct built {
    priority_candidates c;
    int queries = 0;
};

built build(const texts& subnet_texts, const std::vector<std::uint16_t>& ports, bool use_arp,
            std::optional<std::vector<neighbor_row>> table) {
    built out;
    int* queries = &out.queries;
    out.c = build_priority_candidates(parse_all(subnet_texts), ports, use_arp, [table, queries] {
        ++*queries;
        return table;
    });
    return out;
}

TEST(PriorityCandidatesTest, HeuristicOrderWithoutArp) {
    const auto b =
        build({"192.168.1.0/24"}, {80, 502}, false, std::vector{row(ip(192, 168, 1, 77))});
    EXPECT_EQ(b.queries, 0) << "the neighbour table is not read when use_arp_cache is off";
    EXPECT_TRUE(b.c.arp.empty());
    EXPECT_TRUE(b.c.mac.empty());
    const texts expected = expand(heuristic_addresses("192.168.1."), {80, 502});
    ASSERT_EQ(expected.size(), 18u);
    EXPECT_EQ(text_of(b.c.heuristic), expected);
    EXPECT_EQ(b.c.probed.size(), 18u);
}

TEST(PriorityCandidatesTest, ArpRowsComeFirstInTableOrderAndLeaveTheHeuristics) {
    const mac_bytes mac1 = {0x02, 0xaa, 0xbb, 0xcc, 0xdd, 0x01};
    const mac_bytes mac77 = {0x02, 0xaa, 0xbb, 0xcc, 0xdd, 0x77};
    // Table order .77 then .1: the candidates keep that order.
    const auto b = build({"192.168.1.0/24"}, {80, 502}, true,
                         std::vector{row(ip(192, 168, 1, 77), neighbor_state::stale, mac77),
                                     row(ip(192, 168, 1, 1), neighbor_state::reachable, mac1)});
    EXPECT_EQ(b.queries, 1);
    EXPECT_EQ(text_of(b.c.arp),
              (texts{"192.168.1.77:80", "192.168.1.77:502", "192.168.1.1:80", "192.168.1.1:502"}));
    texts heuristic = heuristic_addresses("192.168.1.");
    heuristic.erase(heuristic.begin());  // .1 is an ARP candidate only
    EXPECT_EQ(text_of(b.c.heuristic), expand(heuristic, {80, 502}));
    EXPECT_EQ(b.c.probed.size(), 4u + 16u);
    for (const auto& t : b.c.arp) EXPECT_TRUE(b.c.probed.contains(t)) << target_text(t);
    for (const auto& t : b.c.heuristic) EXPECT_TRUE(b.c.probed.contains(t)) << target_text(t);
    ASSERT_EQ(b.c.mac.size(), 2u);
    EXPECT_EQ(b.c.mac.at(ip(192, 168, 1, 1)),
              (std::array<std::uint8_t, 6>{0x02, 0xaa, 0xbb, 0xcc, 0xdd, 0x01}));
    EXPECT_EQ(b.c.mac.at(ip(192, 168, 1, 77)),
              (std::array<std::uint8_t, 6>{0x02, 0xaa, 0xbb, 0xcc, 0xdd, 0x77}));
}

TEST(PriorityCandidatesTest, EveryStateButIncompleteAndPermanentPasses) {
    struct state_case {
        neighbor_state state;
        bool kept;
    };
    const state_case cases[] = {
        {neighbor_state::reachable, true},   {neighbor_state::stale, true},
        {neighbor_state::delay, true},       {neighbor_state::probe, true},
        {neighbor_state::unreachable, true}, {neighbor_state::incomplete, false},
        {neighbor_state::permanent, false},
    };
    for (const auto& c : cases) {
        const auto b =
            build({"192.168.1.0/24"}, {80}, true, std::vector{row(ip(192, 168, 1, 77), c.state)});
        EXPECT_EQ(b.c.arp.size(), c.kept ? 1u : 0u) << static_cast<int>(c.state);
        EXPECT_EQ(b.c.mac.size(), c.kept ? 1u : 0u) << static_cast<int>(c.state);
    }
}

TEST(PriorityCandidatesTest, FilteredRowsGiveNoCandidate) {
    // Every row's address lies inside one of these subnets, so only the filter rules can
    // drop it.
    const texts subnets = {"192.168.1.0/24", "127.0.0.0/24", "224.0.0.0/24", "239.255.255.0/24",
                           "10.0.0.0/16"};
    struct filtered {
        const char* why;
        neighbor_row r;
    };
    neighbor_row ipv6 = row(ip(192, 168, 1, 80));
    ipv6.is_ipv4 = false;
    const filtered rows[] = {
        {"incomplete", row(ip(192, 168, 1, 20), neighbor_state::incomplete)},
        {"permanent", row(ip(192, 168, 1, 21), neighbor_state::permanent)},
        {"multicast 224.0.0.251", row(ip(224, 0, 0, 251))},
        {"multicast 239.255.255.250", row(ip(239, 255, 255, 250))},
        {"broadcast x.x.x.255", row(ip(192, 168, 1, 255))},
        {"last octet 255 inside a /16", row(ip(10, 0, 3, 255))},
        {"loopback", row(ip(127, 0, 0, 5))},
        {"all-zero MAC", row(ip(192, 168, 1, 22), neighbor_state::reachable, {0, 0, 0, 0, 0, 0})},
        {"broadcast MAC",
         row(ip(192, 168, 1, 23), neighbor_state::reachable, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff})},
        {"multicast MAC",
         row(ip(192, 168, 1, 24), neighbor_state::reachable, {0x01, 0x00, 0x5e, 0x00, 0x00, 0xfb})},
        {"group bit only",
         row(ip(192, 168, 1, 25), neighbor_state::reachable, {0x03, 0x00, 0x00, 0x00, 0x00, 0x01})},
        {"no MAC", row(ip(192, 168, 1, 26), neighbor_state::reachable, {})},
        {"5-byte MAC", row(ip(192, 168, 1, 27), neighbor_state::reachable, {0x02, 1, 2, 3, 4})},
        {"7-byte MAC",
         row(ip(192, 168, 1, 28), neighbor_state::reachable, {0x02, 1, 2, 3, 4, 5, 6})},
        {"not IPv4", ipv6},
    };
    for (const auto& f : rows) {
        const auto b = build(subnets, {80}, true, std::vector{f.r});
        EXPECT_TRUE(b.c.arp.empty()) << f.why;
        EXPECT_TRUE(b.c.mac.empty()) << f.why;
    }
    // The positive control: a usable row in the same subnets is kept, including a
    // locally administered MAC (second bit set) and a .0 address inside a /16.
    for (const auto& r :
         {row(ip(192, 168, 1, 29), neighbor_state::reachable, {0x02, 1, 2, 3, 4, 5}),
          row(ip(10, 0, 4, 0))}) {
        const auto b = build(subnets, {80}, true, std::vector{r});
        EXPECT_EQ(b.c.arp.size(), 1u) << format_ipv4(r.ipv4);
    }
}

TEST(PriorityCandidatesTest, RowsOutsideEverySubnetAreIgnored) {
    const auto b = build({"192.168.1.0/24", "fd00::/120"}, {80}, true,
                         std::vector{row(ip(192, 168, 2, 7)), row(ip(10, 0, 0, 1))});
    EXPECT_TRUE(b.c.arp.empty());
    EXPECT_TRUE(b.c.mac.empty());
    EXPECT_EQ(b.c.heuristic.size(), 9u);
    // Network and broadcast addresses are inside (bounds are inclusive), but a .255
    // address is always filtered; the network address .0 of a /24 is kept.
    const auto edge = build({"192.168.1.0/24"}, {80}, true, std::vector{row(ip(192, 168, 1, 0))});
    EXPECT_EQ(text_of(edge.c.arp), texts{"192.168.1.0:80"});
}

TEST(PriorityCandidatesTest, DuplicateRowsKeepOneTargetAndTheLastMac) {
    const mac_bytes first = {0x02, 0, 0, 0, 0, 0x01};
    const mac_bytes second = {0x02, 0, 0, 0, 0, 0x02};
    const auto b = build({"192.168.1.0/24", "192.168.1.0/25"}, {80, 502}, true,
                         std::vector{row(ip(192, 168, 1, 5), neighbor_state::reachable, first),
                                     row(ip(192, 168, 1, 5), neighbor_state::stale, second)});
    EXPECT_EQ(text_of(b.c.arp), (texts{"192.168.1.5:80", "192.168.1.5:502"}));
    ASSERT_EQ(b.c.mac.size(), 1u);
    EXPECT_EQ(b.c.mac.at(ip(192, 168, 1, 5))[5], 0x02);
}

TEST(PriorityCandidatesTest, FailedNeighbourQueryLeavesTheHeuristics) {
    const auto b = build({"192.168.1.0/24"}, {80}, true, std::nullopt);
    EXPECT_EQ(b.queries, 1);
    EXPECT_TRUE(b.c.arp.empty());
    EXPECT_EQ(text_of(b.c.heuristic), expand(heuristic_addresses("192.168.1."), {80}));
}

TEST(PriorityCandidatesTest, HeuristicAddressesPerSubnetShape) {
    struct shape {
        texts subnets;
        texts expected;  // addresses, one port
    };
    texts wide = heuristic_addresses("10.0.0.");
    texts both = heuristic_addresses("192.168.1.");
    const texts b2 = heuristic_addresses("192.168.2.");
    both.insert(both.end(), b2.begin(), b2.end());
    const shape shapes[] = {
        // /30: network .100 and .101 are both in bounds (inclusive, not the host range).
        {{"192.168.1.100/30"}, {"192.168.1.100", "192.168.1.101"}},
        {{"192.168.1.102/30"}, {"192.168.1.100", "192.168.1.101"}},
        // /28 spanning .64 to .79 holds none of the host numbers.
        {{"192.168.1.64/28"}, {}},
        {{"192.168.1.0/28"}, {"192.168.1.1", "192.168.1.2", "192.168.1.10"}},
        {{"192.168.1.128/25"}, {"192.168.1.200", "192.168.1.253", "192.168.1.254"}},
        // Wider than /24: the first three octets of the network address, host bits dropped.
        {{"10.0.5.7/16"}, wide},
        {{"192.168.1.10/32"}, {"192.168.1.10"}},
        {{"192.168.1.11/32"}, {}},
        // Overlap: the /25's targets all repeat the /24's.
        {{"192.168.1.0/24", "192.168.1.0/25"}, heuristic_addresses("192.168.1.")},
        {{"192.168.1.0/24", "192.168.1.0/24"}, heuristic_addresses("192.168.1.")},
        {{"192.168.1.0/24", "192.168.2.0/24"}, both},
        // IPv6 subnets are passed over.
        {{"fd00::/120"}, {}},
        {{"fd00::/120", "192.168.1.0/28"}, {"192.168.1.1", "192.168.1.2", "192.168.1.10"}},
    };
    for (const auto& s : shapes) {
        const auto b = build(s.subnets, {80}, false, std::nullopt);
        EXPECT_EQ(text_of(b.c.heuristic), expand(s.expected, {80})) << s.subnets.front();
        EXPECT_EQ(b.c.probed.size(), s.expected.size()) << s.subnets.front();
    }
}

TEST(PriorityCandidatesTest, ArpRowsOfOverlappingSubnetsAndNoPorts) {
    const auto b = build({"192.168.1.0/25", "192.168.1.0/24"}, {502, 80}, true,
                         std::vector{row(ip(192, 168, 1, 200)), row(ip(192, 168, 1, 2))});
    EXPECT_EQ(text_of(b.c.arp), (texts{"192.168.1.200:502", "192.168.1.200:80", "192.168.1.2:502",
                                       "192.168.1.2:80"}));
    // .2 is in both subnets and must not reappear among the heuristics of either.
    for (const auto& t : b.c.heuristic) {
        EXPECT_NE(static_cast<std::uint32_t>(t.address), ip(192, 168, 1, 2));
        EXPECT_NE(static_cast<std::uint32_t>(t.address), ip(192, 168, 1, 200));
    }
    EXPECT_EQ(b.c.heuristic.size(), 2u * 7u);

    const auto none = build({"192.168.1.0/24"}, {}, true, std::vector{row(ip(192, 168, 1, 7))});
    EXPECT_TRUE(none.c.arp.empty());
    EXPECT_TRUE(none.c.heuristic.empty());
    EXPECT_TRUE(none.c.probed.empty());
}

interface_address iface(std::uint32_t addr, unsigned prefix, bool loopback = false) {
    return interface_address{.is_ipv6 = false,
                             .is_loopback = loopback,
                             .ipv4 = addr,
                             .ipv4_netmask = prefix == 0 ? 0u : ~0u << (32 - prefix)};
}

TEST(HostsOnLinkTest, AnsweringRowsOnAttachedNetworksInHostOrder) {
    const std::vector<interface_address> interfaces = {
        iface(ip(127, 0, 0, 1), 8, true), iface(ip(10, 1, 0, 1), 24), iface(ip(10, 2, 0, 9), 23)};
    const std::vector<neighbor_row> rows = {
        row(ip(10, 1, 0, 77), neighbor_state::stale),
        row(ip(10, 1, 0, 5), neighbor_state::reachable),
        row(ip(10, 1, 0, 6), neighbor_state::delay),
        row(ip(10, 1, 0, 7), neighbor_state::probe),
        row(ip(10, 1, 0, 8), neighbor_state::incomplete),   // no answer yet
        row(ip(10, 1, 0, 9), neighbor_state::unreachable),  // no answer at all
        row(ip(10, 1, 0, 10), neighbor_state::permanent),   // set by hand: proves nothing
        row(ip(10, 1, 0, 11), neighbor_state::reachable, {0, 0, 0, 0, 0, 0}),
        row(ip(10, 1, 0, 12), neighbor_state::reachable, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff}),
        row(ip(10, 2, 1, 200), neighbor_state::reachable),  // inside the /23
        row(ip(10, 3, 0, 1), neighbor_state::reachable),    // on no attached network
        row(ip(127, 0, 0, 2), neighbor_state::reachable),   // loopback
        row(ip(10, 1, 0, 5), neighbor_state::reachable),    // twice in the table
    };
    std::vector<std::uint32_t> hosts;
    for (unsigned d = 1; d < 255; ++d) hosts.push_back(ip(10, 1, 0, d));
    hosts.push_back(ip(10, 2, 1, 200));
    hosts.push_back(ip(10, 3, 0, 1));
    hosts.push_back(ip(127, 0, 0, 2));
    EXPECT_EQ(hosts_on_link(rows, interfaces, hosts),
              (std::vector<std::uint32_t>{ip(10, 1, 0, 5), ip(10, 1, 0, 6), ip(10, 1, 0, 7),
                                          ip(10, 1, 0, 77), ip(10, 2, 1, 200)}));
    // Only hosts of the list count: the others were probed already or are not swept.
    EXPECT_EQ(hosts_on_link(rows, interfaces, {ip(10, 1, 0, 6)}),
              (std::vector<std::uint32_t>{ip(10, 1, 0, 6)}));
    EXPECT_TRUE(hosts_on_link(rows, {}, hosts).empty());
}

TEST(CrowdedLinkTest, OnLinkHostsBeyondCapacityAreTakenOutInOrder) {
    const std::vector<interface_address> interfaces = {
        iface(ip(127, 0, 0, 1), 8, true), iface(ip(10, 1, 0, 1), 22), iface(ip(10, 9, 0, 1), 24)};
    std::vector<std::uint32_t> hosts;
    for (unsigned d = 1; d < 5; ++d) hosts.push_back(ip(10, 2, 0, d));  // behind a router
    for (unsigned c = 0; c < 4; ++c) hosts.push_back(ip(10, 1, c, 7));  // on the /22
    hosts.push_back(ip(10, 9, 0, 20));                                  // on the /24
    hosts.push_back(ip(127, 0, 0, 9));                                  // loopback
    hosts.push_back(ip(10, 1, 4, 7));                                   // just past the /22
    const auto original = hosts;

    struct crowded_case {
        std::size_t capacity;
        std::vector<std::uint32_t> crowded;
    };
    const crowded_case cases[] = {
        // Five on-link hosts: within a capacity of five nothing changes.
        {5, {}},
        {100, {}},
        {4, {ip(10, 1, 0, 7), ip(10, 1, 1, 7), ip(10, 1, 2, 7), ip(10, 1, 3, 7), ip(10, 9, 0, 20)}},
        {0, {ip(10, 1, 0, 7), ip(10, 1, 1, 7), ip(10, 1, 2, 7), ip(10, 1, 3, 7), ip(10, 9, 0, 20)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.capacity);
        auto list = original;
        EXPECT_EQ(take_crowded_link(list, interfaces, c.capacity), c.crowded);
        if (c.crowded.empty()) {
            EXPECT_EQ(list, original);
        } else {
            EXPECT_EQ(list, (std::vector<std::uint32_t>{ip(10, 2, 0, 1), ip(10, 2, 0, 2),
                                                        ip(10, 2, 0, 3), ip(10, 2, 0, 4),
                                                        ip(127, 0, 0, 9), ip(10, 1, 4, 7)}));
        }
    }
    // Without interfaces (or only loopback) nothing is on the link.
    auto list = original;
    EXPECT_TRUE(take_crowded_link(list, {}, 0).empty());
    EXPECT_TRUE(take_crowded_link(list, {iface(ip(127, 0, 0, 1), 8, true)}, 0).empty());
    EXPECT_EQ(list, original);
}

TEST(LabelMatchTest, SourceAndMacText) {
    const std::unordered_map<std::uint32_t, std::array<std::uint8_t, 6>> macs = {
        {ip(192, 168, 1, 77), {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e}},
        {ip(10, 0, 0, 1), {0xAB, 0xCD, 0xEF, 0x01, 0x02, 0x03}},
    };
    struct label_case {
        std::string address;
        std::string label;
        bool with_map;
        info_map before;
        info_map expected;
    };
    const label_case cases[] = {
        {"192.168.1.77:80",
         "arp_cache",
         true,
         {},
         {{"source", "arp_cache"}, {"mac", "00:1a:2b:3c:4d:5e"}}},
        {"10.0.0.1:502",
         "arp_cache",
         true,
         {{"source", "mdns"}},
         {{"source", "arp_cache"}, {"mac", "ab:cd:ef:01:02:03"}}},
        // Not in the map: source only.
        {"192.168.1.78:80", "arp_cache", true, {}, {{"source", "arp_cache"}}},
        // Heuristic batch: never a mac, even for an address in the table.
        {"192.168.1.77:80", "heuristic", false, {}, {{"source", "heuristic"}}},
        {"192.168.1.77:80",
         "heuristic",
         false,
         {{"hostname", "h"}},
         {{"source", "heuristic"}, {"hostname", "h"}}},
        // Not an IPv4 socket address: source only.
        {"[fd00::1]:80", "arp_cache", true, {}, {{"source", "arp_cache"}}},
        {"not an address", "arp_cache", true, {}, {{"source", "arp_cache"}}},
    };
    for (const auto& c : cases) {
        device_match m{transport::tcp, c.address, std::nullopt, c.before};
        label_match(m, c.label, c.with_map ? &macs : nullptr);
        EXPECT_EQ(m.info, c.expected) << c.address << " " << c.label;
        EXPECT_EQ(m.address, c.address);
        EXPECT_EQ(m.kind, transport::tcp);
    }
}

u128 v6(std::initializer_list<std::uint16_t> groups) {
    u128 out = 0;
    for (auto g : groups) out = (out << 16) | g;
    return out;
}

TEST(TargetTextTest, SocketAddressForms) {
    struct text_case {
        probe_target target;
        const char* expected;
    };
    const text_case cases[] = {
        {probe_target::v4(ip(192, 168, 1, 5), 502), "192.168.1.5:502"},
        {probe_target::v4(ip(10, 0, 0, 1), 80), "10.0.0.1:80"},
        {probe_target::v4(0, 0), "0.0.0.0:0"},
        {probe_target::v4(0xffffffffu, 65535), "255.255.255.255:65535"},
        {{ip_family::v6, v6({0xfd00, 0, 0, 0, 0, 0, 0, 1}), 80, 0, 0}, "[fd00::1]:80"},
        {{ip_family::v6, v6({0xfe80, 0, 0, 0, 0, 0, 0, 1}), 80, 0, 2}, "[fe80::1%2]:80"},
        // Flow information is carried but never shown.
        {{ip_family::v6, v6({0xfd00, 0, 0, 0, 0, 0, 0, 1}), 80, 7, 0}, "[fd00::1]:80"},
        {{ip_family::v6, 0, 0, 0, 0}, "[::]:0"},
        {{ip_family::v6, 1, 443, 0, 0}, "[::1]:443"},
        {{ip_family::v6, v6({0x2001, 0xdb8, 0, 0, 1, 0, 0, 1}), 8080, 0, 0},
         "[2001:db8::1:0:0:1]:8080"},
        {{ip_family::v6, v6({0x2001, 0xdb8, 1, 2, 3, 4, 5, 6}), 1, 0, 0},
         "[2001:db8:1:2:3:4:5:6]:1"},
    };
    for (const auto& c : cases) EXPECT_EQ(target_text(c.target), c.expected);
}

// Runs body in a forked child (so that resource limits changed there stay there) and
// returns its exit status.
template <class F>
int in_child(F body) {
    const pid_t pid = fork();
    if (pid == 0) _exit(body());
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

TEST(AttemptBudgetTest, Basics) {
    EXPECT_EQ(attempt_budget(0), 1u) << "zero is taken as one";
    EXPECT_EQ(attempt_budget(1), 1u);
    EXPECT_EQ(attempt_budget(8), 8u);
    EXPECT_GE(attempt_budget(std::numeric_limits<std::uint64_t>::max()), 1u);
}

TEST(AttemptBudgetTest, FollowsTheDescriptorLimit) {
    rlimit current{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &current), 0);
    // A soft limit below the need is raised towards the hard one.
    if (current.rlim_max == RLIM_INFINITY || current.rlim_max >= 4096) {
        const int status = in_child([&] {
            rlimit low = current;
            low.rlim_cur = 128;
            if (setrlimit(RLIMIT_NOFILE, &low) != 0) return 10;
            if (attempt_budget(1000) != 1000) return 11;
            rlimit after{};
            getrlimit(RLIMIT_NOFILE, &after);
            return after.rlim_cur >= 1000 ? 0 : 12;
        });
        EXPECT_EQ(status, 0) << "10: setrlimit, 11: budget, 12: soft limit not raised";
        // The largest request (max_concurrent=2**64-1) must not wrap around to a small
        // need and lower the soft limit below what it was.
        const int largest = in_child([&] {
            rlimit low = current;
            low.rlim_cur = 128;
            if (setrlimit(RLIMIT_NOFILE, &low) != 0) return 10;
            if (attempt_budget(std::numeric_limits<std::uint64_t>::max()) < 1) return 11;
            rlimit after{};
            getrlimit(RLIMIT_NOFILE, &after);
            return after.rlim_cur >= 128 ? 0 : 12;
        });
        EXPECT_EQ(largest, 0) << "10: setrlimit, 11: budget, 12: soft limit lowered";
    }
    // With a hard limit the budget never exceeds what can be opened, and stays >= 1.
    const int status = in_child([] {
        for (rlim_t limit : {rlim_t{256}, rlim_t{64}, rlim_t{16}}) {
            rlimit low{limit, limit};
            if (setrlimit(RLIMIT_NOFILE, &low) != 0) return 10;
            const std::size_t budget = attempt_budget(500);
            if (budget < 1 || budget >= limit) return 11;
        }
        return 0;
    });
    EXPECT_EQ(status, 0) << "10: setrlimit, 11: budget out of bounds";
}

}  // namespace
}  // namespace tessul::tcp

namespace tessul::tcp {
namespace {

// Found by the random API test (a TCP watch with a short io_timeout_ms aborted the
// process): when the answer and the expiry of the attempt's deadline are seen in the
// same pass of the reactor, the attempt resumes first, sees the deadline by the clock
// and closes its socket; the deadline's handler, already queued, then cancelled the
// closed socket, and the exception ended the runtime thread (std::terminate). Here the
// loop's only thread is held busy across the deadline while the answer arrives, which
// queues both completions in that order every time.
TEST(FinishAttemptTest, DeadlineQueuedBehindTheAnswerFindsTheSocketClosed) {
    std::uint16_t port = 0;
    const int listener = test_support::listen_on_loopback(0, 4, port);
    ASSERT_GE(listener, 0);

    run_config s;
    s.connect_timeout = std::chrono::seconds(2);
    s.io_timeout = std::chrono::milliseconds(20);
    s.probe_command = std::make_shared<const byte_string>(byte_string{'x'});
    const auto target = probe_target::v4(ip(127, 0, 0, 1), port);
    connect_start start = start_attempt(target, s);
    ASSERT_NE(start.state, connect_state::failed);
    const int peer = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(peer, 0);

    asio::io_context io;
    bool finished = false;
    std::optional<device_match> match;
    std::exception_ptr failure;
    asio::co_spawn(asio::make_strand(io), finish_attempt(std::move(start), target, s, nullptr),
                   [&](std::exception_ptr e, std::optional<device_match> m) {
                       failure = e;
                       match = std::move(m);
                       finished = true;
                   });
    // From 5 ms on the loop is busy for 80 ms: the deadline (20 ms) expires and the
    // answer (40 ms) arrives meanwhile.
    asio::steady_timer busy(io, std::chrono::milliseconds(5));
    busy.async_wait([&](std::error_code) {
        std::this_thread::sleep_for(std::chrono::milliseconds(35));
        EXPECT_EQ(::send(peer, "A", 1, MSG_NOSIGNAL), 1);
        std::this_thread::sleep_for(std::chrono::milliseconds(45));
    });
    EXPECT_NO_THROW(io.run());
    EXPECT_TRUE(finished);
    EXPECT_FALSE(failure);
    // The answer was waiting when the deadline was noticed: on a connection the peer
    // keeps open, that is the answer.
    ASSERT_TRUE(match.has_value());
    EXPECT_EQ(match->response, std::optional<byte_string>(byte_string{'A'}));
    ::close(peer);
    ::close(listener);
}

// A peer that never reads: once its receive window and the probe's send buffer are
// full, a close with the linger option on must wait for the linger time. The loop's one
// thread must stay free meanwhile (a timer due at 200 ms fires on time), while the
// attempt itself still ends only when the linger time is up.
TEST(FinishAttemptTest, LingeringCloseLeavesTheThreadFree) {
    std::uint16_t port = 0;
    const int listener = test_support::listen_on_loopback(0, 4, port, 4096);  // a small window
    ASSERT_GE(listener, 0);

    run_config s;
    s.connect_timeout = std::chrono::seconds(2);
    s.io_timeout = std::chrono::milliseconds(50);
    s.linger_seconds = 2;
    s.probe_command = std::make_shared<const byte_string>(byte_string(16 << 20, 'x'));
    const auto target = probe_target::v4(ip(127, 0, 0, 1), port);
    connect_start start = start_attempt(target, s);
    ASSERT_NE(start.state, connect_state::failed);
    const int peer = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(peer, 0);

    using clock = std::chrono::steady_clock;
    asio::io_context io;
    const auto begin = clock::now();
    clock::time_point attempt_end{}, timer_fired{};
    std::optional<device_match> match;
    asio::co_spawn(asio::make_strand(io), finish_attempt(std::move(start), target, s, nullptr),
                   [&](std::exception_ptr, std::optional<device_match> m) {
                       match = std::move(m);
                       attempt_end = clock::now();
                   });
    asio::steady_timer other(io, std::chrono::milliseconds(200));
    other.async_wait([&](std::error_code) { timer_fired = clock::now(); });
    io.run();
    EXPECT_FALSE(match.has_value());
    EXPECT_LT(timer_fired - begin, std::chrono::milliseconds(1000));
    EXPECT_GE(attempt_end - begin, std::chrono::milliseconds(1800));  // the linger was waited out
    EXPECT_LT(attempt_end - begin, std::chrono::seconds(10));
    ::close(peer);
    ::close(listener);
}

// The raw probes' pace: an eighth of a link's minimum-size frames, capped; loopback at
// the cap; a link of unknown speed at the single sender's old pace; the senders as many
// as the rate needs, up to half the processors.
TEST(RawPaceTest, FromTheLinkSpeedAndTheProcessors) {
    struct row {
        std::optional<outgoing_link> link;
        unsigned threads;
        std::uint64_t rate;
        std::size_t senders;
    };
    const row rows[] = {
        {std::nullopt, 16, 100'000, 1},
        {outgoing_link{false, 0}, 16, 100'000, 1},
        {outgoing_link{true, 0}, 16, 400'000, 4},
        {outgoing_link{true, 0}, 2, 400'000, 1},
        {outgoing_link{true, 0}, 0, 400'000, 1},
        {outgoing_link{false, 10}, 16, 1'860, 1},
        {outgoing_link{false, 100}, 16, 18'601, 1},
        {outgoing_link{false, 1'000}, 16, 186'011, 2},
        {outgoing_link{false, 1'000}, 3, 186'011, 1},
        {outgoing_link{false, 10'000}, 6, 400'000, 3},
        {outgoing_link{false, 400'000}, 64, 400'000, 4},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(testing::Message() << "link " << (r.link ? r.link->megabits : 0) << " Mbit/s"
                                        << (r.link && r.link->loopback ? " (loopback)" : "") << ", "
                                        << r.threads << " processors");
        const raw_pace pace = raw_pace_towards(r.link, r.threads);
        EXPECT_EQ(pace.rate, r.rate);
        EXPECT_EQ(pace.senders, r.senders);
    }
}

}  // namespace
}  // namespace tessul::tcp

namespace tessul::tcp {
namespace {

using std::chrono::milliseconds;

TEST(LinkEvidenceTest, TheTimeOutFollowsTheRoundTripWithinItsLimit) {
    link_evidence e(milliseconds(50));
    EXPECT_EQ(e.timeout(0, false), milliseconds(50));  // nothing learnt yet
    EXPECT_EQ(e.slow_link_limit(), milliseconds(500));
    EXPECT_EQ(e.pilot_wait(), milliseconds(200));
    e.answered(milliseconds(2));  // a fast link keeps the configured time-out
    EXPECT_EQ(e.timeout(0, false), milliseconds(50));
    e.late_answer(milliseconds(150));  // a slow one: twice its round trip
    EXPECT_EQ(e.timeout(0, false), milliseconds(300));
    e.seed_round_trip(milliseconds(5000));  // never past the limit
    EXPECT_EQ(e.timeout(0, false), milliseconds(500));
    link_evidence long_wait(
        std::chrono::seconds(3));  // the limit never cuts the configured time-out
    long_wait.late_answer(std::chrono::seconds(4));
    EXPECT_EQ(long_wait.timeout(0, false), std::chrono::seconds(3));
}

TEST(LinkEvidenceTest, KnownOpenPairsBackOffUpToTheirTries) {
    link_evidence e(milliseconds(50));
    const milliseconds expected[] = {milliseconds(50), milliseconds(100), milliseconds(200),
                                     milliseconds(400), milliseconds(500)};
    for (unsigned tries = 0; tries < 5; ++tries) {
        EXPECT_EQ(e.timeout(tries, true), expected[tries]) << tries;
        EXPECT_TRUE(e.retry_now(tries, true)) << tries;
    }
    EXPECT_FALSE(e.retry_now(link_evidence::known_open_tries, true));
}

TEST(LinkEvidenceTest, SilenceIsRetriedOnlyOnEvidence) {
    link_evidence silent(milliseconds(50));
    EXPECT_FALSE(silent.retry_now(1, false));  // a network that never answered
    silent.defer(probe_target::v4(0x0a000001, 80));
    EXPECT_TRUE(silent.take_deferred().empty());  // kept, but no reason to try again

    link_evidence e(milliseconds(50));
    e.answered(milliseconds(1));
    std::size_t sampled = 0;
    while (e.retry_now(1, false) && sampled < 1000) ++sampled;
    EXPECT_EQ(sampled, link_evidence::sample_retries);  // a bounded sample, then no more
    EXPECT_FALSE(e.retry_now(2, false));                // a sample is one retry
    e.defer(probe_target::v4(0x0a000002, 80));
    e.retried(false);  // a silent retry shows nothing
    EXPECT_FALSE(e.loss_seen());
    e.retried(true);  // one that answered shows loss
    EXPECT_TRUE(e.loss_seen());
    for (unsigned tries = 1; tries < link_evidence::lossy_tries; ++tries)
        EXPECT_TRUE(e.retry_now(tries, false)) << tries;
    EXPECT_FALSE(e.retry_now(link_evidence::lossy_tries, false));
    const auto again = e.take_deferred();
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0], probe_target::v4(0x0a000002, 80));
    EXPECT_TRUE(e.take_deferred().empty());  // taken once
}

TEST(LinkEvidenceTest, ACalibrationThatTimesOutShowsLoss) {
    link_evidence e(milliseconds(50));
    std::size_t calibrations = 0;
    for (int i = 0; i < 200; ++i) {
        e.answered(milliseconds(1));
        if (e.calibrate_now()) {
            ++calibrations;
            e.calibrated(true);
        }
    }
    // The first ones, then one in every calibration_every answers.
    EXPECT_EQ(calibrations, link_evidence::calibrations + (200 - link_evidence::calibrations) /
                                                              link_evidence::calibration_every);
    EXPECT_FALSE(e.loss_seen());
    e.calibrated(false);
    EXPECT_TRUE(e.loss_seen());
}

TEST(LinkEvidenceTest, PilotsOnlyWhileNothingHasAnswered) {
    link_evidence e(milliseconds(50));
    std::size_t pilots = 0;
    while (e.pilot_now() && pilots < 100) ++pilots;
    EXPECT_EQ(pilots, link_evidence::pilots);
    EXPECT_TRUE(e.pilot_now(true));  // a priority target's has no count
    link_evidence answered(milliseconds(50));
    answered.answered(milliseconds(1));
    EXPECT_FALSE(answered.pilot_now());
    EXPECT_FALSE(answered.pilot_now(true));
    link_evidence at_once(milliseconds(50));  // a path that answers within the call
    at_once.connected_at_once();
    EXPECT_FALSE(at_once.pilot_now(true));
    EXPECT_FALSE(at_once.any_answer());  // no round trip, no reason to retry
}

// A host's text is an address only as an IPv4 dotted quad or a bracketed IPv6 address;
// everything else, a port included, is a name for the resolver.
TEST(HostTextTest, LiteralsAndNames) {
    struct text_case {
        const char* text;
        const char* address;  // null: a name
    };
    const text_case cases[] = {
        {"192.168.1.5", "192.168.1.5"},
        {"[::1]", "::1"},
        {"[fe80::1%1]", "fe80::1%1"},
        {"::1", nullptr},              // unbracketed: resolved, as the resolver reads it
        {"192.168.1.5:502", nullptr},  // a port is no part of a host
        {"[::1]:502", nullptr},
        {"[::1", nullptr},
        {"[]", nullptr},
        {"[1.2.3.4]", nullptr},
        {"scope.lab", nullptr},
        {"", nullptr},
    };
    for (const auto& c : cases) {
        const auto a = literal_host(c.text);
        if (c.address == nullptr) {
            EXPECT_FALSE(a.has_value()) << c.text;
        } else {
            ASSERT_TRUE(a.has_value()) << c.text;
            EXPECT_EQ(*a, asio::ip::make_address(c.address)) << c.text;
        }
    }
    const auto host = host_name::read("192.168.1.5");
    EXPECT_EQ(host.text, "192.168.1.5");
    EXPECT_TRUE(host.literal.has_value());
}

}  // namespace
}  // namespace tessul::tcp
