// The USB device list from SetupAPI, and hot-plug notifications from the configuration
// manager.
//
// The devices are those exposing the USB device interface class, present now, in the
// order SetupAPI lists them. Everything comes from what Plug and Play already holds,
// without opening a device: the ids from the hardware ids, the product string the hub
// read from the device (DEVPKEY_Device_BusReportedDeviceDesc), the serial number from
// the instance id. The device class is the device descriptor's as the parent hub keeps
// it (asked with IOCTL_USB_GET_NODE_CONNECTION_INFORMATION_EX, which the device never
// sees); the compatible ids stand in where the hub cannot be asked, though for a device
// of one interface they carry the interface's class.
// The system keeps no copy of the manufacturer string: the "Manufacturer" property is
// the driver package's text ("(Standard USB Host Controller)", "Microsoft"), which
// would make a manufacturer filter match the driver's author; it is left absent.
//
// Notifications come from CM_Register_Notification (Windows 8 on), looked up at run
// time. Where cfgmgr32 lacks it (Wine 8), RegisterDeviceNotification on a message-only
// window, run by a thread of its own, delivers the same arrivals and removals. Either
// way the system's thread only queues the interface path; next() turns it into a
// device on the caller's thread.
#include <windows.h>
// After windows.h:
#include <cfgmgr32.h>
#include <dbt.h>
#include <devpropdef.h>
#include <setupapi.h>
#include <winioctl.h>
// After winioctl.h:
#include <usbioctl.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <cwchar>
#include <deque>
#include <future>
#include <map>
#include <mutex>

#include "tessul/core/thread.hpp"
#include "tessul/platform/usb.hpp"
#include "tessul/platform/windows/usb_keys.hpp"
#include "tessul/platform/windows/usb_parse.hpp"

namespace tessul {

namespace {

std::string narrow(std::wstring_view text) {
    if (text.empty()) return {};
    const int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                      nullptr, 0, nullptr, nullptr);
    if (n <= 0) return {};
    std::string out(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n,
                        nullptr, nullptr);
    return out;
}

std::wstring widen(std::string_view text) {
    if (text.empty()) return {};
    const int n =
        MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    if (n <= 0) return {};
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
    return out;
}

// The system's text for an error code, without its line end.
std::string error_text(DWORD code) {
    wchar_t buf[512];
    const DWORD n =
        FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0,
                       buf, static_cast<DWORD>(std::size(buf)), nullptr);
    std::string text = narrow(std::wstring_view(buf, n));
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
        text.pop_back();
    if (text.empty()) text = "error " + std::to_string(code);
    return text;
}

struct devinfo_list_deleter {
    void operator()(void* set) const noexcept { SetupDiDestroyDeviceInfoList(set); }
};
using devinfo_list = std::unique_ptr<void, devinfo_list_deleter>;

// The strings of a REG_MULTI_SZ registry property of a device.
std::vector<std::string> multi_string_property(HDEVINFO set, SP_DEVINFO_DATA& dev, DWORD prop) {
    std::vector<wchar_t> buf(512);
    for (int attempt = 0; attempt < 3; ++attempt) {
        DWORD type = 0, needed = 0;
        if (SetupDiGetDeviceRegistryPropertyW(
                set, &dev, prop, &type, reinterpret_cast<BYTE*>(buf.data()),
                static_cast<DWORD>(buf.size() * sizeof(wchar_t)), &needed)) {
            if (type != REG_MULTI_SZ) return {};
            std::vector<std::string> out;
            const std::size_t end = std::min<std::size_t>(needed / sizeof(wchar_t), buf.size());
            for (std::size_t at = 0; at < end && buf[at] != L'\0';) {
                const std::size_t len = wcsnlen(buf.data() + at, end - at);
                out.push_back(narrow(std::wstring_view(buf.data() + at, len)));
                at += len + 1;
            }
            return out;
        }
        if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) return {};
        buf.resize(needed / sizeof(wchar_t) + 1);
    }
    return {};
}

// A device property of the given type, as raw bytes; nothing when it is missing.
std::optional<std::vector<BYTE>> device_property(HDEVINFO set, SP_DEVINFO_DATA& dev,
                                                 const DEVPROPKEY& key, DEVPROPTYPE want) {
    std::vector<BYTE> buf(256);
    for (int attempt = 0; attempt < 3; ++attempt) {
        DEVPROPTYPE type = 0;
        DWORD needed = 0;
        if (SetupDiGetDevicePropertyW(set, &dev, &key, &type, buf.data(),
                                      static_cast<DWORD>(buf.size()), &needed, 0)) {
            if (type != want) return std::nullopt;
            buf.resize(std::min<std::size_t>(needed, buf.size()));
            return buf;
        }
        if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) return std::nullopt;
        buf.resize(needed);
    }
    return std::nullopt;
}

std::optional<std::string> string_property(HDEVINFO set, SP_DEVINFO_DATA& dev,
                                           const DEVPROPKEY& key) {
    auto bytes = device_property(set, dev, key, DEVPROP_TYPE_STRING);
    if (!bytes) return std::nullopt;
    const auto* chars = reinterpret_cast<const wchar_t*>(bytes->data());
    const std::size_t len = wcsnlen(chars, bytes->size() / sizeof(wchar_t));
    if (len == 0) return std::nullopt;
    return narrow(std::wstring_view(chars, len));
}

std::uint64_t filetime_property(HDEVINFO set, SP_DEVINFO_DATA& dev, const DEVPROPKEY& key) {
    auto bytes = device_property(set, dev, key, DEVPROP_TYPE_FILETIME);
    if (!bytes || bytes->size() < sizeof(FILETIME)) return 0;
    FILETIME t;
    std::memcpy(&t, bytes->data(), sizeof t);
    return (std::uint64_t{t.dwHighDateTime} << 32) | t.dwLowDateTime;
}

// Handles of the hubs asked during one reading of the list, by hub instance id; a hub
// that would not open is remembered as such.
class hub_handles {
public:
    hub_handles() = default;
    hub_handles(const hub_handles&) = delete;
    hub_handles& operator=(const hub_handles&) = delete;
    ~hub_handles() {
        for (auto& [id, h] : open_) {
            if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
        }
    }

    HANDLE get(const std::wstring& hub_id) {
        if (auto it = open_.find(hub_id); it != open_.end()) return it->second;
        HANDLE h = open(hub_id);
        try {
            open_.emplace(hub_id, h);
        } catch (...) {
            if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
            throw;
        }
        return h;
    }

private:
    static HANDLE open(std::wstring hub_id) {
        GUID cls = usb_hub_interface;
        ULONG size = 0;
        if (CM_Get_Device_Interface_List_SizeW(
                &size, &cls, hub_id.data(), CM_GET_DEVICE_INTERFACE_LIST_PRESENT) != CR_SUCCESS ||
            size < 2) {
            return INVALID_HANDLE_VALUE;
        }
        std::vector<wchar_t> paths(size);
        if (CM_Get_Device_Interface_ListW(&cls, hub_id.data(), paths.data(), size,
                                          CM_GET_DEVICE_INTERFACE_LIST_PRESENT) != CR_SUCCESS ||
            paths[0] == L'\0') {
            return INVALID_HANDLE_VALUE;
        }
        paths.back() = L'\0';
        return CreateFileW(paths.data(), GENERIC_WRITE, FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                           nullptr);
    }

    std::map<std::wstring, HANDLE> open_;
};

// The class in the device descriptor, as the device's hub keeps it from enumeration
// (the device itself is not asked); nothing when the hub cannot tell, or tells of
// another device at that port than the one with these hardware ids.
std::optional<std::uint8_t> descriptor_class(HDEVINFO set, SP_DEVINFO_DATA& dev,
                                             const std::vector<std::string>& hardware_ids,
                                             hub_handles& hubs) {
    if (hardware_ids.empty()) return std::nullopt;
    const auto ids = usb_ids_from_hardware_id(hardware_ids.front());
    DWORD type = 0, port = 0;
    if (!ids ||
        !SetupDiGetDeviceRegistryPropertyW(set, &dev, SPDRP_ADDRESS, &type,
                                           reinterpret_cast<BYTE*>(&port), sizeof port, nullptr) ||
        type != REG_DWORD || port == 0) {
        return std::nullopt;
    }
    DEVINST parent = 0;
    wchar_t parent_id[MAX_DEVICE_ID_LEN + 1];
    if (CM_Get_Parent(&parent, dev.DevInst, 0) != CR_SUCCESS ||
        CM_Get_Device_IDW(parent, parent_id, MAX_DEVICE_ID_LEN, 0) != CR_SUCCESS) {
        return std::nullopt;
    }
    parent_id[MAX_DEVICE_ID_LEN] = L'\0';
    const HANDLE hub = hubs.get(parent_id);
    if (hub == INVALID_HANDLE_VALUE) return std::nullopt;
    USB_NODE_CONNECTION_INFORMATION_EX node{};
    node.ConnectionIndex = port;
    DWORD got = 0;
    if (!DeviceIoControl(hub, IOCTL_USB_GET_NODE_CONNECTION_INFORMATION_EX, &node, sizeof node,
                         &node, sizeof node, &got, nullptr) ||
        got < offsetof(USB_NODE_CONNECTION_INFORMATION_EX, CurrentConfigurationValue) ||
        node.DeviceDescriptor.idVendor != ids->vendor_id ||
        node.DeviceDescriptor.idProduct != ids->product_id) {
        return std::nullopt;
    }
    return node.DeviceDescriptor.bDeviceClass;
}

std::optional<usb_device_info> read_device(HDEVINFO set, SP_DEVINFO_DATA& dev, hub_handles& hubs) {
    wchar_t id[MAX_DEVICE_ID_LEN + 1];
    if (!SetupDiGetDeviceInstanceIdW(set, &dev, id, static_cast<DWORD>(std::size(id)), nullptr))
        return std::nullopt;
    usb_device_properties props;
    props.instance_id = narrow(id);
    props.hardware_ids = multi_string_property(set, dev, SPDRP_HARDWAREID);
    props.compatible_ids = multi_string_property(set, dev, SPDRP_COMPATIBLEIDS);
    props.product = string_property(set, dev, bus_reported_device_desc);
    props.arrival = filetime_property(set, dev, last_arrival_date);
    props.descriptor_class = descriptor_class(set, dev, props.hardware_ids, hubs);
    return usb_device_from_properties(props);
}

// The device with this instance id, if it is present.
std::optional<usb_device_info> read_device(const std::string& instance_id) {
    const devinfo_list set(SetupDiCreateDeviceInfoList(nullptr, nullptr));
    if (set.get() == INVALID_HANDLE_VALUE) return std::nullopt;
    SP_DEVINFO_DATA dev{};
    dev.cbSize = sizeof dev;
    if (!SetupDiOpenDeviceInfoW(set.get(), widen(instance_id).c_str(), nullptr, 0, &dev))
        return std::nullopt;
    ULONG status = 0, problem = 0;
    if (CM_Get_DevNode_Status(&status, &problem, dev.DevInst, 0) != CR_SUCCESS)
        return std::nullopt;  // not present (any more)
    hub_handles hubs;
    return read_device(set.get(), dev, hubs);
}

}  // namespace

result<std::vector<usb_device_info>, std::string> list_usb_devices() {
    const devinfo_list set(SetupDiGetClassDevsW(&usb_device_interface, nullptr, nullptr,
                                                DIGCF_PRESENT | DIGCF_DEVICEINTERFACE));
    if (set.get() == INVALID_HANDLE_VALUE)
        return failure{"cannot list USB devices: " + error_text(GetLastError())};
    std::vector<usb_device_info> out;
    hub_handles hubs;
    for (DWORD i = 0;; ++i) {
        SP_DEVINFO_DATA dev{};
        dev.cbSize = sizeof dev;
        if (!SetupDiEnumDeviceInfo(set.get(), i, &dev)) {
            const DWORD err = GetLastError();
            if (err == ERROR_NO_MORE_ITEMS) break;
            return failure{"cannot list USB devices: " + error_text(err)};
        }
        if (auto info = read_device(set.get(), dev, hubs)) out.push_back(std::move(*info));
    }
    return out;
}

namespace {

// Arrivals and removals as the system's thread reports them: the interface path only.
struct raw_event {
    bool connected = false;
    std::string path;
};

// The events between the system's thread, which posts, and next(), which waits. Full,
// it drops events and remembers that it did.
class event_queue {
public:
    static constexpr std::size_t capacity = 256;

    void post(bool connected, std::wstring_view path) noexcept {
        {
            const std::lock_guard lock(mutex_);
            try {
                if (items_.size() >= capacity) overflowed_ = true;
                else items_.push_back({connected, narrow(path)});
            } catch (...) {
                overflowed_ = true;
            }
        }
        changed_.notify_one();
    }

    void wake() noexcept {
        {
            const std::lock_guard lock(mutex_);
            woken_ = true;
        }
        changed_.notify_all();
    }

    void end() noexcept {
        {
            const std::lock_guard lock(mutex_);
            ended_ = true;
        }
        changed_.notify_all();
    }

    [[nodiscard]] bool ended() const noexcept {
        const std::lock_guard lock(mutex_);
        return ended_;
    }

    enum class outcome { event, overflowed, nothing };

    // The next event, or what there is instead, by `deadline`.
    outcome take(std::chrono::steady_clock::time_point deadline, raw_event& out) {
        std::unique_lock lock(mutex_);
        changed_.wait_until(lock, deadline,
                            [this] { return woken_ || ended_ || overflowed_ || !items_.empty(); });
        if (woken_) return outcome::nothing;
        if (!items_.empty()) {
            out = std::move(items_.front());
            items_.pop_front();
            return outcome::event;
        }
        if (overflowed_) {
            overflowed_ = false;
            return outcome::overflowed;
        }
        return outcome::nothing;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<raw_event> items_;
    bool overflowed_ = false;
    bool woken_ = false;
    bool ended_ = false;
};

// A raw event as the caller sees it; nothing when it concerns no USB device that can
// be read (a path of another shape, a device gone again before it was read).
std::optional<usb_event> resolve(const raw_event& raw) {
    auto id = usb_device_key_from_interface_path(raw.path);
    if (!id) return std::nullopt;
    usb_event event;
    event.device.id = std::move(*id);
    if (!raw.connected) return event;
    auto info = read_device(event.device.id);
    if (!info) return std::nullopt;
    event.connected = true;
    event.device = std::move(*info);
    return event;
}

class windows_usb_watcher : public usb_hotplug_watcher {
public:
    std::optional<usb_event> next(std::chrono::milliseconds wait) override {
        const auto deadline = std::chrono::steady_clock::now() + wait;
        for (bool first = true;; first = false) {
            // Events that name no readable device must not keep the caller past its time.
            if (!first && std::chrono::steady_clock::now() > deadline) return std::nullopt;
            raw_event raw;
            switch (queue_.take(deadline, raw)) {
                case event_queue::outcome::nothing: return std::nullopt;
                case event_queue::outcome::overflowed: {
                    usb_event lost;
                    lost.overflowed = true;
                    return lost;
                }
                case event_queue::outcome::event: break;
            }
            if (auto event = resolve(raw)) return event;
        }
    }
    void wake() noexcept override { queue_.wake(); }
    [[nodiscard]] bool ended() const noexcept override { return queue_.ended(); }

protected:
    event_queue queue_;
};

// CM_Register_Notification and CM_Unregister_Notification, where cfgmgr32 has them.
using register_notification_fn = CONFIGRET(WINAPI*)(PCM_NOTIFY_FILTER, PVOID, PCM_NOTIFY_CALLBACK,
                                                    PHCMNOTIFICATION);
using unregister_notification_fn = CONFIGRET(WINAPI*)(HCMNOTIFICATION);

struct cm_notification_api {
    register_notification_fn register_notification = nullptr;
    unregister_notification_fn unregister_notification = nullptr;
};

const cm_notification_api& cm_notifications() {
    static const cm_notification_api api = [] {
        cm_notification_api a;
        // Linked already, so loaded; looked up by name so that a system without the
        // functions gives an error rather than a program that does not start.
        HMODULE cfgmgr = GetModuleHandleW(L"cfgmgr32.dll");
        if (cfgmgr == nullptr)
            cfgmgr = LoadLibraryExW(L"cfgmgr32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
        if (cfgmgr == nullptr) return a;
        auto reg = reinterpret_cast<register_notification_fn>(
            reinterpret_cast<void*>(GetProcAddress(cfgmgr, "CM_Register_Notification")));
        auto unreg = reinterpret_cast<unregister_notification_fn>(
            reinterpret_cast<void*>(GetProcAddress(cfgmgr, "CM_Unregister_Notification")));
        if (reg != nullptr && unreg != nullptr) {
            a.register_notification = reg;
            a.unregister_notification = unreg;
        }
        return a;
    }();
    return api;
}

// Notifications through the configuration manager, whose thread-pool threads call
// on_event. Unregistering waits for a call in progress, so the queue outlives them.
class cm_watcher final : public windows_usb_watcher {
public:
    ~cm_watcher() override {
        if (handle_ != nullptr) cm_notifications().unregister_notification(handle_);
    }

    std::optional<std::string> start() {
        CM_NOTIFY_FILTER filter{};
        filter.cbSize = sizeof filter;
        filter.FilterType = CM_NOTIFY_FILTER_TYPE_DEVICEINTERFACE;
        filter.u.DeviceInterface.ClassGuid = usb_device_interface;
        const CONFIGRET cr =
            cm_notifications().register_notification(&filter, this, &on_event, &handle_);
        if (cr == CR_SUCCESS) return std::nullopt;
        handle_ = nullptr;
        return "cannot watch USB hot-plug events: configuration manager error " +
               std::to_string(cr);
    }

private:
    static DWORD CALLBACK on_event(HCMNOTIFICATION, PVOID context, CM_NOTIFY_ACTION action,
                                   PCM_NOTIFY_EVENT_DATA data, DWORD size) {
        const bool arrival = action == CM_NOTIFY_ACTION_DEVICEINTERFACEARRIVAL;
        if (!arrival && action != CM_NOTIFY_ACTION_DEVICEINTERFACEREMOVAL) return ERROR_SUCCESS;
        const std::size_t offset = offsetof(CM_NOTIFY_EVENT_DATA, u.DeviceInterface.SymbolicLink);
        if (data == nullptr || size <= offset ||
            data->FilterType != CM_NOTIFY_FILTER_TYPE_DEVICEINTERFACE) {
            return ERROR_SUCCESS;
        }
        const wchar_t* link = data->u.DeviceInterface.SymbolicLink;
        const std::size_t len = wcsnlen(link, (size - offset) / sizeof(wchar_t));
        static_cast<cm_watcher*>(context)->queue_.post(arrival, std::wstring_view(link, len));
        return ERROR_SUCCESS;
    }

    HCMNOTIFICATION handle_ = nullptr;
};

constexpr wchar_t window_class_name[] = L"tessul-usb-hotplug";

// Notifications as WM_DEVICECHANGE messages to a message-only window, whose thread runs
// the window's message loop from start() to destruction.
class window_watcher final : public windows_usb_watcher {
public:
    ~window_watcher() override {
        if (!thread_.joinable()) return;
        if (window_ == nullptr || !PostMessageW(window_, WM_CLOSE, 0, 0))
            PostThreadMessageW(thread_id_, WM_QUIT, 0, 0);
        thread_.join();
    }

    std::optional<std::string> start() {
        // Shared with the thread, which may still be leaving set_value() when get() returns.
        auto started = std::make_shared<std::promise<std::optional<std::string>>>();
        auto outcome = started->get_future();
        if (auto err = os_thread::start(
                thread_, [this, started] { run(*started); }, "tessul-usb-hotplug", 256 * 1024)) {
            return "cannot watch USB hot-plug events: " + err.message();
        }
        auto failed = outcome.get();
        if (failed) thread_.join();
        return failed;
    }

private:
    void run(std::promise<std::optional<std::string>>& started) {
        auto fail = [&started](const char* what) {
            started.set_value(std::string("cannot watch USB hot-plug events: ") + what + ": " +
                              error_text(GetLastError()));
        };
        thread_id_ = GetCurrentThreadId();
        const HINSTANCE module = GetModuleHandleW(nullptr);
        WNDCLASSEXW cls{};
        cls.cbSize = sizeof cls;
        cls.lpfnWndProc = &window_proc;
        cls.hInstance = module;
        cls.lpszClassName = window_class_name;
        if (!RegisterClassExW(&cls) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS)
            return fail("RegisterClassEx");
        window_ = CreateWindowExW(0, window_class_name, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                  module, nullptr);
        if (window_ == nullptr) return fail("CreateWindowEx");
        SetWindowLongPtrW(window_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
        DEV_BROADCAST_DEVICEINTERFACE_W filter{};
        filter.dbcc_size = sizeof filter;
        filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
        filter.dbcc_classguid = usb_device_interface;
        notification_ = RegisterDeviceNotificationW(window_, &filter, DEVICE_NOTIFY_WINDOW_HANDLE);
        if (notification_ == nullptr) {
            fail("RegisterDeviceNotification");
            DestroyWindow(window_);
            return;
        }
        started.set_value(std::nullopt);

        MSG msg;
        BOOL got;
        while ((got = GetMessageW(&msg, nullptr, 0, 0)) > 0) DispatchMessageW(&msg);
        if (got < 0) queue_.end();  // the loop failed: no more notifications
        if (notification_ != nullptr) UnregisterDeviceNotification(notification_);
        notification_ = nullptr;
        if (IsWindow(window_)) DestroyWindow(window_);
    }

    static LRESULT CALLBACK window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
        auto* self = reinterpret_cast<window_watcher*>(GetWindowLongPtrW(window, GWLP_USERDATA));
        switch (message) {
            case WM_DEVICECHANGE:
                if (self != nullptr &&
                    (wparam == DBT_DEVICEARRIVAL || wparam == DBT_DEVICEREMOVECOMPLETE)) {
                    self->take(wparam == DBT_DEVICEARRIVAL,
                               reinterpret_cast<const DEV_BROADCAST_HDR*>(lparam));
                }
                return TRUE;
            case WM_DESTROY:
                if (self != nullptr && self->notification_ != nullptr) {
                    UnregisterDeviceNotification(self->notification_);
                    self->notification_ = nullptr;
                }
                PostQuitMessage(0);
                return 0;
            default: return DefWindowProcW(window, message, wparam, lparam);
        }
    }

    void take(bool arrival, const DEV_BROADCAST_HDR* header) noexcept {
        const std::size_t offset = offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_name);
        if (header == nullptr || header->dbch_devicetype != DBT_DEVTYP_DEVICEINTERFACE ||
            header->dbch_size <= offset) {
            return;
        }
        const auto* iface = reinterpret_cast<const DEV_BROADCAST_DEVICEINTERFACE_W*>(header);
        const std::size_t len =
            wcsnlen(iface->dbcc_name, (header->dbch_size - offset) / sizeof(wchar_t));
        queue_.post(arrival, std::wstring_view(iface->dbcc_name, len));
    }

    os_thread thread_;
    DWORD thread_id_ = 0;
    HWND window_ = nullptr;
    HDEVNOTIFY notification_ = nullptr;
};

}  // namespace

result<std::unique_ptr<usb_hotplug_watcher>, std::string> usb_hotplug_watcher::start() {
    if (cm_notifications().register_notification != nullptr) {
        auto watcher = std::make_unique<cm_watcher>();
        if (auto failed = watcher->start()) return failure{std::move(*failed)};
        return std::unique_ptr<usb_hotplug_watcher>(std::move(watcher));
    }
    auto watcher = std::make_unique<window_watcher>();
    if (auto failed = watcher->start()) return failure{std::move(*failed)};
    return std::unique_ptr<usb_hotplug_watcher>(std::move(watcher));
}

}  // namespace tessul
