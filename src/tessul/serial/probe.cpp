// The serial probe engine.
#include "tessul/serial/probe.hpp"

#include <algorithm>
#include <array>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <mutex>

#include "tessul/core/blocking.hpp"
#include "tessul/core/one_shot.hpp"
#include "tessul/platform/serial_port.hpp"

namespace tessul::serial {
namespace {

result<port_settings, std::string> settings_for(const std::string& port_name, const run_config& c) {
    return build_port_settings(port_name, c.baud_rates->front(), c.data_bits, c.parity.get(),
                               c.stop_bits, c.flow_control.get());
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
    return std::search(answer.begin(), answer.end(), filter->begin(), filter->end()) != answer.end();
}

device_match make_match(const std::string& port_name, const run_config& c, std::uint32_t rate,
                        byte_string answer) {
    device_match m{transport::serial, port_name, std::move(answer), {}};
    m.info.emplace("baud_rate", std::to_string(rate));
    if (c.data_bits && *c.data_bits != 8) m.info.emplace("data_bits", std::to_string(*c.data_bits));
    if (c.parity && *c.parity != "none") m.info.emplace("parity", *c.parity);
    if (c.stop_bits && *c.stop_bits != 1) m.info.emplace("stop_bits", std::to_string(*c.stop_bits));
    if (c.flow_control && *c.flow_control != "none") m.info.emplace("flow_control", *c.flow_control);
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
            const auto deadline = std::chrono::steady_clock::now() + timeout + guard_margin;
            control->rate_deadline.store(deadline.time_since_epoch().count(),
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
            answer.insert(answer.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(got));
            if (c.response_terminator && answer_ends_with(answer, *c.response_terminator)) break;
            if (answer.size() >= max_answer) break;                 // a device that floods
            if (std::chrono::steady_clock::now() >= cutoff) break;  // a device that never pauses
            wait = burst_gap;
        }
        if (stopped()) return std::optional<device_match>{};
        if (answer_passes(answer, c.response_filter.get())) {
            return std::optional(make_match(port_name, c, rate, std::move(answer)));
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

        // One deadline for the whole answer at this rate: the timer cancels the read.
        // A firing that was already queued when the rate ended finds `over` set, so it
        // neither cancels the next rate's read nor touches a port that is gone.
        struct deadline_state {
            bool expired = false;
            bool over = false;
        };
        asio::steady_timer deadline(ex, timeout);
        auto state = std::make_shared<deadline_state>();
        deadline.async_wait([&port, state](std::error_code e) {
            if (e || state->over) return;
            state->expired = true;
            port.cancel();
        });
        struct end_rate {
            deadline_state& state;
            asio::steady_timer& timer;
            ~end_rate() {
                state.over = true;
                timer.cancel();
            }
        } end_of_rate{*state, deadline};
        byte_string answer;
        std::array<std::uint8_t, read_chunk> chunk;
        while (!state->expired) {
            const std::size_t room = std::min(chunk.size(), max_answer - answer.size());
            const std::size_t n = co_await port.read_some(std::span(chunk).first(room), ec);
            if (ec || n == 0) break;
            answer.insert(answer.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n));
            if (c.response_terminator && answer_ends_with(answer, *c.response_terminator)) break;
            if (answer.size() >= max_answer) break;  // a device that floods
        }
        if (answer_passes(answer, c.response_filter.get())) {
            co_return std::optional(make_match(port_name, c, rate, std::move(answer)));
        }
    }
    co_return std::optional<device_match>{};
}

namespace {

// One guarded blocking probe, shared by the waiting task, the guard timer and the
// pool thread that runs the probe. The handler is completed once, when the probe has
// returned or when it is stopped before it began; the timer is used only on the
// handler's executor.
struct guarded_probe : std::enable_shared_from_this<guarded_probe> {
    enum phase : int { queued, running, skipped };

    probe_control control;
    std::atomic<int> phase{queued};
    std::mutex mutex;  // guards stopped and done
    bool stopped = false;
    one_shot<std::optional<device_match>> done;
    std::optional<asio::steady_timer> timer;

    // Tells the probe to stop; a probe still waiting for a thread never starts. Runs on
    // the handler's executor (from the timer or a cancellation).
    void stop() {
        {
            std::lock_guard lock(mutex);
            stopped = true;
        }
        control.stop.raise();
        timer->cancel();  // the probe ends at once now: no guard is needed any more
        int expected = queued;
        if (phase.compare_exchange_strong(expected, skipped)) finish(std::nullopt);
    }

    void finish(std::optional<device_match> m) {
        std::lock_guard lock(mutex);
        if (stopped) m.reset();  // an overrun or a cancelled probe is no answer
        done.complete(std::move(m));
    }

    // When the rate being probed must have ended.
    [[nodiscard]] std::chrono::steady_clock::time_point deadline() const noexcept {
        const auto ticks = control.rate_deadline.load(std::memory_order_acquire);
        return std::chrono::steady_clock::time_point{std::chrono::steady_clock::duration{ticks}};
    }

    // Waits for the current rate's deadline; a rate that started meanwhile moves it.
    void arm() {
        timer->expires_at(deadline());
        timer->async_wait([self = shared_from_this()](std::error_code ec) {
            if (ec) return;
            if (std::chrono::steady_clock::now() < self->deadline()) {
                self->arm();
            } else {
                self->stop();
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
            g->timer.emplace(ex);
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
                asio::post(ex, [g] { g->timer->cancel(); });
            };
            if (!rt.blocking().submit(std::move(job))) {
                g->phase.store(guarded_probe::skipped);
                g->finish(std::nullopt);
                g->timer->cancel();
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
