#include "view.hpp"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "numpy_access.hpp"
#include "refs.hpp"

namespace qv {

namespace {

// The owner of one acquired buffer.  Most exporters (NumPy's arrays among
// them) have no release hook: for those the owner keeps only the exporter,
// which is all a buffer release would drop, and stays small.  For the others
// it keeps the whole Py_buffer so that the release reaches the exporter
// exactly as the acquisition left it.
struct ViewOwner {
    qv_view_owner head;      // head.array: the exporter, strong
    Py_buffer *held;         // the buffer to release, or null (see above)
};

void owner_dealloc(PyObject *self)
{
    auto *owner = reinterpret_cast<ViewOwner *>(self);
    if (owner->held != nullptr) {
        PyBuffer_Release(owner->held);   // drops the exporter too
        PyMem_Free(owner->held);
    } else {
        Py_XDECREF(owner->head.array);
    }
    Py_TYPE(self)->tp_free(self);
}

PyTypeObject ViewOwnerType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "quorvel.scratch._ViewOwner",
    .tp_basicsize = sizeof(ViewOwner),
    .tp_itemsize = 0,
    .tp_dealloc = owner_dealloc,
    .tp_flags = Py_TPFLAGS_DEFAULT,
    .tp_doc = nullptr,
};

// The head of NumPy's array object as NumPy's C headers lay it out: the
// fields its own inline accessors read, so its binary interface keeps them
// where they are.  Read only for exact ndarrays, and only once
// learn_ndarray_layout has seen them agree with what the buffer protocol
// reports for arrays NumPy's own routines made.
struct NdarrayHead {
    PyObject_HEAD
    char *data;
    int nd;
    Py_ssize_t *dimensions;
    Py_ssize_t *strides;
    PyObject *base;
    PyObject *descr;
    int flags;
};
constexpr int ndarray_writeable = 0x0400;
constexpr int ndarray_warn_on_write = static_cast<int>(0x80000000u);

// Filled once at initialisation: whether the head may be read, and the
// element type NumPy's own routines give each of the three dtypes (NumPy
// keeps one such descriptor per native type).  Strong references, kept for
// the process.
bool ndarray_direct = false;
PyObject *ndarray_descr[3] = {};

bool native_order(char prefix)
{
    switch (prefix) {
    case '@': case '=': return true;
#if PY_BIG_ENDIAN
    case '>': case '!': return true;
#else
    case '<': return true;
#endif
    default: return false;
    }
}

// The kind ('f', 'i', 'u', 'b' for bool) of a single-item native format, or
// 0 when the format is anything else.
char format_kind(const char *format)
{
    if (format == nullptr)
        return 'u';   // no format means unsigned bytes
    if (std::strchr("@=<>!", format[0]) != nullptr) {
        if (!native_order(format[0]))
            return 0;
        ++format;
    }
    if (format[0] == '\0' || format[1] != '\0')
        return 0;
    switch (format[0]) {
    case 'b': case 'h': case 'i': case 'l': case 'q': case 'n': return 'i';
    case 'B': case 'H': case 'I': case 'L': case 'Q': case 'N': return 'u';
    case 'e': case 'f': case 'd': case 'g': return 'f';
    case '?': return 'b';
    default: return 0;
    }
}

void raise_dtype_mismatch(const Py_buffer &buf, const ElemInfo &want)
{
    char got[64];
    char kind = format_kind(buf.format);
    const char *format = buf.format ? buf.format : "B";
    switch (kind) {
    case 'f': std::snprintf(got, sizeof got, "'float%zd'", buf.itemsize * 8); break;
    case 'i': std::snprintf(got, sizeof got, "'int%zd'", buf.itemsize * 8); break;
    case 'u': std::snprintf(got, sizeof got, "'uint%zd'", buf.itemsize * 8); break;
    case 'b': std::snprintf(got, sizeof got, "'bool'"); break;
    default: std::snprintf(got, sizeof got, "'%.50s'", format); break;
    }
    PyErr_Format(PyExc_ValueError, "Buffer dtype mismatch, expected %s%s%s but got %s", "'",
                 want.name, "'", got);
}

// The format NumPy gives each element type, which check_buffer accepts
// without parsing.
char native_code(const ElemInfo &want)
{
    return want.kind == 'f' ? 'd' : want.kind == 'i' ? 'i' : 'B';
}

bool has_release_hook(PyObject *exporter)
{
    const PyBufferProcs *procs = Py_TYPE(exporter)->tp_as_buffer;
    return procs != nullptr && procs->bf_releasebuffer != nullptr;
}

Py_buffer *new_kept()
{
    auto *kept = static_cast<Py_buffer *>(PyMem_Malloc(sizeof(Py_buffer)));
    if (kept == nullptr)
        PyErr_NoMemory();
    return kept;
}

// How far `data` lies past the last multiple of `size` (a power of two):
// consumers read the elements as double, int32_t or uint8_t, which C
// requires at an address that is a multiple of their size.
Py_ssize_t misalignment(const void *data, Py_ssize_t size)
{
    return static_cast<Py_ssize_t>(reinterpret_cast<std::uintptr_t>(data) &
                                   static_cast<std::uintptr_t>(size - 1));
}

// Checks in the order a caller sees them: dimensions, element type, layout.
int check_buffer(const Py_buffer &buf, const ElemInfo &want)
{
    if (buf.ndim == 1 && buf.shape != nullptr && buf.shape[0] >= 0 && buf.itemsize == want.size &&
        buf.format != nullptr && buf.format[0] == native_code(want) && buf.format[1] == '\0' &&
        (buf.shape[0] <= 1 || buf.strides == nullptr || buf.strides[0] == buf.itemsize) &&
        misalignment(buf.buf, want.size) == 0)
        return 0;
    if (buf.ndim != 1) {
        PyErr_Format(PyExc_ValueError, "Buffer has wrong number of dimensions (expected %d, got %d)",
                     1, buf.ndim);
        return -1;
    }
    if (buf.shape == nullptr || buf.shape[0] < 0) {
        PyErr_SetString(PyExc_ValueError, "Buffer has no valid shape.");
        return -1;
    }
    if (format_kind(buf.format) != want.kind || buf.itemsize != want.size) {
        raise_dtype_mismatch(buf, want);
        return -1;
    }
    if (buf.shape[0] > 1 && buf.strides != nullptr && buf.strides[0] != buf.itemsize) {
        PyErr_SetString(PyExc_ValueError, "Buffer not C contiguous.");
        return -1;
    }
    if (const Py_ssize_t past = misalignment(buf.buf, want.size); past != 0) {
        PyErr_Format(PyExc_ValueError,
                     "Buffer not aligned for '%s': its data address is %zd past a multiple of %zd.",
                     want.name, past, want.size);
        return -1;
    }
    return 0;
}

// Every entry of *out: the one dimension, and zero in the unused ones.
// Written as three short runs rather than one clearing of the whole view,
// which the compiler makes a string store whose start-up costs more than
// the stores themselves.
void fill_view(qv_view *out, ViewOwner *owner, char *data, Py_ssize_t length,
               Py_ssize_t itemsize)
{
    out->memview = reinterpret_cast<PyObject *>(owner);
    out->data = data;
    out->shape[0] = length;
    out->strides[0] = itemsize;
    out->suboffsets[0] = -1;
    constexpr std::size_t rest = (QV_VIEW_MAX_DIMS - 1) * sizeof(Py_ssize_t);
    std::memset(&out->shape[1], 0, rest);
    std::memset(&out->strides[1], 0, rest);
    std::memset(&out->suboffsets[1], 0, rest);
}

// The view of a new array NumPy's own np.empty or np.zeros made, read from
// the array itself: 1 when it is exactly what the buffer protocol would
// have given and check_buffer accepted, 0 (nothing done) when it is not,
// -1 with the exception set when the owner cannot be made.
// Such an array has no release hook and owns its memory, so a buffer
// acquisition would only have kept the array: the owner does the same.
int take_direct(PyObject *array, Elem elem, const ElemInfo &want, qv_view *out)
{
    PlainArray a;
    if (!read_plain_ndarray(array, &a) || a.elem != elem || !a.writable)
        return 0;
    auto *owner = PyObject_New(ViewOwner, &ViewOwnerType);
    if (owner == nullptr)
        return -1;
    owner->head.uses = 1;
    owner->head.array = Py_NewRef(array);
    owner->held = nullptr;
    fill_view(out, owner, a.data, a.length, want.size);
    return 1;
}

// Whether the head of `array`, one of NumPy's own arrays of `length`
// elements of `elem`, says what the buffer protocol says of it.
bool head_agrees(PyObject *array, Elem elem, Py_ssize_t length)
{
    if (Py_TYPE(array)->tp_basicsize < static_cast<Py_ssize_t>(sizeof(NdarrayHead)) ||
        has_release_hook(array))
        return false;
    Py_buffer buf;
    if (PyObject_GetBuffer(array, &buf, PyBUF_RECORDS) < 0) {
        PyErr_Clear();
        return false;
    }
    const auto *head = reinterpret_cast<const NdarrayHead *>(array);
    const ElemInfo want = elem_info(elem);
    const bool agrees = check_buffer(buf, want) == 0 && buf.obj == array && buf.ndim == 1 &&
                        head->nd == 1 && head->data == buf.buf && head->dimensions[0] == length &&
                        buf.shape[0] == length && head->strides[0] == want.size &&
                        (head->flags & (ndarray_writeable | ndarray_warn_on_write)) ==
                            ndarray_writeable &&
                        head->descr != nullptr;
    PyErr_Clear();   // check_buffer's complaint, if any: the head is just not read
    PyBuffer_Release(&buf);
    return agrees;
}

}  // namespace

bool read_plain_ndarray(PyObject *array, PlainArray *out) noexcept
{
    if (!ndarray_direct || Py_TYPE(array) != reinterpret_cast<PyTypeObject *>(numpy_own.ndarray))
        return false;
    const auto *head = reinterpret_cast<const NdarrayHead *>(array);
    if (head->nd != 1 || head->descr == nullptr)
        return false;
    int k = 0;
    while (k < 3 && head->descr != ndarray_descr[k])
        ++k;
    if (k == 3)
        return false;
    const Elem elem = static_cast<Elem>(k);
    const Py_ssize_t size = elem_info(elem).size;
    const Py_ssize_t length = head->dimensions[0];
    if (length < 0 || (length > 1 && head->strides[0] != size) ||
        misalignment(head->data, size) != 0)
        return false;
    out->data = head->data;
    out->length = length;
    out->elem = elem;
    out->writable =
        (head->flags & (ndarray_writeable | ndarray_warn_on_write)) == ndarray_writeable;
    return true;
}

void learn_ndarray_layout(PyObject *empty, PyObject *zeros) noexcept
{
    if (ndarray_direct)
        return;   // learnt already
    Ref descr[3];
    bool agrees = true;
    for (int k = 0; k < 3 && agrees; ++k) {
        const Elem elem = static_cast<Elem>(k);
        // Named by its one-letter code, which NumPy resolves in its own
        // code: the numpy namespace may have been patched before this
        // module was imported, and np.uint8 bound to float64 must not make
        // float64's descriptor pass for uint8's.
        const char code = native_code(elem_info(elem));
        Ref dtype = Ref::steal(PyUnicode_FromStringAndSize(&code, 1));
        Ref length = Ref::steal(PyLong_FromLong(3));
        agrees = dtype && length;
        // Arrays of each type from both routines: the descriptor must be
        // the same one every time, and differ from the other types', for a
        // comparison with it to say anything.
        for (PyObject *routine : {empty, zeros, empty}) {
            if (!agrees)
                break;
            Ref array = call_with_dtype(routine, length.get(), dtype.get());
            agrees = array && made_by_numpy(routine, array.get()) &&
                     head_agrees(array.get(), elem, 3);
            if (!agrees)
                break;
            PyObject *d = reinterpret_cast<const NdarrayHead *>(array.get())->descr;
            if (!descr[k])
                descr[k] = Ref::borrow(d);
            agrees = d == descr[k].get() && (k < 1 || d != descr[0].get()) &&
                     (k < 2 || d != descr[1].get());
        }
    }
    PyErr_Clear();   // a failure only means the heads are not read
    if (agrees)
        for (int k = 0; k < 3; ++k)
            ndarray_descr[k] = Py_NewRef(descr[k].get());
    ndarray_direct = agrees;
}

bool plain_scalar_format(const char *format) noexcept { return format_kind(format) != 0; }

int ready_view_types() noexcept { return PyType_Ready(&ViewOwnerType); }

int view_acquire(PyObject *array, Elem elem, qv_view *out, bool from_numpy) noexcept
{
    const ElemInfo want = elem_info(elem);
    if (from_numpy) {
        if (const int taken = take_direct(array, elem, want, out); taken != 0)
            return taken < 0 ? -1 : 0;
    }
    // An exporter with a release hook gets back, at release, the very
    // Py_buffer it filled, and some fill it with pointers into itself (the
    // shape and strides of a bytearray, an mmap, anything built on
    // PyBuffer_FillInfo): such a buffer is acquired where it will live, in
    // storage the owner keeps.  The others (NumPy's arrays among them) need
    // nothing at release but the exporter, and are acquired on the stack.
    Py_buffer local;
    Py_buffer *buf = &local;
    Py_buffer *kept = nullptr;
    if (has_release_hook(array) && (buf = kept = new_kept()) == nullptr)
        return -1;
    if (PyObject_GetBuffer(array, buf, PyBUF_RECORDS) < 0) {
        PyMem_Free(kept);
        return -1;
    }
    if (kept == nullptr && buf->obj != nullptr && has_release_hook(buf->obj)) {
        // The buffer is another object's, with a hook of its own: give it
        // back from here, where it was filled, and take it again into kept
        // storage.
        PyBuffer_Release(buf);
        if ((buf = kept = new_kept()) == nullptr)
            return -1;
        if (PyObject_GetBuffer(array, buf, PyBUF_RECORDS) < 0) {
            PyMem_Free(kept);
            return -1;
        }
    }
    auto fail = [&]() {
        PyBuffer_Release(buf);
        PyMem_Free(kept);
        return -1;
    };
    if (check_buffer(*buf, want) < 0)
        return fail();
    auto *owner = PyObject_New(ViewOwner, &ViewOwnerType);
    if (owner == nullptr)
        return fail();
    owner->head.uses = 1;   // the view made below
    if (buf->obj == nullptr) {
        // A buffer with no owner of its own: what keeps the memory is the
        // object that exported it, and there is nothing to release.
        owner->head.array = Py_NewRef(array);
        owner->held = nullptr;
        PyMem_Free(kept);
    } else if (kept != nullptr) {
        owner->head.array = buf->obj;   // the buffer's own reference, dropped by its release
        owner->held = kept;
    } else {
        owner->head.array = buf->obj;   // all a release without a hook would drop
        owner->held = nullptr;
    }
    fill_view(out, owner, static_cast<char *>(buf->buf), buf->shape[0], want.size);
    return 0;
}

}  // namespace qv
