#include "ensure_methods.hpp"

#include <algorithm>
#include <array>

#include "replace.hpp"
#include "traceback.hpp"

// Every method is split in two: a test that the caller's inner loop pays for
// on every call (a comparison against a stored length, inlined into the
// entry point), and the growth itself, kept out of line.
#define QV_SLOW_PATH [[gnu::noinline, gnu::cold]]
// The entry points start on a 32-byte boundary.  The assembler keeps jumps
// off those boundaries (meson.build) by padding in front of them, and a pad
// inside an entry point runs on every call: placed where the linker happened
// to put it, ensure_dominated's one test was preceded by 13 bytes of no-ops.
// From a boundary, a test of one length (and the first two of ensure_n's
// three) fits before the next one.
#define QV_FAST_PATH [[gnu::aligned(32)]]

namespace qv {

qv_scratch_methods method_table = {};

namespace {

QV_SLOW_PATH void grow_harvest(qv_scratch *self, Py_ssize_t cap)
{
    const auto group = group_replacements<Group::harvest>(self, cap, self->harvest_n);
    if (replace_group(self, group, Source::grown) < 0)
        QV_TRACEBACK("quorvel.scratch._Scratch.ensure_harvest");
}

QV_FAST_PATH void ensure_harvest(qv_scratch *self, Py_ssize_t cap)
{
    if (cap > self->harvest_i.shape[0])
        grow_harvest(self, cap);
}

QV_SLOW_PATH void grow_n(qv_scratch *self, int32_t n, bool with_cache)
{
    // The three groups are tested and grown one after another; a group that
    // completed stays grown when a later one fails.
    const auto cap = static_cast<int32_t>(self->visit_gen.shape[0]);
    const auto cand = static_cast<int32_t>(self->cand_d.shape[0]);
    if (cand < n) {
        // Nothing is kept, yet the candidates grow through grown (keep 0)
        // like the rest of the node-indexed family, not from np directly
        // like the search buffers of ensure_ef: callers see a failure here
        // with grown's traceback entry under ensure_n's, as in the other two
        // groups, and the growth fault cases of tests/test_faults.py pin
        // those frames.
        const auto group = group_replacements<Group::cand>(self, next_cap(cand, n), 0);
        if (replace_group(self, group, Source::grown) < 0)
            goto error;
    }
    if (const auto ccap = static_cast<int32_t>(self->cache_gen.shape[0]); with_cache && ccap < n) {
        const auto group = group_replacements<Group::cache>(self, next_cap(ccap, n), ccap);
        if (replace_group(self, group, Source::grown) < 0)
            goto error;
    }
    if (cap < n) {
        const auto group = group_replacements<Group::visit>(self, next_cap(cap, n), cap);
        if (replace_group(self, group, Source::grown) < 0)
            goto error;
    }
    return;
error:
    QV_TRACEBACK("quorvel.scratch._Scratch.ensure_n");
}

// Reached when some group is shorter than n: with with_cache false and only
// the distance cache short, nothing grows after all.
QV_SLOW_PATH void ensure_n_retest(qv_scratch *self, int32_t n, qv_ensure_n_opts *opts)
{
    const bool with_cache = opts == nullptr || opts->n_supplied < 1 || opts->with_cache;
    if (n <= self->cand_d.shape[0] && n <= self->visit_gen.shape[0] &&
        (!with_cache || n <= self->cache_gen.shape[0]))
        return;
    grow_n(self, n, with_cache);
}

QV_FAST_PATH void ensure_n(qv_scratch *self, int32_t n, qv_ensure_n_opts *opts)
{
    // The three lengths, whatever the options say, each compared on its
    // own: three compare-and-branch pairs that are never taken cost less
    // than first taking the minimum of the lengths, a chain of conditional
    // moves the one comparison has to wait for.
    if (n <= self->cand_d.shape[0] && n <= self->visit_gen.shape[0] &&
        n <= self->cache_gen.shape[0]) [[likely]]
        return;
    ensure_n_retest(self, n, opts);
}

QV_SLOW_PATH void grow_dominated(qv_scratch *self, int n)
{
    const auto group = group_replacements<Group::dominated>(self, n, 0);
    if (replace_group(self, group, Source::numpy) < 0)
        QV_TRACEBACK("quorvel.scratch._Scratch.ensure_dominated");
}

QV_FAST_PATH void ensure_dominated(qv_scratch *self, int n)
{
    if (static_cast<Py_ssize_t>(n) > self->dominated.shape[0])
        grow_dominated(self, n);
}

QV_SLOW_PATH void grow_ef(qv_scratch *self, int ef)
{
    const auto group = group_replacements<Group::search>(self, ef, 0);
    if (replace_group(self, group, Source::numpy) < 0)
        QV_TRACEBACK("quorvel.scratch._Scratch.ensure_ef");
}

QV_FAST_PATH void ensure_ef(qv_scratch *self, int ef)
{
    if (static_cast<Py_ssize_t>(ef) > self->pool_d.shape[0])
        grow_ef(self, ef);
}

constexpr std::size_t lvl_cnt_rank = field_spec(offsetof(qv_scratch, lvl_cnt)).rank;
static_assert(field_spec(offsetof(qv_scratch, lvl_cnt)).group == Group::lvl);

QV_SLOW_PATH void grow_lvl(qv_scratch *self, int stride)
{
    // 64-bit product: every int stride has room, and the level buffers are
    // never shorter than lvl_stride * MAXLVL.
    const Py_ssize_t entries = static_cast<Py_ssize_t>(stride) * MAXLVL;
    auto group = group_replacements<Group::lvl>(self, entries, 0);
    group[lvl_cnt_rank].length = MAXLVL;   // one counter a level
    if (replace_group(self, group, Source::numpy) < 0) {
        QV_TRACEBACK("quorvel.scratch._Scratch.ensure_lvl");
        return;
    }
    // Only now: the stride is what the next call's test trusts.
    self->lvl_stride = stride;
}

QV_FAST_PATH void ensure_lvl(qv_scratch *self, int stride)
{
    if (stride > self->lvl_stride)
        grow_lvl(self, stride);
}

}  // namespace

void fill_method_table() noexcept
{
    method_table.ensure_harvest = ensure_harvest;
    method_table.ensure_n = ensure_n;
    method_table.ensure_dominated = ensure_dominated;
    method_table.ensure_ef = ensure_ef;
    method_table.ensure_lvl = ensure_lvl;
}

}  // namespace qv
