// Pairs of hot-path functions, one written against the C header by hand and
// one with the C++ conveniences.  The tests compile this file to assembly
// and require each pair to come out with the same number of instructions:
// the accessors, spans and wrappers must cost nothing.  Names are extern "C"
// so the assembly labels are the plain names.
#include <quorvel/scratch.hpp>

#include <cstdint>

namespace {

// The bodies of the last two pairs, shared by both sides, so that the two
// differ only in how they reach the elements: raw pointers from the header's
// views, or the C++ spans.  Forced inline, so that each function's own
// instructions are what the counts compare.

// The visit-stamp test of a search: stamp node v if it was not yet seen
// in the current generation; returns whether it was new.
template <class Gen>
[[gnu::always_inline]] inline int visit(qv_scratch *rec, Gen gen, std::int32_t v)
{
    if (gen[v] == rec->cur_visit_gen)
        return 0;
    gen[v] = rec->cur_visit_gen;
    return 1;
}

// A distance-cache look-up with its hit and miss counters.
template <class Gen, class Dist>
[[gnu::always_inline]] inline double cached(qv_scratch *rec, Gen gen, Dist dist, std::int32_t v,
                                            double fresh)
{
    if (gen[v] == rec->cur_cache_gen) {
        ++rec->cache_hits;
        return dist[v];
    }
    ++rec->cache_misses;
    gen[v] = rec->cur_cache_gen;
    dist[v] = fresh;
    return fresh;
}

}  // namespace

extern "C" {

// Summing one field by index.
double sum_raw(const qv_scratch *rec)
{
    const double *d = reinterpret_cast<const double *>(rec->cache_dist.data);
    Py_ssize_t n = rec->cache_dist.shape[0];
    double s = 0;
    for (Py_ssize_t k = 0; k < n; ++k)
        s += d[k];
    return s;
}

double sum_field(const qv_scratch *rec)
{
    auto d = quorvel::cache_dist(*rec);
    double s = 0;
    for (Py_ssize_t k = 0; k < d.size(); ++k)
        s += d[k];
    return s;
}

// Summing one field by pointer, and by range-for over the span.
double sum_pointer_raw(const qv_scratch *rec)
{
    const double *p = reinterpret_cast<const double *>(rec->best_in.data);
    const double *end = p + rec->best_in.shape[0];
    double s = 0;
    for (; p != end; ++p)
        s += *p;
    return s;
}

double sum_range_field(const qv_scratch *rec)
{
    double s = 0;
    for (double x : quorvel::best_in(*rec))
        s += x;
    return s;
}

// The visit-stamp test, by raw pointer and by span.
int visit_raw(qv_scratch *rec, std::int32_t v)
{
    return visit(rec, reinterpret_cast<std::int32_t *>(rec->visit_gen.data), v);
}

int visit_field(qv_scratch *rec, std::int32_t v)
{
    return visit(rec, quorvel::visit_gen(*rec), v);
}

// The distance-cache look-up, by raw pointers and by spans.
double cached_raw(qv_scratch *rec, std::int32_t v, double fresh)
{
    return cached(rec, reinterpret_cast<std::int32_t *>(rec->cache_gen.data),
                  reinterpret_cast<double *>(rec->cache_dist.data), v, fresh);
}

double cached_field(qv_scratch *rec, std::int32_t v, double fresh)
{
    return cached(rec, quorvel::cache_gen(*rec), quorvel::cache_dist(*rec), v, fresh);
}

// A growth call and its failure test.
int grow_raw(qv_scratch *rec, int ef)
{
    rec->methods->ensure_ef(rec, ef);
    if (PyErr_Occurred())
        return -1;
    return 0;
}

int grow_wrapped(qv_scratch *rec, int ef)
{
    if (!quorvel::ensure_ef(*rec, ef))
        return -1;
    return 0;
}

// ensure_n with the optional argument, which the wrapper builds itself.
int grow_n_raw(qv_scratch *rec, std::int32_t n)
{
    qv_ensure_n_opts opts = {1, 0};
    rec->methods->ensure_n(rec, n, &opts);
    if (PyErr_Occurred())
        return -1;
    return 0;
}

int grow_n_wrapped(qv_scratch *rec, std::int32_t n)
{
    if (!quorvel::ensure_n(*rec, n, false))
        return -1;
    return 0;
}

}  // extern "C"
