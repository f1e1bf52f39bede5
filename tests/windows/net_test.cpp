// The Windows network layer against Wine's Winsock and iphlpapi (which Wine serves
// from the Linux host's sockets and tables): TCP probes of loopback peers run by the
// real batch engine, the stream-socket calls one by one, the interface and neighbour
// listings, multicast options and the ICMP pre-filter. Only 127.0.0.0/8 is contacted.

// Asio before any standard C++ header, as in the core's own sources.
#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include <winsock2.h>
#include <ws2tcpip.h>

#include <iphlpapi.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "tessul/core/runtime.hpp"
#include "tessul/platform/descriptors.hpp"
#include "tessul/platform/icmp.hpp"
#include "tessul/platform/interfaces.hpp"
#include "tessul/platform/multicast.hpp"
#include "tessul/platform/neighbors.hpp"
#include "tessul/platform/stream_socket.hpp"
#include "tessul/platform/syn.hpp"
#include "tessul/tcp/batch.hpp"

namespace tessul {
namespace {

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

constexpr std::uint32_t loopback = 0x7f000001;
// A port taken to be closed where the test cannot make one first (port 9, discard).
constexpr std::uint16_t closed_port_without_winsock = 9;

// Winsock for the test's own sockets (the layer under test starts it for itself).
struct winsock_user {
    winsock_user() {
        WSADATA data{};
        ok = WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }
    ~winsock_user() {
        if (ok) WSACleanup();
    }
    bool ok = false;
};

struct owned_socket {
    SOCKET s = INVALID_SOCKET;
    owned_socket() = default;
    explicit owned_socket(SOCKET v) : s(v) {}
    owned_socket(owned_socket&& o) noexcept : s(std::exchange(o.s, INVALID_SOCKET)) {}
    owned_socket(const owned_socket&) = delete;
    owned_socket& operator=(const owned_socket&) = delete;
    owned_socket& operator=(owned_socket&& o) noexcept {
        std::swap(s, o.s);
        return *this;
    }
    ~owned_socket() {
        if (s != INVALID_SOCKET) closesocket(s);
    }
};

bool readable_within(SOCKET s, std::chrono::milliseconds limit) {
    fd_set set;
    FD_ZERO(&set);
    FD_SET(s, &set);
    timeval t{0, static_cast<long>(std::chrono::microseconds(limit).count())};
    return select(0, &set, nullptr, nullptr, &t) == 1;
}

// A listener on 127.0.0.1 with an ephemeral port.
owned_socket listen_on_loopback(std::uint16_t& port) {
    owned_socket l(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
    if (l.s == INVALID_SOCKET) return l;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(loopback);
    int len = sizeof a;
    if (bind(l.s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(l.s, 16) != 0 ||
        getsockname(l.s, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        return owned_socket{};
    }
    port = ntohs(a.sin_port);
    return l;
}

// What a peer does with each connection it accepts.
enum class peer_kind {
    answer,             // reads the command, writes the answer, closes gracefully
    answer_then_reset,  // reads the command, writes the answer, resets
    silent_close,       // reads the command, closes without a word
    note_the_end,       // reads until the prober ends the connection; notes how it ended
};

// How a connection ended, as the peer saw it.
enum class ending { none, graceful, reset };

// How the other side ends a connection, told by the error that comes with FD_CLOSE:
// none for a graceful end, a reset or abort otherwise. (Under Wine a reset reaches the
// Windows program as an ordinary end; see peer_can_tell_a_reset.)
ending how_it_ends(SOCKET c, clock_type::time_point until) {
    WSAEVENT event = WSACreateEvent();
    if (event == WSA_INVALID_EVENT) return ending::none;
    ending out = ending::none;
    if (WSAEventSelect(c, event, FD_READ | FD_CLOSE) == 0) {
        while (out == ending::none && clock_type::now() < until) {
            if (WSAWaitForMultipleEvents(1, &event, FALSE, 20, FALSE) != WSA_WAIT_EVENT_0) continue;
            WSANETWORKEVENTS happened{};
            if (WSAEnumNetworkEvents(c, event, &happened) != 0) break;
            if ((happened.lNetworkEvents & FD_CLOSE) != 0) {
                out = happened.iErrorCode[FD_CLOSE_BIT] == 0 ? ending::graceful : ending::reset;
            } else if ((happened.lNetworkEvents & FD_READ) != 0) {
                char buffer[256];
                (void)recv(c, buffer, sizeof buffer, 0);
            }
        }
    }
    WSACloseEvent(event);
    return out;
}

// Serves every connection to its port on a thread of its own, for at most 10 s.
class loopback_peer {
public:
    loopback_peer(peer_kind kind, std::string answer = {}, std::size_t command_size = 0)
        : kind_(kind), answer_(std::move(answer)), command_size_(command_size) {
        listener_ = listen_on_loopback(port_);
        if (listener_.s != INVALID_SOCKET) thread_ = std::thread([this] { serve(); });
    }
    ~loopback_peer() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    [[nodiscard]] bool ok() const { return listener_.s != INVALID_SOCKET; }
    [[nodiscard]] std::uint16_t port() const { return port_; }
    // The ending of the first connection, once it is known (up to `limit`).
    ending first_ending(std::chrono::milliseconds limit) const {
        const auto until = clock_type::now() + limit;
        while (ended_.load() == ending::none && clock_type::now() < until) {
            std::this_thread::sleep_for(5ms);
        }
        return ended_.load();
    }

private:
    void serve() {
        const auto until = clock_type::now() + 10s;
        while (!stop_ && clock_type::now() < until) {
            if (!readable_within(listener_.s, 20ms)) continue;
            owned_socket c(accept(listener_.s, nullptr, nullptr));
            if (c.s == INVALID_SOCKET) continue;
            handle(c.s, until);
        }
    }

    void handle(SOCKET c, clock_type::time_point until) {
        char buffer[4096];
        if (kind_ == peer_kind::note_the_end) {
            ended_ = how_it_ends(c, until);
            return;
        }
        std::size_t got = 0;
        while (got < command_size_ && clock_type::now() < until) {
            if (!readable_within(c, 20ms)) continue;
            const int n = recv(c, buffer, sizeof buffer, 0);
            if (n <= 0) return;
            got += static_cast<std::size_t>(n);
        }
        if (kind_ == peer_kind::silent_close) return;
        for (std::size_t sent = 0; sent < answer_.size();) {
            const int n =
                send(c, answer_.data() + sent, static_cast<int>(answer_.size() - sent), 0);
            if (n <= 0) return;
            sent += static_cast<std::size_t>(n);
        }
        if (kind_ == peer_kind::answer_then_reset) {
            // Wait until the answer has left before the reset throws away what is unsent.
            std::this_thread::sleep_for(50ms);
            const linger abort_close{1, 0};
            setsockopt(c, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&abort_close),
                       sizeof abort_close);
        }
    }

    peer_kind kind_;
    std::string answer_;
    std::size_t command_size_;
    owned_socket listener_;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<ending> ended_{ending::none};
    std::thread thread_;
};

// A loopback port nothing listens on (bound once, then released).
std::uint16_t closed_port() {
    std::uint16_t port = 0;
    {
        owned_socket l = listen_on_loopback(port);
    }
    return port;
}

std::unique_ptr<runtime> test_runtime() {
    auto r = runtime::build(2, "tessul-net-test");
    return r.ok() ? std::move(r.value()) : nullptr;
}

// Runs one batch on `rt` and waits for its matches (at most `limit`).
std::optional<std::vector<device_match>> run_batch(runtime& rt,
                                                   std::vector<tcp::probe_target> targets,
                                                   std::shared_ptr<const tcp::run_config> config,
                                                   std::chrono::seconds limit = 20s) {
    auto done = asio::co_spawn(
        rt.executor(),
        tcp::run_probe_batch(rt, std::move(targets), std::move(config), std::nullopt, 16, nullptr),
        asio::use_future);
    if (done.wait_for(limit) != std::future_status::ready) return std::nullopt;
    return done.get();
}

std::string text_of(const std::optional<byte_string>& b) {
    return b ? std::string(b->begin(), b->end()) : std::string("<absent>");
}

std::string address_text(std::uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

// The platform's own sockets need no earlier Winsock start. In a process of its own,
// where nothing of the layer has run yet, every start of Winsock (Asio's static one
// included) is undone first; start_connect must then start it itself.
TEST(WindowsWinsockStartTest, PlatformSocketsOpenWithoutAnEarlierStart) {
    EXPECT_EXIT(
        {
            for (int undone = 0; undone < 100 && WSACleanup() == 0; ++undone) {
            }
            const SOCKET plain = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
            if (plain != INVALID_SOCKET) std::exit(2);  // still started: nothing to show
            socket_endpoint to;
            to.ipv4 = loopback;
            to.port = closed_port_without_winsock;
            (void)start_connect(to, std::nullopt);
            const SOCKET after = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
            std::exit(after != INVALID_SOCKET ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "")
        << "1: start_connect did not start Winsock; 2: Winsock could not be stopped first";
}

// Whether a peer here can tell a reset from a graceful end: a plain socket is reset on
// purpose and the peer asked how it ended. Under Wine the peer is told of an ordinary
// end (a Linux program on the other side of the same connection does see the reset).
bool peer_can_tell_a_reset() {
    static const bool can = [] {
        loopback_peer peer(peer_kind::note_the_end);
        if (!peer.ok()) return false;
        owned_socket c(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(loopback);
        a.sin_port = htons(peer.port());
        if (connect(c.s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
        const linger abort_close{1, 0};
        setsockopt(c.s, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&abort_close),
                   sizeof abort_close);
        closesocket(std::exchange(c.s, INVALID_SOCKET));
        return peer.first_ending(2000ms) == ending::reset;
    }();
    return can;
}

class WindowsTcpProbeTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!winsock.ok) GTEST_SKIP() << "Winsock did not start";
        rt = test_runtime();
        if (!rt) GTEST_SKIP() << "no runtime threads";
    }
    winsock_user winsock;
    std::unique_ptr<runtime> rt;
};

// One batch over peers of every kind: what each yields is the whole answer it sent
// before ending the connection, and nothing from a closed port or a peer that ends
// without a word. The engine runs here as it does in a sweep, on Winsock.
TEST_F(WindowsTcpProbeTest, BatchOfLoopbackPeers) {
    const std::string command = "*IDN?\n";
    const std::string big(10000, 'z');
    struct peer_case {
        const char* what;
        peer_kind kind;
        std::string answer;
        std::optional<std::string> expected;  // nothing: no match
    };
    const std::vector<peer_case> cases = {
        {"answer and close", peer_kind::answer, "OK\r\n", "OK\r\n"},
        {"answer and reset", peer_kind::answer_then_reset, "RST", "RST"},
        {"10000 bytes over several reads", peer_kind::answer, big, big},
        {"close without a word", peer_kind::silent_close, "", std::nullopt},
    };
    std::vector<std::unique_ptr<loopback_peer>> peers;
    std::vector<tcp::probe_target> targets;
    for (const auto& c : cases) {
        peers.push_back(std::make_unique<loopback_peer>(c.kind, c.answer, command.size()));
        ASSERT_TRUE(peers.back()->ok()) << c.what;
        targets.push_back(tcp::probe_target::v4(loopback, peers.back()->port()));
    }
    const std::uint16_t refused = closed_port();
    targets.push_back(tcp::probe_target::v4(loopback, refused));

    auto config = std::make_shared<tcp::run_config>();
    config->connect_timeout = 1s;
    config->io_timeout = 4s;
    config->probe_command = std::make_shared<const byte_string>(command.begin(), command.end());
    const auto begin = clock_type::now();
    auto matches = run_batch(*rt, targets, config);
    ASSERT_TRUE(matches.has_value()) << "the batch did not end within 20 s";
    // Every peer ends its connection at once: nothing waits out the I/O time-out.
    EXPECT_LT(clock_type::now() - begin, 3s);

    std::map<std::string, std::string> found;
    for (const auto& m : *matches) found[m.address] = text_of(m.response);
    EXPECT_FALSE(found.contains(address_text(refused))) << "a refused port matched";
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto at = found.find(address_text(peers[i]->port()));
        if (!cases[i].expected) {
            EXPECT_EQ(at, found.end()) << cases[i].what;
        } else {
            ASSERT_NE(at, found.end()) << cases[i].what;
            EXPECT_EQ(at->second.size(), cases[i].expected->size()) << cases[i].what;
            EXPECT_TRUE(at->second == *cases[i].expected) << cases[i].what;
        }
    }
    EXPECT_EQ(found.size(), 3u);
}

// Without a command an open port is a match (no response) and the refused one is not;
// the linger option decides how the connection ends: the system's graceful close
// without it, a reset with 0 seconds.
TEST_F(WindowsTcpProbeTest, OpenPortsAndTheLingerOption) {
    struct linger_case {
        const char* what;
        std::optional<std::uint32_t> linger;
        ending expected;
    };
    const linger_case cases[] = {
        {"no linger option", std::nullopt, ending::graceful},
        {"linger 0", 0u, ending::reset},
        // The close waits (without blocking a thread) only until the peer has
        // acknowledged the end, or not at all where that cannot be read: never 5 s.
        {"linger 5", 5u, ending::graceful},
    };
    const char* unobservable = nullptr;
    for (const auto& c : cases) {
        loopback_peer peer(peer_kind::note_the_end);
        ASSERT_TRUE(peer.ok());
        const std::uint16_t refused = closed_port();
        auto config = std::make_shared<tcp::run_config>();
        config->connect_timeout = 1s;
        config->io_timeout = 2s;
        config->linger_seconds = c.linger;
        const auto begin = clock_type::now();
        auto matches = run_batch(*rt,
                                 {tcp::probe_target::v4(loopback, peer.port()),
                                  tcp::probe_target::v4(loopback, refused)},
                                 config);
        ASSERT_TRUE(matches.has_value()) << c.what;
        EXPECT_LT(clock_type::now() - begin, 4s) << c.what;
        ASSERT_EQ(matches->size(), 1u) << c.what;
        EXPECT_EQ(matches->front().address, address_text(peer.port())) << c.what;
        EXPECT_FALSE(matches->front().response.has_value()) << c.what;
        EXPECT_TRUE(matches->front().info.empty()) << c.what;
        const ending seen = peer.first_ending(3000ms);
        if (c.expected == ending::reset && !peer_can_tell_a_reset()) {
            unobservable = c.what;
            continue;
        }
        EXPECT_EQ(seen, c.expected) << c.what;
    }
    if (unobservable) {
        GTEST_SKIP() << "the ending of \"" << unobservable
                     << "\" went unchecked: a peer here sees a reset as an ordinary end";
    }
}

// A listener on loopback for the stream-socket calls to connect to.
class WindowsStreamSocketTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(winsock.ok);
        listener = listen_on_loopback(port);
        ASSERT_NE(listener.s, INVALID_SOCKET);
    }
    winsock_user winsock;
    std::uint16_t port = 0;
    owned_socket listener;
};

// The stream-socket calls one by one: a connect to a listener and one to a closed
// port settle as connected and failed; then sends, receives and the end of the stream
// map onto the transfer statuses. (Whether SIO_TCP_INFO could be read is recorded as
// the test's "tcp_info" property.)
TEST_F(WindowsStreamSocketTest, ConnectStatesAndTransfers) {
    // Polls a started connect until it settles (3 s at most).
    auto settle = [](connect_start& started) {
        const auto until = clock_type::now() + 3s;
        connect_state state = started.state;
        while (state == connect_state::pending && clock_type::now() < until) {
            std::this_thread::sleep_for(2ms);
            state = connect_state_now(started.socket.get());
        }
        return state;
    };
    socket_endpoint closed;
    closed.ipv4 = loopback;
    closed.port = closed_port();
    connect_start refused = start_connect(closed, std::nullopt);
    EXPECT_EQ(refused.state == connect_state::failed ? connect_state::failed : settle(refused),
              connect_state::failed);

    socket_endpoint open;
    open.ipv4 = loopback;
    open.port = port;
    connect_start started = start_connect(open, std::nullopt);
    ASSERT_NE(started.state, connect_state::failed);
    ASSERT_EQ(settle(started), connect_state::connected);
    const native_socket s = started.socket.get();
    ASSERT_TRUE(readable_within(listener.s, 2000ms));
    owned_socket peer(accept(listener.s, nullptr, nullptr));
    ASSERT_NE(peer.s, INVALID_SOCKET);
    set_no_delay(s);

    std::uint8_t buffer[16];
    EXPECT_EQ(receive_some(s, buffer, sizeof buffer).status, transfer_status::would_block);
    EXPECT_FALSE(has_unread_bytes(s));

    ASSERT_EQ(send(peer.s, "abc", 3, 0), 3);
    const auto until = clock_type::now() + 2s;
    while (!has_unread_bytes(s) && clock_type::now() < until) std::this_thread::sleep_for(2ms);
    EXPECT_TRUE(has_unread_bytes(s));
    const transfer got = receive_some(s, buffer, sizeof buffer);
    EXPECT_EQ(got.status, transfer_status::done);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), got.bytes), "abc");

    const std::uint8_t out[] = {'x', 'y'};
    const transfer put = send_some(s, out, sizeof out);
    EXPECT_EQ(put.status, transfer_status::done);
    EXPECT_EQ(put.bytes, 2u);
    EXPECT_TRUE(shutdown_send(s));
    // The peer reads the two bytes and then the end of the stream.
    std::string at_peer;
    char peer_buffer[16];
    for (int i = 0; i < 10 && readable_within(peer.s, 1000ms); ++i) {
        const int n = recv(peer.s, peer_buffer, sizeof peer_buffer, 0);
        if (n <= 0) {
            at_peer += n == 0 ? "<end>" : "<error>";
            break;
        }
        at_peer.append(peer_buffer, static_cast<std::size_t>(n));
    }
    EXPECT_EQ(at_peer, "xy<end>");
    // Where the connection's state can be read, the end is acknowledged by now.
    const auto ack = awaiting_peer_ack(s);
    RecordProperty("tcp_info", ack ? "read" : "not available");
    if (ack) {
        EXPECT_FALSE(*ack);
    }

    closesocket(peer.s);
    peer.s = INVALID_SOCKET;
    transfer end{};
    const auto end_until = clock_type::now() + 2s;
    do {
        end = receive_some(s, buffer, sizeof buffer);
        if (end.status == transfer_status::would_block) std::this_thread::sleep_for(2ms);
    } while (end.status == transfer_status::would_block && clock_type::now() < end_until);
    EXPECT_EQ(end.status, transfer_status::closed);
}

// The linger time goes into a 16-bit field: a longer one is capped, never wrapped.
TEST_F(WindowsStreamSocketTest, LingerTimeIsCappedAtTheField) {
    const std::tuple<std::uint32_t, u_short> cases[] = {
        {0, 0}, {5, 5}, {65535, 65535}, {65536, 65535}, {70000, 65535}, {0xffffffffu, 65535}};
    for (const auto& [seconds, expected] : cases) {
        socket_endpoint to;
        to.ipv4 = loopback;
        to.port = port;
        connect_start started = start_connect(to, seconds);
        ASSERT_TRUE(started.socket.valid()) << seconds;
        linger value{};
        int len = sizeof value;
        ASSERT_EQ(getsockopt(static_cast<SOCKET>(started.socket.get()), SOL_SOCKET, SO_LINGER,
                             reinterpret_cast<char*>(&value), &len),
                  0);
        EXPECT_NE(value.l_onoff, 0) << seconds;
        EXPECT_EQ(value.l_linger, expected) << seconds;
        set_linger_off(started.socket.get());
        ASSERT_EQ(getsockopt(static_cast<SOCKET>(started.socket.get()), SOL_SOCKET, SO_LINGER,
                             reinterpret_cast<char*>(&value), &len),
                  0);
        EXPECT_EQ(value.l_onoff, 0) << seconds;
    }
}

bool contiguous(std::uint32_t mask) { return (~mask & (~mask + 1)) == 0; }

// Rows well formed whatever the machine holds: loopback flagged exactly on 127/8 and
// ::1, contiguous IPv4 masks, 127.0.0.1 (when listed) on 255.0.0.0.
TEST(WindowsInterfacesTest, AddressRowsAreWellFormed) {
    const auto list = list_interface_addresses();
    ASSERT_TRUE(list.has_value()) << "GetAdaptersAddresses failed";
    for (const auto& a : *list) {
        if (a.is_ipv6) {
            EXPECT_EQ(a.ipv4, 0u);
            continue;
        }
        EXPECT_EQ(a.is_loopback, (a.ipv4 >> 24) == 127) << std::hex << a.ipv4;
        EXPECT_TRUE(contiguous(a.ipv4_netmask)) << std::hex << a.ipv4_netmask;
        if (a.ipv4 == loopback) {
            EXPECT_EQ(a.ipv4_netmask, 0xff000000u);
        }
    }
}

TEST(WindowsInterfacesTest, MulticastInterfacesAreUpWithAddressesAndNoLoopback) {
    const auto list = list_multicast_interfaces();
    ASSERT_TRUE(list.has_value()) << "GetAdaptersAddresses failed";
    std::set<unsigned> indexes;
    for (const auto& i : *list) {
        EXPECT_FALSE(i.name.empty());
        EXPECT_NE(i.index, 0u) << i.name;
        EXPECT_TRUE(indexes.insert(i.index).second) << "listed twice: " << i.name;
        ASSERT_FALSE(i.ipv4.empty()) << i.name;
        EXPECT_EQ(std::set<std::uint32_t>(i.ipv4.begin(), i.ipv4.end()).size(), i.ipv4.size())
            << i.name;
        for (auto a : i.ipv4) EXPECT_NE(a >> 24, 127u) << i.name;
    }
}

TEST(WindowsNeighborsTest, RowsAreIpv4WithLinkAddressesOfAnyLength) {
    EXPECT_EQ(neighbor_table_limit(), 256u);
    const auto rows = read_neighbor_table();
    if (!rows) GTEST_SKIP() << "GetIpNetTable2 failed here";
    for (const auto& r : *rows) {
        EXPECT_TRUE(r.is_ipv4);
        EXPECT_LE(r.lladdr.size(), 32u);
        EXPECT_LE(static_cast<int>(r.state), static_cast<int>(neighbor_state::permanent));
    }
}

// The interface index of the loopback adapter, or 0.
unsigned loopback_index() {
    ULONG size = 32 * 1024;
    std::vector<std::uint8_t> buffer(size);
    auto* first = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data());
    if (GetAdaptersAddresses(AF_INET, 0, nullptr, first, &size) != ERROR_SUCCESS) return 0;
    for (auto* a = first; a != nullptr; a = a->Next) {
        if (a->IfType == IF_TYPE_SOFTWARE_LOOPBACK) return a->IfIndex;
    }
    return 0;
}

TEST(WindowsMulticastTest, IndexesWithoutAnAddressFormAreRefused) {
    winsock_user winsock;
    ASSERT_TRUE(winsock.ok);
    owned_socket udp(socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP));
    ASSERT_NE(udp.s, INVALID_SOCKET);
    for (unsigned index : {0u, 0x01000000u, 0xffffffffu}) {
        EXPECT_FALSE(set_multicast_interface(udp.s, index)) << index;
        EXPECT_FALSE(join_multicast_group(udp.s, 0xefff0001, index)) << index;
    }
}

TEST(WindowsMulticastTest, SetAndJoinByIndex) {
    winsock_user winsock;
    ASSERT_TRUE(winsock.ok);
    // Loopback only: a join on a real interface would announce itself on that network.
    const unsigned index = loopback_index();
    if (index == 0) GTEST_SKIP() << "no loopback interface index";
    owned_socket udp(socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP));
    ASSERT_NE(udp.s, INVALID_SOCKET);
    if (!set_multicast_interface(udp.s, index)) {
        GTEST_SKIP() << "IP_MULTICAST_IF by index " << index << " refused here (error "
                     << WSAGetLastError() << "); Wine takes no index in this option";
    }
    DWORD chosen = 0;
    int len = sizeof chosen;
    ASSERT_EQ(
        getsockopt(udp.s, IPPROTO_IP, IP_MULTICAST_IF, reinterpret_cast<char*>(&chosen), &len), 0);
    EXPECT_EQ(ntohl(chosen), index);
    if (!join_multicast_group(udp.s, 0xefff0001, index)) {  // 239.255.0.1
        GTEST_SKIP() << "IP_ADD_MEMBERSHIP by index " << index << " refused here (error "
                     << WSAGetLastError() << ")";
    }
}

// An observer of the loopback ICMP traffic: raw sockets each get a copy of every
// datagram, the echo replies to the pre-filter's requests included.
struct echo_seen {
    std::uint32_t source;
    std::uint16_t identifier;
    std::uint16_t sequence;
    auto operator<=>(const echo_seen&) const = default;
};

std::set<echo_seen> echo_replies_seen(SOCKET observer, std::chrono::milliseconds limit) {
    std::set<echo_seen> seen;
    const auto until = clock_type::now() + limit;
    while (clock_type::now() < until && readable_within(observer, 20ms)) {
        std::uint8_t b[128];
        const int n = recv(observer, reinterpret_cast<char*>(b), sizeof b, 0);
        if (n < 28 || b[20] != 0) continue;
        seen.insert({(std::uint32_t{b[12]} << 24) | (std::uint32_t{b[13]} << 16) |
                         (std::uint32_t{b[14]} << 8) | b[15],
                     static_cast<std::uint16_t>((b[24] << 8) | b[25]),
                     static_cast<std::uint16_t>((b[26] << 8) | b[27])});
    }
    return seen;
}

TEST(WindowsIcmpTest, LoopbackHostsAnswerButAreNotCounted) {
    winsock_user winsock;
    ASSERT_TRUE(winsock.ok);
    if (!icmp_socket_allowed()) {
        const auto begin = clock_type::now();
        EXPECT_FALSE(icmp_alive_hosts({loopback}, 2s).has_value());
        EXPECT_LT(clock_type::now() - begin, 1s) << "returned without waiting out the window";
        GTEST_SKIP() << "no raw ICMP socket here (needs administrator rights)";
    }
    owned_socket observer(socket(AF_INET, SOCK_RAW, IPPROTO_ICMP));
    ASSERT_NE(observer.s, INVALID_SOCKET);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    bind(observer.s, reinterpret_cast<sockaddr*>(&any), sizeof any);

    const std::vector<std::uint32_t> hosts = {loopback, loopback + 1, loopback + 2};
    for (const auto& [list, window] :
         {std::tuple{hosts, 150ms}, std::tuple{std::vector<std::uint32_t>{}, 50ms}}) {
        const auto begin = clock_type::now();
        const auto alive = icmp_alive_hosts(list, window);
        const auto took = clock_type::now() - begin;
        ASSERT_TRUE(alive.has_value());
        EXPECT_TRUE(alive->empty()) << "loopback sources are never counted";
        EXPECT_GE(took, window);
        EXPECT_LT(took, window + 1s);
    }
    // The requests went out with this process's identifier and sequence numbers from
    // 0, and each loopback host answered.
    const auto identifier = static_cast<std::uint16_t>(GetCurrentProcessId() & 0xffff);
    const auto seen = echo_replies_seen(observer.s, 1000ms);
    for (std::uint16_t i = 0; i < hosts.size(); ++i) {
        EXPECT_TRUE(seen.contains({hosts[i], identifier, i}))
            << "no reply from 127.0.0." << (i + 1) << " seq " << i;
    }
}

TEST(WindowsSynTest, NoRawTcpOnWindows) {
    EXPECT_FALSE(syn_socket_allowed());
    EXPECT_FALSE(syn_scan({{loopback, 80}}, syn_scan_settings{1000, 10ms, nullptr}).has_value());
}

TEST(WindowsDescriptorsTest, RoomIsTheHandleTableLessWhatIsOpen) {
    const auto free = descriptors_free(500, 64);
    ASSERT_TRUE(free.has_value());
    EXPECT_GT(*free, 1'000'000u);
    EXPECT_LT(*free, std::uint64_t{1} << 24);
    EXPECT_GE(tcp::attempt_budget(500), 500u);
}

}  // namespace
}  // namespace tessul
