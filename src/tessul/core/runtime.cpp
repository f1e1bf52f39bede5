// The process-wide async runtime.
#include "tessul/core/runtime.hpp"

#include <algorithm>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>

#if !defined(_WIN32)
#include <pthread.h>
#endif

namespace tessul {

runtime::runtime(const std::string& name)
    : blocking_(blocking_pool::options{.max_threads = 512,
                                       .idle_timeout = std::chrono::seconds(10),
                                       .thread_name = name,
                                       .stack_size = runtime_thread_stack}) {}

// The lane's reactor, with its descriptors, is made here rather than with the lane's
// first timer or socket, so that a built runtime holds every descriptor it ever will.
runtime::lane::lane() : context(1), keep_running(asio::make_work_guard(context)) {
    asio::steady_timer reactor_made_with_it(context);
}

runtime::~runtime() {
    for (auto& l : lanes_) {
        l->keep_running.reset();
        l->context.stop();
    }
    for (auto& t : workers_) t.join();
}

asio::any_io_executor runtime::executor() noexcept {
    const std::size_t i = next_lane_.fetch_add(1, std::memory_order_relaxed) % lanes_.size();
    return lanes_[i]->context.get_executor();
}

result<std::unique_ptr<runtime>, runtime_build_error> runtime::build(std::uint64_t workers,
                                                                     const std::string& name) {
    if (workers == 0) {
        return failure{runtime_build_error{true, "Worker threads cannot be set to 0"}};
    }
    std::unique_ptr<runtime> rt(new runtime(name));
    try {
        const auto expected = static_cast<std::size_t>(std::min<std::uint64_t>(workers, 4096));
        rt->workers_.reserve(expected);
        rt->lanes_.reserve(expected);
    } catch (const std::bad_alloc&) {
    }
    // The workers wait at a gate until every one of them has started. When one cannot
    // start (the process is out of threads or address space), those already started
    // leave without running anything: running would make them set up their thread-local
    // state, which the C library cannot allocate then and aborts the process over.
    struct start_gate {
        std::mutex mutex;
        std::condition_variable opened;
        enum { closed, run, leave } state = closed;
    };
    auto gate = std::make_shared<start_gate>();
    // Opens the gate on every way out of here, before `rt` (made earlier) joins the
    // workers: `run` once all have started, `leave` otherwise.
    struct gate_keeper {
        start_gate& gate;
        decltype(start_gate::state) state = start_gate::leave;
        ~gate_keeper() {
            {
                std::lock_guard lock(gate.mutex);
                gate.state = state;
            }
            gate.opened.notify_all();
        }
    } keeper{*gate};
    for (std::uint64_t i = 0; i < workers; ++i) {
        // A lane holds a few descriptors of its own (its epoll set, a timer and a
        // wake-up descriptor), which a process may be out of.
        try {
            rt->lanes_.push_back(std::make_unique<lane>());
        } catch (const std::exception& e) {
            return failure{runtime_build_error{false, e.what()}};  // rt joins what started
        }
        os_thread t;
        auto* ctx = &rt->lanes_.back()->context;
        auto worker = [ctx, gate] {
            {
                std::unique_lock lock(gate->mutex);
                gate->opened.wait(lock, [&] { return gate->state != start_gate::closed; });
                if (gate->state == start_gate::leave) return;
            }
            ctx->run();
        };
        if (auto ec = os_thread::start(t, worker, name, runtime_thread_stack)) {
            rt->lanes_.pop_back();  // the lanes left are those the started threads run
            return failure{runtime_build_error{false, ec.message()}};  // rt joins what started
        }
        rt->workers_.push_back(std::move(t));
    }
    keeper.state = start_gate::run;
    return rt;
}

namespace {

std::atomic<runtime*> shared_cell{nullptr};
std::atomic<runtime*> bridge_cell{nullptr};

std::atomic<runtime*>& cell_of(runtime_kind kind) noexcept {
    return kind == runtime_kind::shared ? shared_cell : bridge_cell;
}

#if !defined(_WIN32)
// After fork() the child holds the parent's runtimes without their threads, so work
// handed to them would never run: the child empties both cells (the parent's runtimes
// are left as they are, unused) and builds its own on first use. Runs in the child
// alone, right after fork(): only atomic stores.
void empty_cells_in_child() noexcept {
    shared_cell.store(nullptr, std::memory_order_release);
    bridge_cell.store(nullptr, std::memory_order_release);
}
#endif

void forget_runtimes_in_forked_child() noexcept {
#if !defined(_WIN32)
    static std::once_flag once;
    std::call_once(once, [] { pthread_atfork(nullptr, nullptr, empty_cells_in_child); });
#endif
}

const std::string& thread_name_once(const env_lookup& env) {
    static std::once_flag once;
    static std::string name;
    std::call_once(once, [&] {
        auto v = env(thread_name_var);
        name = v ? std::move(*v) : std::string(default_thread_name);
    });
    return name;
}

}  // namespace

runtime* runtime_if_built(runtime_kind kind) noexcept {
    return cell_of(kind).load(std::memory_order_acquire);
}

shared_runtime_outcome ensure_runtime(runtime_kind kind, const env_lookup& env) {
    shared_runtime_outcome out;
    std::atomic<runtime*>& cell = cell_of(kind);
    if ((out.rt = cell.load(std::memory_order_acquire)) != nullptr) return out;
    forget_runtimes_in_forked_child();

    std::string name = "tessul-async";
    if (kind == runtime_kind::shared) {
        auto settings = read_runtime_settings(env, available_hardware_threads());
        out.diagnostic = std::move(settings.diagnostic);
        out.workers = settings.worker_threads;
        name = thread_name_once(env);
    } else {
        const unsigned processors = available_hardware_threads();
        out.workers = processors == 0 ? 2 : processors;
    }
    auto built = runtime::build(out.workers, name);
    if (!built) {
        out.error = std::move(built.error());
        return out;
    }
    runtime* expected = nullptr;
    runtime* mine = built.value().get();
    if (cell.compare_exchange_strong(expected, mine, std::memory_order_acq_rel)) {
        built.value().release();  // lives until the process ends
        out.rt = mine;
    } else {
        out.rt = expected;  // another thread won; ours is shut down here
    }
    return out;
}

}  // namespace tessul
