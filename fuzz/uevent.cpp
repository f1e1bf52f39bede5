// One message of the kernel's uevent netlink group ("ACTION@DEVPATH\0KEY=VALUE\0..."),
// as the USB hot-plug watcher reads it. Also compared with the reading the watcher
// did before the parser was split out (over a NUL-terminated copy).
#include <cstring>

#include "fuzz_check.hpp"
#include "tessul/platform/linux/usb_parse.hpp"

using namespace tessul;

namespace {

uevent_fields terminated_reading(const char* buffer, std::size_t n) {
    uevent_fields f;
    for (std::size_t at = 0; at < n;) {
        std::string_view field(buffer + at);
        at += field.size() + 1;
        auto eq = field.find('=');
        if (eq == std::string_view::npos) continue;
        auto key = field.substr(0, eq), value = field.substr(eq + 1);
        if (key == "ACTION") f.action = value;
        else if (key == "DEVPATH") f.devpath = value;
        else if (key == "SUBSYSTEM") f.subsystem = value;
        else if (key == "DEVTYPE") f.devtype = value;
    }
    return f;
}

// A value read for `key` sits right after "KEY=" and runs to a NUL or the end.
void check_field(std::string_view msg, std::string_view key, std::string_view value) {
    if (value.data() == nullptr) return;  // absent
    FUZZ_CHECK(value.data() >= msg.data() &&
               value.data() + value.size() <= msg.data() + msg.size());
    FUZZ_CHECK(value.find('\0') == std::string_view::npos);
    const std::size_t at = static_cast<std::size_t>(value.data() - msg.data());
    FUZZ_CHECK(at >= key.size() + 1);
    FUZZ_CHECK(msg.substr(at - key.size() - 1, key.size()) == key && msg[at - 1] == '=');
    const std::size_t end = at + value.size();
    FUZZ_CHECK(end == msg.size() || msg[end] == '\0');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const char* text = reinterpret_cast<const char*>(data);
    const uevent_fields f = parse_uevent(text, size);
    const std::string_view msg(text, size);
    check_field(msg, "ACTION", f.action);
    check_field(msg, "DEVPATH", f.devpath);
    check_field(msg, "SUBSYSTEM", f.subsystem);
    check_field(msg, "DEVTYPE", f.devtype);

    std::vector<char> copy(text, text + size);
    copy.push_back('\0');
    const uevent_fields old = terminated_reading(copy.data(), size);
    FUZZ_CHECK(old.action == f.action && old.devpath == f.devpath && old.subsystem == f.subsystem &&
               old.devtype == f.devtype);
    return 0;
}
