// knn_index load tree: a file holds the lists but not the tree that keeps
// every node reachable, so a load finds one again.
//
// Later adds rely on the tree's edges running both ways: each node holds
// its parent and is held by it, and no merge drops such an edge once it is
// the tree's.  A file this index saved holds such edges between all its
// nodes, its tree's own, whatever else its lists hold.  A graph without
// them (lists emptied, a star, edges one way only) would lose nodes to
// later merges, or leave them where no search from the entry point goes,
// so the load refuses it.  The upper levels need no such path: a descent
// that misses a node there still finds it on level 0, and adds do not keep
// one there (at M 2 most upper nodes are out of reach on their level).
//
// The work is linear in the size of the lists, and reads them in id order
// three times and never at random: the edges x -> u with x < u are
// gathered by u, so that at u the edges that run both ways are those of
// u's list that point back into that set; they join the nodes into one
// tree (union by size), whose n - 1 edges are then rooted at the entry
// point.
#include "_load_tree.hpp"

#include <cstring>
#include <memory>
#include <new>
#include <utility>

namespace knn {

namespace {

// The root of v's set; roots hold minus their set's size.  Halves the path
// on the way.
int32_t find(int32_t *up, int32_t v)
{
    while (up[v] >= 0) {
        if (up[up[v]] >= 0)
            up[v] = up[up[v]];
        v = up[v];
    }
    return v;
}

// Node x's level-0 list, decoded, with the list some nodes on asked for:
// the passes below go through the blocks in order, one line or two of
// each, too far apart for the hardware to fetch them ahead.
int list_of(const Graph &g, int64_t n, int32_t x, int32_t *out)
{
    constexpr int AHEAD = 16;
    if (x + AHEAD < n)
        __builtin_prefetch(g.links(x + AHEAD, 0), 0, 0);
    return g.decode(x, 0, out);
}

template <class T> std::unique_ptr<T[]> array(size_t n)
{
    return std::unique_ptr<T[]>(new (std::nothrow) T[n == 0 ? 1 : n]);
}

// Why the first node outside the entry point's set is left out: whether
// the entry point reaches it at all, over edges of either direction.
const char *why_left_out(const Graph &g, int64_t n, int32_t root, int32_t lost, int32_t *seen,
                         int32_t *queue)
{
    std::memset(seen, 0, static_cast<size_t>(n) * sizeof *seen);
    int32_t out[2 * MAX_M];
    int64_t head = 0, tail = 0;
    seen[root] = 1;
    queue[tail++] = root;
    while (head < tail) {
        const int cnt = g.decode(queue[head++], 0, out);
        for (int j = 0; j < cnt; ++j)
            if (!seen[out[j]]) {
                seen[out[j]] = 1;
                queue[tail++] = out[j];
            }
    }
    return seen[lost] ? "is reached from the entry point on level 0 only over edges that run one way"
                      : "is not reached from the entry point on level 0";
}

}  // namespace

int hang_loaded_tree(const Graph &g, int64_t n, int32_t root, const char **why, int64_t *node)
{
    const auto N = static_cast<size_t>(n);
    int32_t out[2 * MAX_M];
    // start[u] .. start[u + 1]: where the x < u that hold u lie in `lower`.
    auto start = array<int64_t>(N + 1);
    if (!start)
        return -1;
    std::memset(start.get(), 0, (N + 1) * sizeof start[0]);
    for (int32_t x = 0; x < n; ++x) {
        const int cnt = list_of(g, n, x, out);
        for (int j = 0; j < cnt; ++j)
            start[static_cast<size_t>(out[j]) + 1] += x < out[j];
    }
    for (size_t u = 0; u < N; ++u)
        start[u + 1] += start[u];
    auto lower = array<int32_t>(static_cast<size_t>(start[N]));
    auto up = array<int32_t>(N);
    auto stamp = array<int32_t>(N);
    auto edges = array<int32_t>(2 * N);   // the tree's, as pairs
    if (!lower || !up || !stamp || !edges)
        return -1;
    // Filled by moving each start to its end, then back.
    for (int32_t x = 0; x < n; ++x) {
        const int cnt = list_of(g, n, x, out);
        for (int j = 0; j < cnt; ++j)
            if (x < out[j])
                lower[static_cast<size_t>(start[static_cast<size_t>(out[j])]++)] = x;
    }
    for (size_t u = N; u > 0; --u)
        start[u] = start[u - 1];
    start[0] = 0;

    // Each edge both ways is met once, at its larger end u: stamp[x] == u
    // for the x < u that hold u.
    for (size_t v = 0; v < N; ++v)
        up[v] = stamp[v] = -1;
    int64_t joined = 0;
    for (int32_t u = 0; u < n; ++u) {
        for (int64_t at = start[u]; at < start[u + 1]; ++at)
            stamp[lower[static_cast<size_t>(at)]] = u;
        const int cnt = list_of(g, n, u, out);
        for (int j = 0; j < cnt; ++j) {
            const int32_t x = out[j];
            if (x > u || stamp[x] != u)
                continue;
            int32_t a = find(up.get(), u), b = find(up.get(), x);
            if (a == b)
                continue;
            if (up[a] > up[b])   // a the larger set
                std::swap(a, b);
            up[a] += up[b];
            up[b] = a;
            edges[static_cast<size_t>(2 * joined)] = u;
            edges[static_cast<size_t>(2 * joined + 1)] = x;
            ++joined;
        }
    }
    lower.reset();
    auto queue = array<int32_t>(N);
    if (!queue)
        return -1;
    if (joined != n - 1) {
        const int32_t mine = find(up.get(), root);
        int32_t lost = 0;
        while (find(up.get(), lost) == mine)
            ++lost;
        *node = lost;
        *why = why_left_out(g, n, root, lost, stamp.get(), queue.get());
        return 1;
    }

    // The tree's edges by node (start and lower again), then breadth first
    // from the entry point, each node below the one it was met from.
    std::memset(start.get(), 0, (N + 1) * sizeof start[0]);
    for (int64_t e = 0; e < 2 * joined; ++e)
        ++start[static_cast<size_t>(edges[static_cast<size_t>(e)]) + 1];
    for (size_t u = 0; u < N; ++u)
        start[u + 1] += start[u];
    auto near = array<int32_t>(static_cast<size_t>(2 * joined));
    if (!near)
        return -1;
    for (int64_t e = 0; e < 2 * joined; ++e) {
        const int32_t a = edges[static_cast<size_t>(e)], b = edges[static_cast<size_t>(e ^ 1)];
        near[static_cast<size_t>(start[static_cast<size_t>(a)]++)] = b;
    }
    for (size_t u = N; u > 0; --u)
        start[u] = start[u - 1];
    start[0] = 0;
    std::memset(g.parent, 0, N * sizeof *g.parent);
    int64_t head = 0, tail = 0;
    queue[tail++] = root;
    while (head < tail) {
        const int32_t u = queue[head++];
        for (int64_t at = start[u]; at < start[u + 1]; ++at) {
            const int32_t x = near[static_cast<size_t>(at)];
            if (x != root && g.parent[x] == 0) {
                g.parent[x] = u + 1;
                queue[tail++] = x;
            }
        }
    }
    return 0;
}

}  // namespace knn
