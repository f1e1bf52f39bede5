// discover_async: the run goes to the bridge's own runtime; its outcome comes back to
// the caller's asyncio loop through call_soon_threadsafe.

#include <atomic>

#include "tessul/py/convert.hpp"
#include "tessul/py/errors.hpp"
#include "tessul/py/run_modes.hpp"
#include "tessul/py/set_once.hpp"
#include "tessul/py/types.hpp"

namespace tessul::py {
namespace {

// The exception set on the future when the work itself fails unexpectedly.
PyObject* async_fault_type() noexcept {
    static std::atomic<PyObject*> cell{nullptr};
    return set_once(
        cell,
        [] {
            return PyErr_NewExceptionWithDoc(
                "tessul.AsyncWorkFault",
                "The asynchronous work behind an awaitable failed unexpectedly.", PyExc_Exception,
                nullptr);
        },
        [](PyObject* loser) { Py_DECREF(loser); });
}

// Runs on the loop thread: set the outcome unless the future is already done
// (cancelled while the outcome was on its way).
PyObject* deliver(PyObject*, PyObject* const* args, Py_ssize_t nargs) noexcept {
    if (nargs != 3) {
        PyErr_SetString(PyExc_TypeError, "deliver() takes 3 arguments");
        return nullptr;
    }
    PyObject *future = args[0], *value = args[1];
    const bool is_error = PyObject_IsTrue(args[2]) == 1;
    ref done = ref::steal_or_null(PyObject_CallMethod(future, "done", nullptr));
    if (!done) return nullptr;
    if (done.get() == Py_True) Py_RETURN_NONE;
    return PyObject_CallMethod(future, is_error ? "set_exception" : "set_result", "O", value);
}

PyMethodDef deliver_def = {"_deliver",
                           reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(deliver)),
                           METH_FASTCALL, nullptr};

// Runs on the loop thread when the future completes: a cancelled future abandons
// the work. self is a capsule holding the run's handle.
PyObject* on_future_done(PyObject* self, PyObject* future) noexcept {
    ref cancelled = ref::steal_or_null(PyObject_CallMethod(future, "cancelled", nullptr));
    if (!cancelled) return nullptr;
    if (cancelled.get() == Py_True) {
        auto* handle =
            static_cast<std::shared_ptr<run_handle>*>(PyCapsule_GetPointer(self, nullptr));
        if (handle != nullptr && *handle) (*handle)->abandon();
    }
    Py_RETURN_NONE;
}

PyMethodDef on_done_def = {"_on_done", on_future_done, METH_O, nullptr};

// What the completion needs of the caller; released only with the interpreter held.
struct pending_call {
    ref loop, future, context, deliver;
};

// Runs on a bridge thread once the work has finished.
void complete(const std::shared_ptr<pending_call>& call, run_handle& handle) {
    PyGILState_STATE gil = PyGILState_Ensure();
    try {
        ref cancelled = ref::steal(PyObject_CallMethod(call->future.get(), "cancelled", nullptr));
        if (cancelled.get() != Py_True) {
            ref value;
            bool is_error = true;
            if (auto fault = handle.fault()) {
                PyObject* type = async_fault_type();
                if (type == nullptr) throw error_already_set{};
                value = ref::steal(PyObject_CallFunction(
                    type, "s", ("asynchronous work failed unexpectedly: " + *fault).c_str()));
            } else {
                run_outcome outcome = handle.take_outcome();
                if (outcome.error) {
                    set_tessul_error(*outcome.error);
                    value = ref::steal(PyErr_GetRaisedException());
                } else {
                    value = wrap_matches(outcome.matches);
                    is_error = false;
                }
            }
            ref args = ref::steal(Py_BuildValue("(OOOO)", call->deliver.get(), call->future.get(),
                                                value.get(), is_error ? Py_True : Py_False));
            ref kwargs = ref::steal(Py_BuildValue("{s:O}", "context", call->context.get()));
            ref method =
                ref::steal(PyObject_GetAttrString(call->loop.get(), "call_soon_threadsafe"));
            ref ignored = ref::steal(PyObject_Call(method.get(), args.get(), kwargs.get()));
        }
    } catch (forced_unwind&) {
        throw;  // the interpreter is finalising and ends this thread
    } catch (...) {
    }
    // A closed loop refuses the outcome; nobody is waiting for it then.
    PyErr_Clear();
    call->loop = ref();
    call->future = ref();
    call->context = ref();
    call->deliver = ref();
    PyGILState_Release(gil);
}

}  // namespace

PyObject* run_discover_async(PyObject* self, const discovery_ops& ops) {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        discovery_source source = ops.prepare(self);

        ref asyncio = ref::steal(PyImport_ImportModule("asyncio"));
        ref loop = ref::steal(PyObject_CallMethod(asyncio.get(), "get_running_loop", nullptr));
        ref future = ref::steal(PyObject_CallMethod(loop.get(), "create_future", nullptr));
        ref contextvars = ref::steal(PyImport_ImportModule("contextvars"));
        ref context = ref::steal(PyObject_CallMethod(contextvars.get(), "copy_context", nullptr));
        ref deliver_fn = ref::steal(PyCFunction_New(&deliver_def, nullptr));
        runtime& rt = runtime_for(runtime_use::async_run);

        auto call = std::make_shared<pending_call>(
            pending_call{std::move(loop), future, std::move(context), std::move(deliver_fn)});

        auto* handle_box = new std::shared_ptr<run_handle>();
        ref capsule = ref::steal_or_null(PyCapsule_New(handle_box, nullptr, [](PyObject* c) {
            delete static_cast<std::shared_ptr<run_handle>*>(PyCapsule_GetPointer(c, nullptr));
        }));
        if (!capsule) {
            delete handle_box;
            throw error_already_set{};
        }
        ref on_done = ref::steal(PyCFunction_New(&on_done_def, capsule.get()));
        // Starting only posts to the bridge; the interpreter stays held, so the
        // completion (which takes it first) cannot overtake what follows. The
        // completion runs as a handler of its own, outside the run's coroutine (see
        // run_handle::start): when the interpreter is finalising, taking it back ends
        // the thread by unwinding its stack, which a coroutine frame would stop.
        *handle_box = run_handle::start(rt, std::move(source), nullptr,
                                        [call](run_handle& done) { complete(call, done); });
        ref added =
            ref::steal(PyObject_CallMethod(future.get(), "add_done_callback", "O", on_done.get()));
        return future.release();
    });
}

}  // namespace tessul::py
