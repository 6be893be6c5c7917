// The work of one thread over its record: searches and inserts.
//
// Included once per instruction set by _operations.cpp, under a target
// pragma, with KNN_ARCH naming the namespace of that copy and KNN_L2 and
// KNN_IP that set's distance kernels: the kernels inline into the loops
// that call them, and the module picks one copy at load.  So that no code compiled for one
// set can be shared with another, nothing here instantiates a template from
// outside (its small functions are its own; atomics are builtins).
//
// _search.hpp holds the searches, _link.hpp (which includes it) the linking
// of a new node; this file, the loops that hand a thread its share of a job.
//
// No include guard: each inclusion is a copy.  The includer includes the
// headers below before its first target pragma, so that none of their
// code is compiled for one set only.

#include <quorvel/scratch.hpp>

#include <cstdint>
#include <cstring>

#include "_graph.hpp"
#include "_link.hpp"

namespace knn {
namespace {
namespace KNN_ARCH {

// Inserts job.first + i for the i this thread takes from job.next.
void insert_nodes(const Graph &g, qv_scratch *rec, InsertJob &job)
{
    Linker worker(g, rec);
    for (int64_t i; (i = __atomic_fetch_add(&job.next, 1, __ATOMIC_RELAXED)) < job.n;) {
        const auto v = static_cast<int32_t>(job.first + i);
        memcpy(g.vec_mut(v), job.vectors + i * g.p->dim, sizeof(float) * static_cast<size_t>(g.p->dim));
        // Counted before v is linked anywhere, so that len() read after a
        // search exceeds every id the search met (a search reaches v only
        // through a list or the entry point that v's insert writes later).
        for (int64_t seen = __atomic_load_n(job.count, __ATOMIC_RELAXED);
             seen <= v && !__atomic_compare_exchange_n(job.count, &seen, int64_t{v} + 1, true,
                                                       __ATOMIC_RELEASE, __ATOMIC_RELAXED);) {
        }
        worker.insert(v, job.levels[i], job.entry);
    }
}

// Answers the queries this thread takes from job.next.
void search_queries(const Graph &g, qv_scratch *rec, SearchJob &job)
{
    Searcher worker(g, rec);
    // Handed out 16 at a time, the threads of a 2,000-query call on 8
    // threads finished up to 700 us apart (a share of hard queries) in a
    // call of 12 ms, and one at a time, within 40 us; but one at a time
    // throughout, the cheapest queries (4 us each) ran 0.83 times as fast
    // on 8 threads, each take a write to the one shared counter.  So the
    // last `tail` go one at a time.
    for (;;) {
        const int64_t left = job.n - __atomic_load_n(&job.next, __ATOMIC_RELAXED);
        const int64_t take = left > job.tail ? QUERY_SHARE : 1;
        const int64_t s = __atomic_fetch_add(&job.next, take, __ATOMIC_RELAXED);
        if (s >= job.n)
            break;
        for (int64_t r = s, end = s + take < job.n ? s + take : job.n; r < end; ++r)
            worker.query(job.queries + r * g.p->dim, job.entry, job.k, job.ef, job.epsilon,
                         job.out_i + r * job.k, job.out_d + r * job.k);
    }
}

}  // namespace KNN_ARCH
}  // namespace
}  // namespace knn
