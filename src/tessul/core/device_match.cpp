// DeviceMatch text form, hash and derived fields.
#include "tessul/core/device_match.hpp"

#include <cstdio>

#include "tessul/core/number.hpp"
#include "tessul/core/siphash.hpp"

namespace tessul {

std::string_view transport_name(transport t) noexcept {
    switch (t) {
        case transport::serial: return "Serial";
        case transport::usb: return "Usb";
        case transport::tcp: return "Tcp";
    }
    return "Serial";
}

std::int64_t match_hash(const device_match& m) noexcept {
    siphash13 h;
    h.write_u64_le(static_cast<std::uint64_t>(m.kind));
    h.write(m.address.data(), m.address.size());
    h.write_u8(0xff);
    h.write_u64_le(m.response ? 1 : 0);
    if (m.response) {
        h.write_u64_le(m.response->size());
        h.write(m.response->data(), m.response->size());
    }
    auto v = static_cast<std::int64_t>(h.finish());
    return v == -1 ? -2 : v;
}

namespace {

// Decodes one UTF-8 sequence at text[i]; malformed input (a bad lead or continuation
// byte, a truncated sequence, an overlong form, a surrogate or a value past U+10FFFF)
// reads as U+FFFD, one byte.
char32_t next_code_point(std::string_view text, std::size_t& i) noexcept {
    static constexpr char32_t shortest[] = {0, 0, 0x80, 0x800, 0x10000};
    const auto b0 = static_cast<unsigned char>(text[i]);
    std::size_t len = b0 < 0x80           ? 1
                      : (b0 >> 5) == 0x6  ? 2
                      : (b0 >> 4) == 0xe  ? 3
                      : (b0 >> 3) == 0x1e ? 4
                                          : 0;
    if (len == 0 || i + len > text.size()) {
        ++i;
        return 0xfffd;
    }
    char32_t cp = len == 1 ? b0 : b0 & (0x7f >> len);
    for (std::size_t k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(text[i + k]);
        if ((b & 0xc0) != 0x80) {
            ++i;
            return 0xfffd;
        }
        cp = (cp << 6) | (b & 0x3f);
    }
    if (cp < shortest[len] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) {
        ++i;
        return 0xfffd;
    }
    i += len;
    return cp;
}

// Control characters, format characters that render invisibly, line and paragraph
// separators and non-characters are shown as \u{…}; other characters stay as they are.
bool is_printable(char32_t c) noexcept {
    if (c < 0x20 || (c >= 0x7f && c <= 0x9f)) return false;
    if (c == 0xad || c == 0x61c || c == 0x180e) return false;
    if ((c >= 0x200b && c <= 0x200f) || (c >= 0x2028 && c <= 0x202e)) return false;
    if (c >= 0x2060 && c <= 0x206f) return false;
    if (c == 0xfeff || (c >= 0xfff9 && c <= 0xfffb)) return false;
    if ((c & 0xfffe) == 0xfffe || (c >= 0xfdd0 && c <= 0xfdef)) return false;
    if (c >= 0xd800 && c <= 0xdfff) return false;
    if (c >= 0xe0000 && c <= 0xe007f) return false;
    return c <= 0x10ffff;
}

}  // namespace

void append_quoted(std::string& out, std::string_view text) {
    out.push_back('"');
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t start = i;
        const char32_t c = next_code_point(text, i);
        switch (c) {
            case '\\': out += "\\\\"; continue;
            case '"': out += "\\\""; continue;
            case '\t': out += "\\t"; continue;
            case '\r': out += "\\r"; continue;
            case '\n': out += "\\n"; continue;
            case 0: out += "\\0"; continue;
            default: break;
        }
        if (is_printable(c) &&
            !(c == 0xfffd && i - start == 1 && static_cast<unsigned char>(text[start]) >= 0x80)) {
            out.append(text.substr(start, i - start));
        } else {
            char buf[16];
            std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
            out += buf;
        }
    }
    out.push_back('"');
}

std::string match_repr(const device_match& m) {
    std::string out = "DeviceMatch(transport=";
    out += transport_name(m.kind);
    out += ", address=";
    append_quoted(out, m.address);
    out += ", response=";
    if (!m.response) {
        out += "None";
    } else {
        out += "Some([";
        bool first = true;
        for (std::uint8_t b : *m.response) {
            if (!first) out += ", ";
            first = false;
            out += std::to_string(b);
        }
        out += "])";
    }
    out += ", info={";
    bool first = true;
    for (const auto& [k, v] : m.info) {
        if (!first) out += ", ";
        first = false;
        append_quoted(out, k);
        out += ": ";
        append_quoted(out, v);
    }
    out += "})";
    return out;
}

namespace {

std::optional<std::string_view> info_value(const device_match& m, std::string_view key) {
    auto it = m.info.find(key);
    if (it == m.info.end()) return std::nullopt;
    return std::string_view(it->second);
}

// Reads a USB id field: every leading "0x" (lower case only) is dropped, then hex.
std::optional<std::uint16_t> read_usb_id(std::string_view field) noexcept {
    while (field.starts_with("0x")) field.remove_prefix(2);
    return read_uint<std::uint16_t>(field, 16);
}

}  // namespace

std::optional<std::uint32_t> baud_rate(const device_match& m) noexcept {
    auto v = info_value(m, "baud_rate");
    if (!v) return std::nullopt;
    return read_uint<std::uint32_t>(*v);
}

std::optional<std::string_view> tcp_host(const device_match& m) noexcept {
    if (m.kind != transport::tcp) return std::nullopt;
    const auto colon = m.address.rfind(':');
    if (colon == std::string::npos) return std::nullopt;
    return std::string_view(m.address).substr(0, colon);
}

std::optional<std::uint16_t> tcp_port(const device_match& m) noexcept {
    if (m.kind != transport::tcp) return std::nullopt;
    const auto colon = m.address.rfind(':');
    if (colon == std::string::npos) return std::nullopt;
    return read_uint<std::uint16_t>(std::string_view(m.address).substr(colon + 1));
}

std::optional<std::uint16_t> usb_vendor_id(const device_match& m) noexcept {
    if (m.kind != transport::usb) return std::nullopt;
    const auto colon = m.address.find(':');
    if (colon == std::string::npos) return std::nullopt;
    return read_usb_id(std::string_view(m.address).substr(0, colon));
}

std::optional<std::uint16_t> usb_product_id(const device_match& m) noexcept {
    if (m.kind != transport::usb) return std::nullopt;
    const std::string_view a = m.address;
    const auto colon = a.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    auto rest = a.substr(colon + 1);
    return read_usb_id(rest.substr(0, rest.find(':')));
}

bool is_hid(const device_match& m) noexcept {
    if (m.kind != transport::usb || m.info.empty()) return false;
    auto v = info_value(m, "device_class");
    if (!v) return false;
    auto cls = read_uint<std::uint8_t>(*v);
    return cls && *cls == 3;
}

}  // namespace tessul
