// Strict unsigned-integer reading shared by properties, bus parameters and the
// environment: an optional single "+", then digits of the base and nothing else.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

#include "tessul/core/result.hpp"

namespace tessul {

enum class parse_uint_error { empty, invalid_digit, overflow };

// "cannot parse integer from empty string", "invalid digit found in string",
// "number too large to fit in target type".
std::string_view describe(parse_uint_error e) noexcept;

// Reads text as an unsigned number no larger than max. base is 10 or 16; hexadecimal
// digits may be either case. An empty text (or a lone "+") is an error.
result<std::uint64_t, parse_uint_error> parse_uint(std::string_view text, unsigned base,
                                                   std::uint64_t max) noexcept;

template <class T>
std::optional<T> read_uint(std::string_view text, unsigned base = 10) noexcept {
    auto r = parse_uint(text, base, std::numeric_limits<T>::max());
    if (!r) return std::nullopt;
    return static_cast<T>(*r);
}

}  // namespace tessul
