// The benchmarks' compiled consumer of quorvel.scratch.  It is built by
// benchmarks/build.py against the installed header and holds every loop
// whose cost is being measured, next to the floor it is measured against:
// the same work done by hand, in the same binary, with the same compiler.
//
// Every timing function returns elapsed nanoseconds (CLOCK_MONOTONIC) as a
// Python int; the driver turns them into figures.
#include <quorvel/scratch.h>

#include <cstdint>
#include <cstring>
#include <ctime>

namespace {

qv_scratch_api api;
bool api_ready = false;

int need_api()
{
    if (api_ready)
        return 0;
    if (qv_scratch_import(&api) < 0)
        return -1;
    api_ready = true;
    return 0;
}

int64_t now_ns()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Keeps the compiler from merging, hoisting or dropping loop iterations: it
// must assume any memory changed, so every iteration reloads what it calls.
inline void compiler_barrier() { asm volatile("" ::: "memory"); }

PyObject *elapsed(int64_t t0)
{
    const int64_t t1 = now_ns();
    if (PyErr_Occurred())
        return nullptr;
    return PyLong_FromLongLong(t1 - t0);
}

// ---- NumPy, reached directly: the floor's side ---------------------------

enum Elem { f64, i32, u8 };
enum Len { node_cap, ef_cap, empty };

struct Direct {
    PyObject *empty;        // np.empty
    PyObject *zeros;        // np.zeros
    PyObject *dtype[3];     // np.float64, np.int32, np.uint8
    PyObject *kwnames;      // ("dtype",)
    PyObject *zero;         // the int 0
};
Direct np_direct;
bool np_ready = false;

int need_numpy()
{
    if (np_ready)
        return 0;
    PyObject *np = PyImport_ImportModule("numpy");
    if (np == nullptr)
        return -1;
    np_direct.empty = PyObject_GetAttrString(np, "empty");
    np_direct.zeros = PyObject_GetAttrString(np, "zeros");
    np_direct.dtype[f64] = PyObject_GetAttrString(np, "float64");
    np_direct.dtype[i32] = PyObject_GetAttrString(np, "int32");
    np_direct.dtype[u8] = PyObject_GetAttrString(np, "uint8");
    np_direct.kwnames = Py_BuildValue("(s)", "dtype");
    np_direct.zero = PyLong_FromLong(0);
    Py_DECREF(np);
    if (PyErr_Occurred())
        return -1;
    np_ready = true;
    return 0;
}

const Py_ssize_t elem_size[3] = {8, 4, 1};

// routine(length, dtype=dtype), the way the module calls NumPy.
PyObject *direct_alloc(bool zeros, PyObject *length, Elem elem)
{
    PyObject *args[3] = {nullptr, length, np_direct.dtype[elem]};
    return PyObject_Vectorcall(zeros ? np_direct.zeros : np_direct.empty, args + 1,
                               1 | PY_VECTORCALL_ARGUMENTS_OFFSET, np_direct.kwnames);
}

// The 21 allocations of _Scratch(node_cap, ef_cap), in its construction
// order, with the same routine, length and element type for each.
struct Field {
    bool zeros;
    Len len;
    Elem elem;
};
const Field construction[21] = {
    {false, node_cap, f64}, {true, node_cap, i32},  {true, node_cap, i32},
    {true, node_cap, i32},  {true, node_cap, i32},  {true, empty, u8},
    {true, node_cap, f64},  {false, ef_cap, i32},   {false, ef_cap, f64},
    {false, node_cap, f64}, {false, node_cap, i32}, {false, ef_cap, f64},
    {false, ef_cap, i32},   {false, ef_cap, f64},   {false, ef_cap, i32},
    {false, empty, i32},    {false, empty, i32},    {false, empty, f64},
    {false, empty, i32},    {false, empty, i32},    {false, empty, f64},
};

// One record's worth of NumPy work and nothing else: 21 allocations, each
// buffer acquired with the flags the module uses, then all of it dropped.
// With keep != nullptr the arrays are handed out instead of dropped.
int floor_record(PyObject *node, PyObject *ef, PyObject **keep)
{
    PyObject *arrays[21];
    Py_buffer buffers[21];
    int made = 0;
    for (; made < 21; ++made) {
        const Field &f = construction[made];
        PyObject *length = f.len == node_cap ? node : f.len == ef_cap ? ef : np_direct.zero;
        PyObject *array = direct_alloc(f.zeros, length, f.elem);
        if (array == nullptr)
            break;
        if (PyObject_GetBuffer(array, &buffers[made], PyBUF_RECORDS) < 0) {
            Py_DECREF(array);
            break;
        }
        arrays[made] = array;
    }
    for (int k = 0; k < made; ++k) {
        PyBuffer_Release(&buffers[k]);
        if (keep != nullptr && made == 21)
            keep[k] = arrays[k];
        else
            Py_DECREF(arrays[k]);
    }
    return made == 21 ? 0 : -1;
}

// The arguments (512, 64) of the records that the loops make themselves, as
// new ints (each caller its own: nothing of the harness is shared between
// threads); -1 with the exception set where they cannot be made.
int record_args(PyObject *args[2])
{
    args[0] = PyLong_FromLong(512);
    args[1] = PyLong_FromLong(64);
    if (args[0] != nullptr && args[1] != nullptr)
        return 0;
    Py_CLEAR(args[0]);
    Py_CLEAR(args[1]);
    return -1;
}

// `count` records made by calling the type from C with (node_cap, ef_cap),
// each handed to use(rec), which returns false on an error, and dropped:
// elapsed ns, or nullptr with the exception set.
template <class Use>
PyObject *records_loop(PyObject *const callargs[2], long long count, Use use)
{
    PyObject *type = reinterpret_cast<PyObject *>(api.type);
    const int64_t t0 = now_ns();
    for (long long i = 0; i < count; ++i) {
        PyObject *obj = PyObject_Vectorcall(type, callargs, 2, nullptr);
        if (obj == nullptr)
            break;
        const bool ok = use(reinterpret_cast<qv_scratch *>(obj));
        Py_DECREF(obj);
        if (!ok)
            break;
    }
    return elapsed(t0);
}

// `count` times the construction floor of a record of node x ef: elapsed
// ns, or nullptr with the exception set.
PyObject *floor_records(PyObject *node, PyObject *ef, long long count)
{
    const int64_t t0 = now_ns();
    for (long long i = 0; i < count; ++i)
        if (floor_record(node, ef, nullptr) < 0)
            break;
    return elapsed(t0);
}

// ---- 1. the path that does not grow --------------------------------------

// The baseline: empty functions of the methods' signatures, in a table of
// the same type, reached the same way (a pointer to the table in a struct,
// then the slot), so that a call differs from a real one only in the body.
[[gnu::noinline]] void empty_harvest(qv_scratch *, Py_ssize_t) { asm volatile(""); }
[[gnu::noinline]] void empty_n(qv_scratch *, int32_t, qv_ensure_n_opts *) { asm volatile(""); }
[[gnu::noinline]] void empty_int(qv_scratch *, int) { asm volatile(""); }
qv_scratch_methods empty_table = {empty_harvest, empty_n, empty_int, empty_int, empty_int};
struct TableHolder {
    qv_scratch_methods *volatile methods;   // never constant-folded
};
TableHolder empty_holder = {&empty_table};

// One timed loop of calls.  Where a loop lies relative to 32- and 64-byte
// boundaries moves its cost by about a cycle per call on some cores (micro-op
// cache and branch predictor effects), for the empty baseline as much as for
// a method; so every loop exists at four placements, 16 bytes apart, and is
// compared with the baseline at the same placement.
template <int Pad, class Call>
[[gnu::noinline, gnu::aligned(64)]] int64_t placed_loop(long long calls, Call call)
{
    asm volatile(".skip %c0, 0x90" ::"i"(Pad));   // run once, shifts what follows
    const int64_t t0 = now_ns();
    for (long long i = 0; i < calls; ++i) {
        call();
        compiler_barrier();
    }
    return now_ns() - t0;
}

constexpr int placements = 4;

template <class Call>
int64_t call_loop(int placement, long long calls, Call call)
{
    switch (placement) {
    case 0: return placed_loop<0>(calls, call);
    case 1: return placed_loop<16>(calls, call);
    case 2: return placed_loop<32>(calls, call);
    default: return placed_loop<48>(calls, call);
    }
}

// The options record of ensure_n(n, with_cache=False), as index code would
// keep it: one constant, not rebuilt for every call.
qv_ensure_n_opts no_cache = {1, 0};

// hot_loop(which, calls, placement=0): elapsed ns of `calls` non-growing
// calls of one method, through the record's own table pointer as index code
// makes them, on a _Scratch(512, 64) whose every family is non-empty.  Every request is
// exactly the current length, the commonest case and the one that reads
// the most before returning.
PyObject *hot_loop(PyObject *, PyObject *args)
{
    const char *which;
    long long calls;
    int placement = 0;
    if (!PyArg_ParseTuple(args, "sL|i", &which, &calls, &placement) || need_api() < 0)
        return nullptr;
    if (placement < 0 || placement >= placements) {
        PyErr_Format(PyExc_ValueError, "placement must be 0 to %d", placements - 1);
        return nullptr;
    }
    PyObject *callargs[2];
    if (record_args(callargs) < 0)
        return nullptr;
    PyObject *obj = PyObject_Vectorcall(reinterpret_cast<PyObject *>(api.type), callargs, 2, nullptr);
    Py_XDECREF(callargs[0]);
    Py_XDECREF(callargs[1]);
    if (obj == nullptr)
        return nullptr;
    auto *rec = reinterpret_cast<qv_scratch *>(obj);
    rec->methods->ensure_lvl(rec, 16);
    rec->methods->ensure_harvest(rec, 300);
    rec->methods->ensure_dominated(rec, 50);
    if (PyErr_Occurred()) {
        Py_DECREF(obj);
        return nullptr;
    }
    const auto n = static_cast<int32_t>(rec->visit_gen.shape[0]);
    const auto ef = static_cast<int>(rec->pool_d.shape[0]);
    const Py_ssize_t cap = rec->harvest_i.shape[0];
    const auto dom = static_cast<int>(rec->dominated.shape[0]);
    const int stride = rec->lvl_stride;
    int64_t ns = -1;
    if (std::strcmp(which, "baseline") == 0)
        ns = call_loop(placement, calls, [&] { empty_holder.methods->ensure_n(rec, n, nullptr); });
    else if (std::strcmp(which, "ensure_harvest") == 0)
        ns = call_loop(placement, calls, [&] { rec->methods->ensure_harvest(rec, cap); });
    else if (std::strcmp(which, "ensure_n") == 0)
        ns = call_loop(placement, calls, [&] { rec->methods->ensure_n(rec, n, nullptr); });
    else if (std::strcmp(which, "ensure_n(with_cache=False)") == 0)
        ns = call_loop(placement, calls, [&] { rec->methods->ensure_n(rec, n, &no_cache); });
    else if (std::strcmp(which, "ensure_dominated") == 0)
        ns = call_loop(placement, calls, [&] { rec->methods->ensure_dominated(rec, dom); });
    else if (std::strcmp(which, "ensure_ef") == 0)
        ns = call_loop(placement, calls, [&] { rec->methods->ensure_ef(rec, ef); });
    else if (std::strcmp(which, "ensure_lvl") == 0)
        ns = call_loop(placement, calls, [&] { rec->methods->ensure_lvl(rec, stride); });
    const bool grew = rec->visit_gen.shape[0] != n || rec->pool_d.shape[0] != ef ||
                      rec->harvest_i.shape[0] != cap || rec->dominated.shape[0] != dom ||
                      rec->lvl_stride != stride;
    Py_DECREF(obj);
    if (PyErr_Occurred())
        return nullptr;
    if (ns < 0) {
        PyErr_Format(PyExc_ValueError, "no hot loop named '%s'", which);
        return nullptr;
    }
    if (grew) {
        PyErr_SetString(PyExc_RuntimeError, "a non-growing call grew the record");
        return nullptr;
    }
    return PyLong_FromLongLong(ns);
}

// ---- 2. construction ------------------------------------------------------

// construct_loop(node_cap, ef_cap, count): `count` records made by calling
// the type from C and dropped at once.
PyObject *construct_loop(PyObject *, PyObject *args)
{
    PyObject *callargs[2];
    long long count;
    if (!PyArg_ParseTuple(args, "OOL", &callargs[0], &callargs[1], &count) || need_api() < 0)
        return nullptr;
    return records_loop(callargs, count, [](qv_scratch *) { return true; });
}

// floor_loop(node_cap, ef_cap, count): the same NumPy work, by hand.
PyObject *floor_loop(PyObject *, PyObject *args)
{
    PyObject *node, *ef;
    long long count;
    if (!PyArg_ParseTuple(args, "OOL", &node, &ef, &count) || need_numpy() < 0)
        return nullptr;
    return floor_records(node, ef, count);
}

// ---- 3. growth ------------------------------------------------------------

// The node-indexed family in the order ensure_n replaces it, with what each
// array carries over and how the new one is filled.
struct GrowField {
    std::size_t offset;
    Elem elem;
    bool zeros;
    bool keeps;
};
#define GROW(name, elem, zeros, keeps) {offsetof(qv_scratch, name), elem, zeros, keeps}
const GrowField node_family[8] = {
    GROW(cand_d, f64, false, false),   GROW(cand_i, i32, false, false),
    GROW(cache_dist, f64, false, true), GROW(cache_gen, i32, true, true),
    GROW(visit_gen, i32, true, true),  GROW(mark_gen, i32, true, true),
    GROW(mark_slot, i32, true, true),  GROW(best_in, f64, true, true),
};
#undef GROW

qv_view *view_at(qv_scratch *rec, std::size_t offset)
{
    return reinterpret_cast<qv_view *>(reinterpret_cast<char *>(rec) + offset);
}

qv_scratch *as_record(PyObject *obj)
{
    if (need_api() < 0)
        return nullptr;
    if (!PyObject_TypeCheck(obj, api.type)) {
        PyErr_SetString(PyExc_TypeError, "expected a _Scratch record");
        return nullptr;
    }
    return reinterpret_cast<qv_scratch *>(obj);
}

// touch(rec): writes every element of the node-indexed family, so that a
// growth copies from memory that is really there, as it is in use.
PyObject *touch(PyObject *, PyObject *obj)
{
    qv_scratch *rec = as_record(obj);
    if (rec == nullptr)
        return nullptr;
    for (const GrowField &f : node_family) {
        qv_view *v = view_at(rec, f.offset);
        if (v->data != nullptr)
            std::memset(v->data, 1, static_cast<std::size_t>(v->shape[0] * v->strides[0]));
    }
    Py_RETURN_NONE;
}

// grow_once(rec, n): elapsed ns of one ensure_n(n) on the record.
PyObject *grow_once(PyObject *, PyObject *args)
{
    PyObject *obj;
    int n;
    if (!PyArg_ParseTuple(args, "Oi", &obj, &n))
        return nullptr;
    qv_scratch *rec = as_record(obj);
    if (rec == nullptr)
        return nullptr;
    const int64_t t0 = now_ns();
    rec->methods->ensure_n(rec, n, nullptr);
    return elapsed(t0);
}

// floor_grow(size): elapsed ns of doing by hand what one doubling of the
// node-indexed family costs: eight allocations of 2 * size elements (zeroed
// ones from np.zeros, the rest from np.empty), the prefix of six of them
// copied with memcpy from the old arrays' buffers, and the old arrays
// dropped.  The old arrays are made and written outside the timing.
PyObject *floor_grow(PyObject *, PyObject *args)
{
    Py_ssize_t size;
    if (!PyArg_ParseTuple(args, "n", &size) || need_numpy() < 0)
        return nullptr;
    PyObject *old[8] = {};
    PyObject *fresh[8] = {};
    PyObject *old_len = PyLong_FromSsize_t(size);
    if (old_len == nullptr)
        return nullptr;
    int ok = 1;
    for (int k = 0; k < 8 && ok; ++k) {
        old[k] = direct_alloc(false, old_len, node_family[k].elem);
        Py_buffer b;
        if (old[k] == nullptr || PyObject_GetBuffer(old[k], &b, PyBUF_RECORDS) < 0) {
            ok = 0;
            break;
        }
        std::memset(b.buf, 1, static_cast<std::size_t>(b.len));
        PyBuffer_Release(&b);
    }
    Py_DECREF(old_len);
    int64_t ns = -1;
    if (ok) {
        const int64_t t0 = now_ns();
        PyObject *new_len = PyLong_FromSsize_t(2 * size);
        for (int k = 0; k < 8 && ok && new_len != nullptr; ++k) {
            const GrowField &f = node_family[k];
            fresh[k] = direct_alloc(f.zeros, new_len, f.elem);
            Py_buffer to, from;
            if (fresh[k] == nullptr || PyObject_GetBuffer(fresh[k], &to, PyBUF_RECORDS) < 0) {
                ok = 0;
                break;
            }
            if (f.keeps) {
                if (PyObject_GetBuffer(old[k], &from, PyBUF_RECORDS) < 0) {
                    PyBuffer_Release(&to);
                    ok = 0;
                    break;
                }
                std::memcpy(to.buf, from.buf, static_cast<std::size_t>(size * elem_size[f.elem]));
                PyBuffer_Release(&from);
            }
            PyBuffer_Release(&to);
            Py_CLEAR(old[k]);
        }
        Py_XDECREF(new_len);
        ns = now_ns() - t0;
    }
    for (int k = 0; k < 8; ++k) {
        Py_XDECREF(old[k]);
        Py_XDECREF(fresh[k]);
    }
    if (!ok || PyErr_Occurred())
        return nullptr;
    return PyLong_FromLongLong(ns);
}

// ---- 4. grown through its capsule -----------------------------------------

// grown_loop(old, keep, shape, dtype, zero, count)
PyObject *grown_loop(PyObject *, PyObject *args)
{
    PyObject *old, *shape, *dtype;
    Py_ssize_t keep;
    int zero;
    long long count;
    if (!PyArg_ParseTuple(args, "OnOOpL", &old, &keep, &shape, &dtype, &zero, &count) ||
        need_api() < 0)
        return nullptr;
    qv_grown_opts opts = {1, 1};
    const int64_t t0 = now_ns();
    for (long long i = 0; i < count; ++i) {
        PyObject *fresh = api.grown(old, keep, shape, dtype, zero ? &opts : nullptr);
        if (fresh == nullptr)
            return nullptr;
        Py_DECREF(fresh);
    }
    return elapsed(t0);
}

// ---- 5. a fixed amount of work for one thread -----------------------------

// One growth of every family of a _Scratch(512, 64), as an insert into a
// graph of 1000 nodes with breadth 100 would ask for.
void grow_every_family(qv_scratch *rec)
{
    rec->methods->ensure_n(rec, 1000, nullptr);
    rec->methods->ensure_ef(rec, 100);
    rec->methods->ensure_lvl(rec, 16);
    rec->methods->ensure_harvest(rec, 300);
    rec->methods->ensure_dominated(rec, 50);
}

// grow_every(rec): grow_every_family on a record held by Python.
PyObject *grow_every(PyObject *, PyObject *obj)
{
    qv_scratch *rec = as_record(obj);
    if (rec == nullptr)
        return nullptr;
    grow_every_family(rec);
    if (PyErr_Occurred())
        return nullptr;
    Py_RETURN_NONE;
}

// work_ours(count): `count` times, build a _Scratch(512, 64) and take every
// family through one growth, as an operation of index code would.
PyObject *work_ours(PyObject *, PyObject *args)
{
    long long count;
    PyObject *callargs[2];
    if (!PyArg_ParseTuple(args, "L", &count) || need_api() < 0 || record_args(callargs) < 0)
        return nullptr;
    PyObject *ns = records_loop(callargs, count, [](qv_scratch *rec) {
        grow_every_family(rec);
        return !PyErr_Occurred();
    });
    Py_DECREF(callargs[0]);
    Py_DECREF(callargs[1]);
    return ns;
}

// work_floor(count): `count` times the construction floor of _Scratch(512, 64).
PyObject *work_floor(PyObject *, PyObject *args)
{
    long long count;
    PyObject *lengths[2];
    if (!PyArg_ParseTuple(args, "L", &count) || need_numpy() < 0 || record_args(lengths) < 0)
        return nullptr;
    PyObject *ns = floor_records(lengths[0], lengths[1], count);
    Py_DECREF(lengths[0]);
    Py_DECREF(lengths[1]);
    return ns;
}

// ---- 6. memory --------------------------------------------------------------

// owner_type(rec): the type of the object that a view's memview refers to.
PyObject *owner_type(PyObject *, PyObject *obj)
{
    qv_scratch *rec = as_record(obj);
    if (rec == nullptr)
        return nullptr;
    if (rec->cache_dist.memview == nullptr) {
        PyErr_SetString(PyExc_ValueError, "the record's view is empty");
        return nullptr;
    }
    return Py_NewRef(reinterpret_cast<PyObject *>(Py_TYPE(rec->cache_dist.memview)));
}

// floor_arrays(node_cap, ef_cap): the 21 arrays of the construction floor,
// each buffer acquired and released once, as a tuple.
PyObject *floor_arrays(PyObject *, PyObject *args)
{
    PyObject *node, *ef;
    if (!PyArg_ParseTuple(args, "OO", &node, &ef) || need_numpy() < 0)
        return nullptr;
    PyObject *arrays[21];
    if (floor_record(node, ef, arrays) < 0)
        return nullptr;
    PyObject *tuple = PyTuple_New(21);
    for (int k = 0; k < 21; ++k) {
        if (tuple != nullptr)
            PyTuple_SET_ITEM(tuple, k, arrays[k]);
        else
            Py_DECREF(arrays[k]);
    }
    return tuple;
}

// exporter_releases(array): whether the array's type has a buffer release
// hook (the module's owner object then keeps a copy of the whole buffer).
PyObject *exporter_releases(PyObject *, PyObject *obj)
{
    PyBufferProcs *procs = Py_TYPE(obj)->tp_as_buffer;
    return PyBool_FromLong(procs != nullptr && procs->bf_releasebuffer != nullptr);
}

// lengths(rec): {field: (length, element size in bytes)} for every array
// field, to check that the Cython peer holds the same arrays.
struct NamedField {
    const char *name;
    std::size_t offset;
};
#define NAMED(name) {#name, offsetof(qv_scratch, name)}
const NamedField named_fields[21] = {
    NAMED(cache_dist), NAMED(cache_gen), NAMED(visit_gen), NAMED(mark_gen), NAMED(mark_slot),
    NAMED(dominated), NAMED(best_in), NAMED(disc_i), NAMED(disc_d), NAMED(cand_d),
    NAMED(cand_i), NAMED(pool_d), NAMED(pool_i), NAMED(sel_d), NAMED(sel_i),
    NAMED(lvl_cnt), NAMED(lvl_i), NAMED(lvl_d), NAMED(harvest_i), NAMED(harvest_j),
    NAMED(harvest_d),
};
#undef NAMED

PyObject *lengths(PyObject *, PyObject *obj)
{
    qv_scratch *rec = as_record(obj);
    if (rec == nullptr)
        return nullptr;
    PyObject *out = PyDict_New();
    for (const NamedField &f : named_fields) {
        if (out == nullptr)
            break;
        const qv_view *v = view_at(rec, f.offset);
        PyObject *pair = Py_BuildValue("(nn)", v->shape[0], v->strides[0]);
        if (pair == nullptr || PyDict_SetItemString(out, f.name, pair) < 0)
            Py_CLEAR(out);
        Py_XDECREF(pair);
    }
    return out;
}

// prepare(): everything the other functions fetch once, fetched now, so
// that threads started later find it ready.
PyObject *prepare(PyObject *, PyObject *)
{
    if (need_api() < 0 || need_numpy() < 0)
        return nullptr;
    Py_RETURN_NONE;
}

PyMethodDef consumer_methods[] = {
    {"prepare", prepare, METH_NOARGS, "prepare(): import quorvel.scratch and numpy"},
    {"hot_loop", hot_loop, METH_VARARGS, "hot_loop(which, calls, placement=0) -> ns"},
    {"placements", [](PyObject *, PyObject *) { return PyLong_FromLong(placements); }, METH_NOARGS,
     "placements() -> how many placements hot_loop has"},
    {"construct_loop", construct_loop, METH_VARARGS, "construct_loop(node_cap, ef_cap, count) -> ns"},
    {"floor_loop", floor_loop, METH_VARARGS, "floor_loop(node_cap, ef_cap, count) -> ns"},
    {"touch", touch, METH_O, "touch(rec): write every node-indexed element"},
    {"grow_once", grow_once, METH_VARARGS, "grow_once(rec, n) -> ns"},
    {"floor_grow", floor_grow, METH_VARARGS, "floor_grow(size) -> ns"},
    {"grown_loop", grown_loop, METH_VARARGS, "grown_loop(old, keep, shape, dtype, zero, count) -> ns"},
    {"grow_every", grow_every, METH_O, "grow_every(rec): one growth of every family"},
    {"work_ours", work_ours, METH_VARARGS, "work_ours(count) -> ns"},
    {"work_floor", work_floor, METH_VARARGS, "work_floor(count) -> ns"},
    {"lengths", lengths, METH_O, "lengths(rec) -> {field: (length, element size)}"},
    {"owner_type", owner_type, METH_O, "owner_type(rec) -> type of a view's owner"},
    {"floor_arrays", floor_arrays, METH_VARARGS, "floor_arrays(node_cap, ef_cap) -> 21 arrays"},
    {"exporter_releases", exporter_releases, METH_O, "exporter_releases(array) -> bool"},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef_Slot consumer_slots[] = {
#ifdef Py_GIL_DISABLED
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
#endif
    {0, nullptr},
};

PyModuleDef consumer_def = {
    PyModuleDef_HEAD_INIT,
    "qv_bench",
    "Compiled loops of the quorvel.scratch benchmarks.",
    0,
    consumer_methods,
    consumer_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit_qv_bench(void) { return PyModuleDef_Init(&consumer_def); }
