// knn_index operations: an add and a search, and the copies of their work
// per instruction set.
#include "_operations.hpp"

#include <sched.h>

#include <quorvel/scratch.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <random>

#include "_buffers.hpp"
#include "_distance.hpp"
#include "_graph.hpp"
#include "_threads.hpp"

// ---- the worker, once per instruction set ---------------------------------------

// Each copy opens a namespace of its own, named by KNN_ARCH.

#ifdef KNN_INDEX_X86
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx512f,avx2,fma"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx512f,avx2,fma")
#endif
#define KNN_ARCH arch_avx512
#define KNN_L2 knn::l2_avx512
#define KNN_IP knn::ip_avx512
#include "_worker.hpp"
#undef KNN_L2
#undef KNN_IP
#undef KNN_ARCH
#if defined(__clang__)
#pragma clang attribute pop
#pragma clang attribute push(__attribute__((target("avx2,fma"))), apply_to = function)
#else
#pragma GCC pop_options
#pragma GCC push_options
#pragma GCC target("avx2,fma")
#endif
#define KNN_ARCH arch_avx2
#define KNN_L2 knn::l2_avx2
#define KNN_IP knn::ip_avx2
#include "_worker.hpp"
#undef KNN_L2
#undef KNN_IP
#undef KNN_ARCH
#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif
#endif

#define KNN_ARCH arch_portable
#define KNN_L2 knn::l2_portable
#define KNN_IP knn::ip_portable
#include "_worker.hpp"
#undef KNN_L2
#undef KNN_IP
#undef KNN_ARCH

namespace knn {

namespace {

// Vectors per thread from which an add counts as long, and lets its extra
// insert records go (see add_rows).
constexpr int64_t LONG_ADD_PER_THREAD = 1024;

struct Workers {
    void (*insert_nodes)(const Graph &, qv_scratch *, InsertJob &);
    void (*search_queries)(const Graph &, qv_scratch *, SearchJob &);
};
Workers workers = {arch_portable::insert_nodes, arch_portable::search_queries};

// The level of each of n new nodes, drawn from the index's generator, into
// level; returns the upper words they take.
int64_t draw_levels(Core &c, int64_t n, int8_t *level)
{
    int64_t words = 0;
    std::lock_guard<std::mutex> hold(c.rng_m);
    std::uniform_real_distribution<double> uniform(0.0, 1.0);
    for (int64_t i = 0; i < n; ++i) {
        double u = 1.0 - uniform(c.rng);   // in (0, 1]
        int L = static_cast<int>(-std::log(u) * c.p.level_mult);
        L = std::min(L, static_cast<int>(MAXLVL) - 1);
        level[i] = static_cast<int8_t>(L);
        words += static_cast<int64_t>(L) * c.p.M;
    }
    return words;
}

// Readies the n nodes from `first`, of the levels drawn, their upper lists
// from `word` on: what a new array holds is not trusted, so each node starts
// clean.
void clear_nodes(const Graph &g, int64_t first, int64_t n, const int8_t *level, int64_t word)
{
    const Params &p = *g.p;
    for (int64_t i = 0; i < n; ++i) {
        const auto v = static_cast<int32_t>(first + i);
        const int L = level[i];
        g.levels[v] = static_cast<int8_t>(L);
        g.upper_off[v] = L > 0 ? static_cast<int32_t>(word) : 0;
        word += static_cast<int64_t>(L) * p.M;
        std::memset(g.links(v, 0), 0, static_cast<size_t>(p.M0) * 4);
        if (L > 0)
            std::memset(g.links(v, 1), 0, static_cast<size_t>(L) * p.M * 4);
        g.locks[v] = 0;
        g.parent[v] = 0;
    }
}

// The names of the first two arrays that share memory, among the answer's
// two and the index's, or false.
bool answer_clashes(const Core &c, const Answer &out, const char *(&clash)[2])
{
    const void *where[2] = {out.ids, out.distances};
    const Py_ssize_t bytes[2] = {out.ids_bytes, out.distances_bytes};
    const char *names[2] = {"ids", "distances"};
    if (share_memory(where[0], bytes[0], where[1], bytes[1])) {
        clash[0] = names[0];
        clash[1] = names[1];
        return true;
    }
    for (int j = 0; j < 2; ++j)
        if (const char *owner = c.arrays.owner_of(where[j], bytes[j])) {
            clash[0] = names[j];
            clash[1] = owner;
            return true;
        }
    return false;
}

// Runs work(record) on `threads` threads, thread w in record w, and ends
// the operation, all detached: the end wakes a growth that waits for it
// before this thread has to attach again.
template <class Work> void run_detached(Operation &op, int threads, const Records &recs, Work work)
{
    auto each = [&](int w) { work(record_of(recs[static_cast<size_t>(w)])); };
    Py_BEGIN_ALLOW_THREADS
    run_workers(threads, each);
    op.end();
    Py_END_ALLOW_THREADS
}

}  // namespace

void pick_workers(const char *kernel)
{
#ifdef KNN_INDEX_X86
    if (std::strcmp(kernel, "avx512") == 0)
        workers = {arch_avx512::insert_nodes, arch_avx512::search_queries};
    else if (std::strcmp(kernel, "avx2") == 0)
        workers = {arch_avx2::insert_nodes, arch_avx2::search_queries};
#endif
    (void)kernel;
}

int add_rows(Core &c, const float *rows, int64_t n, int threads, int64_t *first)
{
    // Levels first: they say how much of `upper` the batch takes.
    std::unique_ptr<int8_t[]> level(new (std::nothrow) int8_t[static_cast<size_t>(n)]);
    if (!level) {
        PyErr_NoMemory();
        return -1;
    }
    const int64_t words = draw_levels(c, n, level.get());
    threads = static_cast<int>(std::min<int64_t>(threads, n));
    Records recs;
    // The ids are handed out only once nothing can fail, so they stay consecutive.
    Needs need;
    need.ids = n;
    need.words = words;
    need.kind = RecordUse::insert;
    need.threads = threads;
    Operation op(c);
    if (op.begin(need, recs) < 0)
        return -1;
    int64_t word = 0;
    c.gate.hand_out(n, words, first, &word);
    const Graph g = c.graph();
    clear_nodes(g, *first, n, level.get(), word);
    InsertJob job = {0, n, *first, rows, level.get(), &c.entry, &c.count};
    run_detached(op, threads, recs, [&](qv_scratch *rec) { workers.insert_nodes(g, rec, job); });
    // A long add lets all but one of its insert records go, a short one
    // keeps them: making seven records for a 100,000-node index again costs
    // about 35 ms, a few per cent of an add of 1,024 vectors a thread but
    // several times one of 8 (measured on 8 threads).
    give_records(c.spares, RecordUse::insert, recs, n >= LONG_ADD_PER_THREAD * threads);
    return 0;
}

int search_breadth(int k, int ef, int64_t ids_given)
{
    return static_cast<int>(std::min<int64_t>(std::max(ef, k), std::max<int64_t>(ids_given, 1)));
}

int search_rows(Core &c, const float *queries, int64_t nq, int k, int ef, double epsilon,
                int threads, const Answer &out)
{
    threads = static_cast<int>(
        std::max<int64_t>(1, std::min<int64_t>(threads, (nq + QUERY_SHARE - 1) / QUERY_SHARE)));
    int64_t ids_given, words_given;
    c.gate.given(&ids_given, &words_given);
    Records recs;
    Needs need;
    need.kind = RecordUse::search;
    need.threads = threads;
    need.ef = search_breadth(k, ef, ids_given);
    Operation op(c);
    if (op.begin(need, recs) < 0)
        return -1;
    // NumPy's arrays are not the index's, but a stand-in's may be; the
    // index's arrays stay as they are while the operation runs.
    if (const char *clash[2]; answer_clashes(c, out, clash)) {
        op.end();
        give_records(c.spares, RecordUse::search, recs);
        PyErr_Format(PyExc_ValueError, "array for %s overlaps the memory of %s", clash[0],
                     clash[1]);
        return -1;
    }
    const Graph g = c.graph();
    // A share for each thread is handed out one query at a time.
    SearchJob job = {0, nq, QUERY_SHARE * threads, queries,
                     __atomic_load_n(&c.entry, __ATOMIC_ACQUIRE), k, need.ef, epsilon, out.ids,
                     out.distances};
    run_detached(op, threads, recs, [&](qv_scratch *rec) { workers.search_queries(g, rec, job); });
    give_records(c.spares, RecordUse::search, recs);
    return 0;
}

}  // namespace knn
