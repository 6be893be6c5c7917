// knn_index load tree: the tree of level-0 edges a load hangs the file's
// nodes in, and the refusal of a file whose level 0 holds none.
#pragma once

#include <cstdint>

#include "_graph.hpp"

namespace knn {

// Hangs the n nodes of a loaded graph (its lists already checked: ids in
// range, distinct, none the node itself) in a tree rooted at `root`, the
// entry point, as later adds expect (_graph.hpp): each node's parent, + 1,
// into g.parent.  0; or 1 when level 0 has no such tree, with *why and the
// node it leaves out in *node; or -1 when memory runs out.
int hang_loaded_tree(const Graph &g, int64_t n, int32_t root, const char **why, int64_t *node);

}  // namespace knn
