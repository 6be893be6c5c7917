// knn_index threads: the CPUs this process may use, and the standing
// threads that run the parts of an operation.
//
// A thread started per call cost more than the work of a small call: 128
// queries on 8 threads took 400 us with 7 threads started and joined, 157
// us on standing threads (one thread: 680 us), and the threads started
// one after another began their parts up to 260 us into a call of 14 ms.
#include "_threads.hpp"

#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <vector>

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

namespace {

// One call's parts on standing threads: how many have not yet returned.
// The caller waits for `pending` to reach 0 and then takes `m` once, so
// that no standing thread still holds it when the call's frame goes.
struct Call {
    WorkFn fn;
    void *ctx;
    std::atomic<int> pending{0};
    std::mutex m;
    std::condition_variable done;
};

// A standing thread and its post.  A call claims the thread (`claimed`),
// then posts to it (`w`, then `call`, under `m` so that no wake is lost);
// the thread lets the claim go once its part has run.
struct Standing {
    std::atomic<bool> claimed{false};
    std::atomic<Call *> call{nullptr};
    int w = 0;
    bool started = false;   // guarded by Pool::grow
    std::mutex m;
    std::condition_variable posted;
};

// How long a thread whose part has run, or a caller whose other parts have
// not, looks for the next event before it sleeps: calls that follow each
// other within it find their threads awake, where a sleeping thread's
// wake takes tens of microseconds.
constexpr auto SPIN = std::chrono::microseconds(100);

inline void relax()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// Spins for at most SPIN until ready() holds; returns whether it did.
template <class Ready> bool spin_until(Ready ready)
{
    const auto until = std::chrono::steady_clock::now() + SPIN;
    for (;;) {
        for (int j = 0; j < 64; ++j) {
            if (ready())
                return true;
            relax();
        }
        if (std::chrono::steady_clock::now() >= until)
            return ready();
    }
}

// At most a few standing threads per CPU: calls beyond them start threads
// of their own, as they would with no standing ones.
constexpr int MAX_STANDING = 256;

struct Pool {
    Pool(pid_t owner, Pool *older) : pid(owner), stale(older) {}
    const pid_t pid;     // a fork's child has none of this pool's threads
    Pool *const stale;   // the pool of the process this one forked from, kept reachable
    std::mutex grow;
    const int cap = std::min(MAX_STANDING, 4 * usable_cpus());
    Standing threads[MAX_STANDING];
};

// Never freed: standing threads wait on it until the process ends.
std::atomic<Pool *> current{nullptr};

void *stand(void *arg)
{
    Standing &s = *static_cast<Standing *>(arg);
    for (;;) {
        Call *c = nullptr;
        auto posted = [&] { return (c = s.call.load(std::memory_order_acquire)) != nullptr; };
        if (!spin_until(posted)) {
            std::unique_lock<std::mutex> hold(s.m);
            s.posted.wait(hold, posted);
        }
        c->fn(c->ctx, s.w);
        s.call.store(nullptr, std::memory_order_relaxed);
        s.claimed.store(false, std::memory_order_release);
        std::lock_guard<std::mutex> hold(c->m);
        if (c->pending.fetch_sub(1, std::memory_order_acq_rel) == 1)
            c->done.notify_one();
        // c may be gone once the lock is let go.
    }
    return nullptr;
}

// Starts a thread running start(arg) with every signal blocked: they are
// for the interpreter's threads to take.
bool start_thread(void *(*start)(void *), void *arg, pthread_t *id)
{
    sigset_t all, was;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &was);
    const bool ok = pthread_create(id, nullptr, start, arg) == 0;
    pthread_sigmask(SIG_SETMASK, &was, nullptr);
    return ok;
}

// This process's pool, made at its first use and again in a fork's child;
// null when it cannot be made.
Pool *pool()
{
    const pid_t me = getpid();
    Pool *p = current.load(std::memory_order_acquire);
    while (p == nullptr || p->pid != me) {
        Pool *fresh = new (std::nothrow) Pool(me, p);
        if (fresh == nullptr)
            return nullptr;
        if (current.compare_exchange_strong(p, fresh, std::memory_order_acq_rel))
            return fresh;
        delete fresh;   // another thread of this process made one first: p is it
    }
    return p;
}

// A standing thread of p claimed for one part, started if it is new; null
// when all are taken or none can be started.
Standing *claim(Pool &p)
{
    for (int t = 0; t < p.cap; ++t) {
        Standing &s = p.threads[t];
        if (s.claimed.load(std::memory_order_relaxed) ||
            s.claimed.exchange(true, std::memory_order_acquire))
            continue;
        std::lock_guard<std::mutex> hold(p.grow);
        if (!s.started) {
            pthread_t id;
            if (!start_thread(stand, &s, &id)) {
                s.claimed.store(false, std::memory_order_release);
                return nullptr;
            }
            pthread_detach(id);
            s.started = true;
        }
        return &s;
    }
    return nullptr;
}

// A part on a thread of its own, for calls that find no standing thread.
struct OneOff {
    WorkFn fn;
    void *ctx;
    int w;
    static void *run(void *arg)
    {
        auto *o = static_cast<OneOff *>(arg);
        o->fn(o->ctx, o->w);
        return nullptr;
    }
};

}  // namespace

void run_threads(int threads, WorkFn fn, void *ctx)
{
    if (threads <= 1) {
        fn(ctx, 0);
        return;
    }
    Call call;
    call.fn = fn;
    call.ctx = ctx;
    Pool *p = pool();
    std::vector<Standing *> claimed;
    for (int w = 1; w < threads && p != nullptr; ++w) {
        Standing *s = claim(*p);
        if (s == nullptr)
            break;
        claimed.push_back(s);
    }
    // Counted before the first post, whose part may return at once.
    call.pending.store(static_cast<int>(claimed.size()), std::memory_order_relaxed);
    int w = 1;
    for (Standing *s : claimed) {
        {
            std::lock_guard<std::mutex> hold(s->m);
            s->w = w++;
            s->call.store(&call, std::memory_order_release);
        }
        s->posted.notify_one();
    }
    std::vector<OneOff> extra(static_cast<size_t>(threads - w));
    std::vector<pthread_t> ids(extra.size());
    size_t started = 0;
    for (; w < threads; ++w) {
        extra[started] = {fn, ctx, w};
        if (!start_thread(OneOff::run, &extra[started], &ids[started]))
            break;
        ++started;
    }
    fn(ctx, 0);
    for (size_t t = 0; t < started; ++t)
        pthread_join(ids[t], nullptr);
    auto all_back = [&] { return call.pending.load(std::memory_order_acquire) == 0; };
    if (spin_until(all_back)) {
        const std::lock_guard<std::mutex> hold(call.m);
        return;
    }
    std::unique_lock<std::mutex> hold(call.m);
    call.done.wait(hold, all_back);
}

}  // namespace knn
