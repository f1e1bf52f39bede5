// The hand-over of targets to a running SYN scan, the scan of a fixed list through it,
// and a run's scans on threads of their own, fed through it.
#include <algorithm>
#include <utility>

#include "tessul/platform/syn.hpp"

namespace tessul {

void syn_feed::add(std::span<const syn_target> targets) {
    if (targets.empty()) return;
    {
        std::lock_guard lock(mutex_);
        queued_.insert(queued_.end(), targets.begin(), targets.end());
    }
    ready_.notify_one();
}

void syn_feed::close() {
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
    }
    ready_.notify_one();
}

bool syn_feed::take(std::vector<syn_target>& into, std::chrono::nanoseconds wait) {
    into.clear();
    std::unique_lock lock(mutex_);
    if (queued_.empty() && !closed_) {
        ready_.wait_for(lock, wait, [&] { return !queued_.empty() || closed_; });
    }
    into.swap(queued_);
    return !into.empty() || !closed_;
}

std::optional<syn_scan_result> syn_scan(const std::vector<syn_target>& targets,
                                        const syn_scan_settings& settings) {
    syn_feed feed(targets.size());
    feed.add(targets);
    feed.close();
    return syn_scan(feed, settings);
}

syn_scans::syn_scans(std::size_t expected, const std::vector<std::uint16_t>& ports,
                     syn_scan_settings settings, const raw_pace& pace)
    : ports_(ports), secret_(syn_secret::random()), scans_(std::max<std::size_t>(pace.senders, 1)) {
    const auto count = static_cast<std::uint32_t>(scans_.size());
    settings.secret = secret_;
    settings.shards = count;
    settings.loss_measured = std::make_shared<std::atomic<bool>>(false);
    settings.rate = std::max<std::uint64_t>(pace.rate / count, 1);
    for (std::uint32_t i = 0; i < count; ++i) {
        shard& s = scans_[i];
        s.feed = std::make_shared<syn_feed>(expected / count + 1);
        settings.shard = i;
        auto scan = [&s, feed = s.feed, settings] {
            std::optional<syn_scan_result> r;
            try {
                r = syn_scan(*feed, settings);
            } catch (...) {
            }
            s.result = std::move(r);
        };
        if (os_thread::start(s.thread, std::move(scan), "tessul-syn", runtime_thread_stack)) {
            finish();
            return;
        }
    }
    running_ = true;
}

void syn_scans::add(std::uint32_t host) {
    if (!running_ || (host >> 24) == 127) return;
    for (auto& s : scans_) s.targets.clear();
    const auto count = static_cast<std::uint32_t>(scans_.size());
    for (std::uint16_t port : ports_) {
        const syn_target t{host, port};
        scans_[syn_shard_of(secret_, t, count)].targets.push_back(t);
    }
    for (auto& s : scans_) s.feed->add(s.targets);
}

std::optional<syn_scan_result> syn_scans::finish() {
    for (auto& s : scans_) {
        if (s.feed) s.feed->close();
    }
    for (auto& s : scans_) {
        if (s.thread.joinable()) s.thread.join();
        s.feed.reset();
    }
    if (!std::exchange(running_, false)) return std::nullopt;
    syn_scan_result out;
    for (auto& s : scans_) {
        if (!s.result) return std::nullopt;
        out.open.insert(out.open.end(), s.result->open.begin(), s.result->open.end());
        out.silent.insert(out.silent.end(), s.result->silent.begin(), s.result->silent.end());
        out.closed += s.result->closed;
        out.answered_first += s.result->answered_first;
        out.answered_resend += s.result->answered_resend;
    }
    return out;
}

}  // namespace tessul
