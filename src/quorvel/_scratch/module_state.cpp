/*
 * Keeps the process-wide pointers in atomics: setters take a reference of their own, clearing
 * drops it, and getters lend the pointer borrowed.
 */
#include "module_state.hpp"

#include <atomic>

namespace qv {

namespace {
// The interpreter that first imported the module; -1 until then.
std::atomic<int64_t> g_interpreter_id{-1};
std::atomic<PyObject *> g_module{nullptr};
std::atomic<PyObject *> g_globals{nullptr};
std::atomic<PyObject *> g_builtins{nullptr};
}  // namespace

bool claim_process(int64_t id) noexcept
{
    int64_t expected = -1;
    // From -1, id 0 is stored and gives true; a second call with 0 fails the exchange, which loads
    // 0 into `expected`, and still gives true; id 1 then gives false.
    return g_interpreter_id.compare_exchange_strong(expected, id) || expected == id;
}

void release_claim() noexcept
{
    // A failing exec step must call clear_module() first, or this test keeps the claim.
    if (g_module.load(std::memory_order_acquire) == nullptr)
        g_interpreter_id.store(-1, std::memory_order_release);
}

PyObject *the_module() noexcept { return g_module.load(std::memory_order_acquire); }

void set_module(PyObject *module) noexcept
{
    g_module.store(Py_NewRef(module), std::memory_order_release);
}

void clear_module() noexcept { Py_XDECREF(g_module.exchange(nullptr, std::memory_order_acq_rel)); }

PyObject *module_globals() noexcept { return g_globals.load(std::memory_order_acquire); }
PyObject *builtins_globals() noexcept { return g_builtins.load(std::memory_order_acquire); }

void set_namespaces(PyObject *globals, PyObject *builtins_dict) noexcept
{
    // The new reference is taken before the old one is dropped, so passing the same dictionary
    // again is harmless.
    Py_XDECREF(g_globals.exchange(Py_NewRef(globals), std::memory_order_acq_rel));
    Py_XDECREF(g_builtins.exchange(Py_NewRef(builtins_dict), std::memory_order_acq_rel));
}

void clear_namespaces() noexcept
{
    Py_XDECREF(g_globals.exchange(nullptr, std::memory_order_acq_rel));
    Py_XDECREF(g_builtins.exchange(nullptr, std::memory_order_acq_rel));
}

}  // namespace qv
