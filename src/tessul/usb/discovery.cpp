// USB discovery: filters, matches and enumeration.
#include "tessul/usb/discovery.hpp"

#include <cstdio>

namespace tessul::usb {
namespace {

bool text_accepts(const std::optional<std::string>& filter,
                  const std::optional<std::string>& value) {
    if (!filter) return true;
    return value && value->find(*filter) != std::string::npos;
}

std::string hex16(std::uint16_t v) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%04x", v);
    return text;
}

}  // namespace

bool usb_filter_accepts(const usb_filter& f, const usb_device_info& d) noexcept {
    if (f.vid && *f.vid != d.vendor_id) return false;
    if (f.pid && *f.pid != d.product_id) return false;
    if (!text_accepts(f.manufacturer, d.manufacturer)) return false;
    if (!text_accepts(f.product_string, d.product)) return false;
    if (!text_accepts(f.serial_number, d.serial_number)) return false;
    return !f.device_class || *f.device_class == d.device_class;
}

device_match usb_match_from_device(const usb_device_info& d) {
    device_match m;
    m.kind = transport::usb;
    const std::string vid = hex16(d.vendor_id), pid = hex16(d.product_id);
    m.address = vid + ":" + pid;
    if (d.serial_number) m.address += ":" + *d.serial_number;
    m.info.emplace("vendor_id", vid);
    m.info.emplace("product_id", pid);
    m.info.emplace("device_class", std::to_string(d.device_class));
    if (d.manufacturer) m.info.emplace("manufacturer", *d.manufacturer);
    if (d.product) m.info.emplace("product", *d.product);
    if (d.serial_number) m.info.emplace("serial_number", *d.serial_number);
    return m;
}

run_outcome enumerate_usb_devices(const usb_filter& f, usb_lister list) {
    run_outcome out;
    auto devices = list();
    if (!devices) {
        out.error = tessul_error::usb(std::move(devices.error()));
        return out;
    }
    for (const auto& d : *devices) {
        if (usb_filter_accepts(f, d)) out.matches.push_back(usb_match_from_device(d));
    }
    return out;
}

asio::awaitable<run_outcome> usb_enumeration(usb_filter f, run_context) {
    co_return enumerate_usb_devices(f);
}

}  // namespace tessul::usb
