// UsbDiscovery: configuration, enumeration in every run mode, and the hot-plug watch.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tessul/py/convert.hpp"
#include "tessul/py/discovery_class.hpp"
#include "tessul/py/errors.hpp"
#include "tessul/py/run_modes.hpp"
#include "tessul/py/types.hpp"
#include "tessul/usb/discovery.hpp"

namespace tessul::py {
namespace {

// The object's configuration: the filters every run applies, and the token a watch
// needs.
struct usb_config {
    usb::usb_filter filter;
    cancel_flag_ref cancellation_token;
};

template <auto Filter>
inline constexpr member_path<&usb_config::filter, Filter> filter_field{};

constexpr keyword<usb_config> keywords[] = {
    optional_keyword<filter_field<&usb::usb_filter::vid>>("vid"),
    optional_keyword<filter_field<&usb::usb_filter::pid>>("pid"),
    optional_keyword<filter_field<&usb::usb_filter::manufacturer>>("manufacturer"),
    optional_keyword<filter_field<&usb::usb_filter::product_string>>("product_string"),
    optional_keyword<filter_field<&usb::usb_filter::serial_number>>("serial_number"),
    optional_keyword<filter_field<&usb::usb_filter::device_class>>("device_class"),
    optional_keyword<&usb_config::cancellation_token>("cancellation_token"),
};

discovery_source source(std::shared_ptr<const usb_config> c) {
    return [c](run_context ctx) { return usb::usb_enumeration(c->filter, ctx); };
}

constexpr const char* watch_without_token = "UsbDiscovery.watch() requires a cancellation_token";

// The configuration of a UsbDiscovery object (defined with the class below).
const usb_config& settings_of(PyObject* self);

// The bounded channel (64 events) from the forwarder thread to the watching thread.
struct event_channel {
    static constexpr std::size_t capacity = 64;
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<usb_event> events;
    bool sender_done = false;
    bool receiver_gone = false;

    // Waits while full; false once the receiver is gone.
    bool send(usb_event e) {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return events.size() < capacity || receiver_gone; });
        if (receiver_gone) return false;
        events.push_back(std::move(e));
        changed.notify_all();
        return true;
    }
    void close_sender() {
        std::lock_guard lock(mutex);
        sender_done = true;
        changed.notify_all();
    }
    void close_receiver() {
        std::lock_guard lock(mutex);
        receiver_gone = true;
        events.clear();
        changed.notify_all();
    }
    bool receiver_alive() {
        std::lock_guard lock(mutex);
        return !receiver_gone;
    }
    enum class status { event, ended, timeout };
    status receive(usb_event& out, std::chrono::milliseconds wait) {
        std::unique_lock lock(mutex);
        if (!changed.wait_for(lock, wait, [&] { return !events.empty() || sender_done; })) {
            return status::timeout;
        }
        if (events.empty()) return status::ended;
        out = std::move(events.front());
        events.pop_front();
        changed.notify_all();
        return status::event;
    }
};

// The device list, read with the interpreter released; nothing when it cannot be read.
std::optional<std::vector<usb_device_info>> read_device_list() {
    std::optional<std::vector<usb_device_info>> out;
    Py_BEGIN_ALLOW_THREADS
    try {
        auto listed = list_usb_devices();
        if (listed) out.emplace(std::move(listed.value()));
    } catch (...) {
    }
    Py_END_ALLOW_THREADS
    return out;
}

// A reported device: its match, and which device instance it was.
struct known_device {
    device_match match;
    std::uint64_t instance = 0;
};
using known_devices = std::map<std::string, known_device>;

known_device known_from(const usb_device_info& d) { return {usb::usb_match_from_device(d), d.instance}; }

// After hot-plug notifications were lost: reads the device list again and reports the
// difference from the known-device table. A known device that is gone, or whose
// place now holds another device (or the same one plugged in again), is removed
// first; then every listed device the table lacks is added, in list order. An
// unreadable list changes nothing.
void resync(known_devices& known, const usb::usb_filter& filter, PyObject* on_added, PyObject* on_removed) {
    auto listed = read_device_list();
    if (!listed) return;
    known_devices now;
    std::vector<std::string> order;
    for (const auto& d : *listed) {
        if (!usb::usb_filter_accepts(filter, d)) continue;
        if (now.emplace(d.id, known_from(d)).second) order.push_back(d.id);
    }
    for (auto it = known.begin(); it != known.end();) {
        auto there = now.find(it->first);
        if (there != now.end() && there->second.match == it->second.match &&
            there->second.instance == it->second.instance) {
            ++it;
            continue;
        }
        device_match gone = std::move(it->second.match);
        it = known.erase(it);
        call(on_removed, gone);
    }
    for (const auto& id : order) {
        if (known.contains(id)) continue;
        auto [it, inserted] = known.emplace(id, std::move(now.at(id)));
        call(on_added, it->second.match);
    }
}

// The class's watch: hot-plug events rather than polls.
PyObject* usb_watch(PyObject* self, PyObject* on_added, PyObject* on_removed,
                    PyObject* interval) {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        if (interval != Py_None) to_uint<std::uint64_t>(interval, "interval_ms");  // checked, unused
        cancel_flag_ref token = settings_of(self).cancellation_token;
        if (!token) {
            PyErr_SetString(PyExc_ValueError, watch_without_token);
            return nullptr;
        }
        const usb::usb_filter filter = settings_of(self).filter;

        // The watcher starts before the initial listing, so nothing in between is lost.
        auto started = usb_hotplug_watcher::start();
        if (!started) raise_error(tessul_error::usb(std::move(started.error())));
        std::shared_ptr<usb_hotplug_watcher> watcher = std::move(started.value());
        auto channel = std::make_shared<event_channel>();
        std::thread forwarder;
        try {
            // Ends within 100 ms of the token being set, and at once when the watch
            // ends (a callback raised, Ctrl+C): leaving wakes it, and its socket
            // goes with it.
            forwarder = std::thread([watcher, channel, token] {
                while (!token->is_set() && channel->receiver_alive()) {
                    auto event = watcher->next(std::chrono::milliseconds(100));
                    if (!event) {
                        if (watcher->ended()) break;
                        continue;
                    }
                    if (!channel->send(std::move(*event))) break;
                }
                channel->close_sender();
            });
        } catch (const std::system_error& e) {
            return set_internal_fault((std::string("cannot start the hot-plug thread: ") + e.what()).c_str());
        }
        forwarder.detach();
        struct leave {
            std::shared_ptr<event_channel> channel;
            std::shared_ptr<usb_hotplug_watcher> watcher;
            ~leave() {
                channel->close_receiver();
                watcher->wake();
            }
        } on_exit{channel, watcher};

        // The devices present now, keyed by identifier; an unreadable list starts the
        // watch empty.
        known_devices known;
        auto listed = read_device_list();
        if (listed) {
            for (const auto& d : *listed) {
                if (usb::usb_filter_accepts(filter, d)) known.emplace(d.id, known_from(d));
            }
        }
        for (const auto& [id, k] : known) call(on_added, k.match);

        while (!token->is_set()) {
            usb_event event;
            auto status = event_channel::status::timeout;
            Py_BEGIN_ALLOW_THREADS
            status = channel->receive(event, std::chrono::milliseconds(100));
            Py_END_ALLOW_THREADS
            if (status == event_channel::status::timeout) {
                if (PyErr_CheckSignals() < 0) return nullptr;  // Ctrl+C, or a handler that raised
                continue;
            }
            if (status == event_channel::status::ended) break;
            if (event.overflowed) {
                resync(known, filter, on_added, on_removed);
                continue;
            }
            if (!event.connected) {
                auto it = known.find(event.device.id);
                if (it == known.end()) continue;
                device_match gone = std::move(it->second.match);
                known.erase(it);
                call(on_removed, gone);
                continue;
            }
            if (!usb::usb_filter_accepts(filter, event.device) || known.contains(event.device.id)) continue;
            auto [it, inserted] = known.emplace(event.device.id, known_from(event.device));
            call(on_added, it->second.match);
        }
        Py_RETURN_NONE;
    });
}

constexpr discovery_class<usb_config> usb_class{
    .name = "tessul.UsbDiscovery",
    .keywords = keywords,
    .description = "Discovers USB devices, optionally filtered by Vendor ID and/or Product ID.",
    .docs =
        {
            .discover =
                "Return all connected USB devices matching the configured filters.\n\n"
                "# Errors\n\n"
                "Raises `RuntimeError` if the operating system's USB device list cannot be read.",
            .discover_streaming =
                "Run discovery and call `callback(match)` for each device found.\n\n"
                "# Errors\n\n"
                "Raises `RuntimeError` if the USB device list cannot be read, and re-raises\n"
                "any exception the callback raises.",
            .discover_async =
                "Run discovery as a Python coroutine, returning all matches when awaited.\n\n"
                "Equivalent to `discover()` but non-blocking \xe2\x80\x94 suitable for use in\n"
                "`asyncio` event loops without `run_in_executor`.\n\n"
                "# Errors\n\n"
                "Awaiting raises `RuntimeError` if the USB device list cannot be read.",
            .watch =
                "Watch for USB devices appearing or disappearing using OS-level hotplug events.\n\n"
                "Calls `on_added` immediately for all currently-connected matching devices,\n"
                "then blocks until the cancellation token is cancelled, calling `on_added`\n"
                "or `on_removed` as devices connect or disconnect.\n\n"
                "Args:\n"
                "  `on_added`: Called with each newly-found `DeviceMatch`.\n"
                "  `on_removed`: Called with each `DeviceMatch` that disappeared.\n"
                "  `interval_ms`: Ignored \xe2\x80\x94 retained for API compatibility. Events are\n"
                "    delivered immediately via OS hotplug notifications.\n\n"
                "# Errors\n\n"
                "Raises `ValueError` if no `cancellation_token` was configured, `RuntimeError`\n"
                "if the OS hot-plug watcher cannot be started, and re-raises any exception a\n"
                "callback raises.",
        },
    .source = source,
    .token = &usb_config::cancellation_token,
    .watch_without_token = watch_without_token,
    .streaming = streaming_mode::after_list,  // the enumeration hands over its whole list
    .watch = usb_watch,                       // driven by hot-plug events, not polls
};

const usb_config& settings_of(PyObject* self) { return discovery_type<usb_class>::config_of(self); }

}  // namespace

PyTypeObject* usb_discovery_type() noexcept { return discovery_type<usb_class>::type(); }

}  // namespace tessul::py
