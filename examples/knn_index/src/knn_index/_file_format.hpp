// knn_index file format: an index as bytes, and back.  It speaks Core: the
// bindings wrap what it loads in a Python object of their own.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "_core.hpp"

namespace knn {

constexpr int FILE_VERSION = 1;

// The bytes from which file_size can tell a file's size: the header and
// the checksum of an empty index, the shortest file.
constexpr int HEAD_BYTES = 8 + 4 + 4 + 10 * 8 + 8;

// The file of index c (header, blocks, levels, upper offsets, upper lists,
// checksum) as a new bytes object, with c's gate held alone meanwhile; or
// nullptr with an exception set.  Attached.
PyObject *dump(Core &c);

// The size of the index file that begins with the `size` bytes at data (at
// least HEAD_BYTES of them), as its header says, into *total; or -1 with
// ValueError as load's if they are not a header this build reads.
int file_size(const unsigned char *data, size_t size, uint64_t *total);

// The index in the `size` bytes of a file at data, which no other thread
// sees yet; or nullptr with ValueError naming what is wrong with the data
// (MemoryError if memory runs out).
std::unique_ptr<Core> load(const unsigned char *data, size_t size);

}  // namespace knn
