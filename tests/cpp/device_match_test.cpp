/*
 * Checks how device matches are read and shown: strict unsigned parsing, the fields derived from a
 * match's address and info, its debug text, its hash, and the bus parameters built from it. The
 * parsing cases come first because the same strictness reappears in the later tests, as with a
 * leading plus in a port or a port above its range. Matches are mostly built through one small
 * helper, and the tests share no state, so they can run in any order. Wide input ranges are
 * covered by tables whose loops print or embed the row's text on failure.
 */
#include "tessul/core/device_match.hpp"

#include <gtest/gtest.h>

#include "tessul/core/bus_params.hpp"
#include "tessul/core/number.hpp"

namespace tessul {
namespace {

// Leaves the response absent (std::nullopt), which is distinct from present but empty; tests that
// need a response assign it afterwards.
device_match make(transport t, std::string address, info_map info = {}) {
    return device_match{t, std::move(address), std::nullopt, std::move(info)};
}

TEST(NumberTest, StrictUnsignedReading) {
    struct row {
        std::string_view text;
        unsigned base;
        std::uint64_t max;
        std::optional<std::uint64_t> value;
        std::optional<parse_uint_error> error;
    };
    // Each row sets either a value or an error, never both. Digits are judged left to right, so
    // "99999999999999999999x" reports overflow before the x is reached, and "2+" with a limit of 0
    // overflows on the 2.
    const row rows[] = {
        {"9600", 10, 0xffffffff, 9600, {}},
        {"+4", 10, ~0ull, 4, {}},
        {"", 10, ~0ull, {}, parse_uint_error::empty},
        {"+", 10, ~0ull, {}, parse_uint_error::invalid_digit},
        {" 4", 10, ~0ull, {}, parse_uint_error::invalid_digit},
        {"4x", 10, ~0ull, {}, parse_uint_error::invalid_digit},
        {"-1", 10, ~0ull, {}, parse_uint_error::invalid_digit},
        {"++1", 10, ~0ull, {}, parse_uint_error::invalid_digit},
        {"4294967296", 10, 0xffffffff, {}, parse_uint_error::overflow},
        {"18446744073709551615", 10, ~0ull, 18446744073709551615ull, {}},
        {"18446744073709551616", 10, ~0ull, {}, parse_uint_error::overflow},
        {"99999999999999999999x", 10, ~0ull, {}, parse_uint_error::overflow},
        {"303A", 16, 0xffff, 0x303a, {}},
        {"ffff", 16, 0xffff, 0xffff, {}},
        {"10000", 16, 0xffff, {}, parse_uint_error::overflow},
        {"g", 16, 0xffff, {}, parse_uint_error::invalid_digit},
        // A single digit above a small limit overflows (found by fuzzing: the limit
        // minus the digit wrapped around and let any value through).
        {"5", 10, 3, {}, parse_uint_error::overflow},
        {"2+", 10, 0, {}, parse_uint_error::overflow},
        {"f", 16, 9, {}, parse_uint_error::overflow},
        {"3", 10, 3, 3, {}},
    };
    for (const auto& r : rows) {
        auto got = parse_uint(r.text, r.base, r.max);
        // The value decides which branch runs, so a row without one must carry an error, or the
        // dereference below would be undefined.
        if (r.value) {
            // ASSERT leaves the whole test on failure, which keeps the next line from
            // dereferencing a failed result but also skips the remaining rows.
            ASSERT_TRUE(got.ok()) << r.text;
            EXPECT_EQ(*got, *r.value) << r.text;
        } else {
            ASSERT_FALSE(got.ok()) << r.text;
            EXPECT_EQ(got.error(), *r.error) << r.text;
        }
    }
}

TEST(DeviceMatchTest, DerivedFields) {
    EXPECT_EQ(tcp_host(make(transport::tcp, "[fe80::1]:80")), "[fe80::1]");
    EXPECT_EQ(tcp_port(make(transport::tcp, "h:+80")), 80);
    // 70000 does not fit in 16 bits (maximum 65535), so the port is absent rather than wrapped to
    // 4464.
    EXPECT_EQ(tcp_port(make(transport::tcp, "10.0.0.5:70000")), std::nullopt);
    EXPECT_EQ(tcp_host(make(transport::usb, "10.0.0.5:1")), std::nullopt);
    // A repeated lowercase 0x prefix is stripped, while the uppercase 0X on the next line is not
    // and makes the id unreadable.
    EXPECT_EQ(usb_vendor_id(make(transport::usb, "0x0x303a:1")), 0x303a);
    EXPECT_EQ(usb_vendor_id(make(transport::usb, "0X303A:1")), std::nullopt);
    EXPECT_EQ(usb_product_id(make(transport::usb, "303A:1001:extra")), 0x1001);
    // The class is compared as a number, so "+003" counts as 3; trailing text or a transport other
    // than usb makes the answer false.
    EXPECT_TRUE(is_hid(make(transport::usb, "a:b", {{"device_class", "+003"}})));
    EXPECT_FALSE(is_hid(make(transport::usb, "a:b", {{"device_class", "03x"}})));
    EXPECT_FALSE(is_hid(make(transport::tcp, "a:b", {{"device_class", "3"}})));
}

TEST(DeviceMatchTest, ReprEscapesLikeDebugText) {
    // U+00E9 is expected to pass through raw, but the line separator U+2028 is escaped.
    device_match m{
        transport::tcp, "a\"b\\c\td\x01' \xc3\xa9\xe2\x80\xa8", byte_string{}, {{"k", "v\n"}}};
    EXPECT_EQ(match_repr(m),
              "DeviceMatch(transport=Tcp, address=\"a\\\"b\\\\c\\td\\u{1}' \xc3\xa9\\u{2028}\", "
              "response=Some([]), info={\"k\": \"v\\n\"})");
    m.response = byte_string{0, 255};
    m.info.clear();
    // The explicit length of 3 keeps the embedded NUL; without it the string would end after x.
    m.address = std::string("x\0y", 3);
    EXPECT_EQ(match_repr(m),
              "DeviceMatch(transport=Tcp, address=\"x\\0y\", response=Some([0, 255]), info={})");
}

// Text that is not well-formed UTF-8 (sysfs strings, port names) is shown one
// U+FFFD escape per bad byte, so the repr itself is always well-formed UTF-8 (found by
// fuzzing: overlong forms were copied through raw, surrogates escaped as code points).
TEST(DeviceMatchTest, ReprShowsMalformedUtf8ByteByByte) {
    // The first literal is split before the a because a hex escape takes every hex digit that
    // follows, so \x87a would be read as one escape.
    const struct {
        std::string address;
        std::string shown;
    } rows[] = {
        {"\xc0\x87"
         "a",
         "\\u{fffd}\\u{fffd}a"},                                       // overlong BEL
        {"\xc0\xaf", "\\u{fffd}\\u{fffd}"},                            // overlong "/"
        {"\xe0\x80\x80", "\\u{fffd}\\u{fffd}\\u{fffd}"},               // overlong NUL
        {"\xed\xa0\x80", "\\u{fffd}\\u{fffd}\\u{fffd}"},               // a surrogate
        {"\xf4\x90\x80\x80", "\\u{fffd}\\u{fffd}\\u{fffd}\\u{fffd}"},  // past U+10FFFF
        {"\xe2\x82", "\\u{fffd}\\u{fffd}"},                            // truncated
        {"\xef\xbf\xbd", "\xef\xbf\xbd"},                              // a real U+FFFD stays
        {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},                      // and so does U+1F600
    };
    for (const auto& r : rows) {
        EXPECT_EQ(
            match_repr(make(transport::usb, r.address)),
            "DeviceMatch(transport=Usb, address=\"" + r.shown + "\", response=None, info={})");
    }
}

TEST(DeviceMatchTest, HashIgnoresInfoAndSeparatesAbsentFromEmpty) {
    auto a = make(transport::serial, "COM1", {{"x", "1"}});
    auto b = make(transport::serial, "COM1", {{"x", "2"}});
    EXPECT_EQ(match_hash(a), match_hash(b));
    // Differing info left the hashes equal above, so only the response, now empty instead of
    // absent, can separate them here.
    b.response = byte_string{};
    EXPECT_NE(match_hash(a), match_hash(b));
    EXPECT_NE(a, b);
}

TEST(BusParamsTest, KeysInOrderAndOnlyWhenReadable) {
    auto serial =
        bus_params(make(transport::serial, "COM7",
                        {{"baud_rate", "115200"}, {"parity", "even"}, {"data_bits", "x"}}));
    // The unreadable data_bits "x" is dropped without affecting the other keys, leaving three
    // entries; the size is asserted first so the indexing below stays in bounds.
    ASSERT_EQ(serial.size(), 3u);
    EXPECT_EQ(serial[0].first, "port");
    EXPECT_EQ(std::get<std::string>(serial[0].second), "COM7");
    EXPECT_EQ(serial[1].first, "baudrate");
    // std::get throws if the variant holds another type, so this also checks that the rate is
    // stored as a number, not as text.
    EXPECT_EQ(std::get<std::uint64_t>(serial[1].second), 115200u);
    EXPECT_EQ(serial[2].first, "parity");
    EXPECT_EQ(std::get<std::string>(serial[2].second), "E");

    auto usb = bus_params(make(transport::usb, "0x303a:0x1001:XYZ", {{"serial_number", "XYZ"}}));
    ASSERT_EQ(usb.size(), 3u);
    // Ids written in hex come out as plain integers: 0x303a is 12346 and 0x1001 is 4097.
    EXPECT_EQ(std::get<std::uint64_t>(usb[0].second), 12346u);
    EXPECT_EQ(std::get<std::uint64_t>(usb[1].second), 4097u);

    // A tcp address with no port yields no parameters at all, not a host on its own.
    EXPECT_TRUE(bus_params(make(transport::tcp, "192.168.1.20")).empty());
}

}  // namespace
}  // namespace tessul
