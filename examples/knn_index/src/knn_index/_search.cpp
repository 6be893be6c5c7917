// knn_index._search -- best-first search over a k-nearest-neighbour graph,
// with all per-query working state kept in a quorvel.scratch record.
//
// Each worker thread owns one _Scratch record and passes it with every call;
// a record is never used by two threads at once, so nothing here locks.  The
// graph (vectors and adjacency) is only read and is shared by all threads.
//
// A query runs in two stages.  A greedy walk from the entry point moves to
// the nearest neighbour while that is nearer to the query; a best-first
// search of breadth ef then starts where the walk stopped.  What each stage
// takes from the record:
//
//   cache_dist, cache_gen, cur_cache_gen   distances to the query, kept for
//     the whole query so that the second stage reuses what the walk
//     computed; cache_hits and cache_misses count the lookups.  A new
//     generation per query stands for clearing the cache.
//   visit_gen, cur_visit_gen   which nodes the search has reached; a new
//     generation per query stands for clearing the stamps.
//   cand_d, cand_i   the frontier, a min-heap; a node enters it at most once
//     per query, so node-count long is always enough.
//   pool_d, pool_i, pool_n   the ef nearest nodes found so far, a max-heap.
//   sel_d, sel_i   the pool in ascending order when the search ends.
//
// Per-thread records are grown with ensure_n told to skip the distance
// cache: the cache keeps the length the record was made with and so covers
// the node ids below that length, which bounds each thread's cache memory
// whatever the size of the graph.  Ids above it are computed every time.
#include <quorvel/scratch.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

namespace {

// Filled once when the module is executed and only read afterwards.  The
// module refuses subinterpreters, so one copy serves the process.
qv_scratch_api api;

// ---- input arrays ----------------------------------------------------------

// A 2-D, C-contiguous buffer of float64 or int32 elements, released when it
// goes out of scope.  Must be destroyed with the thread attached.
class Matrix {
public:
    Matrix() = default;
    Matrix(const Matrix &) = delete;
    Matrix &operator=(const Matrix &) = delete;
    ~Matrix()
    {
        if (held_)
            PyBuffer_Release(&buf_);
    }

    // 0, or -1 with ValueError naming `what`.
    int acquire(PyObject *obj, const char *what, bool is_float, bool writable)
    {
        int flags = PyBUF_C_CONTIGUOUS | PyBUF_FORMAT | (writable ? PyBUF_WRITABLE : 0);
        if (PyObject_GetBuffer(obj, &buf_, flags) < 0)
            return -1;
        held_ = true;
        // int32 is 'i' where int is 32 bits, 'l' where long is.
        const char *f = buf_.format;
        if (*f == '@' || *f == '=')
            ++f;
        bool kind_ok = is_float ? (f[0] == 'd' && f[1] == '\0' && buf_.itemsize == 8)
                                : ((f[0] == 'i' || f[0] == 'l') && f[1] == '\0' &&
                                   buf_.itemsize == 4);
        if (!kind_ok || buf_.ndim != 2) {
            PyErr_Format(PyExc_ValueError, "%s must be a 2-D %s array", what,
                         is_float ? "float64" : "int32");
            return -1;
        }
        return 0;
    }

    Py_ssize_t rows() const { return buf_.shape[0]; }
    Py_ssize_t cols() const { return buf_.shape[1]; }
    template <class T> T *at() const { return static_cast<T *>(buf_.buf); }

private:
    Py_buffer buf_{};
    bool held_ = false;
};

// ---- the search --------------------------------------------------------------

template <class T> T *elements(const qv_view &v) { return reinterpret_cast<T *>(v.data); }

// The next stamp of a generation counter.  Stamps left from earlier
// generations stay in the array; only when the counter would overflow is the
// array cleared, so that no old stamp can equal a new one.  Grown tails and
// a new record hold 0, and the counter never returns 0.
int32_t next_generation(int32_t &counter, const qv_view &stamps)
{
    if (counter < 0 || counter == std::numeric_limits<int32_t>::max()) {
        std::memset(stamps.data, 0, static_cast<size_t>(qv_view_len(&stamps)) * sizeof(int32_t));
        counter = 0;
    }
    return ++counter;
}

// Heap order on (distance, id) pairs: a total order, so that ties between
// equal distances are broken the same way on every run and every thread.
bool nearer(double a, int32_t ai, double b, int32_t bi) { return a < b || (a == b && ai < bi); }
bool farther(double a, int32_t ai, double b, int32_t bi) { return nearer(b, bi, a, ai); }

// Binary heaps over two parallel arrays; `first(a, b)` says that a belongs
// nearer the root than b.
template <class Size, class First>
void heap_push(double *d, int32_t *id, Size &size, double dv, int32_t iv, First first)
{
    Size k = size++;
    while (k > 0) {
        Size parent = (k - 1) / 2;
        if (!first(dv, iv, d[parent], id[parent]))
            break;
        d[k] = d[parent];
        id[k] = id[parent];
        k = parent;
    }
    d[k] = dv;
    id[k] = iv;
}

template <class Size, class First>
void heap_pop(double *d, int32_t *id, Size &size, First first)
{
    Size last = --size;
    if (last == 0)
        return;
    double dv = d[last];
    int32_t iv = id[last];
    Size k = 0;
    for (;;) {
        Size c = 2 * k + 1;
        if (c >= size)
            break;
        if (c + 1 < size && first(d[c + 1], id[c + 1], d[c], id[c]))
            ++c;
        if (!first(d[c], id[c], dv, iv))
            break;
        d[k] = d[c];
        id[k] = id[c];
        k = c;
    }
    d[k] = dv;
    id[k] = iv;
}

double squared_l2(const double *a, const double *b, Py_ssize_t dim)
{
    // Four sums in a fixed order: faster than one, and the result does not
    // depend on which thread or call computes it.
    double s0 = 0, s1 = 0, s2 = 0, s3 = 0;
    Py_ssize_t j = 0;
    for (; j + 4 <= dim; j += 4) {
        double t0 = a[j] - b[j], t1 = a[j + 1] - b[j + 1];
        double t2 = a[j + 2] - b[j + 2], t3 = a[j + 3] - b[j + 3];
        s0 += t0 * t0;
        s1 += t1 * t1;
        s2 += t2 * t2;
        s3 += t3 * t3;
    }
    for (; j < dim; ++j) {
        double t = a[j] - b[j];
        s0 += t * t;
    }
    return (s0 + s1) + (s2 + s3);
}

struct Graph {
    const double *data;
    const int32_t *adjacency;   // n rows of `degree` ids; -1 marks an empty slot
    Py_ssize_t n, dim, degree;
    int32_t entry;

    bool valid() const
    {
        for (Py_ssize_t j = 0, total = n * degree; j < total; ++j)
            if (adjacency[j] < -1 || adjacency[j] >= n)
                return false;
        return true;
    }
};

// One thread's search, over its own record.  Runs detached from the
// interpreter: it touches nothing but plain memory.
class Searcher {
public:
    Searcher(const Graph &g, qv_scratch *rec) : g_(g), rec_(rec)
    {
        cache_len_ = qv_view_len(&rec->cache_gen);
        if (qv_view_len(&rec->cache_dist) < cache_len_)
            cache_len_ = qv_view_len(&rec->cache_dist);
    }

    ~Searcher()
    {
        rec_->cache_hits += hits_;
        rec_->cache_misses += misses_;
    }

    void query(const double *q, int k, int ef, int32_t *out_i, double *out_d)
    {
        q_ = q;
        // One cache generation for the whole query: the walk's distances
        // are still valid for the search that follows it.
        cache_stamp_ = next_generation(rec_->cur_cache_gen, rec_->cache_gen);

        int32_t at = g_.entry;
        double at_d = distance(at);
        for (;;) {
            int32_t best = at;
            double best_d = at_d;
            const int32_t *row = g_.adjacency + at * g_.degree;
            for (Py_ssize_t j = 0; j < g_.degree; ++j) {
                if (row[j] < 0)
                    continue;
                double d = distance(row[j]);
                if (nearer(d, row[j], best_d, best)) {
                    best = row[j];
                    best_d = d;
                }
            }
            if (best == at)
                break;
            at = best;
            at_d = best_d;
        }

        auto *visit = elements<int32_t>(rec_->visit_gen);
        auto *cand_d = elements<double>(rec_->cand_d);
        auto *cand_i = elements<int32_t>(rec_->cand_i);
        auto *pool_d = elements<double>(rec_->pool_d);
        auto *pool_i = elements<int32_t>(rec_->pool_i);
        int32_t &pool_n = rec_->pool_n;
        const int32_t stamp = next_generation(rec_->cur_visit_gen, rec_->visit_gen);

        Py_ssize_t cand_n = 0;
        pool_n = 0;
        visit[at] = stamp;
        heap_push(cand_d, cand_i, cand_n, at_d, at, nearer);
        heap_push(pool_d, pool_i, pool_n, at_d, at, farther);
        while (cand_n > 0) {
            const int32_t c = cand_i[0];
            // Nothing reachable from here can enter a full pool.
            if (pool_n == ef && farther(cand_d[0], c, pool_d[0], pool_i[0]))
                break;
            heap_pop(cand_d, cand_i, cand_n, nearer);
            const int32_t *row = g_.adjacency + c * g_.degree;
            for (Py_ssize_t j = 0; j < g_.degree; ++j) {
                const int32_t v = row[j];
                if (v < 0 || visit[v] == stamp)
                    continue;
                visit[v] = stamp;
                const double d = distance(v);
                if (pool_n == ef) {
                    if (!nearer(d, v, pool_d[0], pool_i[0]))
                        continue;
                    heap_pop(pool_d, pool_i, pool_n, farther);
                }
                heap_push(cand_d, cand_i, cand_n, d, v, nearer);
                heap_push(pool_d, pool_i, pool_n, d, v, farther);
            }
        }

        // Emptying the max-heap yields the pool farthest first.
        auto *sel_d = elements<double>(rec_->sel_d);
        auto *sel_i = elements<int32_t>(rec_->sel_i);
        const int32_t found = pool_n;
        for (int32_t r = found; r-- > 0;) {
            sel_d[r] = pool_d[0];
            sel_i[r] = pool_i[0];
            heap_pop(pool_d, pool_i, pool_n, farther);
        }
        for (int j = 0; j < k; ++j) {
            out_i[j] = j < found ? sel_i[j] : -1;
            out_d[j] = j < found ? sel_d[j] : std::numeric_limits<double>::infinity();
        }
    }

private:
    double distance(int32_t v)
    {
        if (v >= cache_len_)
            return squared_l2(q_, g_.data + v * g_.dim, g_.dim);
        auto *gen = elements<int32_t>(rec_->cache_gen);
        auto *dist = elements<double>(rec_->cache_dist);
        if (gen[v] == cache_stamp_) {
            ++hits_;
            return dist[v];
        }
        ++misses_;
        gen[v] = cache_stamp_;
        return dist[v] = squared_l2(q_, g_.data + v * g_.dim, g_.dim);
    }

    const Graph &g_;
    qv_scratch *rec_;
    Py_ssize_t cache_len_;
    const double *q_ = nullptr;
    int32_t cache_stamp_ = 0;
    int64_t hits_ = 0, misses_ = 0;
};

// ---- Python entry points -------------------------------------------------------

PyObject *search(PyObject *, PyObject *args)
{
    PyObject *rec_obj, *data_obj, *adj_obj, *queries_obj, *ids_obj, *dists_obj;
    int entry, k, ef;
    if (!PyArg_ParseTuple(args, "O!OOiOiiOO:search", api.type, &rec_obj, &data_obj, &adj_obj,
                          &entry, &queries_obj, &k, &ef, &ids_obj, &dists_obj))
        return nullptr;
    auto *rec = reinterpret_cast<qv_scratch *>(rec_obj);

    Matrix data, adjacency, queries, ids, dists;
    if (data.acquire(data_obj, "data", true, false) < 0 ||
        adjacency.acquire(adj_obj, "adjacency", false, false) < 0 ||
        queries.acquire(queries_obj, "queries", true, false) < 0 ||
        ids.acquire(ids_obj, "ids", false, true) < 0 ||
        dists.acquire(dists_obj, "dists", true, true) < 0)
        return nullptr;
    const Py_ssize_t n = data.rows();
    if (n < 1 || n > std::numeric_limits<int32_t>::max() || adjacency.rows() != n ||
        queries.cols() != data.cols() || ids.rows() != queries.rows() || ids.cols() != k ||
        dists.rows() != queries.rows() || dists.cols() != k) {
        PyErr_SetString(PyExc_ValueError, "array shapes do not fit together");
        return nullptr;
    }
    if (k < 1 || ef < k) {
        PyErr_SetString(PyExc_ValueError, "need 1 <= k <= ef");
        return nullptr;
    }
    if (entry < 0 || entry >= n) {
        PyErr_SetString(PyExc_ValueError, "entry point out of range");
        return nullptr;
    }
    // The pool never holds more than every node: a wider breadth would only
    // make the search buffers longer.
    if (ef > n)
        ef = static_cast<int>(n);

    // Growth needs the interpreter, so it happens here, attached, before the
    // queries; every growth call is followed by the test for an exception.
    qv_ensure_n_opts skip_cache = {1, 0};
    rec->methods->ensure_n(rec, static_cast<int32_t>(n), &skip_cache);
    if (PyErr_Occurred())
        return nullptr;
    rec->methods->ensure_ef(rec, ef);
    if (PyErr_Occurred())
        return nullptr;
    if (qv_view_len(&rec->visit_gen) < n || qv_view_len(&rec->cand_d) < n ||
        qv_view_len(&rec->cand_i) < n || qv_view_len(&rec->pool_d) < ef ||
        qv_view_len(&rec->pool_i) < ef || qv_view_len(&rec->sel_d) < ef ||
        qv_view_len(&rec->sel_i) < ef) {
        PyErr_SetString(PyExc_SystemError, "record shorter than its growth promised");
        return nullptr;
    }

    const Graph graph = {data.at<double>(), adjacency.at<int32_t>(), n, data.cols(),
                         adjacency.cols(), entry};
    bool valid;
    Py_BEGIN_ALLOW_THREADS
    valid = graph.valid();
    if (valid) {
        Searcher searcher(graph, rec);
        for (Py_ssize_t r = 0; r < queries.rows(); ++r)
            searcher.query(queries.at<double>() + r * graph.dim, k, ef,
                           ids.at<int32_t>() + r * k, dists.at<double>() + r * k);
    }
    Py_END_ALLOW_THREADS
    if (!valid) {
        PyErr_SetString(PyExc_ValueError, "adjacency holds a node id out of range");
        return nullptr;
    }
    Py_RETURN_NONE;
}

PyObject *cache_counters(PyObject *, PyObject *obj)
{
    if (!PyObject_TypeCheck(obj, api.type)) {
        PyErr_SetString(PyExc_TypeError, "expected a _Scratch record");
        return nullptr;
    }
    auto *rec = reinterpret_cast<qv_scratch *>(obj);
    return Py_BuildValue("LL", static_cast<long long>(rec->cache_hits),
                         static_cast<long long>(rec->cache_misses));
}

PyMethodDef methods[] = {
    {"search", search, METH_VARARGS,
     "search(record, data, adjacency, entry, queries, k, ef, ids, dists)\n\n"
     "The k nearest nodes of each query row into ids and dists (squared\n"
     "distances, ascending), by a search of breadth ef.  Grows the record to\n"
     "the node count (leaving its distance cache alone) and to ef first."},
    {"cache_counters", cache_counters, METH_O,
     "cache_counters(record) -> (cache_hits, cache_misses)"},
    {nullptr, nullptr, 0, nullptr},
};

int exec_module(PyObject *)
{
    if (api.type != nullptr)
        return 0;
    return qv_scratch_import(&api);
}

PyModuleDef_Slot slots[] = {
    {Py_mod_exec, reinterpret_cast<void *>(exec_module)},
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
    {0, nullptr},
};

PyModuleDef module_def = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "knn_index._search",
    .m_doc = "Graph search over quorvel.scratch records.",
    .m_size = 0,
    .m_methods = methods,
    .m_slots = slots,
    .m_traverse = nullptr,
    .m_clear = nullptr,
    .m_free = nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit__search(void) { return PyModuleDef_Init(&module_def); }
