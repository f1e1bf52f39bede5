// UsbDiscovery: configuration, enumeration in every run mode, and the hot-plug watch.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "tessul/py/boxed.hpp"
#include "tessul/py/convert.hpp"
#include "tessul/py/errors.hpp"
#include "tessul/py/run_modes.hpp"
#include "tessul/py/types.hpp"
#include "tessul/usb/discovery.hpp"
#include "tessul/usb/watch.hpp"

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

// Runs f with the interpreter released; what it throws is thrown again once the
// interpreter is back. f must not touch Python objects.
template <class F>
void released(F&& f) {
    std::exception_ptr failed;
    Py_BEGIN_ALLOW_THREADS
    try {
        f();
    } catch (...) {
        failed = std::current_exception();
    }
    Py_END_ALLOW_THREADS
    if (failed) std::rethrow_exception(failed);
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
        std::unique_ptr<usb::hotplug_watch> watch;
        try {
            auto started = usb::hotplug_watch::start(settings_of(self).filter, token);
            if (!started) raise_error(started.error());
            watch = std::move(started.value());
        } catch (const std::system_error& e) {
            return set_internal_fault(
                (std::string("cannot start the hot-plug thread: ") + e.what()).c_str());
        }

        // The devices present now; an unreadable list starts the watch empty.
        std::vector<device_match> present;
        released([&] { present = watch->initial(); });
        for (const auto& m : present) call(on_added, m);

        while (!token->is_set()) {
            usb::usb_change change;
            auto status = usb::hotplug_watch::status::timeout;
            released([&] { status = watch->next(std::chrono::milliseconds(100), change); });
            if (status == usb::hotplug_watch::status::timeout) {
                if (PyErr_CheckSignals() < 0) return nullptr;  // Ctrl+C, or a handler that raised
                continue;
            }
            if (status == usb::hotplug_watch::status::ended) break;
            call(change.added ? on_added : on_removed, change.match);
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
