// Strict unsigned-integer reading.
#include "tessul/core/number.hpp"

namespace tessul {

std::string_view describe(parse_uint_error e) noexcept {
    switch (e) {
        case parse_uint_error::empty: return "cannot parse integer from empty string";
        case parse_uint_error::invalid_digit: return "invalid digit found in string";
        case parse_uint_error::overflow: return "number too large to fit in target type";
    }
    return "invalid digit found in string";
}

result<std::uint64_t, parse_uint_error> parse_uint(std::string_view text, unsigned base,
                                                   std::uint64_t max) noexcept {
    if (text.empty()) return failure{parse_uint_error::empty};
    if (text.front() == '+') {
        text.remove_prefix(1);
        if (text.empty()) return failure{parse_uint_error::invalid_digit};
    }
    std::uint64_t value = 0;
    for (char c : text) {
        unsigned digit;
        if (c >= '0' && c <= '9') {
            digit = static_cast<unsigned>(c - '0');
        } else if (c >= 'a' && c <= 'z') {
            digit = static_cast<unsigned>(c - 'a') + 10;
        } else if (c >= 'A' && c <= 'Z') {
            digit = static_cast<unsigned>(c - 'A') + 10;
        } else {
            return failure{parse_uint_error::invalid_digit};
        }
        if (digit >= base) return failure{parse_uint_error::invalid_digit};
        // Digits are checked one at a time, so "99…9x" reports the overflow first.
        if (digit > max || value > (max - digit) / base) return failure{parse_uint_error::overflow};
        value = value * base + digit;
    }
    return value;
}

}  // namespace tessul
