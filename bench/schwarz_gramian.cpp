// Timings of the explicit Gramian build and of one additive Schwarz
// application, on data made here.
//
//   bench_schwarz_gramian gramian [n_obs=10000000] [levels0=1000000] [levels1=10000]
//       Gramian::build on a uniform two-factor design: seconds, peak resident
//       memory before and after, stored entries.
//   bench_schwarz_gramian additive [n_obs=1000000] [panel|uniform]
//       One additive application with each reduction strategy over the
//       subdomains of a three-factor design: a worker-firm-year panel whose
//       worker-firm graph falls into many clusters (many subdomains), or
//       uniform codes over 100,000, 100,000 and 1,000 levels (three large
//       subdomains). The local solves are diagonal, so the figures show the
//       sweep and the summation. Reported as ratios to one rmatvec_wdt pass
//       over the same design.
//
// Each line is one JSON object.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "morvell/local_solve.hpp"
#include "morvell/schwarz/additive/executor.hpp"
#include "pool/pool.hpp"
#include "vexal/design.hpp"
#include "vexal/domain/factor_pairs.hpp"
#include "vexal/observation.hpp"
#include "vexal/domain/cross_tab.hpp"
#include "vexal/operator/gramian_assembly.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using Design = vexal::WeightedDesign<vexal::FactorMajorStore>;

// Holds two benchmarks selected by the first argument. gramian draws a uniform two-factor design,
// times one Gramian::build and reads peak memory around it. additive draws a three-factor panel or
// uniform design and builds every pair's subdomains with partition weights. It gives each
// subdomain a DiagonalSolver holding the inverses of its cross-tab diagonals and hands them all to
// an AdditiveExecutor, whose scratch bound is the largest local size. try_apply is then timed
// under each reduction flag against a median rmatvec_wdt. Each benchmark prints one JSON line.
double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// ru_maxrss is in KiB on Linux; dividing by 1024 gives MiB. It is a high-water mark, so an
// after-minus-before difference shows only growth above the earlier peak.
double peak_rss_mib() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_maxrss) / 1024.0;
}

// Reads argv[i] as an unsigned integer when it is present, otherwise returns fallback. strtoull
// yields 0 for non-numeric text.
std::size_t arg(int argc, char** argv, int i, std::size_t fallback) {
    return argc > i ? static_cast<std::size_t>(std::strtoull(argv[i], nullptr, 10)) : fallback;
}

int bench_gramian(std::size_t n, std::uint32_t levels0, std::uint32_t levels1) {
    // Its own seed, so the Gramian input does not depend on the additive benchmark's generators.
    std::mt19937_64 rng(1);
    std::vector<std::vector<std::uint32_t>> cols(2, std::vector<std::uint32_t>(n));
    for (std::size_t i = 0; i < n; ++i) {
        cols[0][i] = static_cast<std::uint32_t>(rng() % levels0);
        cols[1][i] = static_cast<std::uint32_t>(rng() % levels1);
    }
    Design design(vexal::FactorMajorStore::create(std::move(cols), std::nullopt, n).value());
    // Read after the codes and design already exist, so the difference to rss_after is the build's
    // own peak growth.
    const double rss_before = peak_rss_mib();
    const auto t0 = Clock::now();
    auto g = vexal::Gramian::build(design);
    const double secs = seconds_since(t0);
    const double rss_after = peak_rss_mib();
    // The failure check comes after both readings, so a failed build still paid its time; it then
    // reports only the error and returns 1.
    if (!g) {
        std::fprintf(stderr, "%s\n", g.error().message().c_str());
        return 1;
    }
    // nnz is the length of the assembled matrix's data() array.
    std::printf(
        "{\"bench\": \"gramian_build\", \"n_obs\": %zu, \"levels\": [%u, %u], \"n_dofs\": %zu, \"nnz\": %zu, "
        "\"seconds\": %.3f, \"peak_rss_mib_before\": %.0f, \"peak_rss_mib_after\": %.0f, \"threads\": %zu}\n",
        n, levels0, levels1, design.n_dofs(), g->matrix().data().size(), secs, rss_before, rss_after,
        pool::worker_count());
    return 0;
}

// out = rhs / d, elementwise.
class DiagonalSolver final : public morvell::LocalSolver {
public:
    // Takes the inverse diagonal ready-made, so solve_local only multiplies.
    explicit DiagonalSolver(std::vector<double> inv_diag) : inv_diag_(std::move(inv_diag)) {}
    // The local size and the scratch requirement are both the length of inv_diag_.
    std::size_t n_local() const override { return inv_diag_.size(); }
    std::size_t scratch_size() const override { return inv_diag_.size(); }
    // The bool argument is ignored and the call always succeeds. Only the first n_local() entries
    // of rhs and out are touched, so both must be at least that long.
    std::expected<void, morvell::LocalSolveError> solve_local(std::span<double> rhs, std::span<double> out,
                                                              bool) const override {
        // A zero in the original diagonal gives an infinite inverse here, which propagates into
        // out.
        for (std::size_t j = 0; j < inv_diag_.size(); ++j) out[j] = rhs[j] * inv_diag_[j];
        return {};
    }

private:
    std::vector<double> inv_diag_;
};

// Times reps calls of f and returns the sorted sample at index reps/2: index 7 for the 15
// repetitions used below. reps must be positive.
template <class F>
double median_seconds(int reps, F&& f) {
    std::vector<double> t;
    for (int k = 0; k < reps; ++k) {
        const auto t0 = Clock::now();
        f();
        t.push_back(seconds_since(t0));
    }
    std::sort(t.begin(), t.end());
    return t[t.size() / 2];
}

std::vector<std::vector<std::uint32_t>> panel_codes(std::size_t n) {
    // Workers stay 10 years; firms come in clusters of 10 and a worker only
    // ever moves inside its cluster.
    const std::size_t years = 10;
    // Integer division drops any remainder, so the design has workers·10 rows. For example, n =
    // 1,000,005 gives 100,000 workers and 1,000,000 rows; bench_additive therefore takes its row
    // count from the columns.
    const std::size_t workers = n / years;
    // One firm per 20 workers, with at least 10 firms. For example, 100,000 workers give 5,000
    // firms in 500 clusters of 10.
    const std::size_t firms = std::max<std::size_t>(workers / 20, 10);
    const std::size_t cluster = 10;
    std::mt19937_64 rng(2);
    std::vector<std::vector<std::uint32_t>> cols(3, std::vector<std::uint32_t>(workers * years));
    for (std::size_t w = 0; w < workers; ++w) {
        // Clusters are numbered in [0, firms/10). When firms is not a multiple of 10 the leftover
        // firm codes are never used; for example, 15 firms give one cluster and only codes 0–9.
        const std::size_t c = rng() % (firms / cluster);
        std::size_t firm = c * cluster + rng() % cluster;
        for (std::size_t t = 0; t < years; ++t) {
            // Each year there is a one-in-ten chance of redrawing the firm uniformly inside the
            // same cluster, and the redraw may land on the current firm.
            if (rng() % 10 == 0) firm = c * cluster + rng() % cluster;
            const std::size_t i = w * years + t;
            // Worker code w, its firm for the year, and year t in 0..9. Rows are stored
            // worker-major.
            cols[0][i] = static_cast<std::uint32_t>(w);
            cols[1][i] = static_cast<std::uint32_t>(firm);
            cols[2][i] = static_cast<std::uint32_t>(t);
        }
    }
    return cols;
}

std::vector<std::vector<std::uint32_t>> uniform_codes(std::size_t n) {
    std::mt19937_64 rng(3);
    const std::uint32_t levels[3] = {100'000, 100'000, 1'000};
    std::vector<std::vector<std::uint32_t>> cols(3, std::vector<std::uint32_t>(n));
    // Codes are drawn row by row, with the three factors interleaved on one generator.
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t f = 0; f < 3; ++f) cols[f][i] = static_cast<std::uint32_t>(rng() % levels[f]);
    return cols;
}

int bench_additive(std::size_t n, const std::string& kind) {
    // Any kind other than "uniform" yields the panel design.
    std::vector<std::vector<std::uint32_t>> cols = kind == "uniform" ? uniform_codes(n) : panel_codes(n);
    std::mt19937_64 rng(4);
    const std::size_t n_obs = cols[0].size();
    Design design(vexal::FactorMajorStore::create(std::move(cols), std::nullopt, n_obs).value());
    const std::size_t n_dofs = design.n_dofs();

    // Subdomains of every pair with their partition weights.
    const auto active = vexal::cross_tab::find_all_active_levels(design);
    vexal::factor_pairs::DomainList domains;
    for (auto pair : vexal::factor_pairs_of(3)) {
        auto list = vexal::factor_pairs::build_pair_subdomains(pair, design, active).value();
        for (auto& d : list) domains.push_back(std::move(d));
    }
    // Weights are computed over the complete list of all three pairs' subdomains before the cores
    // are moved out below.
    vexal::factor_pairs::compute_partition_weights(domains, n_dofs);
    using Entry = morvell::SubdomainEntry<DiagonalSolver>;
    auto entries = std::make_shared<std::vector<Entry>>();
    std::size_t scratch_max = 0;
    // For each subdomain, the inverse diagonal is laid out with the q-factor's entries first, then
    // the r-factor's, matching the order of the cross-tab's two diagonal arrays.
    for (auto& [sub, ct] : domains) {
        std::vector<double> inv;
        for (double d : ct.diag_q) inv.push_back(1.0 / d);
        for (double d : ct.diag_r) inv.push_back(1.0 / d);
        // The largest local size becomes the executor's per-subdomain scratch bound.
        scratch_max = std::max(scratch_max, inv.size());
        entries->push_back(Entry::create(std::move(sub.core), DiagonalSolver(std::move(inv))).value());
    }
    // The cores were moved into the entries; clearing drops the cross-tabs and the moved-from
    // shells before timing.
    domains.clear();
    morvell::AdditiveExecutor<DiagonalSolver> executor(std::move(entries), std::make_shared<morvell::BufferPool>(),
                                                       n_dofs, scratch_max);

    std::vector<double> v(n_obs), x(n_dofs), y(n_dofs);
    // Entries take values in [0, 0.999] in steps of 0.001 from their own seed.
    for (auto& e : v) e = static_cast<double>(rng() % 1000) / 1000.0;
    // One untimed pass fills x with D'·v, which becomes the input of every executor application.
    design.rmatvec_wdt(v, x);
    const int reps = 15;
    const double rmatvec = median_seconds(reps, [&] { design.rmatvec_wdt(v, x); });
    double strategy_seconds[2];
    // false is reported as atomic scatter and true as parallel reduction; the fourth argument
    // stays false in both runs.
    for (bool pr : {false, true}) {
        executor.try_apply(x, y, pr, false).value();  // warm the buffer pool
        // Every call writes y from the same x, so each timed repetition does identical work.
        strategy_seconds[pr ? 1 : 0] = median_seconds(reps, [&] { executor.try_apply(x, y, pr, false).value(); });
    }
    std::printf(
        "{\"bench\": \"additive_apply\", \"design\": \"%s\", \"n_obs\": %zu, \"n_dofs\": %zu, \"subdomains\": %zu, \"scratch_max\": %zu, "
        "\"rmatvec_wdt_seconds\": %.5f, \"atomic_scatter_seconds\": %.5f, \"parallel_reduction_seconds\": %.5f, "
        "\"atomic_scatter_ratio\": %.2f, \"parallel_reduction_ratio\": %.2f, \"threads\": %zu}\n",
        kind.c_str(), n_obs, n_dofs, executor.entries().size(), scratch_max, rmatvec, strategy_seconds[0], strategy_seconds[1],
        strategy_seconds[0] / rmatvec, strategy_seconds[1] / rmatvec, pool::worker_count());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Selects the mode; anything other than gramian or additive prints usage and exits with status
    // 2.
    const std::string what = argc > 1 ? argv[1] : "";
    if (what == "gramian")
        return bench_gramian(arg(argc, argv, 2, 10'000'000), static_cast<std::uint32_t>(arg(argc, argv, 3, 1'000'000)),
                             static_cast<std::uint32_t>(arg(argc, argv, 4, 10'000)));
    // The design kind is argv[3] if given, otherwise panel.
    if (what == "additive") return bench_additive(arg(argc, argv, 2, 1'000'000), argc > 3 ? argv[3] : "panel");
    std::fprintf(stderr, "usage: %s gramian [n_obs levels0 levels1] | additive [n_obs [panel|uniform]]\n", argv[0]);
    return 2;
}
