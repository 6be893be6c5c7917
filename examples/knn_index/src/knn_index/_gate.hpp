// knn_index gate: the operations that run over an index's arrays, the ids
// and upper words they are handed, and the holds that keep them all out
// while the arrays are replaced or read whole.
//
// Concurrency.  Any number of operations (add, search, save) run at once,
// each on threads of its own.  A list is written only under its node's lock,
// with release stores, and read without a lock with acquire loads: a reader
// may see a list half rewritten, but every id in it is a node whose vector
// was written before it was published.  An insert never holds two node
// locks: it writes its own lists under its own lock, then takes the lock of
// each new neighbour in turn, in ascending id order.  (Hanging a new node
// in the tree may take the new node's own lock inside its parent's; nobody
// else can want that lock, for no list holds the node yet.)  The arrays
// are replaced only while no operation runs: while the gate is held alone.
//
// No Python code runs while the gate is held, whether by an operation or
// by a growth: growth calls `grown` and so NumPy, which may run any code (a
// finaliser that searches or saves this very index, say).  So an operation
// makes the arrays and the records it needs first, then enters the gate
// and checks that what it made still fits the index, and makes more if it
// does not; a growth puts its new arrays in place and lets the old ones go
// only after it has left the gate.  Nothing runs Python code or allocates
// through Python while detached, and no lock is held while the thread
// waits to attach.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "_arrays.hpp"

namespace knn {

struct Gate {
    // Guards all below; a holder of the gate alone reads the counters
    // without it, for nobody writes them then.
    std::mutex m;
    std::condition_variable cv;

    // What the operations have been given.  At every moment that m is free:
    //   Core::count <= ids_given <= ids_promised <= Arrays::node_cap <= 2**31 - 1
    //   words_given <= words_promised <= Arrays::word_cap <= 2**31 - 1
    // where
    //   ids_given, words_given: the ids and `upper` words handed out to adds,
    //     from 0; the next add's begin where these end;
    //   ids_promised - ids_given, and the words' likewise: promised to adds
    //     that have entered and not yet been handed theirs (0 once they
    //     have), for which the arrays already have room;
    //   node_cap, word_cap: what the arrays hold, raised only while the gate
    //     is held alone;
    //   count: the ids a search may meet (Core); ids_given again once no add
    //     runs.
    // A load sets them all before any other thread sees the index.
    int64_t ids_given = 0, ids_promised = 0;
    int64_t words_given = 0, words_promised = 0;

    int active = 0;       // operations entered and not yet left
    bool alone = false;   // held alone: by a growth, or for a save or a look

    // What try_enter did, and what it saw under m: the ids and words
    // promised, with the asker's, and the arrays' room.
    enum class Entry { entered, too_many, must_grow, need_records };
    struct Seen {
        int64_t ids, words, node_cap, word_cap;
    };
    // Waits until the gate is not held alone, then enters with a promise
    // of `ids` more ids and `words` more upper words if they fit a's arrays
    // as they are and, when `with_records`, the records were grown for
    // node_cap nodes (`records_for`).  Only C++: it waits, so call it
    // detached.
    Entry try_enter(const Arrays &a, int64_t ids, int64_t words, bool with_records,
                    int64_t records_for, Seen &seen);

    // Turns an add's promise into consecutive ids and words: the first of
    // each into *first_id, *first_word.
    void hand_out(int64_t ids, int64_t words, int64_t *first_id, int64_t *first_word);

    // Ends an operation.  An add has been handed all it was promised by then.
    void leave();

    // Holds the gate alone: waits until nobody else holds it alone, then
    // until the operations in flight have left.  Only C++: it waits, so
    // call it detached.  let_go() ends the hold.
    void hold_alone();
    void let_go();

    // ids_given and words_given as they stand.
    void given(int64_t *ids, int64_t *words);
};

// The gate held alone for the guard's scope (attached at both ends): for a
// save and the looks at the whole graph.
class Exclusive {
public:
    explicit Exclusive(Gate &g);
    ~Exclusive() { g_.let_go(); }
    Exclusive(const Exclusive &) = delete;
    Exclusive &operator=(const Exclusive &) = delete;

private:
    Gate &g_;
};

}  // namespace knn
