// knn_index gate: the index's arrays, the gate that keeps them in place
// while operations run, and the records the operations take.
//
// The index's own arrays are NumPy arrays regrown with quorvel's `grown`:
//   blocks     int32, one block per node: the vector (dim float32), then the
//              level-0 list (M0 words), in whole 64-byte lines, block 0 on a
//              line; a list holds ids + 1 and ends at its first 0
//   levels     int8, the level of each node
//   upper_off  int32, where the node's lists of levels 1..L start in `upper`
//   upper      int32, rows of M words (lists as on level 0), L rows per node
//              of level L
//   locks      uint8, one lock per node, taken for writing its lists
//   parent     int32, the node's parent in the tree + 1, 0 for none
// Every array is checked when it comes from `grown` (length, element type,
// alignment, writable and contiguous, no memory shared with another), and
// nothing in a new one is taken on trust: an add clears the lists, lock
// and parent of each node it claims, and a growth clears the
// locks past the nodes in use, which a load takes as they are.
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
// are replaced only while no operation runs (the gate below).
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
//
// Records.  The index keeps spare _Scratch records, some for inserts and
// some for searches; a worker thread takes one record for the whole of an
// operation, so no record is used by two threads at once.  An operation
// runs on at most as many threads as the process may use CPUs, and the
// index keeps no more search spares than that: records made beyond it, for
// operations that ran at the same time, go when they come back.  Every
// record keeps the short distance cache it was made with (search_cache
// long; ensure_n with_cache false): within one level search the visit
// stamps already keep a node from being measured twice, so a cache as
// long as the index served 1-2% of an insert's distances and cost it more
// than that in stores.  Insert records follow the node count with their
// stamps, marks and best_in (ensure_n), some 20 bytes a node each, so
// after a long add (a build) only one stays, for the next add, and the
// others go.  A short add keeps them all, for making them again would
// cost the next one more than its inserts (index_add).  The cache
// counters of a record that goes are added to the index's.  What a
// worker keeps in each family is described in _search.hpp and _link.hpp.
#pragma once

#include <quorvel/scratch.hpp>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <random>
#include <utility>
#include <vector>

#include "_buffers.hpp"
#include "_graph.hpp"
#include "_threads.hpp"

namespace knn {

extern quorvel::scratch_api api;

// An array the index holds, with its buffer acquired; released when it
// goes (attached: dropping an array may run any code): the buffer first,
// then the array.  Moves hand the array over, so that each is released
// once; swap exchanges two without releasing either.
struct Array {
    quorvel::object obj;
    Buffer buf;

    // Takes over `fresh` if it is a writable, aligned, C-contiguous array
    // of `length` elements of e; otherwise drops it, sets an exception
    // naming `what` and keeps the old array.  Attached, outside the gate:
    // dropping an array may run any code.
    int adopt(quorvel::object fresh, Py_ssize_t length, const Elem &e, const char *what)
    {
        if (!fresh)
            return -1;
        Buffer nb;
        if (nb.acquire(fresh.get(), PyBUF_RECORDS_RO) < 0 ||
            check_buffer(nb.view(), what, e, 1, &length) < 0)
            return -1;
        release();
        obj = std::move(fresh);
        buf = std::move(nb);
        return 0;
    }
    void release()
    {
        buf.release();
        obj.release();
    }
    void swap(Array &other) noexcept
    {
        PyObject *mine = obj.detach();
        obj = quorvel::object::steal(other.obj.detach());
        other.obj = quorvel::object::steal(mine);
        buf.swap(other.buf);
    }
    template <class T> T *at() const { return buf.at<T>(); }
    Py_ssize_t bytes() const { return buf.bytes(); }
};

// Which spares a record is taken from and given back to.
enum class RecordUse { insert, search };

struct Core {
    Params p;
    Array blocks, levels, upper_off, upper, locks, parent;
    int64_t block_off = 0;    // words before block 0, which starts on 64 bytes
    int64_t cap = 0;          // nodes the arrays hold
    int64_t upper_cap = 0;    // words `upper` holds

    // The gate: operations in flight and the one that replaces the arrays.
    std::mutex gate_m;
    std::condition_variable gate_cv;
    int64_t reserved = 0;     // node ids handed out
    int64_t upper_used = 0;   // words of `upper` handed out
    int64_t promised = 0;     // ids handed out or promised to a running add
    int64_t promised_words = 0;
    int active = 0;
    bool exclusive = false;

    int64_t entry = NO_ENTRY;   // (level << 32) | id; atomic access only
    // Ids a search may meet: raised past a node before it is linked in, so
    // it is at least one past every node reachable; all of them are linked
    // in once no add runs.  Atomic access only.
    int64_t count = 0;

    std::mutex rng_m;
    std::mt19937_64 rng;

    std::mutex spares_m;
    std::vector<PyObject *> insert_spares, search_spares;
    int records_made = 0;
    // The cache counters of the records that went, by use.
    long long gone_hits[2] = {0, 0}, gone_misses[2] = {0, 0};

    Core() = default;
    Core(const Core &) = delete;
    Core &operator=(const Core &) = delete;
    // Attached: the spare records go first, then the arrays.
    ~Core();

    // The name of the index's array that shares memory with [p, p + len),
    // or nullptr.
    const char *owner_of(const void *p, Py_ssize_t len) const;

    Graph graph() const
    {
        return {blocks.at<int32_t>() + block_off, levels.at<int8_t>(), upper_off.at<int32_t>(),
                upper.at<int32_t>(), locks.at<uint8_t>(), parent.at<int32_t>(), &p};
    }
};


// Grows the arrays of an index that no other thread can see yet (a load's):
// arrays for `nodes` nodes and `words` words of upper lists.
int grow_arrays(Core &c, int64_t nodes, int64_t words);

// Turns the promise of begin_operation into consecutive ids and words.
void claim(Core &c, int64_t nodes, int64_t words, int64_t *first_id, int64_t *first_word);

// Ends an operation.  An add has claimed all it was promised by then.
void end_operation(Core &c);

// Holds the arrays alone (attached): for save and introspection.
void begin_exclusive(Core &c);
void end_exclusive(Core &c);

// The arrays held alone for the guard's scope (attached at both ends).
class Exclusive {
public:
    explicit Exclusive(Core &c) : c_(c) { begin_exclusive(c_); }
    ~Exclusive() { end_exclusive(c_); }
    Exclusive(const Exclusive &) = delete;
    Exclusive &operator=(const Exclusive &) = delete;

private:
    Core &c_;
};

// Puts records back among the spares of their use, which keep up to one
// per usable CPU, or, with `one_insert_record`, one insert record in all
// (the first of recs: spares kept from earlier adds go too); the others
// go, their cache counters kept (attached, and outside the spares' lock: a
// record's arrays may run any code as they go).
void give_records(Core &c, RecordUse kind, std::vector<qv_scratch *> &recs,
                  bool one_insert_record = false);

// What an operation needs before it enters the gate: room in the arrays
// for `nodes` more nodes and `words` upper words, and `threads` records of
// use `kind` (none when threads is 0) grown for the arrays as they
// are.  A search's breadth `ef` comes back as the records hold it: at most
// every node handed out, for the spares never hold more.
struct Needs {
    int64_t nodes = 0, words = 0;
    RecordUse kind = RecordUse::search;
    int threads = 0;
    int ef = 0;
};

// Starts an operation (attached): makes what it needs, then enters the
// gate once no operation replaces the arrays and what it made still fits
// them, promising room for its nodes and words.  Afterwards the arrays stay
// in place until end_operation.  0, or -1 with an exception set and no
// record held.
int begin_operation(Core &c, Needs &need, std::vector<qv_scratch *> &recs);

// An operation from a successful begin() to end(), which runs at the end of
// the guard's scope if the code did not call it (on an early return).  The
// records stay the caller's: it gives them back after the end.
class Operation {
public:
    explicit Operation(Core &c) : c_(c) {}
    ~Operation() { end(); }
    Operation(const Operation &) = delete;
    Operation &operator=(const Operation &) = delete;

    int begin(Needs &need, std::vector<qv_scratch *> &recs)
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
        if (open_) {
            open_ = false;
            end_operation(c_);
        }
    }

private:
    Core &c_;
    bool open_ = false;
};

}  // namespace knn
