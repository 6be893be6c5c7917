// knn_index records: the _Scratch records the operations work in, and the
// spares the index keeps of them between operations.
//
// The index keeps spare records, some for inserts and some for searches; a
// worker thread takes one record for the whole of an operation, so no
// record is used by two threads at once.  An operation runs on at most as
// many threads as the process may use CPUs, and the index keeps no more
// search spares than that: records made beyond it, for operations that ran
// at the same time, go when they come back.  Every record keeps the short
// distance cache it was made with (search_cache long; ensure_n with_cache
// false): within one level search the visit stamps already keep a node
// from being measured twice, so a cache as long as the index served 1-2%
// of an insert's distances and cost it more than that in stores.  Insert
// records follow the node count with their stamps, marks and best_in
// (ensure_n), some 20 bytes a node each, so after a long add (a build) only
// one stays, for the next add, and the others go.  A short add keeps them
// all, for making them again would cost the next one more than its inserts
// (the add decides which it is).  The cache counters of a record that goes
// are added to the index's.  What a worker keeps in each family is
// described in _search.hpp and _link.hpp.
#pragma once

#include <quorvel/scratch.hpp>

#include <cstdint>
#include <mutex>
#include <vector>

#include "_imports.hpp"
#include "_params.hpp"

namespace knn {

// Which spares a record is taken from and given back to.
enum class RecordUse { insert, search };

// Records, each held by one reference of its own.
using Records = std::vector<quorvel::object>;

// The record that r holds (a _Scratch, which only the spares and the
// operations hold).
inline qv_scratch *record_of(const quorvel::object &r)
{
    return reinterpret_cast<qv_scratch *>(r.get());
}

struct Spares {
    std::mutex m;   // guards all below
    Records insert, search;
    int made = 0;   // records created, in all
    // The cache counters of the records that went, by use.
    long long gone_hits[2] = {0, 0}, gone_misses[2] = {0, 0};

    Records &of(RecordUse use) { return use == RecordUse::insert ? insert : search; }
};

// Tops `out` up to `threads` records of use `kind` from the spares (made
// when there are none) and grows each for an operation on an index of
// `node_cap` nodes, with search breadth ef.  Attached, outside the gate:
// creation and growth go through NumPy.  0, or -1 with an exception set and
// `out` given back.
int take_records(Spares &s, const Params &p, RecordUse kind, int threads, int ef, int64_t node_cap,
                 Records &out);

// Puts records back among the spares of their use, which keep up to one
// per usable CPU, or, with `one_insert_record`, one insert record in all
// (the first of recs: spares kept from earlier adds go too); the others
// go, their cache counters kept (attached, and outside the spares' lock: a
// record's arrays may run any code as they go).
void give_records(Spares &s, RecordUse kind, Records &recs, bool one_insert_record = false);

// What the spares hold, by use (0 insert, 1 search), for stats().
struct SpareCounts {
    long long hits[2] = {0, 0}, misses[2] = {0, 0};   // of the spares and of the records that went
    Py_ssize_t largest[2] = {0, 0};   // bytes of the largest spare's arrays
    int spare[2] = {0, 0};
    int made = 0;
};
SpareCounts count_spares(Spares &s);

// New references to the spares, by use (0 insert, 1 search).
void copy_spares(Spares &s, Records (&out)[2]);

}  // namespace knn
