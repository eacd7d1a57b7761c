#include "pool/pool.hpp"

#include <pthread.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include <oneapi/tbb/cache_aligned_allocator.h>
#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/info.h>
#include <oneapi/tbb/partitioner.h>

namespace pool {
namespace detail {
namespace {

// Start-up of the pool (the arena's creation, then its workers) happens once,
// under this lock. The fork handlers hold it across fork(), so that a fork
// waits for a start-up in progress and a child never finds one half done.
std::mutex g_start_mutex;
std::atomic<oneapi::tbb::task_arena*> g_arena{nullptr};
std::atomic<bool> g_workers_started{false};
std::atomic<bool> g_forked_child{false};

void before_fork() { g_start_mutex.lock(); }
void after_fork_in_parent() { g_start_mutex.unlock(); }
void after_fork_in_child() {
    // The child inherits the arena's bookkeeping but none of its threads: it
    // runs serially. A child of a process whose pool never started starts
    // its own.
    if (g_arena.load(std::memory_order_relaxed) != nullptr)
        g_forked_child.store(true, std::memory_order_relaxed);
    g_start_mutex.unlock();  // taken by this very thread before the fork
}

// Runs when the library is loaded, before any call can start the pool (for
// the Python module: during import, with the interpreter lock held, so no
// fork from Python can fall into it). The threading library's allocator sets itself up
// once on first use, other threads spinning until it is done; done here, no
// fork can catch it half done either.
struct AtLoad {
    AtLoad() noexcept {
        pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child);
        try {
            oneapi::tbb::cache_aligned_allocator<char> allocator;
            allocator.deallocate(allocator.allocate(1), 1);
        } catch (...) {
            // Set up on first use instead.
        }
    }
};
const AtLoad g_at_load;

// The largest worker count the setting may ask for, as a multiple of the
// machine's available parallelism (CPU affinity and quota respected, as for
// the default count). Threads beyond the CPUs only wait for one; and a count
// the system cannot serve is no error the threading library reports: it
// spins for good when its bookkeeping for the threads cannot be allocated,
// and ends the process when a worker fails to start another thread.
constexpr int kMaxWorkersPerCpu = 4;

int max_worker_count() { return kMaxWorkersPerCpu * std::max(oneapi::tbb::info::default_concurrency(), 1); }

// VEXAL_NUM_THREADS: a positive decimal integer sets the worker count, capped
// at max_worker_count(); anything else is ignored.
std::optional<int> worker_count_setting() {
    const char* text = std::getenv("VEXAL_NUM_THREADS");
    if (text == nullptr || *text == '\0') return std::nullopt;
    const long long most = max_worker_count();
    long long n = 0;
    for (const char* c = text; *c != '\0'; ++c) {
        if (*c < '0' || *c > '9') return std::nullopt;
        n = std::min(n * 10 + (*c - '0'), most + 1);  // past the cap it only has to stay above it
    }
    if (n < 1) return std::nullopt;
    return static_cast<int>(std::min(n, most));
}

constexpr std::size_t kMiB = std::size_t{1} << 20;

// Whether `size` bytes of writable private memory could be mapped now: what
// a limit on the address space (RLIMIT_AS) and one on data (RLIMIT_DATA,
// which counts thread stacks but not memory mapped without access) both
// count. Nothing is touched, so nothing is committed.
bool room_for(std::size_t size) {
    if (size == 0) return true;
    void* probe = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (probe == MAP_FAILED) return false;
    munmap(probe, size);
    return true;
}

// The smaller of the soft limits on address space and data; nullopt when
// neither is set.
std::optional<std::size_t> memory_limit() {
    std::optional<std::size_t> least;
    for (int resource : {RLIMIT_AS, RLIMIT_DATA}) {
        rlimit l{};
        if (getrlimit(resource, &l) != 0 || l.rlim_cur == RLIM_INFINITY) continue;
        const auto v = static_cast<std::size_t>(l.rlim_cur);
        least = least ? std::min(*least, v) : v;
    }
    return least;
}

// The room left under the memory limits (to a MiB), at most `upper`.
std::size_t free_room(std::size_t upper) {
    std::size_t lo = 0, hi = upper / kMiB + 1;  // room_for(lo MiB) holds, room_for(hi MiB) is not known to
    while (hi - lo > 1) {
        const std::size_t mid = lo + (hi - lo) / 2;
        if (room_for(mid * kMiB))
            lo = mid;
        else
            hi = mid;
    }
    return lo * kMiB;
}

// Room kept free for the threading library's own start-up: address space
// (its allocator reserves regions it commits only in part), and of that,
// memory it may write (what a limit on data counts).
constexpr std::size_t kLibraryStartReserve = 32 * kMiB;
constexpr std::size_t kLibraryStartDataReserve = 4 * kMiB;

bool address_space_free(std::size_t size) {
    void* probe = mmap(nullptr, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (probe == MAP_FAILED) return false;
    munmap(probe, size);
    return true;
}

// Under a memory limit, the workers may take a third of the room left when
// the pool starts (a stack and a malloc arena of their own each, about 70 MiB
// under a limit on address space); the rest stays for the work, which needs
// more with several threads than with one. A half left too little to a solve
// with its own need to spare (twice its serial need and 64 MiB); a third
// left it enough.
constexpr std::size_t kWorkerRoomShare = 3;

// Trial threads: each makes the allocations a worker makes first (its stack;
// its malloc arena, reserved on its first allocation and handed on to the
// thread that starts after it ends), then waits until all are released.
struct Trial {
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t changed = PTHREAD_COND_INITIALIZER;
    int arrived = 0;
    bool allocated = true;
    bool released = false;
    pid_t* tids = nullptr;
};

struct TrialStart {
    Trial* trial;
    int index;
};

void* trial_thread(void* arg) noexcept {
    const TrialStart start = *static_cast<TrialStart*>(arg);
    Trial& t = *start.trial;
    // Through a volatile pointer: a malloc whose block is only freed may be
    // dropped by the compiler.
    void* volatile block = std::malloc(64);
    const bool allocated = block != nullptr;
    std::free(block);
    pthread_mutex_lock(&t.mutex);
    t.tids[start.index] = static_cast<pid_t>(syscall(SYS_gettid));
    t.allocated = t.allocated && allocated;
    ++t.arrived;
    pthread_cond_broadcast(&t.changed);
    while (!t.released) pthread_cond_wait(&t.changed, &t.mutex);
    pthread_mutex_unlock(&t.mutex);
    return nullptr;
}

// Waits (briefly) until the kernel has let go of the ended threads `tids`: a
// joined thread still counts against a limit on threads for a moment after
// pthread_join returns, until its task is released.
void wait_until_released(const pid_t* tids, int n) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/task/%ld", static_cast<long>(syscall(SYS_gettid)));
    if (access(path, F_OK) != 0) {
        // No /proc to watch: a pause long enough for the kernel to finish.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
    for (int i = 0; i < n; ++i) {
        std::snprintf(path, sizeof path, "/proc/self/task/%ld", static_cast<long>(tids[i]));
        while (access(path, F_OK) == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    }
}

// How many of `wanted` workers can really be started now, found by starting
// them, whatever the limit (on threads, on data, on address space, a
// container's limit on tasks): the threading library's workers make
// allocations of their own when they start, where a failure ends the
// process. The trial threads are all alive at once, with the library's stack
// size, and end before the library starts its own. Under a memory limit they
// stop where they would take more than their share of the room. One more
// thread than the workers must start: a limit on threads may be shared with
// other processes, which can take one in the moment between the trial and
// the start (launch_workers then starts fewer).
int workers_that_start(int wanted) {
    const std::size_t stack =
        oneapi::tbb::global_control::active_value(oneapi::tbb::global_control::thread_stack_size);
    std::optional<std::size_t> keep;  // room that must stay free, under a memory limit
    if (const std::optional<std::size_t> limit = memory_limit()) {
        const std::size_t room = free_room(*limit);
        keep = room - room / kWorkerRoomShare;
    }
    const auto trials = static_cast<std::size_t>(wanted) + 1;
    std::vector<pthread_t> threads;
    std::vector<pid_t> tids;
    std::vector<TrialStart> starts;
    try {
        threads.resize(trials);
        tids.resize(trials);
        starts.resize(trials);
    } catch (const std::bad_alloc&) {
        return 0;  // no memory for the bookkeeping: no room for workers either
    }
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return 0;
    if (stack != 0) pthread_attr_setstacksize(&attr, stack);
    Trial trial;
    trial.tids = tids.data();
    int started = 0;
    while (static_cast<std::size_t>(started) < trials) {
        starts[started] = TrialStart{&trial, started};
        if (pthread_create(&threads[started], &attr, trial_thread, &starts[started]) != 0) break;
        ++started;
        if (!keep) continue;  // without a memory limit, only the count of threads matters
        pthread_mutex_lock(&trial.mutex);
        while (trial.arrived < started) pthread_cond_wait(&trial.changed, &trial.mutex);
        const bool allocated = trial.allocated;
        pthread_mutex_unlock(&trial.mutex);
        if (!allocated || !room_for(*keep)) break;
    }
    pthread_mutex_lock(&trial.mutex);
    trial.released = true;
    pthread_cond_broadcast(&trial.changed);
    pthread_mutex_unlock(&trial.mutex);
    for (int i = 0; i < started; ++i) pthread_join(threads[i], nullptr);
    pthread_attr_destroy(&attr);
    wait_until_released(tids.data(), started);
    // The last thread started is no worker: the spare (after one that failed
    // to start, or after all), or the one whose allocation failed or that went
    // over the share.
    return std::max(started - 1, 0);
}

// How long the pool waits for its workers to arrive when it starts. Workers
// that are late (a busy machine) join later on their own.
constexpr auto kWorkerStartWait = std::chrono::seconds(2);

// What the launch tasks share. On the heap and kept by every task: a task
// the library queued but no thread ran (its worker could not start) may run
// long after the launch has returned.
struct Launch {
    std::atomic<int> arrived{0};
    std::atomic<bool> released{false};
};

// Has the threading library start `workers` worker threads now, all from the
// calling thread, and returns how many arrived. The library starts workers
// in a chain: the thread that asks for workers starts at most two, and each
// new worker starts more while more are wanted. A worker that fails to start
// another ends the process (the failure escapes its thread), while the
// calling thread gets the failure as an exception. So the workers are asked
// for two at a time, each pair in a small arena of its own whose tasks keep
// them busy until all have arrived: the pair is started by the calling
// thread, and no worker is ever left with more to start. A failure to start
// one, or a pair that does not arrive within the wait, ends the launch with
// the workers that did.
int launch_workers(int workers) {
    const auto launch = std::make_shared<Launch>();
    // Released at the end: an arena's threads leave it when their tasks
    // return, and a task whose worker never came keeps it until one does.
    std::vector<std::unique_ptr<oneapi::tbb::task_arena>> steps;
    int asked = 0;
    try {
        while (asked < workers && launch->arrived.load(std::memory_order_acquire) == asked) {
            const int pair = std::min(2, workers - asked);
            auto& step = steps.emplace_back(std::make_unique<oneapi::tbb::task_arena>(pair, 0));
            step->initialize();
            for (int i = 0; i < pair; ++i) {
                ++asked;
                step->enqueue([launch] {
                    touch_thread_locals();
                    launch->arrived.fetch_add(1, std::memory_order_acq_rel);
                    while (!launch->released.load(std::memory_order_acquire)) std::this_thread::yield();
                });
            }
            const auto deadline = std::chrono::steady_clock::now() + kWorkerStartWait;
            while (launch->arrived.load(std::memory_order_acquire) < asked &&
                   std::chrono::steady_clock::now() < deadline)
                std::this_thread::yield();
        }
    } catch (const std::runtime_error& e) {
        // The library could not start a thread: the launch ends here.
        if (!is_thread_start_failure(e)) {
            launch->released.store(true, std::memory_order_release);
            throw;
        }
    } catch (const std::bad_alloc&) {
        // No memory for one more step: go on with the workers that arrived.
    }
    launch->released.store(true, std::memory_order_release);
    return launch->arrived.load(std::memory_order_acquire);
}

// Has the arena's workers (`threads` of them with the calling thread) take
// their places in it now, so that no thread is started during a solve: one
// task per slot, each waiting until all threads have arrived or the wait has
// passed.
void start_workers(oneapi::tbb::task_arena& a, int threads) {
    const int n = a.max_concurrency();
    if (n <= 1) return;
    std::atomic<int> arrived{0};
    const auto deadline = std::chrono::steady_clock::now() + kWorkerStartWait;
    a.execute([&] {
        oneapi::tbb::parallel_for(
            oneapi::tbb::blocked_range<int>(0, n, 1),
            [&](const oneapi::tbb::blocked_range<int>& r) {
                touch_thread_locals();
                arrived.fetch_add(static_cast<int>(r.size()), std::memory_order_acq_rel);
                while (arrived.load(std::memory_order_acquire) < threads &&
                       std::chrono::steady_clock::now() < deadline)
                    std::this_thread::yield();
            },
            oneapi::tbb::simple_partitioner{});
    });
}

// The arena, created on first call (under g_start_mutex), its workers not
// yet started.
oneapi::tbb::task_arena& created_arena_locked() {
    if (oneapi::tbb::task_arena* a = g_arena.load(std::memory_order_relaxed)) return *a;
    // The threading library sets itself up under a lock of its own, and an
    // allocation failing there waits for good on that lock: start it only
    // with room to spare (else std::bad_alloc, and the next call tries
    // again).
    if (!address_space_free(kLibraryStartReserve) || !room_for(kLibraryStartDataReserve))
        support::throw_out_of_memory(static_cast<double>(kLibraryStartReserve), "the thread pool's start-up");
    // The setting is read once, here, when the pool starts.
    const std::optional<int> workers = worker_count_setting();
    if (workers) {
        // The library's process-wide limit caps the threads it starts (also
        // above the machine's count); kept for the process, like every
        // global_control here (leaked on purpose: workers may still be
        // winding down at exit, and a forked child must never run the
        // destructor of its parent's).
        (void)new oneapi::tbb::global_control(oneapi::tbb::global_control::max_allowed_parallelism,
                                              static_cast<std::size_t>(*workers));
    }
    auto* arena = workers ? new oneapi::tbb::task_arena(*workers) : new oneapi::tbb::task_arena();
    arena->initialize();
    g_arena.store(arena, std::memory_order_release);
    return *arena;
}

oneapi::tbb::task_arena& created_arena() {
    if (oneapi::tbb::task_arena* a = g_arena.load(std::memory_order_acquire)) return *a;
    std::lock_guard lock(g_start_mutex);
    return created_arena_locked();
}

}  // namespace

bool is_thread_start_failure(const std::runtime_error& e) {
    // The threading library's texts for a thread it could not create.
    return std::strncmp(e.what(), "pthread_", 8) == 0;
}

oneapi::tbb::task_arena& arena() {
    oneapi::tbb::task_arena* a = g_arena.load(std::memory_order_acquire);
    if (a != nullptr && g_workers_started.load(std::memory_order_acquire)) return *a;
    // The workers start once, with the first call: as many as can really be
    // started then (under a limit, fewer than the worker count, possibly
    // none: the calling threads then do all the work); the pool keeps that
    // number.
    std::lock_guard lock(g_start_mutex);
    a = &created_arena_locked();
    if (!g_workers_started.load(std::memory_order_relaxed) && !g_forked_child.load(std::memory_order_relaxed)) {
        const int wanted = a->max_concurrency() - 1;
        const int workers = wanted > 0 ? launch_workers(workers_that_start(wanted)) : 0;
        if (workers < wanted) {
            // The library's process-wide limit (the smallest one in force
            // counts) keeps it from asking for more.
            (void)new oneapi::tbb::global_control(oneapi::tbb::global_control::max_allowed_parallelism,
                                                  static_cast<std::size_t>(workers) + 1);
        }
        g_workers_started.store(true, std::memory_order_release);
        start_workers(*a, workers + 1);
    }
    return *a;
}

bool serial_only() { return g_forked_child.load(std::memory_order_relaxed); }

}  // namespace detail

// The C library allocates a thread's share of a loaded module's thread-local
// storage on the thread's first use, and ends the process when it cannot
// (out of memory). Threads use ours (tl_inside; the module's block is one)
// and the C++ runtime's exception state when they first meet an exception,
// which under memory pressure is exactly when an allocation fails: workers
// touch both when they start, calling threads when they enter.
void touch_thread_locals() noexcept {
    volatile bool* inside = &detail::tl_inside;
    (void)*inside;
    // Declared pure: its result must be used, or the call is dropped.
    volatile int exceptions = std::uncaught_exceptions();
    (void)exceptions;
}

std::size_t worker_count() {
    if (detail::serial_only()) return 1;
    // Every region runs in the one process-wide arena, so the calling thread's
    // pool is that arena whether or not the thread is one of its workers.
    const int n = detail::created_arena().max_concurrency();
    return n < 1 ? 1 : static_cast<std::size_t>(n);
}

}  // namespace pool
