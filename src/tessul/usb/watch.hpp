// The USB hot-plug watch: the matching devices present when it starts, then each
// arrival and removal as the system reports it.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tessul/core/cancel.hpp"
#include "tessul/core/channel.hpp"
#include "tessul/core/device_match.hpp"
#include "tessul/core/error.hpp"
#include "tessul/core/result.hpp"
#include "tessul/platform/usb.hpp"
#include "tessul/usb/discovery.hpp"

namespace tessul::usb {

// One device to report: added (first seen) or removed (gone).
struct usb_change {
    bool added = false;
    device_match match;
};

// Where a watch gets its devices and events: the system's, unless a test says otherwise.
struct watch_sources {
    std::function<result<std::vector<usb_device_info>, std::string>()> list = list_usb_devices;
    std::function<result<std::unique_ptr<usb_hotplug_watcher>, std::string>()> start_watcher =
        usb_hotplug_watcher::start;
};

// The engine of UsbDiscovery.watch(). The hot-plug watcher starts before the device
// list is first read, so nothing that happens in between is lost: a device that
// appears meanwhile is either in the list (its later arrival is ignored, the table
// already holds it) or arrives as an event; a device listed and removed meanwhile is
// reported as added, then removed.
//
// A forwarder thread of the watch's own moves the watcher's events into a queue of
// 64, waiting in 100-ms slices so that it notices within 100 ms that the cancel flag
// is set, and stops at once when the watch is destroyed. The known-device table (the
// devices reported as added and not yet as removed) belongs to the thread that calls
// initial() and next(), which may be one thread at a time.
//
// Threads: start(), initial(), next() and the destructor from the watching thread;
// they block and touch nothing of Python's.
class hotplug_watch {
public:
    // Starts the watcher and the forwarder. The watcher's failure is the USB kind of
    // error; a thread that cannot be made throws std::system_error.
    static result<std::unique_ptr<hotplug_watch>, tessul_error> start(usb_filter filter,
                                                                      cancel_flag_ref cancel,
                                                                      watch_sources sources = {});
    ~hotplug_watch();
    hotplug_watch(const hotplug_watch&) = delete;
    hotplug_watch& operator=(const hotplug_watch&) = delete;

    // Reads the device list and fills the known-device table with the devices that pass
    // the filter; returns their matches, in the table's order (by identifier). An
    // unreadable list starts the table empty.
    std::vector<device_match> initial();

    enum class status { change, timeout, ended };
    // Waits up to `wait` for the next change to report. A removal of a known device, or
    // the arrival of a device that passes the filter and is not known, is a change;
    // other events are dropped. After the system lost notifications, the device list
    // is read again and compared with the table: a known device that is gone, or whose
    // place another device (or the same one plugged in again) now holds, is removed,
    // then every listed device the table lacks is added, in list order (an unreadable
    // list changes nothing). `ended`: the forwarder has stopped (the cancel flag, or a
    // watcher whose stream failed) and every event it passed on has been seen.
    status next(std::chrono::milliseconds wait, usb_change& out);

private:
    using queue = channel<usb_event>;
    struct known_device {
        device_match match;
        std::uint64_t instance = 0;  // which instance of the device it was
    };
    using known_devices = std::map<std::string, known_device>;

    hotplug_watch(usb_filter filter, watch_sources sources, std::shared_ptr<queue> events,
                  std::shared_ptr<usb_hotplug_watcher> watcher);
    // Turns one event into the changes it makes, into pending_.
    void take(const usb_event& event);
    void resync();

    usb_filter filter_;
    watch_sources sources_;
    std::shared_ptr<queue> events_;
    std::shared_ptr<usb_hotplug_watcher> watcher_;
    known_devices known_;
    std::deque<usb_change> pending_;  // changes made by one event, not yet returned
};

}  // namespace tessul::usb
