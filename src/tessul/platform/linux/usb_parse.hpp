// Internal: the parsing half of the USB list and hot-plug watcher, pure functions over
// the bytes the kernel hands over (exposed for the fuzz targets and tests).
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "tessul/platform/usb.hpp"

namespace tessul {

// The fields of one kernel uevent message ("ACTION@DEVPATH\0KEY=VALUE\0..."), each
// empty when absent; every view points into the message.
struct uevent_fields {
    std::string_view action, devpath, subsystem, devtype;
};

// Reads `size` bytes of a message; a field runs to the next NUL or the end. A later
// occurrence of a key wins.
uevent_fields parse_uevent(const char* data, std::size_t size) noexcept;

// A sysfs attribute's text as read: the bytes without trailing line feeds and
// carriage returns.
std::string attribute_text(const char* data, std::size_t size);

// An attribute of a device directory by file name, as attribute_text gives it, or
// nothing when it cannot be read.
using attribute_reader = std::function<std::optional<std::string>(const char* name)>;

// The device whose directory is `syspath` from its attributes: nothing unless its
// uevent says DEVTYPE=usb_device and idVendor and idProduct read as 16-bit hex.
std::optional<usb_device_info> usb_device_from_attributes(const std::string& syspath,
                                                          const attribute_reader& read_attr);

}  // namespace tessul
