// Keyword arguments for opening a found device.
#include "tessul/core/bus_params.hpp"

#include "tessul/core/number.hpp"

namespace tessul {
namespace {

template <class T>
void put_uint(bus_params_list& out, std::string_view key, std::optional<T> v) {
    if (v) out.emplace_back(key, static_cast<std::uint64_t>(*v));
}

const std::string* find_info(const device_match& m, std::string_view key) {
    auto it = m.info.find(key);
    return it == m.info.end() ? nullptr : &it->second;
}

std::optional<std::uint8_t> info_u8(const device_match& m, std::string_view key) {
    const auto* v = find_info(m, key);
    return v ? read_uint<std::uint8_t>(*v) : std::nullopt;
}

}  // namespace

bus_params_list bus_params(const device_match& m) {
    bus_params_list out;
    switch (m.kind) {
        case transport::serial: {
            out.emplace_back("port", m.address);
            put_uint(out, "baudrate", baud_rate(m));
            put_uint(out, "bytesize", info_u8(m, "data_bits"));
            if (const auto* p = find_info(m, "parity")) {
                out.emplace_back("parity", std::string(*p == "odd"    ? "O"
                                                       : *p == "even" ? "E"
                                                                      : "N"));
            }
            put_uint(out, "stopbits", info_u8(m, "stop_bits"));
            break;
        }
        case transport::usb:
            put_uint(out, "vendor", usb_vendor_id(m));
            put_uint(out, "product", usb_product_id(m));
            if (const auto* s = find_info(m, "serial_number"))
                out.emplace_back("serial_number", *s);
            break;
        case transport::tcp:
            if (auto host = tcp_host(m)) out.emplace_back("host", std::string(*host));
            put_uint(out, "port", tcp_port(m));
            break;
    }
    return out;
}

}  // namespace tessul
