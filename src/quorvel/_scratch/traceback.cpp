#include "traceback.hpp"

#include <Python.h>
#include <frameobject.h>

#include "module_state.hpp"
#include "refs.hpp"

namespace qv {

void add_traceback(const char *funcname, const char *file, int line) noexcept
{
    // Making the entry may itself fail (no memory); keep the exception that
    // is being reported, not the one about the report.
    PyObject *exc = PyErr_GetRaisedException();
    if (exc == nullptr)
        return;
    PyObject *globals = module_globals();
    Ref globals_ref = globals ? Ref::borrow(globals) : Ref::steal(PyDict_New());
    PyCodeObject *code = globals_ref ? PyCode_NewEmpty(file, funcname, line) : nullptr;
    PyFrameObject *frame = nullptr;
    if (code != nullptr)
        frame = PyFrame_New(PyThreadState_Get(), code, globals_ref.get(), nullptr);
    PyErr_Clear();
    PyErr_SetRaisedException(exc);
    if (frame != nullptr) {
        // PyTraceBack_Here only fails for lack of memory, and then leaves
        // the pending exception untouched.
        (void)PyTraceBack_Here(frame);
    }
    Py_XDECREF(frame);
    Py_XDECREF(code);
}

}  // namespace qv
