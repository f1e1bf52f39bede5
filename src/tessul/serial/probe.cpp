// The serial probe engine.
#include "tessul/serial/probe.hpp"

#include <algorithm>
#include <array>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <mutex>

#include "tessul/core/blocking.hpp"
#include "tessul/core/deadline.hpp"
#include "tessul/core/one_shot.hpp"
#include "tessul/platform/serial_port.hpp"

namespace tessul::serial {
namespace {

result<port_settings, std::string> settings_for(const std::string& port_name, const run_config& c) {
    return c.line.for_port(port_name, c.baud_rates->front());
}

const byte_string& command_of(const run_config& c) {
    static const byte_string none;
    return c.probe_command ? *c.probe_command : none;
}

}  // namespace

bool answer_ends_with(const byte_string& answer, const byte_string& terminator) noexcept {
    return answer.size() >= terminator.size() &&
           std::equal(terminator.begin(), terminator.end(),
                      answer.end() - static_cast<std::ptrdiff_t>(terminator.size()));
}

bool answer_passes(const byte_string& answer, const byte_string* filter) noexcept {
    if (answer.empty()) return false;
    if (filter == nullptr) return true;
    return std::search(answer.begin(), answer.end(), filter->begin(), filter->end()) !=
           answer.end();
}

device_match make_match(const port_settings& settings, std::uint32_t rate, byte_string answer) {
    device_match m{transport::serial, settings.port_name, std::move(answer), {}};
    m.info.emplace("baud_rate", std::to_string(rate));
    if (settings.data_bits != 8) m.info.emplace("data_bits", std::to_string(settings.data_bits));
    if (settings.parity != parity::none) {
        m.info.emplace("parity", settings.parity == parity::odd ? "odd" : "even");
    }
    if (settings.stop_bits != 1) m.info.emplace("stop_bits", std::to_string(settings.stop_bits));
    if (settings.flow_control != flow_control::none) {
        m.info.emplace("flow_control",
                       settings.flow_control == flow_control::software ? "software" : "hardware");
    }
    return m;
}

probe_outcome probe_port_blocking(const std::string& port_name, const run_config& c,
                                  probe_control* control) {
    auto settings = settings_for(port_name, c);
    if (!settings) return failure{std::move(settings.error())};
    settings->read_timeout = c.timeout;
    auto stopped = [control] { return control != nullptr && control->stop.raised(); };
    if (stopped()) return std::optional<device_match>{};
    auto opened = serial_port::open(*settings, control ? &control->stop : nullptr);
    if (!opened) return failure{std::move(opened.error())};
    serial_port& port = opened.value();
    const byte_string& command = command_of(c);
    const auto timeout = clamp_wait(c.timeout);

    bool first_rate = true;
    for (std::uint32_t rate : *c.baud_rates) {
        if (is_cancelled(c.cancel) || stopped()) return std::optional<device_match>{};
        // The first rate's guard runs from the start of the task; each later one from
        // the start of its rate.
        if (control != nullptr && !first_rate) {
            const auto rate_end = std::chrono::steady_clock::now() + timeout + guard_margin;
            control->rate_deadline.store(rate_end.time_since_epoch().count(),
                                         std::memory_order_release);
        }
        first_rate = false;
        if (rate != port.rate() && !port.set_rate(rate)) continue;
        port.discard_input();
        if (!port.write_all(command, timeout)) continue;

        byte_string answer;
        std::array<std::uint8_t, read_chunk> chunk;
        const auto cutoff = std::chrono::steady_clock::now() + timeout + burst_gap;
        auto wait = timeout;
        for (;;) {
            std::size_t got = 0;
            const std::size_t room = std::min(chunk.size(), max_answer - answer.size());
            const auto status = port.read(std::span(chunk).first(room), wait, got);
            if (status != serial_port::io_status::ok) break;
            answer.insert(answer.end(), chunk.begin(),
                          chunk.begin() + static_cast<std::ptrdiff_t>(got));
            if (c.response_terminator && answer_ends_with(answer, *c.response_terminator)) break;
            if (answer.size() >= max_answer) break;                 // a device that floods
            if (std::chrono::steady_clock::now() >= cutoff) break;  // a device that never pauses
            wait = burst_gap;
        }
        if (stopped()) return std::optional<device_match>{};
        if (answer_passes(answer, c.response_filter.get())) {
            return std::optional(make_match(*settings, rate, std::move(answer)));
        }
    }
    return std::optional<device_match>{};
}

asio::awaitable<probe_outcome> probe_port_async(std::string port_name,
                                                std::shared_ptr<const run_config> config) {
    const run_config& c = *config;
    auto settings = settings_for(port_name, c);
    if (!settings) co_return failure{std::move(settings.error())};
    auto ex = co_await asio::this_coro::executor;
    auto opened = async_serial_port::open(ex, *settings);
    if (!opened) co_return failure{std::move(opened.error())};
    async_serial_port& port = opened.value();

    // One deadline for the whole answer at each rate: when it fires it cancels the
    // read. However the probe ends, it is disarmed before the port goes.
    auto limit = std::make_shared<deadline>(ex);
    struct disarm_at_end {
        deadline& d;
        ~disarm_at_end() { d.disarm(); }
    } disarm{*limit};

    const byte_string& command = command_of(c);
    const auto timeout = clamp_wait(c.timeout);
    for (std::uint32_t rate : *c.baud_rates) {
        if (is_cancelled(c.cancel)) co_return std::optional<device_match>{};
        if (rate != port.rate() && !port.set_rate(rate)) continue;
        port.discard_input();

        std::error_code ec;
        if (!command.empty()) {
            const std::size_t n = co_await port.write_all(command, ec);
            if (ec || n == 0) continue;
        }

        limit->arm(limit, timeout, [&port] { port.cancel(); });
        byte_string answer;
        std::array<std::uint8_t, read_chunk> chunk;
        while (!limit->expired()) {
            const std::size_t room = std::min(chunk.size(), max_answer - answer.size());
            const std::size_t n = co_await port.read_some(std::span(chunk).first(room), ec);
            if (ec || n == 0) break;
            answer.insert(answer.end(), chunk.begin(),
                          chunk.begin() + static_cast<std::ptrdiff_t>(n));
            if (c.response_terminator && answer_ends_with(answer, *c.response_terminator)) break;
            if (answer.size() >= max_answer) break;  // a device that floods
        }
        limit->disarm();
        if (answer_passes(answer, c.response_filter.get())) {
            co_return std::optional(make_match(*settings, rate, std::move(answer)));
        }
    }
    co_return std::optional<device_match>{};
}

namespace {

// One guarded blocking probe, shared by the waiting task, the guard and the pool
// thread that runs the probe. The handler is completed once, when the probe has
// returned or when it is stopped before it began; the guard is used only on the
// handler's executor.
struct guarded_probe : std::enable_shared_from_this<guarded_probe> {
    enum phase : int { queued, running, skipped };

    probe_control control;
    std::atomic<int> phase{queued};
    std::mutex mutex;  // guards stopped and done
    bool stopped = false;
    one_shot<std::optional<device_match>> done;
    std::optional<deadline> guard;

    // Tells the probe to stop; a probe still waiting for a thread never starts. Runs on
    // the handler's executor (from the guard or a cancellation).
    void stop() {
        {
            std::lock_guard lock(mutex);
            stopped = true;
        }
        control.stop.raise();
        guard->disarm();  // the probe ends at once now: no guard is needed any more
        int expected = queued;
        if (phase.compare_exchange_strong(expected, skipped)) finish(std::nullopt);
    }

    void finish(std::optional<device_match> m) {
        std::lock_guard lock(mutex);
        if (stopped) m.reset();  // an overrun or a cancelled probe is no answer
        done.complete(std::move(m));
    }

    // When the rate being probed must have ended.
    [[nodiscard]] deadline::clock::time_point rate_end() const noexcept {
        const auto ticks = control.rate_deadline.load(std::memory_order_acquire);
        return deadline::clock::time_point{deadline::clock::duration{ticks}};
    }

    // Waits for the current rate's end; a rate that started meanwhile moves it.
    void arm() {
        guard->arm_at(shared_from_this(), rate_end(), [this] {
            if (deadline::clock::now() < rate_end()) {
                arm();
            } else {
                stop();
            }
        });
    }
};

// Runs the blocking probe under its guard; see guarded_port_probe.
template <class Token>
auto async_guarded_probe(runtime& rt, std::string port_name,
                         std::shared_ptr<const run_config> config, Token&& token) {
    return asio::async_initiate<Token, void(std::optional<device_match>)>(
        [&rt](auto handler, std::string port_name, std::shared_ptr<const run_config> config) {
            auto g = std::make_shared<guarded_probe>();
            const auto rate_guard = clamp_wait(config->timeout) + guard_margin;
            const auto first_deadline = std::chrono::steady_clock::now() + rate_guard;
            g->control.rate_deadline.store(first_deadline.time_since_epoch().count());
            auto ex = asio::get_associated_executor(handler);
            auto slot = asio::get_associated_cancellation_slot(handler);
            if (slot.is_connected()) {
                slot.assign([weak = std::weak_ptr<guarded_probe>(g)](asio::cancellation_type) {
                    if (auto s = weak.lock()) s->stop();
                });
            }
            g->done.set(std::move(handler));
            g->guard.emplace(ex);
            g->arm();
            auto job = [g, ex, port_name = std::move(port_name), config] {
                int expected = guarded_probe::queued;
                if (g->phase.compare_exchange_strong(expected, guarded_probe::running)) {
                    std::optional<device_match> m;
                    try {
                        auto outcome = probe_port_blocking(port_name, *config, &g->control);
                        if (outcome.ok()) m = std::move(outcome.value());
                    } catch (...) {
                        // an internal fault in one probe: that port counts as not answering
                    }
                    g->finish(std::move(m));
                }
                asio::post(ex, [g] { g->guard->disarm(); });
            };
            if (!rt.blocking().submit(std::move(job))) {
                g->phase.store(guarded_probe::skipped);
                g->finish(std::nullopt);
                g->guard->disarm();
            }
        },
        token, std::move(port_name), std::move(config));
}

}  // namespace

asio::awaitable<std::optional<device_match>> guarded_port_probe(
    runtime& rt, std::string port_name, std::shared_ptr<const run_config> config) {
    co_return co_await async_guarded_probe(rt, std::move(port_name), std::move(config),
                                           asio::use_awaitable);
}

}  // namespace tessul::serial
