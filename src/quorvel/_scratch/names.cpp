/*
 * Fills the shared `names` table, prepare_names() before prepare_constants(); a slot is written
 * only while null, so a retry resumes after the last success.
 */
#include "names.hpp"

namespace qv {

Names names = {};

namespace {

int intern(PyObject *&slot, const char *text)
{
    if (slot == nullptr)
        slot = PyUnicode_InternFromString(text);
    return slot ? 0 : -1;
}

}  // namespace

int prepare_names()
{
    // A failed intern gives -1, which is true here, so the chain stops with its exception set.
    if (intern(names.np, "np") || intern(names.empty, "empty") ||
        intern(names.zeros, "zeros") || intern(names.asarray, "asarray") ||
        intern(names.float64, "float64") || intern(names.int32, "int32") ||
        intern(names.uint8, "uint8") || intern(names.dtype, "dtype") ||
        intern(names.node_cap, "node_cap") || intern(names.ef_cap, "ef_cap"))
        return -1;
    if (names.int_zero == nullptr)
        names.int_zero = PyLong_FromLong(0);
    return names.int_zero ? 0 : -1;
}

int prepare_constants()
{
    // names.dtype must already be set; the tuple takes its own reference.
    if (names.kw_dtype == nullptr)
        names.kw_dtype = PyTuple_Pack(1, names.dtype);
    return names.kw_dtype ? 0 : -1;
}

}  // namespace qv
