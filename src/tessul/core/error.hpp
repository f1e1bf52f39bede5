// The failure that ends a discovery run, and its display text.
#pragma once

#include <string>

namespace tessul {

// A run ends with one of these when it cannot go on at all; per-device trouble is
// never an error (that device simply yields no match).
struct tessul_error {
    enum class kind {
        serial,          // the system port list cannot be read; text is the list's own error
        usb,             // the USB device list or hot-plug watcher failed; text shown as is
        invalid_subnet,  // subnet parsing or detection rejected its input
    };

    kind kind_ = kind::serial;
    std::string text;

    static tessul_error serial(std::string t) { return {kind::serial, std::move(t)}; }
    static tessul_error usb(std::string t) { return {kind::usb, std::move(t)}; }
    static tessul_error invalid_subnet(std::string t) {
        return {kind::invalid_subnet, std::move(t)};
    }

    // "serial: {text}", "{text}" or "invalid subnet: {text}".
    [[nodiscard]] std::string display() const {
        switch (kind_) {
            case kind::serial: return "serial: " + text;
            case kind::usb: return text;
            case kind::invalid_subnet: return "invalid subnet: " + text;
        }
        return text;
    }

    // The Python layer raises ValueError for subnet errors and RuntimeError otherwise.
    [[nodiscard]] bool is_value_error() const { return kind_ == kind::invalid_subnet; }
};

}  // namespace tessul
