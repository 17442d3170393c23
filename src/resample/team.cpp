// A fixed team of threads that runs one job at a time.  The caller is member
// 0; the other members wait on a condition variable between jobs.  A job is
// the same function for every member, told which member it runs as: it
// splits the work by the team's size alone, or into pieces that any member
// computes the same way, so that no result depends on timing.
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#ifdef __linux__
#include <sched.h>
#endif

#include "resample/resample.h"

namespace varlo {

struct Team {
    int size = 1;
    std::mutex lock;
    std::condition_variable wake;  // members: a new job or the end
    std::condition_variable done;  // caller: the last member finished
    void (*job)(void*, int) = nullptr;
    void* ctx = nullptr;
    std::atomic<unsigned long> generation{0};  // jobs started
    std::atomic<int> running{0};               // members still at the current job
    std::atomic<bool> stopping{false};
    std::atomic<bool> linger{false};  // jobs follow closely: spin longer before sleeping
    std::vector<std::thread> threads;
};

namespace {

// Jobs follow each other within microseconds while a conversion runs (one or
// two per block), far sooner than a sleeping thread wakes: whoever waits
// first spins this many rounds, then sleeps on the condition variable.
constexpr int spinrounds = 1 << 8;
// While the caller says jobs follow closely (teamlinger), this many rounds
// at most, about a tenth of a millisecond here: a thread that sleeps is slow
// to wake, and its core is given to others meanwhile.
constexpr int lingerrounds = 1 << 11;

inline void relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

void memberloop(Team* t, int member) {
    unsigned long seen = 0;
    for (;;) {
        unsigned long now = t->generation.load(std::memory_order_acquire);
        for (int i = 0; now == seen && !t->stopping.load(std::memory_order_relaxed); ++i) {
            if (i >= spinrounds && !(i < lingerrounds && t->linger.load(std::memory_order_relaxed))) break;
            relax();
            now = t->generation.load(std::memory_order_acquire);
        }
        if (now == seen) {
            std::unique_lock<std::mutex> g(t->lock);
            t->wake.wait(g, [&] {
                return t->stopping.load(std::memory_order_relaxed) ||
                       t->generation.load(std::memory_order_acquire) != seen;
            });
            now = t->generation.load(std::memory_order_acquire);
        }
        if (t->stopping.load(std::memory_order_acquire)) return;
        seen = now;
        t->job(t->ctx, member);
        if (t->running.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            // The caller may be asleep: wake it under the lock, so that it
            // cannot miss the change between its test and its wait.
            std::lock_guard<std::mutex> g(t->lock);
            t->done.notify_one();
        }
    }
}

}  // namespace

void TeamDeleter::operator()(Team* t) const {
    {
        std::lock_guard<std::mutex> g(t->lock);
        t->stopping.store(true, std::memory_order_release);
    }
    t->wake.notify_all();
    for (std::thread& th : t->threads) th.join();
    delete t;
}

TeamPtr maketeam(int size) {
    if (size <= 1) return nullptr;
    TeamPtr t(new Team);
    // A thread the system refuses only makes the team smaller: the output
    // does not depend on the team's size.
    try {
        t->threads.reserve(size_t(size - 1));
        for (int m = 1; m < size; ++m) {
            t->threads.emplace_back(memberloop, t.get(), m);
            t->size = m + 1;
        }
    } catch (const std::system_error&) {
    } catch (const std::bad_alloc&) {
    }
    if (t->size <= 1) return nullptr;
    return t;
}

int teamsize(const Team* t) { return t ? t->size : 1; }

void teamlinger(Team* t, bool on) {
    if (t) t->linger.store(on, std::memory_order_relaxed);
}

void teamstart(Team* t, void (*job)(void*, int), void* ctx) {
    t->job = job;
    t->ctx = ctx;
    t->running.store(t->size - 1, std::memory_order_relaxed);
    {
        // Under the lock, so that a member between its test and its wait
        // cannot miss the new job.
        std::lock_guard<std::mutex> g(t->lock);
        t->generation.fetch_add(1, std::memory_order_release);
    }
    t->wake.notify_all();
}

void teamwait(Team* t) {
    for (int i = 0; i < spinrounds && t->running.load(std::memory_order_acquire) != 0; ++i) relax();
    if (t->running.load(std::memory_order_acquire) != 0) {
        std::unique_lock<std::mutex> g(t->lock);
        t->done.wait(g, [&] { return t->running.load(std::memory_order_acquire) == 0; });
    }
}

void teamrun(Team* t, void (*job)(void*, int), void* ctx) {
    if (!t) {
        job(ctx, 0);
        return;
    }
    teamstart(t, job, ctx);
    job(ctx, 0);
    teamwait(t);
}

int usablecores() {
#ifdef __linux__
    // The cores this process may run on (taskset, cgroup cpusets), not all
    // the machine has.
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        const int n = CPU_COUNT(&set);
        if (n > 0) return n;
    }
#endif
    const unsigned n = std::thread::hardware_concurrency();
    return n > 0 ? int(n) : 1;
}

int defaultthreads(int nch) {
    const int cores = usablecores();
    return nch < cores ? (nch > 0 ? nch : 1) : cores;
}

int spreadthreads(int nch) {
    const int cores = usablecores();
    const int64_t n = nch > 0 ? nch : 1;
    const int64_t want = n + (n + 1) / 2;
    return want < cores ? int(want) : cores;
}

}  // namespace varlo
