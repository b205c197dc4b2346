// Included into the copy of ggml's CPU back-end that the program builds, just
// before ggml_barrier, whose OpenMP branch calls it (see CMakeLists.txt).
//
// The computing threads meet here after every step of the graph. On an idle
// machine the others arrive within microseconds: a waiting thread spins, as a
// sleep and wake-up at every step would make a window about twice as slow.
// When the cores are shared (other programs, or two of our threads on one
// core) a spinning thread burns the time the awaited one needs; the scheduler
// then takes the core from it mid-spin. Such a gap in the spin marks the
// machine as busy, and for the next second waiting threads spin only briefly.
// A thread never spins while one it waits for was last seen on its own core:
// it sleeps at once and leaves the core to it. Each computing thread asks the
// scheduler for a short slice (Linux 6.12 on; older kernels ignore it): woken
// at a barrier it then gets its core at once instead of after the slice of
// whatever runs there. Its share of the core stays the same, and threads it
// starts get the default slice; the engine gives the calling thread's back
// when its window is done.
//
// What this relies on in ggml-cpu.c (check these on every whisper.cpp update;
// the configure step only checks that ggml_barrier and its OpenMP branch exist):
// - struct ggml_threadpool has atomic_int n_barrier (threads arrived) and
//   n_barrier_passed (barriers passed), both zero for a new pool, and nothing
//   else in the OpenMP build touches them;
// - ggml_barrier returns early for one thread, and otherwise its OpenMP branch
//   is reached by every one of the graph's n_threads threads (the count from
//   n_graph & GGML_THREADPOOL_N_THREADS_MASK), which are the threads of one
//   OpenMP team numbered 0..n_threads-1 by omp_get_thread_num();
// - an aborted graph still passes the same barriers in every thread (the abort
//   is read at the top of each thread's node loop, after a barrier);
// - GGML_MAX_N_THREADS bounds a team, ggml_thread_cpu_relax() is a pause.
#include <limits.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <stdint.h>
#include <string.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#define KESU_BARRIER_SPIN_NS 1000000LL      // longest spin on an idle machine
#define KESU_BARRIER_BUSY_SPIN_NS 200000LL  // longest spin on a busy one
#define KESU_BARRIER_PREEMPTED_NS 200000LL  // a gap this long between looks: the core was taken
#define KESU_BARRIER_BUSY_NS 1000000000LL   // how long a busy machine keeps spins short
#define KESU_BARRIER_SLICE_NS 100000ULL     // the scheduler slice asked for (the kernel's least)

static atomic_int kesu_barrier_sleepers;         // threads of this process asleep at a barrier
static atomic_llong kesu_barrier_busy_until;     // CLOCK_MONOTONIC ns

// Where each computing thread arrived last: its pool, the barrier count it
// arrived at, and its core (+1; 0 unknown). One cache line each, so a thread
// recording its arrival does not slow the others' looks.
struct kesu_barrier_seat {
    _Alignas(64) _Atomic(struct ggml_threadpool *) tp;
    atomic_int arrived_at;
    atomic_int core;
};
_Static_assert(sizeof(struct kesu_barrier_seat) == 64, "a seat is one cache line");
static struct kesu_barrier_seat kesu_barrier_seats[GGML_MAX_N_THREADS];

// The kernel's sched_attr (glibc has no wrapper for sched_getattr/sched_setattr).
struct kesu_sched_attr {
    uint32_t size, sched_policy;
    uint64_t sched_flags;
    int32_t sched_nice;
    uint32_t sched_priority;
    uint64_t sched_runtime, sched_deadline, sched_period;
    uint32_t sched_util_min, sched_util_max;
};

// Which threads have asked, under a thread key rather than in _Thread_local:
// this library is loaded at run time, so a thread-local variable here is
// allocated at a thread's first barrier, and the leak checker of the sanitized
// build (gcc 12) guesses such a block's size from the 16 bytes before it when
// it starts 16 bytes past a page (1 in 128): at exit it then scans a garbage
// range and crashes. The initial-exec model would put the variant's whole
// thread-local segment in static TLS, which the AMX variant's 67 KB overflows.
static pthread_key_t kesu_barrier_slice_key;
static bool kesu_barrier_slice_key_made;
static pthread_once_t kesu_barrier_slice_once = PTHREAD_ONCE_INIT;

static void kesu_barrier_make_slice_key(void) {
    kesu_barrier_slice_key_made = pthread_key_create(&kesu_barrier_slice_key, NULL) == 0;
}

// Without a key (the process has used them all) no thread asks.
static bool kesu_barrier_slice_asked(void) {
    pthread_once(&kesu_barrier_slice_once, kesu_barrier_make_slice_key);
    return !kesu_barrier_slice_key_made || pthread_getspecific(kesu_barrier_slice_key) != NULL;
}

// Keeps the thread's policy and nice value; only normal and batch threads.
static void kesu_barrier_ask_short_slice(void) {
    (void) pthread_setspecific(kesu_barrier_slice_key, &kesu_barrier_slice_key);
    struct kesu_sched_attr attr;
    memset(&attr, 0, sizeof attr);
    if (syscall(SYS_sched_getattr, 0, &attr, sizeof attr, 0) != 0) return;
    if (attr.sched_policy != SCHED_OTHER && attr.sched_policy != SCHED_BATCH) return;
    attr.size = sizeof attr;
    attr.sched_flags = 1;  // SCHED_FLAG_RESET_ON_FORK: threads it starts get the default slice
    attr.sched_runtime = KESU_BARRIER_SLICE_NS;
    (void) syscall(SYS_sched_setattr, 0, &attr, 0);  // a refusal leaves the default slice
}

static inline long long kesu_barrier_now(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

// Whether a thread of this pool that has not arrived yet was last seen on `core`.
static bool kesu_barrier_awaits_own_core(struct ggml_threadpool * tp, int n_threads, int me, int n_passed, int core) {
    if (core <= 0) return false;
    for (int j = 0; j < n_threads && j < GGML_MAX_N_THREADS; ++j) {
        if (j == me) continue;
        const struct kesu_barrier_seat * s = &kesu_barrier_seats[j];
        if (atomic_load_explicit(&s->tp, memory_order_relaxed) != tp) continue;
        if (atomic_load_explicit(&s->arrived_at, memory_order_relaxed) == n_passed) continue;
        if (atomic_load_explicit(&s->core, memory_order_relaxed) == core) return true;
    }
    return false;
}

// Spins until the barrier is passed (true) or the spin should end (false).
static bool kesu_barrier_spin(struct ggml_threadpool * tp, int n_threads, int me, int n_passed, int core) {
    long long last = kesu_barrier_now();
    const bool busy = last < atomic_load_explicit(&kesu_barrier_busy_until, memory_order_relaxed);
    const long long end = last + (busy ? KESU_BARRIER_BUSY_SPIN_NS : KESU_BARRIER_SPIN_NS);
    for (unsigned looks = 1;; ++looks) {
        if (atomic_load_explicit(&tp->n_barrier_passed, memory_order_relaxed) != n_passed) return true;
        ggml_thread_cpu_relax();
        if (looks % 16 == 0) {
            const long long now = kesu_barrier_now();
            if (now - last > KESU_BARRIER_PREEMPTED_NS) {
                atomic_store_explicit(&kesu_barrier_busy_until, now + KESU_BARRIER_BUSY_NS, memory_order_relaxed);
                return false;
            }
            if (now >= end) return false;
            if (kesu_barrier_awaits_own_core(tp, n_threads, me, n_passed, core)) return false;
            last = now;
        }
    }
}

static void kesu_ggml_barrier(struct ggml_threadpool * tp, int n_threads) {
    const int n_passed = atomic_load_explicit(&tp->n_barrier_passed, memory_order_relaxed);
    if (!kesu_barrier_slice_asked()) kesu_barrier_ask_short_slice();
    const int me = omp_get_thread_num();
    const int core = sched_getcpu() + 1;
    if (me >= 0 && me < GGML_MAX_N_THREADS) {
        struct kesu_barrier_seat * s = &kesu_barrier_seats[me];
        atomic_store_explicit(&s->tp, tp, memory_order_relaxed);
        atomic_store_explicit(&s->core, core, memory_order_relaxed);
        atomic_store_explicit(&s->arrived_at, n_passed, memory_order_relaxed);
    }
    if (atomic_fetch_add_explicit(&tp->n_barrier, 1, memory_order_seq_cst) == n_threads - 1) {
        // the last one in lets the others go, and wakes them if any sleep
        atomic_store_explicit(&tp->n_barrier, 0, memory_order_relaxed);
        atomic_fetch_add_explicit(&tp->n_barrier_passed, 1, memory_order_seq_cst);
        if (atomic_load_explicit(&kesu_barrier_sleepers, memory_order_seq_cst) > 0) {
            syscall(SYS_futex, &tp->n_barrier_passed, FUTEX_WAKE_PRIVATE, INT_MAX, NULL, NULL, 0);
        }
        return;
    }
    if (!kesu_barrier_spin(tp, n_threads, me, n_passed, core)) {
        // counted before the last look, so the last one in either sees the
        // sleeper or the sleeper sees the barrier passed
        atomic_fetch_add_explicit(&kesu_barrier_sleepers, 1, memory_order_seq_cst);
        while (atomic_load_explicit(&tp->n_barrier_passed, memory_order_seq_cst) == n_passed) {
            syscall(SYS_futex, &tp->n_barrier_passed, FUTEX_WAIT_PRIVATE, n_passed, NULL, NULL, 0);
        }
        atomic_fetch_sub_explicit(&kesu_barrier_sleepers, 1, memory_order_relaxed);
    }
    atomic_thread_fence(memory_order_seq_cst);
}
