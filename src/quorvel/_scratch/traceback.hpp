// Traceback entries for failures raised in C: a real frame with the given
// function name, so that traceback.extract_tb() and friends show where an
// exception passed through this module.
#ifndef QUORVEL_SCRATCH_TRACEBACK_HPP
#define QUORVEL_SCRATCH_TRACEBACK_HPP

namespace qv {

// Adds an entry to the pending exception.  Never fails: if the entry cannot
// be made, the original exception is kept as it was.
void add_traceback(const char *funcname, const char *file, int line) noexcept;

}  // namespace qv

// The entry shows the C++ source position of the failure.
#ifdef __FILE_NAME__
#define QV_TRACEBACK(funcname) ::qv::add_traceback((funcname), __FILE_NAME__, __LINE__)
#else
#define QV_TRACEBACK(funcname) ::qv::add_traceback((funcname), __FILE__, __LINE__)
#endif

#endif
