// knn_index core: the start of an operation.
#include "_core.hpp"

namespace knn {

namespace {

// Grows the arrays of a shared index for `ids` nodes and `words` upper
// words in all, as seen at (node_cap, word_cap): makes them attached, then
// holds the gate alone and puts them in place (unless another growth has
// made room meanwhile), and lets the old ones go once the gate is left.
// 0, or -1 with an exception set.
int grow(Core &c, int64_t ids, int64_t words, int64_t node_cap, int64_t word_cap)
{
    Growth g;
    if (make_growth(g, c.p.block_words, ids, words, node_cap, word_cap) < 0)
        return -1;
    bool ok;
    Py_BEGIN_ALLOW_THREADS
    c.gate.hold_alone();
    ok = install_growth(c.arrays, c.p.block_words, g, c.gate.ids_given, c.gate.words_given);
    c.gate.let_go();
    Py_END_ALLOW_THREADS
    return ok ? 0 : clash_error(g);
}

}  // namespace

int begin_operation(Core &c, const Needs &need, Records &recs)
{
    int64_t records_for = -1;   // the node_cap the records are grown for
    for (;;) {
        Gate::Entry next;
        Gate::Seen seen;
        Py_BEGIN_ALLOW_THREADS
        next = c.gate.try_enter(c.arrays, need.ids, need.words, need.threads > 0, records_for,
                                seen);
        Py_END_ALLOW_THREADS
        int rc = 0;
        switch (next) {
        case Gate::Entry::entered:
            return 0;
        case Gate::Entry::too_many:
            PyErr_SetString(PyExc_OverflowError, "the index cannot hold more than 2**31 - 1 nodes");
            rc = -1;
            break;
        case Gate::Entry::must_grow:
            rc = grow(c, seen.ids, seen.words, seen.node_cap, seen.word_cap);
            break;
        case Gate::Entry::need_records:
            if (take_records(c.spares, c.p, need.kind, need.threads, need.ef, seen.node_cap,
                             recs) < 0)
                return -1;
            records_for = seen.node_cap;
            break;
        }
        if (rc < 0) {
            give_records(c.spares, need.kind, recs);
            return -1;
        }
    }
}

}  // namespace knn
