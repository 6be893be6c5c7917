// A consumer of quorvel.scratch written with the C++ header, built by the
// test run against the installed headers only.  It does what the C
// consumer does, the C++ way: typed accessors instead of casts, the growth
// wrappers and their status, grown through the imported interface, and a
// held view that keeps an array alive across growth.
#define PY_SSIZE_T_CLEAN
#include <quorvel/scratch.hpp>

#include <cstdint>
#include <cstring>
#include <string_view>
#include <type_traits>
#include <utility>

namespace {

quorvel::scratch_api api;
PyObject *np_float64 = nullptr;   // strong, for the process
PyObject *np_int32 = nullptr;

// The value the tests expect at element k of the field at `position`.
template <class T>
void fill(quorvel::field<T> f, int position, Py_ssize_t from, Py_ssize_t to)
{
    for (Py_ssize_t k = from; k < to; ++k) {
        if constexpr (std::is_same_v<T, double>)
            f[k] = position * 1000 + k + 0.25;
        else if constexpr (std::is_same_v<T, std::int32_t>)
            f[k] = static_cast<std::int32_t>(position * 1000 + k);
        else
            f[k] = static_cast<std::uint8_t>((position * 7 + k) & 0xFF);
    }
}

PyObject *to_py(double x) { return PyFloat_FromDouble(x); }
PyObject *to_py(std::int32_t x) { return PyLong_FromLong(x); }
PyObject *to_py(std::uint8_t x) { return PyLong_FromLong(x); }

int put(PyObject *dict, const char *key, PyObject *value)
{
    int rc = value ? PyDict_SetItemString(dict, key, value) : -1;
    Py_XDECREF(value);
    return rc;
}

template <class T>
PyObject *as_list(quorvel::field<const T> f)
{
    PyObject *list = PyList_New(f.size());
    if (list == nullptr)
        return nullptr;
    Py_ssize_t k = 0;
    for (const T &x : f) {
        PyObject *item = to_py(x);
        if (item == nullptr) {
            Py_DECREF(list);
            return nullptr;
        }
        PyList_SET_ITEM(list, k++, item);
    }
    return list;
}

// A dict of the record's fields, built from the header's field table:
// on_array(span) for each array and on_scalar(value) for each scalar give a
// new reference; a kind whose callback is nullptr is left out.
template <class OnArray, class OnScalar>
PyObject *field_dict(const qv_scratch &rec, OnArray on_array, OnScalar on_scalar)
{
    constexpr bool arrays = !std::is_same_v<OnArray, std::nullptr_t>;
    constexpr bool scalars = !std::is_same_v<OnScalar, std::nullptr_t>;
    PyObject *d = PyDict_New();
    if (d == nullptr)
        return nullptr;
    int rc = 0;
#define ARRAY(name, T)                                                  \
    if constexpr (arrays)                                               \
        if (rc == 0)                                                    \
            rc = put(d, #name, on_array(quorvel::name(rec)));
#define SCALAR(name, T)                                                 \
    if constexpr (scalars)                                              \
        if (rc == 0)                                                    \
            rc = put(d, #name, on_scalar(rec.name));
    QUORVEL_SCRATCH_FIELDS(ARRAY, SCALAR)
#undef ARRAY
#undef SCALAR
    if (rc < 0)
        Py_CLEAR(d);
    return d;
}

PyObject *lengths(const qv_scratch &rec)
{
    return field_dict(rec, [](auto f) { return PyLong_FromSsize_t(f.size()); }, nullptr);
}

PyObject *contents(const qv_scratch &rec)
{
    return field_dict(rec, [](auto f) { return as_list(f); }, nullptr);
}

PyObject *scalar_values(const qv_scratch &rec)
{
    return field_dict(rec, nullptr, [](auto v) { return PyLong_FromLongLong(v); });
}

qv_scratch *record_arg(PyObject *obj) { return api.as_record(obj); }

// ---- module functions ------------------------------------------------------

PyObject *layout(PyObject *, PyObject *)
{
    quorvel::object d = quorvel::object::steal(PyDict_New());
    if (!d || put(d.get(), "sizeof", PyLong_FromSize_t(sizeof(qv_scratch))) < 0 ||
        put(d.get(), "methods", PyLong_FromSize_t(offsetof(qv_scratch, methods))) < 0)
        return nullptr;
    int rc = 0;
#define FIELD(name, T) rc = rc < 0 ? rc : put(d.get(), #name, PyLong_FromSize_t(offsetof(qv_scratch, name)));
    QUORVEL_SCRATCH_FIELDS(FIELD, FIELD)
#undef FIELD
    return rc < 0 ? nullptr : d.detach();
}

// scenario(node_cap, ef_cap, n, n_nocache, ef, stride, keep, cap, dom)
PyObject *scenario(PyObject *, PyObject *args)
{
    int node_cap, ef_cap, n, n_nocache, ef, stride, dom;
    Py_ssize_t keep, cap;
    if (!PyArg_ParseTuple(args, "iiiiiinni", &node_cap, &ef_cap, &n, &n_nocache, &ef, &stride,
                          &keep, &cap, &dom))
        return nullptr;
    quorvel::object obj = api.create(node_cap, ef_cap);
    if (!obj)
        return nullptr;
    qv_scratch &rec = *api.as_record(obj.get());
    quorvel::object report = quorvel::object::steal(PyDict_New());
    if (!report || put(report.get(), "initial", lengths(rec)) < 0)
        return nullptr;

    int position = 0;
#define ARRAY(name, T) ++position; fill(quorvel::name(rec), position, 0, quorvel::name(rec).size());
#define SCALAR(name, T) ++position;
    QUORVEL_SCRATCH_FIELDS(ARRAY, SCALAR)
#undef ARRAY
#undef SCALAR
    rec.cur_cache_gen = -(3 * 1000 + 7);
    rec.cache_hits = (std::int64_t{4} << 33) + 7;
    rec.cache_misses = (std::int64_t{5} << 33) + 7;
    rec.cur_visit_gen = -(7 * 1000 + 7);
    rec.pool_n = -(12 * 1000 + 7);
    rec.cur_mark_gen = -(20 * 1000 + 7);
    rec.recording = -(22 * 1000 + 7);

    if (!quorvel::ensure_n(rec, n) || !quorvel::ensure_n(rec, n_nocache, false) ||
        !quorvel::ensure_ef(rec, ef) || !quorvel::ensure_lvl(rec, stride) ||
        !quorvel::ensure_harvest(rec, keep))
        return nullptr;
    fill(quorvel::harvest_i(rec), 27, 0, keep);
    fill(quorvel::harvest_j(rec), 28, 0, keep);
    fill(quorvel::harvest_d(rec), 29, 0, keep);
    rec.harvest_n = keep;
    if (!quorvel::ensure_harvest(rec, cap) || !quorvel::ensure_dominated(rec, dom))
        return nullptr;

    if (put(report.get(), "final", lengths(rec)) < 0 ||
        put(report.get(), "contents", contents(rec)) < 0 ||
        put(report.get(), "scalars", scalar_values(rec)) < 0)
        return nullptr;

    quorvel::object shape = quorvel::object::steal(
        PyLong_FromSsize_t(2 * quorvel::visit_gen(rec).size() + 1));
    if (!shape)
        return nullptr;
    quorvel::object zeroed =
        api.grown(qv_view_array(&rec.visit_gen), node_cap, shape.get(), np_int32, true);
    if (!zeroed || put(report.get(), "grown_zero", zeroed.detach()) < 0)
        return nullptr;
    shape = quorvel::object::steal(PyLong_FromSsize_t(quorvel::cache_dist(rec).size() + 3));
    if (!shape)
        return nullptr;
    quorvel::object plain =
        api.grown(qv_view_array(&rec.cache_dist), node_cap, shape.get(), np_float64);
    if (!plain || put(report.get(), "grown_plain", plain.detach()) < 0)
        return nullptr;
    if (PyDict_SetItemString(report.get(), "record", obj.get()) < 0)
        return nullptr;
    return report.detach();
}

// grow_ef(rec, ef): returns the new length only when the status says the
// call succeeded; a failed status returns NULL with the exception that the
// method left.  (Returning a value with an exception pending would surface
// as SystemError, so a status that missed a failure shows in the tests.)
PyObject *grow_ef(PyObject *, PyObject *args)
{
    PyObject *obj;
    int ef;
    if (!PyArg_ParseTuple(args, "Oi", &obj, &ef))
        return nullptr;
    qv_scratch *rec = record_arg(obj);
    if (rec == nullptr)
        return nullptr;
    quorvel::status done = quorvel::ensure_ef(*rec, ef);
    if (!done)
        return nullptr;
    return PyLong_FromSsize_t(quorvel::pool_d(*rec).size());
}

// regrow(old, keep, shape, dtype): grown with zero=True.
PyObject *regrow(PyObject *, PyObject *args)
{
    PyObject *old, *shape, *dtype;
    Py_ssize_t keep;
    if (!PyArg_ParseTuple(args, "OnOO", &old, &keep, &shape, &dtype))
        return nullptr;
    quorvel::object result = api.grown(old, keep, shape, dtype, true);
    return result ? result.detach() : nullptr;
}

// The owner's use count of a held view (-1 when empty), loaded atomically:
// other threads may be copying and releasing views of the same owner.
Py_ssize_t uses_of(const qv_view &v)
{
    return v.memview ? _Py_atomic_load_ssize(&reinterpret_cast<qv_view_owner *>(v.memview)->uses) : -1;
}

// hold_demo(rec): hold cache_dist, copy and move the holder, grow the
// record past it, read the held elements, release.  Returns the use counts
// seen on the way and the sum of the held elements after the growth.
PyObject *hold_demo(PyObject *, PyObject *obj)
{
    qv_scratch *rec = record_arg(obj);
    if (rec == nullptr)
        return nullptr;
    quorvel::object seen = quorvel::object::steal(PyList_New(0));
    if (!seen)
        return nullptr;
    auto record = [&](Py_ssize_t value) {
        PyObject *item = PyLong_FromSsize_t(value);
        int rc = item ? PyList_Append(seen.get(), item) : -1;
        Py_XDECREF(item);
        return rc;
    };

    double before = 0;
    for (double x : quorvel::cache_dist(*rec))
        before += x;
    Py_ssize_t length = quorvel::cache_dist(*rec).size();

    auto first = quorvel::hold<quorvel::fields::cache_dist>(*rec);
    if (record(uses_of(first.view())) < 0)                 // record + first
        return nullptr;
    auto second = first.copy();
    if (record(uses_of(first.view())) < 0)                 // + second
        return nullptr;
    quorvel::held<double> third = std::move(second);
    if (record(uses_of(first.view())) < 0 || record(second.empty() ? 1 : 0) < 0)
        return nullptr;

    // The record lets go of the array; the holders keep it and its elements.
    if (!quorvel::ensure_n(*rec, static_cast<std::int32_t>(2 * length + 1)))
        return nullptr;
    if (record(uses_of(first.view())) < 0 || record(first.array() != qv_view_array(&rec->cache_dist)) < 0)
        return nullptr;
    double after = 0;
    for (double x : third.elements())
        after += x;

    first.release();
    first.release();   // idempotent
    if (record(uses_of(third.view())) < 0 || record(first.empty() ? 1 : 0) < 0 ||
        record(first.size()) < 0)
        return nullptr;
    // third goes at the end of this scope and takes the array with it.
    return Py_BuildValue("(Odd)", seen.get(), before, after);
}

// next_gen(rec, which): a new generation of "visit", "mark" or "cache".
PyObject *next_gen(PyObject *, PyObject *args)
{
    PyObject *obj;
    const char *which;
    if (!PyArg_ParseTuple(args, "Os", &obj, &which))
        return nullptr;
    qv_scratch *rec = record_arg(obj);
    if (rec == nullptr)
        return nullptr;
    const std::string_view w(which);
    if (w == "visit")
        return PyLong_FromLong(quorvel::next_visit_gen(*rec));
    if (w == "mark")
        return PyLong_FromLong(quorvel::next_mark_gen(*rec));
    if (w == "cache")
        return PyLong_FromLong(quorvel::next_generation(rec->cur_cache_gen, rec->cache_gen));
    PyErr_Format(PyExc_ValueError, "no stamps named %s", which);
    return nullptr;
}

// {name: (sizeof element type in the table, strides[0] of the view)}
PyObject *element_sizes(PyObject *, PyObject *obj)
{
    qv_scratch *rec = record_arg(obj);
    if (rec == nullptr)
        return nullptr;
    quorvel::object d = quorvel::object::steal(PyDict_New());
    if (!d)
        return nullptr;
    int rc = 0;
#define ARRAY(name, T)                                                              \
    rc = rc < 0 ? rc                                                                \
                : put(d.get(), #name,                                               \
                      Py_BuildValue("(nn)", static_cast<Py_ssize_t>(sizeof(T)),     \
                                    quorvel::fields::name::view(*rec).strides[0]));
#define SCALAR(name, T)
    QUORVEL_SCRATCH_FIELDS(ARRAY, SCALAR)
#undef ARRAY
#undef SCALAR
    return rc < 0 ? nullptr : d.detach();
}

PyMethodDef consumer_methods[] = {
    {"layout", layout, METH_NOARGS, "sizeof and offsetof of every field, as compiled here."},
    {"scenario", scenario, METH_VARARGS, "Create, fill, grow and read a record."},
    {"grow_ef", grow_ef, METH_VARARGS, "grow_ef(rec, ef) -> length of pool_d"},
    {"regrow", regrow, METH_VARARGS, "regrow(old, keep, shape, dtype), zero-filled"},
    {"hold_demo", hold_demo, METH_O, "Hold cache_dist across a growth."},
    {"element_sizes", element_sizes, METH_O, "Element size by the table and by the view."},
    {"next_gen", next_gen, METH_VARARGS, "next_gen(rec, which) -> the new stamp"},
    {nullptr, nullptr, 0, nullptr},
};

int consumer_exec(PyObject *)
{
    if (!api.import_module())
        return -1;
    quorvel::object numpy = quorvel::object::steal(PyImport_ImportModule("numpy"));
    if (!numpy)
        return -1;
    np_float64 = PyObject_GetAttrString(numpy.get(), "float64");
    np_int32 = PyObject_GetAttrString(numpy.get(), "int32");
    return np_float64 && np_int32 ? 0 : -1;
}

PyModuleDef_Slot consumer_slots[] = {
    {Py_mod_exec, reinterpret_cast<void *>(consumer_exec)},
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
    {0, nullptr},
};

PyModuleDef consumer_def = {
    PyModuleDef_HEAD_INIT, "qv_consumer_cpp", "C++ consumer of quorvel.scratch.", 0,
    consumer_methods, consumer_slots, nullptr, nullptr, nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit_qv_consumer_cpp(void) { return PyModuleDef_Init(&consumer_def); }
