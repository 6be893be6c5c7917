// knn_index parameters: the rule, and what follows from the parameters.
#include "_params.hpp"

#include <cmath>
#include <cstdio>

namespace knn {

// Tests run in order and stop at the first fault, so `why` gets one message, cut to fit why_len,
// and stays untouched when the result is false. The 64-bit arguments let a value too large for int
// be refused before it is narrowed for make_params.
bool params_fault(int64_t dim, int64_t M, int64_t ef_construction, int64_t metric,
                  int64_t search_cache, char *why, size_t why_len)
{
    if (dim < 1 || dim > 65536)
        std::snprintf(why, why_len, "dim must be between 1 and 65536");
    else if (M < 2 || M > MAX_M)
        std::snprintf(why, why_len, "M must be between 2 and %d", MAX_M);
    else if (ef_construction < 1 || ef_construction > 1 << 20)
        std::snprintf(why, why_len, "ef_construction must be between 1 and 2**20");
    else if (metric != L2 && metric != IP && metric != COS)
        std::snprintf(why, why_len, "unknown metric");
    else if (search_cache < 0)
        std::snprintf(why, why_len, "search_cache must not be negative");
    else if (search_cache > MAX_SEARCH_CACHE)
        std::snprintf(why, why_len, "search_cache must be at most 2**20 (%d)", MAX_SEARCH_CACHE);
    else
        return false;
    return true;
}

// Checks nothing itself: the values must already have passed params_fault.
Params make_params(int dim, int M, int ef_construction, Metric metric, uint64_t seed,
                   int search_cache)
{
    Params p;
    p.dim = dim;
    p.M = M;
    p.M0 = 2 * M;
    p.ef_construction = ef_construction;
    p.metric = metric;
    p.seed = seed;
    p.vec_words = static_cast<int>(vec_words_for(dim));
    p.block_words = static_cast<int>(block_words_for(dim, M));
    p.search_cache = search_cache;
    // M of at least 2 keeps the logarithm above zero. draw_levels multiplies -ln(u) by this, so a
    // node reaches level L or higher with probability M^-L, up to its cap: at M 16, one in 16 gets
    // past level 0.
    p.level_mult = 1.0 / std::log(static_cast<double>(M));
    return p;
}

}  // namespace knn
