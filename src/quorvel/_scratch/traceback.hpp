// Traceback entries for failures raised in C: a real frame with the given
// function name, so that traceback.extract_tb() and friends show where an
// exception passed through this module.
#ifndef QUORVEL_SCRATCH_TRACEBACK_HPP
#define QUORVEL_SCRATCH_TRACEBACK_HPP

#include <Python.h>

#include <atomic>

namespace qv {

// One place that reports failures, and the code object its entries show,
// made at the first failure there and kept: a code object per failure would
// cost an allocation each time, and on a free-threaded 3.13, where code
// objects made once threads have started are never freed, memory too.
struct TracebackSite {
    const char *funcname;
    const char *file;
    int line;
    std::atomic<PyCodeObject *> code;
};

// Adds an entry to the pending exception.  Never fails: if the entry cannot
// be made, the original exception is kept as it was.
void add_traceback(TracebackSite &site) noexcept;

}  // namespace qv

// The entry shows the C++ source position of the failure.
#ifdef __FILE_NAME__
#define QV_TRACEBACK_FILE __FILE_NAME__
#else
#define QV_TRACEBACK_FILE __FILE__
#endif
#define QV_TRACEBACK(funcname)                                                            \
    do {                                                                                  \
        static ::qv::TracebackSite qv_site_{(funcname), QV_TRACEBACK_FILE, __LINE__, {}}; \
        ::qv::add_traceback(qv_site_);                                                    \
    } while (0)

#endif
