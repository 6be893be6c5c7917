// knn_index arrays: the index's own arrays, NumPy arrays regrown with
// quorvel's `grown`, the table that names them, and their growth.
//
//   blocks     int32, one block per node: the vector (dim float32), then the
//              level-0 list (M0 words), in whole 64-byte lines, block 0 on a
//              line; a list holds ids + 1 and ends at its first 0
//   upper      int32, rows of M words (lists as on level 0), L rows per node
//              of level L
//   levels     int8, the level of each node
//   upper_off  int32, where the node's lists of levels 1..L start in `upper`
//   locks      uint8, one lock per node, taken for writing its lists
//   parent     int32, the node's parent in the tree + 1, 0 for none
// Every array is checked when it comes from `grown` (length, element type,
// alignment, writable and contiguous, no memory shared with another), and
// nothing in a new one is taken on trust: an add clears the lists, lock
// and parent of each node it is handed, and a growth clears the locks past
// the nodes in use, which a load takes as they are.
#pragma once

#include <quorvel/scratch.hpp>

#include <cstdint>

#include "_buffers.hpp"
#include "_graph.hpp"

namespace knn {

// An array the index holds, with its buffer acquired; released when it
// goes (attached: dropping an array may run any code): the buffer first,
// then the array.  Moves hand the array over, so that each is released
// once; swap exchanges two without releasing either, so it may run
// detached.
struct Array {
    quorvel::object obj;
    Buffer buf;

    // Takes over `fresh` if it is a writable, aligned, C-contiguous array
    // of `length` elements of e; otherwise drops it, sets an exception
    // naming `what` and keeps the old array.  Attached, outside the gate.
    int adopt(quorvel::object fresh, Py_ssize_t length, const Elem &e, const char *what);
    void release()
    {
        buf.release();
        obj.release();
    }
    void swap(Array &other) noexcept;
    template <class T> T *at() const { return buf.at<T>(); }
    Py_ssize_t bytes() const { return buf.bytes(); }
};

// The index's arrays, in the order their memory is compared when a growth
// or a caller's array is checked against them.  A growth makes the arrays
// of nodes in this order, then `upper`.
enum ArrayId : int { BLOCKS, UPPER, LEVELS, UPPER_OFF, LOCKS, PARENT, N_ARRAYS };

struct ArraySpec {
    const char *name;
    const Elem *elem;
    bool per_word;   // one element per word of upper lists; else per node
                     // (blocks: block_words per node)
};
extern const ArraySpec ARRAY_SPECS[N_ARRAYS];

// The bytes of array `id` that n nodes and `words` upper words take.
int64_t bytes_used(ArrayId id, int64_t n, int64_t words, int block_words);

struct Arrays {
    Array of[N_ARRAYS];   // by ArrayId
    int64_t block_off = 0;   // words before block 0, which starts on 64 bytes
    int64_t node_cap = 0;    // nodes the arrays of nodes hold
    int64_t word_cap = 0;    // words `upper` holds

    Array &operator[](ArrayId id) { return of[id]; }
    const Array &operator[](ArrayId id) const { return of[id]; }
    // The name of the array that shares memory with [p, p + len), or
    // nullptr.
    const char *owner_of(const void *p, Py_ssize_t len) const;
    // The bytes allocated for all of them.
    Py_ssize_t bytes() const;
    // Where array `id` holds the first node's elements (blocks start on a
    // 64-byte line), or nullptr before the array is made.
    void *first(ArrayId id) const
    {
        if (id == BLOCKS)
            return of[BLOCKS].buf.held() ? of[BLOCKS].at<int32_t>() + block_off : nullptr;
        return of[id].buf.data();
    }
    Graph graph(const Params &p) const
    {
        return {static_cast<int32_t *>(first(BLOCKS)), of[LEVELS].at<int8_t>(),
                of[UPPER_OFF].at<int32_t>(), of[UPPER].at<int32_t>(), of[LOCKS].at<uint8_t>(),
                of[PARENT].at<int32_t>(), &p};
    }
};

// Arrays for a larger index: made attached, before they are put in place,
// and afterwards holding what they replaced, to be released attached.
struct Growth {
    int64_t node_cap = 0, word_cap = 0;   // what they are made for; 0: that part does not grow
    Array fresh[N_ARRAYS];
    const char *clash[2] = {nullptr, nullptr};   // two arrays found sharing memory
};

// Makes the arrays of g for `nodes` nodes and `words` upper words, where
// the arrays, as last seen (node_cap, word_cap), are short.  Doubles, so a
// growing index regrows O(log n) times.  Attached; 0, or -1 with an
// exception set.
int make_growth(Growth &g, int block_words, int64_t nodes, int64_t words, int64_t node_cap,
                int64_t word_cap);

// Puts the arrays of g in place, each holding what the one it replaces
// holds for the first `ids` nodes and `words` words; parts that a already
// has room for are left in g.  Only while no other thread uses a (a growth
// holds the gate alone).  Only C code: it may run detached.  False, and the
// arrays left as they were, if two arrays share memory: copying between
// them would go wrong.
bool install_growth(Arrays &a, int block_words, Growth &g, int64_t ids, int64_t words);

// The ValueError of the arrays that install_growth found sharing memory;
// -1.
int clash_error(const Growth &g);

// Grows the arrays of an index that no other thread can see yet (a load's)
// for `nodes` nodes and `words` upper words; 0, or -1 with an exception
// set.
int grow_arrays(Arrays &a, int block_words, int64_t nodes, int64_t words);

}  // namespace knn
