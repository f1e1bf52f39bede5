// ICMP echo and neighbour-table tests on a veth pair between two network namespaces.
//
// tests/cpp/run_in_netns.sh builds the namespaces and runs this binary inside the first
// one with the addresses below in the environment; elsewhere these tests skip. All
// traffic stays on that veth pair or on the namespace's own loopback.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tessul/platform/icmp.hpp"
#include "tessul/platform/neighbors.hpp"

namespace tessul {
namespace {

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;
using addresses = std::vector<std::uint32_t>;

std::optional<std::uint32_t> env_ipv4(const char* name) {
    const char* text = std::getenv(name);
    in_addr a{};
    if (text == nullptr || inet_pton(AF_INET, text, &a) != 1) return std::nullopt;
    return ntohl(a.s_addr);
}

std::optional<std::vector<std::uint8_t>> env_mac(const char* name) {
    const char* text = std::getenv(name);
    unsigned b[6];
    char tail;
    if (text == nullptr || std::sscanf(text, "%2x:%2x:%2x:%2x:%2x:%2x%c", &b[0], &b[1], &b[2],
                                       &b[3], &b[4], &b[5], &tail) != 6) {
        return std::nullopt;
    }
    return std::vector<std::uint8_t>(b, b + 6);
}

bool may_open_raw_icmp() {
    const int fd = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

addresses sorted(addresses a) {
    std::sort(a.begin(), a.end());
    return a;
}

class NetnsTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto peer = env_ipv4("TESSUL_NETNS_PEER");
        auto silent = env_ipv4("TESSUL_NETNS_SILENT");
        auto broadcast = env_ipv4("TESSUL_NETNS_BROADCAST");
        auto fixed = env_ipv4("TESSUL_NETNS_STATIC");
        auto peer_mac = env_mac("TESSUL_NETNS_PEER_MAC");
        auto fixed_mac = env_mac("TESSUL_NETNS_STATIC_MAC");
        if (!peer || !silent || !broadcast || !fixed || !peer_mac || !fixed_mac) {
            GTEST_SKIP() << "not inside the test namespaces: run through tests/cpp/run_in_netns.sh";
        }
        peer_ = *peer;
        silent_ = *silent;
        broadcast_ = *broadcast;
        static_ = *fixed;
        peer_mac_ = *peer_mac;
        static_mac_ = *fixed_mac;
    }

    void require_raw_socket() {
        if (!may_open_raw_icmp()) GTEST_SKIP() << "no privilege for a raw ICMP socket (CAP_NET_RAW)";
    }

    // Runs the pre-filter and records how long it took in `elapsed_`.
    std::optional<addresses> alive(const addresses& hosts, std::chrono::nanoseconds window) {
        const auto start = clock_type::now();
        auto result = icmp_alive_hosts(hosts, window);
        elapsed_ = clock_type::now() - start;
        return result;
    }

    std::uint32_t peer_ = 0, silent_ = 0, broadcast_ = 0, static_ = 0;
    std::vector<std::uint8_t> peer_mac_, static_mac_;
    clock_type::duration elapsed_{};
};

// A pre-filter call may overrun its window by about one receive slice; this is generous.
constexpr auto overrun_limit = 2s;

TEST_F(NetnsTest, IcmpOnlyTheAnsweringHostAfterTheWholeWindow) {
    require_raw_socket();
    const auto result = alive({peer_, silent_}, 200ms);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(sorted(*result), addresses{peer_});
    EXPECT_GE(elapsed_, 200ms);
    EXPECT_LT(elapsed_, 200ms + overrun_limit);
}

TEST_F(NetnsTest, IcmpEmptyHostListWaitsOutTheWindow) {
    require_raw_socket();
    const auto result = alive({}, 150ms);
    ASSERT_TRUE(result.has_value());
    EXPECT_TRUE(result->empty());
    EXPECT_GE(elapsed_, 150ms);
    EXPECT_LT(elapsed_, 150ms + overrun_limit);
}

TEST_F(NetnsTest, IcmpLoopbackRepliesAreIgnored) {
    require_raw_socket();
    const auto result = alive({(127u << 24) | 1u}, 100ms);
    ASSERT_TRUE(result.has_value());
    EXPECT_TRUE(result->empty());
}

// 65,536 requests the socket layer refuses at once (a broadcast address without
// SO_BROADCAST, so nothing leaves the host), then the peer with its sequence number
// wrapped to 0: its reply still counts.
TEST_F(NetnsTest, IcmpSendErrorsIgnoredAndSequenceWraps) {
    require_raw_socket();
    addresses hosts(65536, broadcast_);
    hosts.push_back(peer_);
    const auto result = alive(hosts, 300ms);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(sorted(*result), addresses{peer_});
    EXPECT_LT(elapsed_, 300ms + 10s) << "65,537 refused sends should be quick";
}

// A /16 routed as local on the namespace's loopback: the kernel answers all 65,534
// echo requests, each reply arriving while the requests are still being sent. None
// may be lost. The script runs this once more without cap_net_admin, where the
// receive buffer cannot be raised past the system's cap and only reading while
// sending keeps up.
TEST_F(NetnsTest, IcmpEveryHostOfALiveSlash16Answers) {
    require_raw_socket();
    const auto live = env_ipv4("TESSUL_NETNS_LIVE");
    if (!live) GTEST_SKIP() << "TESSUL_NETNS_LIVE is not set (run through run_in_netns.sh)";
    addresses hosts;
    for (std::uint32_t i = 1; i < 65535; ++i) hosts.push_back(*live + i);
    const auto result = alive(hosts, 200ms);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->size(), hosts.size());
    EXPECT_TRUE(sorted(*result) == hosts);
}

TEST_F(NetnsTest, NeighborTableHoldsThePeerAfterAPing) {
    require_raw_socket();
    const auto pinged = alive({peer_}, 200ms);
    ASSERT_TRUE(pinged.has_value());
    ASSERT_EQ(*pinged, addresses{peer_});

    const auto table = read_neighbor_table();
    ASSERT_TRUE(table.has_value());
    const auto row = std::find_if(table->begin(), table->end(),
                                  [&](const neighbor_row& r) { return r.is_ipv4 && r.ipv4 == peer_; });
    ASSERT_NE(row, table->end());
    EXPECT_EQ(row->lladdr, peer_mac_);
    EXPECT_NE(row->state, neighbor_state::incomplete);
    EXPECT_NE(row->state, neighbor_state::permanent);
}

TEST_F(NetnsTest, NeighborTableShowsAPermanentEntry) {
    const auto table = read_neighbor_table();
    ASSERT_TRUE(table.has_value());
    for (const auto& r : *table) EXPECT_TRUE(r.is_ipv4);  // only IPv4 rows were asked for
    const auto row = std::find_if(table->begin(), table->end(),
                                  [&](const neighbor_row& r) { return r.is_ipv4 && r.ipv4 == static_; });
    ASSERT_NE(row, table->end());
    EXPECT_EQ(row->lladdr, static_mac_);
    EXPECT_EQ(row->state, neighbor_state::permanent);
}

// The script reruns this binary under capsh without cap_net_raw, selecting this test.
TEST(IcmpWithoutPrivilegeTest, NothingAtOnce) {
    if (may_open_raw_icmp()) {
        GTEST_SKIP() << "this process may open raw sockets; run_in_netns.sh reruns this test "
                        "without cap_net_raw when capsh is installed";
    }
    const auto start = clock_type::now();
    const auto result = icmp_alive_hosts({(127u << 24) | 1u}, 2s);
    EXPECT_FALSE(result.has_value());
    EXPECT_LT(clock_type::now() - start, 500ms);
}

}  // namespace
}  // namespace tessul
