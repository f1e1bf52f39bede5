// Datagrams read from the raw ICMP socket: the first two input bytes are the
// identifier the sweep sent with, the rest is the datagram.
#include "fuzz_check.hpp"
#include "tessul/platform/icmp.hpp"

using namespace tessul;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const auto identifier = static_cast<std::uint16_t>((data[0] << 8) | data[1]);
    const std::uint8_t* dgram = data + 2;
    const std::size_t n = size - 2;
    // The receive buffer holds 28 bytes; a longer datagram arrives truncated to it.
    const std::size_t received = n < 28 ? n : 28;
    auto source = parse_echo_reply(n == 0 ? nullptr : dgram, received, identifier);
    const bool expected = received >= 28 && dgram[20] == 0 && dgram[12] != 127 &&
                          ((dgram[24] << 8) | dgram[25]) == identifier;
    FUZZ_CHECK(source.has_value() == expected);
    if (source) {
        FUZZ_CHECK(*source == ((std::uint32_t{dgram[12]} << 24) | (std::uint32_t{dgram[13]} << 16) |
                               (std::uint32_t{dgram[14]} << 8) | dgram[15]));
    }
    // The request we would send carries a correct checksum.
    const auto request = icmp_echo_request(identifier, static_cast<std::uint16_t>(n));
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i < request.size(); i += 2) sum += (request[i] << 8) | request[i + 1];
    while (sum > 0xffff) sum = (sum & 0xffff) + (sum >> 16);
    FUZZ_CHECK(sum == 0xffff);
    FUZZ_CHECK(request[0] == 8 && request[1] == 0);
    return 0;
}
