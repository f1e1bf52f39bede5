// The one result record of every discovery: transport, address, response and info,
// with its text form, hash, ordering and the fields derived from address and info.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessul {

enum class transport : std::uint8_t { serial = 0, usb = 1, tcp = 2 };

// "Serial", "Usb" or "Tcp".
std::string_view transport_name(transport t) noexcept;

using byte_string = std::vector<std::uint8_t>;
using shared_bytes = std::shared_ptr<const byte_string>;
using info_map = std::map<std::string, std::string, std::less<>>;

struct device_match {
    transport kind = transport::serial;
    std::string address;
    std::optional<byte_string> response;  // absent differs from empty
    info_map info;

    friend bool operator==(const device_match&, const device_match&) = default;
};

// Orders by address bytes alone; a proper prefix sorts first.
inline bool address_less(const device_match& a, const device_match& b) noexcept {
    return std::string_view(a.address) < std::string_view(b.address);
}

// SipHash-1-3 (zero keys) over: transport as u64 LE; address bytes; 0xFF; u64 LE
// presence of a response; if present its length as u64 LE and its bytes. The info map
// is not hashed. The 64-bit result is read as signed and -1 becomes -2.
std::int64_t match_hash(const device_match& m) noexcept;

// DeviceMatch(transport=Tcp, address="…", response=Some([1, 2]), info={"k": "v"}).
std::string match_repr(const device_match& m);

// Appends text quoted and escaped the way match_repr shows strings.
void append_quoted(std::string& out, std::string_view text);

// Fields derived from address and info; each is absent when its source is missing
// or does not read as a number under the strict rule of number.hpp.
std::optional<std::uint32_t> baud_rate(const device_match& m) noexcept;
std::optional<std::string_view> tcp_host(const device_match& m) noexcept;
std::optional<std::uint16_t> tcp_port(const device_match& m) noexcept;
std::optional<std::uint16_t> usb_vendor_id(const device_match& m) noexcept;
std::optional<std::uint16_t> usb_product_id(const device_match& m) noexcept;
bool is_hid(const device_match& m) noexcept;

}  // namespace tessul
