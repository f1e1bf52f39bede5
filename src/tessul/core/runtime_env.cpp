// Reading the runtime's two environment variables.
#include "tessul/core/runtime_env.hpp"

#include <algorithm>
#include <limits>

#include "tessul/core/number.hpp"

namespace tessul {

// Decodes each sequence to its code point and checks the value as well as the byte pattern; empty
// text is valid.
bool is_valid_utf8(std::string_view text) noexcept {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto b0 = static_cast<unsigned char>(text[i]);
        std::size_t len;
        char32_t min;
        if (b0 < 0x80) {
            ++i;
            continue;
        } else if ((b0 >> 5) == 0x6) {
            len = 2;
            min = 0x80;
        } else if ((b0 >> 4) == 0xe) {
            len = 3;
            min = 0x800;
        } else if ((b0 >> 3) == 0x1e) {
            len = 4;
            min = 0x10000;
        } else {
            return false;
        }
        // Must precede the loop below, which reads up to text[i + len - 1].
        if (i + len > text.size()) return false;
        // Keeps the lead byte's payload bits: the mask is 0x1f for len 2, 0x0f for 3, 0x07 for 4.
        char32_t cp = b0 & (0x7f >> len);
        for (std::size_t k = 1; k < len; ++k) {
            const auto b = static_cast<unsigned char>(text[i + k]);
            if ((b & 0xc0) != 0x80) return false;
            cp = (cp << 6) | (b & 0x3f);
        }
        // Refuses overlong forms (C0 80 decodes to 0, below min 0x80), surrogates and values past
        // U+10FFFF.
        if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
        i += len;
    }
    return true;
}

runtime_settings read_runtime_settings(const env_lookup& env, unsigned hardware_threads) {
    runtime_settings s;
    // 8 hardware threads give 2, 1 gives 1.
    const std::uint64_t fallback = hardware_threads == 0 ? 2 : std::min(hardware_threads, 2u);
    s.worker_threads = fallback;
    if (auto raw = env(worker_threads_var)) {
        auto parsed = parse_uint(*raw, 10, std::numeric_limits<std::uint64_t>::max());
        if (parsed) {
            // A parsed 0 replaces the fallback too, and runtime::build() then refuses it.
            s.worker_threads = *parsed;
        } else {
            // worker_threads keeps the fallback here, so a runtime can still be built.
            s.diagnostic = worker_count_diagnostic{*raw, std::string(describe(parsed.error()))};
        }
    }
    auto name = env(thread_name_var);
    // Only an unset variable gets the default; one set to empty text stays empty.
    s.thread_name = name ? std::move(*name) : std::string(default_thread_name);
    return s;
}

}  // namespace tessul
