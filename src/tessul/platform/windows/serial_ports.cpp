// The Windows serial-port list: the present devices of the Ports class from SetupAPI,
// each with its COM name (the PortName value of its device key) and its kind (from
// the enumerator of its device node), then the ports the serial drivers published in
// HARDWARE\DEVICEMAP\SERIALCOMM that have no device node of their own (some virtual
// port drivers; Wine's ports), of unknown kind. Printer ports of the Ports class are
// left out. Sorted in natural name order: COM2 before COM10.
#include <windows.h>
// windows.h first: SetupAPI's header needs its types.
#include <setupapi.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "tessul/platform/serial_ports.hpp"
#include "tessul/platform/windows/serial_parse.hpp"
#include "tessul/platform/windows/system_text.hpp"

namespace tessul {

std::string_view instance_enumerator(std::string_view instance_id) noexcept {
    return instance_id.substr(0, instance_id.find('\\'));
}

namespace {

bool same_text_any_case(std::string_view a, std::string_view b) noexcept {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                              [&](char x, char y) { return lower(x) == lower(y); });
}

bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

// -1, 0 or 1: a against b in natural order, digit runs by value.
int natural_compare(std::string_view a, std::string_view b) noexcept {
    std::size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        if (is_digit(a[i]) && is_digit(b[j])) {
            std::size_t ei = i, ej = j;
            while (ei < a.size() && is_digit(a[ei])) ++ei;
            while (ej < b.size() && is_digit(b[ej])) ++ej;
            std::size_t si = i, sj = j;  // leading zeros do not count
            while (si + 1 < ei && a[si] == '0') ++si;
            while (sj + 1 < ej && b[sj] == '0') ++sj;
            const std::string_view da = a.substr(si, ei - si), db = b.substr(sj, ej - sj);
            if (da.size() != db.size()) return da.size() < db.size() ? -1 : 1;
            if (const int c = da.compare(db); c != 0) return c < 0 ? -1 : 1;
            i = ei;
            j = ej;
            continue;
        }
        if (a[i] != b[j]) {
            return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]) ? -1 : 1;
        }
        ++i;
        ++j;
    }
    if (i < a.size()) return 1;
    if (j < b.size()) return -1;
    return 0;
}

}  // namespace

port_kind port_kind_of_enumerator(std::string_view enumerator) noexcept {
    for (std::string_view usb : {"USB", "FTDIBUS"}) {
        if (same_text_any_case(enumerator, usb)) return port_kind::usb;
    }
    for (std::string_view bluetooth : {"BTHENUM", "BTHMODEM"}) {
        if (same_text_any_case(enumerator, bluetooth)) return port_kind::bluetooth;
    }
    if (same_text_any_case(enumerator, "PCI")) return port_kind::pci;
    return port_kind::unknown;
}

bool is_parallel_port_name(std::string_view name) noexcept {
    if (name.size() <= 3 || !same_text_any_case(name.substr(0, 3), "LPT")) return false;
    return std::all_of(name.begin() + 3, name.end(), is_digit);
}

bool port_name_before(std::string_view a, std::string_view b) noexcept {
    const int c = natural_compare(a, b);
    return c != 0 ? c < 0 : a < b;
}

namespace {

std::string to_utf8(std::wstring_view text) {
    if (text.empty()) return {};
    const int size = static_cast<int>(text.size());
    const int n =
        ::WideCharToMultiByte(CP_UTF8, 0, text.data(), size, nullptr, 0, nullptr, nullptr);
    if (n <= 0) return {};
    std::string out(static_cast<std::size_t>(n), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text.data(), size, out.data(), n, nullptr, nullptr);
    return out;
}

// A string value as Windows stores it: maybe without its terminating null, maybe with
// several.
std::wstring from_registry_bytes(const std::vector<wchar_t>& buf, DWORD bytes) {
    std::wstring text(buf.data(), std::min<std::size_t>(bytes / sizeof(wchar_t), buf.size()));
    if (const auto end = text.find(L'\0'); end != std::wstring::npos) text.resize(end);
    return text;
}

// The string value `name` of an open key, or nothing when it is missing or no string.
std::optional<std::wstring> registry_text(HKEY key, const wchar_t* name) {
    std::vector<wchar_t> buf(256);
    for (int attempt = 0; attempt < 4; ++attempt) {
        DWORD type = 0;
        auto bytes = static_cast<DWORD>(buf.size() * sizeof(wchar_t));
        const LONG rc = ::RegQueryValueExW(key, name, nullptr, &type,
                                           reinterpret_cast<BYTE*>(buf.data()), &bytes);
        if (rc == ERROR_MORE_DATA) {
            buf.resize(bytes / sizeof(wchar_t) + 2);
            continue;
        }
        if (rc != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) return std::nullopt;
        return from_registry_bytes(buf, bytes);
    }
    return std::nullopt;
}

// The COM name of one device of the Ports class, from its device key.
std::optional<std::string> port_name_of(HDEVINFO set, SP_DEVINFO_DATA& device) {
    HKEY key = ::SetupDiOpenDevRegKey(set, &device, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ);
    if (key == INVALID_HANDLE_VALUE || key == nullptr) return std::nullopt;
    auto name = registry_text(key, L"PortName");
    ::RegCloseKey(key);
    if (!name || name->empty()) return std::nullopt;
    return to_utf8(*name);
}

// The enumerator of a device node: its own property, else the head of its instance id.
std::string enumerator_of(HDEVINFO set, SP_DEVINFO_DATA& device) {
    wchar_t buf[512];
    DWORD type = 0;
    if (::SetupDiGetDeviceRegistryPropertyW(set, &device, SPDRP_ENUMERATOR_NAME, &type,
                                            reinterpret_cast<BYTE*>(buf),
                                            sizeof buf - sizeof(wchar_t), nullptr) &&
        type == REG_SZ) {
        buf[std::size(buf) - 1] = L'\0';
        return to_utf8(buf);
    }
    if (::SetupDiGetDeviceInstanceIdW(set, &device, buf, static_cast<DWORD>(std::size(buf)),
                                      nullptr)) {
        return std::string(instance_enumerator(to_utf8(buf)));
    }
    return {};
}

// {4D36E978-E325-11CE-BFC1-08002BE10318}: the Ports (COM and LPT) device setup class.
constexpr GUID ports_class = {
    0x4d36e978, 0xe325, 0x11ce, {0xbf, 0xc1, 0x08, 0x00, 0x2b, 0xe1, 0x03, 0x18}};

// Far more ports than any machine has: the loops end here at the latest.
constexpr DWORD max_entries = 4096;

// The port names in SERIALCOMM (value: the driver's device, data: the COM name).
std::vector<std::string> published_port_names() {
    std::vector<std::string> names;
    HKEY key = nullptr;
    if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, KEY_READ,
                        &key) != ERROR_SUCCESS) {
        return names;  // no serial driver has published anything
    }
    std::vector<wchar_t> value_name(256), data(256);
    for (DWORD i = 0; i < max_entries; ++i) {
        auto name_size = static_cast<DWORD>(value_name.size());
        auto bytes = static_cast<DWORD>(data.size() * sizeof(wchar_t));
        DWORD type = 0;
        const LONG rc = ::RegEnumValueW(key, i, value_name.data(), &name_size, nullptr, &type,
                                        reinterpret_cast<BYTE*>(data.data()), &bytes);
        if (rc == ERROR_NO_MORE_ITEMS) break;
        if (rc != ERROR_SUCCESS || type != REG_SZ) continue;  // too long or no text: not a port
        if (auto name = to_utf8(from_registry_bytes(data, bytes)); !name.empty()) {
            names.push_back(std::move(name));
        }
    }
    ::RegCloseKey(key);
    return names;
}

}  // namespace

result<std::vector<port_list_entry>, std::string> list_serial_ports() {
    HDEVINFO set = ::SetupDiGetClassDevsW(&ports_class, nullptr, nullptr, DIGCF_PRESENT);
    if (set == INVALID_HANDLE_VALUE) {
        return failure{"cannot list the Ports device class: " + system_text(::GetLastError())};
    }
    std::vector<port_list_entry> ports;
    for (DWORD i = 0; i < max_entries; ++i) {
        SP_DEVINFO_DATA device{};
        device.cbSize = sizeof device;
        if (!::SetupDiEnumDeviceInfo(set, i, &device)) break;  // ERROR_NO_MORE_ITEMS
        auto name = port_name_of(set, device);
        if (!name || is_parallel_port_name(*name)) continue;
        ports.push_back({std::move(*name), port_kind_of_enumerator(enumerator_of(set, device))});
    }
    ::SetupDiDestroyDeviceInfoList(set);

    for (std::string& name : published_port_names()) {
        const bool listed = std::any_of(ports.begin(), ports.end(), [&](const port_list_entry& p) {
            return same_text_any_case(p.port_name, name);
        });
        if (!listed && !is_parallel_port_name(name))
            ports.push_back({std::move(name), port_kind::unknown});
    }
    std::stable_sort(ports.begin(), ports.end(),
                     [](const port_list_entry& a, const port_list_entry& b) {
                         return port_name_before(a.port_name, b.port_name);
                     });
    return ports;
}

}  // namespace tessul
