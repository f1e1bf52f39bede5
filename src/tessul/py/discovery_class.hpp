// A discovery class written once: a class supplies a description (its keyword table,
// its checks, its source and its texts) and discovery_type makes the Python type from
// it: the constructor, the four run methods and their method table, the docstrings
// with their signature lines.
//
// An object holds one immutable run configuration, built at construction and shared
// by every run it starts: a run takes another reference to it, never a copy.
#pragma once

#include <Python.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>

#include "tessul/core/cancel.hpp"
#include "tessul/core/run.hpp"
#include "tessul/py/boxed.hpp"
#include "tessul/py/errors.hpp"
#include "tessul/py/keywords.hpp"
#include "tessul/py/run_modes.hpp"

namespace tessul::py {

// The docstrings of the four run methods, each without its signature line (the same
// for every class, and added here).
struct run_docs {
    const char* discover;
    const char* discover_streaming;
    const char* discover_async;
    const char* watch;
};

template <class Config>
struct discovery_class {
    using config_type = Config;

    const char* name;  // qualified, "tessul.TcpDiscovery"
    std::span<const keyword<Config>> keywords;
    const char* description;  // the class docstring after the signature
    run_docs docs;
    // Checks of the whole configuration once every keyword is converted; raise and
    // throw error_already_set. Null when there are none.
    void (*check_constructed)(const Config&) = nullptr;
    // The pre-run check of every run (and of every poll of a polling watch).
    void (*check_run)(const Config&) = nullptr;
    // The source of one run, bound to the object's configuration.
    discovery_source (*source)(std::shared_ptr<const Config>) = nullptr;
    cancel_flag_ref Config::* token = nullptr;
    const char* watch_without_token = nullptr;
    std::uint64_t default_interval_ms = 0;
    streaming_mode streaming = streaming_mode::channel;
    watch_function watch = nullptr;  // null: the polling watch
};

// The Python type of the class described by Class (a discovery_class with static
// storage).
template <const auto& Class>
class discovery_type {
    using config = typename std::remove_cvref_t<decltype(Class)>::config_type;
    using held = std::shared_ptr<const config>;

public:
    // The type, created on first use; null with a Python error set if it cannot be made.
    static PyTypeObject* type() noexcept {
        static std::atomic<PyTypeObject*> cell{nullptr};
        if (PyTypeObject* t = cell.load(std::memory_order_acquire)) return t;
        try {
            static parts made;
            return type_from_spec(cell, made.spec);
        } catch (...) {
            translate_current_exception();
            return nullptr;
        }
    }

    // The configuration of one of the class's objects.
    static const config& config_of(PyObject* self) noexcept { return *unbox<held>(self); }

private:
    static const char* short_name() {
        const char* dot = std::strrchr(Class.name, '.');
        return dot != nullptr ? dot + 1 : Class.name;
    }

    static const keyword_layout& layout() {
        static const keyword_layout made = layout_of(short_name(), Class.keywords);
        return made;
    }

    static PyObject* construct(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
        return guarded<PyObject*>(nullptr, [&] {
            config c = from_arguments(Class.keywords, layout(), args, kwargs);
            if (Class.check_constructed != nullptr) Class.check_constructed(c);
            return box(type, held(std::make_shared<const config>(std::move(c))));
        });
    }

    static discovery_source prepare(PyObject* self) {
        const held& c = unbox<held>(self);
        if (Class.check_run != nullptr) Class.check_run(*c);
        return Class.source(c);
    }

    static cancel_flag_ref token(PyObject* self) { return config_of(self).*Class.token; }

    static constexpr discovery_ops ops{
        .prepare = prepare,
        .token = token,
        .watch_without_token = Class.watch_without_token,
        .default_interval_ms = Class.default_interval_ms,
        .streaming = Class.streaming,
        .watch = Class.watch,
    };

    // The method table's entries. Not noexcept: they wait with the interpreter
    // released, and a thread that re-attaches while the interpreter finalises is ended
    // by a forced unwind that must pass through them (every other exception is turned
    // into a Python one inside).
    static PyObject* discover(PyObject* self, PyObject*) { return run_discover(self, ops); }
    static PyObject* discover_async(PyObject* self, PyObject*) {
        return run_discover_async(self, ops);
    }
    static PyObject* discover_streaming(PyObject* self, PyObject* args, PyObject* kwargs) {
        static const char* names[] = {"callback", nullptr};
        PyObject* callback = nullptr;
        if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:discover_streaming",
                                         const_cast<char**>(names), &callback)) {
            return nullptr;
        }
        return run_discover_streaming(self, ops, callback);
    }
    static PyObject* watch(PyObject* self, PyObject* args, PyObject* kwargs) {
        static const char* names[] = {"on_added", "on_removed", "interval_ms", nullptr};
        PyObject *on_added = nullptr, *on_removed = nullptr, *interval = nullptr;
        if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOO:watch", const_cast<char**>(names),
                                         &on_added, &on_removed, &interval)) {
            return nullptr;
        }
        return run_watch(self, ops, on_added, on_removed, interval);
    }

    template <class F>
    static PyCFunction entry(F f) {
        return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
    }

    // Everything the type object points into, made once and kept for the life of the
    // process.
    struct parts {
        std::string doc = layout().signature + "\n--\n\n" + Class.description;
        std::string discover_doc = std::string("discover($self)\n--\n\n") + Class.docs.discover;
        std::string streaming_doc = std::string("discover_streaming($self, callback)\n--\n\n") +
                                    Class.docs.discover_streaming;
        std::string async_doc =
            std::string("discover_async($self)\n--\n\n") + Class.docs.discover_async;
        std::string watch_doc =
            std::string("watch($self, on_added, on_removed, interval_ms)\n--\n\n") +
            Class.docs.watch;
        PyMethodDef methods[5] = {
            {"discover", discover, METH_NOARGS, discover_doc.c_str()},
            {"discover_streaming", entry(discover_streaming), METH_VARARGS | METH_KEYWORDS,
             streaming_doc.c_str()},
            {"discover_async", discover_async, METH_NOARGS, async_doc.c_str()},
            {"watch", entry(watch), METH_VARARGS | METH_KEYWORDS, watch_doc.c_str()},
            {nullptr, nullptr, 0, nullptr},
        };
        PyType_Slot slots[5] = {
            {Py_tp_doc, const_cast<char*>(doc.c_str())},
            {Py_tp_new, reinterpret_cast<void*>(construct)},
            {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_boxed<held>)},
            {Py_tp_methods, methods},
            {0, nullptr},
        };
        PyType_Spec spec = {
            .name = Class.name,
            .basicsize = sizeof(boxed<held>),
            .itemsize = 0,
            .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
            .slots = slots,
        };
    };
};

}  // namespace tessul::py
