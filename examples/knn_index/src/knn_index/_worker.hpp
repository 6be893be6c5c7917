// The work of one thread over its record: searches and inserts.
//
// Included once per instruction set by _index.cpp, under a target pragma,
// with KNN_ARCH naming the namespace of that copy and KNN_L2 and KNN_IP
// that set's distance kernels: the kernels inline into the loops that call them,
// and the module picks one copy at load.  So that no code compiled for one
// set can be shared with another, nothing here instantiates a template from
// outside (its small functions are its own; atomics are builtins).
//
// What the worker takes from the record:
//   cache_dist/cache_gen   distances to the vector being inserted or
//     searched, one generation per operation, for node ids below the
//     cache's length; counted in cache_hits and cache_misses.
//   visit_gen   the nodes a level search has reached, one generation per
//     level search; cand_d/cand_i its frontier (a min-heap),
//     pool_d/pool_i/pool_n its ef nearest so far (a max-heap).
//   lvl_i/lvl_d/lvl_cnt   one row per level: an insert's search results of
//     that level (stride ef_construction), then the neighbours it selected
//     there; a query's entry point on each level it descends (stride 1).
//   sel_d/sel_i   the output of the new node's selection, or the input of
//     a merge; dominated   which inputs the heuristic dropped;
//     disc_i/disc_d   the dropped candidates, nearest first.
//   mark_gen/mark_slot/best_in   the merge of a full list with the new
//     node: a node marked in this merge's generation sits at mark_slot and
//     keeps its least distance in best_in, so it enters the merge once.
//   harvest_i/harvest_j/harvest_d, harvest_n, recording   the reverse links
//     (neighbour, new node, distance) an insert records while it selects,
//     applied after all its levels are selected; recording is 1 while they
//     are being recorded.
//
// No include guard: each inclusion is a copy.  The includer includes the
// headers below before its first target pragma, so that none of their
// code is compiled for one set only.

#include <quorvel/scratch.hpp>

#include <cstdint>
#include <cstring>

#include "_distance.hpp"
#include "_graph.hpp"

namespace knn {
namespace {
namespace KNN_ARCH {

template <class T> inline T *elements(const qv_view &v) { return reinterpret_cast<T *>(v.data); }
inline int imin(int a, int b) { return a < b ? a : b; }
inline int imax(int a, int b) { return a > b ? a : b; }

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
inline bool farther(double a, int32_t ai, double b, int32_t bi) { return nearer(b, bi, a, ai); }

// Binary heaps over two parallel arrays; first(a, b): a belongs nearer the root.
template <bool (*first)(double, int32_t, double, int32_t), class Size>
inline void heap_push(double *d, int32_t *id, Size &size, double dv, int32_t iv)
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

template <bool (*first)(double, int32_t, double, int32_t), class Size>
inline void heap_pop(double *d, int32_t *id, Size &size)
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

// (dv, iv) into a heap that keeps at most cap entries: pushed while there
// is room, else in place of the root when the root comes before it in the
// heap's order (the root is what a full heap gives up first: the farthest,
// for a heap ordered by farther).
template <bool (*first)(double, int32_t, double, int32_t), class Size>
inline void heap_offer(double *d, int32_t *id, Size &size, Size cap, double dv, int32_t iv)
{
    if (size < cap) {
        heap_push<first>(d, id, size, dv, iv);
    } else if (first(d[0], id[0], dv, iv)) {
        heap_pop<first>(d, id, size);
        heap_push<first>(d, id, size, dv, iv);
    }
}

// A spin lock of one byte; waits are short (a list rewrite).
inline void lock_node(uint8_t *b)
{
    for (int spins = 0; __atomic_exchange_n(b, static_cast<uint8_t>(1), __ATOMIC_ACQUIRE) != 0;) {
        while (__atomic_load_n(b, __ATOMIC_RELAXED) != 0) {
            if (++spins > 64) {
                sched_yield();
                spins = 0;
            }
        }
    }
}
inline void unlock_node(uint8_t *b) { __atomic_store_n(b, static_cast<uint8_t>(0), __ATOMIC_RELEASE); }

class Worker {
public:
    Worker(const Graph &g, qv_scratch *rec) : g_(g), rec_(*rec), ip_(g.p->metric == IP)
    {
        cache_len_ = qv_view_len(&rec_.cache_gen);
        if (qv_view_len(&rec_.cache_dist) < cache_len_)
            cache_len_ = qv_view_len(&rec_.cache_dist);
    }
    ~Worker()
    {
        rec_.cache_hits += hits_;
        rec_.cache_misses += misses_;
    }

    // The k nearest nodes of q into out_i/out_d (ascending); -1 and inf
    // past the nodes found.  Level 0 is searched with breadth ef, or, when
    // epsilon >= 0, with the epsilon bound (search_bounded) keeping at most
    // min(k, ef) nodes: ef is what the record's search buffers hold, which
    // may be less than k when k is past the node count.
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
            found = epsilon >= 0 ? search_bounded(cur, cur_d, imin(k, ef), epsilon, sel_i, sel_d)
                                 : search_level(&cur, &cur_d, 1, ef, 0, sel_i, sel_d);
        }
        for (int j = 0; j < k; ++j) {
            out_i[j] = j < found ? sel_i[j] : -1;
            out_d[j] = j < found ? static_cast<float>(sel_d[j]) : __builtin_inff();
        }
    }

    // Links node q (level L, vector in place) into the graph.
    void insert(int32_t q, int L, int64_t *entry)
    {
        int64_t e = __atomic_load_n(entry, __ATOMIC_ACQUIRE);
        if (e == NO_ENTRY) {
            int64_t mine = (static_cast<int64_t>(L) << 32) | q;
            if (__atomic_compare_exchange_n(entry, &e, mine, false, __ATOMIC_ACQ_REL,
                                            __ATOMIC_ACQUIRE))
                return;   // the first node: nothing to link to
        }
        const Params &p = *g_.p;
        begin(g_.vec(q));
        const int top_entry = static_cast<int>(e >> 32);
        int32_t cur = static_cast<int32_t>(e & 0xffffffff);
        double cur_d = qdist(cur);
        for (int l = top_entry; l > L; --l)
            greedy(cur, cur_d, l);

        int32_t *lvl_i = elements<int32_t>(rec_.lvl_i);
        double *lvl_d = elements<double>(rec_.lvl_d);
        int32_t *lvl_cnt = elements<int32_t>(rec_.lvl_cnt);
        const int64_t stride = rec_.lvl_stride;
        const int top = imin(L, top_entry);
        // Search every level first; each level starts from all that the
        // level above found.
        const int32_t *from_i = &cur;
        const double *from_d = &cur_d;
        int from_n = 1;
        for (int l = top; l >= 0; --l) {
            int32_t *row_i = lvl_i + l * stride;
            double *row_d = lvl_d + l * stride;
            lvl_cnt[l] = search_level(from_i, from_d, from_n, p.ef_construction, l, row_i, row_d);
            from_i = row_i;
            from_d = row_d;
            from_n = lvl_cnt[l];
        }

        // Select on every level and record the reverse links.
        int32_t *h_i = elements<int32_t>(rec_.harvest_i);
        int32_t *h_j = elements<int32_t>(rec_.harvest_j);
        double *h_d = elements<double>(rec_.harvest_d);
        int32_t *sel_i = elements<int32_t>(rec_.sel_i);
        double *sel_d = elements<double>(rec_.sel_d);
        // Nothing reads recording back: it is set to exercise the record's flag.
        rec_.recording = 1;
        rec_.harvest_n = 0;
        lock_node(g_.locks + q);
        for (int l = top; l >= 0; --l) {
            int32_t *row_i = lvl_i + l * stride;
            double *row_d = lvl_d + l * stride;
            const int m = select(row_i, row_d, lvl_cnt[l], p.M, sel_i, sel_d);
            int32_t *mine = g_.links(q, l);
            for (int j = 0; j < m; ++j) {
                row_i[j] = sel_i[j];   // the row now holds the selection, nearest first
                row_d[j] = sel_d[j];
                store_release(mine + j, sel_i[j] + 1);
                h_i[rec_.harvest_n] = sel_i[j];
                h_j[rec_.harvest_n] = q;
                h_d[rec_.harvest_n] = sel_d[j];
                ++rec_.harvest_n;
            }
            lvl_cnt[l] = m;
        }
        unlock_node(g_.locks + q);
        rec_.recording = 0;

        // Into the tree first, while no list holds q: then q holds its
        // parent before anyone can merge q's list.
        hang(q, lvl_i, lvl_d, lvl_cnt[0]);
        // Apply them, level by level, each level's in ascending id order.
        Py_ssize_t at = 0;
        for (int l = top; l >= 0; --l) {
            const int m = lvl_cnt[l];
            sort_by_target(h_i + at, h_d + at, m);
            for (int j = 0; j < m; ++j)
                connect(h_i[at + j], h_j[at + j], h_d[at + j], l);
            at += m;
        }
        rec_.harvest_n = 0;

        if (L > top_entry) {
            const int64_t mine = (static_cast<int64_t>(L) << 32) | q;
            int64_t seen = __atomic_load_n(entry, __ATOMIC_ACQUIRE);
            while ((seen >> 32) < L &&
                   !__atomic_compare_exchange_n(entry, &seen, mine, true, __ATOMIC_ACQ_REL,
                                                __ATOMIC_ACQUIRE)) {
            }
        }
    }

private:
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

    // Every cache line of v's vector (which need not start on a line).
    void prefetch_vector(int32_t v) const
    {
        const uintptr_t at = reinterpret_cast<uintptr_t>(g_.vec(v));
        const uintptr_t end = at + vec_bytes_;
        for (uintptr_t line = at & ~static_cast<uintptr_t>(63); line < end; line += 64)
            __builtin_prefetch(reinterpret_cast<const void *>(line), 0, 3);
    }

    // The neighbours of c on `level` not yet visited under `stamp`, stamped
    // now, into nb, and their distances into nd; returns how many.  All
    // distances are taken after the stamps, in a loop without the heaps'
    // branches, so that the loads of several vectors are in flight at once.
    int expand(int32_t c, int level, int32_t *visit, int32_t stamp, int32_t *nb, double *nd)
    {
        const int n = read_links(c, level, nb);
        int fresh = 0;
        for (int j = 0; j < n; ++j) {
            const int32_t v = nb[j];
            if (visit[v] == stamp)
                continue;
            visit[v] = stamp;
            nb[fresh++] = v;
            prefetch_vector(v);
        }
        for (int j = 0; j < fresh; ++j)
            nd[j] = qdist(nb[j]);
        return fresh;
    }

    // What a best-first search works with: the visit stamps under a fresh
    // generation, the candidate heap (nearest on top) and the pool (a
    // max-heap, farthest on top), both empty.  pool_n is the record's own.
    struct Search {
        int32_t *visit;
        int32_t stamp;
        double *cand_d;
        int32_t *cand_i;
        int64_t cand_n;
        double *pool_d;
        int32_t *pool_i;
        int32_t &pool_n;
    };

    Search begin_search()
    {
        rec_.pool_n = 0;
        return {elements<int32_t>(rec_.visit_gen),
                next_generation(rec_.cur_visit_gen, rec_.visit_gen),
                elements<double>(rec_.cand_d),
                elements<int32_t>(rec_.cand_i),
                0,
                elements<double>(rec_.pool_d),
                elements<int32_t>(rec_.pool_i),
                rec_.pool_n};
    }

    // Empties the pool, a max-heap, into out_i/out_d in ascending order
    // (popping yields it farthest first); returns how many it held.
    int drain_pool(int32_t *out_i, double *out_d)
    {
        double *pool_d = elements<double>(rec_.pool_d);
        int32_t *pool_i = elements<int32_t>(rec_.pool_i);
        int32_t &pool_n = rec_.pool_n;
        const int found = pool_n;
        for (int r = found; r-- > 0;) {
            out_d[r] = pool_d[0];
            out_i[r] = pool_i[0];
            heap_pop<farther>(pool_d, pool_i, pool_n);
        }
        return found;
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

    // Best-first search of breadth ef on `level` from n_from entries; the
    // nodes found, ascending, into out_i/out_d (room for ef).  Returns
    // their number.
    int search_level(const int32_t *from_i, const double *from_d, int n_from, int ef, int level,
                     int32_t *out_i, double *out_d)
    {
        auto [visit, stamp, cand_d, cand_i, cand_n, pool_d, pool_i, pool_n] = begin_search();
        for (int j = 0; j < n_from; ++j) {
            const int32_t v = from_i[j];
            if (visit[v] == stamp)
                continue;
            visit[v] = stamp;
            heap_push<nearer>(cand_d, cand_i, cand_n, from_d[j], v);
            heap_offer<farther>(pool_d, pool_i, pool_n, ef, from_d[j], v);
        }
        int32_t nb[2 * MAX_M];
        double nd[2 * MAX_M];
        while (cand_n > 0) {
            const int32_t c = cand_i[0];
            if (pool_n == ef && farther(cand_d[0], c, pool_d[0], pool_i[0]))
                break;   // nothing reachable from here can enter a full pool
            heap_pop<nearer>(cand_d, cand_i, cand_n);
            if (cand_n > 0)   // the next one's list, while this one's are measured
                __builtin_prefetch(g_.links(cand_i[0], level), 0, 3);
            const int fresh = expand(c, level, visit, stamp, nb, nd);
            for (int j = 0; j < fresh; ++j) {
                const int32_t v = nb[j];
                const double d = nd[j];
                if (pool_n == ef) {
                    if (!nearer(d, v, pool_d[0], pool_i[0]))
                        continue;
                    heap_pop<farther>(pool_d, pool_i, pool_n);
                }
                heap_push<nearer>(cand_d, cand_i, cand_n, d, v);
                heap_push<farther>(pool_d, pool_i, pool_n, d, v);
            }
        }
        return drain_pool(out_i, out_d);
    }

    // Best-first search on level 0 that keeps the k nearest found so far
    // and takes a node into the frontier only while it is within the bound:
    // (1 + epsilon)^2 times the k-th distance for squared L2, that distance
    // plus ((1 + epsilon)^2 - 1) times its size for the inner product.  It
    // stops when the nearest of the frontier is beyond the bound.  The k
    // nearest, ascending, into out_i/out_d; returns their number.
    int search_bounded(int32_t from, double from_d, int k, double epsilon, int32_t *out_i,
                       double *out_d)
    {
        auto [visit, stamp, cand_d, cand_i, cand_n, pool_d, pool_i, pool_n] = begin_search();
        const double widen = (1 + epsilon) * (1 + epsilon) - 1;
        visit[from] = stamp;
        heap_push<nearer>(cand_d, cand_i, cand_n, from_d, from);
        heap_push<farther>(pool_d, pool_i, pool_n, from_d, from);
        double bound = __builtin_inf();
        int32_t nb[2 * MAX_M];
        double nd[2 * MAX_M];
        while (cand_n > 0 && cand_d[0] <= bound) {
            const int32_t c = cand_i[0];
            heap_pop<nearer>(cand_d, cand_i, cand_n);
            if (cand_n > 0)
                __builtin_prefetch(g_.links(cand_i[0], 0), 0, 3);
            const int fresh = expand(c, 0, visit, stamp, nb, nd);
            for (int j = 0; j < fresh; ++j) {
                const int32_t v = nb[j];
                const double d = nd[j];
                if (d > bound)
                    continue;
                heap_push<nearer>(cand_d, cand_i, cand_n, d, v);
                heap_offer<farther>(pool_d, pool_i, pool_n, k, d, v);
                if (pool_n == k)
                    bound = pool_d[0] + widen * (pool_d[0] < 0 ? -pool_d[0] : pool_d[0]);
            }
        }
        return drain_pool(out_i, out_d);
    }

    // The selection heuristic over n candidates in ascending order of their
    // distance to the node being linked: a candidate nearer to a neighbour
    // already selected than to that node is dropped (dominated; kept in
    // disc).  At most `target` are selected, into out; returns how many.
    // With no more candidates than `target`, all are kept.
    int select(const int32_t *in_i, const double *in_d, int n, int target, int32_t *out_i,
               double *out_d)
    {
        // Nothing reads dominated or disc back: they are written to exercise
        // the record's fields as a selection fills them.
        uint8_t *dominated = elements<uint8_t>(rec_.dominated);
        int32_t *disc_i = elements<int32_t>(rec_.disc_i);
        double *disc_d = elements<double>(rec_.disc_d);
        if (n <= target) {
            for (int k = 0; k < n; ++k) {
                dominated[k] = 0;
                out_i[k] = in_i[k];
                out_d[k] = in_d[k];
            }
            return n;
        }
        int m = 0, dropped = 0;
        for (int k = 0; k < n && m < target; ++k) {
            const float *c = g_.vec(in_i[k]);
            bool kept = true;
            for (int s = 0; s < m; ++s) {
                if (dist(c, g_.vec(out_i[s])) < in_d[k]) {
                    kept = false;
                    break;
                }
            }
            dominated[k] = kept ? 0 : 1;
            if (kept) {
                out_i[m] = in_i[k];
                out_d[m] = in_d[k];
                ++m;
            } else {
                disc_i[dropped] = in_i[k];
                disc_d[dropped] = in_d[k];
                ++dropped;
            }
        }
        return m;
    }

    static void sort_by_target(int32_t *target, double *d, int n)
    {
        for (int a = 1; a < n; ++a) {
            const int32_t t = target[a];
            const double dv = d[a];
            int b = a;
            for (; b > 0 && target[b - 1] > t; --b) {
                target[b] = target[b - 1];
                d[b] = d[b - 1];
            }
            target[b] = t;
            d[b] = dv;
        }
    }

    static void sort_pairs(double *d, int32_t *id, int n)
    {
        for (int a = 1; a < n; ++a) {
            const double dv = d[a];
            const int32_t iv = id[a];
            int b = a;
            for (; b > 0 && nearer(dv, iv, d[b - 1], id[b - 1]); --b) {
                d[b] = d[b - 1];
                id[b] = id[b - 1];
            }
            d[b] = dv;
            id[b] = iv;
        }
    }

    // One node into the merge of a full list, once, with its least distance.
    void merge(int32_t x, double dx, int32_t gen, int &merged)
    {
        int32_t *mark_gen = elements<int32_t>(rec_.mark_gen);
        int32_t *mark_slot = elements<int32_t>(rec_.mark_slot);
        double *best_in = elements<double>(rec_.best_in);
        double *m_d = elements<double>(rec_.sel_d);
        int32_t *m_i = elements<int32_t>(rec_.sel_i);
        if (mark_gen[x] == gen) {
            if (dx < best_in[x])
                best_in[x] = m_d[mark_slot[x]] = dx;
            return;
        }
        mark_gen[x] = gen;
        mark_slot[x] = merged;
        best_in[x] = dx;
        m_i[merged] = x;
        m_d[merged] = dx;
        ++merged;
    }

    static int find(const int32_t *ids, int n, int32_t x)
    {
        for (int j = 0; j < n; ++j)
            if (ids[j] == x)
                return j;
        return -1;
    }

    int32_t parent_of(int32_t v) const
    {
        return __atomic_load_n(g_.parent + v, __ATOMIC_RELAXED) - 1;
    }

    // Whether e -> x on level 0 is an edge of the tree, which stays.
    bool pinned(int32_t e, int32_t x) const { return parent_of(x) == e || parent_of(e) == x; }

    // Hangs q (in no list yet, its level-0 list written) below the nearest
    // of its n selected neighbours that has room for a child; when none has,
    // below a node reached from the nearest through children, whose walk
    // ends at the latest at a leaf.  Children only ever come, so a node
    // found full stays full and the walk never returns to it.
    void hang(int32_t q, const int32_t *near_i, const double *near_d, int n)
    {
        for (int j = 0; j < n; ++j)
            if (take_child(near_i[j], q, near_d[j]))
                return;
        int32_t full = near_i[0];
        int32_t nb[2 * MAX_M];
        for (;;) {
            const int cnt = read_links(full, 0, nb);
            int32_t next = -1;
            for (int j = 0; next < 0 && j < cnt; ++j)
                if (parent_of(nb[j]) == full)
                    next = nb[j];
            if (next < 0)   // cannot be: a full node has children
                return;
            if (take_child(next, q, dist(g_.vec(next), g_.vec(q))))
                return;
            full = next;
        }
    }

    // q below e, if e has fewer than M children: q's list gets e, then e's
    // list gets q, and each keeps the other from then on.
    bool take_child(int32_t e, int32_t q, double d)
    {
        lock_node(g_.locks + e);
        int32_t *list = g_.links(e, 0);
        int children = 0;
        for (int j = 0; j < g_.p->M0 && list[j] > 0; ++j)
            children += parent_of(list[j] - 1) == e;
        if (children >= g_.p->M) {
            unlock_node(g_.locks + e);
            return false;
        }
        // q selected at most M neighbours: its list has room for e.
        int32_t *mine = g_.links(q, 0);
        lock_node(g_.locks + q);
        int n = 0;
        while (n < g_.p->M0 && mine[n] > 0 && mine[n] != e + 1)
            ++n;
        if (n < g_.p->M0 && mine[n] == 0)
            store_release(mine + n, e + 1);
        unlock_node(g_.locks + q);
        __atomic_store_n(g_.parent + q, e + 1, __ATOMIC_RELAXED);
        link_in(e, q, d, 0);
        unlock_node(g_.locks + e);
        return true;
    }

    // Places pinned x in a full selection `out` of m (room for max): in a
    // free slot, else in place of the farthest entry not pinned.  There is
    // one: a list holds its pinned entries, and so never more than max.
    void restore(int32_t e, int32_t x, double dx, int32_t *out_i, double *out_d, int &m, int max)
    {
        if (m < max) {
            out_i[m] = x;
            out_d[m] = dx;
            ++m;
            return;
        }
        for (int s = m - 1; s >= 0; --s) {
            if (!pinned(e, out_i[s])) {
                out_i[s] = x;
                out_d[s] = dx;
                return;
            }
        }
    }

    // Adds q (at distance d) to e's list on `level`, under e's lock.
    void connect(int32_t e, int32_t q, double d, int level)
    {
        lock_node(g_.locks + e);
        link_in(e, q, d, level);
        unlock_node(g_.locks + e);
    }

    // Adds q to e's list on `level`, e's lock held: a full list merges q in
    // and keeps what the heuristic selects, and on level 0 every edge of
    // the tree besides (q's own when e is q's parent).
    void link_in(int32_t e, int32_t q, double d, int level)
    {
        const int max = g_.max_links(level);
        int32_t *list = g_.links(e, level);
        // The old neighbours, decoded; only this thread writes the list now.
        // They sit in disc_i past its first max entries: the selection below
        // drops fewer than max candidates, so they outlive it.
        int32_t *old = elements<int32_t>(rec_.disc_i) + max;
        int n = 0;
        while (n < max && list[n] > 0) {
            old[n] = list[n] - 1;
            ++n;
        }
        if (find(old, n, q) >= 0)
            return;
        if (n < max) {
            store_release(list + n, q + 1);
            return;
        }
        // The merge: e's neighbours and q, each once, with its distance to e.
        const int32_t gen = next_generation(rec_.cur_mark_gen, rec_.mark_gen);
        int merged = 0;
        const float *ev = g_.vec(e);
        merge(q, d, gen, merged);
        for (int j = 0; j < n; ++j) {
            const int32_t x = old[j];
            if (x != e)
                merge(x, dist(ev, g_.vec(x)), gen, merged);
        }
        // merge() gathers into sel; the selection keeps its choice in the
        // search pool, free once this insert has searched its levels.
        double *merged_d = elements<double>(rec_.sel_d);
        int32_t *merged_i = elements<int32_t>(rec_.sel_i);
        sort_pairs(merged_d, merged_i, merged);
        int32_t *kept_i = elements<int32_t>(rec_.pool_i);
        double *kept_d = elements<double>(rec_.pool_d);
        int m = select(merged_i, merged_d, merged, max, kept_i, kept_d);
        if (level == 0) {
            const double *best_in = elements<double>(rec_.best_in);
            for (int j = 0; j <= n; ++j) {
                const int32_t x = j < n ? old[j] : q;
                if (pinned(e, x) && find(kept_i, m, x) < 0)
                    restore(e, x, j < n ? best_in[x] : d, kept_i, kept_d, m, max);
            }
        }
        for (int j = 0; j < m; ++j)
            store_release(list + j, kept_i[j] + 1);
        for (int j = m; j < n; ++j)
            store_release(list + j, 0);
    }

    const Graph &g_;
    qv_scratch &rec_;
    const bool ip_;
    // Prefetching stops after 8 lines: longer vectors stream in anyway.
    const uintptr_t vec_bytes_ = static_cast<uintptr_t>(imin(g_.p->dim * 4, 512));
    Py_ssize_t cache_len_;
    const float *q_ = nullptr;
    int32_t cache_stamp_ = 0;
    int64_t hits_ = 0, misses_ = 0;
};

// Inserts job.first + i for the i this thread takes from job.next.
void insert_nodes(const Graph &g, qv_scratch *rec, InsertJob &job)
{
    Worker worker(g, rec);
    for (int64_t i; (i = __atomic_fetch_add(&job.next, 1, __ATOMIC_RELAXED)) < job.n;) {
        const auto v = static_cast<int32_t>(job.first + i);
        memcpy(g.vec_mut(v), job.vectors + i * g.p->dim, sizeof(float) * static_cast<size_t>(g.p->dim));
        worker.insert(v, job.levels[i], job.entry);
        __atomic_fetch_add(job.count, 1, __ATOMIC_RELEASE);
    }
}

// Answers the queries of the chunks this thread takes from job.next.
void search_queries(const Graph &g, qv_scratch *rec, SearchJob &job)
{
    Worker worker(g, rec);
    const int64_t chunk = 16;
    for (int64_t s; (s = __atomic_fetch_add(&job.next, chunk, __ATOMIC_RELAXED)) < job.n;) {
        for (int64_t r = s, end = s + chunk < job.n ? s + chunk : job.n; r < end; ++r)
            worker.query(job.queries + r * g.p->dim, job.entry, job.k, job.ef, job.epsilon,
                         job.out_i + r * job.k, job.out_d + r * job.k);
    }
}

}  // namespace KNN_ARCH
}  // namespace
}  // namespace knn
