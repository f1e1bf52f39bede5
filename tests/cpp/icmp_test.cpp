// Echo request bytes and echo reply parsing.
#include "tessul/platform/icmp.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace tessul {
namespace {

using bytes = std::vector<std::uint8_t>;

bytes request(std::uint16_t identifier, std::uint16_t sequence) {
    const auto r = icmp_echo_request(identifier, sequence);
    return bytes(r.begin(), r.end());
}

TEST(IcmpEchoRequestTest, BytesTable) {
    struct row {
        const char* name;
        std::uint16_t identifier;
        std::uint16_t sequence;
        bytes expected;
    };
    const row rows[] = {
        {"example", 0x1234, 0, {0x08, 0x00, 0xe5, 0xcb, 0x12, 0x34, 0x00, 0x00}},
        // 0x0800 + 0xf800 = 0x10000: the carry folds back to 0x0001.
        {"one carry", 0xf800, 0, {0x08, 0x00, 0xff, 0xfe, 0xf8, 0x00, 0x00, 0x00}},
        // 0x0800 + 0xffff + 0xffff = 0x207fe: folds to 0x0800.
        {"two carries", 0xffff, 0xffff, {0x08, 0x00, 0xf7, 0xff, 0xff, 0xff, 0xff, 0xff}},
        {"last sequence", 0x1234, 0xffff, {0x08, 0x00, 0xe5, 0xcb, 0x12, 0x34, 0xff, 0xff}},
        // The 65,537th host of a list: the sequence number has wrapped to 0.
        {"wrapped sequence",
         0x1234,
         static_cast<std::uint16_t>(65536),
         {0x08, 0x00, 0xe5, 0xcb, 0x12, 0x34, 0x00, 0x00}},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(request(r.identifier, r.sequence), r.expected) << r.name;
    }
}

TEST(IcmpEchoRequestTest, ChecksumVerifiesToZero) {
    for (const auto& [identifier, sequence] : {std::pair<std::uint16_t, std::uint16_t>{0, 0},
                                               {0x1234, 1},
                                               {0xf7ff, 0x0001},
                                               {0xffff, 0xffff}}) {
        const bytes b = request(identifier, sequence);
        std::uint32_t sum = 0;
        for (std::size_t i = 0; i < b.size(); i += 2) sum += (b[i] << 8) | b[i + 1];
        while (sum > 0xffff) sum = (sum & 0xffff) + (sum >> 16);
        EXPECT_EQ(sum, 0xffffu) << identifier << "/" << sequence;
    }
}

// A 28-byte echo reply from 192.168.1.20 for identifier 0x1234.
bytes reply(std::uint8_t type = 0, std::uint8_t first_octet = 192,
            std::uint16_t identifier = 0x1234) {
    bytes d(28, 0);
    d[0] = 0x45;
    d[9] = 1;  // protocol ICMP
    d[12] = first_octet;
    d[13] = 168;
    d[14] = 1;
    d[15] = 20;
    d[20] = type;
    d[24] = static_cast<std::uint8_t>(identifier >> 8);
    d[25] = static_cast<std::uint8_t>(identifier);
    d[27] = 7;  // sequence numbers are not examined
    return d;
}

TEST(ParseEchoReplyTest, Table) {
    const std::uint32_t source = (192u << 24) | (168u << 16) | (1u << 8) | 20u;
    bytes shorter = reply();
    shorter.pop_back();
    bytes longer = reply();
    longer.resize(64, 0xaa);
    struct row {
        const char* name;
        bytes datagram;
        std::optional<std::uint32_t> expected;
    };
    const row rows[] = {
        {"empty", {}, std::nullopt},
        {"too short", shorter, std::nullopt},
        {"echo request, not reply", reply(8), std::nullopt},
        {"destination unreachable", reply(3), std::nullopt},
        {"loopback source", reply(0, 127), std::nullopt},
        {"foreign identifier", reply(0, 192, 0x1235), std::nullopt},
        {"good reply", reply(), source},
        {"longer than 28 bytes", longer, source},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(parse_echo_reply(r.datagram.data(), r.datagram.size(), 0x1234), r.expected)
            << r.name;
    }
}

}  // namespace
}  // namespace tessul
