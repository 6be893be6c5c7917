#include "traceback.hpp"

#include <Python.h>
#include <frameobject.h>

#include "module_state.hpp"
#include "refs.hpp"

namespace qv {

namespace {

// The site's code object, borrowed; null (with an exception set) if it
// cannot be made.
PyCodeObject *site_code(TracebackSite &site)
{
    PyCodeObject *code = site.code.load(std::memory_order_acquire);
    if (code != nullptr)
        return code;
    PyCodeObject *made = PyCode_NewEmpty(site.file, site.funcname, site.line);
    if (made == nullptr)
        return nullptr;
    if (site.code.compare_exchange_strong(code, made, std::memory_order_acq_rel))
        return made;
    Py_DECREF(made);   // another thread's is kept
    return code;
}

}  // namespace

void add_traceback(TracebackSite &site) noexcept
{
    // Making the entry may itself fail (no memory); keep the exception that
    // is being reported, not the one about the report.
    PyObject *exc = PyErr_GetRaisedException();
    if (exc == nullptr)
        return;
    PyObject *globals = module_globals();
    Ref globals_ref = globals ? Ref::borrow(globals) : Ref::steal(PyDict_New());
    PyCodeObject *code = globals_ref ? site_code(site) : nullptr;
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
}

}  // namespace qv
