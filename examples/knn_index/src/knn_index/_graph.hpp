// knn_index graph: the view of an index's arrays that inserts and searches
// work on, and the jobs their threads share.
//
// The graph.  Node v has a level L(v) drawn at insertion (geometric, mean
// 1/(M-1)); it is linked on levels 0..L(v).  Level 0 keeps up to M0 = 2M
// neighbours per node, every higher level up to M.  A search descends
// greedily from the entry point (the node of the highest level) to level 1,
// then runs a best-first search of breadth ef on level 0.  An insert
// searches every level of the new node with breadth ef_construction (and
// expands the nearest 5/8 of that pool, _link.hpp), picks
// its neighbours with the selection heuristic (a candidate nearer to an
// already selected neighbour than to the new node is dropped), links itself
// to them and them back to itself; a neighbour whose list is full merges the
// new node into its list and runs the same heuristic over the merge.
//
// Reachability.  The level-0 lists hold a spanning tree whose edges run
// both ways: each node but the first hangs below a parent, which holds it in
// its list while it holds the parent in its own, and no merge drops an edge
// of the tree.  Every node thus reaches the first node and the first node
// reaches every node, so a node once linked in stays reachable from every
// other, the entry point among them, whatever M is.  A new node's parent is
// the nearest of its selected neighbours with fewer than M children, so at
// least M - 1 entries of every list stay free for the heuristic; when all of
// them are full, the walk goes down from the nearest through children to a
// node with room (the tree's leaves have all of it).
// A file holds the lists but not the parents: a load hangs every node in a
// tree again, over edges that run both ways, and refuses a file whose level
// 0 has no such tree (_file_format.cpp).
#pragma once

#include <cstdint>

#include "_params.hpp"

namespace knn {

constexpr int64_t NO_ENTRY = -1;

// The index's arrays as the operations use them: workers read the lists
// without a lock and write them under the nodes' locks, and an insert
// writes its new node's vector before any list holds the node.
struct Graph {
    int32_t *blocks;
    int8_t *levels;
    int32_t *upper_off;
    int32_t *upper;
    uint8_t *locks;
    int32_t *parent;  // the node's parent in the tree + 1, 0 for none; atomic access only
    const Params *p;

    const float *vec(int32_t v) const
    {
        return reinterpret_cast<const float *>(blocks + static_cast<int64_t>(v) * p->block_words);
    }
    float *vec_mut(int32_t v) const
    {
        return reinterpret_cast<float *>(blocks + static_cast<int64_t>(v) * p->block_words);
    }
    // max_links(level) words: ids + 1, ending at the first 0 unless full.
    int32_t *links(int32_t v, int level) const
    {
        if (level == 0)
            return blocks + static_cast<int64_t>(v) * p->block_words + p->vec_words;
        return upper + upper_off[v] + static_cast<int64_t>(level - 1) * p->M;
    }
    int max_links(int level) const { return level == 0 ? p->M0 : p->M; }
    // The ids of a list nobody writes now (under exclusive access).
    int decode(int32_t v, int level, int32_t *out) const
    {
        const int32_t *list = links(v, level);
        int n = 0;
        while (n < max_links(level) && list[n] != 0) {
            out[n] = list[n] - 1;
            ++n;
        }
        return n;
    }
};

// One add: the threads take the rows one at a time from `next`.
struct InsertJob {
    int64_t next, n, first;
    const float *vectors;   // n rows of dim
    const int8_t *levels;   // n levels
    int64_t *entry;         // the index's entry point, (level << 32) | id
    int64_t *count;         // the index's node count, raised as each insert begins
};

// The queries a search thread takes at once, and the fewest a search
// starts a thread for.
constexpr int64_t QUERY_SHARE = 16;

// One search: the threads take the queries from `next`, QUERY_SHARE at a
// time and one at a time once no more than `tail` are left (see
// search_queries).
struct SearchJob {
    alignas(64) int64_t next;   // a line of its own: every take writes it
    alignas(64) int64_t n;
    int64_t tail;
    const float *queries;
    int64_t entry;
    int k, ef;
    double epsilon;   // < 0: search with breadth ef
    int64_t *out_i;
    float *out_d;
};

}  // namespace knn
