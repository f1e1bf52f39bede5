// Serial discovery settings.
#include "tessul/serial/config.hpp"

#include <limits>

namespace tessul::serial {

result<port_settings, std::string> build_port_settings(std::string port_name, std::uint32_t rate,
                                                       std::optional<std::uint8_t> data_bits,
                                                       const std::string* parity_text,
                                                       std::optional<std::uint8_t> stop_bits,
                                                       const std::string* flow_text) {
    port_settings s;
    s.port_name = std::move(port_name);
    s.rate = rate;
    const std::uint8_t bits = data_bits.value_or(8);
    if (bits < 5 || bits > 8)
        return failure{std::string("invalid data bits: must be 5, 6, 7, or 8")};
    s.data_bits = bits;

    const std::string_view p = parity_text ? std::string_view(*parity_text) : "none";
    if (p == "none") {
        s.parity = parity::none;
    } else if (p == "odd") {
        s.parity = parity::odd;
    } else if (p == "even") {
        s.parity = parity::even;
    } else {
        return failure{std::string("invalid parity: must be 'none', 'even', or 'odd'")};
    }

    const std::uint8_t stop = stop_bits.value_or(1);
    if (stop != 1 && stop != 2) return failure{std::string("invalid stop bits: must be 1 or 2")};
    s.stop_bits = stop;

    const std::string_view f = flow_text ? std::string_view(*flow_text) : "none";
    if (f == "none") {
        s.flow_control = flow_control::none;
    } else if (f == "software") {
        s.flow_control = flow_control::software;
    } else if (f == "hardware") {
        s.flow_control = flow_control::hardware;
    } else {
        return failure{
            std::string("invalid flow control: must be 'none', 'hardware', or 'software'")};
    }
    return s;
}

}  // namespace tessul::serial
