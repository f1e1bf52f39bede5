// The USB watch's engine against a scripted device list and hot-plug watcher: the
// known-device table, the re-read after lost notifications, and how the watch ends.
// These are cases no real kernel produces on demand (a chosen overflow, a stream that
// fails); the Python tests and the kernel bench drive the same engine with real
// uevents.
#include "tessul/usb/watch.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace tessul::usb {
namespace {

using namespace std::chrono_literals;

usb_device_info device(std::string id, std::uint16_t vid, std::uint64_t instance = 1,
                       std::optional<std::string> serial = std::nullopt) {
    usb_device_info d;
    d.id = std::move(id);
    d.vendor_id = vid;
    d.product_id = 0x0001;
    d.serial_number = std::move(serial);
    d.instance = instance;
    return d;
}

usb_event arrival(usb_device_info d) {
    usb_event e;
    e.connected = true;
    e.device = std::move(d);
    return e;
}

usb_event removal(std::string id) {
    usb_event e;
    e.device.id = std::move(id);
    return e;
}

usb_event overflow() {
    usb_event e;
    e.overflowed = true;
    return e;
}

// A watcher whose events the test pushes; it can be told to fail for good.
struct scripted_watcher final : usb_hotplug_watcher {
    struct script {
        std::mutex mutex;
        std::condition_variable changed;
        std::deque<usb_event> events;
        bool failed = false;
        bool woken = false;
    };
    std::shared_ptr<script> s;

    explicit scripted_watcher(std::shared_ptr<script> shared) : s(std::move(shared)) {}
    std::optional<usb_event> next(std::chrono::milliseconds wait) override {
        std::unique_lock lock(s->mutex);
        s->changed.wait_for(lock, wait,
                            [&] { return !s->events.empty() || s->failed || s->woken; });
        if (s->events.empty()) return std::nullopt;
        auto e = std::move(s->events.front());
        s->events.pop_front();
        return e;
    }
    void wake() noexcept override {
        std::lock_guard lock(s->mutex);
        s->woken = true;
        s->changed.notify_all();
    }
    [[nodiscard]] bool ended() const noexcept override {
        std::lock_guard lock(s->mutex);
        return s->failed && s->events.empty();
    }
};

// The scripted list and watcher of one watch.
struct scripted_system {
    std::shared_ptr<scripted_watcher::script> script = std::make_shared<scripted_watcher::script>();
    std::shared_ptr<std::vector<usb_device_info>> devices =
        std::make_shared<std::vector<usb_device_info>>();
    std::shared_ptr<bool> list_fails = std::make_shared<bool>(false);

    watch_sources sources() const {
        return {
            .list = [devices = devices,
                     fails = list_fails]() -> result<std::vector<usb_device_info>, std::string> {
                if (*fails) return failure{std::string("cannot list")};
                return *devices;
            },
            .start_watcher =
                [script = script]() -> result<std::unique_ptr<usb_hotplug_watcher>, std::string> {
                return std::unique_ptr<usb_hotplug_watcher>(new scripted_watcher(script));
            },
        };
    }
    void push(usb_event e) const {
        std::lock_guard lock(script->mutex);
        script->events.push_back(std::move(e));
        script->changed.notify_all();
    }
    void fail() const {
        std::lock_guard lock(script->mutex);
        script->failed = true;
        script->changed.notify_all();
    }
};

std::unique_ptr<hotplug_watch> start(const scripted_system& sys, usb_filter filter = {},
                                     cancel_flag_ref cancel = std::make_shared<cancel_flag>()) {
    auto started = hotplug_watch::start(std::move(filter), std::move(cancel), sys.sources());
    EXPECT_TRUE(started.ok());
    return started.ok() ? std::move(started.value()) : nullptr;
}

// The changes the watch reports until it has been quiet for 300 ms (or ends).
std::vector<std::pair<bool, std::string>> drain(hotplug_watch& w) {
    std::vector<std::pair<bool, std::string>> out;
    for (int i = 0; i < 100; ++i) {
        usb_change c;
        if (w.next(300ms, c) != hotplug_watch::status::change) break;
        out.emplace_back(c.added, c.match.address);
    }
    return out;
}

using changes = std::vector<std::pair<bool, std::string>>;

TEST(UsbWatchTest, PresentDevicesThenArrivalsAndRemovalsThatPassTheFilter) {
    scripted_system sys;
    *sys.devices = {device("/sys/b", 0x303a), device("/sys/a", 0x303a, 1, "S1"),
                    device("/sys/c", 0x1234)};
    usb_filter only;
    only.vid = 0x303a;
    auto w = start(sys, only);
    ASSERT_TRUE(w);
    std::vector<std::string> present;
    for (const auto& m : w->initial()) present.push_back(m.address);
    EXPECT_EQ(present, (std::vector<std::string>{"0x303a:0x0001:S1", "0x303a:0x0001"}));

    sys.push(arrival(device("/sys/a", 0x303a, 1, "S1")));  // known already
    sys.push(arrival(device("/sys/d", 0x1234)));           // filtered out
    sys.push(removal("/sys/d"));                           // never reported
    sys.push(arrival(device("/sys/e", 0x303a, 1, "E")));
    sys.push(removal("/sys/e"));
    sys.push(removal("/sys/b"));
    EXPECT_EQ(
        drain(*w),
        (changes{{true, "0x303a:0x0001:E"}, {false, "0x303a:0x0001:E"}, {false, "0x303a:0x0001"}}));
}

// After lost notifications the list is read again: a device gone or replaced by
// another instance is removed, then what the table lacks is added in list order; an
// unreadable list changes nothing.
TEST(UsbWatchTest, LostNotificationsAreMadeUpFromTheDeviceList) {
    scripted_system sys;
    *sys.devices = {device("/sys/a", 1, 1), device("/sys/b", 2, 1), device("/sys/c", 3, 1)};
    auto w = start(sys);
    ASSERT_TRUE(w);
    EXPECT_EQ(w->initial().size(), 3u);

    *sys.list_fails = true;
    sys.push(overflow());
    EXPECT_EQ(drain(*w), changes{});

    *sys.list_fails = false;
    *sys.devices = {device("/sys/e", 5, 1), device("/sys/a", 1, 2), device("/sys/c", 3, 1)};
    sys.push(overflow());
    EXPECT_EQ(drain(*w), (changes{{false, "0x0001:0x0001"},
                                  {false, "0x0002:0x0001"},
                                  {true, "0x0005:0x0001"},
                                  {true, "0x0001:0x0001"}}));
}

TEST(UsbWatchTest, EndsOnceTheStreamFailsOrTheFlagIsSet) {
    {
        scripted_system sys;
        auto w = start(sys);
        ASSERT_TRUE(w);
        sys.push(arrival(device("/sys/a", 1)));
        sys.fail();
        usb_change c;
        EXPECT_EQ(w->next(2000ms, c), hotplug_watch::status::change);  // passed on before the end
        EXPECT_EQ(w->next(2000ms, c), hotplug_watch::status::ended);
    }
    {
        scripted_system sys;
        auto cancel = std::make_shared<cancel_flag>();
        auto w = start(sys, {}, cancel);
        ASSERT_TRUE(w);
        usb_change c;
        EXPECT_EQ(w->next(50ms, c), hotplug_watch::status::timeout);
        cancel->set();
        EXPECT_EQ(w->next(2000ms, c), hotplug_watch::status::ended);
    }
}

TEST(UsbWatchTest, AWatcherThatCannotStartIsTheUsbError) {
    watch_sources sources;
    sources.start_watcher = []() -> result<std::unique_ptr<usb_hotplug_watcher>, std::string> {
        return failure{std::string("cannot watch USB hot-plug events: no way")};
    };
    auto started = hotplug_watch::start({}, std::make_shared<cancel_flag>(), sources);
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.error().display(), "cannot watch USB hot-plug events: no way");
}

}  // namespace
}  // namespace tessul::usb
