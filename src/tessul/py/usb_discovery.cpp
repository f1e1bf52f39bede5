// UsbDiscovery: configuration, enumeration in every run mode, and the hot-plug watch.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "tessul/py/convert.hpp"
#include "tessul/py/discovery_class.hpp"
#include "tessul/py/errors.hpp"
#include "tessul/py/run_modes.hpp"
#include "tessul/py/types.hpp"
#include "tessul/usb/discovery.hpp"
#include "tessul/usb/watch.hpp"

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

// The class's watch: hot-plug events rather than polls.
PyObject* usb_watch(PyObject* self, PyObject* on_added, PyObject* on_removed, PyObject* interval) {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        if (interval != Py_None)
            to_uint<std::uint64_t>(interval, "interval_ms");  // checked, unused
        cancel_flag_ref token = settings_of(self).cancellation_token;
        if (!token) {
            PyErr_SetString(PyExc_ValueError, watch_without_token);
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
