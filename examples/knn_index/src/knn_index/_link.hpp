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
// code is compiled for one set only.  It includes the copy of
// _search.hpp that it builds on.

#include <sched.h>

#include <quorvel/scratch.hpp>

#include <cstdint>
#include <cstring>

#include "_graph.hpp"
#include "_search.hpp"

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

    // Links `node` (level L, vector in place) into the graph whose entry
    // point lives at entry_at.
    void insert(int32_t node, int L, int64_t *entry_at)
    {
        int64_t entry;
        if (become_first(node, L, entry_at, entry))
            return;   // nothing to link to
        begin(g_.vec(node));
        const int entry_top = static_cast<int>(entry >> 32);
        int32_t cur = static_cast<int32_t>(entry & 0xffffffff);
        double cur_d = qdist(cur);
        for (int l = entry_top; l > L; --l)
            greedy(cur, cur_d, l);
        const LevelRows rows = {elements<int32_t>(rec_.lvl_i), elements<double>(rec_.lvl_d),
                                elements<int32_t>(rec_.lvl_cnt), rec_.lvl_stride};
        const int top = imin(L, entry_top);
        search_levels(rows, top, cur, cur_d);
        const Harvest harvest = {elements<int32_t>(rec_.harvest_i),
                                 elements<int32_t>(rec_.harvest_j),
                                 elements<double>(rec_.harvest_d)};
        select_levels(rows, harvest, node, top);
        // Into the tree first, while no list holds the node: then it holds
        // its parent before anyone can merge its list.
        hang(node, rows.i, rows.d, rows.cnt[0]);
        apply_reverse_links(rows, harvest, top);
        if (L > entry_top)
            raise_entry(node, L, entry_at);
    }

private:
    // The record's level rows: an insert's search results of each level,
    // then the neighbours it selected there (_link.hpp's head).
    struct LevelRows {
        int32_t *i;
        double *d;
        int32_t *cnt;
        int64_t stride;
    };
    // The reverse links an insert records while it selects: neighbour i
    // takes node j at distance d.
    struct Harvest {
        int32_t *i, *j;
        double *d;
    };

    static int64_t packed_entry(int32_t node, int L)
    {
        return (static_cast<int64_t>(L) << 32) | node;
    }

    // The entry point as it stands, into `entry`; when there is none yet,
    // makes `node` the entry point and returns true: the first node.
    static bool become_first(int32_t node, int L, int64_t *entry_at, int64_t &entry)
    {
        entry = __atomic_load_n(entry_at, __ATOMIC_ACQUIRE);
        return entry == NO_ENTRY &&
               __atomic_compare_exchange_n(entry_at, &entry, packed_entry(node, L), false,
                                           __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
    }

    // How many of its pool's nearest slots an insert's level search
    // expands: 5/8 of the ef_construction it keeps, which all stay
    // candidates of the selection.  A build is its level searches, and the
    // last slots of a full pool cost the most distances for the least:
    // at M 16 and ef_construction 200 (125 slots expanded) the inserts
    // took 18-32% fewer distances over the benchmark's six sets (the
    // sentence embeddings 1,685 against 2,465 a node) and built them up to
    // 1.38 times as fast on 8 threads, while the default search of the
    // graph took -1 to +5% distances at equal recall (+4.7% on the word
    // vectors at recall 0.99, none on the sentences).  Expanding 100
    // slots cost the search up to 5% on uniform vectors; 64, up to 12% at
    // recall 0.99.
    static int insert_reach(int ef) { return ef - (ef * 3) / 8; }

    // Searches every level from `top` down, each from all that the level
    // above found (the first from (cur, cur_d)), into the level rows.
    void search_levels(const LevelRows &rows, int top, int32_t cur, double cur_d)
    {
        const int ef = g_.p->ef_construction;
        const int32_t *from_i = &cur;
        const double *from_d = &cur_d;
        int from_n = 1;
        for (int l = top; l >= 0; --l) {
            int32_t *row_i = rows.i + l * rows.stride;
            double *row_d = rows.d + l * rows.stride;
            rows.cnt[l] =
                search_level(from_i, from_d, from_n, ef, l, row_i, row_d, insert_reach(ef));
            from_i = row_i;
            from_d = row_d;
            from_n = rows.cnt[l];
        }
    }

    // Selects the node's neighbours on every level from its row, which then
    // holds the selection, nearest first; writes them into the node's lists
    // under its lock, and records each reverse link in the harvest.
    void select_levels(const LevelRows &rows, const Harvest &h, int32_t node, int top)
    {
        int32_t *sel_i = elements<int32_t>(rec_.sel_i);
        double *sel_d = elements<double>(rec_.sel_d);
        // Nothing reads recording back: it is set to exercise the record's flag.
        rec_.recording = 1;
        rec_.harvest_n = 0;
        {
            const NodeLock node_held(g_.locks + node);
            for (int l = top; l >= 0; --l) {
                int32_t *row_i = rows.i + l * rows.stride;
                double *row_d = rows.d + l * rows.stride;
                const int m = select(row_i, row_d, rows.cnt[l], g_.p->M, sel_i, sel_d);
                int32_t *own = g_.links(node, l);
                for (int j = 0; j < m; ++j) {
                    row_i[j] = sel_i[j];
                    row_d[j] = sel_d[j];
                    store_release(own + j, sel_i[j] + 1);
                    h.i[rec_.harvest_n] = sel_i[j];
                    h.j[rec_.harvest_n] = node;
                    h.d[rec_.harvest_n] = sel_d[j];
                    ++rec_.harvest_n;
                }
                rows.cnt[l] = m;
            }
        }
        rec_.recording = 0;
    }

    // The harvest's reverse links, level by level from `top`, each level's
    // in ascending order of the neighbour's id.
    void apply_reverse_links(const LevelRows &rows, const Harvest &h, int top)
    {
        Py_ssize_t at = 0;
        for (int l = top; l >= 0; --l) {
            const int m = rows.cnt[l];
            sort_by_target(h.i + at, h.d + at, m);
            for (int j = 0; j < m; ++j)
                connect(h.i[at + j], h.j[at + j], h.d[at + j], l);
            at += m;
        }
        rec_.harvest_n = 0;
    }

    // Makes `node` the entry point unless another of level L or higher
    // became it meanwhile.
    static void raise_entry(int32_t node, int L, int64_t *entry_at)
    {
        const int64_t mine = packed_entry(node, L);
        int64_t seen = __atomic_load_n(entry_at, __ATOMIC_ACQUIRE);
        while ((seen >> 32) < L &&
               !__atomic_compare_exchange_n(entry_at, &seen, mine, true, __ATOMIC_ACQ_REL,
                                            __ATOMIC_ACQUIRE)) {
        }
    }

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
    // d(c, s) = d(c, node), which is rare without copies.  At most `target`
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

    // Whether nbr -> x on level 0 is an edge of the tree, which stays.
    bool pinned(int32_t nbr, int32_t x) const
    {
        return parent_of(x) == nbr || parent_of(nbr) == x;
    }

    // Hangs `node` (in no list yet, its level-0 list written) below the
    // nearest of its n selected neighbours that has room for a child; when
    // none has, below a node reached from the nearest through children,
    // whose walk ends at the latest at a leaf.  Children only ever come, so a node
    // found full stays full and the walk never returns to it.
    void hang(int32_t node, const int32_t *near_i, const double *near_d, int n)
    {
        for (int j = 0; j < n; ++j)
            if (take_child(near_i[j], node, near_d[j]))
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
            if (take_child(next, node, dist(g_.vec(next), g_.vec(node))))
                return;
            full = next;
        }
    }

    // `node` below `nbr`, if nbr has fewer than M children: node's list gets
    // nbr, then nbr's list gets node, and each keeps the other from then on.
    bool take_child(int32_t nbr, int32_t node, double d)
    {
        const NodeLock nbr_held(g_.locks + nbr);
        int32_t *list = g_.links(nbr, 0);
        int children = 0;
        for (int j = 0; j < g_.p->M0 && list[j] > 0; ++j)
            children += parent_of(list[j] - 1) == nbr;
        if (children >= g_.p->M)
            return false;
        {
            // The node selected at most M neighbours: its list has room for nbr.
            int32_t *own = g_.links(node, 0);
            const NodeLock node_held(g_.locks + node);
            int n = 0;
            while (n < g_.p->M0 && own[n] > 0 && own[n] != nbr + 1)
                ++n;
            if (n < g_.p->M0 && own[n] == 0)
                store_release(own + n, nbr + 1);
        }
        __atomic_store_n(g_.parent + node, nbr + 1, __ATOMIC_RELAXED);
        link_in(nbr, node, d, 0);
        return true;
    }

    // Places pinned x in a full selection `out` of m (room for max): in a
    // free slot, else in place of the farthest entry not pinned.  There is
    // one: a list holds its pinned entries, and so never more than max.
    void restore(int32_t nbr, int32_t x, double dx, int32_t *out_i, double *out_d, int &m, int max)
    {
        if (m < max) {
            out_i[m] = x;
            out_d[m] = dx;
            ++m;
            return;
        }
        for (int s = m - 1; s >= 0; --s) {
            if (!pinned(nbr, out_i[s])) {
                out_i[s] = x;
                out_d[s] = dx;
                return;
            }
        }
    }

    // Adds `node` (at distance d) to nbr's list on `level`, under nbr's lock.
    void connect(int32_t nbr, int32_t node, double d, int level)
    {
        const NodeLock nbr_held(g_.locks + nbr);
        link_in(nbr, node, d, level);
    }

    // Adds `node` to nbr's list on `level`, nbr's lock held: a full list
    // merges the node in and keeps what the heuristic selects, and on level 0
    // every edge of the tree besides (the node's own when nbr is its parent).
    void link_in(int32_t nbr, int32_t node, double d, int level)
    {
        const int max = g_.max_links(level);
        int32_t *list = g_.links(nbr, level);
        // The old neighbours, decoded; only this thread writes the list now.
        // They sit in disc_i past its first max entries: the selection below
        // drops fewer than max candidates, so they outlive it.
        int32_t *old = elements<int32_t>(rec_.disc_i) + max;
        int n = 0;
        while (n < max && list[n] > 0) {
            old[n] = list[n] - 1;
            ++n;
        }
        if (find(old, n, node) >= 0)
            return;
        if (n < max) {
            store_release(list + n, node + 1);
            return;
        }
        // The merge: nbr's neighbours and node, each once, with its distance to nbr.
        const int32_t gen = next_generation(rec_.cur_mark_gen, rec_.mark_gen);
        int merged = 0;
        const float *nbr_vec = g_.vec(nbr);
        merge(node, d, gen, merged);
        for (int j = 0; j < n; ++j) {
            const int32_t x = old[j];
            if (x != nbr)
                merge(x, dist(nbr_vec, g_.vec(x)), gen, merged);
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
                const int32_t x = j < n ? old[j] : node;
                if (pinned(nbr, x) && find(kept_i, m, x) < 0)
                    restore(nbr, x, j < n ? best_in[x] : d, kept_i, kept_d, m, max);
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
