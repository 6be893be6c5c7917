// knn_index buffers: the element types and the checks of a buffer.
#include "_buffers.hpp"

#include <bit>

namespace knn {

// Decides whether a buffer that came from Python can be used as an array of a given element type
// and shape. check_buffer tests one property after another and stops at the first that fails,
// leaving the match of the struct code to format_is; share_memory compares address ranges only.
// Each Elem holds the address of a dtype pointer, not its value, so the table can be set up before
// NumPy is imported.
const Elem INT8 = {"int8", 'i', 1, &dtype_int8}, UINT8 = {"uint8", 'u', 1, &dtype_uint8},
           INT32 = {"int32", 'i', 4, &dtype_int32}, INT64 = {"int64", 'i', 8, &dtype_int64},
           FLOAT32 = {"float32", 'f', 4, &dtype_float32};

bool format_is(const char *f, const Elem &e)
{
    if (f == nullptr)   // the buffer protocol's plain bytes
        return e.kind == 'u' && e.size == 1;
    // The prefix picks the size: where long has 8 bytes, 'l' matches int64 but '=l' has the
    // standard 4 and matches int32. A prefix of the other byte order is not skipped, so it fails
    // the one-character test below.
    bool native = true;
    const char own_order = std::endian::native == std::endian::little ? '<' : '>';
    if (*f == '@') {
        ++f;
    } else if (*f == '=' || *f == own_order) {
        native = false;
        ++f;
    }
    if (f[0] == '\0' || f[1] != '\0')
        return false;
    struct Code {
        char code, kind;
        int native_size, standard_size;
    };
    static constexpr Code codes[] = {
        {'b', 'i', 1, 1}, {'B', 'u', 1, 1}, {'h', 'i', sizeof(short), 2},
        {'H', 'u', sizeof(short), 2}, {'i', 'i', sizeof(int), 4}, {'I', 'u', sizeof(int), 4},
        {'l', 'i', sizeof(long), 4}, {'L', 'u', sizeof(long), 4}, {'q', 'i', sizeof(long long), 8},
        {'Q', 'u', sizeof(long long), 8}, {'f', 'f', 4, 4}, {'d', 'f', 8, 8},
    };
    for (const Code &c : codes)
        if (c.code == f[0])
            return c.kind == e.kind && (native ? c.native_size : c.standard_size) == e.size;
    return false;
}

int check_buffer(const Py_buffer &b, const char *what, const Elem &e, int ndim,
                 const Py_ssize_t *shape)
{
    // `what` goes in as the first argument, so every message must begin its conversions with a %s
    // for it.
    auto fail = [&](const char *fmt, auto... args) {
        PyErr_Format(PyExc_ValueError, fmt, what, args...);
        return -1;
    };
    if (b.ndim != ndim)
        return fail("array for %s has %d dimensions, expected %d", b.ndim, ndim);
    for (int d = 0; d < ndim; ++d) {
        if (b.shape[d] == shape[d])
            continue;
        if (ndim == 1)
            return fail("array for %s has length %zd, expected %zd", b.shape[0], shape[0]);
        return fail("array for %s has shape (%zd, %zd), expected (%zd, %zd)", b.shape[0],
                    b.shape[1], shape[0], shape[1]);
    }
    if (!format_is(b.format, e) || b.itemsize != e.size)
        return fail("array for %s holds elements of format '%s' and size %zd, expected %s",
                    b.format ? b.format : "B", b.itemsize, e.name);
    if (b.readonly)
        return fail("array for %s is not writable");
    // The shape already matches, so this is also b's own element count.
    Py_ssize_t elements = 1;
    for (int d = 0; d < ndim; ++d)
        elements *= shape[d];
    if (b.suboffsets != nullptr || !PyBuffer_IsContiguous(&b, 'C') || b.len != elements * e.size)
        return fail("array for %s is not C-contiguous");
    if (reinterpret_cast<uintptr_t>(b.buf) % static_cast<uintptr_t>(e.size) != 0)
        return fail("array for %s is not aligned to its %d-byte elements", e.size);
    return 0;
}

bool share_memory(const void *a, Py_ssize_t a_len, const void *b, Py_ssize_t b_len)
{
    // Compared as integers, since ordering pointers into unrelated arrays is not defined. The
    // ranges are half-open: 8 bytes at 100 and 8 at 108 only touch, while 8 at 100 and 8 at 104
    // overlap.
    const auto x = reinterpret_cast<uintptr_t>(a), y = reinterpret_cast<uintptr_t>(b);
    return a_len > 0 && b_len > 0 && x < y + static_cast<uintptr_t>(b_len) &&
           y < x + static_cast<uintptr_t>(a_len);
}

}  // namespace knn
