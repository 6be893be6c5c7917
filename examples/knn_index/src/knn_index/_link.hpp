// Linking a new node into the graph: its levels searched, its neighbours
// selected by the heuristic, the reverse links merged into full lists, and
// the spanning tree that keeps every node reachable.  One copy per
// instruction set (see _worker.hpp).
//
// What an insert takes from the record, besides what its searches take
// (_search.hpp):
//   lvl_i/lvl_d/lvl_cnt   one row per level: the insert's search results of
//     that level (stride ef_construction), then the neighbours it selected
//     there.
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
// code is compiled for one set only.  It comes after
// _search.hpp, whose copy it builds on.

#include <sched.h>

#include <quorvel/scratch.hpp>

#include <cstdint>
#include <cstring>

#include "_graph.hpp"

namespace knn {
namespace {
namespace KNN_ARCH {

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

// A node's lock, held for the guard's scope.
class NodeLock {
public:
    explicit NodeLock(uint8_t *b) : b_(b) { lock_node(b_); }
    ~NodeLock() { unlock_node(b_); }
    NodeLock(const NodeLock &) = delete;
    NodeLock &operator=(const NodeLock &) = delete;

private:
    uint8_t *b_;
};

class Linker : public Searcher {
public:
    using Searcher::Searcher;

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
        {
            const NodeLock q_held(g_.locks + q);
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
        }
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
    // Whether two vectors are equal in every element (bitwise: +0 and -0
    // differ, which only keeps a near copy as a neighbour).
    bool same_vector(const float *a, const float *b) const
    {
        return memcmp(a, b, static_cast<size_t>(g_.p->dim) * sizeof(float)) == 0;
    }

    // The selection heuristic over n candidates in ascending order of their
    // distance to the node being linked: a candidate nearer to a neighbour
    // already selected than to that node is dropped (dominated; kept in
    // disc), and so is an exact copy of a selected neighbour, which stands
    // for it.  The first rule misses a copy when the node is a copy too:
    // all three are at distance 0 and 0 < 0 is false.  Without the second,
    // such a node kept every copy it met, copies linked only to copies,
    // their full lists took in no other node, and searches that entered
    // them stayed inside (recall 0.63-0.85 at any ef with 400 copies among
    // 2,000 rows, added first).  The vectors are compared only at a tie,
    // d(c, s) = d(c, q), which is rare without copies.  At most `target`
    // are selected, into out; returns how many.  With no more candidates
    // than `target`, all are kept.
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
                const float *sv = g_.vec(out_i[s]);
                const double d_cs = dist(c, sv);
                if (d_cs < in_d[k] || (d_cs == in_d[k] && same_vector(c, sv))) {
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
        const NodeLock e_held(g_.locks + e);
        int32_t *list = g_.links(e, 0);
        int children = 0;
        for (int j = 0; j < g_.p->M0 && list[j] > 0; ++j)
            children += parent_of(list[j] - 1) == e;
        if (children >= g_.p->M)
            return false;
        {
            // q selected at most M neighbours: its list has room for e.
            int32_t *mine = g_.links(q, 0);
            const NodeLock q_held(g_.locks + q);
            int n = 0;
            while (n < g_.p->M0 && mine[n] > 0 && mine[n] != e + 1)
                ++n;
            if (n < g_.p->M0 && mine[n] == 0)
                store_release(mine + n, e + 1);
        }
        __atomic_store_n(g_.parent + q, e + 1, __ATOMIC_RELAXED);
        link_in(e, q, d, 0);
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
        const NodeLock e_held(g_.locks + e);
        link_in(e, q, d, level);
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
};

}  // namespace KNN_ARCH
}  // namespace
}  // namespace knn
