// Cost of building every subdomain's local solver, relative to one pass of
// D'W·v over the same design, and of one solve_local sweep over all
// subdomains.
//
// Usage: bench_local_solvers [n_obs] [levels_0 levels_1 ...] [--exact] [--threshold N] [--reps K]
// Defaults: 1,000,000 observations, factors of 100,000 / 5,000 / 20 levels,
// uniform random codes, unweighted; the default local configuration
// (sampled Schur complement seed 0 split 1, split_merge 2, dense threshold
// 24). Prints one JSON line.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "pool/pool.hpp"
#include "vexal/config.hpp"
#include "vexal/design.hpp"
#include "vexal/domain/factor_pairs.hpp"
#include "vexal/observation.hpp"
#include "vexal/domain/cross_tab.hpp"
#include "vexal/operator/local_solver/block_elim_solver.hpp"
#include "vexal/operator/local_solver/reduced_factor.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using vexal::BlockElimSolver;
using vexal::FactorMajorStore;
using vexal::WeightedDesign;

// Uses the steady clock, so changes to the system time cannot skew a timing.
double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Takes the vector by value, so sorting leaves the caller's samples untouched. With an even count
// it returns the upper of the two middle values: four samples return sorted element 2. It needs at
// least one sample, and reps is clamped to at least 1 for that reason.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Every pair's subdomains, in pair order, with partition weights.
vexal::factor_pairs::DomainList build_domains(const WeightedDesign<FactorMajorStore>& design) {
    // Active levels are found once and shared read-only by every pair's build.
    const auto active = vexal::cross_tab::find_all_active_levels(design);
    std::vector<std::pair<std::size_t, std::size_t>> pairs;
    const std::size_t f = design.factors().size();
    // Enumerates each unordered factor pair with q < r: three factors give (0,1), (0,2), (1,2).
    for (std::size_t q = 0; q < f; ++q)
        for (std::size_t r = q + 1; r < f; ++r) pairs.emplace_back(q, r);
    // Each pair gets its own slot, so workers write without locking. The later concatenation
    // restores pair order whichever worker finishes first.
    std::vector<vexal::factor_pairs::DomainList> per_pair(pairs.size());
    pool::parallel_for(pairs.size(), [&](std::size_t b, std::size_t e) {
        for (std::size_t i = b; i < e; ++i) {
            auto built = vexal::factor_pairs::build_pair_subdomains(pairs[i], design, active);
            // One failed pair ends the whole benchmark from inside the worker, since a partial
            // domain list is of no use.
            if (!built) {
                std::fprintf(stderr, "subdomain build failed: %s\n", built.error().message().c_str());
                std::exit(1);
            }
            per_pair[i] = std::move(*built);
        }
    });
    vexal::factor_pairs::DomainList all;
    for (auto& list : per_pair)
        for (auto& d : list) all.push_back(std::move(d));
    // Weights are computed only after every pair's subdomains are collected, because they take the
    // full list and the design's dof count.
    vexal::factor_pairs::compute_partition_weights(all, design.n_dofs());
    return all;
}

// One solver per subdomain in one parallel loop, as the preconditioner
// assembly builds them.
std::vector<std::optional<BlockElimSolver>> build_solvers(const std::vector<std::shared_ptr<const vexal::CrossTab>>& tabs,
                                                          const vexal::LocalSolverConfig& config) {
    // Slots are optional so that each worker can construct its solver in place once its reduced
    // factor exists.
    std::vector<std::optional<BlockElimSolver>> solvers(tabs.size());
    pool::parallel_for(tabs.size(), [&](std::size_t b, std::size_t e) {
        for (std::size_t i = b; i < e; ++i) {
            auto built = vexal::build_reduced_schur_factor(*tabs[i], config);
            if (!built) {
                std::fprintf(stderr, "local solver build failed: %s\n", built.error().message().c_str());
                std::exit(1);
            }
            // The local system spans the block's rows plus its columns. A 30-by-5 block gives
            // n_local 35.
            const std::size_t n_local = tabs[i]->block.nrows + tabs[i]->block.ncols;
            const std::size_t n_reduced = built->reduced_factor.n_reduced();
            // The solver shares ownership of the cross tab and takes the factor's parts by move.
            // Each worker writes only its own slot.
            solvers[i].emplace(tabs[i], std::move(built->inv_diag), std::move(built->reduced_factor),
                               built->eliminate_first, n_local, n_reduced);
        }
    });
    return solvers;
}

}  // namespace

int main(int argc, char** argv) {
    std::size_t n_obs = 1'000'000;
    std::vector<std::size_t> levels;
    std::size_t reps = 5;
    vexal::LocalSolverConfig config;
    config.tanrel.split_merge = 2;
    config.tanrel.seed = 0;
    // Selects the sampled Schur complement. --exact resets it, and the output then reports
    // "exact".
    config.approx_schur = vexal::ApproxSchurConfig{0, 1};
    config.dense_threshold = 24;
    bool have_n = false;
    // Flags may appear anywhere. The first plain argument is n_obs and each later one adds a
    // factor's level count.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--exact") == 0) {
            config.approx_schur.reset();
        } else if (std::strcmp(argv[i], "--threshold") == 0 && i + 1 < argc) {
            config.dense_threshold = std::strtoull(argv[++i], nullptr, 10);
        } else if (std::strcmp(argv[i], "--reps") == 0 && i + 1 < argc) {
            // Clamped to at least 1 so that every median has a sample.
            reps = std::max<std::size_t>(1, std::strtoull(argv[++i], nullptr, 10));
        } else if (!have_n) {
            n_obs = std::strtoull(argv[i], nullptr, 10);
            have_n = true;
        } else {
            levels.push_back(std::strtoull(argv[i], nullptr, 10));
        }
    }
    if (levels.empty()) levels = {100'000, 5'000, 20};

    // Uniform random codes, one column per factor.
    std::mt19937_64 rng(12345);
    std::vector<std::vector<std::uint32_t>> columns(levels.size(), std::vector<std::uint32_t>(n_obs));
    for (std::size_t f = 0; f < levels.size(); ++f) {
        // Factor f draws codes uniformly from 0 to levels[f]-1, so 20 levels gives codes 0..19.
        std::uniform_int_distribution<std::uint32_t> code(0, static_cast<std::uint32_t>(levels[f] - 1));
        for (auto& c : columns[f]) c = code(rng);
    }
    // No weights are passed, so the design is unweighted.
    auto store = FactorMajorStore::create(std::move(columns), std::nullopt, n_obs);
    if (!store) {
        std::fprintf(stderr, "%s\n", store.error().message().c_str());
        return 1;
    }
    const WeightedDesign<FactorMajorStore> design(std::move(*store));

    auto domains = build_domains(design);
    std::vector<std::shared_ptr<const vexal::CrossTab>> tabs;
    // Cross tabs move into shared pointers so that each rep's solvers can share them without
    // copying. The subdomain halves are not used further.
    for (auto& [sub, ct] : domains) tabs.push_back(std::make_shared<const vexal::CrossTab>(std::move(ct)));

    // One pass of D'W·v.
    std::vector<double> v(n_obs, 1.0), out(design.n_dofs());
    // The untimed first call keeps one-time costs out of the samples.
    design.rmatvec_wdt(v, out);  // warm-up
    std::vector<double> t_rmatvec;
    for (std::size_t k = 0; k < reps; ++k) {
        const auto t0 = Clock::now();
        design.rmatvec_wdt(v, out);
        t_rmatvec.push_back(seconds_since(t0));
    }

    // Building all local solvers.
    std::vector<double> t_build;
    std::vector<std::optional<BlockElimSolver>> solvers;
    for (std::size_t k = 0; k < reps; ++k) {
        // Clearing before the clock starts keeps the previous rep's teardown out of the build
        // timing. The last rep's solvers stay for the statistics and sweeps.
        solvers.clear();
        const auto t0 = Clock::now();
        solvers = build_solvers(tabs, config);
        t_build.push_back(seconds_since(t0));
    }

    // Counts dense against approximate reduced factors, and tracks the largest scratch and the
    // largest smaller side of any block, printed as max_kept.
    std::size_t n_dense = 0, n_approx = 0, scratch_max = 0, max_keep = 0;
    for (const auto& s : solvers) {
        if (std::holds_alternative<vexal::ReducedFactor::Dense>(s->reduced_factor().value))
            ++n_dense;
        else
            ++n_approx;
        scratch_max = std::max(scratch_max, s->scratch_size());
        max_keep = std::max(max_keep, std::min(s->cross_tab()->block.nrows, s->cross_tab()->block.ncols));
    }

    // One sweep of local solves over all subdomains, one after another,
    // with and without inner parallel loops.
    std::vector<double> rhs(scratch_max), sol(scratch_max);
    std::mt19937_64 vrng(7);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    auto sweep = [&](bool inner) {
        for (const auto& s : solvers) {
            // Only the first n_local entries are refreshed. Entries beyond them keep values left
            // by earlier solvers.
            for (std::size_t j = 0; j < s->n_local(); ++j) rhs[j] = u(vrng);
            // The flag chooses whether solve_local runs its inner parallel loops.
            if (!s->solve_local(rhs, sol, inner)) {
                std::fprintf(stderr, "local solve failed\n");
                std::exit(1);
            }
        }
    };
    sweep(true);  // warm-up
    std::vector<double> t_sweep_inner, t_sweep_serial;
    for (std::size_t k = 0; k < reps; ++k) {
        auto t0 = Clock::now();
        // vrng keeps advancing, so the inner and serial sweeps of a rep solve different right-hand
        // sides.
        sweep(true);
        t_sweep_inner.push_back(seconds_since(t0));
        t0 = Clock::now();
        sweep(false);
        t_sweep_serial.push_back(seconds_since(t0));
    }

    // Ratios use medians: a 0.30 s build over a 0.05 s rmatvec prints 6.00. sweep_over_rmatvec
    // uses the inner-parallel sweep only.
    const double rm = median(t_rmatvec), bu = median(t_build);
    std::printf(
        "{\"n_obs\": %zu, \"n_dofs\": %zu, \"n_subdomains\": %zu, \"dense\": %zu, \"approx\": %zu, "
        "\"max_kept\": %zu, \"schur\": \"%s\", \"threads\": %zu, \"rmatvec_wdt_seconds\": %.6f, "
        "\"build_seconds\": %.6f, \"build_over_rmatvec\": %.2f, \"sweep_inner_parallel_seconds\": %.6f, "
        "\"sweep_serial_seconds\": %.6f, \"sweep_over_rmatvec\": %.2f}\n",
        n_obs, design.n_dofs(), solvers.size(), n_dense, n_approx, max_keep,
        config.approx_schur ? "sampled" : "exact", pool::worker_count(), rm, bu, bu / rm, median(t_sweep_inner),
        median(t_sweep_serial), median(t_sweep_inner) / rm);
    return 0;
}
