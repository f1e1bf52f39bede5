// The Windows USB layer: reading Plug and Play identifiers (tables of strings as
// Windows writes them for real devices), the device list through Wine's SetupAPI, and
// the hot-plug watcher through Wine's user32 and configuration manager.
#include "tessul/platform/windows/usb_parse.hpp"

#include <gtest/gtest.h>

#include <windows.h>
// After windows.h:
#include <cfgmgr32.h>
#include <dbt.h>
#include <devpropdef.h>
#include <setupapi.h>
#include <tlhelp32.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "tessul/platform/usb.hpp"
#include "tessul/platform/windows/usb_keys.hpp"
#include "tessul/usb/discovery.hpp"
#include "tessul/usb/watch.hpp"

// Missing from the headers at hand; setupapi has it since Windows Vista.
extern "C" WINSETUPAPI BOOL WINAPI SetupDiSetDevicePropertyW(HDEVINFO, PSP_DEVINFO_DATA,
                                                             const DEVPROPKEY*, DEVPROPTYPE,
                                                             const BYTE*, DWORD, DWORD);

namespace tessul {
namespace {

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

// Runs `fn` on a thread of its own; should it not finish within `limit`, the program
// ends at once rather than hang the suite.
void bounded(std::chrono::milliseconds limit, const char* what, std::function<void()> fn) {
    struct state {
        std::mutex m;
        std::condition_variable cv;
        bool done = false;
    };
    auto s = std::make_shared<state>();
    std::thread([s, fn = std::move(fn)] {
        fn();
        const std::lock_guard lock(s->m);
        s->done = true;
        s->cv.notify_all();
    }).detach();
    std::unique_lock lock(s->m);
    if (!s->cv.wait_for(lock, limit, [&] { return s->done; })) {
        std::fprintf(stderr, "%s: still running after %lld ms\n", what,
                     static_cast<long long>(limit.count()));
        std::fflush(stderr);
        std::_Exit(3);
    }
}

TEST(WindowsUsbParseTest, HardwareIdsGiveVendorAndProduct) {
    struct row {
        const char* id;
        std::optional<usb_vid_pid> ids;
        bool interface;
    };
    const row rows[] = {
        {"USB\\VID_0403&PID_6001&REV_0600", usb_vid_pid{0x0403, 0x6001}, false},
        {"USB\\VID_0403&PID_6001", usb_vid_pid{0x0403, 0x6001}, false},
        {"usb\\vid_303a&pid_1001&rev_0101", usb_vid_pid{0x303a, 0x1001}, false},  // lower case
        {"USB\\VID_FFFF&PID_0000", usb_vid_pid{0xffff, 0x0000}, false},
        // A root hub spells its ids without underscores.
        {"USB\\ROOT_HUB30&VID8086&PID8C31&REV0004", usb_vid_pid{0x8086, 0x8c31}, false},
        // FTDI's own bus driver names the port below the device.
        {"FTDIBUS\\COMPORT&VID_0403&PID_6001", usb_vid_pid{0x0403, 0x6001}, false},
        // Interfaces of a composite device, and a HID collection below one.
        {"USB\\VID_046D&PID_C52B&REV_1211&MI_00", usb_vid_pid{0x046d, 0xc52b}, true},
        {"USB\\VID_046D&PID_C52B&MI_01", usb_vid_pid{0x046d, 0xc52b}, true},
        {"HID\\VID_046D&PID_C52B&REV_1211&MI_00&Col01", usb_vid_pid{0x046d, 0xc52b}, true},
        // Malformed or incomplete.
        {"USB\\VID_0403", std::nullopt, false},
        {"USB\\PID_6001", std::nullopt, false},
        {"USB\\VID_04G3&PID_6001", std::nullopt, false},
        {"USB\\VID_403&PID_6001", std::nullopt, false},
        {"USB\\VID_00403&PID_6001", std::nullopt, false},
        {"USB\\VID_+403&PID_6001", std::nullopt, false},
        {"VID_0403&PID_6001", std::nullopt, false},  // no enumerator
        {"USB\\Class_02&SubClass_02", std::nullopt, false},
        {"USB\\COMPOSITE", std::nullopt, false},
        {"", std::nullopt, false},
        // The instance part is not read for ids.
        {"USB\\ROOT_HUB30\\VID_0403&PID_6001", std::nullopt, false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.id);
        auto got = usb_ids_from_hardware_id(r.id);
        ASSERT_EQ(got.has_value(), r.ids.has_value());
        if (got) {
            EXPECT_EQ(got->vendor_id, r.ids->vendor_id);
            EXPECT_EQ(got->product_id, r.ids->product_id);
        }
        EXPECT_EQ(usb_is_interface_id(r.id), r.interface);
    }
}

TEST(WindowsUsbParseTest, CompatibleIdsGiveDeviceClass) {
    struct row {
        std::vector<std::string> ids;
        std::optional<std::uint8_t> cls;
    };
    const row rows[] = {
        // A CDC modem (an Arduino Uno's 16U2).
        {{"USB\\Class_02&SubClass_02&Prot_01", "USB\\Class_02&SubClass_02", "USB\\Class_02"}, 0x02},
        // A vendor-specific device (FTDI FT232R).
        {{"USB\\Class_FF&SubClass_FF&Prot_FF", "USB\\Class_FF&SubClass_FF", "USB\\Class_FF"}, 0xff},
        // A composite device, class 0 in its descriptor.
        {{"USB\\DevClass_00&SubClass_00&Prot_00", "USB\\DevClass_00&SubClass_00",
          "USB\\DevClass_00", "USB\\COMPOSITE"},
         0x00},
        // A composite device with interface associations (ESP32-S3), class EF.
        {{"USB\\DevClass_EF&SubClass_02&Prot_01", "USB\\DevClass_EF&SubClass_02",
          "USB\\DevClass_EF", "USB\\COMPOSITE"},
         0xef},
        {{"USB\\COMPOSITE"}, 0x00},
        {{"usb\\class_e0&subclass_01&prot_01"}, 0xe0},  // lower case, Bluetooth
        {{"USB\\Class_09&SubClass_00&Prot_03"}, 0x09},
        {{}, std::nullopt},
        {{"USB\\Class_2"}, std::nullopt},
        {{"USB\\Class_0G&SubClass_00"}, std::nullopt},
        {{"USB\\SubClass_02&Class_03"}, std::nullopt},  // the class must come first
        {{"Class_02"}, std::nullopt},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.ids.empty() ? std::string("(none)") : r.ids.front());
        EXPECT_EQ(usb_class_from_compatible_ids(r.ids), r.cls);
    }
}

TEST(WindowsUsbParseTest, InstanceIdsGiveSerialNumbers) {
    struct row {
        const char* id;
        std::optional<std::string> serial;
    };
    const row rows[] = {
        {"USB\\VID_0403&PID_6001\\A50285BI", "A50285BI"},
        {"USB\\VID_2341&PID_0043\\75330303035351E0D1A1", "75330303035351E0D1A1"},
        {"USB\\VID_303A&PID_1001\\F4:12:FA:5B:2C:10", "F4:12:FA:5B:2C:10"},
        {"USB\\VID_1A86&PID_7523\\5&2c6a2d3b&0&1", std::nullopt},  // made by the system
        {"USB\\VID_046D&PID_C52B&MI_00\\7&1b0b2e05&0&0000", std::nullopt},
        {"USB\\ROOT_HUB30\\4&3a1b3a2&0&0", std::nullopt},
        {"USB\\VID_0403&PID_6001\\", std::nullopt},
        {"USB\\VID_0403&PID_6001", std::nullopt},
        {"USB\\VID_0403&PID_6001\\A50285BI\\X", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.id);
        EXPECT_EQ(usb_serial_from_instance_id(r.id), r.serial);
    }
}

TEST(WindowsUsbParseTest, InterfacePathsGiveDeviceKeys) {
    struct row {
        const char* path;
        std::optional<std::string> id;
    };
    const row rows[] = {
        {"\\\\?\\USB#VID_0403&PID_6001#A50285BI#{a5dcbf10-6530-11d2-901f-00c04fb951ed}",
         "USB\\VID_0403&PID_6001\\A50285BI"},
        {"\\\\?\\usb#vid_1a86&pid_7523#5&2c6a2d3b&0&1#{a5dcbf10-6530-11d2-901f-00c04fb951ed}",
         "USB\\VID_1A86&PID_7523\\5&2C6A2D3B&0&1"},
        {"\\??\\USB#VID_303A&PID_1001#F4:12:FA:5B:2C:10#{A5DCBF10-6530-11D2-901F-00C04FB951ED}",
         "USB\\VID_303A&PID_1001\\F4:12:FA:5B:2C:10"},
        // Only the first two "#" separate; the instance part keeps its own.
        {"\\\\?\\USB#VID_1234&PID_5678#ab#12#{a5dcbf10-6530-11d2-901f-00c04fb951ed}",
         "USB\\VID_1234&PID_5678\\AB#12"},
        {"\\\\?\\USB#VID_0403&PID_6001#A50285BI", std::nullopt},  // no class
        {"\\\\?\\USB#VID_0403&PID_6001#{a5dcbf10-6530-11d2-901f-00c04fb951ed}", std::nullopt},
        {"\\\\?\\USB##A50285BI#{a5dcbf10-6530-11d2-901f-00c04fb951ed}", std::nullopt},
        {"\\\\?\\USB#VID_0403&PID_6001##{a5dcbf10-6530-11d2-901f-00c04fb951ed}", std::nullopt},
        {"\\\\?\\#VID_0403&PID_6001#A#{a5dcbf10-6530-11d2-901f-00c04fb951ed}", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.path);
        EXPECT_EQ(usb_device_key_from_interface_path(r.path), r.id);
    }
}

// Whole devices as Windows describes them, down to the match the USB layer builds.
TEST(WindowsUsbParseTest, DevicePropertiesGiveListEntries) {
    struct row {
        usb_device_properties props;
        const char* address;  // nullptr: no entry
        std::uint8_t cls;
    };
    const row rows[] = {
        {{"USB\\VID_0403&PID_6001\\A50285BI",
          {"USB\\VID_0403&PID_6001&REV_0600", "USB\\VID_0403&PID_6001"},
          {"USB\\Class_FF&SubClass_FF&Prot_FF", "USB\\Class_FF&SubClass_FF", "USB\\Class_FF"},
          "FT232R USB UART",
          133475904000000000ull,
          std::nullopt},
         "0x0403:0x6001:A50285BI",
         0xff},
        {{"USB\\VID_046D&PID_C52B\\5&2c6a2d3b&0&1",
          {"USB\\VID_046D&PID_C52B&REV_1211", "USB\\VID_046D&PID_C52B"},
          {"USB\\DevClass_00&SubClass_00&Prot_00", "USB\\DevClass_00&SubClass_00",
           "USB\\DevClass_00", "USB\\COMPOSITE"},
          "USB Receiver",
          0,
          std::nullopt},
         "0x046d:0xc52b",
         0x00},
        {{"USB\\VID_303A&PID_1001\\F4:12:FA:5B:2C:10",
          {"USB\\VID_303A&PID_1001&REV_0101", "USB\\VID_303A&PID_1001"},
          {"USB\\DevClass_EF&SubClass_02&Prot_01", "USB\\COMPOSITE"},
          std::nullopt,
          1,
          std::nullopt},
         "0x303a:0x1001:F4:12:FA:5B:2C:10",
         0xef},
        // An interface of a composite device is not a device of its own.
        {{"USB\\VID_046D&PID_C52B&MI_00\\7&1b0b2e05&0&0000",
          {"USB\\VID_046D&PID_C52B&REV_1211&MI_00", "USB\\VID_046D&PID_C52B&MI_00"},
          {"USB\\Class_03&SubClass_01&Prot_01"},
          std::nullopt,
          0,
          std::nullopt},
         nullptr,
         0},
        {{"USB\\VID_0403&PID_6001\\A50285BI", {}, {"USB\\Class_FF"}, std::nullopt, 0, std::nullopt},
         nullptr,
         0},
        // The hub's copy of the descriptor wins: an FT232R's descriptor says class 0
        // while its one interface's class fills the compatible ids.
        {{"USB\\VID_0403&PID_6001\\A5",
          {"USB\\VID_0403&PID_6001"},
          {"USB\\Class_FF&SubClass_FF&Prot_FF"},
          std::nullopt,
          0,
          0x00},
         "0x0403:0x6001:A5",
         0x00},
        // A serial number in lower case, as some firmware reports it.
        {{"USB\\VID_2E8A&PID_000A\\e6614c311b7c8a2f",
          {"usb\\vid_2e8a&pid_000a&rev_0100"},
          {"USB\\DevClass_EF&SubClass_02&Prot_01"},
          "Pico",
          7,
          std::nullopt},
         "0x2e8a:0x000a:e6614c311b7c8a2f",
         0xef},
        // No compatible ids: class 0.
        {{"USB\\VID_0403&PID_6001\\A5",
          {"USB\\VID_0403&PID_6001"},
          {},
          std::nullopt,
          0,
          std::nullopt},
         "0x0403:0x6001:A5",
         0x00},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.props.instance_id);
        auto info = usb_device_from_properties(r.props);
        ASSERT_EQ(info.has_value(), r.address != nullptr);
        if (!info) continue;
        // The id is the instance id in upper case; the serial number keeps its case.
        EXPECT_EQ(_stricmp(info->id.c_str(), r.props.instance_id.c_str()), 0);
        EXPECT_EQ(info->id, usb_device_key(info->id));
        EXPECT_EQ(info->device_class, r.cls);
        EXPECT_EQ(info->product, r.props.product);
        EXPECT_EQ(info->manufacturer, std::nullopt);
        EXPECT_EQ(info->instance, r.props.arrival);
        const auto match = usb::usb_match_from_device(*info);
        EXPECT_EQ(match.address, r.address);
        EXPECT_EQ(match.info.count("serial_number"), info->serial_number ? 1u : 0u);
        EXPECT_EQ(match.info.count("product"), r.props.product ? 1u : 0u);
        EXPECT_EQ(match.info.count("manufacturer"), 0u);
    }
}

// Wine's SetupAPI lists what its prefix has: usually no USB device at all.
TEST(WindowsUsbTest, ListReadsWithoutFailing) {
    bounded(20s, "list_usb_devices", [] {
        auto listed = list_usb_devices();
        ASSERT_TRUE(listed) << listed.error();
        for (const auto& d : *listed) {
            SCOPED_TRACE(d.id);
            EXPECT_TRUE(d.id.starts_with("USB\\"));
            EXPECT_EQ(d.id, usb_device_key(d.id));
            if (d.serial_number) {
                EXPECT_TRUE(d.id.ends_with(usb_device_key(*d.serial_number)));
            }
            EXPECT_EQ(d.manufacturer, std::nullopt);
        }
    });
}

std::size_t own_thread_count() {
    const HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snap == INVALID_HANDLE_VALUE) return 0;
    std::size_t n = 0;
    THREADENTRY32 e{};
    e.dwSize = sizeof e;
    for (BOOL ok = Thread32First(snap, &e); ok; ok = Thread32Next(snap, &e)) {
        if (e.th32OwnerProcessID == GetCurrentProcessId()) ++n;
    }
    CloseHandle(snap);
    return n;
}

std::unique_ptr<usb_hotplug_watcher> start_watcher() {
    auto started = usb_hotplug_watcher::start();
    if (!started) ADD_FAILURE() << "start: " << started.error();
    return started ? std::move(started.value()) : nullptr;
}

TEST(WindowsUsbTest, WatcherStartsAndStopsLeavingNoThread) {
    bounded(30s, "watcher start/stop", [] {
        const std::size_t before = own_thread_count();
        for (int i = 0; i < 20; ++i) {
            auto w = start_watcher();
            ASSERT_NE(w, nullptr);
            EXPECT_FALSE(w->ended());
        }
        // A few thread-pool threads of the system may linger; the 20 watchers' own must not.
        if (before != 0) {
            EXPECT_LE(own_thread_count(), before + 4);
        }
    });
}

TEST(WindowsUsbTest, NextWaitsItsTimeAndWakeEndsEveryWait) {
    bounded(30s, "watcher waits", [] {
        auto w = start_watcher();
        ASSERT_NE(w, nullptr);
        auto t0 = clock_type::now();
        EXPECT_EQ(w->next(100ms), std::nullopt);
        const auto quiet = clock_type::now() - t0;
        EXPECT_GE(quiet, 90ms);
        EXPECT_LT(quiet, 2s);

        std::atomic<bool> woken = false;
        std::thread waker([&] {
            std::this_thread::sleep_for(100ms);
            woken = true;
            w->wake();
        });
        t0 = clock_type::now();
        EXPECT_EQ(w->next(20s), std::nullopt);
        const auto waited = clock_type::now() - t0;
        waker.join();
        EXPECT_TRUE(woken);
        EXPECT_LT(waited, 2s);
        // Over for good: a later wait ends at once.
        t0 = clock_type::now();
        EXPECT_EQ(w->next(20s), std::nullopt);
        EXPECT_LT(clock_type::now() - t0, 1s);
    });
}

// Where the watcher runs a message-only window (Wine has no CM_Register_Notification),
// device-change messages sent to it go through the same path as the system's.
HWND watcher_window() {
    return FindWindowExW(HWND_MESSAGE, nullptr, L"tessul-usb-hotplug", nullptr);
}

void send_device_change(HWND window, bool arrival, const std::wstring& path) {
    std::vector<unsigned char> buf(sizeof(DEV_BROADCAST_DEVICEINTERFACE_W) +
                                   path.size() * sizeof(wchar_t));
    auto* msg = reinterpret_cast<DEV_BROADCAST_DEVICEINTERFACE_W*>(buf.data());
    msg->dbcc_size = static_cast<DWORD>(buf.size());
    msg->dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    std::copy(path.begin(), path.end(), msg->dbcc_name);
    msg->dbcc_name[path.size()] = L'\0';
    SendMessageW(window, WM_DEVICECHANGE, arrival ? DBT_DEVICEARRIVAL : DBT_DEVICEREMOVECOMPLETE,
                 reinterpret_cast<LPARAM>(msg));
}

const std::wstring ftdi_path =
    L"\\\\?\\USB#VID_0403&PID_6001#A50285BI#{a5dcbf10-6530-11d2-901f-00c04fb951ed}";

TEST(WindowsUsbTest, WindowMessagesBecomeEventsAndAFullQueueReportsOverflowOnce) {
    bounded(60s, "window events", [] {
        auto w = start_watcher();
        ASSERT_NE(w, nullptr);
        const HWND window = watcher_window();
        if (window == nullptr) {
            GTEST_SKIP() << "the configuration manager delivers notifications here (no window)";
        }
        // An arrival of a device that is not there (it went again before being read)
        // and a message of another kind give nothing; a removal gives its id.
        send_device_change(window, true, ftdi_path);
        DEV_BROADCAST_HDR other{sizeof other, DBT_DEVTYP_VOLUME, 0};
        SendMessageW(window, WM_DEVICECHANGE, DBT_DEVICEARRIVAL, reinterpret_cast<LPARAM>(&other));
        send_device_change(window, false, L"\\\\?\\not-a-usb-path");
        send_device_change(window, false, ftdi_path);
        auto event = w->next(2s);
        ASSERT_TRUE(event.has_value());
        EXPECT_FALSE(event->connected);
        EXPECT_FALSE(event->overflowed);
        EXPECT_EQ(event->device.id, "USB\\VID_0403&PID_6001\\A50285BI");
        EXPECT_EQ(w->next(50ms), std::nullopt);

        // More removals than the queue holds: every one it kept, then one overflow.
        constexpr int sent = 300;
        for (int i = 0; i < sent; ++i) {
            send_device_change(window, false,
                               L"\\\\?\\USB#VID_0403&PID_6001#S" + std::to_wstring(i) +
                                   L"#{a5dcbf10-6530-11d2-901f-00c04fb951ed}");
        }
        int removals = 0, overflows = 0;
        for (int i = 0; i < sent + 2; ++i) {
            auto e = w->next(50ms);
            if (!e) break;
            if (e->overflowed) {
                ++overflows;
                EXPECT_TRUE(e->device.id.empty());
                continue;
            }
            EXPECT_EQ(overflows, 0) << "an event after the overflow";
            EXPECT_EQ(e->device.id, "USB\\VID_0403&PID_6001\\S" + std::to_string(removals));
            ++removals;
        }
        EXPECT_GT(removals, 0);
        EXPECT_LT(removals, sent);
        EXPECT_EQ(overflows, 1);
        EXPECT_FALSE(w->ended());
    });
}

bool under_wine() {
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// GUID_DEVCLASS_USB, the setup class of USB controllers, hubs and devices.
const GUID usb_setup_class = {
    0x36fc9e60, 0xc465, 0x11cf, {0x80, 0x56, 0x44, 0x45, 0x53, 0x54, 0x00, 0x00}};

// A device registered in Wine's Plug and Play registry as a USB device would be (the
// test id of pid.codes, 1209:0001), with its USB device interface switched on, and
// removed again on destruction. Wine's SetupAPI then lists it like any other.
class registered_device {
public:
    static constexpr const wchar_t* id = L"USB\\VID_1209&PID_0001\\TESSUL0001";

    registered_device() : set_(SetupDiCreateDeviceInfoList(&usb_setup_class, nullptr)) {
        ok_ = set_ != INVALID_HANDLE_VALUE && (remove_leftover(), install());
    }
    ~registered_device() {
        if (registered_) SetupDiRemoveDevice(set_, &dev_);
        if (set_ != INVALID_HANDLE_VALUE) SetupDiDestroyDeviceInfoList(set_);
    }
    registered_device(const registered_device&) = delete;
    registered_device& operator=(const registered_device&) = delete;

    [[nodiscard]] bool ok() const { return ok_; }
    [[nodiscard]] const std::string& error() const { return error_; }

private:
    bool install() {
        dev_.cbSize = sizeof dev_;
        if (!SetupDiCreateDeviceInfoW(set_, id, &usb_setup_class, nullptr, nullptr, 0, &dev_))
            return fail("SetupDiCreateDeviceInfo");
        const wchar_t hardware[] = L"USB\\VID_1209&PID_0001&REV_0100\0USB\\VID_1209&PID_0001\0";
        const wchar_t compatible[] =
            L"USB\\Class_0a&SubClass_00&Prot_00\0USB\\Class_0a&SubClass_00\0USB\\Class_0a\0";
        const wchar_t product[] = L"Tessul pr\u00fcfger\u00e4t";
        const FILETIME arrival{0x89abcdef, 0x01234567};
        if (!SetupDiSetDeviceRegistryPropertyW(set_, &dev_, SPDRP_HARDWAREID,
                                               reinterpret_cast<const BYTE*>(hardware),
                                               sizeof hardware) ||
            !SetupDiSetDeviceRegistryPropertyW(set_, &dev_, SPDRP_COMPATIBLEIDS,
                                               reinterpret_cast<const BYTE*>(compatible),
                                               sizeof compatible)) {
            return fail("SetupDiSetDeviceRegistryProperty");
        }
        if (!SetupDiRegisterDeviceInfo(set_, &dev_, 0, nullptr, nullptr, nullptr))
            return fail("SetupDiRegisterDeviceInfo");
        registered_ = true;
        if (!SetupDiSetDevicePropertyW(set_, &dev_, &bus_reported_device_desc, DEVPROP_TYPE_STRING,
                                       reinterpret_cast<const BYTE*>(product), sizeof product, 0) ||
            !SetupDiSetDevicePropertyW(set_, &dev_, &last_arrival_date, DEVPROP_TYPE_FILETIME,
                                       reinterpret_cast<const BYTE*>(&arrival), sizeof arrival,
                                       0)) {
            return fail("SetupDiSetDeviceProperty");
        }
        SP_DEVICE_INTERFACE_DATA iface{};
        iface.cbSize = sizeof iface;
        if (!SetupDiCreateDeviceInterfaceW(set_, &dev_, &usb_device_interface, nullptr, 0, &iface))
            return fail("SetupDiCreateDeviceInterface");
        if (!link_interface()) return fail("switching the interface on");
        return true;
    }

    bool fail(const char* what) {
        error_ = std::string(what) + " failed, error " + std::to_string(GetLastError());
        return false;
    }

    void remove_leftover() {
        SP_DEVINFO_DATA old{};
        old.cbSize = sizeof old;
        if (SetupDiOpenDeviceInfoW(set_, id, nullptr, 0, &old)) SetupDiRemoveDevice(set_, &old);
    }

    // What a driver's IoSetDeviceInterfaceState does in Wine: "Control\Linked" = 1 below
    // the interface's reference-string key.
    static bool link_interface() {
        HKEY classes = nullptr;
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE,
                          L"System\\CurrentControlSet\\Control\\DeviceClasses\\"
                          L"{a5dcbf10-6530-11d2-901f-00c04fb951ed}",
                          0, KEY_READ, &classes) != ERROR_SUCCESS) {
            return false;
        }
        bool linked = false;
        wchar_t name[512];
        for (DWORD i = 0; !linked && i < 1000; ++i) {
            DWORD len = static_cast<DWORD>(std::size(name));
            if (RegEnumKeyExW(classes, i, name, &len, nullptr, nullptr, nullptr, nullptr) !=
                ERROR_SUCCESS) {
                break;
            }
            wchar_t instance[MAX_DEVICE_ID_LEN];
            DWORD size = sizeof instance;
            if (RegGetValueW(classes, name, L"DeviceInstance", RRF_RT_REG_SZ, nullptr, instance,
                             &size) != ERROR_SUCCESS ||
                _wcsicmp(instance, id) != 0) {
                continue;
            }
            HKEY control = nullptr;
            const std::wstring path = std::wstring(name) + L"\\#\\Control";
            if (RegCreateKeyExW(classes, path.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &control,
                                nullptr) != ERROR_SUCCESS) {
                break;
            }
            const DWORD one = 1;
            linked =
                RegSetValueExW(control, L"Linked", 0, REG_DWORD,
                               reinterpret_cast<const BYTE*>(&one), sizeof one) == ERROR_SUCCESS;
            RegCloseKey(control);
        }
        RegCloseKey(classes);
        return linked;
    }

    HDEVINFO set_;
    SP_DEVINFO_DATA dev_{};
    bool registered_ = false;
    bool ok_ = false;
    std::string error_;
};

const usb_device_info* find_device(const std::vector<usb_device_info>& list, std::string_view id) {
    for (const auto& d : list) {
        if (d.id == id) return &d;
    }
    return nullptr;
}

// Wine's own SetupAPI and configuration manager serve the reading: a device registered
// there is listed with every field, and an arrival message for its interface (the path
// in the lower case Wine writes) reads the same device under the list's id. Once it is
// gone, an arrival gives nothing and a removal names it as the list did.
TEST(WindowsUsbTest, RegisteredDeviceIsListedAndReadOnArrival) {
    if (!under_wine()) {
        GTEST_SKIP() << "registers a made-up device in the Plug and Play registry: Wine only";
    }
    bounded(60s, "registered device", [] {
        std::optional<registered_device> device;
        device.emplace();
        if (!device->ok()) {
            GTEST_SKIP() << "Wine would not register a device: " << device->error();
        }
        const std::string id = "USB\\VID_1209&PID_0001\\TESSUL0001";
        auto listed = list_usb_devices();
        ASSERT_TRUE(listed) << listed.error();
        const usb_device_info* d = find_device(*listed, id);
        ASSERT_NE(d, nullptr) << "not listed among " << listed->size();
        EXPECT_EQ(d->vendor_id, 0x1209);
        EXPECT_EQ(d->product_id, 0x0001);
        EXPECT_EQ(d->device_class, 0x0a);
        EXPECT_EQ(d->product,
                  "Tessul pr\xc3\xbc"
                  "fger\xc3\xa4t");
        EXPECT_EQ(d->serial_number, "TESSUL0001");
        EXPECT_EQ(d->manufacturer, std::nullopt);
        EXPECT_EQ(d->instance, 0x0123456789abcdefull);

        auto w = start_watcher();
        ASSERT_NE(w, nullptr);
        const HWND window = watcher_window();
        if (window == nullptr) {
            GTEST_SKIP() << "the configuration manager delivers notifications here (no window)";
        }
        const std::wstring path =
            L"\\\\?\\usb#vid_1209&pid_0001#tessul0001#{a5dcbf10-6530-11d2-901f-00c04fb951ed}";
        send_device_change(window, true, path);
        auto arrived = w->next(2s);
        ASSERT_TRUE(arrived.has_value());
        EXPECT_TRUE(arrived->connected);
        EXPECT_EQ(arrived->device.id, id);
        EXPECT_EQ(arrived->device.product, d->product);
        EXPECT_EQ(arrived->device.serial_number, d->serial_number);
        EXPECT_EQ(arrived->device.instance, d->instance);

        device.reset();
        send_device_change(window, true, path);  // gone again before it was read
        send_device_change(window, false, path);
        auto removed = w->next(2s);
        ASSERT_TRUE(removed.has_value());
        EXPECT_FALSE(removed->connected);
        EXPECT_EQ(removed->device.id, id);
        EXPECT_EQ(w->next(50ms), std::nullopt);
        auto after = list_usb_devices();
        ASSERT_TRUE(after);
        EXPECT_EQ(find_device(*after, id), nullptr);
    });
}

// The whole watch on Wine's parts: the device list gives the initial devices, and a
// removal message for one of them reports the match it was added with; a device the
// filter drops is never reported; setting the flag ends the watch.
TEST(WindowsUsbTest, WatchReportsAListedDeviceAndItsRemoval) {
    if (!under_wine()) {
        GTEST_SKIP() << "registers a made-up device in the Plug and Play registry: Wine only";
    }
    bounded(60s, "watch", [] {
        std::optional<registered_device> device;
        device.emplace();
        if (!device->ok()) {
            GTEST_SKIP() << "Wine would not register a device: " << device->error();
        }
        usb::usb_filter filter;
        filter.vid = 0x1209;
        auto cancel = std::make_shared<cancel_flag>();
        auto started = usb::hotplug_watch::start(filter, cancel);
        ASSERT_TRUE(started);
        auto& watch = *started.value();
        const HWND window = watcher_window();
        if (window == nullptr) {
            GTEST_SKIP() << "the configuration manager delivers notifications here (no window)";
        }
        const auto initial = watch.initial();
        ASSERT_EQ(initial.size(), 1u);
        EXPECT_EQ(initial[0].address, "0x1209:0x0001:TESSUL0001");

        device.reset();
        send_device_change(window, false, ftdi_path);  // not a 1209 device
        send_device_change(
            window, false,
            L"\\\\?\\usb#vid_1209&pid_0001#tessul0001#{a5dcbf10-6530-11d2-901f-00c04fb951ed}");
        usb::usb_change change;
        ASSERT_EQ(watch.next(2s, change), usb::hotplug_watch::status::change);
        EXPECT_FALSE(change.added);
        EXPECT_EQ(change.match, initial[0]);
        EXPECT_EQ(watch.next(100ms, change), usb::hotplug_watch::status::timeout);

        cancel->set();
        const auto t0 = clock_type::now();
        auto status = usb::hotplug_watch::status::timeout;
        while (status == usb::hotplug_watch::status::timeout && clock_type::now() - t0 < 5s) {
            status = watch.next(50ms, change);
        }
        EXPECT_EQ(status, usb::hotplug_watch::status::ended);
        EXPECT_LT(clock_type::now() - t0, 1s);
    });
}

}  // namespace
}  // namespace tessul
