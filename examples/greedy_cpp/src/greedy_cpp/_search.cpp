// Greedy (best-first) search over a graph, in C++, with all of a search's
// working state in a quorvel.scratch record:
//   visit_gen / cur_visit_gen   the nodes reached, one generation per query
//   cand_d / cand_i             the frontier, a min-heap (one entry per node at most)
//   pool_d / pool_i / pool_n    the ef nearest so far, a max-heap
// The arrays come checked from __init__.py; this file trusts them.
#define PY_SSIZE_T_CLEAN
#include <quorvel/scratch.hpp>

#include <cstdint>
#include <limits>

namespace {

quorvel::scratch_api api;

// (distance, id) in one total order, so that ties break the same way in
// every language and on every thread.
bool before(double a, std::int32_t ai, double b, std::int32_t bi)
{
    return a < b || (a == b && ai < bi);
}

// A binary heap over two parallel fields of the record: the root is the
// least in the order for the frontier (Max false), the greatest for the
// pool (Max true).
template <bool Max>
class heap {
public:
    heap(quorvel::field<double> d, quorvel::field<std::int32_t> id, std::int32_t &n)
        : d_(d), id_(id), n_(n) {}

    std::int32_t size() const { return n_; }
    double top_d() const { return d_[0]; }
    std::int32_t top_id() const { return id_[0]; }

    void push(double dv, std::int32_t iv)
    {
        std::int32_t k = n_++;
        while (k > 0) {
            const std::int32_t parent = (k - 1) / 2;
            if (!above(dv, iv, d_[parent], id_[parent]))
                break;
            put(k, d_[parent], id_[parent]);
            k = parent;
        }
        put(k, dv, iv);
    }

    void pop()
    {
        const std::int32_t size = --n_;
        const double dv = d_[size];
        const std::int32_t iv = id_[size];
        std::int32_t k = 0;
        for (;;) {
            std::int32_t child = 2 * k + 1;
            if (child >= size)
                break;
            if (child + 1 < size && above(d_[child + 1], id_[child + 1], d_[child], id_[child]))
                ++child;
            if (!above(d_[child], id_[child], dv, iv))
                break;
            put(k, d_[child], id_[child]);
            k = child;
        }
        put(k, dv, iv);
    }

private:
    static bool above(double a, std::int32_t ai, double b, std::int32_t bi)
    {
        return Max ? before(b, bi, a, ai) : before(a, ai, b, bi);
    }
    void put(std::int32_t k, double dv, std::int32_t iv)
    {
        d_[k] = dv;
        id_[k] = iv;
    }

    quorvel::field<double> d_;
    quorvel::field<std::int32_t> id_;
    std::int32_t &n_;
};

struct graph {
    const double *vectors;
    Py_ssize_t dim;
    const std::int32_t *indptr, *indices;

    double distance(const double *q, std::int32_t v) const
    {
        const double *x = vectors + v * dim;
        double s = 0;
        for (Py_ssize_t j = 0; j < dim; ++j)
            s += (q[j] - x[j]) * (q[j] - x[j]);
        return s;
    }
};

// One query: its k nearest found, ascending, into out_i/out_d.  Makes no
// Python call, so it runs detached.
void search_one(qv_scratch &rec, const graph &g, const double *q, std::int32_t entry, int ef,
                int k, std::int32_t *out_i, double *out_d)
{
    quorvel::field<std::int32_t> seen = quorvel::visit_gen(rec);
    // Bump before use: a new record's counter and stamps are all 0.
    const std::int32_t stamp = quorvel::next_visit_gen(rec);
    std::int32_t n_cand = 0;
    heap<false> frontier(quorvel::cand_d(rec), quorvel::cand_i(rec), n_cand);
    rec.pool_n = 0;
    heap<true> pool(quorvel::pool_d(rec), quorvel::pool_i(rec), rec.pool_n);

    const double d0 = g.distance(q, entry);
    seen[entry] = stamp;
    frontier.push(d0, entry);
    pool.push(d0, entry);
    while (frontier.size() > 0) {
        const double dc = frontier.top_d();
        const std::int32_t c = frontier.top_id();
        // Nothing nearer than the pool's farthest is left to expand.
        if (pool.size() == ef && before(pool.top_d(), pool.top_id(), dc, c))
            break;
        frontier.pop();
        for (std::int32_t e = g.indptr[c]; e < g.indptr[c + 1]; ++e) {
            const std::int32_t v = g.indices[e];
            if (seen[v] == stamp)
                continue;
            seen[v] = stamp;
            const double dv = g.distance(q, v);
            if (pool.size() < ef || before(dv, v, pool.top_d(), pool.top_id())) {
                frontier.push(dv, v);
                pool.push(dv, v);
                if (pool.size() > ef)
                    pool.pop();
            }
        }
    }
    while (pool.size() > k)
        pool.pop();
    for (int j = k - 1; j >= 0; --j) {
        if (j >= pool.size()) {
            out_i[j] = -1;
            out_d[j] = std::numeric_limits<double>::infinity();
            continue;
        }
        out_i[j] = pool.top_id();
        out_d[j] = pool.top_d();
        pool.pop();
    }
}

// The buffers of one call, released at the end of its scope.
class buffers {
public:
    buffers() = default;
    buffers(const buffers &) = delete;
    buffers &operator=(const buffers &) = delete;
    ~buffers()
    {
        while (n_ > 0)
            PyBuffer_Release(&b_[--n_]);
    }
    bool take(PyObject *obj, bool writable)
    {
        if (PyObject_GetBuffer(obj, &b_[n_], PyBUF_C_CONTIGUOUS | (writable ? PyBUF_WRITABLE : 0)) < 0)
            return false;
        ++n_;
        return true;
    }
    const Py_buffer &operator[](int j) const { return b_[j]; }

private:
    Py_buffer b_[6];
    int n_ = 0;
};

// search_batch(rec, vectors, indptr, indices, queries, entry, ef, out_i, out_d)
PyObject *search_batch(PyObject *, PyObject *args)
{
    PyObject *obj, *arrays[6];
    int entry, ef;
    if (!PyArg_ParseTuple(args, "OOOOOiiOO", &obj, &arrays[0], &arrays[1], &arrays[2],
                          &arrays[3], &entry, &ef, &arrays[4], &arrays[5]))
        return nullptr;
    qv_scratch *rec = api.as_record(obj);
    if (rec == nullptr)
        return nullptr;
    buffers b;   // vectors, indptr, indices, queries: read; out_i, out_d: written
    for (int j = 0; j < 6; ++j)
        if (!b.take(arrays[j], j >= 4))
            return nullptr;
    const graph g = {static_cast<const double *>(b[0].buf), b[0].shape[1],
                     static_cast<const std::int32_t *>(b[1].buf),
                     static_cast<const std::int32_t *>(b[2].buf)};
    const Py_ssize_t n_queries = b[3].shape[0];
    const int k = static_cast<int>(b[4].shape[1]);
    const auto *queries = static_cast<const double *>(b[3].buf);
    auto *out_i = static_cast<std::int32_t *>(b[4].buf);
    auto *out_d = static_cast<double *>(b[5].buf);

    // Grow first, attached: the frontier and the stamps need one entry per
    // node, the pool ef + 1 (it takes one more before it drops its farthest).
    if (!quorvel::ensure_n(*rec, static_cast<std::int32_t>(b[0].shape[0])) ||
        !quorvel::ensure_ef(*rec, ef + 1))
        return nullptr;
    // Then detach for the whole batch: a thread that stays attached through
    // a long loop holds up every pause that must stop all threads, the
    // garbage collector's included.
    Py_BEGIN_ALLOW_THREADS
    for (Py_ssize_t j = 0; j < n_queries; ++j)
        search_one(*rec, g, queries + j * g.dim, entry, ef, k, out_i + j * k, out_d + j * k);
    Py_END_ALLOW_THREADS
    Py_RETURN_NONE;
}

PyMethodDef methods[] = {
    {"search_batch", search_batch, METH_VARARGS, "Greedy search of each query (see __init__.py)."},
    {nullptr, nullptr, 0, nullptr},
};

int exec_module(PyObject *)
{
    // Checks that this module was built against the installed quorvel.
    return api.import_module() ? 0 : -1;
}

PyModuleDef_Slot slots[] = {
    {Py_mod_exec, reinterpret_cast<void *>(exec_module)},
    // This module runs without the GIL too; without this slot importing it
    // turns the GIL back on for the whole process.
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "_search", "Greedy search over a graph, in C++.", 0, methods, slots,
    nullptr, nullptr, nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit__search() { return PyModuleDef_Init(&module_def); }
