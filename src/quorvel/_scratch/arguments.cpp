#include "arguments.hpp"

#include <array>
#include <climits>

#include "names.hpp"
#include "refs.hpp"

namespace qv {

namespace {

// The messages are those of the Cython module this one stands in for,
// function name and format strings included (see the note at the top of
// module.cpp); tests pin them.
constexpr const char *func_name = "__cinit__";
constexpr Py_ssize_t n_params = 2;

int raise_count(Py_ssize_t given)
{
    PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)",
                 func_name, "exactly", n_params, "s", given);
    return -1;
}

bool same_name(PyObject *a, PyObject *b)
{
    return a == b || (PyUnicode_Check(a) && PyUnicode_Check(b) && PyUnicode_Compare(a, b) == 0);
}

// Fills values[0..1] with new references.  Keyword names are matched in the
// order they were given; the first bad one is reported.
int match(PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames,
          std::array<Ref, n_params> &values)
{
    PyObject *const param_names[n_params] = {names.node_cap, names.ef_cap};
    const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    if (nkw == 0) {
        if (nargs != n_params)
            return raise_count(nargs);
    } else if (nargs > n_params) {
        return raise_count(nargs);
    }
    for (Py_ssize_t i = 0; i < nargs; ++i)
        values[i] = Ref::borrow(args[i]);
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject *key = PyTuple_GET_ITEM(kwnames, k);
        if (!PyUnicode_Check(key)) {
            PyErr_Format(PyExc_TypeError, "%s() keywords must be strings", func_name);
            return -1;
        }
        Py_ssize_t slot = -1;
        for (Py_ssize_t p = 0; p < n_params; ++p) {
            if (same_name(key, param_names[p]))
                slot = p;
        }
        if (slot < 0) {
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'",
                         func_name, key);
            return -1;
        }
        if (values[slot]) {
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'",
                         func_name, key);
            return -1;
        }
        values[slot] = Ref::borrow(args[nargs + k]);
    }
    for (Py_ssize_t p = 0; p < n_params; ++p)
        if (!values[p])
            return raise_count(p);
    return 0;
}

// An int (or a subclass of int) by value; anything else through __int__.
// The error for a value outside [INT32_MIN, INT32_MAX] names `ctype`.
int to_int32(PyObject *value, const char *ctype, int32_t *out)
{
    Ref number;
    if (PyLong_Check(value)) {
        number = Ref::borrow(value);
    } else {
        PyNumberMethods *nb = Py_TYPE(value)->tp_as_number;
        if (nb == nullptr || nb->nb_int == nullptr) {
            PyErr_SetString(PyExc_TypeError, "an integer is required");
            return -1;
        }
        number = Ref::steal(nb->nb_int(value));
        if (!number)
            return -1;
        if (!PyLong_Check(number.get())) {
            PyErr_Format(PyExc_TypeError, "__int__ returned non-int (type %.200s)",
                         Py_TYPE(number.get())->tp_name);
            return -1;
        }
    }
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(number.get(), &overflow);
    if (v == -1 && PyErr_Occurred())
        return -1;
    if (overflow != 0 || v < INT32_MIN || v > INT32_MAX) {
        PyErr_Format(PyExc_OverflowError, "value too large to convert to %.200s", ctype);
        return -1;
    }
    *out = static_cast<int32_t>(v);
    return 0;
}

}  // namespace

int parse_scratch_args(PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames,
                       ScratchArgs *out) noexcept
{
    std::array<Ref, n_params> values;
    if (match(args, nargs, kwnames, values) < 0)
        return -1;
    int32_t node_cap = 0, ef_cap = 0;
    if (to_int32(values[0].get(), "int32_t", &node_cap) < 0 ||
        to_int32(values[1].get(), "int", &ef_cap) < 0)
        return -1;
    out->node_cap = node_cap;
    out->ef_cap = ef_cap;
    return 0;
}

}  // namespace qv
