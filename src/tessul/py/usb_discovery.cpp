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

#include "tessul/py/boxed.hpp"
#include "tessul/py/convert.hpp"
#include "tessul/py/errors.hpp"
#include "tessul/py/run_modes.hpp"
#include "tessul/py/types.hpp"
#include "tessul/usb/discovery.hpp"

namespace tessul::py {
namespace {

struct usb_settings {
    usb::usb_filter filter;
    cancel_flag_ref cancellation_token;
};

const usb_settings& settings_of(PyObject* self) { return unbox<usb_settings>(self); }

PyObject* usb_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        static const char* names[] = {"vid", "pid", "manufacturer", "product_string", "serial_number",
                                      "device_class", "cancellation_token", nullptr};
        PyObject* a[7] = {};
        if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|OOOOOOO:UsbDiscovery", const_cast<char**>(names),
                                         &a[0], &a[1], &a[2], &a[3], &a[4], &a[5], &a[6])) {
            return nullptr;
        }
        usb_settings s;
        s.filter.vid = to_optional_uint<std::uint16_t>(a[0], "vid");
        s.filter.pid = to_optional_uint<std::uint16_t>(a[1], "pid");
        s.filter.manufacturer = to_optional_string(a[2], "manufacturer");
        s.filter.product_string = to_optional_string(a[3], "product_string");
        s.filter.serial_number = to_optional_string(a[4], "serial_number");
        s.filter.device_class = to_optional_uint<std::uint8_t>(a[5], "device_class");
        s.cancellation_token = to_optional_token(a[6], "cancellation_token");
        return box(type, std::move(s));
    });
}

discovery_source usb_prepare(PyObject* self) {
    usb::usb_filter filter = settings_of(self).filter;  // the run's own copy
    return [filter](run_context ctx) { return usb::usb_enumeration(filter, ctx); };
}

cancel_flag_ref usb_token(PyObject* self) { return settings_of(self).cancellation_token; }

constexpr discovery_ops usb_ops{
    .prepare = usb_prepare,
    .token = usb_token,
    .watch_without_token = "UsbDiscovery.watch() requires a cancellation_token",
    .default_interval_ms = 0,
};

using methods_of = run_methods<usb_ops>;

PyObject* usb_discover_streaming(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* names[] = {"callback", nullptr};
    PyObject* callback = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:discover_streaming", const_cast<char**>(names),
                                     &callback)) {
        return nullptr;
    }
    return run_discover_then_call(self, usb_ops, callback);
}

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

PyObject* usb_watch(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        static const char* names[] = {"on_added", "on_removed", "interval_ms", nullptr};
        PyObject *on_added = nullptr, *on_removed = nullptr, *interval = nullptr;
        if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOO:watch", const_cast<char**>(names), &on_added,
                                         &on_removed, &interval)) {
            return nullptr;
        }
        if (interval != Py_None) to_uint<std::uint64_t>(interval, "interval_ms");  // checked, unused
        cancel_flag_ref token = settings_of(self).cancellation_token;
        if (!token) {
            PyErr_SetString(PyExc_ValueError, usb_ops.watch_without_token);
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

PyMethodDef methods[] = {
    {"discover", methods_of::discover, METH_NOARGS,
     "discover($self)\n--\n\n"
     "Return all connected USB devices matching the configured filters.\n\n"
     "# Errors\n\n"
     "Raises `RuntimeError` if the operating system's USB device list cannot be read."},
    {"discover_streaming", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(usb_discover_streaming)),
     METH_VARARGS | METH_KEYWORDS,
     "discover_streaming($self, callback)\n--\n\n"
     "Run discovery and call `callback(match)` for each device found.\n\n"
     "# Errors\n\n"
     "Raises `RuntimeError` if the USB device list cannot be read, and re-raises\n"
     "any exception the callback raises."},
    {"discover_async", methods_of::discover_async, METH_NOARGS,
     "discover_async($self)\n--\n\n"
     "Run discovery as a Python coroutine, returning all matches when awaited.\n\n"
     "Equivalent to `discover()` but non-blocking \xe2\x80\x94 suitable for use in\n"
     "`asyncio` event loops without `run_in_executor`.\n\n"
     "# Errors\n\n"
     "Awaiting raises `RuntimeError` if the USB device list cannot be read."},
    {"watch", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(usb_watch)),
     METH_VARARGS | METH_KEYWORDS,
     "watch($self, on_added, on_removed, interval_ms)\n--\n\n"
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
     "callback raises."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot slots[] = {
    {Py_tp_doc, const_cast<char*>(
        "UsbDiscovery(vid=None, pid=None, manufacturer=None, product_string=None, serial_number=None, "
        "device_class=None, cancellation_token=None)\n--\n\n"
        "Discovers USB devices, optionally filtered by Vendor ID and/or Product ID.")},
    {Py_tp_new, reinterpret_cast<void*>(usb_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_boxed<usb_settings>)},
    {Py_tp_methods, methods},
    {0, nullptr},
};

PyType_Spec spec = {
    .name = "tessul.UsbDiscovery",
    .basicsize = sizeof(boxed<usb_settings>),
    .itemsize = 0,
    .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
    .slots = slots,
};

std::atomic<PyTypeObject*> cell{nullptr};

}  // namespace

PyTypeObject* usb_discovery_type() noexcept { return type_from_spec(cell, spec); }

}  // namespace tessul::py
