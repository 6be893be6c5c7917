// knn_index imports: what the module takes from quorvel and NumPy when it
// is loaded, and keeps for the rest of the process.
#pragma once

#include <quorvel/scratch.hpp>

namespace knn {

// quorvel's C API: `grown` for the index's arrays, the records' creation
// and growth.
extern quorvel::scratch_api api;

// The numpy module (for numpy.empty) and its dtypes of the element types
// the index asks for.
extern PyObject *numpy;
extern PyObject *dtype_int8, *dtype_uint8, *dtype_int32, *dtype_int64, *dtype_float32;

// Imports all of the above; 0, or -1 with the exception set.  Called by the
// module's exec step until quorvel's API is imported.
int import_dependencies();

}  // namespace knn
