// knn_index threads: how many CPUs an operation may use, and running its
// work on that many threads.  Nothing here touches Python.
#pragma once

namespace knn {

// The CPUs this process may run on.
int usable_cpus();

// One worker's part of a job: fn(ctx, w).
using WorkFn = void (*)(void *ctx, int w);

// Runs fn(ctx, w) for w = 0 .. threads-1, worker 0 on the calling thread,
// and returns when every part has returned.  The other parts run on
// standing threads that the process keeps between calls, or, when every
// standing thread is taken by other calls, on threads started for this
// one.  The work is shared out by the callee, so if no thread can be had
// the others do its part.  Runs detached: touches nothing of Python.
void run_threads(int threads, WorkFn fn, void *ctx);

template <class Work> void run_workers(int threads, Work &work)
{
    run_threads(threads, [](void *ctx, int w) { (*static_cast<Work *>(ctx))(w); }, &work);
}

}  // namespace knn
