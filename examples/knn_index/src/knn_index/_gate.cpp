// knn_index gate: entering and leaving it, and holding it alone.
#include "_gate.hpp"

#include <limits>

namespace knn {

Gate::Entry Gate::try_enter(const Arrays &a, int64_t ids, int64_t words, bool with_records,
                            int64_t records_for, Seen &seen)
{
    std::unique_lock<std::mutex> hold(m);
    cv.wait(hold, [&] { return !alone; });
    // With 90 ids promised and room for 100, asking for 20 gives seen.ids 110 and must_grow. A
    // refusal changes no counter, so it needs no leave().
    seen = {ids_promised + ids, words_promised + words, a.node_cap, a.word_cap};
    if (seen.ids > std::numeric_limits<int32_t>::max() ||
        seen.words > std::numeric_limits<int32_t>::max())
        return Entry::too_many;
    if (seen.ids > seen.node_cap || seen.words > seen.word_cap)
        return Entry::must_grow;
    if (with_records && records_for != seen.node_cap)
        return Entry::need_records;
    // Still under the lock the checks ran under, so no other add can promise itself the same room
    // in between.
    ids_promised = seen.ids;
    words_promised = seen.words;
    ++active;
    return Entry::entered;
}

void Gate::hand_out(int64_t ids, int64_t words, int64_t *first_id, int64_t *first_word)
{
    std::lock_guard<std::mutex> hold(m);
    *first_id = ids_given;
    *first_word = words_given;
    ids_given += ids;
    words_given += words;
}

void Gate::leave()
{
    bool last;
    {
        std::lock_guard<std::mutex> hold(m);
        last = --active == 0;
    }
    // Only a holder draining the gate waits on active, and it needs 0, so earlier departures wake
    // nobody.
    if (last)
        cv.notify_all();
}

void Gate::hold_alone()
{
    std::unique_lock<std::mutex> hold(m);
    cv.wait(hold, [&] { return !alone; });
    // Set before the drain, so try_enter blocks newcomers and active can only fall.
    alone = true;
    cv.wait(hold, [&] { return active == 0; });
}

void Gate::let_go()
{
    {
        std::lock_guard<std::mutex> hold(m);
        alone = false;
    }
    // Operations and would-be holders wait on the same cv, so all are woken to recheck alone.
    cv.notify_all();
}

void Gate::given(int64_t *ids, int64_t *words)
{
    std::lock_guard<std::mutex> hold(m);
    *ids = ids_given;
    *words = words_given;
}

Exclusive::Exclusive(Gate &g) : g_(g)
{
    Py_BEGIN_ALLOW_THREADS
    g_.hold_alone();
    Py_END_ALLOW_THREADS
}

}  // namespace knn
