#include "numpy_access.hpp"

#include <cstring>

#include "module_state.hpp"
#include "names.hpp"

namespace qv {

NumpyOwn numpy_own = {};

namespace {

// Where NumPy defines the routines, as the import system has it.
constexpr const char numpy_core[] = "numpy._core._multiarray_umath";

// True when `routine` is the builtin that `module` defines as `name`: a
// builtin function bound to that very module and made from the entry of that
// name in the module's own method table.  Python code can bind anything
// under a name, but only the module's creation makes such an object.
bool defined_by(PyObject *module, const PyModuleDef &def, PyObject *routine, const char *name)
{
    if (!PyCFunction_Check(routine) || PyCFunction_GET_SELF(routine) != module)
        return false;
    const PyMethodDef *entry = reinterpret_cast<PyCFunctionObject *>(routine)->m_ml;
    for (const PyMethodDef *m = def.m_methods; m != nullptr && m->ml_name != nullptr; ++m)
        if (m == entry)
            return std::strcmp(m->ml_name, name) == 0;
    return false;
}

// NumPy's own empty, zeros and asarray into *out, each proved; false (no
// exception set) when any of them cannot be.
bool prove_routines(NumpyOwn *out)
{
    Ref name = Ref::steal(PyUnicode_FromString(numpy_core));
    Ref module = name ? Ref::steal(PyImport_GetModule(name.get())) : Ref{};
    const PyModuleDef *def =
        module && PyModule_CheckExact(module.get()) ? PyModule_GetDef(module.get()) : nullptr;
    PyErr_Clear();
    if (def == nullptr)
        return false;
    PyObject *dict = PyModule_GetDict(module.get());
    for (auto [slot, name] : {std::pair{&out->empty, "empty"}, std::pair{&out->zeros, "zeros"},
                              std::pair{&out->asarray, "asarray"}}) {
        PyObject *found = nullptr;
        if (PyDict_GetItemStringRef(dict, name, &found) <= 0 ||
            !defined_by(module.get(), *def, found, name)) {
            PyErr_Clear();
            Py_XDECREF(found);
            return false;
        }
        *slot = found;
    }
    return true;
}

}  // namespace

bool capture_numpy_own() noexcept
{
    if (numpy_own.empty != nullptr)
        return false;   // proved by an earlier import attempt
    NumpyOwn own = {};
    Ref array;
    if (prove_routines(&own)) {
        Ref length = Ref::steal(PyLong_FromLong(1));
        Ref f64 = Ref::steal(PyUnicode_FromString("d"));
        if (length && f64)
            array = call_with_dtype(own.empty, length.get(), f64.get());
    }
    PyErr_Clear();
    if (!array) {
        Py_XDECREF(own.empty);
        Py_XDECREF(own.zeros);
        Py_XDECREF(own.asarray);
        return false;
    }
    own.ndarray = Py_NewRef(reinterpret_cast<PyObject *>(Py_TYPE(array.get())));
    numpy_own = own;
    return true;
}

// `np` from the module's namespace, else the builtins; NameError when it is
// bound in neither.
Ref find_np(PyObject *globals, PyObject *builtins) noexcept
{
    PyObject *found = nullptr;
    for (PyObject *ns : {globals, builtins}) {
        if (ns == nullptr)
            continue;
        int rc = PyDict_GetItemRef(ns, names.np, &found);
        if (rc < 0)
            return {};
        if (rc > 0)
            return Ref::steal(found);
    }
    PyErr_Format(PyExc_NameError, "name '%U' is not defined", names.np);
    return {};
}

// The slow route: `np` looked up, then the attribute.
Ref np_attr_lookup(PyObject *name) noexcept
{
    Ref np = find_np(module_globals(), builtins_globals());
    if (!np)
        return {};
    if (PyModule_CheckExact(np.get())) {
        PyObject *found = nullptr;
        const int rc = PyDict_GetItemRef(PyModule_GetDict(np.get()), name, &found);
        if (rc > 0)
            return Ref::steal(found);
        if (rc < 0)
            return {};
    }
    return Ref::steal(PyObject_GetAttr(np.get(), name));
}

}  // namespace qv
