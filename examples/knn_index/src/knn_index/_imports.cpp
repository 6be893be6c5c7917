// knn_index imports: quorvel's C API and NumPy, taken once.
#include "_imports.hpp"

namespace knn {

// Loads quorvel's API, then numpy and five of its dtypes, into globals that own their references,
// stopping at the first failure.
quorvel::scratch_api api;
PyObject *numpy;
PyObject *dtype_int8, *dtype_uint8, *dtype_int32, *dtype_int64, *dtype_float32;

int import_dependencies()
{
    if (!api.import_module())
        return -1;
    numpy = PyImport_ImportModule("numpy");
    if (numpy == nullptr)
        return -1;
    // Paired by position with names, and the loop's bound must match both: j = 2 stores
    // numpy.int32 in dtype_int32.
    PyObject **slots[] = {&dtype_int8, &dtype_uint8, &dtype_int32, &dtype_int64, &dtype_float32};
    const char *names[] = {"int8", "uint8", "int32", "int64", "float32"};
    for (int j = 0; j < 5; ++j)
        if ((*slots[j] = PyObject_GetAttrString(numpy, names[j])) == nullptr)
            return -1;
    return 0;
}

}  // namespace knn
