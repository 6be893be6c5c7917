#include "export.hpp"

#include "quorvel/scratch.h"

#include "ensure_methods.hpp"
#include "grown.hpp"
#include "refs.hpp"

namespace qv {

namespace {

// The capsule keeps a pointer to its name; a literal lives as long as the
// process.  Consumers compare it character for character.
constexpr const char grown_signature[] = QV_GROWN_SIGNATURE;

// grown without its last, module-internal parameter: the type of the
// capsule's pointer.
PyObject *grown_entry(PyObject *old, Py_ssize_t keep, PyObject *shape, PyObject *dtype,
                      qv_grown_opts *opts)
{
    return grown(old, keep, shape, dtype, opts);
}

}  // namespace

int publish_function_table(PyObject *globals) noexcept
{
    PyObject *found = nullptr;
    if (PyDict_GetItemStringRef(globals, QV_CAPI_NAME, &found) < 0)
        return -1;
    Ref table = Ref::steal(found);
    if (!table) {
        table = Ref::steal(PyDict_New());
        if (!table || PyDict_SetItemString(globals, QV_CAPI_NAME, table.get()) < 0)
            return -1;
    }
    qv_grown_fn fn = grown_entry;
    Ref capsule = Ref::steal(PyCapsule_New(reinterpret_cast<void *>(fn), grown_signature, nullptr));
    if (!capsule)
        return -1;
    Ref key = Ref::steal(PyUnicode_InternFromString(QV_GROWN_KEY));
    return key ? PyObject_SetItem(table.get(), key.get(), capsule.get()) : -1;
}

int publish_method_table(PyTypeObject *type) noexcept
{
    Ref capsule = Ref::steal(PyCapsule_New(&method_table, nullptr, nullptr));
    if (!capsule)
        return -1;
    Ref dict = Ref::steal(PyType_GetDict(type));
    if (!dict || PyDict_SetItemString(dict.get(), QV_VTABLE_KEY, capsule.get()) < 0)
        return -1;
    PyType_Modified(type);
    return 0;
}

}  // namespace qv
