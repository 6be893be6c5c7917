// Searching the graph for one vector: the distance cache, the best-first
// searches of a level and the descent of the upper levels, and a query's
// whole answer.  One copy per instruction set (see _worker.hpp).
//
// What a search takes from the record:
//   cache_dist/cache_gen   distances to the vector being inserted or
//     searched, one generation per operation, for node ids below the
//     cache's length; counted in cache_hits and cache_misses.
//   visit_gen   the nodes a level search has reached, one generation per
//     level search.  pool_d/pool_i its ef nearest so far, one array in
//     ascending order that is its frontier too (the bounded search's as
//     well as the search of breadth ef).
//   lvl_i/lvl_d/lvl_cnt   a query's entry point on each level it descends
//     (stride 1).
//   sel_d/sel_i   a query's answer, nearest first.
//
// No include guard: each inclusion is a copy.  The includer includes the
// headers below before its first target pragma, so that none of their
// code is compiled for one set only.

#include <quorvel/scratch.hpp>

#include <cstdint>

#include "_distance.hpp"
#include "_graph.hpp"

namespace knn {
namespace {
namespace KNN_ARCH {

template <class T> inline T *elements(const qv_view &v) { return reinterpret_cast<T *>(v.data); }
inline int imin(int a, int b) { return a < b ? a : b; }
inline int imax(int a, int b) { return a > b ? a : b; }

// The bound is measured from the k-th nearest found, but never from one
// nearer than the BOUND_RANK-th.  From the first alone (k = 1) it hugs the
// nearest found so far and ends the search before the true nearest is
// reached: at the default epsilon, recall@1 on 100,000 uniform vectors of
// dimension 32 was 0.59 and recall@3 0.83, against 0.96 for recall@10.
constexpr int BOUND_RANK = 10;

inline int32_t load_acquire(const int32_t *p) { return __atomic_load_n(p, __ATOMIC_ACQUIRE); }
inline void store_release(int32_t *p, int32_t v) { __atomic_store_n(p, v, __ATOMIC_RELEASE); }

// The next stamp of a generation counter.  Stamps of earlier generations
// stay in the array; only when the counter would overflow (or was left
// negative) is the array cleared, so no old stamp can equal a new one.
// Grown tails hold 0 and the counter never returns 0.
inline int32_t next_generation(int32_t &counter, const qv_view &stamps)
{
    if (counter < 0 || counter == INT32_MAX) {
        memset(stamps.data, 0, static_cast<size_t>(qv_view_len(&stamps)) * sizeof(int32_t));
        counter = 0;
    }
    return ++counter;
}

// (distance, id) pairs in a total order, so ties break the same way on
// every run and every thread.
inline bool nearer(double a, int32_t ai, double b, int32_t bi)
{
    return a < b || (a == b && ai < bi);
}

class Searcher {
public:
    Searcher(const Graph &g, qv_scratch *rec) : g_(g), rec_(*rec), ip_(by_inner_product(g.p->metric))
    {
        cache_len_ = qv_view_len(&rec_.cache_gen);
        if (qv_view_len(&rec_.cache_dist) < cache_len_)
            cache_len_ = qv_view_len(&rec_.cache_dist);
    }
    ~Searcher()
    {
        rec_.cache_hits += hits_;
        rec_.cache_misses += misses_;
    }

    // The k nearest nodes of q into out_i/out_d (ascending); -1 and inf
    // past the nodes found.  Level 0 is searched with breadth ef, or, when
    // epsilon >= 0, with the epsilon bound in a pool of ef (search_capped)
    // for min(max(k, BOUND_RANK), ef) nodes, of which the first k are the
    // answer: ef is what the record's search buffers hold, which may be
    // less than k when k is past the node count.
    void query(const float *q, int64_t entry, int k, int ef, double epsilon, int64_t *out_i,
               float *out_d)
    {
        int found = 0;
        int32_t *sel_i = elements<int32_t>(rec_.sel_i);
        double *sel_d = elements<double>(rec_.sel_d);
        if (entry != NO_ENTRY) {
            begin(q);
            const int top = static_cast<int>(entry >> 32);
            int32_t cur = static_cast<int32_t>(entry & 0xffffffff);
            double cur_d = qdist(cur);
            // Nothing reads a query's lvl rows back: they are written to
            // exercise the record's rows as a descent fills them.
            int32_t *lvl_i = elements<int32_t>(rec_.lvl_i);
            double *lvl_d = elements<double>(rec_.lvl_d);
            int32_t *lvl_cnt = elements<int32_t>(rec_.lvl_cnt);
            const int stride = rec_.lvl_stride;
            for (int l = top; l > 0; --l) {
                greedy(cur, cur_d, l);
                lvl_i[l * stride] = cur;
                lvl_d[l * stride] = cur_d;
                lvl_cnt[l] = 1;
            }
            found = epsilon >= 0
                        ? search_capped(cur, cur_d, imin(imax(k, BOUND_RANK), ef), ef, epsilon,
                                        sel_i, sel_d)
                        : search_level(&cur, &cur_d, 1, ef, 0, sel_i, sel_d);
        }
        for (int j = 0; j < k; ++j) {
            out_i[j] = j < found ? sel_i[j] : -1;
            out_d[j] = j < found ? static_cast<float>(sel_d[j]) : __builtin_inff();
        }
    }
protected:
    // dist and qdist are the searches' innermost steps.  Left to itself the
    // compiler inlines them or not by how much code the file holds, so any
    // change elsewhere moved the searches' cost by a few per cent.
    [[gnu::always_inline]] float dist(const float *a, const float *b) const
    {
        return ip_ ? KNN_IP(a, b, g_.p->dim) : KNN_L2(a, b, g_.p->dim);
    }

    void begin(const float *q)
    {
        q_ = q;
        if (cache_len_ > 0)
            cache_stamp_ = next_generation(rec_.cur_cache_gen, rec_.cache_gen);
    }

    [[gnu::always_inline]] double qdist(int32_t v)
    {
        if (v < cache_len_) {
            int32_t *gen = elements<int32_t>(rec_.cache_gen);
            double *cached = elements<double>(rec_.cache_dist);
            if (gen[v] == cache_stamp_) {
                ++hits_;
                return cached[v];
            }
            ++misses_;
            gen[v] = cache_stamp_;
            return cached[v] = dist(q_, g_.vec(v));
        }
        return dist(q_, g_.vec(v));
    }

    // Copies node v's list on `level` into out; returns its length.  A
    // list holds ids + 1 and ends at the first 0 or when full.
    int read_links(int32_t v, int level, int32_t *out) const
    {
        const int32_t *list = g_.links(v, level);
        const int max = g_.max_links(level);
        int n = 0;
        for (int32_t x; n < max && (x = load_acquire(list + n)) > 0; ++n)
            out[n] = x - 1;
        return n;
    }

    // Every cache line of [p, p + bytes), which need not start on a line.
    static void prefetch_lines(const void *p, uintptr_t bytes)
    {
        const uintptr_t at = reinterpret_cast<uintptr_t>(p);
        for (uintptr_t line = at & ~static_cast<uintptr_t>(63); line < at + bytes; line += 64)
            __builtin_prefetch(reinterpret_cast<const void *>(line), 0, 3);
    }

    void prefetch_vector(int32_t v) const { prefetch_lines(g_.vec(v), vec_bytes_); }

    void prefetch_list(int32_t v, int level) const
    {
        prefetch_lines(g_.links(v, level), static_cast<uintptr_t>(g_.max_links(level)) * 4);
    }

    // Moves (cur, cur_d) to the nearest node of `level` that a walk over
    // ever nearer neighbours reaches.
    void greedy(int32_t &cur, double &cur_d, int level)
    {
        int32_t nb[2 * MAX_M];
        for (bool moved = true; moved;) {
            moved = false;
            const int n = read_links(cur, level, nb);
            for (int j = 0; j < n; ++j)
                prefetch_vector(nb[j]);
            for (int j = 0; j < n; ++j) {
                const double d = qdist(nb[j]);
                if (nearer(d, nb[j], cur_d, cur)) {
                    cur = nb[j];
                    cur_d = d;
                    moved = true;
                }
            }
        }
    }

    // A slot of the sorted pool holds ~id once its node's list has been
    // expanded.
    static int32_t id_of(int32_t slot) { return slot < 0 ? ~slot : slot; }

    // The slots pool_insert counts in one pass instead of halving: with
    // a window of 64, searches were up to 8% faster than halving to the
    // end (uniform 2-8%, glove 0-4%, the words level), and 1-4% faster
    // than with a window of 16.
    static constexpr int WINDOW = 64;

    // How many of the nearest slots not yet expanded a best-first step
    // expands together: as many (at most MAX_EXPAND_AT_ONCE) as there are
    // full level-0 lists whose vectors EXPAND_BYTES holds, and whose nodes
    // the step's buffer of STEP_NODES holds (the one list of the largest
    // M), so that the step's stack stays the size it had with one list,
    // for callers on threads with small stacks.  A step's loads wait on
    // one another (the list, then the stamps of its nodes, then their
    // vectors); with several lists, the vectors of all their fresh nodes
    // are asked for before the first distance is taken.  At equal recall,
    // on 1 thread and 8, searching one graph: 4 lists made searches
    // 1.06-1.25 times as fast on uniform, clustered and glove (32 and 50
    // dimensions), and 1.10-1.17 on the patches' first 96 or 128 values;
    // 2 lists 1.00-1.07 on the 192-dimension patches.  On 300 and 384
    // dimensions 2 lists or more lost 3-16%: their vectors no longer wait
    // in the cache for their distances, so there it is one.  6 or 8 lists
    // were slower than 4.  Builds ran 1.00-1.06 times as fast.
    static constexpr int MAX_EXPAND_AT_ONCE = 4;
    static constexpr int64_t EXPAND_BYTES = 64 * 1024;
    static constexpr int STEP_NODES = 2 * MAX_M;
    static int expand_at_once(const Params &p)
    {
        // At most 64 KB / 16 B lists: the quotient fits an int.
        const int by_bytes = static_cast<int>(EXPAND_BYTES / (int64_t{p.M0} * p.dim * 4));
        return imax(1, imin(by_bytes, imin(MAX_EXPAND_AT_ONCE, STEP_NODES / p.M0)));
    }

    // (d, v) into the pool of n slots in ascending order, which keeps at
    // most ef: after every slot nearer than it, the farthest falling off a
    // full pool.  Returns where it went, or ef when it was not nearer than
    // any slot of a full pool.
    static int pool_insert(double *pd, int32_t *pi, int &n, int ef, double d, int32_t v)
    {
        if (n == ef && !nearer(d, v, pd[n - 1], id_of(pi[n - 1])))
            return ef;
        // Where it goes: halved without branches down to a window of at
        // most WINDOW slots (where the next step goes is a guess the
        // processor would miss half the time; the steps are written as
        // masks because GCC turns the same choice written with ?: into a
        // jump), then the slots of the window nearer than d counted in
        // one pass the compiler makes with vector compares, then any
        // slots at the same distance with smaller ids stepped over.
        int lo = 0, len = n;
        while (len > WINDOW) {
            const int half = len >> 1;
            const int at = lo + half;
            const double da = pd[at];
            const int before = static_cast<int>(da < d) |
                               (static_cast<int>(da == d) & static_cast<int>(id_of(pi[at]) < v));
            const int take = -before;   // all ones when (d, v) goes after slot at
            lo += (half + 1) & take;
            len = half + ((len - 2 * half - 1) & take);
        }
        const int end = lo + len;
        int nearer_in_window = 0;
        for (int j = lo; j < end; ++j)
            nearer_in_window += pd[j] < d;
        lo += nearer_in_window;
        while (lo < end && pd[lo] == d && id_of(pi[lo]) < v)
            ++lo;
        const int moved = (n < ef ? n : ef - 1) - lo;
        if (moved > 0) {
            memmove(pd + lo + 1, pd + lo, static_cast<size_t>(moved) * sizeof(double));
            memmove(pi + lo + 1, pi + lo, static_cast<size_t>(moved) * sizeof(int32_t));
        }
        pd[lo] = d;
        pi[lo] = v;
        if (n < ef)
            ++n;
        return lo;
    }

    // Best-first search of breadth ef on `level` from n_from starting
    // nodes; the nodes found, ascending, into out_i/out_d (room for ef).
    // Returns their number.  The pool is one array in ascending order: the
    // nearest slots not yet expanded are the next to expand (up to
    // expand_at_once in a step), and the search ends when all ef slots
    // have been, which is where a frontier heap beside the pool would stop
    // too (nothing farther than a full pool's farthest can enter it).  With
    // reach below ef, it ends when the nearest reach slots have been
    // expanded: the pool still keeps the ef nearest found.
    int search_level(const int32_t *from_i, const double *from_d, int n_from, int ef, int level,
                     int32_t *out_i, double *out_d, int reach = 0)
    {
        if (reach <= 0 || reach > ef)
            reach = ef;
        return walk<false>(from_i, from_d, n_from, ef, level, reach, ef, 0, out_i, out_d);
    }

    // Best-first search on level 0 by the epsilon bound, in the sorted pool
    // of search_level capped at ef entries.  The bound is the k-th distance
    // found so far widened: (1 + epsilon)^2 times it for squared L2, plus
    // ((1 + epsilon)^2 - 1) times its size for the inner product, tightened
    // as the k-th improves.  A neighbour beyond it is not taken, and the
    // search stops when the nearest slot not yet expanded is beyond it (or
    // every slot has been).  With ef at the node count nothing falls off
    // the pool and this is the pure bound; with an infinite bound, the
    // search of breadth ef.  The cap keeps the bound from following a long
    // tail of candidates only a little nearer than the bound on hard
    // queries, where the k nearest were found long before.  The k nearest,
    // ascending, into out_i/out_d (k <= ef); returns their number.
    int search_capped(int32_t from, double from_d, int k, int ef, double epsilon, int32_t *out_i,
                      double *out_d)
    {
        return walk<true>(&from, &from_d, 1, ef, 0, ef, k, epsilon, out_i, out_d);
    }

    // The walk both searches share, over one sorted pool of at most ef
    // slots; `bounded` adds the epsilon bound on the k-th slot, and without
    // it the loop compiles to the breadth search alone.  The nearest
    // min(found, k) slots, ascending, into out_i/out_d; returns their number.
    // One copy expands a list at a time and runs as the walk did before
    // several were taken; the other takes up to at_once_.  Written once for
    // any count, the walk ran searches of 300-dimension vectors (one list at
    // a time) 0.95 times as fast.
    template <bool bounded>
    int walk(const int32_t *from_i, const double *from_d, int n_from, int ef, int level,
             int reach, int k, double epsilon, int32_t *out_i, double *out_d)
    {
        return at_once_ > 1 ? best_first<bounded, MAX_EXPAND_AT_ONCE>(
                                  from_i, from_d, n_from, ef, level, reach, k, epsilon, out_i, out_d)
                            : best_first<bounded, 1>(from_i, from_d, n_from, ef, level, reach, k,
                                                     epsilon, out_i, out_d);
    }

    // The step is written out in the loop: as a function, the compiler
    // kept it out of line (the words' searches 0.94-0.97 times as fast),
    // and forced to inline it, compiled the loop so that searches ran
    // 0.73-0.86 times as fast.
    template <bool bounded, int most_at_once>
    int best_first(const int32_t *from_i, const double *from_d, int n_from, int ef, int level,
                   int reach, int k, double epsilon, int32_t *out_i, double *out_d)
    {
        int32_t *visit = elements<int32_t>(rec_.visit_gen);
        const int32_t stamp = next_generation(rec_.cur_visit_gen, rec_.visit_gen);
        double *pd = elements<double>(rec_.pool_d);
        int32_t *pi = elements<int32_t>(rec_.pool_i);
        const double widen = (1 + epsilon) * (1 + epsilon) - 1;
        auto bound_of = [widen](double kth) { return kth + widen * (kth < 0 ? -kth : kth); };
        int n = 0;
        for (int j = 0; j < n_from; ++j) {
            const int32_t v = from_i[j];
            if (visit[v] == stamp)
                continue;
            visit[v] = stamp;
            pool_insert(pd, pi, n, ef, from_d[j], v);
        }
        double bound = bounded && n >= k ? bound_of(pd[k - 1]) : __builtin_inf();
        int32_t nb[STEP_NODES];
        double nd[STEP_NODES];
        const int at_once = most_at_once == 1 ? 1 : at_once_;
        for (int next = 0; next < imin(n, reach) && (!bounded || pd[next] <= bound);) {
            // The nearest slots not yet expanded, up to at_once of them
            // within reach and the bound, are expanded together.
            int32_t cs[most_at_once];
            int count = 0, at = next;
            for (; count < at_once && at < imin(n, reach) && (!bounded || pd[at] <= bound);
                 ++at) {
                if (pi[at] >= 0) {
                    cs[count++] = pi[at];
                    pi[at] = ~pi[at];
                }
            }
            while (at < n && pi[at] < 0)
                ++at;
            if (at < n)   // likely the next, while these are measured
                prefetch_list(pi[at], level);
            // Their neighbours not yet visited, stamped now; all distances
            // are taken after the stamps, in a loop without the pool's
            // branches, so that the loads of several vectors are in flight
            // at once.
            int listed = 0;
            for (int j = 0; j < count; ++j)
                listed += read_links(cs[j], level, nb + listed);
            int fresh = 0;
            for (int j = 0; j < listed; ++j) {
                const int32_t v = nb[j];
                if (visit[v] == stamp)
                    continue;
                visit[v] = stamp;
                nb[fresh++] = v;
                prefetch_vector(v);
            }
            for (int j = 0; j < fresh; ++j)
                nd[j] = qdist(nb[j]);
            int lowest = next + 1;
            for (int j = 0; j < fresh; ++j) {
                if (bounded && nd[j] > bound)
                    continue;
                const int at = pool_insert(pd, pi, n, ef, nd[j], nb[j]);
                if (at < lowest)
                    lowest = at;
                if (bounded && at < k && n >= k) {
                    // The slots now beyond the bound would never be
                    // expanded nor returned (they lie past the k-th): let
                    // them go, so that later inserts move fewer.
                    bound = bound_of(pd[k - 1]);
                    while (n > k && pd[n - 1] > bound)
                        --n;
                }
            }
            next = lowest;
            while (next < n && pi[next] < 0)
                ++next;
        }
        const int found = imin(n, k);
        for (int j = 0; j < found; ++j) {
            out_i[j] = id_of(pi[j]);
            out_d[j] = pd[j];
        }
        return found;
    }

    const Graph &g_;
    qv_scratch &rec_;
    const bool ip_;
    // A fresh neighbour's whole vector is asked for, up to 32 lines:
    // asking for all of a 768- or 1,200-byte vector instead of its first 8
    // lines made searches 10-19% faster (the hardware's own prefetch of the
    // rest comes too late for the distance), and all 24 lines of a
    // 1,536-byte one instead of 20 made searches 1.05 times as fast and
    // builds on 8 threads 1.04 times.  Longer vectors were not measured;
    // past the bound, the rest streams in behind.
    const uintptr_t vec_bytes_ = static_cast<uintptr_t>(imin(g_.p->dim * 4, 32 * 64));
    const int at_once_ = expand_at_once(*g_.p);
    Py_ssize_t cache_len_;
    const float *q_ = nullptr;
    int32_t cache_stamp_ = 0;
    int64_t hits_ = 0, misses_ = 0;
};

}  // namespace KNN_ARCH
}  // namespace
}  // namespace knn
