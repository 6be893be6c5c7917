/* A consumer of quorvel.scratch written in C, built by the test run
 * against the installed header only.  It does what index code does: create
 * records, grow them through the method table (testing for a pending
 * exception after every call), read and write the fields through the
 * layout, and regrow an array of its own with grown.  The Python tests
 * compare what it reports with the C++ and Cython consumers and the probe.
 */
#define PY_SSIZE_T_CLEAN
#include <quorvel/scratch.h>

#include <stddef.h>
#include <stdint.h>
#include <string.h>

/* Runs a record through its whole life from C and hands back what it saw as Python dicts.
   consumer_exec fills the statics below once at import, and the module functions then use them
   without testing, so nothing here works before it has succeeded. Two tables, one for arrays and
   one for scalars, drive the generic filling and reading, while growth goes through the record's
   own method table. scenario joins these: it takes lengths, writes patterns, grows, then reads
   everything back. Each dict is built through put, which takes over the reference it is given. */
static qv_scratch_api api;
static PyObject *np_float64, *np_int32;   /* strong, for the process */

/* ---- the layout, written out once, in layout order ------------------- */

typedef enum { F64, I32, U8 } element;

/* Describes one array: type picks the cast used on the view's data, and position goes into the
   test pattern, so an element found in the wrong field shows. */
typedef struct {
    const char *name;
    size_t offset;
    element type;
    int position;   /* 1..30 in the record */
} array_field;

/* offsetof is evaluated by this C compiler, so layout reports what the header means here. The
   positions missing from the table belong to the scalars. */
#define ARRAY(pos, name, type) {#name, offsetof(qv_scratch, name), type, pos}
static const array_field arrays[] = {
    ARRAY(1, cache_dist, F64), ARRAY(2, cache_gen, I32),  ARRAY(6, visit_gen, I32),
    ARRAY(8, cand_d, F64),     ARRAY(9, cand_i, I32),     ARRAY(10, pool_d, F64),
    ARRAY(11, pool_i, I32),    ARRAY(13, sel_d, F64),     ARRAY(14, sel_i, I32),
    ARRAY(15, best_in, F64),   ARRAY(16, disc_i, I32),    ARRAY(17, disc_d, F64),
    ARRAY(18, mark_gen, I32),  ARRAY(19, mark_slot, I32), ARRAY(21, dominated, U8),
    ARRAY(23, lvl_i, I32),     ARRAY(24, lvl_d, F64),     ARRAY(25, lvl_cnt, I32),
    ARRAY(27, harvest_i, I32), ARRAY(28, harvest_j, I32), ARRAY(29, harvest_d, F64),
};
#undef ARRAY
/* An enumeration constant is an int, so the loops compare it with an int index without mixing
   signedness. */
enum { N_ARRAYS = sizeof arrays / sizeof arrays[0] };

typedef enum { S32, S64, SSIZE } width;

/* kind fixes the exact integer type the value is read with, so a 64-bit counter is never read as
   32 bits. */
typedef struct {
    const char *name;
    size_t offset;
    width kind;
    int position;
} scalar_field;

#define SCALAR(pos, name, kind) {#name, offsetof(qv_scratch, name), kind, pos}
static const scalar_field scalars[] = {
    SCALAR(3, cur_cache_gen, S32), SCALAR(4, cache_hits, S64),    SCALAR(5, cache_misses, S64),
    SCALAR(7, cur_visit_gen, S32), SCALAR(12, pool_n, S32),       SCALAR(20, cur_mark_gen, S32),
    SCALAR(22, recording, S32),    SCALAR(26, lvl_stride, S32),   SCALAR(30, harvest_n, SSIZE),
};
#undef SCALAR
enum { N_SCALARS = sizeof scalars / sizeof scalars[0] };

static qv_view *view_at(qv_scratch *rec, const array_field *f)
{
    /* The offset counts bytes, hence the step through char *. The result points into the record
       itself, so it shows the current array after a growth call. */
    return (qv_view *)((char *)rec + f->offset);
}

/* The value the tests expect at element k of the field at `position`. */
static void write_pattern(qv_view *v, element type, int position, Py_ssize_t from,
                          Py_ssize_t to)
{
    /* The range is half open and is not checked against the view's length; the caller must have
       grown the array to at least `to` elements. */
    for (Py_ssize_t k = from; k < to; ++k) {
        switch (type) {
        /* For cand_d, position 8, element 2 becomes 8002.25. A quarter is exact in binary, so the
           tests can compare for equality. */
        case F64: ((double *)v->data)[k] = position * 1000 + k + 0.25; break;
        case I32: ((int32_t *)v->data)[k] = (int32_t)(position * 1000 + k); break;
        /* The mask wraps the value into a byte: for dominated, position 21, element 108 gives 147
           + 108 = 255 and element 109 gives 0. */
        case U8: ((uint8_t *)v->data)[k] = (uint8_t)((position * 7 + k) & 0xFF); break;
        }
    }
}

static PyObject *element_at(const qv_view *v, element type, Py_ssize_t k)
{
    switch (type) {
    case F64: return PyFloat_FromDouble(((const double *)v->data)[k]);
    case I32: return PyLong_FromLong(((const int32_t *)v->data)[k]);
    case U8: return PyLong_FromLong(((const uint8_t *)v->data)[k]);
    }
    return NULL;
}

/* Consumes value on success and on failure alike, since the dict takes a reference of its own. A
   NULL value counts as a failure with its exception already set, so callers can nest a constructor
   call directly and must not release the value afterwards. */
static int put(PyObject *dict, const char *key, PyObject *value)
{
    int rc = value ? PyDict_SetItemString(dict, key, value) : -1;
    Py_XDECREF(value);
    return rc;
}

/* {name: length} of the 21 arrays, read from shape[0]. */
static PyObject *lengths(qv_scratch *rec)
{
    PyObject *d = PyDict_New();
    if (d == NULL)
        return NULL;
    for (int i = 0; i < N_ARRAYS; ++i)
        if (put(d, arrays[i].name, PyLong_FromSsize_t(view_at(rec, &arrays[i])->shape[0])) < 0)
            goto error;
    return d;
error:
    Py_DECREF(d);
    return NULL;
}

/* {name: [elements]} of the 21 arrays. */
static PyObject *contents(qv_scratch *rec)
{
    PyObject *d = PyDict_New(), *list = NULL;
    if (d == NULL)
        return NULL;
    for (int i = 0; i < N_ARRAYS; ++i) {
        const qv_view *v = view_at(rec, &arrays[i]);
        /* The slots start out NULL and PyList_SET_ITEM hands each item over, so a partly filled
           list can still be released on the error path. */
        list = PyList_New(v->shape[0]);
        if (list == NULL)
            goto error;
        for (Py_ssize_t k = 0; k < v->shape[0]; ++k) {
            PyObject *item = element_at(v, arrays[i].type, k);
            if (item == NULL)
                goto error;
            PyList_SET_ITEM(list, k, item);
        }
        if (put(d, arrays[i].name, list) < 0) {
            /* put has already released the list, so it is cleared here; otherwise the error path
               would release it a second time. */
            list = NULL;
            goto error;
        }
        list = NULL;
    }
    return d;
error:
    Py_XDECREF(list);
    Py_DECREF(d);
    return NULL;
}

static PyObject *scalar_values(qv_scratch *rec)
{
    PyObject *d = PyDict_New();
    if (d == NULL)
        return NULL;
    for (int i = 0; i < N_SCALARS; ++i) {
        const char *at = (const char *)rec + scalars[i].offset;
        PyObject *value = NULL;
        switch (scalars[i].kind) {
        case S32: value = PyLong_FromLong(*(const int32_t *)at); break;
        case S64: value = PyLong_FromLongLong(*(const int64_t *)at); break;
        case SSIZE: value = PyLong_FromSsize_t(*(const Py_ssize_t *)at); break;
        }
        if (put(d, scalars[i].name, value) < 0) {
            Py_DECREF(d);
            return NULL;
        }
    }
    return d;
}

/* ---- module functions ------------------------------------------------ */

static PyObject *layout(PyObject *self, PyObject *unused)
{
    (void)self;
    (void)unused;
    PyObject *d = PyDict_New();
    if (d == NULL)
        return NULL;
    /* With these two keys, the 21 arrays and the 9 scalars, the finished dict has 32 entries. */
    if (put(d, "sizeof", PyLong_FromSize_t(sizeof(qv_scratch))) < 0 ||
        put(d, "methods", PyLong_FromSize_t(offsetof(qv_scratch, methods))) < 0)
        goto error;
    for (int i = 0; i < N_ARRAYS; ++i)
        if (put(d, arrays[i].name, PyLong_FromSize_t(arrays[i].offset)) < 0)
            goto error;
    for (int i = 0; i < N_SCALARS; ++i)
        if (put(d, scalars[i].name, PyLong_FromSize_t(scalars[i].offset)) < 0)
            goto error;
    return d;
error:
    Py_DECREF(d);
    return NULL;
}

/* scenario(node_cap, ef_cap, n, n_nocache, ef, stride, keep, cap, dom) */
static PyObject *scenario(PyObject *self, PyObject *args)
{
    int node_cap, ef_cap, n, n_nocache, ef, stride, dom;
    Py_ssize_t keep, cap;
    PyObject *obj = NULL, *report = NULL, *shape = NULL, *result = NULL;
    (void)self;
    /* The format must match the C types in order: six ints, two Py_ssize_t for keep and cap, then
       the int dom. */
    if (!PyArg_ParseTuple(args, "iiiiiinni", &node_cap, &ef_cap, &n, &n_nocache, &ef, &stride,
                          &keep, &cap, &dom))
        return NULL;

    obj = PyObject_CallFunction((PyObject *)api.type, "ii", node_cap, ef_cap);
    if (obj == NULL)
        return NULL;
    qv_scratch *rec = (qv_scratch *)obj;
    report = PyDict_New();
    if (report == NULL || put(report, "initial", lengths(rec)) < 0)
        goto error;

    /* Every array is filled to its full initial length before any growth, so the final contents
       show what the growth calls kept. */
    for (int i = 0; i < N_ARRAYS; ++i)
        write_pattern(view_at(rec, &arrays[i]), arrays[i].type, arrays[i].position, 0,
                      view_at(rec, &arrays[i])->shape[0]);
    /* The scalars carry their position too, here -3007. lvl_stride is not written here, and
       harvest_n follows once the harvest arrays are filled. */
    rec->cur_cache_gen = -(3 * 1000 + 7);
    /* The value, 34359738375, does not fit in 32 bits, so a truncated read would show. The cast
       comes before the shift because shifting a plain int by 33 is undefined. */
    rec->cache_hits = ((int64_t)4 << 33) + 7;
    rec->cache_misses = ((int64_t)5 << 33) + 7;
    rec->cur_visit_gen = -(7 * 1000 + 7);
    rec->pool_n = -(12 * 1000 + 7);
    rec->cur_mark_gen = -(20 * 1000 + 7);
    rec->recording = -(22 * 1000 + 7);

    rec->methods->ensure_n(rec, n, NULL);
    if (PyErr_Occurred())
        goto error;
    /* The second member is with_cache, here false, whereas the NULL above leaves it at its default
       of true. */
    qv_ensure_n_opts no_cache = {1, 0};
    rec->methods->ensure_n(rec, n_nocache, &no_cache);
    if (PyErr_Occurred())
        goto error;
    rec->methods->ensure_ef(rec, ef);
    if (PyErr_Occurred())
        goto error;
    rec->methods->ensure_lvl(rec, stride);
    if (PyErr_Occurred())
        goto error;
    /* The first harvest growth makes room for the keep entries written next, as write_pattern
       checks no bounds. harvest_n is set before the second growth, so the record already states
       how many entries are in use when ensure_harvest runs with cap. */
    rec->methods->ensure_harvest(rec, keep);
    if (PyErr_Occurred())
        goto error;
    write_pattern(&rec->harvest_i, I32, 27, 0, keep);
    write_pattern(&rec->harvest_j, I32, 28, 0, keep);
    write_pattern(&rec->harvest_d, F64, 29, 0, keep);
    rec->harvest_n = keep;
    rec->methods->ensure_harvest(rec, cap);
    if (PyErr_Occurred())
        goto error;
    rec->methods->ensure_dominated(rec, dom);
    if (PyErr_Occurred())
        goto error;

    if (put(report, "final", lengths(rec)) < 0 || put(report, "contents", contents(rec)) < 0 ||
        put(report, "scalars", scalar_values(rec)) < 0)
        goto error;

    /* grown on arrays the record holds: visit_gen zero-filled, cache_dist
     * with the default (zero absent, no optional-argument record). */
    qv_grown_opts zero = {1, 1};
    /* Twice the old length plus one is longer than the old array for any length: 8 gives 17. */
    shape = PyLong_FromSsize_t(2 * rec->visit_gen.shape[0] + 1);
    if (shape == NULL)
        goto error;
    /* put takes over result even when it fails, so the error path has nothing to release for it. A
       NULL from grown also ends there, through put. */
    result = api.grown(qv_view_array(&rec->visit_gen), node_cap, shape, np_int32, &zero);
    if (put(report, "grown_zero", result) < 0)
        goto error;
    /* Stores the new shape and drops the old one. If the new one is NULL, shape is NULL too, which
       the error path accepts. */
    Py_SETREF(shape, PyLong_FromSsize_t(rec->cache_dist.shape[0] + 3));
    if (shape == NULL)
        goto error;
    result = api.grown(qv_view_array(&rec->cache_dist), node_cap, shape, np_float64, NULL);
    if (put(report, "grown_plain", result) < 0)
        goto error;
    /* Cleared rather than just released, because the step below can still jump to error, which
       releases shape again. */
    Py_CLEAR(shape);

    /* put would give up the reference to obj, which the error path still has to release, so the
       dict adds its own here. After the release below, the report alone keeps the record alive. */
    if (PyDict_SetItemString(report, "record", obj) < 0)
        goto error;
    Py_DECREF(obj);
    return report;

error:
    Py_XDECREF(shape);
    Py_XDECREF(report);
    Py_DECREF(obj);
    return NULL;
}

/* grow_ef(rec, ef): one growth call, the failure passed on. */
static PyObject *grow_ef(PyObject *self, PyObject *args)
{
    PyObject *obj;
    int ef;
    (void)self;
    /* O! raises TypeError for an object that is not of the record type, which is what makes the
       cast below valid. obj is borrowed from args. */
    if (!PyArg_ParseTuple(args, "O!i", api.type, &obj, &ef))
        return NULL;
    qv_scratch *rec = (qv_scratch *)obj;
    rec->methods->ensure_ef(rec, ef);
    if (PyErr_Occurred())
        return NULL;
    /* The length is read from the record after the growth call, so it is that of the current
       array. */
    return PyLong_FromSsize_t(rec->pool_d.shape[0]);
}

/* regrow(old, keep, shape, dtype): grown with zero=True. */
static PyObject *regrow(PyObject *self, PyObject *args)
{
    PyObject *old, *shape, *dtype;
    Py_ssize_t keep;
    (void)self;
    if (!PyArg_ParseTuple(args, "OnOO", &old, &keep, &shape, &dtype))
        return NULL;
    qv_grown_opts zero = {1, 1};
    /* The new reference, or NULL with its exception, passes straight to the caller. */
    return api.grown(old, keep, shape, dtype, &zero);
}

/* next_gen(rec, which): a new generation of "visit", "mark" or "cache". */
static PyObject *next_gen(PyObject *self, PyObject *args)
{
    PyObject *obj;
    const char *which;
    (void)self;
    if (!PyArg_ParseTuple(args, "O!s", api.type, &obj, &which))
        return NULL;
    qv_scratch *rec = (qv_scratch *)obj;
    if (strcmp(which, "visit") == 0)
        return PyLong_FromLong(qv_next_visit_gen(rec));
    if (strcmp(which, "mark") == 0)
        return PyLong_FromLong(qv_next_mark_gen(rec));
    if (strcmp(which, "cache") == 0)
        return PyLong_FromLong(qv_next_cache_gen(rec));
    PyErr_Format(PyExc_ValueError, "no stamps named %s", which);
    return NULL;
}

static PyMethodDef consumer_methods[] = {
    {"layout", layout, METH_NOARGS, "sizeof and offsetof of every field, as compiled here."},
    {"scenario", scenario, METH_VARARGS, "Create, fill, grow and read a record."},
    {"grow_ef", grow_ef, METH_VARARGS, "grow_ef(rec, ef) -> length of pool_d"},
    {"regrow", regrow, METH_VARARGS, "regrow(old, keep, shape, dtype), zero-filled"},
    {"next_gen", next_gen, METH_VARARGS, "next_gen(rec, which) -> the new stamp"},
    {NULL, NULL, 0, NULL},
};

/* Runs once the module object exists; a return of -1 makes the import fail with the pending
   exception. */
static int consumer_exec(PyObject *module)
{
    (void)module;
    if (qv_scratch_import(&api) < 0)
        return -1;
    PyObject *numpy = PyImport_ImportModule("numpy");
    if (numpy == NULL)
        return -1;
    np_float64 = PyObject_GetAttrString(numpy, "float64");
    np_int32 = PyObject_GetAttrString(numpy, "int32");
    /* The two attributes hold references of their own, so the module reference can go before they
       are tested. */
    Py_DECREF(numpy);
    return np_float64 && np_int32 ? 0 : -1;
}

/* The gil slot tells a free-threaded interpreter that importing this module need not turn the GIL
   back on. The statics are written only in the exec step. */
static PyModuleDef_Slot consumer_slots[] = {
    {Py_mod_exec, (void *)consumer_exec},
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
    {0, NULL},
};

/* The size of 0 means no per-module state, as the state is in the statics; multi-phase
   initialisation does not accept a negative size. */
static PyModuleDef consumer_def = {
    PyModuleDef_HEAD_INIT, "qv_consumer_c", "C consumer of quorvel.scratch.", 0,
    consumer_methods, consumer_slots, NULL, NULL, NULL,
};

/* Returns only the definition; the import machinery then creates the module and runs
   consumer_exec. */
PyMODINIT_FUNC PyInit_qv_consumer_c(void) { return PyModuleDef_Init(&consumer_def); }
