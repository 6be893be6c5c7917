// knn_index file format: dump writes the graph with a header and a
// checksum; load checks both and the structure of the graph before anything
// of it is used.
#include "_file_format.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <new>

#include "_arrays.hpp"
#include "_core.hpp"
#include "_gate.hpp"
#include "_load_tree.hpp"
#include "_vectors.hpp"

namespace knn {

namespace {

constexpr char FILE_MAGIC[8] = {'K', 'N', 'N', 'G', 'R', 'A', 'P', 'H'};

struct Header {
    char magic[8];
    uint32_t version;
    uint32_t header_bytes;
    int64_t dim, M, ef_construction, metric, seed, count, entry, upper_words, block_words,
        search_cache;
};
static_assert(HEAD_BYTES == sizeof(Header) + sizeof(uint64_t));

// The file after its header, section by section: of each of these arrays,
// what the header's `count` nodes and `upper_words` words take (bytes_used),
// as it lies in memory.  Then the checksum of all before it.
constexpr ArrayId SECTIONS[] = {BLOCKS, LEVELS, UPPER_OFF, UPPER};

// The bytes of the sections of a file of n nodes and `words` upper words.
uint64_t section_bytes(int64_t n, int64_t words, int block_words)
{
    uint64_t total = 0;
    for (ArrayId id : SECTIONS)
        total += static_cast<uint64_t>(bytes_used(id, n, words, block_words));
    return total;
}

uint64_t fnv1a(const unsigned char *p, size_t n, uint64_t h = 1469598103934665603ULL)
{
    for (size_t i = 0; i < n; ++i) {
        h ^= p[i];
        h *= 1099511628211ULL;
    }
    return h;
}

}  // namespace

PyObject *dump(Core &c)
{
    Exclusive alone(c.gate);
    const int64_t n = __atomic_load_n(&c.count, __ATOMIC_ACQUIRE);
    const int64_t words = c.gate.words_given;
    Header h{};
    std::memcpy(h.magic, FILE_MAGIC, 8);
    h.version = FILE_VERSION;
    h.header_bytes = sizeof(Header);
    h.dim = c.p.dim;
    h.M = c.p.M;
    h.ef_construction = c.p.ef_construction;
    h.metric = c.p.metric;
    h.seed = static_cast<int64_t>(c.p.seed);
    h.count = n;
    h.entry = __atomic_load_n(&c.entry, __ATOMIC_ACQUIRE);
    h.upper_words = words;
    h.block_words = c.p.block_words;
    h.search_cache = c.p.search_cache;
    const uint64_t body = section_bytes(n, words, c.p.block_words);
    const auto total = static_cast<Py_ssize_t>(sizeof h + body + sizeof(uint64_t));
    PyObject *out = PyBytes_FromStringAndSize(nullptr, total);
    if (out == nullptr)
        return nullptr;
    auto *dst = reinterpret_cast<unsigned char *>(PyBytes_AS_STRING(out));
    std::memcpy(dst, &h, sizeof h);
    size_t at = sizeof h;
    for (ArrayId id : SECTIONS) {
        const auto bytes = static_cast<size_t>(bytes_used(id, n, words, c.p.block_words));
        if (bytes > 0)
            std::memcpy(dst + at, c.arrays.first(id), bytes);
        at += bytes;
    }
    const uint64_t sum = fnv1a(dst, at);
    std::memcpy(dst + at, &sum, sizeof sum);
    return out;
}

namespace {

// Where a node's lists of levels 1..L lie in `upper`.
struct UpperRow {
    int64_t off, words;
};

const char OUT_OF_MEMORY[] = "out of memory";

// The nodes met in one list at a time, each list under a stamp of its own.
struct Marks {
    int32_t *stamp;   // one per node; 0 is no list's
    int64_t n;
    int32_t last = 0;
    // A stamp that no node holds.  Before the counter would overflow, every
    // stamp is cleared, so no old one can equal a new one.
    int32_t next()
    {
        if (last == std::numeric_limits<int32_t>::max()) {
            std::memset(stamp, 0, static_cast<size_t>(n) * sizeof *stamp);
            last = 0;
        }
        return ++last;
    }
};

// Why node v's list on `level` is not one that adds write, or nullptr.  A
// list holds distinct ids + 1 of other nodes of the level, then only 0s:
// an add appends after the last id, which would bring anything left behind
// a 0 to life.
const char *list_fault(const Graph &g, int32_t v, int level, Marks &marks)
{
    const int32_t *list = g.links(v, level);
    const int max = g.max_links(level);
    const int32_t mark = marks.next();
    marks.stamp[v] = mark;
    int len = 0;
    for (; len < max && list[len] != 0; ++len) {
        const int32_t x = list[len];
        // Every level is at least 0 by now, so only upper lists look one up.
        if (x < 1 || x > marks.n || (level > 0 && g.levels[x - 1] < level))
            return "a neighbour id is out of range";
        if (marks.stamp[x - 1] == mark)
            return "a neighbour list holds a node twice, or the node itself";
        marks.stamp[x - 1] = mark;
    }
    for (int j = len; j < max; ++j)
        if (list[j] != 0)
            return "a neighbour list goes on after its end";
    return nullptr;
}

// Why the n nodes of a loaded graph are not an index that adds could have
// built, or nullptr (or OUT_OF_MEMORY).  Beyond keeping every read in
// bounds, the loaded index must go on like the saved one: later adds
// append to the lists and take the upper words after `upper_words`, so the
// lists must end in 0s and the nodes' rows must cover the upper lists
// exactly, each word owned by one node, and level 0 must hold the tree
// that keeps every node reachable, in which it hangs them (_load_tree.cpp).
// A fault of one node names it in *node (else -1).
const char *structure_fault(const Graph &g, int64_t n, int64_t upper_words, int64_t entry,
                            int64_t *node)
{
    *node = -1;
    const Params &p = *g.p;
    std::unique_ptr<UpperRow[]> rows(new (std::nothrow) UpperRow[static_cast<size_t>(n) + 1]);
    std::unique_ptr<int32_t[]> stamps(new (std::nothrow) int32_t[static_cast<size_t>(n) + 1]());
    if (!rows || !stamps)
        return OUT_OF_MEMORY;
    Marks marks{stamps.get(), n};
    int64_t with_upper = 0, owned = 0;
    int top = -1;
    for (int64_t v = 0; v < n; ++v) {
        const int L = g.levels[v];
        if (L < 0 || L >= MAXLVL)
            return "a node level is out of range";
        top = std::max(top, L);
        const int64_t off = g.upper_off[v], words = static_cast<int64_t>(L) * p.M;
        if (L > 0 && (off < 0 || off + words > upper_words))
            return "a node's upper lists lie outside the file";
        if (L > 0)
            rows[static_cast<size_t>(with_upper++)] = {off, words};
        owned += words;
    }
    std::sort(rows.get(), rows.get() + with_upper,
              [](const UpperRow &a, const UpperRow &b) { return a.off < b.off; });
    for (int64_t r = 1; r < with_upper; ++r)
        if (rows[static_cast<size_t>(r)].off <
            rows[static_cast<size_t>(r - 1)].off + rows[static_cast<size_t>(r - 1)].words)
            return "two nodes' upper lists overlap";
    if (owned != upper_words)
        return "the upper lists hold words that no node owns";
    for (int64_t v = 0; v < n; ++v) {
        // As add and search check them: a file holds no vector they refuse.
        const double norm = squared_norm(g.vec(static_cast<int32_t>(v)), p.dim);
        if (!norm_taken(norm, false))
            return std::isfinite(norm) ? "a vector is too large to measure (its squared norm is "
                                         "past MAX_SQUARED_NORM)"
                                       : "a vector holds NaN or infinity";
        if (unit_length(p.metric) && !norm_taken(norm, true))
            return "a vector of a cosine index is not of unit length";
        for (int l = 0; l <= g.levels[v]; ++l)
            if (const char *why = list_fault(g, static_cast<int32_t>(v), l, marks))
                return why;
    }
    if (n == 0 ? entry != NO_ENTRY
               : (entry < 0 || (entry & 0xffffffff) >= n || (entry >> 32) != top ||
                  g.levels[entry & 0xffffffff] != top))
        return "the entry point is not a node of the top level";
    if (n == 0)
        return nullptr;
    const char *why = nullptr;
    const int hung = hang_loaded_tree(g, n, static_cast<int32_t>(entry & 0xffffffff), &why, node);
    return hung < 0 ? OUT_OF_MEMORY : why;
}

// The header at the start of size bytes, checked, into h, and the size
// of the file it begins as the header says, into *total; or -1 with
// ValueError.
int read_header(const unsigned char *data, size_t size, Header &h, uint64_t *total)
{
    auto fail = [](const char *why) {
        PyErr_Format(PyExc_ValueError, "not a readable index file: %s", why);
        return -1;
    };
    if (size < 8 || std::memcmp(data, FILE_MAGIC, 8) != 0)
        return fail("it does not start with the index file signature");
    if (size < sizeof(Header) + sizeof(uint64_t))
        return fail("truncated header");
    std::memcpy(&h, data, sizeof h);
    if (h.version != FILE_VERSION) {
        PyErr_Format(PyExc_ValueError,
                     "not a readable index file: format version %u, this build reads version %d",
                     h.version, FILE_VERSION);
        return -1;
    }
    if (h.header_bytes != sizeof(Header))
        return fail("header of the wrong size");
    char why[80];
    if (params_fault(h.dim, h.M, h.ef_construction, h.metric, h.search_cache, why, sizeof why) ||
        h.count < 0 || h.count > std::numeric_limits<int32_t>::max() || h.upper_words < 0 ||
        h.upper_words > std::numeric_limits<int32_t>::max())
        return fail("parameters out of range");
    if (h.block_words != block_words_for(h.dim, h.M))
        return fail("block size does not match the parameters");
    const auto block_words = static_cast<int>(h.block_words);
    *total = sizeof(Header) + section_bytes(h.count, h.upper_words, block_words) + sizeof(uint64_t);
    return 0;
}

}  // namespace

int file_size(const unsigned char *data, size_t size, uint64_t *total)
{
    Header h;
    return read_header(data, size, h, total);
}

std::unique_ptr<Core> load(const unsigned char *data, size_t size)
{
    auto fail = [](const char *why) -> std::unique_ptr<Core> {
        PyErr_Format(PyExc_ValueError, "not a readable index file: %s", why);
        return nullptr;
    };
    Header h;
    uint64_t total;
    if (read_header(data, size, h, &total) < 0)
        return nullptr;
    const int64_t n = h.count;
    const uint64_t body = total - sizeof(Header) - sizeof(uint64_t);
    if (size < total)
        return fail("truncated (shorter than its header says)");
    if (size > total)
        return fail("longer than its header says");
    uint64_t sum;
    std::memcpy(&sum, data + sizeof(Header) + body, sizeof sum);
    if (fnv1a(data, sizeof(Header) + body) != sum)
        return fail("checksum mismatch (the file is corrupt)");

    // read_header has held the parameters to the rule of a new index.
    const Params p = make_params(static_cast<int>(h.dim), static_cast<int>(h.M),
                                 static_cast<int>(h.ef_construction), static_cast<Metric>(h.metric),
                                 static_cast<uint64_t>(h.seed), static_cast<int>(h.search_cache));
    std::unique_ptr<Core> made(new (std::nothrow) Core(p));
    if (!made) {
        PyErr_NoMemory();
        return nullptr;
    }
    Core &c = *made;
    if (grow_arrays(c.arrays, c.p.block_words, n, h.upper_words) < 0)
        return nullptr;
    const unsigned char *at = data + sizeof(Header);
    for (ArrayId id : SECTIONS) {
        const auto bytes = static_cast<size_t>(bytes_used(id, n, h.upper_words, c.p.block_words));
        if (bytes > 0)
            std::memcpy(c.arrays.first(id), at, bytes);
        at += bytes;
    }

    // The checksum guards against accidents; the structure is checked as
    // well, so that no file, however made, can send a search out of bounds.
    const Graph g = c.graph();
    int64_t node;
    if (const char *why = structure_fault(g, n, h.upper_words, h.entry, &node)) {
        if (why == OUT_OF_MEMORY) {
            PyErr_NoMemory();
            return nullptr;
        }
        if (node < 0)
            return fail(why);
        PyErr_Format(PyExc_ValueError, "not a readable index file: node %lld %s",
                     static_cast<long long>(node), why);
        return nullptr;
    }
    c.gate.ids_given = c.gate.ids_promised = n;
    c.gate.words_given = c.gate.words_promised = h.upper_words;
    c.count = n;
    c.entry = h.entry;
    c.rng.seed(static_cast<uint64_t>(h.seed) ^ static_cast<uint64_t>(n) * 0x9e3779b97f4a7c15ULL);
    return made;
}

}  // namespace knn
