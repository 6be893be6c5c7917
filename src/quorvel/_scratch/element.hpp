// The three element types an array field can have, and how a new array's
// elements start out.
#ifndef QUORVEL_SCRATCH_ELEMENT_HPP
#define QUORVEL_SCRATCH_ELEMENT_HPP

#include <Python.h>

#include <cstdint>

namespace qv {

enum class Elem : std::uint8_t { f64, i32, u8 };

enum class Fill : std::uint8_t { none, zeros };   // np.empty or np.zeros

struct ElemInfo {
    const char *name;       // NumPy's name, as used in messages
    char kind;              // 'f' float, 'i' signed, 'u' unsigned
    Py_ssize_t size;        // bytes per element
};

constexpr ElemInfo elem_info(Elem e)
{
    switch (e) {
    case Elem::f64: return {"float64", 'f', 8};
    case Elem::i32: return {"int32", 'i', 4};
    case Elem::u8: return {"uint8", 'u', 1};
    }
    return {"?", '?', 0};
}

}  // namespace qv

#endif
