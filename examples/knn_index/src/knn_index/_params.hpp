// knn_index parameters: the fixed description of an index, the ranges its
// parameters lie in, and what follows from them.  No state, no Python: a
// new index and a file's header are held to the same rule here.
#pragma once

#include <cstddef>
#include <cstdint>

namespace knn {

constexpr int MAX_M = 256;

// The longest distance cache of a record.  A record takes about 44 bytes
// per entry, so this bound keeps one under 50 MB; an operation meets far
// fewer nodes than this.
constexpr int MAX_SEARCH_CACHE = 1 << 20;

// COS holds its vectors at unit length (the front scales each vector it is
// given, queries too), so the inner-product kernel's 1 - <a, b> is the
// cosine distance and no kernel of its own is needed.
enum Metric : int { L2 = 0, IP = 1, COS = 2 };

// Whether the metric is measured by the inner-product kernel.
constexpr bool by_inner_product(Metric m) { return m != L2; }

// Whether the index holds, and searches with, vectors of unit length only.
constexpr bool unit_length(Metric m) { return m == COS; }

// The fixed description of an index.
struct Params {
    int dim, M, M0, ef_construction;
    Metric metric;
    uint64_t seed;
    int block_words;   // int32 words a node's block takes
    int vec_words;     // dim, rounded so the list starts 16-byte aligned
    int search_cache;  // length of a search record's distance cache
    double level_mult;
};

// Why these are not the parameters of an index, written into `why` as the
// text of the ValueError a new index raises; false when they are.  The
// values are taken wide, as a file's header holds them.
bool params_fault(int64_t dim, int64_t M, int64_t ef_construction, int64_t metric,
                  int64_t search_cache, char *why, size_t why_len);

// The int32 words of a node's vector: dim, rounded up so that the list
// after it starts 16-byte aligned.
constexpr int64_t vec_words_for(int64_t dim) { return (dim + 3) / 4 * 4; }

// The int32 words of a node's block: its vector, then its level-0 list of
// 2M words, in whole 64-byte lines.
constexpr int64_t block_words_for(int64_t dim, int64_t M)
{
    return (vec_words_for(dim) + 2 * M + 15) / 16 * 16;
}

// The parameters, which params_fault accepted, and what follows from them.
Params make_params(int dim, int M, int ef_construction, Metric metric, uint64_t seed,
                   int search_cache);

}  // namespace knn
