// A record is working memory tied to one operation: it has no state worth
// serialising, and a copy would alias nothing useful.  Pickling and copying
// are refused; both go through the default __reduce_ex__, which calls the
// __reduce__ below.
#include "pickling.hpp"

namespace qv {

namespace {

// The refusal and the __pyx_state keyword are the Cython module's (see the
// note at the top of module.cpp).
constexpr const char *refusal = "no default __reduce__ due to non-trivial __cinit__";

PyObject *scratch_reduce(PyObject *, PyObject *)
{
    PyErr_SetString(PyExc_TypeError, refusal);
    return nullptr;
}

PyObject *scratch_setstate(PyObject *, PyObject *args, PyObject *kwds)
{
    static const char *keywords[] = {"__pyx_state", nullptr};
    PyObject *state;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "O:__setstate__", const_cast<char **>(keywords),
                                     &state))
        return nullptr;
    PyErr_SetString(PyExc_TypeError, refusal);
    return nullptr;
}

}  // namespace

PyMethodDef pickling_methods[] = {
    {"__reduce__", scratch_reduce, METH_NOARGS, nullptr},
    {"__setstate__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(scratch_setstate)),
     METH_VARARGS | METH_KEYWORDS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace qv
