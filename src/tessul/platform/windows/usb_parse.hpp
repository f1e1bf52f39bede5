// Internal: the parsing half of the Windows USB list and hot-plug watcher, pure
// functions over the identifier strings Plug and Play hands over (exposed for tests).
// Every identifier here is plain ASCII; the callers convert from UTF-16 first.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tessul/platform/usb.hpp"

namespace tessul {

struct usb_vid_pid {
    std::uint16_t vendor_id = 0;
    std::uint16_t product_id = 0;
};

// The vendor and product ids of a hardware id such as "USB\VID_0403&PID_6001&REV_0600"
// (root hubs write "VID8086&PID8C31", without the underscore). The tokens are found
// after the enumerator among the "&"-separated fields, compared without regard to case,
// each four hexadecimal digits; nothing when either is missing or malformed.
std::optional<usb_vid_pid> usb_ids_from_hardware_id(std::string_view id) noexcept;

// True for the identifier of one interface of a composite device
// ("USB\VID_046D&PID_C52B&MI_01"), which is not a device of its own.
bool usb_is_interface_id(std::string_view id) noexcept;

// The device class from a device's compatible ids: "USB\DevClass_EF&..." (what the hub
// writes for a composite device), else "USB\Class_02&...", else 0 for "USB\COMPOSITE";
// nothing when none of them is there. Two hexadecimal digits, any case. For a device
// of one interface whose descriptor leaves the class to it (class 0), the hub writes
// the interface's class into "USB\Class_..": only a stand-in for the descriptor.
std::optional<std::uint8_t> usb_class_from_compatible_ids(const std::vector<std::string>& ids);

// The serial number a device instance id carries in its last part
// ("USB\VID_0403&PID_6001\A50285BI" gives "A50285BI"); nothing when the system made
// that part up because the device reports no usable serial number ("5&2c6a2d3b&0&1":
// it holds "&"), or when the id has not three parts.
std::optional<std::string> usb_serial_from_instance_id(std::string_view instance_id);

// A device's `id`: its instance id in upper case. Instance ids compare without regard
// to case, and interface paths do not spell them as the device list does (Wine writes
// them in lower case), so that events and the list agree on one spelling.
std::string usb_device_key(std::string_view instance_id);

// The `id` of the device a device interface path names:
// "\\?\usb#vid_0403&pid_6001#a50285bi#{a5dcbf10-...}" gives
// "USB\VID_0403&PID_6001\A50285BI" (the path spells the instance id with "#" for "\";
// only the first two are separators, the last part may hold "#" of its own). Nothing
// when the path has not that shape.
std::optional<std::string> usb_device_key_from_interface_path(std::string_view path);

// What the device list reads of one device.
struct usb_device_properties {
    std::string instance_id;
    std::vector<std::string> hardware_ids, compatible_ids;
    std::optional<std::string> product;  // the product string the hub read from the device
    std::uint64_t arrival = 0;           // when the device last arrived (FILETIME), 0 unknown
    // The class in the device descriptor as the hub keeps it, when it could be asked.
    std::optional<std::uint8_t> descriptor_class;
};

// The list entry for a device, its serial number spelt as the instance id has it:
// nothing unless one of its hardware ids carries a vendor
// and a product id, or when it is an interface rather than a device. The class is the
// descriptor's where known, else the compatible ids'. The manufacturer is never given
// (the system keeps no copy of the device's manufacturer string).
std::optional<usb_device_info> usb_device_from_properties(const usb_device_properties& props);

}  // namespace tessul
