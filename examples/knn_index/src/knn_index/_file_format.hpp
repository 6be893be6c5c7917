// knn_index file format: an index as bytes, and back.
#pragma once

#include <Python.h>

namespace knn {

constexpr int FILE_VERSION = 1;

// dump() -> bytes: header, blocks, levels, upper offsets, upper lists, checksum
PyObject *index_dump(PyObject *obj, PyObject *);

// load(bytes) -> _Index; ValueError naming what is wrong with the data.
PyObject *index_load(PyObject *, PyObject *arg);

}  // namespace knn
