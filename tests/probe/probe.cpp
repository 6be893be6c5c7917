// A test-only consumer of quorvel.scratch, built by the test run against
// the installed header.  It reads and writes records through the published
// layout and calls the growth methods and grown the way index code does, so
// that the tests check the binary interface, not Python attributes.
#include <quorvel/scratch.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace {

qv_scratch_api api;
bool api_ready = false;

int need_api()
{
    if (api_ready)
        return 0;
    if (qv_scratch_import(&api) < 0)
        return -1;
    api_ready = true;
    return 0;
}

struct ViewField {
    const char *name;
    std::size_t offset;
    char format;     // struct-module format of one element
    Py_ssize_t size;
};

#define VIEW(name, fmt, size) {#name, offsetof(qv_scratch, name), fmt, size}
const ViewField view_fields[] = {
    VIEW(cache_dist, 'd', 8), VIEW(cache_gen, 'i', 4), VIEW(visit_gen, 'i', 4),
    VIEW(cand_d, 'd', 8),     VIEW(cand_i, 'i', 4),    VIEW(pool_d, 'd', 8),
    VIEW(pool_i, 'i', 4),     VIEW(sel_d, 'd', 8),     VIEW(sel_i, 'i', 4),
    VIEW(best_in, 'd', 8),    VIEW(disc_i, 'i', 4),    VIEW(disc_d, 'd', 8),
    VIEW(mark_gen, 'i', 4),   VIEW(mark_slot, 'i', 4), VIEW(dominated, 'B', 1),
    VIEW(lvl_i, 'i', 4),      VIEW(lvl_d, 'd', 8),     VIEW(lvl_cnt, 'i', 4),
    VIEW(harvest_i, 'i', 4),  VIEW(harvest_j, 'i', 4), VIEW(harvest_d, 'd', 8),
};
#undef VIEW

enum class Kind { i32, i64, ssize };
struct ScalarField {
    const char *name;
    std::size_t offset;
    Kind kind;
};
#define SCALAR(name, kind) {#name, offsetof(qv_scratch, name), Kind::kind}
const ScalarField scalar_fields[] = {
    SCALAR(cur_cache_gen, i32), SCALAR(cache_hits, i64),  SCALAR(cache_misses, i64),
    SCALAR(cur_visit_gen, i32), SCALAR(pool_n, i32),      SCALAR(cur_mark_gen, i32),
    SCALAR(recording, i32),     SCALAR(lvl_stride, i32), SCALAR(harvest_n, ssize),
};
#undef SCALAR

qv_scratch *as_record(PyObject *obj)
{
    if (need_api() < 0)
        return nullptr;
    if (!PyObject_TypeCheck(obj, api.type)) {
        PyErr_SetString(PyExc_TypeError, "expected a _Scratch record");
        return nullptr;
    }
    return reinterpret_cast<qv_scratch *>(obj);
}

const ViewField *find_view(PyObject *name)
{
    const char *text = PyUnicode_AsUTF8(name);
    if (text == nullptr)
        return nullptr;
    for (const ViewField &f : view_fields)
        if (std::strcmp(f.name, text) == 0)
            return &f;
    PyErr_Format(PyExc_KeyError, "no array field %R", name);
    return nullptr;
}

const ScalarField *find_scalar(PyObject *name)
{
    const char *text = PyUnicode_AsUTF8(name);
    if (text == nullptr)
        return nullptr;
    for (const ScalarField &f : scalar_fields)
        if (std::strcmp(f.name, text) == 0)
            return &f;
    PyErr_Format(PyExc_KeyError, "no scalar field %R", name);
    return nullptr;
}

qv_view *view_of(qv_scratch *rec, const ViewField *f)
{
    return reinterpret_cast<qv_view *>(reinterpret_cast<char *>(rec) + f->offset);
}

// The (record, field name) arguments most calls take: the field's view, or
// null with an exception set.
qv_view *view_arg(PyObject *args, const ViewField **field = nullptr)
{
    PyObject *obj, *name;
    if (!PyArg_ParseTuple(args, "OU", &obj, &name))
        return nullptr;
    qv_scratch *rec = as_record(obj);
    const ViewField *f = rec ? find_view(name) : nullptr;
    if (f == nullptr)
        return nullptr;
    if (field != nullptr)
        *field = f;
    return view_of(rec, f);
}

// A growth call as index code makes it: through the record's own method
// table pointer, then a test for a pending exception.
PyObject *after_call()
{
    if (PyErr_Occurred())
        return nullptr;
    Py_RETURN_NONE;
}

// ---- layout --------------------------------------------------------------

PyObject *sizeof_record(PyObject *, PyObject *) { return PyLong_FromSize_t(sizeof(qv_scratch)); }

PyObject *layout(PyObject *, PyObject *)
{
    PyObject *d = PyDict_New();
    if (d == nullptr)
        return nullptr;
    auto put = [&](const char *name, std::size_t off) {
        PyObject *v = PyLong_FromSize_t(off);
        int rc = v ? PyDict_SetItemString(d, name, v) : -1;
        Py_XDECREF(v);
        return rc;
    };
    if (put("methods", offsetof(qv_scratch, methods)) < 0)
        goto error;
    for (const ViewField &f : view_fields)
        if (put(f.name, f.offset) < 0)
            goto error;
    for (const ScalarField &f : scalar_fields)
        if (put(f.name, f.offset) < 0)
            goto error;
    return d;
error:
    Py_DECREF(d);
    return nullptr;
}

// ---- fields --------------------------------------------------------------

// The owner's use count, or -1 for an empty view.  Other threads may be
// copying and releasing views of the same owner: an atomic load.
Py_ssize_t uses_of(const qv_view *v)
{
    return v->memview ? _Py_atomic_load_ssize(&reinterpret_cast<qv_view_owner *>(v->memview)->uses) : -1;
}

// (memview address, data address, shape[0], strides[0], suboffsets[0],
//  owner's use count or -1, the array or None)
PyObject *view(PyObject *, PyObject *args)
{
    const qv_view *v = view_arg(args);
    if (v == nullptr)
        return nullptr;
    Py_ssize_t uses = uses_of(v);
    PyObject *array = qv_view_array(v);
    return Py_BuildValue("{s:K,s:K,s:n,s:n,s:n,s:n,s:O}", "memview",
                         (unsigned long long)(uintptr_t)v->memview, "data",
                         (unsigned long long)(uintptr_t)v->data, "len", v->shape[0], "stride",
                         v->strides[0], "suboffset", v->suboffsets[0], "uses", uses, "array",
                         array ? array : Py_None);
}

// A writable memoryview over the field's elements, read straight from the
// view's data pointer and length (not from the array object).
PyObject *memory(PyObject *, PyObject *args)
{
    const ViewField *f = nullptr;
    const qv_view *v = view_arg(args, &f);
    if (v == nullptr)
        return nullptr;
    static char empty_byte;
    char *data = v->data ? v->data : &empty_byte;
    PyObject *raw = PyMemoryView_FromMemory(data, v->shape[0] * f->size, PyBUF_WRITE);
    if (raw == nullptr)
        return nullptr;
    char fmt[2] = {f->format, 0};
    PyObject *cast = PyObject_CallMethod(raw, "cast", "s", fmt);
    Py_DECREF(raw);
    return cast;
}

PyObject *get_scalar(PyObject *, PyObject *args)
{
    PyObject *obj, *name;
    if (!PyArg_ParseTuple(args, "OU", &obj, &name))
        return nullptr;
    qv_scratch *rec = as_record(obj);
    const ScalarField *f = rec ? find_scalar(name) : nullptr;
    if (f == nullptr)
        return nullptr;
    const char *at = reinterpret_cast<const char *>(rec) + f->offset;
    switch (f->kind) {
    case Kind::i32: return PyLong_FromLong(*reinterpret_cast<const int32_t *>(at));
    case Kind::i64: return PyLong_FromLongLong(*reinterpret_cast<const int64_t *>(at));
    case Kind::ssize: return PyLong_FromSsize_t(*reinterpret_cast<const Py_ssize_t *>(at));
    }
    return nullptr;
}

PyObject *set_scalar(PyObject *, PyObject *args)
{
    PyObject *obj, *name;
    long long value;
    if (!PyArg_ParseTuple(args, "OUL", &obj, &name, &value))
        return nullptr;
    qv_scratch *rec = as_record(obj);
    const ScalarField *f = rec ? find_scalar(name) : nullptr;
    if (f == nullptr)
        return nullptr;
    char *at = reinterpret_cast<char *>(rec) + f->offset;
    switch (f->kind) {
    case Kind::i32: *reinterpret_cast<int32_t *>(at) = static_cast<int32_t>(value); break;
    case Kind::i64: *reinterpret_cast<int64_t *>(at) = value; break;
    case Kind::ssize: *reinterpret_cast<Py_ssize_t *>(at) = static_cast<Py_ssize_t>(value); break;
    }
    Py_RETURN_NONE;
}

// What index code may do to its own record: claim fewer elements than the
// field's array has, which lets a test reach a state (one group shorter than
// another) that growth alone never leaves.
PyObject *shorten(PyObject *, PyObject *args)
{
    PyObject *obj, *name;
    Py_ssize_t n;
    if (!PyArg_ParseTuple(args, "OUn", &obj, &name, &n))
        return nullptr;
    qv_scratch *rec = as_record(obj);
    const ViewField *f = rec ? find_view(name) : nullptr;
    if (f == nullptr)
        return nullptr;
    qv_view *v = view_of(rec, f);
    if (n < 0 || n > v->shape[0]) {
        PyErr_SetString(PyExc_ValueError, "shorten: n must lie within the field's length");
        return nullptr;
    }
    v->shape[0] = n;
    Py_RETURN_NONE;
}

PyObject *methods_ptr(PyObject *, PyObject *obj)
{
    qv_scratch *rec = as_record(obj);
    return rec ? PyLong_FromVoidPtr(rec->methods) : nullptr;
}

// The pointers the import helper took from the two capsules, and the slot
// entries of the table in slot order.
PyObject *api_ptrs(PyObject *, PyObject *)
{
    if (need_api() < 0)
        return nullptr;
    void *grown_addr;
    std::memcpy(&grown_addr, &api.grown, sizeof grown_addr);
    auto fp = [](auto f) {
        void *p;
        std::memcpy(&p, &f, sizeof p);
        return PyLong_FromVoidPtr(p);
    };
    return Py_BuildValue("{s:N,s:N,s:[NNNNN]}", "methods", PyLong_FromVoidPtr(api.methods),
                         "grown", PyLong_FromVoidPtr(grown_addr), "slots",
                         fp(api.methods->ensure_harvest), fp(api.methods->ensure_n),
                         fp(api.methods->ensure_dominated), fp(api.methods->ensure_ef),
                         fp(api.methods->ensure_lvl));
}

// ---- growth through the method table -------------------------------------

PyObject *ensure_harvest(PyObject *, PyObject *args)
{
    PyObject *obj;
    Py_ssize_t cap;
    if (!PyArg_ParseTuple(args, "On", &obj, &cap))
        return nullptr;
    qv_scratch *rec = as_record(obj);
    if (rec == nullptr)
        return nullptr;
    rec->methods->ensure_harvest(rec, cap);
    return after_call();
}

// opts: None for a null pointer, else (count, with_cache).
PyObject *ensure_n(PyObject *, PyObject *args)
{
    PyObject *obj, *opts_obj = Py_None;
    int n;
    if (!PyArg_ParseTuple(args, "Oi|O", &obj, &n, &opts_obj))
        return nullptr;
    qv_scratch *rec = as_record(obj);
    if (rec == nullptr)
        return nullptr;
    qv_ensure_n_opts opts = {0, 0};
    if (opts_obj != Py_None && !PyArg_ParseTuple(opts_obj, "ii", &opts.n_supplied, &opts.with_cache))
        return nullptr;
    rec->methods->ensure_n(rec, n, opts_obj == Py_None ? nullptr : &opts);
    return after_call();
}

template <void (*qv_scratch_methods::*Slot)(qv_scratch *, int)>
PyObject *int_method(PyObject *, PyObject *args)
{
    PyObject *obj;
    int n;
    if (!PyArg_ParseTuple(args, "Oi", &obj, &n))
        return nullptr;
    qv_scratch *rec = as_record(obj);
    if (rec == nullptr)
        return nullptr;
    (rec->methods->*Slot)(rec, n);
    return after_call();
}

// grown(old, keep, shape, dtype, opts): opts None for a null pointer, else
// (count, zero).
PyObject *grown(PyObject *, PyObject *args)
{
    PyObject *old, *shape, *dtype, *opts_obj = Py_None;
    Py_ssize_t keep;
    if (!PyArg_ParseTuple(args, "OnOO|O", &old, &keep, &shape, &dtype, &opts_obj))
        return nullptr;
    if (need_api() < 0)
        return nullptr;
    qv_grown_opts opts = {0, 0};
    if (opts_obj != Py_None && !PyArg_ParseTuple(opts_obj, "ii", &opts.n_supplied, &opts.zero))
        return nullptr;
    PyObject *result = api.grown(old, keep, shape, dtype, opts_obj == Py_None ? nullptr : &opts);
    if (result == nullptr && !PyErr_Occurred()) {
        PyErr_SetString(PyExc_SystemError, "grown failed without an exception");
        return nullptr;
    }
    return result;
}

// ---- copies of views -------------------------------------------------------

// A view copied out of a record, held by a Python object until release().
struct Held {
    PyObject_HEAD
    qv_view view;
};

PyObject *held_release(PyObject *self, PyObject *)
{
    qv_view_release(&reinterpret_cast<Held *>(self)->view);
    Py_RETURN_NONE;
}

PyObject *held_info(PyObject *self, PyObject *)
{
    const qv_view *v = &reinterpret_cast<Held *>(self)->view;
    PyObject *array = qv_view_array(v);
    Py_ssize_t uses = uses_of(v);
    return Py_BuildValue("{s:n,s:n,s:O}", "len", v->shape[0], "uses", uses, "array",
                         array ? array : Py_None);
}

// Another copy of this held view (one more use).
PyObject *held_copy(PyObject *self, PyObject *);

void held_dealloc(PyObject *self)
{
    qv_view_release(&reinterpret_cast<Held *>(self)->view);
    Py_TYPE(self)->tp_free(self);
}

PyMethodDef held_methods[] = {
    {"release", held_release, METH_NOARGS, "Release the view (idempotent)."},
    {"info", held_info, METH_NOARGS, "Length, owner's use count and array."},
    {"copy", held_copy, METH_NOARGS, "Another copy of the view."},
    {nullptr, nullptr, 0, nullptr},
};

PyTypeObject HeldType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "qv_probe.HeldView",
    .tp_basicsize = sizeof(Held),
    .tp_itemsize = 0,
    .tp_dealloc = held_dealloc,
    .tp_flags = Py_TPFLAGS_DEFAULT,
    .tp_doc = "A typed view copied out of a record.",
    .tp_methods = held_methods,
};

PyObject *hold(const qv_view *source)
{
    Held *h = PyObject_New(Held, &HeldType);
    if (h == nullptr)
        return nullptr;
    std::memset(&h->view, 0, sizeof h->view);
    qv_view_copy(&h->view, source);
    return reinterpret_cast<PyObject *>(h);
}

PyObject *held_copy(PyObject *self, PyObject *) { return hold(&reinterpret_cast<Held *>(self)->view); }

PyObject *copy_view(PyObject *, PyObject *args)
{
    const qv_view *v = view_arg(args);
    return v ? hold(v) : nullptr;
}

// Many copies and releases of one held view, with the thread attached
// throughout: the use count must come back to where it started.
PyObject *churn(PyObject *, PyObject *args)
{
    PyObject *obj;
    Py_ssize_t rounds;
    if (!PyArg_ParseTuple(args, "O!n", &HeldType, &obj, &rounds))
        return nullptr;
    const qv_view *source = &reinterpret_cast<Held *>(obj)->view;
    for (Py_ssize_t i = 0; i < rounds; ++i) {
        qv_view copy;
        qv_view_copy(&copy, source);
        qv_view_release(&copy);
    }
    Py_RETURN_NONE;
}

// A view whose memview is None, as Cython code marks a slice that refers to
// nothing, put through the header's helpers: what each one saw.
PyObject *none_view(PyObject *, PyObject *)
{
    qv_view v;
    std::memset(&v, 0, sizeof v);
    v.memview = Py_None;
    PyObject *array = qv_view_array(&v);
    qv_view copy;
    qv_view_copy(&copy, &v);
    const bool copy_is_none = copy.memview == Py_None;
    qv_view_release(&copy);
    const bool copy_released = copy.memview == nullptr && copy.data == nullptr;
    qv_view_release(&v);
    return Py_BuildValue("{s:O,s:n,s:O,s:O,s:O}", "array", array ? array : Py_None, "len",
                         qv_view_len(&v), "copy_is_none", copy_is_none ? Py_True : Py_False,
                         "copy_released", copy_released ? Py_True : Py_False, "released",
                         v.memview == nullptr ? Py_True : Py_False);
}

// ---- a buffer that claims a length it does not have ------------------------

// For checking the growth rule at lengths near 2^31 without allocating them:
// a 1-D buffer of `n` elements whose memory is never meant to be touched.
// Only use it where the code under test reads nothing of the old array.
struct Phantom {
    PyObject_HEAD
    PyObject *weakrefs;   // tests watch phantoms go, as they watch arrays
    char *base;
    Py_ssize_t n;
    Py_ssize_t itemsize;
    char format[2];
    Py_ssize_t shape;
    Py_ssize_t stride;
};

// Each phantom claims an address range of its own, so that the module's
// check that no two fields share memory sees distinct arrays.  The ranges
// lie far apart in addresses nothing is mapped at; nothing ever reads them.
std::atomic<std::uintptr_t> phantom_count{0};

char *phantom_base()
{
    constexpr std::uintptr_t spacing = std::uintptr_t{1} << 44;   // beyond any claimed length
    const std::uintptr_t k = phantom_count.fetch_add(1) % (std::uintptr_t{1} << 18);
    return reinterpret_cast<char *>((k + 1) * spacing);
}

int phantom_getbuffer(PyObject *self, Py_buffer *view, int flags)
{
    auto *p = reinterpret_cast<Phantom *>(self);
    (void)flags;
    view->buf = p->base;
    view->obj = Py_NewRef(self);
    view->len = p->n * p->itemsize;
    view->readonly = 0;
    view->itemsize = p->itemsize;
    view->format = p->format;
    view->ndim = 1;
    view->shape = &p->shape;
    view->strides = &p->stride;
    view->suboffsets = nullptr;
    view->internal = nullptr;
    return 0;
}

PyBufferProcs phantom_buffer = {phantom_getbuffer, nullptr};

void phantom_dealloc(PyObject *self)
{
    PyObject_ClearWeakRefs(self);
    Py_TYPE(self)->tp_free(self);
}

PyTypeObject PhantomType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "qv_probe.Phantom",
    .tp_basicsize = sizeof(Phantom),
    .tp_itemsize = 0,
    .tp_dealloc = phantom_dealloc,
    .tp_as_buffer = &phantom_buffer,
    .tp_flags = Py_TPFLAGS_DEFAULT,
    .tp_doc = "A buffer that claims n elements and has none.",
    .tp_weaklistoffset = offsetof(Phantom, weakrefs),
};

PyObject *phantom(PyObject *, PyObject *args)
{
    Py_ssize_t n;
    const char *format;
    if (!PyArg_ParseTuple(args, "ns", &n, &format))
        return nullptr;
    Py_ssize_t size = format[0] == 'd' ? 8 : format[0] == 'i' ? 4 : format[0] == 'B' ? 1 : 0;
    if (size == 0 || format[1] != '\0') {
        PyErr_SetString(PyExc_ValueError, "format must be 'd', 'i' or 'B'");
        return nullptr;
    }
    Phantom *p = PyObject_New(Phantom, &PhantomType);
    if (p == nullptr)
        return nullptr;
    p->weakrefs = nullptr;
    p->base = phantom_base();
    p->n = n;
    p->itemsize = size;
    p->format[0] = format[0];
    p->format[1] = '\0';
    p->shape = n;
    p->stride = size;
    return reinterpret_cast<PyObject *>(p);
}

// ---- module --------------------------------------------------------------

PyMethodDef probe_methods[] = {
    {"sizeof_record", sizeof_record, METH_NOARGS, "sizeof(qv_scratch) as compiled here."},
    {"layout", layout, METH_NOARGS, "offsetof of every field, and of the method pointer."},
    {"view", view, METH_VARARGS, "view(rec, name): the typed view's members."},
    {"memory", memory, METH_VARARGS, "memory(rec, name): memoryview over the field's elements."},
    {"get_scalar", get_scalar, METH_VARARGS, "get_scalar(rec, name)"},
    {"set_scalar", set_scalar, METH_VARARGS, "set_scalar(rec, name, value)"},
    {"shorten", shorten, METH_VARARGS, "shorten(rec, name, n): the view claims n elements."},
    {"methods_ptr", methods_ptr, METH_O, "The record's method table pointer."},
    {"api_ptrs", api_ptrs, METH_NOARGS, "Pointers taken from the two capsules."},
    {"ensure_harvest", ensure_harvest, METH_VARARGS, "ensure_harvest(rec, cap)"},
    {"ensure_n", ensure_n, METH_VARARGS, "ensure_n(rec, n, opts=None|(count, with_cache))"},
    {"ensure_dominated", int_method<&qv_scratch_methods::ensure_dominated>, METH_VARARGS,
     "ensure_dominated(rec, n)"},
    {"ensure_ef", int_method<&qv_scratch_methods::ensure_ef>, METH_VARARGS, "ensure_ef(rec, ef)"},
    {"ensure_lvl", int_method<&qv_scratch_methods::ensure_lvl>, METH_VARARGS,
     "ensure_lvl(rec, stride)"},
    {"grown", grown, METH_VARARGS, "grown(old, keep, shape, dtype, opts=None|(count, zero))"},
    {"copy_view", copy_view, METH_VARARGS, "copy_view(rec, name): a held copy of the view."},
    {"churn", churn, METH_VARARGS, "churn(held, rounds): copy and release that many times."},
    {"none_view", none_view, METH_NOARGS, "A view of None through the view helpers."},
    {"phantom", phantom, METH_VARARGS, "phantom(n, format): a buffer claiming n elements."},
    {nullptr, nullptr, 0, nullptr},
};

int probe_exec(PyObject *module)
{
    if (PyType_Ready(&HeldType) < 0 || PyType_Ready(&PhantomType) < 0)
        return -1;
    (void)module;
    return 0;
}

PyModuleDef_Slot probe_slots[] = {
    {Py_mod_exec, reinterpret_cast<void *>(probe_exec)},
#ifdef Py_GIL_DISABLED
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
#endif
    {0, nullptr},
};

PyModuleDef probe_def = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "qv_probe",
    .m_doc = "Test-only consumer of quorvel.scratch.",
    .m_size = 0,
    .m_methods = probe_methods,
    .m_slots = probe_slots,
    .m_traverse = nullptr,
    .m_clear = nullptr,
    .m_free = nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit_qv_probe(void) { return PyModuleDef_Init(&probe_def); }
