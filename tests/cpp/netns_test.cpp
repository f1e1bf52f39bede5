// ICMP echo, SYN probe, neighbour-table and multicast tests on a veth pair between two
// namespaces.
//
// tests/cpp/run_in_netns.sh builds the namespaces and runs this binary inside the first
// one with the addresses below in the environment; elsewhere these tests skip. All
// traffic stays on that veth pair or on the namespace's own loopback.
#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "tessul/platform/icmp.hpp"
#include "tessul/platform/interfaces.hpp"
#include "tessul/platform/linux/unique_fd.hpp"
#include "tessul/platform/neighbors.hpp"
#include "tessul/platform/syn.hpp"
#include "tessul/tcp/multicast.hpp"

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
        if (!may_open_raw_icmp())
            GTEST_SKIP() << "no privilege for a raw ICMP socket (CAP_NET_RAW)";
    }

    // Runs the pre-filter and records how long it took in `elapsed_`.
    std::optional<addresses> alive(const addresses& hosts, std::chrono::nanoseconds window,
                                   const raw_pace& pace = {}) {
        const auto start = clock_type::now();
        auto result = icmp_alive_hosts(hosts, window, {}, pace);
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

// Requests go out a batch to a system call: one the socket layer refuses (the broadcast
// address) must not take the others of its batch with it.
TEST_F(NetnsTest, IcmpRefusedRequestLeavesTheRestOfItsBatch) {
    require_raw_socket();
    const auto result = alive({broadcast_, broadcast_, peer_, broadcast_}, 200ms);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(sorted(*result), addresses{peer_});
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
    // One sender unpaced; several, each sending every few hosts, unpaced and paced.
    for (const raw_pace pace : {raw_pace{}, raw_pace{0, 4}, raw_pace{300'000, 3}}) {
        SCOPED_TRACE(testing::Message() << "rate " << pace.rate << ", senders " << pace.senders);
        const auto result = alive(hosts, 200ms, pace);
        ASSERT_TRUE(result.has_value());
        EXPECT_EQ(result->size(), hosts.size());
        EXPECT_TRUE(sorted(*result) == hosts);
    }
}

TEST_F(NetnsTest, LinkTowardsTheVethAndLoopback) {
    const auto veth = link_towards(peer_);
    ASSERT_TRUE(veth.has_value());
    EXPECT_FALSE(veth->loopback);
    EXPECT_GT(veth->megabits, 0u) << "a veth reports a speed to ethtool";
    const auto loopback = link_towards((127u << 24) | 1u);
    ASSERT_TRUE(loopback.has_value());
    EXPECT_TRUE(loopback->loopback);
}

TEST_F(NetnsTest, NeighborTableHoldsThePeerAfterAPing) {
    require_raw_socket();
    const auto pinged = alive({peer_}, 200ms);
    ASSERT_TRUE(pinged.has_value());
    ASSERT_EQ(*pinged, addresses{peer_});

    const auto table = read_neighbor_table();
    ASSERT_TRUE(table.has_value());
    const auto row = std::find_if(table->begin(), table->end(), [&](const neighbor_row& r) {
        return r.is_ipv4 && r.ipv4 == peer_;
    });
    ASSERT_NE(row, table->end());
    EXPECT_EQ(row->lladdr, peer_mac_);
    EXPECT_NE(row->state, neighbor_state::incomplete);
    EXPECT_NE(row->state, neighbor_state::permanent);
}

TEST_F(NetnsTest, NeighborTableShowsAPermanentEntry) {
    const auto table = read_neighbor_table();
    ASSERT_TRUE(table.has_value());
    for (const auto& r : *table) EXPECT_TRUE(r.is_ipv4);  // only IPv4 rows were asked for
    const auto row = std::find_if(table->begin(), table->end(), [&](const neighbor_row& r) {
        return r.is_ipv4 && r.ipv4 == static_;
    });
    ASSERT_NE(row, table->end());
    EXPECT_EQ(row->lladdr, static_mac_);
    EXPECT_EQ(row->state, neighbor_state::permanent);
}

// A listening socket on every local address (the live /16 included), never accepting:
// SYN probes do not complete a connection, so its queue stays empty.
unique_fd listener(std::uint16_t& port) {
    unique_fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    socklen_t len = sizeof a;
    if (!fd || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(fd.get(), 16) != 0 ||
        ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        return unique_fd();
    }
    port = ntohs(a.sin_port);
    return fd;
}

constexpr std::uint64_t unpaced = 1'000'000'000;

// Every host of the live /16 answers SYN-ACK on the listening port, and 256 of them RST
// on a closed one, while the probes are still going out: none may be lost. The /16 is
// this host's own, so the scan is told to probe own addresses.
TEST_F(NetnsTest, SynEveryPairOfALiveSlash16Answers) {
    require_raw_socket();
    const auto live = env_ipv4("TESSUL_NETNS_LIVE");
    if (!live) GTEST_SKIP() << "TESSUL_NETNS_LIVE is not set (run through run_in_netns.sh)";
    std::uint16_t open = 0, closed = 0;
    const auto held = listener(open);
    ASSERT_TRUE(held.valid());
    {
        const auto gone = listener(closed);
    }  // a port nobody listens on now
    std::vector<syn_target> targets;
    for (std::uint32_t i = 1; i < 65535; ++i) targets.push_back({*live + i, open});
    for (std::uint32_t i = 1; i <= 256; ++i) targets.push_back({*live + i, closed});
    const auto result = syn_scan(targets, {unpaced, 200ms, nullptr, false});
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->open.size(), 65534u);
    EXPECT_EQ(result->closed, 256u);
    EXPECT_EQ(result->answered_first + result->answered_resend, targets.size());
    EXPECT_TRUE(std::all_of(result->open.begin(), result->open.end(),
                            [&](const syn_target& t) { return t.port == open; }));
}

// Two scans sharing a secret, each fed every target at once: each hears the resets to
// its own shard's probes only, so that together they count every target once.
TEST_F(NetnsTest, SynShardsHearOnlyTheAnswersToTheirOwnProbes) {
    require_raw_socket();
    std::vector<syn_target> targets;
    for (std::uint16_t port = 1000; port < 1064; ++port) targets.push_back({peer_, port});
    const syn_secret secret = syn_secret::random();
    std::size_t own[2] = {0, 0};
    for (const auto& t : targets) ++own[syn_shard_of(secret, t, 2)];
    ASSERT_GT(own[0], 0u);
    ASSERT_GT(own[1], 0u);
    std::optional<syn_scan_result> results[2];
    {
        std::jthread other(
            [&] { results[1] = syn_scan(targets, {unpaced, 200ms, nullptr, true, 1, 2, secret}); });
        results[0] = syn_scan(targets, {unpaced, 200ms, nullptr, true, 0, 2, secret});
    }
    for (int shard : {0, 1}) {
        SCOPED_TRACE(testing::Message() << "shard " << shard);
        ASSERT_TRUE(results[shard].has_value());
        EXPECT_TRUE(results[shard]->open.empty());
        EXPECT_EQ(results[shard]->closed, own[shard]);
    }
}

// Over the veth: the peer resets a closed port; a silent address (no host behind it)
// stays silent through the resend and is not reported open.
TEST_F(NetnsTest, SynPeerResetsAndSilentHostStaysOut) {
    require_raw_socket();
    const auto result = syn_scan({{peer_, 9}, {silent_, 9}}, {unpaced, 200ms, nullptr});
    ASSERT_TRUE(result.has_value());
    EXPECT_TRUE(result->open.empty());
    EXPECT_EQ(result->closed, 1u);
    EXPECT_EQ(result->answered_first + result->answered_resend, 1u);
}

// By default a target at this host's own address is not probed (a closed port there
// would answer RST) but reported open, to be connected; the peer is still probed.
TEST_F(NetnsTest, SynOwnAddressesKeptUnprobed) {
    require_raw_socket();
    const auto live = env_ipv4("TESSUL_NETNS_LIVE");
    if (!live) GTEST_SKIP() << "TESSUL_NETNS_LIVE is not set (run through run_in_netns.sh)";
    const auto result = syn_scan({{*live + 7, 9}, {peer_, 9}}, {unpaced, 200ms, nullptr});
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->open, (std::vector<syn_target>{{*live + 7, 9}}));
    EXPECT_EQ(result->closed, 1u);
    EXPECT_EQ(result->answered_first, 1u);
}

// Loss one scan of a run measured counts for the others: a target silent through its
// resend is handed on to be connected, in a scan that saw no loss itself, once another
// scan of the run has seen a target answer only after its resend; alone, it is not.
TEST_F(NetnsTest, SynLossMeasuredByAnotherShardCountsForThisOne) {
    require_raw_socket();
    const syn_target silent{silent_, 9};
    for (const bool elsewhere : {false, true}) {
        syn_scan_settings settings{unpaced, 400ms, nullptr};
        settings.loss_measured = std::make_shared<std::atomic<bool>>(elsewhere);
        const auto result = syn_scan({silent}, settings);
        ASSERT_TRUE(result.has_value());
        EXPECT_EQ(result->answered_resend, 0u) << "this scan itself measured nothing";
        EXPECT_EQ(result->silent,
                  elsewhere ? std::vector<syn_target>{silent} : std::vector<syn_target>{})
            << (elsewhere ? "loss measured by another scan" : "no loss measured");
    }
}

// The resend follows each probe after a short settling time, not a whole window; the
// window is then waited out once, after it. A silent host makes both probes last.
TEST_F(NetnsTest, SynResendDoesNotWaitAWholeWindow) {
    require_raw_socket();
    const auto start = clock_type::now();
    const auto result = syn_scan({{silent_, 9}}, {unpaced, 500ms, nullptr});
    const auto elapsed = clock_type::now() - start;
    ASSERT_TRUE(result.has_value());
    EXPECT_TRUE(result->open.empty());
    EXPECT_EQ(result->answered_first + result->answered_resend, 0u);
    EXPECT_GE(elapsed, 500ms);
    EXPECT_LT(elapsed, 900ms) << "two windows would take at least 1 s";
}

// Targets handed over while the scan runs, from another thread, are probed as they
// come, each once however often it is given; the scan ends only after the feed closes.
TEST_F(NetnsTest, SynScanProbesWhatTheFeedHandsOverUntilItCloses) {
    require_raw_socket();
    syn_feed feed(3);
    std::thread giver([&] {
        std::this_thread::sleep_for(150ms);
        const std::vector<syn_target> first{{peer_, 9}, {silent_, 9}};
        feed.add(first);
        std::this_thread::sleep_for(150ms);
        feed.add(first);  // given again: not probed again
        feed.close();
    });
    const auto start = clock_type::now();
    const auto result = syn_scan(feed, {unpaced, 200ms, nullptr});
    const auto elapsed = clock_type::now() - start;
    giver.join();
    ASSERT_TRUE(result.has_value());
    EXPECT_TRUE(result->open.empty());
    EXPECT_EQ(result->closed, 1u);
    EXPECT_EQ(result->answered_first + result->answered_resend, 1u);
    EXPECT_GE(elapsed, 300ms) << "ended before the feed closed";
    EXPECT_LT(elapsed, 1500ms);
}

// A scan that would take a minute at its pace ends soon after the flag is set (the /16
// is this host's own: the scan is told to probe it, else nothing would be sent).
TEST_F(NetnsTest, SynScanEndsWhenCancelled) {
    require_raw_socket();
    const auto live = env_ipv4("TESSUL_NETNS_LIVE");
    if (!live) GTEST_SKIP() << "TESSUL_NETNS_LIVE is not set (run through run_in_netns.sh)";
    std::vector<syn_target> targets;
    for (std::uint32_t i = 1; i < 60001; ++i) targets.push_back({*live + i, 9});
    auto flag = std::make_shared<cancel_flag>();
    std::thread canceller([flag] {
        std::this_thread::sleep_for(200ms);
        flag->set();
    });
    const auto start = clock_type::now();
    const auto result = syn_scan(targets, {1000, 200ms, flag, false});
    const auto elapsed = clock_type::now() - start;
    canceller.join();
    EXPECT_FALSE(result.has_value());
    EXPECT_GE(elapsed, 150ms) << "the probes went out until the flag was set";
    EXPECT_LT(elapsed, 10s);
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

TEST(IcmpWithoutPrivilegeTest, SynScanNothingAtOnce) {
    if (may_open_raw_icmp()) {
        GTEST_SKIP() << "this process may open raw sockets; run_in_netns.sh reruns this test "
                        "without cap_net_raw when capsh is installed";
    }
    EXPECT_FALSE(syn_socket_allowed());
    const auto start = clock_type::now();
    EXPECT_FALSE(syn_scan({{(10u << 24) | 1u, 9}}, {1000, 2s, nullptr}).has_value());
    EXPECT_LT(clock_type::now() - start, 500ms);
}

}  // namespace
}  // namespace tessul

namespace tessul {
namespace {

// The IPv4 datagrams this namespace sends out of one interface, seen by a packet
// socket bound to it (the copies multicast loops back to this host are left out).
class outgoing_capture {
public:
    explicit outgoing_capture(const std::string& interface)
        : fd_(::socket(AF_PACKET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, htons(ETH_P_ALL))) {
        // Only a socket for every protocol is shown what goes out.
        sockaddr_ll at{};
        at.sll_family = AF_PACKET;
        at.sll_protocol = htons(ETH_P_ALL);
        at.sll_ifindex = static_cast<int>(if_nametoindex(interface.c_str()));
        if (!fd_ || at.sll_ifindex == 0 ||
            ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
            fd_.reset();
        }
    }
    [[nodiscard]] bool ok() const noexcept { return fd_.valid(); }

    // How many UDP datagrams to group:port went out, of those queued now.
    int count_to(std::uint32_t group, std::uint16_t port) {
        int n = 0;
        std::uint8_t packet[2048];
        for (;;) {
            sockaddr_ll from{};
            socklen_t len = sizeof from;
            const ssize_t size = ::recvfrom(fd_.get(), packet, sizeof packet, 0,
                                            reinterpret_cast<sockaddr*>(&from), &len);
            if (size < 0) return n;
            if (from.sll_pkttype != PACKET_OUTGOING || from.sll_protocol != htons(ETH_P_IP))
                continue;
            if (size < 28 || packet[9] != IPPROTO_UDP) continue;
            const std::size_t header = static_cast<std::size_t>(packet[0] & 0x0f) * 4;
            if (static_cast<std::size_t>(size) < header + 8) continue;
            const std::uint32_t to = (std::uint32_t{packet[16]} << 24) |
                                     (std::uint32_t{packet[17]} << 16) |
                                     (std::uint32_t{packet[18]} << 8) | packet[19];
            const auto to_port =
                static_cast<std::uint16_t>((packet[header + 2] << 8) | packet[header + 3]);
            if (to == group && to_port == port) ++n;
        }
    }

private:
    unique_fd fd_;
};

int run_ip(const std::string& args) {
    return std::system(("ip " + args + " >/dev/null 2>&1").c_str());
}

struct query_case {
    const char* name;
    std::uint32_t group;
    std::uint16_t port;
    bool (*run)();  // sends the query, listens briefly
};

bool run_on_io(asio::awaitable<std::vector<std::uint32_t>> (*query)(std::chrono::nanoseconds)) {
    asio::io_context io;
    bool ended = false;
    asio::co_spawn(io, query(100ms),
                   [&](std::exception_ptr e, std::vector<std::uint32_t>) { ended = !e; });
    io.run_for(5s);
    return ended;
}

class SharedAddressTest : public NetnsTest, public ::testing::WithParamInterface<query_case> {
protected:
    void SetUp() override {
        NetnsTest::SetUp();
        if (IsSkipped()) return;
        // A second multicast card holding this namespace's own veth address: one end
        // of a veth pair kept inside this namespace, made here, removed in TearDown
        // (and with the namespace in any case).
        const std::string tag = std::to_string(::getpid() % 100000);
        card_ = "tsldup" + tag;
        const std::string other_end = "tsldupx" + tag;
        if (run_ip("link add " + card_ + " type veth peer name " + other_end) != 0) {
            GTEST_SKIP() << "cannot make a veth pair";
        }
        made_ = true;
        ASSERT_EQ(run_ip("addr add 10.213.0.1/32 dev " + card_), 0);
        ASSERT_EQ(run_ip("link set " + other_end + " up"), 0);
        ASSERT_EQ(run_ip("link set " + card_ + " up"), 0);
        const char* veth = std::getenv("TESSUL_NETNS_CARD");
        if (veth == nullptr)
            GTEST_SKIP() << "TESSUL_NETNS_CARD is not set (run through run_in_netns.sh)";
        veth_ = veth;
    }
    void TearDown() override {
        if (made_) run_ip("link del " + card_);
    }
    std::string card_, veth_;
    bool made_ = false;
};

// Two cards holding the same address (the veth to the peer and a second veth): a
// query goes out once on each. Chosen by address, both would leave by the same card,
// and the mDNS group could be joined on one of them only. The kernel's own packet tap
// is the witness.
TEST_P(SharedAddressTest, QueryLeavesOnceOnEachCard) {
    const auto& c = GetParam();
    outgoing_capture on_veth(veth_), on_card(card_);
    if (!on_veth.ok() || !on_card.ok()) GTEST_SKIP() << "no packet socket (CAP_NET_RAW needed)";
    ASSERT_TRUE(c.run());
    EXPECT_EQ(on_veth.count_to(c.group, c.port), 1) << c.name << " on " << veth_;
    EXPECT_EQ(on_card.count_to(c.group, c.port), 1) << c.name << " on " << card_;
}

INSTANTIATE_TEST_SUITE_P(
    Queries, SharedAddressTest,
    ::testing::Values(
        query_case{"mdns", 0xe00000fb, 5353, [] { return run_on_io(tcp::mdns_query_hosts); }},
        query_case{"ssdp", 0xeffffffa, 1900, [] { return run_on_io(tcp::ssdp_search_hosts); }}),
    [](const ::testing::TestParamInfo<query_case>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tessul
