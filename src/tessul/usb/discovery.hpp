// USB discovery: the filters, the match built for a device, and the enumeration.
#pragma once

#include <asio/awaitable.hpp>
#include <optional>
#include <string>

#include "tessul/core/device_match.hpp"
#include "tessul/core/run.hpp"
#include "tessul/platform/usb.hpp"

namespace tessul::usb {

// The per-run copy of the six filters; an absent filter always holds.
struct usb_filter {
    std::optional<std::uint16_t> vid, pid;
    std::optional<std::string> manufacturer, product_string, serial_number;
    std::optional<std::uint8_t> device_class;
};

// Vendor id, product id, manufacturer, product, serial number, class, in that order;
// text filters are byte-exact substring tests that a missing string always fails.
bool usb_filter_accepts(const usb_filter& f, const usb_device_info& d) noexcept;

// Address "0xvvvv:0xpppp[:serial]"; info vendor_id, product_id, device_class and the
// strings the device reports.
device_match usb_match_from_device(const usb_device_info& d);

using usb_lister = result<std::vector<usb_device_info>, std::string> (*)();

// The matching devices in list order, or the list's failure (the USB kind).
run_outcome enumerate_usb_devices(const usb_filter& f, usb_lister list = list_usb_devices);

// The enumeration as a run's source. Coroutines are defined in the core only, which
// keeps the binding code free of Asio's coroutine machinery.
asio::awaitable<run_outcome> usb_enumeration(usb_filter f, run_context ctx);

}  // namespace tessul::usb
