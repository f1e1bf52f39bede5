// The Windows USB layer: reading Plug and Play identifiers (tables of strings as
// Windows writes them for real devices), the device list through Wine's SetupAPI, and
// the hot-plug watcher through Wine's user32 and configuration manager.
#include "tessul/platform/windows/usb_parse.hpp"

#include <dbt.h>
#include <gtest/gtest.h>
#include <tlhelp32.h>
#include <windows.h>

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
#include "tessul/usb/discovery.hpp"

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

TEST(WindowsUsbParseTest, InterfacePathsGiveInstanceIds) {
    struct row {
        const char* path;
        std::optional<std::string> id;
    };
    const row rows[] = {
        {"\\\\?\\USB#VID_0403&PID_6001#A50285BI#{a5dcbf10-6530-11d2-901f-00c04fb951ed}",
         "USB\\VID_0403&PID_6001\\A50285BI"},
        {"\\\\?\\usb#vid_1a86&pid_7523#5&2c6a2d3b&0&1#{a5dcbf10-6530-11d2-901f-00c04fb951ed}",
         "usb\\vid_1a86&pid_7523\\5&2c6a2d3b&0&1"},
        {"\\??\\USB#VID_303A&PID_1001#F4:12:FA:5B:2C:10#{A5DCBF10-6530-11D2-901F-00C04FB951ED}",
         "USB\\VID_303A&PID_1001\\F4:12:FA:5B:2C:10"},
        // Only the first two "#" separate; the instance part keeps its own.
        {"\\\\?\\USB#VID_1234&PID_5678#AB#12#{a5dcbf10-6530-11d2-901f-00c04fb951ed}",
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
        EXPECT_EQ(usb_instance_id_from_interface_path(r.path), r.id);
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
        EXPECT_EQ(info->id, r.props.instance_id);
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
            EXPECT_TRUE(d.id.starts_with("USB\\") || d.id.starts_with("usb\\"));
            EXPECT_EQ(d.serial_number, usb_serial_from_instance_id(d.id));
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
        // Thread-pool threads of the system may linger; the watchers' own must not.
        if (before != 0) {
            EXPECT_LE(own_thread_count(), before + 1);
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

}  // namespace
}  // namespace tessul
