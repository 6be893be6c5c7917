// What a buffer must be for this module to take it as a typed view: one
// dimension, exactly the element type, contiguous, aligned when it holds an
// element.  No state.
#ifndef QUORVEL_SCRATCH_BUFFER_CHECK_HPP
#define QUORVEL_SCRATCH_BUFFER_CHECK_HPP

#include <Python.h>

#include <cstdint>

#include "element.hpp"

namespace qv {

// 0 when `buf` may be taken as a view of `want`; else -1 with the ValueError
// a caller sees, the checks made in the order a caller sees them:
// dimensions, element type, layout.
int check_buffer(const Py_buffer &buf, const ElemInfo &want) noexcept;

// True when `format` describes one native number (an integer, a float or a
// bool): elements of such a format are copied as plain bytes.  Objects and
// records (which may hold references) are not.
bool plain_scalar_format(const char *format) noexcept;

// The format NumPy gives each element type, which check_buffer accepts
// without parsing.
inline char native_code(const ElemInfo &want) noexcept
{
    return want.kind == 'f' ? 'd' : want.kind == 'i' ? 'i' : 'B';
}

inline bool has_release_hook(PyObject *exporter) noexcept
{
    const PyBufferProcs *procs = Py_TYPE(exporter)->tp_as_buffer;
    return procs != nullptr && procs->bf_releasebuffer != nullptr;
}

// How far `data` lies past the last multiple of `size` (a power of two):
// consumers read the elements as double, int32_t or uint8_t, which C
// requires at an address that is a multiple of their size.
inline Py_ssize_t misalignment(const void *data, Py_ssize_t size) noexcept
{
    return static_cast<Py_ssize_t>(reinterpret_cast<std::uintptr_t>(data) &
                                   static_cast<std::uintptr_t>(size - 1));
}

}  // namespace qv

#endif
