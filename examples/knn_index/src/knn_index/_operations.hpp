// knn_index operations: an add and a search over an index, run on threads
// of their own, whose work is compiled once per instruction set with the
// copy for this CPU picked at load.
#pragma once

#include <Python.h>

#include <cstdint>

#include "_core.hpp"

namespace knn {

// Picks the copy of the work compiled for the named kernels ("avx512",
// "avx2"; any other name: the portable one).  Once, from the module's exec
// step.
void pick_workers(const char *kernel);

// Adds the n rows of dim floats at rows, each within the bound of
// _vectors.hpp, on up to `threads` threads (1 to the usable CPUs); their
// consecutive ids start at *first.  Attached.  0, or -1 with an exception
// set and the index as it was.
int add_rows(Core &c, const float *rows, int64_t n, int threads, int64_t *first);

// The breadth of a search for k nodes asked to search with breadth ef, on
// an index that has handed out `ids_given` ids: ef, at least k (so that it
// can find k), at most every node (a pool can hold no more, and so the
// spare records are never grown past the index).
int search_breadth(int k, int ef, int64_t ids_given);

// Where a search writes its answer: a row of k ids and one of k distances
// per query.
struct Answer {
    int64_t *ids;
    float *distances;
    Py_ssize_t ids_bytes, distances_bytes;
};

// The k nearest nodes of each of the nq rows of dim floats at queries,
// each within the bound of _vectors.hpp, nearest first, into `out`: with
// breadth search_breadth(k, ef), or with the epsilon bound in a pool of
// that many when epsilon >= 0; on up to `threads` threads (1 to the
// usable CPUs).
// Attached.  0, or -1 with an exception set (ValueError when out shares
// memory with itself or with the index's arrays).
int search_rows(Core &c, const float *queries, int64_t nq, int k, int ef, double epsilon,
                int threads, const Answer &out);

}  // namespace knn
