// DeviceMatch text form and derived fields over arbitrary address, response and info
// bytes (addresses and info come from sysfs names and attributes, device answers and
// peer addresses). Fields: a head byte (transport, response present), address,
// response, then info key, value, key, value... separated by FF 00.
#include "tessul/core/device_match.hpp"
#include "fuzz_check.hpp"
#include "tessul/core/bus_params.hpp"

using namespace tessul;

namespace {

// Undoes the escaping of append_quoted (the text between the quotes).
std::u32string unescape(std::string_view q) {
    std::u32string out;
    char32_t cp;
    for (std::size_t i = 0; i < q.size();) {
        if (q[i] == '\\') {
            FUZZ_CHECK(i + 1 < q.size());
            const char e = q[i + 1];
            i += 2;
            switch (e) {
                case '\\': out.push_back('\\'); continue;
                case '"': out.push_back('"'); continue;
                case 't': out.push_back('\t'); continue;
                case 'r': out.push_back('\r'); continue;
                case 'n': out.push_back('\n'); continue;
                case '0': out.push_back(0); continue;
                case 'u': break;
                default: FUZZ_CHECK(false);
            }
            FUZZ_CHECK(i < q.size() && q[i] == '{');
            const auto close = q.find('}', i);
            FUZZ_CHECK(close != std::string_view::npos && close > i + 1 && close - i - 1 <= 6);
            const std::string hex(q.substr(i + 1, close - i - 1));
            FUZZ_CHECK(hex.find_first_not_of("0123456789abcdef") == std::string::npos);
            FUZZ_CHECK(hex.size() == 1 || hex[0] != '0');
            out.push_back(static_cast<char32_t>(std::stoul(hex, nullptr, 16)));
            i = close + 1;
            continue;
        }
        FUZZ_CHECK(q[i] != '"');
        const std::size_t n = fuzz::utf8_sequence(q, i, cp);
        FUZZ_CHECK(n != 0);  // the output is well-formed UTF-8
        // Shown as it is: never a control character or a separator.
        FUZZ_CHECK(cp >= 0x20 && !(cp >= 0x7f && cp <= 0x9f) && cp != 0x2028 && cp != 0x2029);
        out.push_back(cp);
        i += n;
    }
    return out;
}

void check_quoted(std::string_view text) {
    std::string out;
    append_quoted(out, text);
    FUZZ_CHECK(out.size() >= 2 && out.front() == '"' && out.back() == '"');
    FUZZ_CHECK(unescape(std::string_view(out).substr(1, out.size() - 2)) ==
               fuzz::decode_lossy(text));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const auto fields = fuzz::split_fields(fuzz::as_text(data + 1, size - 1), 16);
    device_match m;
    m.kind = static_cast<transport>(data[0] % 3);
    m.address = std::string(fields[0]);
    if (data[0] & 0x80) {
        const std::string_view r = fields.size() > 1 ? fields[1] : std::string_view();
        m.response = byte_string(r.begin(), r.end());
    }
    for (std::size_t i = 2; i + 1 < fields.size(); i += 2) {
        m.info.insert_or_assign(std::string(fields[i]), std::string(fields[i + 1]));
    }

    for (const auto& f : fields) check_quoted(f);
    const std::string repr = match_repr(m);
    FUZZ_CHECK(repr.starts_with("DeviceMatch(transport=") && repr.ends_with("})"));
    FUZZ_CHECK(fuzz::valid_utf8(repr));

    const device_match copy = m;
    FUZZ_CHECK(match_hash(copy) == match_hash(m) && match_hash(m) != -1);
    FUZZ_CHECK(!address_less(m, copy) && !address_less(copy, m));

    // Derived fields: present only for their transport, and consistent with the text.
    const auto port = tcp_port(m);
    const auto host = tcp_host(m);
    FUZZ_CHECK(port.has_value() <= host.has_value());
    if (host) FUZZ_CHECK(m.kind == transport::tcp && m.address.starts_with(*host));
    if (usb_vendor_id(m) || usb_product_id(m)) FUZZ_CHECK(m.kind == transport::usb);
    if (is_hid(m)) FUZZ_CHECK(m.kind == transport::usb);
    (void)baud_rate(m);
    for (const auto& [key, value] : bus_params(m)) {
        FUZZ_CHECK(!key.empty());
        if (const auto* s = std::get_if<std::string>(&value)) (void)s->size();
    }
    return 0;
}
