// The subnet sweep: priority batches, ICMP narrowing, then the rest chunk by chunk.
#include "tessul/tcp/sweep.hpp"

#include <asio/use_awaitable.hpp>
#include <functional>
#include <limits>
#include <unordered_set>

#include "tessul/core/blocking.hpp"
#include "tessul/core/thread.hpp"
#include "tessul/platform/icmp.hpp"
#include "tessul/platform/syn.hpp"
#include "tessul/tcp/batch.hpp"

namespace tessul::tcp {
namespace {

// Walks the full sweep's targets lazily: subnet by subnet, address by address, port by
// port, leaving out the priority targets.
class target_walk {
public:
    target_walk(const std::vector<subnet>& subnets, const std::vector<std::uint16_t>& ports,
                const std::unordered_set<probe_target, probe_target_hash>& skip)
        : subnets_(subnets), ports_(ports), skip_(skip) {}

    bool next(probe_target& out) {
        for (;;) {
            if (!in_subnet_) {
                if (subnet_ == subnets_.size()) return false;
                range_ = hosts(subnets_[subnet_]);
                address_ = range_.first;
                port_ = 0;
                in_subnet_ = true;
            }
            if (port_ == ports_.size()) {
                port_ = 0;
                if (address_ == range_.last) {
                    in_subnet_ = false;
                    ++subnet_;
                    continue;
                }
                ++address_;
            }
            const auto& s = subnets_[subnet_];
            out = probe_target{s.family, address_, ports_[port_++], 0, 0};
            if (!skip_.contains(out)) return true;
        }
    }

private:
    const std::vector<subnet>& subnets_;
    const std::vector<std::uint16_t>& ports_;
    const std::unordered_set<probe_target, probe_target_hash>& skip_;
    std::size_t subnet_ = 0;
    bool in_subnet_ = false;
    host_range range_;
    u128 address_ = 0;
    std::size_t port_ = 0;
};

// The SYN stage: on/off as a whole, for the rare field where it must be ruled out.
constexpr bool syn_narrowing_enabled = true;

// The pace of the raw probes. The echo requests and the SYNs each go out at a rate of
// their own, and run side by side: each takes an eighth of the frames a link of the
// route's speed can carry (a minimum Ethernet frame with its preamble and gap is 84
// bytes), so that together they take at most a quarter of it and leave the rest to
// the link's other traffic: 1 Gbit/s gives 186,000 a second each, 100 Mbit/s 18,600.
// Whatever the link, no more than 400,000 a second: on namespace labs (a /16 of live
// hosts on a local route, reached over a veth from another namespace, every host
// answering ping and RST on one port, dropping another; 15 cores) no echo reply and
// no first SYN's answer was lost at any rate the senders reached, but past 400,000 a
// second, from four senders, more senders only contend in the kernel and the sweep
// gets slower. A link that reports no speed (Wi-Fi, tunnels, bridges) is paced as the
// labs' single sender ran before: 100,000 a second; loopback takes the most.
constexpr std::uint64_t frame_bits = 84 * 8;
constexpr std::uint64_t link_share = 8;
constexpr std::uint64_t most_raw_rate = 400'000;
constexpr std::uint64_t unknown_link_rate = 100'000;
// What one sending thread keeps up with on the veth labs, where the kernel's work for
// each probe and its answer at both ends runs in the sender's own system calls
// (100,000 to 140,000 a second): the rate is shared out among as many senders as that
// needs, up to half the processors.
constexpr std::uint64_t sender_rate = 125'000;

// The SYN scan, on threads of its own beside the ping: each host's targets go to it the
// moment the host answers, so that probing the first alive hosts overlaps pinging the
// rest. The targets are shared out among the pace's senders by their cookies, one scan
// and socket each, every scan with its share of the rate. Destroying the stage closes
// the feeds and waits for the scans' end.
class syn_stage {
public:
    syn_stage(std::size_t expected, const std::vector<std::uint16_t>& ports,
              syn_scan_settings settings, std::size_t senders)
        : ports_(ports), secret_(syn_secret::random()), scans_(std::max<std::size_t>(senders, 1)) {
        const auto count = static_cast<std::uint32_t>(scans_.size());
        settings.secret = secret_;
        settings.shards = count;
        settings.loss_measured = std::make_shared<std::atomic<bool>>(false);
        settings.rate = std::max<std::uint64_t>(settings.rate / count, 1);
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
    syn_stage(const syn_stage&) = delete;
    syn_stage& operator=(const syn_stage&) = delete;
    ~syn_stage() { finish(); }

    [[nodiscard]] bool running() const noexcept { return running_; }

    // Hands the host's targets over (a host given twice is probed once). Loopback hosts,
    // whose connects the kernel settles at once, are left to their connects.
    void add(std::uint32_t host) {
        if (!running_ || (host >> 24) == 127) return;
        for (auto& s : scans_) s.targets.clear();
        const auto count = static_cast<std::uint32_t>(scans_.size());
        for (std::uint16_t port : ports_) {
            const syn_target t{host, port};
            scans_[syn_shard_of(secret_, t, count)].targets.push_back(t);
        }
        for (auto& s : scans_) s.feed->add(s.targets);
    }

    // Closes the feeds and waits for the scans: which targets answered a SYN-ACK or
    // could not be probed, or nothing when a scan could not narrow (its targets would
    // go unknown, so none is narrowed).
    std::optional<syn_scan_result> finish() {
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

private:
    struct shard {
        std::shared_ptr<syn_feed> feed;
        std::vector<syn_target> targets;        // this shard's of the host being added
        std::optional<syn_scan_result> result;  // written by the scan's thread before it ends
        os_thread thread;
    };
    const std::vector<std::uint16_t>& ports_;
    syn_secret secret_;
    std::vector<shard> scans_;
    bool running_ = false;
};

// The pace of the raw probes towards the subnets: the slowest of their links'.
raw_pace pace_towards(const std::vector<subnet>& subnets) {
    std::optional<raw_pace> slowest;
    for (const auto& s : subnets) {
        if (s.family != ip_family::v4) continue;
        const raw_pace p = raw_pace_towards(
            link_towards(static_cast<std::uint32_t>(hosts(s).first)), available_hardware_threads());
        if (!slowest || p.rate < slowest->rate) slowest = p;
    }
    return slowest.value_or(raw_pace_towards(std::nullopt, available_hardware_threads()));
}

}  // namespace

raw_pace raw_pace_towards(const std::optional<outgoing_link>& link,
                          unsigned hardware_threads) noexcept {
    raw_pace pace;
    if (!link || (!link->loopback && link->megabits == 0)) {
        pace.rate = unknown_link_rate;
    } else if (link->loopback) {
        pace.rate = most_raw_rate;
    } else {
        pace.rate = std::clamp<std::uint64_t>(
            link->megabits * 1'000'000 / (frame_bits * link_share), 1, most_raw_rate);
    }
    const std::size_t most_senders = std::max<unsigned>(hardware_threads / 2, 1);
    pace.senders =
        std::clamp<std::size_t>((pace.rate + sender_rate - 1) / sender_rate, 1, most_senders);
    return pace;
}

asio::awaitable<result<std::vector<device_match>, tessul_error>> sweep_subnets(
    std::shared_ptr<const run_config> config, std::vector<std::string> subnet_texts,
    run_context ctx, neighbor_query neighbors, interface_query interfaces) {
    const run_config& c = *config;
    std::vector<device_match> results;
    const auto& ports = *c.ports;
    if (ports.empty()) co_return results;
    const std::uint64_t max_concurrent = sweep_concurrency(c);
    const std::size_t permits = attempt_budget(max_concurrent);

    std::vector<subnet> subnets;
    for (const auto& text : subnet_texts) {
        auto parsed = parse_subnet(text);
        if (!parsed) co_return failure{std::move(parsed.error())};
        subnets.push_back(*parsed);
    }
    const std::uint64_t chunk_size = max_concurrent > std::numeric_limits<std::uint64_t>::max() / 4
                                         ? std::numeric_limits<std::uint64_t>::max()
                                         : std::max<std::uint64_t>(1024, 4 * max_concurrent);

    auto publish = [&](std::vector<device_match> found) -> asio::awaitable<void> {
        for (auto& m : found) {
            if (ctx.sink) co_await ctx.sink->send(m);
            results.push_back(std::move(m));
        }
    };
    // What the sweep's attempts learn of the network (loss, the round trip), shared by
    // all its stages.
    auto evidence = std::make_shared<link_evidence>(c.connect_timeout);
    auto batch = [&](std::vector<probe_target> targets, bool known_open = false) {
        return run_probe_batch(*ctx.rt, std::move(targets), config, std::nullopt, permits, c.cancel,
                               evidence, known_open);
    };
    // A priority batch and its label ("mac" too, given a MAC map).
    struct labelled_batch {
        const std::vector<probe_target>* targets;
        const char* label;
        const decltype(priority_candidates::mac)* mac;
    };
    // Probes what `next` yields in chunks, each chunk's matches published whole and
    // in chunk order, as one stream: a chunk's attempts start while the last ones of
    // the chunk before are still out. `leading` priority batches, if any, open the
    // stream, each labelled and published whole before any later batch. Targets are
    // taken only as attempts start, so no chunk's targets are ever held whole; no
    // further batch starts once the run is cancelled.
    using target_source = std::function<bool(probe_target&)>;
    auto probe_chunks = [&](const target_source& next,
                            const std::vector<labelled_batch>& leading) -> asio::awaitable<void> {
        if (is_cancelled(c.cancel)) co_return;
        std::size_t stage = 0, at = 0;
        std::uint64_t taken = 0;
        batch_source source = [&](probe_target& t, std::size_t& batch) {
            if (stage < leading.size()) {
                t = (*leading[stage].targets)[at];
                batch = stage;
                if (++at == leading[stage].targets->size()) {
                    ++stage;
                    at = 0;
                }
                return true;
            }
            if (!next(t)) return false;
            batch = leading.size() + static_cast<std::size_t>(taken++ / chunk_size);
            return true;
        };
        std::size_t received = 0;
        const batch_receiver receive = [&](std::vector<device_match> found) {
            if (received < leading.size()) {
                for (auto& m : found)
                    label_match(m, leading[received].label, leading[received].mac);
            }
            ++received;
            return publish(std::move(found));
        };
        co_await run_probe_stream(*ctx.rt, std::move(source), config, std::nullopt, permits,
                                  c.cancel, receive, leading.size(), evidence);
    };

    auto candidates = build_priority_candidates(subnets, ports, c.use_arp_cache, neighbors);
    std::vector<labelled_batch> priority;
    if (!candidates.arp.empty())
        priority.push_back({&candidates.arp, "arp_cache", &candidates.mac});
    if (!candidates.heuristic.empty())
        priority.push_back({&candidates.heuristic, "heuristic", nullptr});
    // Without the ping between them, the priority batches open the full sweep's stream,
    // so its first chunks start while the priority attempts still wait for answers.
    const bool with_icmp = icmp_socket_allowed();
    // Named, not a temporary: GCC 12 may destroy a temporary of a co_await's
    // expression twice.
    const std::vector<labelled_batch> no_priority;
    if (with_icmp) {
        for (const auto& p : priority) {
            auto found = co_await batch(*p.targets);
            for (auto& m : found) label_match(m, p.label, p.mac);
            co_await publish(std::move(found));
            if (is_cancelled(c.cancel)) co_return results;
        }
        if (is_cancelled(c.cancel)) co_return results;
    }

    // Narrowing: ping every remaining IPv4 host when a raw socket may be opened. The
    // host list is only built then; without the pre-filter it would go unused.
    struct narrowing {
        std::optional<std::vector<std::uint32_t>> alive;
        std::vector<std::uint32_t> crowded;  // on-link hosts probed without being pinged
        // Which of the alive hosts' IPv4 targets answered a SYN-ACK (or could not be
        // probed): none when there was no SYN scan, or it could not narrow.
        std::optional<syn_scan_result> syn;
    };
    std::optional<narrowing> narrowed;
    const auto window = std::max<std::chrono::nanoseconds>(clamp_wait(c.connect_timeout) * 2,
                                                           std::chrono::milliseconds(100));
    if (with_icmp) {
        std::unordered_set<std::uint32_t> skip;
        for (const auto& t : candidates.probed) skip.insert(static_cast<std::uint32_t>(t.address));
        std::vector<std::uint32_t> host_list;
        for (const auto& s : subnets) {
            if (s.family != ip_family::v4) continue;
            const auto range = hosts(s);
            for (u128 a = range.first;; ++a) {
                if (!skip.contains(static_cast<std::uint32_t>(a)))
                    host_list.push_back(static_cast<std::uint32_t>(a));
                if (a == range.last) break;
            }
        }
        // The echo requests make the kernel resolve every on-link host: one that
        // drops pings but answered ARP is found in the neighbour table afterwards.
        // That holds while the table has room for them all; on a link with more hosts
        // than about half its limit (the rest may be taken already) the kernel would
        // drop the requests it cannot resolve, so those hosts are not pinged but
        // probed, as without the pre-filter.
        // With raw TCP sockets as well, the SYN scan runs beside the ping: each host
        // that answers has its targets probed at once. A SYN-ACK takes as long as a
        // connect's answer, which connect_timeout bounds: the scan listens that long
        // after its last probe, but never less than the echo's floor.
        const bool with_syn = syn_narrowing_enabled && syn_socket_allowed();
        const syn_scan_settings syn_settings{
            0,
            std::max<std::chrono::nanoseconds>(clamp_wait(c.connect_timeout),
                                               std::chrono::milliseconds(100)),
            c.cancel};
        std::function<narrowing()> ping = [list = std::move(host_list), window, neighbors,
                                           interfaces, with_syn, syn_settings, nets = subnets,
                                           ports = c.ports]() mutable {
            narrowing out;
            auto local = interfaces ? interfaces() : std::nullopt;
            if (local) out.crowded = take_crowded_link(list, *local, neighbor_table_limit() / 2);
            const raw_pace pace = pace_towards(nets);
            std::optional<syn_stage> syn;
            if (with_syn) {
                auto settings = syn_settings;
                settings.rate = pace.rate;
                syn.emplace(list.size() * ports->size(), *ports, std::move(settings), pace.senders);
            }
            icmp_reply_handler on_reply;
            if (syn && syn->running()) on_reply = [&](std::uint32_t host) { syn->add(host); };
            out.alive = icmp_alive_hosts(list, window, on_reply, {pace.rate, pace.senders});
            if (!out.alive) return out;
            auto rows = neighbors ? neighbors() : std::nullopt;
            if (rows && local) {
                std::unordered_set<std::uint32_t> known(out.alive->begin(), out.alive->end());
                for (std::uint32_t host : hosts_on_link(*rows, *local, list)) {
                    if (!known.contains(host)) out.alive->push_back(host);
                }
            }
            if (syn && syn->running()) {
                // Every alive host once more: those the ARP answer added, and any the
                // handler missed; the ones given already are not probed again.
                for (std::uint32_t host : *out.alive) syn->add(host);
                out.syn = syn->finish();
            }
            return out;
        };
        narrowed = co_await async_run_blocking<narrowing>(*ctx.rt, std::move(ping), far_future,
                                                          asio::use_awaitable);
        if (narrowed && !narrowed->alive) narrowed.reset();
    }

    if (narrowed) {
        auto& [alive, crowded, syn] = *narrowed;
        if (!alive->empty() && !is_cancelled(c.cancel)) {
            std::vector<probe_target> targets;
            if (syn) {
                // The SYN-ACK answers, and the loopback hosts the scan left alone.
                for (const auto& t : syn->open)
                    targets.push_back(probe_target::v4(t.address, t.port));
                for (std::uint32_t host : *alive) {
                    if ((host >> 24) != 127) continue;
                    for (std::uint16_t port : ports)
                        targets.push_back(probe_target::v4(host, port));
                }
            } else {
                for (std::uint32_t host : *alive) {
                    for (std::uint16_t port : ports)
                        targets.push_back(probe_target::v4(host, port));
                }
            }
            // The pairs that answered a SYN-ACK are open: their connects are tried until
            // one succeeds (within link_evidence's bound), not given up after one.
            auto found = co_await batch(std::move(targets), syn.has_value());
            co_await publish(std::move(found));
            // Where the scan measured loss, the alive hosts' pairs that stayed silent
            // are connected too (with retries on evidence): a host known alive is not
            // given up because its SYN-ACKs were lost.
            if (syn && !syn->silent.empty() && !is_cancelled(c.cancel)) {
                std::vector<probe_target> silent;
                for (const auto& t : syn->silent)
                    silent.push_back(probe_target::v4(t.address, t.port));
                auto late = co_await batch(std::move(silent));
                co_await publish(std::move(late));
            }
        }
        // The crowded link's hosts, every one on every port, chunk by chunk. A host the
        // echo already put in the alive batch (a reply to another sweep) is left out.
        if (crowded.empty()) co_return results;
        const std::unordered_set<std::uint32_t> done(alive->begin(), alive->end());
        std::size_t host = 0, port = 0;
        const target_source crowded_targets = [&](probe_target& t) {
            while (host < crowded.size() && done.contains(crowded[host])) ++host;
            if (host == crowded.size()) return false;
            t = probe_target::v4(crowded[host], ports[port]);
            if (++port == ports.size()) {
                port = 0;
                ++host;
            }
            return true;
        };
        co_await probe_chunks(crowded_targets, no_priority);
        co_return results;
    }

    // Full sweep, chunk by chunk, without ever holding more than one chunk of targets;
    // the priority batches first when they have not run yet.
    target_walk walk(subnets, ports, candidates.probed);
    const target_source walked = [&](probe_target& t) { return walk.next(t); };
    const auto& leading = with_icmp ? no_priority : priority;
    co_await probe_chunks(walked, leading);
    co_return results;
}

}  // namespace tessul::tcp
