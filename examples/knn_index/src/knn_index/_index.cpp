// knn_index._index -- an incremental graph index (levels of navigable
// small-world graphs) whose per-operation state lives in quorvel.scratch
// records.  This file holds the bindings alone: the Python type, its
// methods and the module's functions, which check what Python hands them
// and call the rooms below.
//
// The files form layers, and every include goes from a higher layer to a
// lower one, never within a layer, back or across a cycle.  From the bottom:
//   1. _params: the parameters of an index, their rule and what follows
//      from them; _distance: the distance kernels and the choice among
//      them; _vectors: the bound on a vector's norm that keeps every
//      distance finite; _threads: the CPUs an operation may use, and its
//      threads; _imports: what the module takes from quorvel and NumPy;
//   2. _graph: the graph, and the view of its arrays the work runs on;
//      _buffers: element types, the checks of a buffer, and its one holder;
//      _records: the records the work runs in, and the spares;
//   3. _arrays: the index's arrays, their table and their growth;
//      _search: a search, one copy per instruction set; _load_tree: the
//      tree a load hangs the nodes in;
//   4. _gate: the operations in flight, their counters and the holds that
//      keep them out; _link: an insert, built on its copy of _search;
//   5. _core: an index's state, and the start of an operation; _worker: a
//      thread's share of a job;
//   6. _operations: add and search over a Core, the copies of _worker
//      picked at load; _file_format: a Core as bytes, and back;
//   7. _index.cpp.
#include <Python.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <utility>

#include "_buffers.hpp"
#include "_core.hpp"
#include "_distance.hpp"
#include "_file_format.hpp"
#include "_graph.hpp"
#include "_operations.hpp"
#include "_threads.hpp"
#include "_vectors.hpp"

namespace knn {

namespace {

// The Python object of an index: the core, which it owns.
struct IndexObject {
    PyObject_HEAD
    Core *core;
};

// Null until exec_module creates the type. It has external linkage, unlike the names in the
// unnamed namespace below.
PyTypeObject *index_type;

// The kernels picked at load, for this CPU or as KNN_INDEX_KERNEL asks.
knn::Kernels kernels;

// A 2-D C-contiguous float32 buffer, released at scope end (attached).
struct Matrix {
    Buffer buf;
    int acquire(PyObject *obj, const char *what, int cols)
    {
        if (buf.acquire(obj, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) < 0)
            return -1;
        const Py_buffer &b = buf.view();
        if (!format_is(b.format, FLOAT32) || b.itemsize != 4 || b.ndim != 2 || b.shape[0] < 0 ||
            b.shape[1] != cols || b.len != b.shape[0] * cols * 4) {
            PyErr_Format(PyExc_ValueError, "%s must be a C-contiguous float32 array of shape (n, %d)",
                         what, cols);
            return -1;
        }
        if (reinterpret_cast<uintptr_t>(b.buf) % alignof(float) != 0) {
            PyErr_Format(PyExc_ValueError, "%s must be aligned to their 4-byte elements", what);
            return -1;
        }
        return 0;
    }
    int64_t rows() const { return buf.view().shape[0]; }
    const float *row(int64_t r) const { return buf.at<const float>() + r * buf.view().shape[1]; }
};

// The threads an operation runs on: what it asks for, up to the usable CPUs.
// knn_index.Index checks its arguments first and names the value it was
// given; the checks here (this one, k's and epsilon's) are for callers of
// this type itself, which must not reach the workers with a bad count.
int parse_threads(int threads)
{
    // Returns -1 with an exception set, which callers test in the same expression that assigns the
    // result. A request for 64 threads on 8 usable CPUs gives 8.
    if (threads < 1) {
        PyErr_SetString(PyExc_ValueError, "threads must be at least 1");
        return -1;
    }
    return std::min(threads, usable_cpus());
}

// ---- Python methods -------------------------------------------------------------

// A new object of `type` that owns core; nullptr with an exception set, core
// gone.
PyObject *wrap(PyTypeObject *type, std::unique_ptr<Core> core)
{
    auto *self = reinterpret_cast<IndexObject *>(type->tp_alloc(type, 0));
    if (self == nullptr)
        return nullptr;
    self->core = core.release();
    return reinterpret_cast<PyObject *>(self);
}

// _Index(dim, M=16, ef_construction=200, metric=0, seed=0, search_cache=4096)
PyObject *index_new(PyTypeObject *type, PyObject *args, PyObject *kwds)
{
    static const char *kwlist[] = {"dim", "M", "ef_construction", "metric", "seed",
                                   "search_cache", nullptr};
    int dim, M = 16, efc = 200, metric = L2, search_cache = 4096;
    unsigned long long seed = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "i|iiiKi:_Index", const_cast<char **>(kwlist),
                                     &dim, &M, &efc, &metric, &seed, &search_cache))
        return nullptr;
    char why[80];
    if (params_fault(dim, M, efc, metric, search_cache, why, sizeof why)) {
        PyErr_SetString(PyExc_ValueError, why);
        return nullptr;
    }
    std::unique_ptr<Core> core(new (std::nothrow) Core(
        make_params(dim, M, efc, static_cast<Metric>(metric), seed, search_cache)));
    if (!core)
        return PyErr_NoMemory();
    return wrap(type, std::move(core));
}

void index_dealloc(PyObject *obj)
{
    // An instance of a heap type owns a reference to its type. The type is read before the
    // object's memory is freed and released after, as its tp_free is still needed in between.
    auto *self = reinterpret_cast<IndexObject *>(obj);
    delete self->core;
    PyTypeObject *tp = Py_TYPE(obj);
    tp->tp_free(obj);
    Py_DECREF(tp);
}

// add(vectors, threads) -> id of the first vector added
PyObject *index_add(PyObject *obj, PyObject *args)
{
    Core &c = *reinterpret_cast<IndexObject *>(obj)->core;
    PyObject *vec_obj;
    int threads;
    if (!PyArg_ParseTuple(args, "Oi:add", &vec_obj, &threads))
        return nullptr;
    Matrix vecs;
    if (vecs.acquire(vec_obj, "vectors", c.p.dim) < 0 || (threads = parse_threads(threads)) < 0)
        return nullptr;
    const int64_t n = vecs.rows();
    if (n == 0)
        return PyLong_FromLongLong(__atomic_load_n(&c.count, __ATOMIC_ACQUIRE));
    if (n > std::numeric_limits<int32_t>::max()) {
        PyErr_SetString(PyExc_OverflowError, "the index cannot hold more than 2**31 - 1 nodes");
        return nullptr;
    }
    // Before the levels are drawn: a refused add leaves even the random
    // numbers of the index as they were.
    const bool unit = unit_length(c.p.metric);
    if (const int64_t bad = first_unmeasurable(vecs.row(0), n, c.p.dim, unit); bad >= 0) {
        refuse_row("vectors", bad, vecs.row(bad), c.p.dim, unit);
        return nullptr;
    }
    int64_t first = 0;
    if (add_rows(c, vecs.row(0), n, threads, &first) < 0)
        return nullptr;
    return PyLong_FromLongLong(first);
}

// A result array from numpy.empty, checked before anything is written to
// it; its buffer is released at scope end (attached), before the array.
struct Output {
    quorvel::object obj;
    Buffer buf;
    int make(PyObject *shape, const char *what, const Elem &e, const Py_ssize_t *dims)
    {
        obj = quorvel::object::steal(PyObject_CallMethod(numpy, "empty", "OO", shape, *e.dtype));
        if (!obj || buf.acquire(obj.get(), PyBUF_RECORDS_RO) < 0)
            return -1;
        return check_buffer(buf.view(), what, e, 2, dims);
    }
    template <class T> T *at() const { return buf.at<T>(); }
};

// search(queries, k, ef, threads, epsilon=-1) -> (ids int64, distances float32)
PyObject *index_search(PyObject *obj, PyObject *args)
{
    Core &c = *reinterpret_cast<IndexObject *>(obj)->core;
    PyObject *q_obj;
    int k, ef, threads;
    double epsilon = -1;
    if (!PyArg_ParseTuple(args, "Oiii|d:search", &q_obj, &k, &ef, &threads, &epsilon))
        return nullptr;
    if (!(epsilon >= 0) && epsilon != -1) {
        PyErr_SetString(PyExc_ValueError, "epsilon must be a number >= 0");
        return nullptr;
    }
    Matrix qs;
    if (qs.acquire(q_obj, "queries", c.p.dim) < 0 || (threads = parse_threads(threads)) < 0)
        return nullptr;
    if (k < 1) {
        PyErr_SetString(PyExc_ValueError, "k must be at least 1");
        return nullptr;
    }
    const int64_t nq = qs.rows();
    const bool unit = unit_length(c.p.metric);
    if (const int64_t bad = first_unmeasurable(qs.row(0), nq, c.p.dim, unit); bad >= 0) {
        refuse_row("queries", bad, qs.row(bad), c.p.dim, unit);
        return nullptr;
    }
    quorvel::object shape =
        quorvel::object::steal(Py_BuildValue("(Li)", static_cast<long long>(nq), k));
    if (!shape)
        return nullptr;
    Output ids, dists;
    const Py_ssize_t dims[2] = {static_cast<Py_ssize_t>(nq), k};
    if (ids.make(shape.get(), "ids", INT64, dims) < 0 ||
        dists.make(shape.get(), "distances", FLOAT32, dims) < 0)
        return nullptr;
    const Answer out = {ids.at<int64_t>(), dists.at<float>(), ids.buf.bytes(), dists.buf.bytes()};
    if (search_rows(c, qs.row(0), nq, k, ef, epsilon, threads, out) < 0)
        return nullptr;
    return Py_BuildValue("(OO)", ids.obj.get(), dists.obj.get());
}

Py_ssize_t index_len(PyObject *obj)
{
    const Core &c = *reinterpret_cast<IndexObject *>(obj)->core;
    return static_cast<Py_ssize_t>(__atomic_load_n(&c.count, __ATOMIC_ACQUIRE));
}

// stats() -> dict of counts and sizes
PyObject *index_stats(PyObject *obj, PyObject *)
{
    Core &c = *reinterpret_cast<IndexObject *>(obj)->core;
    // As an operation, so that the arrays are not replaced under it.
    Records none;
    Needs need;
    Operation op(c);
    if (op.begin(need, none) < 0)
        return nullptr;
    const SpareCounts spares = count_spares(c.spares);
    int64_t entry = __atomic_load_n(&c.entry, __ATOMIC_ACQUIRE);
    int64_t given_ids, given_words;
    c.gate.given(&given_ids, &given_words);
    // Bytes of the arrays that the nodes use, beside what has been allocated.
    const int64_t n = __atomic_load_n(&c.count, __ATOMIC_ACQUIRE);
    int64_t used = 0;
    for (int id = 0; id < N_ARRAYS; ++id)
        used += bytes_used(static_cast<ArrayId>(id), n, given_words, c.p.block_words);
    const Py_ssize_t allocated = c.arrays.bytes();
    const int64_t capacity = c.arrays.node_cap;
    op.end();
    return Py_BuildValue(
        "{s:L,s:L,s:L,s:i,s:L,s:L,s:n,s:L,s:L,s:L,s:L,s:n,s:n,s:i,s:i,s:i,s:s}",
        "count", static_cast<long long>(n), "reserved", static_cast<long long>(given_ids),
        "capacity", static_cast<long long>(capacity),
        "max_level", entry == NO_ENTRY ? -1 : static_cast<int>(entry >> 32),
        "entry", entry == NO_ENTRY ? -1LL : static_cast<long long>(entry & 0xffffffff),
        "index_bytes", static_cast<long long>(used), "allocated_bytes", allocated,
        "insert_cache_hits", spares.hits[0], "insert_cache_misses", spares.misses[0],
        "search_cache_hits", spares.hits[1], "search_cache_misses", spares.misses[1],
        "insert_record_bytes", spares.largest[0], "search_record_bytes", spares.largest[1],
        "insert_records", spares.spare[0], "search_records", spares.spare[1],
        "records_made", spares.made, "kernel", kernels.name);
}

// levels() -> int8 array of each node's level
PyObject *index_levels(PyObject *obj, PyObject *)
{
    Core &c = *reinterpret_cast<IndexObject *>(obj)->core;
    Exclusive alone(c.gate);
    const int64_t n = __atomic_load_n(&c.count, __ATOMIC_ACQUIRE);
    return PyBytes_FromStringAndSize(c.arrays[LEVELS].obj ? c.arrays[LEVELS].at<char>() : "", n);
}

// links(level) -> bytes of n rows of (count, max ids) int32, -1 past the count
PyObject *index_links(PyObject *obj, PyObject *args)
{
    Core &c = *reinterpret_cast<IndexObject *>(obj)->core;
    int level;
    if (!PyArg_ParseTuple(args, "i:links", &level))
        return nullptr;
    if (level < 0 || level >= MAXLVL) {
        PyErr_SetString(PyExc_ValueError, "no such level");
        return nullptr;
    }
    Exclusive alone(c.gate);
    const Graph g = c.graph();
    const int64_t n = __atomic_load_n(&c.count, __ATOMIC_ACQUIRE);
    const int width = 1 + g.max_links(level);
    PyObject *out = PyBytes_FromStringAndSize(nullptr, n * width * 4);
    if (out != nullptr) {
        auto *dst = reinterpret_cast<int32_t *>(PyBytes_AS_STRING(out));
        for (int64_t v = 0; v < n; ++v, dst += width) {
            std::fill(dst, dst + width, -1);
            dst[0] = 0;
            if (g.levels[v] < level)
                continue;
            const int cnt = g.decode(static_cast<int32_t>(v), level, dst + 1);
            dst[0] = cnt;
        }
    }
    return out;
}

// records() -> (insert records, search records): the spare records,
// which no operation is using; for inspection.
PyObject *index_records(PyObject *obj, PyObject *)
{
    Core &c = *reinterpret_cast<IndexObject *>(obj)->core;
    PyObject *lists[2] = {nullptr, nullptr};
    Records copies[2];
    copy_spares(c.spares, copies);
    for (int k = 0; k < 2; ++k) {
        lists[k] = PyList_New(static_cast<Py_ssize_t>(copies[k].size()));
        for (size_t j = 0; lists[k] != nullptr && j < copies[k].size(); ++j)
            PyList_SET_ITEM(lists[k], static_cast<Py_ssize_t>(j), copies[k][j].detach());
    }
    if (lists[0] == nullptr || lists[1] == nullptr) {
        Py_XDECREF(lists[0]);
        Py_XDECREF(lists[1]);
        return nullptr;
    }
    return Py_BuildValue("(NN)", lists[0], lists[1]);
}

// dump() -> bytes: header, blocks, levels, upper offsets, upper lists, checksum
PyObject *index_dump(PyObject *obj, PyObject *)
{
    return dump(*reinterpret_cast<IndexObject *>(obj)->core);
}

// ---- module-level functions --------------------------------------------------------

// The columns of obj, a 2-D array for a module function that takes rows of
// any length; or -1 with ValueError naming `what`.
int columns_of(PyObject *obj, const char *what)
{
    Buffer probe;
    if (probe.acquire(obj, PyBUF_ND) < 0)
        return -1;
    const Py_buffer &b = probe.view();
    const bool matrix = b.ndim == 2 && b.shape[1] <= std::numeric_limits<int>::max();
    const int dim = matrix ? static_cast<int>(b.shape[1]) : -1;
    probe.release();
    if (!matrix)
        PyErr_Format(PyExc_ValueError, "%s must be a 2-D array of at most 2**31 - 1 columns", what);
    return dim;
}

// file_size(head) -> the size of the index file that begins with these
// bytes (at least HEAD_BYTES of them), as its header says; ValueError as
// load's if they are not a header this build reads.
PyObject *mod_file_size(PyObject *, PyObject *arg)
{
    Buffer in;
    if (in.acquire(arg, PyBUF_SIMPLE) < 0)
        return nullptr;
    uint64_t total = 0;
    const int rc = file_size(in.at<const unsigned char>(), static_cast<size_t>(in.bytes()), &total);
    in.release();
    return rc < 0 ? nullptr : PyLong_FromUnsignedLongLong(total);
}

// load(bytes) -> _Index; ValueError naming what is wrong with the data.
PyObject *mod_load(PyObject *, PyObject *arg)
{
    Buffer in;
    if (in.acquire(arg, PyBUF_SIMPLE) < 0)
        return nullptr;
    std::unique_ptr<Core> core =
        load(in.at<const unsigned char>(), static_cast<size_t>(in.bytes()));
    return core ? wrap(index_type, std::move(core)) : nullptr;
}

// distance(a, b, metric, kernel) -> float: one kernel on two float32 rows
PyObject *mod_distance(PyObject *, PyObject *args)
{
    PyObject *a_obj, *b_obj;
    int metric;
    const char *name;
    if (!PyArg_ParseTuple(args, "OOis:distance", &a_obj, &b_obj, &metric, &name))
        return nullptr;
    knn::Kernels all[3];
    const int count = knn::available_kernels(all);
    const knn::Kernels *k = nullptr;
    for (int j = 0; j < count; ++j)
        if (std::strcmp(all[j].name, name) == 0)
            k = &all[j];
    if (k == nullptr) {
        PyErr_Format(PyExc_ValueError, "kernel %s is not available on this CPU", name);
        return nullptr;
    }
    Matrix a, b;
    const int dim = columns_of(a_obj, "a");
    if (dim < 0 || a.acquire(a_obj, "a", dim) < 0 || b.acquire(b_obj, "b", dim) < 0)
        return nullptr;
    // The first rows are measured: there must be one on each side.
    if (a.rows() == 0 || b.rows() == 0) {
        PyErr_SetString(PyExc_ValueError, "a and b must each hold at least one row");
        return nullptr;
    }
    const distance_fn fn = by_inner_product(static_cast<Metric>(metric)) ? k->ip : k->l2;
    const float d = fn(a.row(0), b.row(0), dim);
    return PyFloat_FromDouble(d);
}

// squared_norms(rows) -> bytes of one float64 per row: what add and search
// compare with MAX_SQUARED_NORM, for callers that name a bad row their way.
PyObject *mod_squared_norms(PyObject *, PyObject *arg)
{
    Matrix rows;
    const int dim = columns_of(arg, "rows");
    if (dim < 0 || rows.acquire(arg, "rows", dim) < 0)
        return nullptr;
    PyObject *out = PyBytes_FromStringAndSize(nullptr, rows.rows() * 8);
    if (out != nullptr) {
        auto *norms = reinterpret_cast<double *>(PyBytes_AS_STRING(out));
        for (int64_t r = 0; r < rows.rows(); ++r)
            norms[r] = squared_norm(rows.row(r), dim);
    }
    return out;
}

// Names keep the order of available_kernels. If one cannot be created, releasing the tuple also
// releases the names already stored, since PyTuple_SET_ITEM took them over.
PyObject *mod_kernels(PyObject *, PyObject *)
{
    knn::Kernels all[3];
    const int count = knn::available_kernels(all);
    PyObject *out = PyTuple_New(count);
    if (out == nullptr)
        return nullptr;
    for (int j = 0; j < count; ++j) {
        PyObject *s = PyUnicode_FromString(all[j].name);
        if (s == nullptr) {
            Py_DECREF(out);
            return nullptr;
        }
        PyTuple_SET_ITEM(out, j, s);
    }
    return out;
}

PyMethodDef index_methods[] = {
    {"add", index_add, METH_VARARGS,
     "add(vectors, threads) -> first id\n\nInserts the rows of a C-contiguous float32 array on "
     "`threads` threads (at most the usable CPUs); they get consecutive ids."},
    {"search", index_search, METH_VARARGS,
     "search(queries, k, ef, threads, epsilon=-1) -> (ids, distances)\n\nThe k nearest nodes of "
     "each row, nearest first, by a search of breadth max(ef, k), or with the epsilon bound in a "
     "pool of max(ef, k) when epsilon >= 0, on `threads` threads (at most the usable CPUs); -1 "
     "and inf past the nodes found."},
    {"stats", index_stats, METH_NOARGS, "stats() -> dict of counts, sizes and cache counters"},
    {"levels", index_levels, METH_NOARGS, "levels() -> bytes, each node's level (int8)"},
    {"links", index_links, METH_VARARGS,
     "links(level) -> bytes: per node, int32 count then the ids (-1 padded)"},
    {"dump", index_dump, METH_NOARGS, "dump() -> bytes of the index file"},
    {"records", index_records, METH_NOARGS,
     "records() -> (insert records, search records) now spare, not in use"},
    {nullptr, nullptr, 0, nullptr},
};

// The closure pointer is not an address but a small number that selects the field. The numbers
// must agree with index_getset; 4 falls to the default, so a further attribute needs a case of its
// own.
PyObject *index_get_param(PyObject *obj, void *which)
{
    const Params &p = reinterpret_cast<IndexObject *>(obj)->core->p;
    switch (reinterpret_cast<intptr_t>(which)) {
    case 0: return PyLong_FromLong(p.dim);
    case 1: return PyLong_FromLong(p.M);
    case 2: return PyLong_FromLong(p.ef_construction);
    case 3: return PyLong_FromLong(p.metric);
    default: return PyLong_FromLong(p.search_cache);
    }
}

PyGetSetDef index_getset[] = {
    {"dim", index_get_param, nullptr, "dimension", reinterpret_cast<void *>(0)},
    {"M", index_get_param, nullptr, "neighbours per node above level 0 (2M on level 0)",
     reinterpret_cast<void *>(1)},
    {"ef_construction", index_get_param, nullptr, "search breadth of an insert",
     reinterpret_cast<void *>(2)},
    {"metric", index_get_param, nullptr, "0: squared L2, 1: inner product, 2: cosine (unit vectors, inner product)",
     reinterpret_cast<void *>(3)},
    {"search_cache", index_get_param, nullptr, "distance-cache length of a search record",
     reinterpret_cast<void *>(4)},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot index_slots[] = {
    {Py_tp_new, reinterpret_cast<void *>(index_new)},
    {Py_tp_dealloc, reinterpret_cast<void *>(index_dealloc)},
    {Py_tp_methods, index_methods},
    {Py_tp_getset, index_getset},
    {Py_sq_length, reinterpret_cast<void *>(index_len)},
    {Py_tp_doc, const_cast<char *>("_Index(dim, M=16, ef_construction=200, metric=0, seed=0, "
                                   "search_cache=4096): the graph index, in C++")},
    {0, nullptr},
};

// Without Py_TPFLAGS_BASETYPE the type cannot be subclassed from Python, and as an immutable type
// its attributes cannot be reassigned.
PyType_Spec index_spec = {
    .name = "knn_index._index._Index",
    .basicsize = sizeof(IndexObject),
    .itemsize = 0,
    .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
    .slots = index_slots,
};

PyMethodDef module_methods[] = {
    {"load", mod_load, METH_O, "load(data) -> _Index from the bytes of an index file"},
    {"file_size", mod_file_size, METH_O,
     "file_size(head) -> the size of the index file that begins with these HEAD_BYTES bytes, "
     "as its header says"},
    {"distance", mod_distance, METH_VARARGS,
     "distance(a, b, metric, kernel) -> float: first rows of two (1, dim) float32 arrays"},
    {"kernels", mod_kernels, METH_NOARGS, "kernels() -> names of the kernels this CPU runs"},
    {"squared_norms", mod_squared_norms, METH_O,
     "squared_norms(rows) -> bytes of float64: each row's squared norm, summed in double"},
    {nullptr, nullptr, 0, nullptr},
};

int exec_module(PyObject *m)
{
    if (!api.ready()) {
        if (import_dependencies() < 0)
            return -1;
        kernels = knn::pick_kernels(std::getenv("KNN_INDEX_KERNEL"));
        pick_workers(kernels.name);
        index_type = reinterpret_cast<PyTypeObject *>(PyType_FromModuleAndSpec(m, &index_spec, nullptr));
        if (index_type == nullptr)
            return -1;
    }
    if (PyModule_AddObjectRef(m, "_Index", reinterpret_cast<PyObject *>(index_type)) < 0)
        return -1;
    if (PyModule_AddStringConstant(m, "KERNEL", kernels.name) < 0 ||
        PyModule_AddIntConstant(m, "MAXLVL", MAXLVL) < 0 ||
        PyModule_AddIntConstant(m, "MAX_M", MAX_M) < 0 ||
        PyModule_AddIntConstant(m, "FILE_VERSION", FILE_VERSION) < 0 ||
        PyModule_AddIntConstant(m, "HEAD_BYTES", HEAD_BYTES) < 0 ||
        PyModule_Add(m, "MAX_SQUARED_NORM", PyFloat_FromDouble(MAX_SQUARED_NORM)) < 0)
        return -1;
    return 0;
}

// Sharing static state between interpreters is ruled out by the second slot. The third keeps a
// free-threaded Python from turning the GIL on at import, so state shared by methods has to rely
// on its mutexes, the gate and atomics.
PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void *>(exec_module)},
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
    {0, nullptr},
};

// m_size is 0 because the module's state is in statics rather than in the module object.
PyModuleDef module_def = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "knn_index._index",
    .m_doc = "An incremental graph index over quorvel.scratch records.",
    .m_size = 0,
    .m_methods = module_methods,
    .m_slots = module_slots,
    .m_traverse = nullptr,
    .m_clear = nullptr,
    .m_free = nullptr,
};


}  // namespace

}  // namespace knn

// Multi-phase initialisation: only the definition is returned here, and the import machinery later
// creates the module and runs exec_module. The part of the name after PyInit_ must match the
// module's last name component.
PyMODINIT_FUNC PyInit__index(void) { return PyModuleDef_Init(&knn::module_def); }
