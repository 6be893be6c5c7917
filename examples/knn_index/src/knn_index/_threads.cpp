// knn_index threads: the CPUs this process may use.
#include "_threads.hpp"

#include <sched.h>
#include <unistd.h>

#include <algorithm>

namespace knn {

int usable_cpus()
{
#if defined(__linux__)
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
        return CPU_COUNT(&set);
#endif
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? static_cast<int>(std::min<long>(online, 1 << 16)) : 1;
}

}  // namespace knn
