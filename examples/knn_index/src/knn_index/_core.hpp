// knn_index core: an index's state as its operations share it, and the
// start of an operation: what it needs made before it enters the gate.
#pragma once

#include <cstdint>
#include <mutex>
#include <random>
#include <utility>

#include "_arrays.hpp"
#include "_gate.hpp"
#include "_graph.hpp"
#include "_records.hpp"

namespace knn {

struct Core {
    const Params p;
    Arrays arrays;
    Gate gate;
    int64_t entry = NO_ENTRY;   // (level << 32) | id; atomic access only
    // Ids a search may meet: raised past a node before it is linked in, so
    // it is at least one past every node reachable; all of them are linked
    // in once no add runs.  Atomic access only.
    int64_t count = 0;
    std::mutex rng_m;   // guards rng
    std::mt19937_64 rng;
    // Last, so that they go first, before the arrays (attached).
    Spares spares;

    explicit Core(const Params &params) : p(params), rng(params.seed) {}
    Core(const Core &) = delete;
    Core &operator=(const Core &) = delete;

    Graph graph() const { return arrays.graph(p); }
};

// What an operation needs before it enters the gate: room in the arrays
// for `ids` more nodes and `words` upper words, and `threads` records of
// use `kind` (none when threads is 0) grown for the arrays as they are and
// for a search of breadth `ef`.
struct Needs {
    int64_t ids = 0, words = 0;
    RecordUse kind = RecordUse::search;
    int threads = 0;
    int ef = 0;
};

// Starts an operation (attached): makes what it needs, then enters the
// gate once no operation replaces the arrays and what it made still fits
// them, promising room for its ids and words.  Afterwards the arrays stay
// in place until it leaves the gate.  0, or -1 with an exception set and
// no record held.
int begin_operation(Core &c, const Needs &need, Records &recs);

// An operation from a successful begin() to end(), which runs at the end of
// the guard's scope if the code did not call it (on an early return).  The
// records stay the caller's: it gives them back after the end.
class Operation {
public:
    explicit Operation(Core &c) : c_(c) {}
    ~Operation() { end(); }
    Operation(const Operation &) = delete;
    Operation &operator=(const Operation &) = delete;

    int begin(const Needs &need, Records &recs)
    {
        if (begin_operation(c_, need, recs) < 0)
            return -1;
        open_ = true;
        return 0;
    }
    // Once; the later calls (the destructor's) do nothing.  Pure C++: it may
    // run detached.
    void end()
    {
        if (std::exchange(open_, false))
            c_.gate.leave();
    }

private:
    Core &c_;
    bool open_ = false;
};

}  // namespace knn
