// Reading the Plug and Play identifiers of USB devices.
#include "tessul/platform/windows/usb_parse.hpp"

#include <algorithm>

#include "tessul/core/number.hpp"

namespace tessul {

namespace {

char upper(char c) noexcept { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

bool starts_with_nocase(std::string_view text, std::string_view prefix) noexcept {
    return text.size() >= prefix.size() &&
           std::equal(prefix.begin(), prefix.end(), text.begin(),
                      [](char a, char b) { return upper(a) == upper(b); });
}

bool equals_nocase(std::string_view a, std::string_view b) noexcept {
    return a.size() == b.size() && starts_with_nocase(a, b);
}

bool is_hex(char c) noexcept {
    return (c >= '0' && c <= '9') || (upper(c) >= 'A' && upper(c) <= 'F');
}

// `text` read as exactly `digits` hexadecimal digits.
template <class T>
std::optional<T> hex_exactly(std::string_view text, std::size_t digits) noexcept {
    if (text.size() != digits || !std::all_of(text.begin(), text.end(), is_hex))
        return std::nullopt;
    return read_uint<T>(text, 16);
}

// The "&"-separated fields of `text`, each handed to `f` until it returns true.
template <class F>
void for_each_field(std::string_view text, F&& f) {
    while (true) {
        const auto amp = text.find('&');
        if (f(text.substr(0, amp)) || amp == std::string_view::npos) return;
        text.remove_prefix(amp + 1);
    }
}

// The part of an identifier after its enumerator ("USB\"); nothing without one.
std::optional<std::string_view> after_enumerator(std::string_view id) noexcept {
    const auto slash = id.find('\\');
    if (slash == std::string_view::npos) return std::nullopt;
    return id.substr(slash + 1);
}

// The value of a "<name>_xx" or "<name>xx" field.
template <class T>
std::optional<T> tagged_hex(std::string_view field, std::string_view name, std::size_t digits) {
    if (!starts_with_nocase(field, name)) return std::nullopt;
    field.remove_prefix(name.size());
    if (!field.empty() && field.front() == '_') field.remove_prefix(1);
    return hex_exactly<T>(field, digits);
}

}  // namespace

std::optional<usb_vid_pid> usb_ids_from_hardware_id(std::string_view id) noexcept {
    const auto rest = after_enumerator(id);
    if (!rest) return std::nullopt;
    std::optional<std::uint16_t> vid, pid;
    for_each_field(rest->substr(0, rest->find('\\')), [&](std::string_view field) {
        if (!vid) vid = tagged_hex<std::uint16_t>(field, "VID", 4);
        if (!pid) pid = tagged_hex<std::uint16_t>(field, "PID", 4);
        return vid && pid;
    });
    if (!vid || !pid) return std::nullopt;
    return usb_vid_pid{*vid, *pid};
}

bool usb_is_interface_id(std::string_view id) noexcept {
    const auto rest = after_enumerator(id);
    if (!rest) return false;
    bool found = false;
    for_each_field(rest->substr(0, rest->find('\\')), [&](std::string_view field) {
        found = tagged_hex<std::uint8_t>(field, "MI", 2).has_value();
        return found;
    });
    return found;
}

std::optional<std::uint8_t> usb_class_from_compatible_ids(const std::vector<std::string>& ids) {
    // The first field of an id, when it names a class: "DevClass_EF", "Class_02".
    auto first_field = [](std::string_view id, std::string_view name) {
        auto rest = after_enumerator(id);
        if (!rest) return std::optional<std::uint8_t>{};
        return tagged_hex<std::uint8_t>(rest->substr(0, rest->find('&')), name, 2);
    };
    for (std::string_view name : {"DevClass", "Class"}) {
        for (const auto& id : ids) {
            if (auto cls = first_field(id, name)) return cls;
        }
    }
    for (const auto& id : ids) {
        if (auto rest = after_enumerator(id); rest && equals_nocase(*rest, "COMPOSITE")) return 0;
    }
    return std::nullopt;
}

std::optional<std::string> usb_serial_from_instance_id(std::string_view instance_id) {
    const auto first = instance_id.find('\\');
    if (first == std::string_view::npos) return std::nullopt;
    const auto second = instance_id.find('\\', first + 1);
    if (second == std::string_view::npos) return std::nullopt;
    const auto last = instance_id.substr(second + 1);
    if (last.empty() || last.find('&') != std::string_view::npos ||
        last.find('\\') != std::string_view::npos) {
        return std::nullopt;
    }
    return std::string(last);
}

std::string usb_device_key(std::string_view instance_id) {
    std::string key(instance_id);
    std::transform(key.begin(), key.end(), key.begin(), upper);
    return key;
}

std::optional<std::string> usb_device_key_from_interface_path(std::string_view path) {
    for (std::string_view prefix : {"\\\\?\\", "\\??\\"}) {
        if (path.starts_with(prefix)) {
            path.remove_prefix(prefix.size());
            break;
        }
    }
    // The interface class closes the path: "#{guid}".
    const auto tail = path.rfind("#{");
    if (tail == std::string_view::npos || !path.ends_with('}')) return std::nullopt;
    std::string id(path.substr(0, tail));
    const auto first = id.find('#');
    if (first == std::string::npos || first == 0) return std::nullopt;
    const auto second = id.find('#', first + 1);
    if (second == std::string::npos || second == first + 1 || second + 1 == id.size())
        return std::nullopt;
    id[first] = '\\';
    id[second] = '\\';
    return usb_device_key(id);
}

std::optional<usb_device_info> usb_device_from_properties(const usb_device_properties& props) {
    std::optional<usb_vid_pid> ids;
    for (const auto& hw : props.hardware_ids) {
        if (usb_is_interface_id(hw)) return std::nullopt;
        if (!ids) ids = usb_ids_from_hardware_id(hw);
    }
    if (!ids) return std::nullopt;
    usb_device_info info;
    info.id = usb_device_key(props.instance_id);
    info.vendor_id = ids->vendor_id;
    info.product_id = ids->product_id;
    info.device_class = props.descriptor_class
                            ? *props.descriptor_class
                            : usb_class_from_compatible_ids(props.compatible_ids).value_or(0);
    info.product = props.product;
    info.serial_number = usb_serial_from_instance_id(props.instance_id);
    info.instance = props.arrival;
    return info;
}

}  // namespace tessul
