// What a serial device answers, as the probe reads it: the answer arrives in reads of
// up to 64 bytes and reading stops once it ends with the terminator; then the filter
// test and the match built from it. Fields (FF 00 between them): settings (rate 4
// bytes, flags, data bits), port name, answer, filter, terminator. The port name also
// goes through the /sys/class/tty name test.
#include <algorithm>

#include "fuzz_check.hpp"
#include "tessul/core/bus_params.hpp"
#include "tessul/platform/linux/serial_parse.hpp"
#include "tessul/serial/probe.hpp"

using namespace tessul;

namespace {

byte_string bytes(std::string_view s) { return byte_string(s.begin(), s.end()); }

bool ends_with(const byte_string& a, const byte_string& t) {
    return std::string_view(reinterpret_cast<const char*>(a.data()), a.size())
        .ends_with(std::string_view(reinterpret_cast<const char*>(t.data()), t.size()));
}

std::optional<bus_param_value> param(const bus_params_list& l, std::string_view key) {
    for (const auto& [k, v] : l) {
        if (k == key) return v;
    }
    return std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto fields = fuzz::split_fields(fuzz::as_text(data, size), 5);
    if (fields.size() < 3 || fields[0].size() < 6) return 0;
    const auto* head = reinterpret_cast<const std::uint8_t*>(fields[0].data());
    const std::uint32_t rate = (std::uint32_t{head[0]} << 24) | (std::uint32_t{head[1]} << 16) |
                               (std::uint32_t{head[2]} << 8) | head[3];
    const std::uint8_t flags = head[4], bits = head[5];
    const std::string port(fields[1]);
    const byte_string stream = bytes(fields[2]);
    const std::optional<byte_string> filter =
        (flags & 1) && fields.size() > 3 ? std::optional(bytes(fields[3])) : std::nullopt;
    const std::optional<byte_string> terminator =
        (flags & 2) && fields.size() > 4 ? std::optional(bytes(fields[4])) : std::nullopt;

    // Reading in 64-byte chunks, stopping at the terminator.
    byte_string answer;
    for (std::size_t at = 0; at < stream.size(); at += serial::read_chunk) {
        const std::size_t n = std::min(serial::read_chunk, stream.size() - at);
        answer.insert(answer.end(), stream.begin() + static_cast<std::ptrdiff_t>(at),
                      stream.begin() + static_cast<std::ptrdiff_t>(at + n));
        if (!terminator) continue;
        const bool ends = serial::answer_ends_with(answer, *terminator);
        FUZZ_CHECK(ends == ends_with(answer, *terminator));
        if (ends) break;
    }

    const bool passes = serial::answer_passes(answer, filter ? &*filter : nullptr);
    const bool expected =
        !answer.empty() && (!filter || std::search(answer.begin(), answer.end(), filter->begin(),
                                                   filter->end()) != answer.end());
    FUZZ_CHECK(passes == expected);
    if (!passes) return 0;

    static const std::string parities[] = {"none", "odd", "even", "mark"};
    static const std::string flows[] = {"none", "software", "hardware"};
    std::optional<std::uint8_t> data_bits, stop_bits;
    if (flags & 4) data_bits = static_cast<std::uint8_t>(bits & 0x0f);
    if (flags & 64) stop_bits = static_cast<std::uint8_t>(bits >> 4);
    const std::string* parity = (flags & 8) ? &parities[(flags >> 4) & 3] : nullptr;
    const std::string* flow = (flags & 128) ? &flows[(flags >> 5) % 3] : nullptr;
    const auto settings =
        serial::build_port_settings(port, rate, data_bits, parity, stop_bits, flow);
    if (!settings) return 0;
    const device_match m = serial::make_match(*settings, rate, answer);
    FUZZ_CHECK(m.kind == transport::serial && m.address == port && m.response == answer);
    FUZZ_CHECK(baud_rate(m) == rate);
    const auto params = bus_params(m);
    FUZZ_CHECK(param(params, "port") == bus_param_value(port));
    FUZZ_CHECK(param(params, "baudrate") == bus_param_value(std::uint64_t{rate}));
    if (settings->data_bits != 8) {
        FUZZ_CHECK(param(params, "bytesize") ==
                   bus_param_value(std::uint64_t{settings->data_bits}));
    }
    FUZZ_CHECK(fuzz::valid_utf8(match_repr(m)));

    // A tty entry name: its node is below /dev, with each '!' read as '/'.
    const std::string node = device_node_of(port);
    FUZZ_CHECK(node.starts_with("/dev/") && node.size() == port.size() + 5);
    FUZZ_CHECK(node.find('!') == std::string::npos);
    // A `type` attribute: only a lone 0 (with white space around it) is a placeholder.
    if (is_unknown_uart_type(port)) {
        FUZZ_CHECK(port.find_first_not_of(" \t\n0") == std::string::npos);
        FUZZ_CHECK(std::count(port.begin(), port.end(), '0') == 1);
    }
    // A lock file's content: a pid is always positive.
    const std::string_view lock(reinterpret_cast<const char*>(answer.data()), answer.size());
    if (const auto pid = parse_lock_pid(lock)) FUZZ_CHECK(*pid > 0);
    return 0;
}
