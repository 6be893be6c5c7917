// knn_index bindings: the Python object of an index.
#pragma once

#include <Python.h>

#include "_core.hpp"

namespace knn {

struct IndexObject {
    PyObject_HEAD
    Core *core;
};

extern PyTypeObject *index_type;

// _Index(dim, M=16, ef_construction=200, metric=0, seed=0, search_cache=4096)
PyObject *index_new(PyTypeObject *type, PyObject *args, PyObject *kwds);

}  // namespace knn
