// The USB hot-plug watch.
#include "tessul/usb/watch.hpp"

#include <algorithm>
#include <thread>
#include <utility>

namespace tessul::usb {

namespace {

constexpr auto forwarder_slice = std::chrono::milliseconds(100);
constexpr std::size_t queue_capacity = 64;

// The device list; nothing when it cannot be read.
std::optional<std::vector<usb_device_info>> read_list(const watch_sources& sources) {
    try {
        auto listed = sources.list();
        if (listed) return std::move(listed.value());
    } catch (...) {
        // an unreadable list, whatever the reason
    }
    return std::nullopt;
}

}  // namespace

result<std::unique_ptr<hotplug_watch>, tessul_error> hotplug_watch::start(usb_filter filter,
                                                                          cancel_flag_ref cancel,
                                                                          watch_sources sources) {
    auto started = sources.start_watcher();
    if (!started) return failure{tessul_error::usb(std::move(started.error()))};
    std::shared_ptr<usb_hotplug_watcher> watcher = std::move(started.value());
    auto events = std::make_shared<queue>(queue_capacity);
    std::unique_ptr<hotplug_watch> watch(
        new hotplug_watch(std::move(filter), std::move(sources), events, watcher));
    // Ends within 100 ms of the flag being set, and at once when the watch goes (a
    // callback raised, Ctrl+C): the destructor wakes it, and its watcher goes with it.
    std::thread([watcher, events, cancel = std::move(cancel)] {
        while (!is_cancelled(cancel) && events->receiver_alive()) {
            auto event = watcher->next(forwarder_slice);
            if (!event) {
                if (watcher->ended()) break;
                continue;
            }
            if (!events->send(std::move(*event))) break;
        }
        events->close_sender();
    }).detach();
    return watch;
}

hotplug_watch::hotplug_watch(usb_filter filter, watch_sources sources,
                             std::shared_ptr<queue> events,
                             std::shared_ptr<usb_hotplug_watcher> watcher)
    : filter_(std::move(filter)), sources_(std::move(sources)), events_(std::move(events)),
      watcher_(std::move(watcher)) {}

hotplug_watch::~hotplug_watch() {
    events_->close_receiver();
    watcher_->wake();
}

std::vector<device_match> hotplug_watch::initial() {
    known_.clear();
    if (auto listed = read_list(sources_)) {
        for (const auto& d : *listed) {
            if (usb_filter_accepts(filter_, d)) {
                known_.emplace(d.id, known_device{usb_match_from_device(d), d.instance});
            }
        }
    }
    std::vector<device_match> out;
    out.reserve(known_.size());
    for (const auto& [id, k] : known_) out.push_back(k.match);
    return out;
}

hotplug_watch::status hotplug_watch::next(std::chrono::milliseconds wait, usb_change& out) {
    const auto until = std::chrono::steady_clock::now() + wait;
    while (pending_.empty()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        usb_event event;
        switch (events_->receive(event, std::max(left, std::chrono::milliseconds(0)))) {
            case queue::receive_status::timeout: return status::timeout;
            case queue::receive_status::closed: return status::ended;
            case queue::receive_status::item: take(event); break;
        }
    }
    out = std::move(pending_.front());
    pending_.pop_front();
    return status::change;
}

void hotplug_watch::take(const usb_event& event) {
    if (event.overflowed) {
        resync();
        return;
    }
    if (!event.connected) {
        auto it = known_.find(event.device.id);
        if (it == known_.end()) return;
        pending_.push_back({false, std::move(it->second.match)});
        known_.erase(it);
        return;
    }
    if (!usb_filter_accepts(filter_, event.device) || known_.contains(event.device.id)) return;
    auto [it, inserted] = known_.emplace(
        event.device.id, known_device{usb_match_from_device(event.device), event.device.instance});
    pending_.push_back({true, it->second.match});
}

void hotplug_watch::resync() {
    auto listed = read_list(sources_);
    if (!listed) return;
    known_devices now;
    std::vector<std::string> order;
    for (const auto& d : *listed) {
        if (!usb_filter_accepts(filter_, d)) continue;
        if (now.emplace(d.id, known_device{usb_match_from_device(d), d.instance}).second) {
            order.push_back(d.id);
        }
    }
    for (auto it = known_.begin(); it != known_.end();) {
        auto there = now.find(it->first);
        if (there != now.end() && there->second.match == it->second.match &&
            there->second.instance == it->second.instance) {
            ++it;
            continue;
        }
        pending_.push_back({false, std::move(it->second.match)});
        it = known_.erase(it);
    }
    for (const auto& id : order) {
        if (known_.contains(id)) continue;
        auto [it, inserted] = known_.emplace(id, std::move(now.at(id)));
        pending_.push_back({true, it->second.match});
    }
}

}  // namespace tessul::usb
