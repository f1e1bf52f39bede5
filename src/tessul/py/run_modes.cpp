// The blocking, streaming and polling-watch run modes.
#include "tessul/py/run_modes.hpp"

#include <chrono>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_set>

#include "tessul/core/blocking.hpp"
#include "tessul/core/time.hpp"
#include "tessul/platform/environment.hpp"
#include "tessul/py/convert.hpp"
#include "tessul/py/errors.hpp"
#include "tessul/py/logging.hpp"
#include "tessul/py/types.hpp"

namespace tessul::py {

using namespace std::chrono_literals;

// How long an interrupted call waits for its abandoned run to wind down.
constexpr auto abandon_grace = 2s;

run_outcome run_to_completion(discovery_source source) {
    runtime& rt = runtime_for(runtime_use::run);
    auto handle = run_handle::start(rt, std::move(source));
    if (!wait_released([&](auto slice) { return handle->wait_for(slice); })) {
        handle->abandon();
        // An abandoned run stops its blocking work and lets go of its ports at once;
        // waiting (briefly) for that lets the next call open them again.
        Py_BEGIN_ALLOW_THREADS
        handle->wait_for(abandon_grace);
        Py_END_ALLOW_THREADS
        throw error_already_set{};
    }
    if (auto fault = handle->fault()) {
        set_internal_fault(fault->c_str());
        throw error_already_set{};
    }
    return handle->take_outcome();
}

runtime& runtime_for(runtime_use use) {
    const runtime_kind kind =
        use == runtime_use::async_run ? runtime_kind::bridge : runtime_kind::shared;
    if (runtime* rt = runtime_if_built(kind)) return *rt;
    auto outcome = ensure_runtime(kind, environment_variable);
    if (outcome.diagnostic) log_worker_count_diagnostic(*outcome.diagnostic);
    if (!outcome.error) return *outcome.rt;
    const std::string& text = outcome.error->text;
    switch (use) {
        case runtime_use::import:
            if (outcome.error->zero_workers) {
                set_internal_fault(text.c_str());
            } else {
                PyErr_SetString(PyExc_RuntimeError, text.c_str());
            }
            break;
        case runtime_use::run:
            set_internal_fault(("the shared runtime could not be built with " +
                                std::to_string(outcome.workers) + " worker threads: " + text)
                                   .c_str());
            break;
        case runtime_use::async_run:
            set_internal_fault(
                ("the asyncio bridge's runtime could not be built: " + text).c_str());
            break;
    }
    throw error_already_set{};
}

void raise_error(const tessul_error& e) {
    set_tessul_error(e);
    throw error_already_set{};
}

void call(PyObject* callback, const device_match& m) {
    ref arg = wrap_match(m);
    ref ignored = ref::steal(PyObject_CallOneArg(callback, arg.get()));
}

namespace {

// Streaming for sources that hand over their whole list at once: run to completion,
// then call the callback for each match in order; returns the list.
PyObject* run_discover_then_call(PyObject* self, const discovery_ops& ops, PyObject* callback) {
    return guarded<PyObject*>(nullptr, [&] {
        run_outcome outcome = run_to_completion(ops.prepare(self));
        if (outcome.error) raise_error(*outcome.error);
        ref list = wrap_matches(outcome.matches);
        for (const auto& m : outcome.matches) call(callback, m);
        return list.release();
    });
}

}  // namespace

PyObject* run_discover(PyObject* self, const discovery_ops& ops) {
    return guarded<PyObject*>(nullptr, [&] {
        run_outcome outcome = run_to_completion(ops.prepare(self));
        if (outcome.error) raise_error(*outcome.error);
        return wrap_matches(outcome.matches).release();
    });
}

PyObject* run_discover_streaming(PyObject* self, const discovery_ops& ops, PyObject* callback) {
    if (ops.streaming == streaming_mode::after_list) {
        return run_discover_then_call(self, ops, callback);
    }
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        discovery_source source = ops.prepare(self);
        runtime& rt = runtime_for(runtime_use::run);

        // The discovery thread and its sink share this state; the thread keeps it
        // alive after an abandoned call has returned.
        struct streaming_state {
            std::shared_ptr<match_channel> channel = std::make_shared<match_channel>();
            match_sink sink{channel};
            std::shared_ptr<run_handle> handle;
        };
        auto state = std::make_shared<streaming_state>();
        state->handle = run_handle::start(rt, std::move(source), &state->sink);

        std::thread discovery_thread;
        try {
            discovery_thread = std::thread([state] {
                state->handle->wait();
                state->channel->close_sender();
            });
        } catch (const std::system_error& e) {
            state->channel->close_receiver();
            state->handle->abandon();
            const std::string message =
                std::string("cannot start the discovery thread: ") + e.what();
            return set_internal_fault(message.c_str());
        }

        // Leaves the run to finish in the background; its further sends fail.
        auto walk_away = [&](bool cancel_run) {
            state->channel->close_receiver();
            if (cancel_run) {
                state->handle->abandon();
                Py_BEGIN_ALLOW_THREADS
                state->handle->wait_for(abandon_grace);  // as in run_to_completion
                Py_END_ALLOW_THREADS
            }
            discovery_thread.detach();
        };

        ref delivered = ref::steal(PyList_New(0));
        for (;;) {
            device_match m;
            auto status = match_channel::receive_status::timeout;
            if (!wait_released([&](auto slice) {
                    status = state->channel->receive(m, slice);
                    return status != match_channel::receive_status::timeout;
                })) {
                walk_away(true);
                return nullptr;
            }
            if (status == match_channel::receive_status::closed) break;
            try {
                call(callback, m);
                ref copy = wrap_match(std::move(m));
                check(PyList_Append(delivered.get(), copy.get()));
            } catch (...) {
                walk_away(false);
                throw;
            }
        }
        Py_BEGIN_ALLOW_THREADS
        discovery_thread.join();
        Py_END_ALLOW_THREADS

        if (state->handle->fault()) {
            PyErr_SetString(PyExc_RuntimeError, "discovery thread panicked");
            return nullptr;
        }
        run_outcome outcome = state->handle->take_outcome();
        if (outcome.error) raise_error(*outcome.error);
        return delivered.release();
    });
}

PyObject* run_watch(PyObject* self, const discovery_ops& ops, PyObject* on_added,
                    PyObject* on_removed, PyObject* interval_obj) {
    if (ops.watch != nullptr) return ops.watch(self, on_added, on_removed, interval_obj);
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        const std::uint64_t interval_ms = interval_obj == Py_None
                                              ? ops.default_interval_ms
                                              : to_uint<std::uint64_t>(interval_obj, "interval_ms");
        cancel_flag_ref token = ops.token(self);
        if (!token) {
            PyErr_SetString(PyExc_ValueError, ops.watch_without_token);
            return nullptr;
        }
        // Exact below 30 years, and "never" beyond, like every other millisecond
        // value: the wait below compares in nanoseconds, which would overflow.
        const auto interval = clamp_wait(millis(interval_ms));

        std::vector<device_match> previous;
        while (!token->is_set()) {
            run_outcome outcome = run_to_completion(ops.prepare(self));
            if (outcome.error) raise_error(*outcome.error);
            std::vector<device_match>& current = outcome.matches;

            std::unordered_set<std::string_view> before, now;
            for (const auto& m : previous) before.insert(m.address);
            for (const auto& m : current) now.insert(m.address);
            for (const auto& m : current) {
                if (!before.contains(m.address)) call(on_added, m);
            }
            for (const auto& m : previous) {
                if (!now.contains(m.address)) call(on_removed, m);
            }
            previous = std::move(current);

            // Wait out the interval in 50 ms slices, noticing a cancellation in each.
            const auto start = std::chrono::steady_clock::now();
            bool cancelled = false;
            if (!wait_released([&](auto slice) {
                    if (std::chrono::steady_clock::now() - start >= interval) return true;
                    if (token->is_set()) {
                        cancelled = true;
                        return true;
                    }
                    std::this_thread::sleep_for(slice);
                    return false;
                })) {
                return nullptr;
            }
            if (cancelled) break;
        }
        Py_RETURN_NONE;
    });
}

}  // namespace tessul::py
