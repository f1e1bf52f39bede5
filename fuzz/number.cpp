// The strict unsigned-number reading behind the DeviceMatch properties, bus
// parameters, sysfs ids and TESSUL_WORKER_THREADS. First byte: base and width; the
// rest is the text. Checked against a plain reading in 128-bit arithmetic.
#include "tessul/core/number.hpp"
#include "fuzz_check.hpp"

using namespace tessul;

namespace {

__extension__ typedef unsigned __int128 u128;

result<std::uint64_t, parse_uint_error> reference(std::string_view t, unsigned base,
                                                  std::uint64_t max) {
    if (t.empty()) return failure{parse_uint_error::empty};
    if (t.front() == '+') t.remove_prefix(1);
    if (t.empty()) return failure{parse_uint_error::invalid_digit};
    u128 v = 0;
    for (char c : t) {
        int d = -1;
        if (c >= '0' && c <= '9') d = c - '0';
        if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
        if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
        if (d < 0 || static_cast<unsigned>(d) >= base)
            return failure{parse_uint_error::invalid_digit};
        v = v * base + static_cast<unsigned>(d);
        if (v > max) return failure{parse_uint_error::overflow};
    }
    return static_cast<std::uint64_t>(v);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const unsigned base = (data[0] & 1) ? 16 : 10;
    static constexpr std::uint64_t widths[] = {0xff, 0xffff, 0xffffffffu, ~std::uint64_t{0},
                                               0,    1,      9,           1000};
    const std::uint64_t max = widths[(data[0] >> 1) & 7];
    const std::string_view text = fuzz::as_text(data + 1, size - 1);
    const auto got = parse_uint(text, base, max);
    const auto want = reference(text, base, max);
    FUZZ_CHECK(got.ok() == want.ok());
    if (got) {
        FUZZ_CHECK(*got == *want && *got <= max);
    } else {
        FUZZ_CHECK(got.error() == want.error());
        FUZZ_CHECK(!describe(got.error()).empty());
    }
    if (max == 0xffff) FUZZ_CHECK(read_uint<std::uint16_t>(text, base).has_value() == got.ok());
    return 0;
}
