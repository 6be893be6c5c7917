#include "view.hpp"

#include <cstring>

#include "buffer_check.hpp"
#include "ndarray_head.hpp"

namespace qv {

namespace {

// The owner of one acquired buffer.  Most exporters (NumPy's arrays among
// them) have no release hook: for those the owner keeps only the exporter,
// which is all a buffer release would drop, and is the public head alone
// (48 bytes, an allocator size of its own), so that a record's 21 owners
// fill as few cache lines and pages as they can.  For the others a
// KeptOwner keeps the whole Py_buffer too, so that the release reaches the
// exporter exactly as the acquisition left it.
struct ViewOwner {
    qv_view_owner head;      // head.array: the exporter, strong
};
struct KeptOwner {
    qv_view_owner head;      // head.array: the buffer's own reference
    Py_buffer *held;         // the buffer to release
};

void owner_dealloc(PyObject *self)
{
    Py_XDECREF(reinterpret_cast<ViewOwner *>(self)->head.array);
    Py_TYPE(self)->tp_free(self);
}

void kept_owner_dealloc(PyObject *self)
{
    auto *owner = reinterpret_cast<KeptOwner *>(self);
    PyBuffer_Release(owner->held);   // drops the exporter too
    PyMem_Free(owner->held);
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

PyTypeObject KeptOwnerType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "quorvel.scratch._KeptViewOwner",
    .tp_basicsize = sizeof(KeptOwner),
    .tp_itemsize = 0,
    .tp_dealloc = kept_owner_dealloc,
    .tp_flags = Py_TPFLAGS_DEFAULT,
    .tp_doc = nullptr,
};

// A new owner with one use, taking over a reference to `array`; `held` is
// the buffer to release with it, or null when dropping `array` is all a
// release needs.  Null with the exception set when it cannot be made.
PyObject *new_owner(PyObject *array, Py_buffer *held)
{
    qv_view_owner *head = nullptr;
    if (held == nullptr) {
        if (auto *owner = PyObject_New(ViewOwner, &ViewOwnerType))
            head = &owner->head;
    } else if (auto *owner = PyObject_New(KeptOwner, &KeptOwnerType)) {
        owner->held = held;
        head = &owner->head;
    }
    if (head == nullptr)
        return nullptr;
    head->uses = 1;
    head->array = array;
    return reinterpret_cast<PyObject *>(head);
}

Py_buffer *new_kept()
{
    auto *kept = static_cast<Py_buffer *>(PyMem_Malloc(sizeof(Py_buffer)));
    if (kept == nullptr)
        PyErr_NoMemory();
    return kept;
}

// Every entry of *out: the one dimension, and zero in the unused ones.
// Written as three short runs rather than one clearing of the whole view,
// which the compiler makes a string store whose start-up costs more than
// the stores themselves.
void fill_view(qv_view *out, PyObject *owner, char *data, Py_ssize_t length,
               Py_ssize_t itemsize)
{
    out->memview = owner;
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
    PyObject *owner = new_owner(array, nullptr);
    if (owner == nullptr)
        return -1;
    Py_INCREF(array);
    fill_view(out, owner, a.data, a.length, want.size);
    return 1;
}

}  // namespace

int ready_view_types() noexcept
{
    return PyType_Ready(&ViewOwnerType) < 0 || PyType_Ready(&KeptOwnerType) < 0 ? -1 : 0;
}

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
    PyObject *owner;
    if (buf->obj == nullptr) {
        // A buffer with no owner of its own: what keeps the memory is the
        // object that exported it, and there is nothing to release.
        if ((owner = new_owner(array, nullptr)) == nullptr)
            return fail();
        Py_INCREF(array);
        PyMem_Free(kept);
    } else if ((owner = new_owner(buf->obj, kept)) == nullptr) {
        // buf->obj: the buffer's own reference, all a release without a
        // hook would drop, or dropped by the kept buffer's release.
        return fail();
    }
    fill_view(out, owner, static_cast<char *>(buf->buf), buf->shape[0], want.size);
    return 0;
}

}  // namespace qv
