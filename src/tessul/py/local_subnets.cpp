// local_subnets(max_prefix=24): the subnets a TCP discovery sweeps by default.
#include "tessul/py/convert.hpp"
#include "tessul/py/errors.hpp"
#include "tessul/py/types.hpp"
#include "tessul/tcp/subnet.hpp"

namespace tessul::py {
namespace {

PyObject* local_subnets(PyObject*, PyObject* args, PyObject* kwargs) noexcept {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        static const char* names[] = {"max_prefix", nullptr};
        PyObject* max_prefix_obj = nullptr;
        if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|O:local_subnets",
                                         const_cast<char**>(names), &max_prefix_obj)) {
            return nullptr;
        }
        std::uint8_t max_prefix = 24;
        if (max_prefix_obj != nullptr)
            max_prefix = to_uint<std::uint8_t>(max_prefix_obj, "max_prefix");

        std::optional<result<std::vector<std::string>, tessul_error>> detected;
        Py_BEGIN_ALLOW_THREADS
        try {
            detected.emplace(detect_local_subnets(max_prefix));
        } catch (...) {
        }
        Py_END_ALLOW_THREADS
        if (!detected) return PyErr_NoMemory();
        if (!detected->ok()) {
            set_tessul_error(detected->error());
            return nullptr;
        }
        const auto& list = detected->value();
        ref out = ref::steal(PyList_New(static_cast<Py_ssize_t>(list.size())));
        for (std::size_t i = 0; i < list.size(); ++i) {
            PyList_SET_ITEM(out.get(), static_cast<Py_ssize_t>(i), from_utf8(list[i]).release());
        }
        return out.release();
    });
}

PyMethodDef local_subnets_def = {
    "local_subnets",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(local_subnets)),
    METH_VARARGS | METH_KEYWORDS,
    "local_subnets(max_prefix=24)\n--\n\n"
    "Return CIDR strings for all active non-loopback IPv4 interfaces.\n"
    "\n"
    "This is the same list [`TcpDiscovery`] uses when no subnets are configured.\n"
    "Link-local (`169.254.x.x`) and loopback addresses are excluded. IPv6\n"
    "interfaces are skipped.\n"
    "\n"
    "`max_prefix` is the broadest subnet width auto-detection will widen *to*.\n"
    "Defaults to /24 (\xe2\x89\xa4"
    "254 hosts). Must be in `[16, 32]`; values outside that\n"
    "range raise `ValueError` to prevent accidental /15-or-wider sweeps.\n"
    "\n"
    "# Errors\n"
    "\n"
    "Raises `ValueError` when `max_prefix` is outside `16..=32`.",
};

}  // namespace

ref make_local_subnets_function(PyObject* module) {
    ref name = ref::steal(PyObject_GetAttrString(module, "__name__"));
    return ref::steal(PyCFunction_NewEx(&local_subnets_def, nullptr, name.get()));
}

}  // namespace tessul::py
