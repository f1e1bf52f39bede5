// Shared helpers of the fuzz targets: invariant checks, field splitting and a
// reference UTF-8 decoder written from the Unicode table of well-formed sequences.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

// An invariant of the code under test; a failure aborts, which libFuzzer reports as
// a crash with the input saved.
#define FUZZ_CHECK(cond)                                                                       \
    do {                                                                                       \
        if (!(cond)) {                                                                         \
            std::fprintf(stderr, "invariant failed: %s (%s:%d)\n", #cond, __FILE__, __LINE__); \
            std::abort();                                                                      \
        }                                                                                      \
    } while (0)

namespace fuzz {

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// Splits the input at every occurrence of the two bytes FF 00 (never valid UTF-8, so
// text fields keep every other byte, NUL and FF included). At most `max_fields`
// fields; the last one takes the rest.
inline std::vector<std::string_view> split_fields(std::string_view in, std::size_t max_fields) {
    static constexpr std::string_view sep("\xff\x00", 2);
    std::vector<std::string_view> out;
    while (out.size() + 1 < max_fields) {
        const auto at = in.find(sep);
        if (at == std::string_view::npos) break;
        out.push_back(in.substr(0, at));
        in.remove_prefix(at + sep.size());
    }
    out.push_back(in);
    return out;
}

// Length of the well-formed UTF-8 sequence starting at s[i] (its code point in cp),
// or 0 when none starts there (Unicode Table 3-7).
inline std::size_t utf8_sequence(std::string_view s, std::size_t i, char32_t& cp) {
    auto b = [&](std::size_t k) -> int {
        return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : -1;
    };
    auto in = [](int v, int lo, int hi) { return v >= lo && v <= hi; };
    const int b0 = b(0);
    if (b0 < 0x80) {
        cp = static_cast<char32_t>(b0);
        return 1;
    }
    if (in(b0, 0xc2, 0xdf)) {
        if (!in(b(1), 0x80, 0xbf)) return 0;
        cp = static_cast<char32_t>(((b0 & 0x1f) << 6) | (b(1) & 0x3f));
        return 2;
    }
    if (in(b0, 0xe0, 0xef)) {
        const int lo = b0 == 0xe0 ? 0xa0 : 0x80, hi = b0 == 0xed ? 0x9f : 0xbf;
        if (!in(b(1), lo, hi) || !in(b(2), 0x80, 0xbf)) return 0;
        cp = static_cast<char32_t>(((b0 & 0x0f) << 12) | ((b(1) & 0x3f) << 6) | (b(2) & 0x3f));
        return 3;
    }
    if (in(b0, 0xf0, 0xf4)) {
        const int lo = b0 == 0xf0 ? 0x90 : 0x80, hi = b0 == 0xf4 ? 0x8f : 0xbf;
        if (!in(b(1), lo, hi) || !in(b(2), 0x80, 0xbf) || !in(b(3), 0x80, 0xbf)) return 0;
        cp = static_cast<char32_t>(((b0 & 0x07) << 18) | ((b(1) & 0x3f) << 12) |
                                   ((b(2) & 0x3f) << 6) | (b(3) & 0x3f));
        return 4;
    }
    return 0;
}

inline bool valid_utf8(std::string_view s) {
    char32_t cp;
    for (std::size_t i = 0; i < s.size();) {
        const std::size_t n = utf8_sequence(s, i, cp);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

// The code points of s, each byte that starts no well-formed sequence read as U+FFFD.
inline std::u32string decode_lossy(std::string_view s) {
    std::u32string out;
    char32_t cp;
    for (std::size_t i = 0; i < s.size();) {
        const std::size_t n = utf8_sequence(s, i, cp);
        if (n == 0) {
            out.push_back(0xfffd);
            ++i;
        } else {
            out.push_back(cp);
            i += n;
        }
    }
    return out;
}

}  // namespace fuzz
