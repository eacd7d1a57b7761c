// pool: the process-wide work-stealing pool. This is the only header that
// talks to the threading library; the rest of the code sees these few loop
// shapes.
//
// Objects
//   StopFlag, PerThread     a flag tasks stop at, per-thread values
// Entry points
//   chunked, parallel_for, parallel_for_with, parallel_reduce, join, isolate
//                           the loop shapes; worker_count (workers.hpp, which
//                           code without the threading library includes)
// Errors
//   An exception thrown by a task body reaches the caller of the loop (the
//   first one, when several tasks throw). A loop nested in a task of a loop
//   that failed stops early and throws Cancelled, so that the code after it
//   never reads what the skipped work would have written; the outermost
//   loop's caller sees the original exception. A worker thread that cannot be
//   started is support::OutOfMemory, a std::bad_alloc (a lack of memory or threads).
// Threading (below)
//
// Every parallel region runs inside one process-wide arena, created on first
// use with the machine's available parallelism. A thread that calls in from
// outside takes part in the work and returns when the region is done. Regions
// nest: a loop started inside a task of another loop shares the same workers.
//
// The workers start with the first region, only as many as can really be
// started then (under limits on threads, data or address space, fewer or
// none); the pool keeps that number. After fork() in a process whose pool had
// been created, the child has no workers: every region then runs serially on
// the calling thread. A fork waits for a start-up in progress.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/enumerable_thread_specific.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/parallel_invoke.h>
#include <oneapi/tbb/parallel_reduce.h>
#include <oneapi/tbb/task.h>
#include <oneapi/tbb/task_arena.h>
#include <oneapi/tbb/task_group.h>

#include "pool/workers.hpp"
#include "support/out_of_memory.hpp"

namespace pool {

// Observations or rows up to this count are processed serially.
inline constexpr std::size_t kSerialMax = 10'000;
// Chunk length of the chunked loops above kSerialMax.
inline constexpr std::size_t kChunk = 4'096;

// Thrown by a loop whose work was cancelled because a task of an enclosing
// loop failed: the loop did not run every iteration. It unwinds the task that
// started the loop; the enclosing loop then reports its first exception.
class Cancelled : public std::exception {
public:
    const char* what() const noexcept override { return "pool: loop cancelled"; }
};

namespace detail {
// The process-wide arena (created on first call, its workers started then;
// support::OutOfMemory when there is no room to start the threading library).
oneapi::tbb::task_arena& arena();
// True in a child forked after the pool was started: run serially.
bool serial_only();

// Whether the calling thread is running inside the arena: in a region it
// entered from outside, or in a task body of one. Such a thread starts nested
// regions directly: entering the arena again would drop the isolation an
// enclosing isolate() set up.
inline thread_local bool tl_inside = false;

struct InsideScope {
    bool saved = tl_inside;
    InsideScope() { tl_inside = true; }
    ~InsideScope() { tl_inside = saved; }
    InsideScope(const InsideScope&) = delete;
    InsideScope& operator=(const InsideScope&) = delete;
};

// The first failure of a loop's tasks. A task body's exception is kept
// here, not by the threading library: the library allocates to keep one,
// and when that allocation fails (memory is short, which is exactly when
// bodies fail) it cancels the loop with no exception kept, and the failure
// is lost. Keeping a std::exception_ptr allocates nothing.
class Failure {
public:
    // Keeps `e` unless a failure is kept already; a Cancelled from a nested
    // loop (`cancelled`) gives way to the failure that cancelled it.
    void keep(std::exception_ptr e, bool cancelled) noexcept;
    void rethrow_if_any();

private:
    std::mutex mutex_;
    std::exception_ptr first_;
    bool first_is_cancelled_ = false;
};

// Runs a task's work: its exception is kept in `failure`, and the loop's
// other tasks are cancelled. False when it failed.
template <class F>
bool guarded(Failure& failure, oneapi::tbb::task_group_context& context, F&& f) noexcept {
    try {
        InsideScope inside;
        f();
        return true;
    } catch (const Cancelled&) {
        failure.keep(std::current_exception(), true);
    } catch (...) {
        failure.keep(std::current_exception(), false);
    }
    context.cancel_group_execution();
    return false;
}

// Where a loop cancelled with no failure kept learns why: from an enclosing
// loop that failed (its context, bound to ours, was cancelled first), or
// from the threading library, which could not keep its own failure.
[[noreturn]] void throw_cancelled(oneapi::tbb::task_group_context* enclosing);

// Runs the threading library's algorithm with a context of its own (bound to
// the enclosing task's, so that a failure there cancels it too) and a
// Failure for its bodies, then reports: the first failure kept, else the
// library's own exception, else, if it returned cancelled (the library then
// returns as if every iteration had run), Cancelled or the lost failure.
template <class F>
void run_cancellable(F&& algorithm) {
    oneapi::tbb::task_group_context* const enclosing = oneapi::tbb::task::current_context();
    oneapi::tbb::task_group_context context;
    Failure failure;
    try {
        algorithm(context, failure);
    } catch (const Cancelled&) {
        failure.keep(std::current_exception(), true);
    } catch (...) {
        failure.keep(std::current_exception(), false);
    }
    failure.rethrow_if_any();
    if (context.is_group_execution_cancelled()) throw_cancelled(enclosing);
}

// Whether a limit on threads (the user's, or the control group's) leaves too
// little room to start `workers` more threads without waiting for each two
// to begin.
bool thread_limit_can_bind(int workers);
// Whether the threading library threw `e` because it could not start a thread.
bool is_thread_start_failure(const std::runtime_error& e);

template <class F>
auto in_arena(F&& f) -> decltype(f()) {
    if (tl_inside) return f();
    try {
        return arena().execute([&]() -> decltype(f()) {
            InsideScope inside;
            return f();
        });
    } catch (const std::runtime_error& e) {
        if (is_thread_start_failure(e)) throw support::OutOfMemory("Unable to start a worker thread (%s)", e.what());
        throw;
    }
}
}  // namespace detail

// Calls body(begin, end) for consecutive chunks [c*chunk, min((c+1)*chunk, n))
// of 0..n-1, the chunks in one parallel loop. The calling thread takes part.
template <class Body>
void for_each_chunk(std::size_t n, std::size_t chunk, Body&& body) {
    if (n == 0) return;
    const std::size_t n_chunks = (n + chunk - 1) / chunk;
    auto run_chunks = [&](std::size_t c0, std::size_t c1) {
        for (std::size_t c = c0; c < c1; ++c)
            body(c * chunk, std::min((c + 1) * chunk, n));
    };
    if (n_chunks == 1 || detail::serial_only()) {
        run_chunks(0, n_chunks);
        return;
    }
    detail::in_arena([&] {
        detail::run_cancellable([&](oneapi::tbb::task_group_context& context, detail::Failure& failure) {
            oneapi::tbb::parallel_for(
                oneapi::tbb::blocked_range<std::size_t>(0, n_chunks, 1),
                [&](const oneapi::tbb::blocked_range<std::size_t>& r) {
                    detail::guarded(failure, context, [&] { run_chunks(r.begin(), r.end()); });
                },
                context);
        });
    });
}

// The common pattern over observations or rows: serially as body(0, n) when
// n <= kSerialMax, otherwise chunks of kChunk in parallel.
template <class Body>
void chunked(std::size_t n, Body&& body) {
    if (n <= kSerialMax) {
        if (n > 0) body(std::size_t{0}, n);
        return;
    }
    for_each_chunk(n, kChunk, std::forward<Body>(body));
}

// Parallel loop over 0..n-1 whose splitting is left to the pool. Each task
// gets one consecutive range and calls body(begin, end) once. No task is
// shorter than min_task (unless n itself is).
template <class Body>
void parallel_for(std::size_t n, Body&& body, std::size_t min_task = 1) {
    if (n == 0) return;
    min_task = std::max<std::size_t>(min_task, 1);
    if (detail::serial_only() || n < 2 * min_task) {
        body(std::size_t{0}, n);
        return;
    }
    // A range is split only while longer than the grain, into halves: a grain
    // of 2*min_task - 1 keeps every piece at least min_task long.
    const std::size_t grain = 2 * min_task - 1;
    detail::in_arena([&] {
        detail::run_cancellable([&](oneapi::tbb::task_group_context& context, detail::Failure& failure) {
            oneapi::tbb::parallel_for(
                oneapi::tbb::blocked_range<std::size_t>(0, n, grain),
                [&](const oneapi::tbb::blocked_range<std::size_t>& r) {
                    detail::guarded(failure, context, [&] { body(r.begin(), r.end()); });
                },
                context);
        });
    });
}

// As parallel_for, with a value made once per task by init() and passed to
// body(value, begin, end).
template <class Init, class Body>
void parallel_for_with(std::size_t n, Init&& init, Body&& body, std::size_t min_task = 1) {
    parallel_for(
        n,
        [&](std::size_t b, std::size_t e) {
            auto value = init();
            body(value, b, e);
        },
        min_task);
}

// A shared flag for loops that end early at the first failure.
class StopFlag {
public:
    bool is_set() const { return flag_.load(std::memory_order_acquire); }
    void set() { flag_.store(true, std::memory_order_release); }

private:
    std::atomic<bool> flag_{false};
};

// Runs f and g, possibly in parallel, and returns when both are done.
template <class F, class G>
void join(F&& f, G&& g) {
    if (detail::serial_only()) {
        f();
        g();
        return;
    }
    detail::in_arena([&] {
        detail::run_cancellable([&](oneapi::tbb::task_group_context& context, detail::Failure& failure) {
            oneapi::tbb::parallel_invoke([&] { detail::guarded(failure, context, f); },
                                         [&] { detail::guarded(failure, context, g); }, context);
        });
    });
}

// Parallel reduction over 0..n-1: each task folds its consecutive range with
// body(acc, begin, end) starting from identity(); partial results are combined
// with join(left, right) -> combined, the lower indices always on the left.
//
// The threading library makes a task's value (identity()) and combines two
// (join) outside the task bodies, where an exception would lose track of the
// loop's tasks and leave it waiting for good: there, as in the bodies, a
// failure is kept and cancels the loop, and this function throws it when the
// loop ends.
template <class T, class Identity, class Body, class Join>
T parallel_reduce(std::size_t n, Identity&& identity, Body&& body, Join&& join_fn,
                  std::size_t min_task = 1) {
    if (n == 0) return identity();
    min_task = std::max<std::size_t>(min_task, 1);
    if (detail::serial_only() || n < 2 * min_task) {
        T acc = identity();
        body(acc, std::size_t{0}, n);
        return acc;
    }
    using I = std::remove_reference_t<Identity>;
    using B = std::remove_reference_t<Body>;
    using J = std::remove_reference_t<Join>;
    struct Reducer {
        I* identity;
        B* body;
        J* join_fn;
        detail::Failure* failure;
        oneapi::tbb::task_group_context* context;
        std::optional<T> value;  // empty once making or combining it failed
        Reducer(I* i, B* b, J* j, detail::Failure* f, oneapi::tbb::task_group_context* c)
            : identity(i), body(b), join_fn(j), failure(f), context(c), value((*i)()) {}
        Reducer(Reducer& other, oneapi::tbb::split) noexcept
            : identity(other.identity), body(other.body), join_fn(other.join_fn), failure(other.failure),
              context(other.context) {
            detail::guarded(*failure, *context, [&] { value.emplace((*identity)()); });
        }
        void operator()(const oneapi::tbb::blocked_range<std::size_t>& r) {
            if (!value) return;  // the loop is cancelled already
            detail::guarded(*failure, *context, [&] { (*body)(*value, r.begin(), r.end()); });
        }
        void join(Reducer& right) noexcept {
            if (!value) return;
            if (!right.value ||
                !detail::guarded(*failure, *context,
                                 [&] { *value = (*join_fn)(std::move(*value), std::move(*right.value)); }))
                value.reset();
        }
    };
    std::optional<T> result;
    const std::size_t grain = 2 * min_task - 1;
    detail::in_arena([&] {
        detail::run_cancellable([&](oneapi::tbb::task_group_context& context, detail::Failure& failure) {
            Reducer red(&identity, &body, &join_fn, &failure, &context);
            oneapi::tbb::parallel_reduce(oneapi::tbb::blocked_range<std::size_t>(0, n, grain), red, context);
            result = std::move(red.value);
        });
    });
    return std::move(*result);
}

// Runs f and returns its result, so that a thread waiting inside f executes
// only tasks of the parallel regions f starts.
//
// This is the one way to hold a lock that pool tasks may wait for across
// parallel loops: take it inside f, never around isolate(). Inside, the
// thread already has its place among the pool's threads while it holds the
// lock, and while it waits it runs only its own region's tasks, never
// unrelated work that could block on that lock; a task blocked on the lock
// keeps a thread of the pool, but never the holder's. A thread from outside
// the pool that took the lock first would wait for a free place while holding
// it, and every place could be held by a task blocked on that lock.
template <class F>
auto isolate(F&& f) -> decltype(f()) {
    if (detail::serial_only()) return f();
    return detail::in_arena([&]() -> decltype(f()) { return oneapi::tbb::this_task_arena::isolate(f); });
}

// One value per thread that takes part, made on first use by the thread.
template <class T>
class PerThread {
public:
    PerThread() = default;
    template <class Init>
    explicit PerThread(Init init) : ets_(std::move(init)) {}

    T& local() { return ets_.local(); }

    // Visits every thread's value (not thread-safe against concurrent local()).
    template <class F>
    void for_each(F&& f) {
        for (auto& v : ets_) f(v);
    }

private:
    oneapi::tbb::enumerable_thread_specific<T> ets_;
};

}  // namespace pool
