// SYN probe packets, the cookie check on answers, and the token bucket's pacing.
#include <gtest/gtest.h>

#include <vector>

#include "tessul/core/token_bucket.hpp"
#include "tessul/platform/syn.hpp"

namespace tessul {
namespace {

using bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t ours = 0x0a000001;    // 10.0.0.1
constexpr std::uint32_t target = 0x0a000005;  // 10.0.0.5

std::uint16_t sum_words(const std::uint8_t* p, std::size_t n, std::uint32_t sum = 0) {
    for (std::size_t i = 0; i + 1 < n; i += 2) sum += (p[i] << 8) | p[i + 1];
    while (sum > 0xffff) sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<std::uint16_t>(sum);
}

TEST(SynPacketTest, CarriesTheCookieAndValidChecksums) {
    const syn_secret secret{1, 2};
    const syn_target t{target, 502};
    const auto p = syn_packet(secret, ours, t);
    const auto cookie = syn_cookie_for(secret, t);
    EXPECT_EQ(p[0], 0x45);
    EXPECT_EQ(p[9], 6);
    EXPECT_EQ(sum_words(p.data(), 20), 0xffff) << "IPv4 header checksum";
    // The TCP checksum over the pseudo-header and the segment folds to all ones.
    const std::uint32_t pseudo = sum_words(p.data() + 12, 8) + 6 + 24;
    EXPECT_EQ(sum_words(p.data() + 20, 24, pseudo), 0xffff) << "TCP checksum";
    EXPECT_EQ((p[20] << 8) | p[21], cookie.source_port);
    EXPECT_EQ((p[22] << 8) | p[23], 502);
    const std::uint32_t seq = (std::uint32_t{p[24]} << 24) | (p[25] << 16) | (p[26] << 8) | p[27];
    EXPECT_EQ(seq, cookie.sequence);
    EXPECT_EQ(p[33], 0x02) << "SYN alone";
    EXPECT_GE(cookie.source_port, 1024);
}

TEST(SynCookieTest, DependsOnTheTargetAndTheSecret) {
    const syn_secret a{1, 2}, b{3, 4};
    const auto base = syn_cookie_for(a, {target, 502});
    for (const auto& other :
         {syn_cookie_for(a, {target, 503}), syn_cookie_for(a, {target + 1, 502}),
          syn_cookie_for(b, {target, 502})}) {
        EXPECT_FALSE(other.source_port == base.source_port && other.sequence == base.sequence);
    }
}

// An answer from `from`:`from_port` to `to_port`, with the given flags and ack.
bytes answer(std::uint32_t from, std::uint16_t from_port, std::uint16_t to_port, std::uint32_t ack,
             std::uint8_t flags, std::uint8_t ihl = 5) {
    bytes b(ihl * 4 + 20, 0);
    b[0] = static_cast<std::uint8_t>(0x40 | ihl);
    b[9] = 6;
    for (int i = 0; i < 4; ++i) {
        b[12 + i] = static_cast<std::uint8_t>(from >> (24 - 8 * i));
        b[16 + i] = static_cast<std::uint8_t>(ours >> (24 - 8 * i));
    }
    std::uint8_t* tcp = b.data() + ihl * 4;
    tcp[0] = static_cast<std::uint8_t>(from_port >> 8);
    tcp[1] = static_cast<std::uint8_t>(from_port);
    tcp[2] = static_cast<std::uint8_t>(to_port >> 8);
    tcp[3] = static_cast<std::uint8_t>(to_port);
    for (int i = 0; i < 4; ++i) tcp[8 + i] = static_cast<std::uint8_t>(ack >> (24 - 8 * i));
    tcp[12] = 0x50;
    tcp[13] = flags;
    return b;
}

TEST(SynAnswerTest, OnlyAnswersCarryingTheCookieCount) {
    const syn_secret secret{7, 9};
    const syn_target t{target, 502};
    const auto c = syn_cookie_for(secret, t);
    const auto wrong_port = static_cast<std::uint16_t>(c.source_port == 1024 ? 1025 : 1024);
    struct row {
        const char* name;
        bytes packet;
        std::optional<syn_state> expected;
    };
    const row rows[] = {
        {"SYN-ACK", answer(target, 502, c.source_port, c.sequence + 1, 0x12), syn_state::open},
        {"RST-ACK", answer(target, 502, c.source_port, c.sequence + 1, 0x14), syn_state::closed},
        {"IPv4 options", answer(target, 502, c.source_port, c.sequence + 1, 0x12, 6),
         syn_state::open},
        {"ack is the sequence", answer(target, 502, c.source_port, c.sequence, 0x12), {}},
        {"ack off by two", answer(target, 502, c.source_port, c.sequence + 2, 0x12), {}},
        {"other source port", answer(target, 503, c.source_port, c.sequence + 1, 0x12), {}},
        {"other destination port", answer(target, 502, wrong_port, c.sequence + 1, 0x12), {}},
        {"other host", answer(target + 1, 502, c.source_port, c.sequence + 1, 0x12), {}},
        {"RST without ACK", answer(target, 502, c.source_port, c.sequence + 1, 0x04), {}},
        {"our own SYN", answer(target, 502, c.source_port, c.sequence + 1, 0x02), {}},
        {"bare ACK", answer(target, 502, c.source_port, c.sequence + 1, 0x10), {}},
    };
    for (const auto& r : rows) {
        const auto got = parse_syn_answer(secret, r.packet.data(), r.packet.size());
        ASSERT_EQ(got.has_value(), r.expected.has_value()) << r.name;
        if (got) {
            EXPECT_EQ(got->state, *r.expected) << r.name;
            EXPECT_EQ(got->target, t) << r.name;
        }
    }
    // Another run's secret does not accept this run's answers.
    const auto p = answer(target, 502, c.source_port, c.sequence + 1, 0x12);
    EXPECT_FALSE(parse_syn_answer(syn_secret{8, 9}, p.data(), p.size()));
}

TEST(SynAnswerTest, ShortOrForeignPacketsAreNothing) {
    const syn_secret secret{7, 9};
    const auto c = syn_cookie_for(secret, {target, 502});
    const auto good = answer(target, 502, c.source_port, c.sequence + 1, 0x12);
    for (std::size_t n = 0; n < good.size(); ++n) {
        EXPECT_FALSE(parse_syn_answer(secret, good.data(), n)) << n << " bytes";
    }
    auto udp = good;
    udp[9] = 17;
    EXPECT_FALSE(parse_syn_answer(secret, udp.data(), udp.size()));
    auto v6 = good;
    v6[0] = 0x65;
    EXPECT_FALSE(parse_syn_answer(secret, v6.data(), v6.size()));
    auto short_ihl = good;
    short_ihl[0] = 0x44;
    EXPECT_FALSE(parse_syn_answer(secret, short_ihl.data(), short_ihl.size()));
}

TEST(TokenBucketTest, PacesToTheRateAfterTheBurst) {
    using namespace std::chrono_literals;
    const auto t0 = token_bucket::clock::time_point{} + 1h;
    token_bucket b(1000, 10, t0);  // one token per millisecond, ten at most
    EXPECT_EQ(b.take(100, t0), 10u) << "starts full";
    EXPECT_EQ(b.take(1, t0), 0u);
    EXPECT_EQ(b.wait(t0), 1ms);
    EXPECT_EQ(b.take(100, t0 + 3500us), 3u) << "whole tokens only";
    EXPECT_EQ(b.wait(t0 + 3500us), 500us);
    EXPECT_EQ(b.take(100, t0 + 4ms), 1u);
    // A long pause refills to the burst, not beyond.
    EXPECT_EQ(b.take(1000, t0 + 10s), 10u);
    // Over a second of steady asking, the count matches the rate.
    std::size_t taken = 0;
    for (auto t = t0 + 10s; t <= t0 + 11s; t += 100us) taken += b.take(1000, t);
    EXPECT_GE(taken, 999u);
    EXPECT_LE(taken, 1001u);
    EXPECT_EQ(b.take(1, t0 + 11s), 0u);
}

TEST(TokenBucketTest, ZeroRateAndBurstStillAdvance) {
    using namespace std::chrono_literals;
    const auto t0 = token_bucket::clock::time_point{} + 1h;
    token_bucket b(0, 0, t0);
    EXPECT_EQ(b.take(5, t0), 1u);
    EXPECT_EQ(b.take(5, t0 + 1s), 1u);
}

}  // namespace
}  // namespace tessul
