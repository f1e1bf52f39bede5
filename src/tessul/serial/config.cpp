// Serial discovery settings.
#include "tessul/serial/config.hpp"

#include <string_view>

namespace tessul::serial {

checked<std::uint8_t> read_data_bits(std::optional<std::uint8_t> given) {
    const std::uint8_t bits = given.value_or(8);
    if (bits < 5 || bits > 8) {
        return failure{std::string("invalid data bits: must be 5, 6, 7, or 8")};
    }
    return bits;
}

checked<parity> read_parity(const std::string* given) {
    const std::string_view p = given ? std::string_view(*given) : "none";
    if (p == "none") return parity::none;
    if (p == "odd") return parity::odd;
    if (p == "even") return parity::even;
    return failure{std::string("invalid parity: must be 'none', 'even', or 'odd'")};
}

checked<std::uint8_t> read_stop_bits(std::optional<std::uint8_t> given) {
    const std::uint8_t stop = given.value_or(1);
    if (stop != 1 && stop != 2) return failure{std::string("invalid stop bits: must be 1 or 2")};
    return stop;
}

checked<flow_control> read_flow_control(const std::string* given) {
    const std::string_view f = given ? std::string_view(*given) : "none";
    if (f == "none") return flow_control::none;
    if (f == "software") return flow_control::software;
    if (f == "hardware") return flow_control::hardware;
    return failure{std::string("invalid flow control: must be 'none', 'hardware', or 'software'")};
}

result<port_settings, std::string> line_settings::for_port(std::string port_name,
                                                           std::uint32_t rate) const {
    if (!data_bits) return failure{data_bits.error()};
    if (!parity) return failure{parity.error()};
    if (!stop_bits) return failure{stop_bits.error()};
    if (!flow_control) return failure{flow_control.error()};
    port_settings s;
    s.port_name = std::move(port_name);
    s.rate = rate;
    s.data_bits = *data_bits;
    s.parity = *parity;
    s.stop_bits = *stop_bits;
    s.flow_control = *flow_control;
    return s;
}

result<port_settings, std::string> build_port_settings(std::string port_name, std::uint32_t rate,
                                                       std::optional<std::uint8_t> data_bits,
                                                       const std::string* parity_text,
                                                       std::optional<std::uint8_t> stop_bits,
                                                       const std::string* flow_text) {
    const line_settings line{read_data_bits(data_bits), read_parity(parity_text),
                             read_stop_bits(stop_bits), read_flow_control(flow_text)};
    return line.for_port(std::move(port_name), rate);
}

}  // namespace tessul::serial
