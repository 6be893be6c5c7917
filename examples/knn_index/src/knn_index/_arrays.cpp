// knn_index arrays: the table of the arrays, and their growth.
#include "_arrays.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>

namespace knn {

// Arrays grow in two steps. make_growth allocates larger ones through Python and has each checked
// as it is adopted; install_growth then copies the part in use and swaps them in with C code
// alone. A Growth carries the new arrays in and, after the swap, the replaced ones out, so they
// are released when it goes. The rows below must stand in ArrayId order, because the same number
// indexes this table and the arrays.
const ArraySpec ARRAY_SPECS[N_ARRAYS] = {
    {"blocks", &INT32, false}, {"upper", &INT32, true},  {"levels", &INT8, false},
    {"upper_off", &INT32, false}, {"locks", &UINT8, false}, {"parent", &INT32, false},
};

int64_t bytes_used(ArrayId id, int64_t n, int64_t words, int block_words)
{
    const ArraySpec &s = ARRAY_SPECS[id];
    // With n = 10 and block_words = 48, blocks takes 480 elements, or 1920 bytes of int32, and
    // levels 10 bytes. The words before block 0 are not counted.
    const int64_t elements = s.per_word ? words : id == BLOCKS ? n * block_words : n;
    return elements * s.elem->size;
}

int Array::adopt(quorvel::object fresh, Py_ssize_t length, const Elem &e, const char *what)
{
    if (!fresh)
        return -1;
    // Acquired into a local first, so that a failed check leaves the old array and its buffer
    // untouched.
    Buffer nb;
    if (nb.acquire(fresh.get(), PyBUF_RECORDS_RO) < 0 ||
        check_buffer(nb.view(), what, e, 1, &length) < 0)
        return -1;
    release();
    obj = std::move(fresh);
    buf = std::move(nb);
    return 0;
}

void Array::swap(Array &other) noexcept
{
    // The references change hands as raw pointers, and each object is emptied before it is
    // assigned to, so nothing is released on the way.
    PyObject *mine = obj.detach();
    obj = quorvel::object::steal(other.obj.detach());
    other.obj = quorvel::object::steal(mine);
    buf.swap(other.buf);
}

const char *Arrays::owner_of(const void *p, Py_ssize_t len) const
{
    // An array not yet made spans 0 bytes and so never matches.
    for (int k = 0; k < N_ARRAYS; ++k)
        if (share_memory(p, len, of[k].buf.data(), of[k].bytes()))
            return ARRAY_SPECS[k].name;
    return nullptr;
}

Py_ssize_t Arrays::bytes() const
{
    Py_ssize_t total = 0;
    for (const Array &a : of)
        total += a.bytes();
    return total;
}

namespace {

// A fresh array of `length` elements of e from grown, checked.
int make_array(Array &out, Py_ssize_t length, const Elem &e, const char *what)
{
    quorvel::object shape = quorvel::object::steal(PyLong_FromSsize_t(length));
    if (!shape)
        return -1;
    // A null result of grown needs no check here: adopt returns -1 for it and leaves the exception
    // as it is.
    return out.adopt(api.grown(Py_None, 0, shape.get(), *e.dtype, true), length, e, what);
}

// Whether an array of g shares memory with another of g or of a; names the
// two in g.clash.
bool clashes(const Arrays &a, Growth &g)
{
    // Each new array is compared with all of a's and with the new ones before it, so each pair of
    // new arrays is compared once.
    for (int i = 0; i < N_ARRAYS; ++i) {
        const Array &mine = g.fresh[i], *earlier = g.fresh;
        const char *other = a.owner_of(mine.buf.data(), mine.bytes());
        for (int j = 0; other == nullptr && j < i; ++j)
            if (share_memory(mine.buf.data(), mine.bytes(), earlier[j].buf.data(), earlier[j].bytes()))
                other = ARRAY_SPECS[j].name;
        if (other != nullptr) {
            g.clash[0] = ARRAY_SPECS[i].name;
            g.clash[1] = other;
            return true;
        }
    }
    return false;
}

}  // namespace

int make_growth(Growth &g, int block_words, int64_t nodes, int64_t words, int64_t node_cap,
                int64_t word_cap)
{
    constexpr int64_t most = std::numeric_limits<int32_t>::max();
    if (nodes > node_cap) {
        // Growing from 1000 for 1500 nodes gives 2000; from 0 for 10 nodes it gives 1024.
        g.node_cap = std::min<int64_t>(std::max<int64_t>({nodes, 2 * node_cap, 1024}), most);
        for (int k = 0; k < N_ARRAYS; ++k) {
            const ArraySpec &s = ARRAY_SPECS[k];
            // 16 words more of blocks, so that block 0 can start on a 64-byte line.
            const int64_t length = k == BLOCKS ? 16 + g.node_cap * block_words : g.node_cap;
            if (!s.per_word && make_array(g.fresh[k], length, *s.elem, s.name) < 0)
                return -1;
        }
    }
    // A part that is not short keeps a capacity of 0 in g, which install_growth takes as nothing
    // to put in place.
    if (words > word_cap) {
        g.word_cap = std::min<int64_t>(std::max<int64_t>({words, 2 * word_cap, 1024}), most);
        const ArraySpec &s = ARRAY_SPECS[UPPER];
        if (make_array(g.fresh[UPPER], g.word_cap, *s.elem, s.name) < 0)
            return -1;
    }
    return 0;
}

bool install_growth(Arrays &a, int block_words, Growth &g, int64_t ids, int64_t words)
{
    if (clashes(a, g))
        return false;
    // Compared with the capacity as it is now, since another growth may have been installed after
    // g was made.
    if (g.node_cap > a.node_cap) {
        const auto addr = reinterpret_cast<uintptr_t>(g.fresh[BLOCKS].buf.data());
        // The words up to the next 64-byte line: 16 bytes past a line gives 48 / 4 = 12, and on a
        // line the outer % 64 gives 0, not 16. At most 15, so the 16 spare words suffice.
        const int64_t off = static_cast<int64_t>((64 - addr % 64) % 64 / 4);
        // Old and new blocks each start at their own offset, so a.block_off must keep its old
        // value until this copy is done.
        if (ids > 0)
            std::memcpy(g.fresh[BLOCKS].at<int32_t>() + off, a[BLOCKS].at<int32_t>() + a.block_off,
                        static_cast<size_t>(bytes_used(BLOCKS, ids, words, block_words)));
        a.block_off = off;
        for (int k = 0; k < N_ARRAYS; ++k) {
            if (ARRAY_SPECS[k].per_word)
                continue;
            const auto id = static_cast<ArrayId>(k);
            if (ids > 0 && id != BLOCKS)
                std::memcpy(g.fresh[k].buf.data(), a[id].buf.data(),
                            static_cast<size_t>(bytes_used(id, ids, words, block_words)));
            a[id].swap(g.fresh[k]);
        }
        // An add takes a node's lock as it finds it; a load relies on that too.
        std::memset(a[LOCKS].at<uint8_t>() + ids, 0, static_cast<size_t>(g.node_cap - ids));
        a.node_cap = g.node_cap;
    }
    if (g.word_cap > a.word_cap) {
        // Words keep their positions, so the starts stored in upper_off stay right.
        if (words > 0)
            std::memcpy(g.fresh[UPPER].buf.data(), a[UPPER].buf.data(),
                        static_cast<size_t>(bytes_used(UPPER, ids, words, block_words)));
        a[UPPER].swap(g.fresh[UPPER]);
        a.word_cap = g.word_cap;
    }
    return true;
}

int clash_error(const Growth &g)
{
    PyErr_Format(PyExc_ValueError, "array for %s overlaps the memory of %s", g.clash[0],
                 g.clash[1]);
    return -1;
}

int grow_arrays(Arrays &a, int block_words, int64_t nodes, int64_t words)
{
    Growth g;
    if (make_growth(g, block_words, nodes, words, a.node_cap, a.word_cap) < 0)
        return -1;
    // With 0 ids and 0 words nothing is copied, and the lock of every node is cleared.
    return install_growth(a, block_words, g, 0, 0) ? 0 : clash_error(g);
}

}  // namespace knn
