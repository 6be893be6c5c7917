// Module initialisation.  The module is a process-wide singleton: it
// initialises once per process, in one interpreter only, and every later
// import in that interpreter gets the same module object back.
#include <Python.h>

#include <atomic>
#include <cstdint>

#include "compat.h"
#include "export.hpp"
#include "growth.hpp"
#include "module_state.hpp"
#include "names.hpp"
#include "numpy_access.hpp"
#include "record.hpp"
#include "refs.hpp"
#include "traceback.hpp"
#include "view.hpp"

namespace qv {

namespace {

constexpr const char module_doc[] =
    "Per-insert / per-query working state.\n"
    "\n"
    "The class is declared in scratch, which is where its fields and the\n"
    "reasoning about them live; this file holds the bodies. Split out of fast\n"
    "purely for size -- nothing about it is specific to either index class.\n";

constexpr const char *init_name = "init quorvel.scratch";

// The interpreter that first imported the module; -1 until then.
std::atomic<int64_t> g_interpreter_id{-1};
// The module, from the start of a successful exec step on; null otherwise.
std::atomic<PyObject *> g_module{nullptr};

// Copies spec.<attr> into the namespace as `name`.  A missing attribute is
// skipped; `skip_none` also skips a None value.
int copy_spec_attr(PyObject *spec, PyObject *ns, const char *attr, const char *name, bool skip_none)
{
    PyObject *value = nullptr;
    if (PyObject_GetOptionalAttrString(spec, attr, &value) < 0)
        return -1;
    if (value == nullptr)
        return 0;
    Ref held = Ref::steal(value);
    if (skip_none && value == Py_None)
        return 0;
    return PyDict_SetItemString(ns, name, value);
}

PyObject *new_module(PyObject *spec);

// Until an exec step succeeds, the interpreter that tried has no claim on
// the process: an import that failed (NumPy refusing a sub-interpreter, say)
// must leave the process as if it had never started, free for another
// interpreter to import the module.
void release_claim()
{
    if (g_module.load(std::memory_order_acquire) == nullptr)
        g_interpreter_id.store(-1, std::memory_order_release);
}

PyObject *module_create(PyObject *spec, PyModuleDef *)
{
    const int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (id == -1 && PyErr_Occurred())
        return nullptr;
    int64_t expected = -1;
    if (!g_interpreter_id.compare_exchange_strong(expected, id) && expected != id) {
        PyErr_SetString(PyExc_ImportError,
                        "Interpreter change detected - this module can only be loaded into one "
                        "interpreter per process.");
        return nullptr;
    }
    if (PyObject *existing = g_module.load(std::memory_order_acquire))
        return Py_NewRef(existing);
    PyObject *module = new_module(spec);
    if (module == nullptr)
        release_claim();
    return module;
}

PyObject *new_module(PyObject *spec)
{
    Ref name = Ref::steal(PyObject_GetAttrString(spec, "name"));
    if (!name)
        return nullptr;
    Ref module = Ref::steal(PyModule_NewObject(name.get()));
    if (!module)
        return nullptr;
    PyObject *ns = PyModule_GetDict(module.get());
    if (ns == nullptr || copy_spec_attr(spec, ns, "loader", "__loader__", false) < 0 ||
        copy_spec_attr(spec, ns, "origin", "__file__", false) < 0 ||
        copy_spec_attr(spec, ns, "parent", "__package__", false) < 0 ||
        copy_spec_attr(spec, ns, "submodule_search_locations", "__path__", true) < 0)
        return nullptr;
    return module.detach();
}

// NumPy from the module registry when it is there, else an absolute import.
Ref import_numpy()
{
    Ref name = Ref::steal(PyUnicode_InternFromString("numpy"));
    if (!name)
        return {};
    Ref found = Ref::steal(PyImport_GetModule(name.get()));
    if (found && found.get() != Py_None)
        return found;
    if (PyErr_Occurred())
        return {};
    return Ref::steal(PyImport_ImportModuleLevelObject(name.get(), nullptr, nullptr, nullptr, 0));
}

// Steps 7 on, in their order; any failure here gets the init traceback
// entry.
int exec_publish(PyObject *module, PyObject *ns)
{
    if (prepare_constants() < 0 || publish_function_table(ns) < 0)
        return -1;
    fill_method_table();
    if (PyType_Ready(&ScratchType) < 0)
        return -1;
    compat::enable_deferred_refcount(reinterpret_cast<PyObject *>(&ScratchType));
    if (publish_method_table(&ScratchType) < 0)
        return -1;
    if (PyDict_SetItemString(ns, "_Scratch", reinterpret_cast<PyObject *>(&ScratchType)) < 0)
        return -1;
    // The pickling methods are declared on the type; tell the interpreter
    // its dictionary has changed since readying, so caches see them.
    PyType_Modified(&ScratchType);
    if (ready_view_types() < 0)
        return -1;
    Ref np = import_numpy();
    if (!np || capture_numpy_own(np.get()) < 0 || PyDict_SetItemString(ns, "np", np.get()) < 0)
        return -1;
    (void)module;
    attr_cache_start();
    return 0;
}

int module_exec(PyObject *module)
{
    if (PyObject *existing = g_module.load(std::memory_order_acquire)) {
        if (existing == module)
            return 0;
        PyErr_SetString(PyExc_RuntimeError,
                        "Module 'scratch' has already been imported. Re-initialisation is not "
                        "supported.");
        return -1;
    }
    g_module.store(Py_NewRef(module), std::memory_order_release);
    compat::declare_gil_not_used(module);

    PyObject *ns = PyModule_GetDict(module);
    Ref builtins = ns ? Ref::steal(PyImport_ImportModule("builtins")) : Ref{};
    if (!builtins || PyDict_SetItemString(ns, "__builtins__", builtins.get()) < 0)
        goto fail;
    set_namespaces(ns, PyModule_GetDict(builtins.get()));

    if (Py_Version >> 16 != (PY_MAJOR_VERSION << 8 | PY_MINOR_VERSION)) {
        char message[200];
        PyOS_snprintf(message, sizeof message,
                      "compile time Python version %d.%d of module '%.100s' %s runtime version %d.%d",
                      PY_MAJOR_VERSION, PY_MINOR_VERSION, "quorvel.scratch", "does not match",
                      static_cast<int>(Py_Version >> 24), static_cast<int>((Py_Version >> 16) & 0xFF));
        if (PyErr_WarnEx(PyExc_RuntimeWarning, message, 1) < 0)
            goto fail;
    }
    if (prepare_names() < 0)
        goto fail;
    if (exec_publish(module, ns) < 0) {
        QV_TRACEBACK(init_name);
        goto fail;
    }
    return 0;

fail:
    // Nothing of this interpreter is kept: not its namespaces, not the
    // cache's watcher (watchers belong to one interpreter), not its claim.
    attr_cache_stop();
    clear_namespaces();
    Py_XDECREF(g_module.exchange(nullptr, std::memory_order_acq_rel));
    release_claim();
    return -1;
}

PyMethodDef module_functions[] = {
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef_Slot module_slots[] = {
    {Py_mod_create, reinterpret_cast<void *>(module_create)},
    {Py_mod_exec, reinterpret_cast<void *>(module_exec)},
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
    {0, nullptr},
};

PyModuleDef module_def = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "scratch",
    .m_doc = module_doc,
    .m_size = 0,
    .m_methods = module_functions,
    .m_slots = module_slots,
    .m_traverse = nullptr,
    .m_clear = nullptr,
    .m_free = nullptr,
};

}  // namespace

}  // namespace qv

PyMODINIT_FUNC PyInit_scratch(void)
{
    return PyModuleDef_Init(&qv::module_def);
}
