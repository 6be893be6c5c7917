#include "module_state.hpp"

#include <atomic>

namespace qv {

namespace {
std::atomic<PyObject *> g_globals{nullptr};
std::atomic<PyObject *> g_builtins{nullptr};
}  // namespace

PyObject *module_globals() noexcept { return g_globals.load(std::memory_order_acquire); }
PyObject *builtins_globals() noexcept { return g_builtins.load(std::memory_order_acquire); }

void set_namespaces(PyObject *globals, PyObject *builtins_dict) noexcept
{
    Py_XDECREF(g_globals.exchange(Py_NewRef(globals), std::memory_order_acq_rel));
    Py_XDECREF(g_builtins.exchange(Py_NewRef(builtins_dict), std::memory_order_acq_rel));
}

void clear_namespaces() noexcept
{
    Py_XDECREF(g_globals.exchange(nullptr, std::memory_order_acq_rel));
    Py_XDECREF(g_builtins.exchange(nullptr, std::memory_order_acq_rel));
}

}  // namespace qv
