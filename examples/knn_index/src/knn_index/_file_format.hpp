// knn_index file format: an index as bytes, and back.
#pragma once

#include <Python.h>

namespace knn {

constexpr int FILE_VERSION = 1;

// dump() -> bytes: header, blocks, levels, upper offsets, upper lists, checksum
PyObject *index_dump(PyObject *obj, PyObject *);

// The bytes from which file_size can tell a file's size: the header and
// the checksum of an empty index, the shortest file.
constexpr int HEAD_BYTES = 8 + 4 + 4 + 10 * 8 + 8;

// file_size(head) -> the size of the file the header says; ValueError as
// load's for one this build does not read.
PyObject *index_file_size(PyObject *, PyObject *arg);

// load(bytes) -> _Index; ValueError naming what is wrong with the data.
PyObject *index_load(PyObject *, PyObject *arg);

}  // namespace knn
