// How long one dependent load takes when 1 or N threads walk the same
// array at random, for arrays of several sizes: a graph search's loads are
// of this kind (the next list or vector is known only once the last one
// has arrived), so this shows how much of the machine's cache the index
// and its searchers share.
//
//   g++ -O2 -pthread benchmarks/ann/memory_latency.cpp -o /tmp/memory_latency
//   taskset -c 0-7 /tmp/memory_latency 8 2 8 16 24 48
//
// The first argument is the threads of the loaded column, the rest the
// array sizes in MB.  Every thread follows one random cycle through the
// whole array, each from its own start.  Each figure is the best of three
// walks: on a shared machine a single one moves by up to half.
#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <numeric>
#include <random>
#include <vector>

namespace {

constexpr long LOADS = 20'000'000;

struct Walk {
    const std::vector<unsigned> *next;
    unsigned start;
    unsigned end;
};

void *walk(void *arg)
{
    Walk &w = *static_cast<Walk *>(arg);
    const unsigned *next = w.next->data();
    unsigned at = w.start;
    for (long i = 0; i < LOADS; ++i) {
        at = next[at];
        asm volatile("" : "+r"(at));   // keep every load, in order
    }
    w.end = at;
    return nullptr;
}

// Nanoseconds per load, each of `threads` threads making LOADS loads.
double ns_per_load(const std::vector<unsigned> &next, int threads)
{
    std::vector<Walk> walks(static_cast<size_t>(threads));
    std::vector<pthread_t> ids(walks.size());
    for (size_t t = 0; t < walks.size(); ++t)
        walks[t] = {&next, static_cast<unsigned>(t * 7919 % next.size()), 0};
    const auto begin = std::chrono::steady_clock::now();
    for (size_t t = 0; t < walks.size(); ++t)
        if (pthread_create(&ids[t], nullptr, walk, &walks[t]) != 0) {
            std::perror("pthread_create");
            std::exit(1);
        }
    for (pthread_t id : ids)
        pthread_join(id, nullptr);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    return seconds * 1e9 / LOADS;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s THREADS MB [MB ...]\n", argv[0]);
        return 2;
    }
    const int threads = std::atoi(argv[1]);
    if (threads < 1 || threads > 1024) {
        std::fprintf(stderr, "THREADS must be 1-1024\n");
        return 2;
    }
    std::printf("%8s %16s %16s %8s\n", "MB", "1 thread (ns)", "loaded (ns)", "ratio");
    for (int a = 2; a < argc; ++a) {
        const long mb = std::atol(argv[a]);
        if (mb < 1 || mb > 16384) {
            std::fprintf(stderr, "MB must be 1-16384, not %s\n", argv[a]);
            return 2;
        }
        const size_t n = static_cast<size_t>(mb) * (1 << 20) / sizeof(unsigned);
        // One cycle through every slot, in a random order.
        std::vector<unsigned> order(n), next(n);
        std::iota(order.begin(), order.end(), 0u);
        std::shuffle(order.begin(), order.end(), std::mt19937(1));
        for (size_t i = 0; i < n; ++i)
            next[order[i]] = order[(i + 1) % n];
        double one = 1e300, many = 1e300;
        for (int round = 0; round < 3; ++round) {
            one = std::min(one, ns_per_load(next, 1));
            many = std::min(many, ns_per_load(next, threads));
        }
        std::printf("%8ld %16.1f %16.1f %8.2f\n", mb, one, many, many / one);
        std::fflush(stdout);
    }
    return 0;
}
