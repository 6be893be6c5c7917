// knn_index records: taking records for an operation and giving them back.
#include "_records.hpp"

#ifdef __GLIBC__
#include <malloc.h>   // malloc_trim
#endif

#include <algorithm>

#include "_threads.hpp"

namespace knn {

int take_records(Spares &s, const Params &p, RecordUse kind, int threads, int ef, int64_t node_cap,
                 Records &out)
{
    Records &spares = s.of(kind);
    {
        std::lock_guard<std::mutex> hold(s.m);
        while (!spares.empty() && static_cast<int>(out.size()) < threads) {
            out.push_back(std::move(spares.back()));
            spares.pop_back();
        }
    }
    while (static_cast<int>(out.size()) < threads) {
        // A record's node-indexed arrays start at the length of the
        // distance cache, which ensure_n below (with_cache false) leaves as
        // it is; its search buffers at one entry, until ensure_ef.
        const int32_t cache_len = p.search_cache;
        quorvel::object rec = api.create(cache_len, 1);
        if (!rec) {
            give_records(s, kind, out);
            return -1;
        }
        out.push_back(std::move(rec));
        std::lock_guard<std::mutex> hold(s.m);
        ++s.made;
    }
    const auto n = static_cast<int32_t>(node_cap);
    const int M0 = p.M0;
    for (const quorvel::object &held : out) {
        qv_scratch &r = *record_of(held);
        // Both kinds keep the short cache they were made with.
        bool ok = static_cast<bool>(quorvel::ensure_n(r, n, false));
        if (kind == RecordUse::insert) {
            // A merge takes up to 2 M0 + 1 entries of the search buffers.
            const int efc = std::max(p.ef_construction, 2 * M0 + 1);
            ok = ok && quorvel::ensure_ef(r, efc) && quorvel::ensure_lvl(r, efc) &&
                 quorvel::ensure_dominated(r, efc) &&
                 quorvel::ensure_harvest(r, static_cast<Py_ssize_t>(MAXLVL) * p.M);
        } else {
            ok = ok && quorvel::ensure_ef(r, ef) && quorvel::ensure_lvl(r, 1);
        }
        if (!ok) {
            give_records(s, kind, out);
            return -1;
        }
    }
    return 0;
}

void give_records(Spares &s, RecordUse kind, Records &recs, bool one_insert_record)
{
    Records &spares = s.of(kind);
    const bool only_one = kind == RecordUse::insert && one_insert_record;
    const size_t keep = only_one ? 1 : static_cast<size_t>(usable_cpus());
    const int use = kind == RecordUse::insert ? 0 : 1;
    Records gone;
    {
        std::lock_guard<std::mutex> hold(s.m);
        // After a long add one record stays in all: the one it used, which
        // is grown for the index as it now is, rather than spares of
        // earlier adds, which would have to grow again.
        if (only_one && !recs.empty()) {
            for (quorvel::object &r : spares)
                gone.push_back(std::move(r));
            spares.clear();
        }
        size_t kept = 0;
        while (kept < recs.size() && spares.size() < keep)
            spares.push_back(std::move(recs[kept++]));
        for (size_t j = kept; j < recs.size(); ++j)
            gone.push_back(std::move(recs[j]));
        for (const quorvel::object &r : gone) {
            s.gone_hits[use] += record_of(r)->cache_hits;
            s.gone_misses[use] += record_of(r)->cache_misses;
        }
    }
    recs.clear();
    const bool any_gone = !gone.empty();
    gone.clear();
#ifdef __GLIBC__
    // The arrays of the records that went come from the C heap, where
    // freed pages stay with the process until the heap is trimmed; a
    // build's records are megabytes each.
    if (any_gone && kind == RecordUse::insert)
        malloc_trim(0);
#endif
}

namespace {

// Bytes of every array of a record, summed from the layout.
Py_ssize_t record_bytes(const qv_scratch &rec)
{
    Py_ssize_t total = 0;
#define KNN_ARRAY_BYTES(name, T) total += quorvel::name(rec).size() * static_cast<Py_ssize_t>(sizeof(T));
#define KNN_SKIP(name, T)
    QUORVEL_SCRATCH_FIELDS(KNN_ARRAY_BYTES, KNN_SKIP)
#undef KNN_ARRAY_BYTES
#undef KNN_SKIP
    return total;
}

}  // namespace

SpareCounts count_spares(Spares &s)
{
    SpareCounts out;
    std::lock_guard<std::mutex> hold(s.m);
    for (int use = 0; use < 2; ++use) {
        out.hits[use] = s.gone_hits[use];
        out.misses[use] = s.gone_misses[use];
        for (const quorvel::object &r : use == 0 ? s.insert : s.search) {
            const qv_scratch &rec = *record_of(r);
            out.hits[use] += rec.cache_hits;
            out.misses[use] += rec.cache_misses;
            out.largest[use] = std::max(out.largest[use], record_bytes(rec));
            ++out.spare[use];
        }
    }
    out.made = s.made;
    return out;
}

void copy_spares(Spares &s, Records (&out)[2])
{
    std::lock_guard<std::mutex> hold(s.m);
    for (int use = 0; use < 2; ++use)
        for (const quorvel::object &r : use == 0 ? s.insert : s.search)
            out[use].push_back(quorvel::object::borrow(r.get()));
}

}  // namespace knn
