// knn_index threads: how many CPUs an operation may use, and running its
// work on that many threads.  Nothing here touches Python.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <vector>

namespace knn {

// The CPUs this process may run on.
int usable_cpus();

// Runs work(w) for w = 0 .. threads-1, worker 0 on the calling thread.
// The work is shared out by the callee, so if a thread cannot be started
// the others do its part.  Runs detached: touches nothing of Python.
template <class Work> void run_workers(int threads, Work &work)
{
    struct Start {
        Work *work;
        int w;
        static void *run(void *arg)
        {
            auto *s = static_cast<Start *>(arg);
            (*s->work)(s->w);
            return nullptr;
        }
    };
    std::vector<pthread_t> ids(threads > 1 ? threads - 1 : 0);
    std::vector<Start> starts(ids.size());
    size_t started = 0;
    for (size_t t = 0; t < ids.size(); ++t) {
        starts[t] = {&work, static_cast<int>(t + 1)};
        if (pthread_create(&ids[t], nullptr, Start::run, &starts[t]) != 0)
            break;
        ++started;
    }
    work(0);
    for (size_t t = 0; t < started; ++t)
        pthread_join(ids[t], nullptr);
}

}  // namespace knn
