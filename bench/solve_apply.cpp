// Timings of the pieces of one Krylov iteration on a problem read from .npy
// files: the additive preconditioner's application, the implicit Gramian's
// application, the largest subdomain's local solve and its elimination
// sequence's solve, and a Krylov dot product, each applied many times.
//
//   bench_solve_apply --categories C.npy --y Y.npy [--weights W.npy] [--repeats 40]
//
// Prints one JSON line: the subdomains, the strategy the preconditioner picks
// at this worker count (set it with VEXAL_NUM_THREADS), min and median
// seconds of each piece, and how many heap allocations one application makes
// once warm (every operator new in the process is counted).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "morvell/solve/vector_ops.hpp"
#include "npy.hpp"
#include "pool/pool.hpp"
#include "vexal/config.hpp"
#include "vexal/operator/implicit_gramian.hpp"
#include "vexal/solver.hpp"

// ---- allocation counter ----
// Replacements of the global allocation functions, in terms of malloc and
// free (the compiler cannot see that they pair up).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {
// Loads a categorical design, a response and optional weights from .npy files and builds a Solver
// with the driver's default additive configuration. It then times the pieces of a Krylov
// iteration: whole solves, the preconditioner, the implicit Gramian, a dot product, and the
// largest subdomain's local solve and elimination-sequence sweeps. Every global operator new is
// replaced with a counting version backed by malloc or aligned_alloc, and every delete with free.
// measure uses this counter to report allocations per timed call. Each piece runs once cold, three
// times untimed, then `repeats` timed times; main turns any exception into status 1. The counter
// is relaxed-atomic and counts allocations from every thread, pool workers included.
std::atomic<std::size_t> g_allocations{0};
}  // namespace

// A zero-byte request asks malloc for 1 byte instead. Failure throws std::bad_alloc without
// calling any new-handler.
void* operator new(std::size_t n) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
    throw std::bad_alloc();
}
// The array form delegates to the scalar form, so each array allocation is counted exactly once.
void* operator new[](std::size_t n) { return operator new(n); }
// std::aligned_alloc needs a size that is a multiple of the alignment, so n is rounded up. For
// example, n = 100 with 64-byte alignment requests 128.
void* operator new(std::size_t n, std::align_val_t a) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    const std::size_t al = static_cast<std::size_t>(a);
    if (void* p = std::aligned_alloc(al, (n + al - 1) / al * al)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t n, std::align_val_t a) { return operator new(n, a); }
// Every delete form calls free, which matches both allocation paths above, since malloc and
// aligned_alloc memory is released by free.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }

namespace {

using Clock = std::chrono::steady_clock;

// Copies the array's raw bytes as count() values of T, so the caller must know the stored element
// type is T. Empty arrays skip the memcpy.
template <class T>
std::vector<T> elements(const npy::Array& a) {
    std::vector<T> v(a.count());
    if (!v.empty()) std::memcpy(v.data(), a.data.data(), v.size() * sizeof(T));
    return v;
}

struct Stats {
    double first = 0.0;  // the first call, cold
    double min = 0.0, median = 0.0;
    double allocations = 0.0;  // per call, over the timed calls
};

// Runs f a few times to warm up, then `repeats` timed times.
template <class F>
Stats measure(std::size_t repeats, F&& f) {
    const auto t_first = Clock::now();
    f();
    const double first = std::chrono::duration<double>(Clock::now() - t_first).count();
    for (int w = 0; w < 3; ++w) f();
    std::vector<double> t;
    t.reserve(repeats);
    // The counter is read only around the timed loop, so allocations from the cold call and the
    // warm-ups are excluded.
    const std::size_t a0 = g_allocations.load();
    for (std::size_t k = 0; k < repeats; ++k) {
        const auto t0 = Clock::now();
        f();
        t.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
    }
    const std::size_t a1 = g_allocations.load();
    std::sort(t.begin(), t.end());
    // min is the first sorted sample and median is the one at index size/2, so repeats must be at
    // least 1; run guarantees this.
    return {first, t.front(), t[t.size() / 2], static_cast<double>(a1 - a0) / static_cast<double>(repeats)};
}

// Formats into a 200-byte buffer; snprintf truncates anything longer.
std::string json(const char* name, const Stats& s) {
    char buf[200];
    std::snprintf(buf, sizeof buf, "\"%s\": {\"first\": %.6f, \"min\": %.6f, \"median\": %.6f, \"allocs\": %.1f}",
                  name, s.first, s.min, s.median, s.allocations);
    return buf;
}

int run(int argc, char** argv) {
    std::string cat_path, y_path, w_path;
    std::size_t repeats = 40;
    // Options are read as flag–value pairs. A final flag with no value after it is ignored, and an
    // unknown flag throws.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        if (a == "--categories") cat_path = argv[i + 1];
        else if (a == "--y") y_path = argv[i + 1];
        else if (a == "--weights") w_path = argv[i + 1];
        else if (a == "--repeats") repeats = std::strtoull(argv[i + 1], nullptr, 10);
        else throw std::runtime_error("unknown option " + a);
    }
    if (cat_path.empty() || y_path.empty()) throw std::runtime_error("--categories and --y are required");
    // Clamped so that measure always has at least one timed sample.
    repeats = std::max<std::size_t>(repeats, 1);

    const npy::Array cat = npy::read(cat_path);
    // Only 2-d little-endian uint32 codes are accepted, with one row per observation and one
    // column per factor.
    if (cat.descr != "<u4" || cat.shape.size() != 2) throw std::runtime_error("categories: 2-d <u4 expected");
    const std::size_t n_obs = cat.shape[0], n_factors = cat.shape[1];
    const std::vector<std::uint32_t> codes = elements<std::uint32_t>(cat);
    const std::vector<double> y = elements<double>(npy::read(y_path));
    // y must have one entry per row. The weights' length is not checked here.
    if (y.size() != n_obs) throw std::runtime_error("y: n_obs entries expected");
    std::optional<std::vector<double>> weights;
    if (!w_path.empty()) weights = elements<double>(npy::read(w_path));

    vexal::CategoriesView view;
    view.data = codes.data();
    view.n_obs = n_obs;
    view.n_factors = n_factors;
    // In C order, the code of observation i and factor f sits at i·n_factors + f; in Fortran order
    // it sits at f·n_obs + i. For example, with 3 factors in C order, observation 2, factor 1 is
    // element 7.
    view.obs_stride = cat.fortran_order ? 1 : static_cast<std::ptrdiff_t>(n_factors);
    view.factor_stride = cat.fortran_order ? static_cast<std::ptrdiff_t>(n_obs) : 1;

    // The driver's default configuration.
    vexal::SolverParams params;
    params.method = vexal::KrylovMethod::cg();
    params.tol = 1e-8;
    params.maxiter = 1000;
    params.max_refinements = 2;
    params.operator_repr = vexal::OperatorRepr::Implicit;
    vexal::LocalSolverConfig local;
    local.tanrel.seed = 0;
    local.tanrel.split_merge = 2;
    local.approx_schur = vexal::ApproxSchurConfig{0, 1};
    local.dense_threshold = 24;
    // Auto leaves the reduction strategy to the preconditioner; the choice is read back below
    // through current_decision.
    const auto pc = vexal::PreconditionerConfig::additive(local, vexal::ReductionStrategy::Auto);

    std::optional<std::span<const double>> wspan;
    if (weights) wspan = std::span<const double>(*weights);
    auto solver = vexal::Solver<vexal::ArrayStore>::create(view, wspan, params, pc);
    if (!solver) throw std::runtime_error(solver.error().message());
    // Later steps need the preconditioner, so a solver built without one is treated as an error.
    if (!solver->preconditioner()) throw std::runtime_error("no preconditioner was built");
    const vexal::FePreconditioner& precond = *solver->preconditioner();
    const std::size_t n_dofs = solver->n_dofs();

    // A realistic input: the right-hand side D'W·y.
    std::vector<double> b(n_dofs, 0.0), out(n_dofs, 0.0);
    // b is only ever read by the pieces below, so every timed call sees the same input.
    solver->design().rmatvec_wdt(y, b);

    // The largest subdomain.
    const auto& entries = precond.entries();
    // Index of the entry with the largest local size; ties keep the earliest. It stays 0 when
    // there are no entries, a case guarded further down.
    std::size_t big = 0;
    for (std::size_t i = 0; i < entries.size(); ++i)
        if (entries[i].solver().n_local() > entries[big].solver().n_local()) big = i;
    // Reported in the JSON as the parallel_reduction and inner_parallel flags.
    const vexal::AdditiveDecision d = precond.current_decision();

    // Whole solves on the built Solver, first: the first one meets a fresh
    // buffer pool, as a one-shot solve does.
    const Stats s_solve = measure(std::max<std::size_t>(repeats / 8, 3), [&] {
        if (!solver->solve(y)) throw std::runtime_error("solve failed");
    });
    const Stats s_pre = measure(repeats, [&] {
        if (!precond.try_apply(b, out)) throw std::runtime_error("preconditioner apply failed");
    });
    const vexal::ImplicitGramian<vexal::ArrayStore> gramian(solver->design());
    const Stats s_gram = measure(repeats, [&] { gramian.apply(b, out); });
    // Assigning to a volatile stores every result, so the dot calls cannot be dropped as unused.
    volatile double sink = 0.0;
    const Stats s_dot = measure(repeats, [&] { sink = morvell::krylov_detail::dot(b, out, n_dofs); });

    std::string local_json = ", " + json("solve", s_solve);
    if (!entries.empty()) {
        const vexal::FeEntry& e = entries[big];
        const std::size_t scratch = e.solver().scratch_size();
        // rhs and sol are sized for the solver's scratch, local_in for the core's index count.
        // restrict gathers this subdomain's entries of b.
        std::vector<double> rhs(scratch), sol(scratch), local_in(e.core().n_indices());
        e.core().restrict(b, local_in);
        // solve_local takes rhs as a writable span, so each call first recopies the restricted
        // input. Only the first n_indices entries are refilled.
        auto solve_once = [&](bool inner) {
            std::copy(local_in.begin(), local_in.end(), rhs.begin());
            if (!e.solver().solve_local(rhs, sol, inner)) throw std::runtime_error("local solve failed");
        };
        const Stats s_local_serial = measure(repeats, [&] { solve_once(false); });
        const Stats s_local_inner = measure(repeats, [&] { solve_once(true); });
        local_json += ", " + json("big_local_serial", s_local_serial) + ", " + json("big_local_inner", s_local_inner);
        std::size_t seq_entries = 0;
        // Only a reduced factor holding the Approx alternative has an elimination sequence;
        // otherwise seq_entries stays 0 and these figures are skipped.
        if (const auto* a = std::get_if<vexal::ReducedFactor::Approx>(&e.solver().reduced_factor().value)) {
            seq_entries = a->sequence.row_idx.size();
            // xr is solved in place over and over, so later calls start from earlier results. Only
            // the timing is used.
            std::vector<double> xr(a->n_total, 1.0);
            const Stats s_seq =
                measure(repeats, [&] { a->sequence.solve_in_place(xr, e.solver().sweep_schedule()); });
            local_json += ", " + json("big_sequence_solve", s_seq);
            const Stats s_seq_plain = measure(repeats, [&] { a->sequence.solve_in_place(xr); });
            // Times building a fresh schedule for the same n_total, three times.
            const Stats s_schedule =
                measure(3, [&] { (void)a->sequence.sweep_schedule(a->n_total); });
            local_json += ", " + json("big_schedule_build", s_schedule);
            local_json += ", " + json("big_sequence_plain", s_seq_plain);
            // Rounds of the backward sweep with its schedule, against its
            // steps one column at a time.
            const auto& start = e.solver().sweep_schedule().backward;
            const auto& seq = a->sequence;
            std::size_t rounds = 0, steps = 0;
            // Each nonempty column of length len adds len − 1 steps and finishes at round start[j]
            // + len − 1. For example, a column starting at round 4 with 3 entries adds 2 steps and
            // ends at round 6. With no backward schedule, rounds stays 0.
            for (std::size_t j = 0; j < seq.column_count(); ++j) {
                const std::size_t len = seq.col_ptr[j + 1] - seq.col_ptr[j];
                if (len == 0) continue;
                steps += len - 1;
                if (!start.empty()) rounds = std::max<std::size_t>(rounds, start[j] + len - 1);
            }
            char gb[96];
            std::snprintf(gb, sizeof gb, ", \"big_backward_rounds\": %zu, \"big_backward_steps\": %zu", rounds,
                          steps);
            local_json += gb;
        }
        // The big_ fields are appended even when the sequence figures above were skipped.
        char buf[256];
        std::snprintf(buf, sizeof buf,
                      ", \"big_index\": %zu, \"big_n_local\": %zu, \"big_n_reduced\": %zu, \"big_sequence_entries\": %zu",
                      big, e.solver().n_local(), e.solver().n_reduced(), seq_entries);
        local_json += buf;
    }

    // local_json always begins with ", ", so it attaches after the dot entry.
    std::printf("{\"n_obs\": %zu, \"n_dofs\": %zu, \"threads\": %zu, \"subdomains\": %zu, "
                "\"parallel_reduction\": %s, \"inner_parallel\": %s, %s, %s, %s%s}\n",
                n_obs, n_dofs, pool::worker_count(), entries.size(), d.use_parallel_reduction ? "true" : "false",
                d.allow_inner_parallel ? "true" : "false", json("precond", s_pre).c_str(),
                json("gramian", s_gram).c_str(), json("dot", s_dot).c_str(), local_json.c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Exceptions from argument parsing, .npy reading, solver construction, failed applications and
    // std::bad_alloc from the counting operator new all end here as a message and status 1.
    try {
        return run(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "error: %s\n", e.what());
        return 1;
    }
}
