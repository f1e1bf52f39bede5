#include "tessul/platform/linux/multicast_interfaces.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>

#include <deque>
#include <map>

namespace tessul {
namespace {

// A getifaddrs list built by hand: one node per (name, flags, address) row.
class fake_ifaddrs {
public:
    void add(const char* name, unsigned flags, const char* address) {
        auto& node = nodes_.emplace_back();
        auto& storage = addresses_.emplace_back();
        node.ifa_name = const_cast<char*>(name);
        node.ifa_flags = flags;
        if (address == nullptr) {
            node.ifa_addr = nullptr;
        } else if (inet_pton(AF_INET, address, &storage.v4.sin_addr) == 1) {
            storage.v4.sin_family = AF_INET;
            node.ifa_addr = reinterpret_cast<sockaddr*>(&storage.v4);
        } else {
            ASSERT_EQ(inet_pton(AF_INET6, address, &storage.v6.sin6_addr), 1) << address;
            storage.v6.sin6_family = AF_INET6;
            node.ifa_addr = reinterpret_cast<sockaddr*>(&storage.v6);
        }
        if (nodes_.size() > 1) nodes_[nodes_.size() - 2].ifa_next = &node;
    }
    const ifaddrs* head() const { return nodes_.empty() ? nullptr : &nodes_.front(); }

private:
    union address_storage {
        sockaddr_in v4;
        sockaddr_in6 v6;
    };
    std::deque<ifaddrs> nodes_;  // a deque keeps the nodes where they are
    std::deque<address_storage> addresses_;
};

std::uint32_t ip(const char* text) {
    in_addr a{};
    EXPECT_EQ(inet_pton(AF_INET, text, &a), 1);
    return ntohl(a.s_addr);
}

TEST(MulticastInterfacesTest, OnlyUpMulticastNonLoopbackIpv4InterfacesEachOnce) {
    constexpr unsigned up = IFF_UP | IFF_RUNNING | IFF_MULTICAST | IFF_BROADCAST;
    fake_ifaddrs list;
    list.add("lo", IFF_UP | IFF_LOOPBACK | IFF_RUNNING, "127.0.0.1");
    list.add("lab0", up, "10.1.0.5");                                   // no route needed
    list.add("down0", up & ~IFF_UP, "10.2.0.5");                        // down
    list.add("wg0", IFF_UP | IFF_POINTOPOINT | IFF_NOARP, "10.3.0.5");  // no multicast
    list.add("v6only", up, "fe80::1");
    list.add("lab0", up, "fe80::2");
    list.add("office0", up, "192.168.1.20");
    list.add("lab0", up, "10.1.1.5");    // second address
    list.add("lab0:1", up, "10.1.2.5");  // a labelled one
    list.add("lab0", up, "10.1.0.5");    // repeated
    list.add("noaddr", up, nullptr);
    const std::map<std::string, unsigned> index = {{"lab0", 3}, {"office0", 7}};

    auto found = multicast_interfaces_of(list.head(), [&](const std::string& name) {
        auto it = index.find(name);
        return it == index.end() ? 0u : it->second;
    });

    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].name, "lab0");
    EXPECT_EQ(found[0].index, 3u);
    EXPECT_EQ(found[0].ipv4,
              (std::vector<std::uint32_t>{ip("10.1.0.5"), ip("10.1.1.5"), ip("10.1.2.5")}));
    EXPECT_EQ(found[1].name, "office0");
    EXPECT_EQ(found[1].index, 7u);
    EXPECT_EQ(found[1].ipv4, (std::vector<std::uint32_t>{ip("192.168.1.20")}));
}

TEST(MulticastInterfacesTest, LoopbackOnlyHostHasNone) {
    fake_ifaddrs list;
    list.add("lo", IFF_UP | IFF_LOOPBACK | IFF_RUNNING, "127.0.0.1");
    list.add("lo", IFF_UP | IFF_LOOPBACK | IFF_RUNNING, "::1");
    const auto any_index = [](const std::string&) { return 1u; };
    EXPECT_TRUE(multicast_interfaces_of(list.head(), any_index).empty());
    EXPECT_TRUE(multicast_interfaces_of(nullptr, any_index).empty());
}

}  // namespace
}  // namespace tessul
