// The host's USB device list and hot-plug notifications.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tessul/core/result.hpp"

namespace tessul {

struct usb_device_info {
    // The device's sysfs path (Linux) or device instance id in upper case (Windows,
    // "USB\VID_0403&PID_6001\A50285BI"); hot-plug events carry the same.
    std::string id;
    std::uint16_t vendor_id = 0;
    std::uint16_t product_id = 0;
    std::uint8_t device_class = 0;
    // As the system cached them. Windows keeps no manufacturer string: always absent there.
    std::optional<std::string> manufacturer, product, serial_number;
    // Tells apart two devices that held the same id one after the other (a device
    // unplugged and plugged in again); 0 when unknown.
    std::uint64_t instance = 0;
};

// Every USB device (not interface) the kernel knows, in the device list's order,
// without opening any of them; or the list's error text.
result<std::vector<usb_device_info>, std::string> list_usb_devices();

struct usb_event {
    bool connected = false;
    // Notifications were lost (the socket overflowed): the device list must be read
    // again to learn what changed meanwhile. `device` is empty then.
    bool overflowed = false;
    usb_device_info device;  // only `id` for a disconnection
};

// Hot-plug notifications for USB devices (on Linux from the kernel's uevent netlink
// group, accepted only from senders with root credentials: the kernel, or a
// privileged process of this network namespace; on Windows from the configuration
// manager, or window messages where it offers no notifications). Events queue from
// start() on, whether or not anyone is waiting.
//
// Threads: next() from one thread at a time; wake() from any thread.
class usb_hotplug_watcher {
public:
    static result<std::unique_ptr<usb_hotplug_watcher>, std::string> start();
    virtual ~usb_hotplug_watcher() = default;

    // The next USB event, or nothing when none arrives within `wait` or wake() was
    // called meanwhile. After the system dropped notifications for want of room, one
    // event with `overflowed` set, once those still queued have been read.
    virtual std::optional<usb_event> next(std::chrono::milliseconds wait) = 0;
    // Ends a wait in next() at once, and every later one: the watch is over. Where the
    // process had nothing to spare for this at start(), a wait ends only when its
    // time is up.
    virtual void wake() noexcept = 0;
    // True once the notification stream has failed for good.
    [[nodiscard]] virtual bool ended() const noexcept = 0;

protected:
    usb_hotplug_watcher() = default;
    usb_hotplug_watcher(const usb_hotplug_watcher&) = delete;
    usb_hotplug_watcher& operator=(const usb_hotplug_watcher&) = delete;
};

}  // namespace tessul
