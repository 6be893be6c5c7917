#include "ndarray_head.hpp"

#include "refs.hpp"

namespace qv {

bool ndarray_direct = false;
PyObject *ndarray_descr[3] = {};

namespace {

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

}  // namespace qv
