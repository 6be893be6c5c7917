#include "buffer_check.hpp"

#include <cstdio>
#include <cstring>

namespace qv {

namespace {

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
    // strchr also matches the terminating null, so an empty format enters this branch and is
    // refused by native_order.
    if (std::strchr("@=<>!", format[0]) != nullptr) {
        if (!native_order(format[0]))
            return 0;
        ++format;
    }
    // Exactly one character may remain: "<" alone, "2d" and "T{...}" all give 0.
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

}  // namespace

int check_buffer(const Py_buffer &buf, const ElemInfo &want) noexcept
{
    if (buf.ndim == 1 && buf.shape != nullptr && buf.shape[0] >= 0 && buf.itemsize == want.size &&
        buf.format != nullptr && buf.format[0] == native_code(want) && buf.format[1] == '\0' &&
        (buf.shape[0] <= 1 || buf.strides == nullptr || buf.strides[0] == buf.itemsize) &&
        (buf.shape[0] == 0 || misalignment(buf.buf, want.size) == 0))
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
    // A buffer of no elements is never read, and some exporters hand out a
    // shared static one at any address (an empty array.array on the GIL
    // build): only a buffer that holds an element must be aligned.
    if (const Py_ssize_t past = misalignment(buf.buf, want.size); past != 0 && buf.shape[0] > 0) {
        PyErr_Format(PyExc_ValueError,
                     "Buffer not aligned for '%s': its data address is %zd past a multiple of %zd.",
                     want.name, past, want.size);
        return -1;
    }
    return 0;
}

bool plain_scalar_format(const char *format) noexcept { return format_kind(format) != 0; }

}  // namespace qv
