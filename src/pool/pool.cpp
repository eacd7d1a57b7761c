#include "pool/pool.hpp"

#include <pthread.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <oneapi/tbb/cache_aligned_allocator.h>
#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/info.h>
#include <oneapi/tbb/partitioner.h>
#include <oneapi/tbb/task_scheduler_observer.h>

#include "support/pool_worker.hpp"

namespace pool {
namespace detail {
namespace {

// An object the pool keeps for the process: the arena, its worker marker, the
// library's limits on its threads that the pool sets, and what the start-up's
// tasks report to (not the small arenas that launch_workers starts the workers
// in, which it frees when it returns). Made when the pool starts and never
// destroyed: workers may still be winding down at exit, and a forked child
// must never run the destructor of its parent's. In static storage rather than
// on the heap, so that what it points to (the threading library's records of
// it) stays reachable from the program's own data, which a leak check scans,
// in every build type: a global pointer to a heap object is dropped by the
// optimiser when nothing reads it.
template <class T>
class Kept {
public:
    // Made at most once, or again after unmake().
    template <class... Args>
    T& make(Args&&... args) {
        T* made = ::new (static_cast<void*>(storage_)) T(std::forward<Args>(args)...);
        made_ = made;
        return *made;
    }
    T* get() const noexcept { return made_; }
    // For a start-up that failed, before the object was published.
    void unmake() noexcept { std::destroy_at(std::exchange(made_, nullptr)); }

private:
    alignas(T) std::byte storage_[sizeof(T)]{};
    T* made_ = nullptr;
};

// Start-up of the pool (the arena's creation, then its workers) happens once,
// under this lock. The fork handlers hold it across fork(), so that a fork
// waits for a start-up in progress and a child never finds one half done.
std::mutex g_start_mutex;
// The arena, and a pointer to it published once it is set up (read without
// the lock).
constinit Kept<oneapi::tbb::task_arena> g_kept_arena;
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

// ---- Limits on memory ----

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

// Whether `size` bytes of address space could be mapped now without access:
// what a limit on the address space counts, and one on data does not.
bool address_space_free(std::size_t size) {
    if (size == 0) return true;
    void* probe = mmap(nullptr, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (probe == MAP_FAILED) return false;
    munmap(probe, size);
    return true;
}

// The largest size (to a MiB, at most `upper`) that `fits` accepts now.
std::size_t free_room(std::size_t upper, bool (*fits)(std::size_t)) {
    std::size_t lo = 0, hi = upper / kMiB + 1;  // fits(lo MiB) holds, fits(hi MiB) is not known to
    while (hi - lo > 1) {
        const std::size_t mid = lo + (hi - lo) / 2;
        if (fits(mid * kMiB))
            lo = mid;
        else
            hi = mid;
    }
    return lo * kMiB;
}

std::optional<std::size_t> soft_limit(int resource) {
    rlimit l{};
    if (getrlimit(resource, &l) != 0 || l.rlim_cur == RLIM_INFINITY) return std::nullopt;
    return static_cast<std::size_t>(l.rlim_cur);
}

// Room kept free for the threading library's own start-up: address space
// (its allocator reserves regions it commits only in part), and of that,
// memory it may write (what a limit on data counts).
constexpr std::size_t kLibraryStartReserve = 32 * kMiB;
constexpr std::size_t kLibraryStartDataReserve = 4 * kMiB;

// Under a memory limit, the workers may take a third of the room left when
// the pool starts; the rest stays for the work, which needs more with
// several threads than with one. A half left too little to a solve with its
// own need to spare (twice its serial need and 64 MiB); a third left it
// enough.
constexpr std::size_t kWorkerRoomShare = 3;

// What a worker takes when it starts, besides its stack: the threading
// library's and the C library's bookkeeping for a thread, and, counted only
// against a limit on address space, the malloc arena the C library reserves
// for a thread's first allocation (64 MiB of address space, of which it
// writes only what is used).
constexpr std::size_t kWorkerBookkeeping = 1 * kMiB;
constexpr std::size_t kMallocArenaReserve = 64 * kMiB;

// How many workers fit in their share of the room under the limits on data
// and address space (nullopt without either). Found from the room alone, so
// that the count only grows with the room; no thread is started to find it
// (its malloc arena would outlive it and take the room of the work).
std::optional<std::size_t> workers_within_room(std::size_t stack) {
    const std::optional<std::size_t> as = soft_limit(RLIMIT_AS);
    const std::optional<std::size_t> data = soft_limit(RLIMIT_DATA);
    if (!as && !data) return std::nullopt;
    const std::size_t writable = free_room(std::min(as.value_or(SIZE_MAX), data.value_or(SIZE_MAX)), room_for);
    std::size_t fit = writable / kWorkerRoomShare / (stack + kWorkerBookkeeping);
    if (as) {
        const std::size_t space = free_room(*as, address_space_free);
        fit = std::min(fit, space / kWorkerRoomShare / (stack + kWorkerBookkeeping + kMallocArenaReserve));
    }
    return fit;
}

// How many of `wanted` workers to start: under a memory limit, as many as
// fit in their share of the room; else all of them. Limits on threads are
// met by the launch itself (launch_workers): a thread that cannot start ends
// it with the workers started so far, whether or not the process can see the
// limit.
int workers_to_start(int wanted) {
    const std::size_t stack =
        oneapi::tbb::global_control::active_value(oneapi::tbb::global_control::thread_stack_size);
    if (const std::optional<std::size_t> fit = workers_within_room(stack))
        return static_cast<int>(std::min(*fit, static_cast<std::size_t>(wanted)));
    return wanted;
}

// ---- Limits on threads ----
//
// The files below are read with the C library's streams: the C++ ones would
// fault in hundreds of KiB of the C++ library's locale code in a process
// that uses none of it.

// An open file that closes itself.
struct File {
    explicit File(const char* path) : f(std::fopen(path, "re")) {}
    ~File() {
        if (f != nullptr) std::fclose(f);
    }
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    std::FILE* f;
};

// A line that getline reads, freed with it (also when what follows throws).
struct Line {
    Line() = default;
    ~Line() { std::free(text); }
    Line(const Line&) = delete;
    Line& operator=(const Line&) = delete;
    char* text = nullptr;
    std::size_t size = 0;
};

// The first number in the file at `path`; nullopt where there is none (no
// such file, or "max").
std::optional<long long> number_in_file(const std::string& path) {
    File in(path.c_str());
    long long n = 0;
    if (in.f == nullptr || std::fscanf(in.f, "%lld", &n) != 1) return std::nullopt;
    return n;
}

// Whether the kernel exempts this process from RLIMIT_NPROC: its real user
// is root of the initial user namespace (root of a container's own user
// namespace is not; a user with the right capabilities would be, but counts
// here as bound).
bool exempt_from_thread_limit() {
    if (getuid() != 0) return false;
    File map("/proc/self/uid_map");  // lines "first-inside first-outside count"
    long long inside = 0, outside = 0, count = 0;
    while (map.f != nullptr && std::fscanf(map.f, "%lld %lld %lld", &inside, &outside, &count) == 3) {
        if (inside == 0) return outside == 0;
    }
    return false;
}

// Tasks on the whole system, from /proc/loadavg ("0.52 0.58 0.59 2/1083
// 12345": three loads, running/all tasks, the last process id).
std::optional<long long> tasks_on_the_system() {
    File in("/proc/loadavg");
    long long running = 0, all = 0;
    if (in.f == nullptr || std::fscanf(in.f, "%*f %*f %*f %lld/%lld", &running, &all) != 2) return std::nullopt;
    return all;
}

// The room under RLIMIT_NPROC, which counts every task of the user: its limit
// less every task on the system (an upper bound of the user's); no room where
// that count cannot be read. nullopt where the limit cannot bind.
std::optional<long long> room_under_the_user_limit() {
    rlimit l{};
    if (getrlimit(RLIMIT_NPROC, &l) != 0 || l.rlim_cur == RLIM_INFINITY || exempt_from_thread_limit())
        return std::nullopt;
    const std::optional<long long> tasks = tasks_on_the_system();
    if (!tasks) return 0;
    return static_cast<long long>(std::min<rlim_t>(l.rlim_cur, LLONG_MAX)) - *tasks;
}

// The directory of the process's own control group with the pids
// controller: that of the version 1 hierarchy where it has one, else that of
// the unified hierarchy; "" where /proc/self/cgroup cannot be read.
std::string own_pids_group() {
    File groups("/proc/self/cgroup");  // lines "id:controllers:path"
    std::string dir;
    Line line;
    while (groups.f != nullptr && getline(&line.text, &line.size, groups.f) != -1) {
        const std::string text(line.text, std::strcspn(line.text, "\n"));
        const std::size_t first = text.find(':'), second = text.find(':', first + 1);
        if (first == std::string::npos || second == std::string::npos) continue;
        const std::string controllers = text.substr(first + 1, second - first - 1);
        const std::string path = text.substr(second + 1);
        if (("," + controllers + ",").find(",pids,") != std::string::npos) {
            dir = "/sys/fs/cgroup/pids" + path;
            break;
        }
        if (first == 1 && text[0] == '0' && controllers.empty()) dir = "/sys/fs/cgroup" + path;
    }
    return dir;
}

// The room under the limit on tasks of the process's own control group:
// pids.max less pids.current. nullopt where the group sets none. A limit on
// a group above it is not seen.
std::optional<long long> room_under_the_group_limit() {
    const std::string dir = own_pids_group();
    if (dir.empty()) return std::nullopt;
    const std::optional<long long> most = number_in_file(dir + "/pids.max");
    if (!most) return std::nullopt;
    return *most - number_in_file(dir + "/pids.current").value_or(*most);
}

// How long the pool waits for its workers to arrive when it starts. Workers
// that are late (a busy machine) join later on their own.
constexpr auto kWorkerStartWait = std::chrono::seconds(2);

// What the launch tasks report to and wait on. Made on first use and never
// destroyed: a task the library queued but no thread ran (its worker came
// late, or found the pool's arena first) may run long after the start-up has
// ended, or not before the process exits. Each start-up arms it (under
// g_start_mutex) with a number of its own, which its tasks carry: a task of
// an earlier start-up that failed, still queued, counts no arrival for a
// later one (it waits with the new ones until they are released).
class Launch {
public:
    // A start-up begins: no task has arrived, none is released. Returns the
    // start-up's number.
    unsigned arm() {
        std::lock_guard lock(mutex_);
        released_.store(false, std::memory_order_relaxed);
        arrived_ = 0;
        return ++start_up_;
    }
    // A task of start-up `start_up` has begun on its worker.
    void arrive(unsigned start_up) {
        {
            std::lock_guard lock(mutex_);
            if (start_up != start_up_) return;
            ++arrived_;
        }
        arrival_.notify_one();
    }
    // Whether `n` tasks of the current start-up have arrived, waiting for
    // them until `deadline`.
    bool wait_for_arrivals(int n, std::chrono::steady_clock::time_point deadline) {
        std::unique_lock lock(mutex_);
        return arrival_.wait_until(lock, deadline, [&] { return arrived_ >= n; });
    }
    void release() {
        released_.store(true, std::memory_order_release);
        released_.notify_all();
    }
    // Sleeps until released: a started worker leaves the CPU to the thread
    // that starts the others.
    void wait() const { released_.wait(false, std::memory_order_acquire); }

private:
    std::atomic<bool> released_{true};
    std::mutex mutex_;
    std::condition_variable arrival_;
    unsigned start_up_ = 0;
    int arrived_ = 0;
};
constinit Kept<Launch> g_kept_launch;

Launch& launch() {
    static Launch* const made = &g_kept_launch.make();
    return *made;
}

// Has the threading library start `workers` worker threads now, all from the
// calling thread, and returns how many it started.
//
// The library starts workers in a chain. It keeps a count of the workers
// wanted but not running; a thread that asks for workers raises it, then
// takes up to two units of it and starts (or wakes) a worker for each. A
// worker looks at the count when it starts and again each time it wakes,
// and takes up to two units too. A failure to start a thread is an
// exception: in the calling thread it ends the launch, on a worker it ends
// the process. So the workers are asked for two at a time, each pair in a
// small arena of its own whose tasks keep them until the launch is released:
// a worker kept there does not look again, and each pair is asked for by the
// calling thread (a worker that had gone back to sleep would be woken for the
// next pair instead of a new one started).
//
// That alone does not keep workers from starting threads: a worker that makes
// its first look between the raise and the take of the calling thread's
// request takes the units, and starts the threads itself. With
// `one_pair_at_a_time` (where a limit on threads can bind), the next pair is
// asked for only once every thread started so far has arrived in its task,
// and so made its first look; a pair that has not arrived within the
// start-up's wait (a starved machine) ends the launch there, its threads
// counted, so the library's count never exceeds the threads that exist.
// Without it, the launch never waits (that costs on a busy machine), and a
// worker may start a thread of the next pair: where no limit binds, it
// starts as the calling thread's would, and the number of threads is the
// same.
//
// A failure to start one in the calling thread ends the launch with the
// workers started before it. How the chain behaves is what the releases
// this is tested with (PyPI's tbb 2023.2) do, not something the library
// promises; should a release have workers start threads otherwise, a limit
// on threads would again end the process: the start-up tests of the pool's
// C++ suite, which count the threads that workers create, and the Python
// tests in tests/python/test_thread_limits.py would then fail.
//
// The pair arenas have low priority: once released, their workers leave
// them for the pool's arena as soon as their task returns. At the same
// priority a worker whose arena ran out of work first spins there for more,
// yielding again and again, which on a busy machine (every yield hands the
// CPU to another process for a time slice) took up to a second.
int launch_workers(int workers, bool one_pair_at_a_time) {
    Launch& l = launch();
    const unsigned start_up = l.arm();
    const auto deadline = std::chrono::steady_clock::now() + kWorkerStartWait;
    // Released at the end: an arena's threads leave it when their tasks
    // return, and a task whose worker comes late keeps it until one does.
    std::vector<std::unique_ptr<oneapi::tbb::task_arena>> steps;
    int started = 0;
    try {
        steps.reserve(static_cast<std::size_t>(workers + 1) / 2);
        while (started < workers) {
            if (one_pair_at_a_time && !l.wait_for_arrivals(started, deadline)) break;
            const int pair = std::min(2, workers - started);
            auto& step = steps.emplace_back(
                std::make_unique<oneapi::tbb::task_arena>(pair, 0, oneapi::tbb::task_arena::priority::low));
            step->initialize();
            // The first task's request starts both threads, or throws.
            for (int i = 0; i < pair; ++i) {
                step->enqueue([start_up] {
                    touch_thread_locals();
                    launch().arrive(start_up);
                    launch().wait();
                });
            }
            started += pair;
        }
    } catch (const std::runtime_error& e) {
        // The library could not start a thread: the launch ends here. A pair
        // whose second thread failed may have started its first, which then
        // only waits for work that the cap on workers never gives it.
        if (!is_thread_start_failure(e)) throw;
    } catch (const std::bad_alloc&) {
        // No memory for one more step: go on with the workers started.
    }
    return started;
}

// Has the arena's workers (`threads` of them with the calling thread) take
// their places in it now, so that no thread is started during a solve: one
// task per slot, each waiting until all threads have arrived or the wait has
// passed. Its tasks release the launch's workers only once the arena asks
// for them: the workers then move straight into it, rather than going to
// sleep first and being woken again one after another (slow on a busy
// machine).
void start_workers(oneapi::tbb::task_arena& a, int threads) {
    const int n = a.max_concurrency();
    if (n <= 1) return;
    std::atomic<int> arrived{0};
    const auto deadline = std::chrono::steady_clock::now() + kWorkerStartWait;
    a.execute([&] {
        oneapi::tbb::parallel_for(
            oneapi::tbb::blocked_range<int>(0, n, 1),
            [&](const oneapi::tbb::blocked_range<int>& r) {
                launch().release();
                touch_thread_locals();
                arrived.fetch_add(static_cast<int>(r.size()), std::memory_order_acq_rel);
                while (arrived.load(std::memory_order_acquire) < threads &&
                       std::chrono::steady_clock::now() < deadline)
                    std::this_thread::yield();
            },
            oneapi::tbb::simple_partitioner{});
    });
}

// Marks the threads that enter the arena as its workers: code below the pool
// keeps what it allocates on them out of the C library's per-thread heaps.
// Made with the arena, kept for the process.
class WorkerMarker final : public oneapi::tbb::task_scheduler_observer {
public:
    explicit WorkerMarker(oneapi::tbb::task_arena& arena) : task_scheduler_observer(arena) { observe(true); }
    void on_scheduler_entry(bool is_worker) override {
        if (is_worker) support::tl_pool_worker = true;
    }
};
constinit Kept<WorkerMarker> g_worker_marker;

// The library's process-wide limits on its threads that the pool sets, kept
// for the process: one from the setting, with the arena, and one when fewer
// workers started than the arena has room for.
constinit Kept<oneapi::tbb::global_control> g_setting_limit;
constinit Kept<oneapi::tbb::global_control> g_started_limit;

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
    if (workers && g_setting_limit.get() == nullptr) {
        // The library's process-wide limit caps the threads it starts (also
        // above the machine's count).
        g_setting_limit.make(oneapi::tbb::global_control::max_allowed_parallelism, static_cast<std::size_t>(*workers));
    }
    oneapi::tbb::task_arena& arena = workers ? g_kept_arena.make(*workers) : g_kept_arena.make();
    try {
        arena.initialize();
        g_worker_marker.make(arena);
    } catch (...) {
        // Not set up (out of memory): freed, and made anew by the next call.
        g_kept_arena.unmake();
        throw;
    }
    g_arena.store(&arena, std::memory_order_release);
    return arena;
}

oneapi::tbb::task_arena& created_arena() {
    if (oneapi::tbb::task_arena* a = g_arena.load(std::memory_order_acquire)) return *a;
    std::lock_guard lock(g_start_mutex);
    return created_arena_locked();
}

}  // namespace

// Whether a limit on threads might stop one of `workers` new threads, judged
// from the room each limit leaves now. The room must hold them twice over and
// 64 more: while they start, other processes (the user's, the group's) take
// threads too, as many as another process starting a pool like this one
// would, and some.
constexpr long long kThreadRoomSpare = 64;

bool thread_limit_can_bind(int workers) {
    const long long needed = 2LL * workers + kThreadRoomSpare;
    for (const std::optional<long long> room : {room_under_the_user_limit(), room_under_the_group_limit()}) {
        if (room && *room < needed) return true;
    }
    return false;
}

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
        struct ReleaseAtEnd {
            ~ReleaseAtEnd() { launch().release(); }
        } release_at_end;
        const int to_start = wanted > 0 ? workers_to_start(wanted) : 0;
        const int workers = to_start > 0 ? launch_workers(to_start, thread_limit_can_bind(to_start)) : 0;
        if (workers < wanted) {
            // The library's process-wide limit (the smallest one in force
            // counts) keeps it from asking for more.
            g_started_limit.make(oneapi::tbb::global_control::max_allowed_parallelism,
                                 static_cast<std::size_t>(workers) + 1);
        }
        g_workers_started.store(true, std::memory_order_release);
        start_workers(*a, workers + 1);
    }
    return *a;
}

bool serial_only() { return g_forked_child.load(std::memory_order_relaxed); }

void Failure::keep(std::exception_ptr e, bool cancelled) noexcept {
    std::lock_guard lock(mutex_);
    if (first_ && !(first_is_cancelled_ && !cancelled)) return;
    first_ = std::move(e);
    first_is_cancelled_ = cancelled;
}

void Failure::rethrow_if_any() {
    if (first_) std::rethrow_exception(first_);
}

void throw_cancelled(oneapi::tbb::task_group_context* enclosing) {
    if (enclosing != nullptr && enclosing->is_group_execution_cancelled()) throw Cancelled{};
    // Nothing above cancelled this loop and none of its tasks failed: the
    // threading library failed and could not keep its exception, which it
    // loses only when the memory to keep it cannot be had.
    throw std::bad_alloc();
}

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
