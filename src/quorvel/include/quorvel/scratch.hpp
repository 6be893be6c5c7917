// quorvel/scratch.hpp -- C++ conveniences over quorvel/scratch.h.
//
// Everything here is inline and adds nothing to the hot path: a field's
// elements are reached through the same two loads as with the C header (the
// view's data pointer, then the element), and a growth wrapper is the same
// indirect call followed by the same pending-exception test that C code
// writes by hand.  Works as C++17 and C++20, with or without exceptions and
// RTTI: nothing here throws.
//
// Ownership rules
//   - quorvel::field<T> borrows: it is a pointer and a length read out of a
//     record (or a held view) at one moment.  It stays valid until the next
//     growth call that replaces that field, or for as long as a
//     quorvel::held<T> of the same array lives.  Take it again after growing.
//   - quorvel::held<T> owns one use of a typed view (qv_view_copy on the way
//     in, qv_view_release on the way out), so the array outlives growth of
//     the record it came from.  Moves hand the use over; copies are made
//     only by name, with copy(), so none happens by accident.
//   - quorvel::object owns one strong reference (what grown returns).  The
//     module has an owning type of its own inside it; this one is the
//     consumers', and is the only one the public headers offer.
//   - Releasing a held view or an object may drop the last reference to an
//     array: it needs an attached thread, like any Py_DECREF.
//
// Failure reporting
//   The growth wrappers return quorvel::status, and grown returns
//   quorvel::object; both are [[nodiscard]] types, so a caller that drops
//   the result gets a compiler warning.  A failed status means a Python
//   exception is set, exactly as the C convention says.
//
// In use:
//   static quorvel::scratch_api api;        // module exec step:
//   if (!api.import_module()) return -1;
//   ...
//   qv_scratch *rec = api.as_record(obj);   // per call
//   if (rec == nullptr || !quorvel::ensure_n(*rec, n)) return nullptr;
//   auto seen = quorvel::visit_gen(*rec);   // after the growth, not before
//   const std::int32_t stamp = quorvel::next_visit_gen(*rec);  // bump first
//   if (seen[v] != stamp) seen[v] = stamp;  // v not visited yet: visit it
// Threads, stamps and the fields' uses: quorvel/scratch.h.
#ifndef QUORVEL_SCRATCH_HPP
#define QUORVEL_SCRATCH_HPP

#include <quorvel/scratch.h>

#include <cstddef>
#include <cstdint>
#include <type_traits>

#if __cplusplus < 201703L && !(defined(_MSVC_LANG) && _MSVC_LANG >= 201703L)
#error "quorvel/scratch.hpp needs C++17 or later; C code includes quorvel/scratch.h"
#endif

// The record's thirty fields in layout order, with the C++ element type of
// each array and the type of each scalar.  ARRAY(name, element) and
// SCALAR(name, type) are the caller's macros; everything below that needs
// one entry per field is generated from this list.
#define QUORVEL_SCRATCH_FIELDS(ARRAY, SCALAR)  \
    ARRAY(cache_dist, double)                  \
    ARRAY(cache_gen, std::int32_t)             \
    SCALAR(cur_cache_gen, std::int32_t)        \
    SCALAR(cache_hits, std::int64_t)           \
    SCALAR(cache_misses, std::int64_t)         \
    ARRAY(visit_gen, std::int32_t)             \
    SCALAR(cur_visit_gen, std::int32_t)        \
    ARRAY(cand_d, double)                      \
    ARRAY(cand_i, std::int32_t)                \
    ARRAY(pool_d, double)                      \
    ARRAY(pool_i, std::int32_t)                \
    SCALAR(pool_n, std::int32_t)               \
    ARRAY(sel_d, double)                       \
    ARRAY(sel_i, std::int32_t)                 \
    ARRAY(best_in, double)                     \
    ARRAY(disc_i, std::int32_t)                \
    ARRAY(disc_d, double)                      \
    ARRAY(mark_gen, std::int32_t)              \
    ARRAY(mark_slot, std::int32_t)             \
    SCALAR(cur_mark_gen, std::int32_t)         \
    ARRAY(dominated, std::uint8_t)             \
    SCALAR(recording, std::int32_t)            \
    ARRAY(lvl_i, std::int32_t)                 \
    ARRAY(lvl_d, double)                       \
    ARRAY(lvl_cnt, std::int32_t)               \
    SCALAR(lvl_stride, std::int32_t)           \
    ARRAY(harvest_i, std::int32_t)             \
    ARRAY(harvest_j, std::int32_t)             \
    ARRAY(harvest_d, double)                   \
    SCALAR(harvest_n, Py_ssize_t)

namespace quorvel {

// ---- element access -----------------------------------------------------

// A span of one field's elements: pointer and length, nothing else.
template <class T>
class field {
public:
    using element_type = T;
    using value_type = std::remove_cv_t<T>;
    using size_type = Py_ssize_t;
    using iterator = T *;

    constexpr field() noexcept = default;
    constexpr field(T *data, Py_ssize_t size) noexcept : data_(data), size_(size) {}
    // The elements of a view whose element type is T; the caller picks T
    // (the per-field accessors below pick it from the table).
    explicit field(const qv_view &v) noexcept
        : data_(reinterpret_cast<T *>(v.data)), size_(v.shape[0])
    {
    }
    // field<double> converts to field<const double>, not the other way.
    template <class U, class = std::enable_if_t<std::is_same_v<const U, T>>>
    constexpr field(field<U> other) noexcept : data_(other.data()), size_(other.size())
    {
    }

    constexpr T *data() const noexcept { return data_; }
    constexpr Py_ssize_t size() const noexcept { return size_; }
    constexpr bool empty() const noexcept { return size_ == 0; }
    // Unchecked, like the raw pointer it replaces.
    constexpr T &operator[](Py_ssize_t k) const noexcept { return data_[k]; }
    constexpr T *begin() const noexcept { return data_; }
    constexpr T *end() const noexcept { return data_ + size_; }

private:
    T *data_ = nullptr;
    Py_ssize_t size_ = 0;
};

// One tag type per array field, in namespace quorvel::fields:
//   fields::cache_dist::element_type is double,
//   fields::cache_dist::view(rec) is rec.cache_dist,
//   fields::cache_dist::name is "cache_dist".
namespace fields {
#define QUORVEL_ARRAY_TAG_(name_, T)                                          \
    struct name_ {                                                            \
        using element_type = T;                                               \
        static constexpr const char *name = #name_;                           \
        static qv_view &view(qv_scratch &rec) noexcept                        \
        {                                                                     \
            return rec.name_;                                                 \
        }                                                                     \
        static const qv_view &view(const qv_scratch &rec) noexcept            \
        {                                                                     \
            return rec.name_;                                                 \
        }                                                                     \
    };
#define QUORVEL_SKIP_(name_, T)
QUORVEL_SCRATCH_FIELDS(QUORVEL_ARRAY_TAG_, QUORVEL_SKIP_)
#undef QUORVEL_ARRAY_TAG_
}  // namespace fields

// The elements of one field, typed by the table: get<fields::pool_d>(rec).
template <class Tag>
inline field<typename Tag::element_type> get(qv_scratch &rec) noexcept
{
    return field<typename Tag::element_type>(Tag::view(rec));
}
template <class Tag>
inline field<const typename Tag::element_type> get(const qv_scratch &rec) noexcept
{
    return field<const typename Tag::element_type>(Tag::view(rec));
}

// And by name: quorvel::pool_d(rec), read-only when rec is const.
#define QUORVEL_ACCESSOR_(name_, T)                                           \
    inline field<T> name_(qv_scratch &rec) noexcept                           \
    {                                                                         \
        return get<fields::name_>(rec);                                       \
    }                                                                         \
    inline field<const T> name_(const qv_scratch &rec) noexcept               \
    {                                                                         \
        return get<fields::name_>(rec);                                       \
    }
QUORVEL_SCRATCH_FIELDS(QUORVEL_ACCESSOR_, QUORVEL_SKIP_)
#undef QUORVEL_ACCESSOR_
#undef QUORVEL_SKIP_

// The table and the C declaration must describe the same record.  Types of
// each member, then the order of the members.
namespace detail {
#define QUORVEL_CHECK_ARRAY_(name_, T)                                        \
    static_assert(std::is_same_v<decltype(qv_scratch::name_), qv_view>,       \
                  #name_ " is not a typed view in quorvel/scratch.h");
#define QUORVEL_CHECK_SCALAR_(name_, T)                                       \
    static_assert(std::is_same_v<decltype(qv_scratch::name_), T>,             \
                  #name_ " has another type in quorvel/scratch.h");
QUORVEL_SCRATCH_FIELDS(QUORVEL_CHECK_ARRAY_, QUORVEL_CHECK_SCALAR_)
#undef QUORVEL_CHECK_ARRAY_
#undef QUORVEL_CHECK_SCALAR_

#define QUORVEL_OFFSET_(name_, T) offsetof(qv_scratch, name_),
inline constexpr std::size_t field_offsets[] = {
    offsetof(qv_scratch, methods),
    QUORVEL_SCRATCH_FIELDS(QUORVEL_OFFSET_, QUORVEL_OFFSET_)};
#undef QUORVEL_OFFSET_

constexpr bool offsets_increase() noexcept
{
    for (std::size_t k = 1; k < sizeof field_offsets / sizeof field_offsets[0]; ++k)
        if (field_offsets[k] <= field_offsets[k - 1])
            return false;
    return true;
}
static_assert(sizeof field_offsets / sizeof field_offsets[0] == 31,
              "the method pointer and thirty fields");
static_assert(offsets_increase(), "QUORVEL_SCRATCH_FIELDS is not in layout order");
}  // namespace detail

// ---- results that cannot be dropped silently ----------------------------

// The outcome of a growth call.  A failed status means a Python exception
// is pending; return -1 or NULL from the calling entry point, as in C.
class [[nodiscard]] status {
public:
    static constexpr status success() noexcept { return status(true); }
    static constexpr status failure() noexcept { return status(false); }
    constexpr bool ok() const noexcept { return ok_; }
    constexpr explicit operator bool() const noexcept { return ok_; }

private:
    constexpr explicit status(bool ok) noexcept : ok_(ok) {}
    bool ok_;
};

// One strong reference.  steal() takes over a new reference, borrow() adds
// one to a borrowed reference; get() lends it, detach() hands it to the
// caller and leaves this empty, release() drops it (idempotent).  Moves
// hand the reference over; copies are made by name with borrow(x.get()).
class [[nodiscard]] object {
public:
    constexpr object() noexcept = default;
    static object steal(PyObject *new_ref) noexcept { return object(new_ref); }
    static object borrow(PyObject *ref) noexcept { return object(Py_XNewRef(ref)); }
    object(const object &) = delete;
    object &operator=(const object &) = delete;
    object(object &&other) noexcept : ref_(other.ref_) { other.ref_ = nullptr; }
    object &operator=(object &&other) noexcept
    {
        if (this != &other) {
            release();
            ref_ = other.ref_;
            other.ref_ = nullptr;
        }
        return *this;
    }
    ~object() { release(); }

    PyObject *get() const noexcept { return ref_; }
    explicit operator bool() const noexcept { return ref_ != nullptr; }
    [[nodiscard]] PyObject *detach() noexcept
    {
        PyObject *ref = ref_;
        ref_ = nullptr;
        return ref;
    }
    void release() noexcept { Py_CLEAR(ref_); }

private:
    explicit object(PyObject *ref) noexcept : ref_(ref) {}
    PyObject *ref_ = nullptr;
};

// ---- holding a typed view -----------------------------------------------

// One use of a typed view, for keeping an array alive (and its elements in
// place) across growth of the record it came from.  Replaces the pair
// qv_view_copy(&mine, &rec->field) ... qv_view_release(&mine).
template <class T>
class held {
public:
    constexpr held() noexcept = default;
    // One more use of src's array.  The element type is the caller's
    // promise; hold<Tag>(rec) takes it from the table instead.
    explicit held(const qv_view &src) noexcept { qv_view_copy(&view_, &src); }
    held(const held &) = delete;
    held &operator=(const held &) = delete;
    held(held &&other) noexcept : view_(other.view_) { other.view_ = empty_view(); }
    held &operator=(held &&other) noexcept
    {
        if (this != &other) {
            release();
            view_ = other.view_;
            other.view_ = empty_view();
        }
        return *this;
    }
    ~held() { release(); }

    // Another use of the same array.
    [[nodiscard]] held copy() const noexcept { return held(view_); }
    // Gives the use back now instead of at destruction; afterwards the
    // holder is empty, and releasing it again does nothing.
    void release() noexcept { qv_view_release(&view_); }

    bool empty() const noexcept { return view_.memview == nullptr; }
    field<T> elements() const noexcept
    {
        return empty() ? field<T>() : field<T>(view_);
    }
    Py_ssize_t size() const noexcept { return empty() ? 0 : view_.shape[0]; }
    // The NumPy array, borrowed; NULL when empty.
    PyObject *array() const noexcept { return qv_view_array(&view_); }
    const qv_view &view() const noexcept { return view_; }

private:
    static constexpr qv_view empty_view() noexcept { return qv_view{}; }
    qv_view view_ = empty_view();
};

// A held copy of one field of a record: hold<fields::cache_dist>(rec).
template <class Tag>
inline held<typename Tag::element_type> hold(const qv_scratch &rec) noexcept
{
    return held<typename Tag::element_type>(Tag::view(rec));
}

// ---- growth through the method table ------------------------------------

namespace detail {
inline status after_call() noexcept
{
    return PyErr_Occurred() == nullptr ? status::success() : status::failure();
}
}  // namespace detail

// Each wrapper is one call through the record's method table pointer and
// the pending-exception test; the sizing rules are the C header's.

inline status ensure_harvest(qv_scratch &rec, Py_ssize_t cap) noexcept
{
    rec.methods->ensure_harvest(&rec, cap);
    return detail::after_call();
}

// with_cache left at its default (true): no optional-argument record.
inline status ensure_n(qv_scratch &rec, std::int32_t n) noexcept
{
    rec.methods->ensure_n(&rec, n, nullptr);
    return detail::after_call();
}

inline status ensure_n(qv_scratch &rec, std::int32_t n, bool with_cache) noexcept
{
    qv_ensure_n_opts opts = {1, with_cache ? 1 : 0};
    rec.methods->ensure_n(&rec, n, &opts);
    return detail::after_call();
}

inline status ensure_dominated(qv_scratch &rec, int n) noexcept
{
    rec.methods->ensure_dominated(&rec, n);
    return detail::after_call();
}

inline status ensure_ef(qv_scratch &rec, int ef) noexcept
{
    rec.methods->ensure_ef(&rec, ef);
    return detail::after_call();
}

inline status ensure_lvl(qv_scratch &rec, int stride) noexcept
{
    rec.methods->ensure_lvl(&rec, stride);
    return detail::after_call();
}

// ---- generation stamps ---------------------------------------------------

// A new generation of one stamp array (qv_next_gen): the stamp to write and
// compare against, never 0.  Bump before use, at the start of each search
// or merge; nothing here calls into Python, so it may run detached.
inline std::int32_t next_generation(std::int32_t &counter, const qv_view &stamps) noexcept
{
    return qv_next_gen(&counter, &stamps);
}
inline std::int32_t next_visit_gen(qv_scratch &rec) noexcept { return qv_next_visit_gen(&rec); }
inline std::int32_t next_mark_gen(qv_scratch &rec) noexcept { return qv_next_mark_gen(&rec); }
inline std::int32_t next_cache_gen(qv_scratch &rec) noexcept { return qv_next_cache_gen(&rec); }

// ---- the imported interface ---------------------------------------------

// The type, the method table and grown, once imported.  Keep one per
// consumer module (a static is fine): everything it points to lives for the
// rest of the process, so it never gives its reference to the type back,
// and it is safe to destroy after the interpreter has finalised.
class scratch_api {
public:
    constexpr scratch_api() noexcept = default;

    // Imports quorvel.scratch and checks the interface number, the record
    // size, the method table capsule and grown's signature
    // (qv_scratch_import).  Call with the thread attached, from the
    // consumer's module initialisation.
    [[nodiscard]] status import_module() noexcept
    {
        qv_scratch_api fresh;
        if (qv_scratch_import(&fresh) < 0)
            return status::failure();
        c_ = fresh;
        return status::success();
    }

    bool ready() const noexcept { return c_.type != nullptr; }
    PyTypeObject *type() const noexcept { return c_.type; }
    qv_scratch_methods *methods() const noexcept { return c_.methods; }
    const qv_scratch_api &c_api() const noexcept { return c_; }

    // obj as a record (borrowed), or NULL with TypeError set.
    qv_scratch *as_record(PyObject *obj) const noexcept
    {
        if (obj == nullptr || !PyObject_TypeCheck(obj, c_.type)) {
            PyErr_Format(PyExc_TypeError, "expected a %s.%s record",
                         QV_MODULE_NAME, QV_TYPE_NAME);
            return nullptr;
        }
        return reinterpret_cast<qv_scratch *>(obj);
    }

    // A new record, _Scratch(node_cap, ef_cap); empty with an exception set
    // on failure.
    object create(std::int32_t node_cap, int ef_cap) const noexcept
    {
        return object::steal(PyObject_CallFunction(reinterpret_cast<PyObject *>(c_.type),
                                                   "ii", static_cast<int>(node_cap), ef_cap));
    }

    // grown(old, keep, shape, dtype): zero left at its default (false).
    object grown(PyObject *old, Py_ssize_t keep, PyObject *shape,
                 PyObject *dtype) const noexcept
    {
        return object::steal(c_.grown(old, keep, shape, dtype, nullptr));
    }

    object grown(PyObject *old, Py_ssize_t keep, PyObject *shape, PyObject *dtype,
                 bool zero) const noexcept
    {
        qv_grown_opts opts = {1, zero ? 1 : 0};
        return object::steal(c_.grown(old, keep, shape, dtype, &opts));
    }

private:
    qv_scratch_api c_ = {nullptr, nullptr, nullptr};
};

}  // namespace quorvel

#endif  // QUORVEL_SCRATCH_HPP
