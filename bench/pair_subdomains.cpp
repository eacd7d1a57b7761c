// Cost of building every factor pair's subdomains (active levels,
// cross-tabulations, components, partition weights) relative to one pass of
// D'W·v over the same design, and the build's peak memory.
//
// Usage: bench_pair_subdomains [n_obs] [levels_0 levels_1 ...] [--unweighted]
// Defaults: 1,000,000 observations, factors of 100,000 / 5,000 / 20 levels,
// uniform random codes, random weights in [0.5, 1.5). Prints one JSON line.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "pool/pool.hpp"
#include "vexal/design.hpp"
#include "vexal/domain/factor_pairs.hpp"
#include "vexal/observation.hpp"
#include "vexal/domain/cross_tab.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using vexal::FactorMajorStore;
using vexal::WeightedDesign;

// Times building every factor pair's subdomains against one D'W·v pass on a synthetic design, and
// measures how much peak memory the first build adds. main draws random codes and optional
// weights, wraps them in a WeightedDesign, and runs build_all once only for the memory and
// subdomain-count figures. It then runs seven more builds, each followed by one rmatvec_wdt, and
// prints the medians. build_all timestamps three stages in order: active levels, per-pair builds
// plus concatenation, and partition weights, which need the finished list.
double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// ru_maxrss is the process's resident high-water mark, in KiB on Linux. It never decreases, so a
// later reading minus an earlier one is only the growth above the earlier peak.
long max_rss_kib() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_maxrss;
}

// The vector is taken by value, so sorting leaves the caller's samples untouched. It returns the
// element at size/2: for seven samples that is index 3, the true median; for an even count it is
// the upper middle value. The vector must not be empty.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Seconds per stage of one build_all. total is measured from the first stage's start, so it also
// covers the gaps between stages.
struct BuildTimes {
    double active = 0, pairs = 0, weights = 0, total = 0;
    std::size_t n_subdomains = 0;
};

// The additive road's subdomain build: active levels, every pair in parallel,
// concatenation in pair order, partition weights.
BuildTimes build_all(const WeightedDesign<FactorMajorStore>& design) {
    BuildTimes t;
    const auto t0 = Clock::now();
    // Computed once and passed to every pair build below.
    const auto active = vexal::cross_tab::find_all_active_levels(design);
    t.active = seconds_since(t0);

    const auto t1 = Clock::now();
    const std::size_t nf = design.factors().size();
    // Every unordered pair with q < r, in lexicographic order. Three factors give (0,1), (0,2),
    // (1,2); in general there are nf·(nf−1)/2 pairs.
    std::vector<std::pair<std::size_t, std::size_t>> pairs;
    for (std::size_t q = 0; q < nf; ++q)
        for (std::size_t r = q + 1; r < nf; ++r) pairs.emplace_back(q, r);
    // One slot per pair, so each worker writes only its own slots without locking. The
    // concatenation below then keeps pair order whatever order the workers finish in.
    std::vector<vexal::factor_pairs::DomainList> per_pair(pairs.size());
    // Each call receives a half-open range [b, e) of pair indices.
    pool::parallel_for(pairs.size(), [&](std::size_t b, std::size_t e) {
        for (std::size_t p = b; p < e; ++p) {
            auto list = vexal::factor_pairs::build_pair_subdomains(pairs[p], design, active);
            // A failed pair build ends the whole process with status 1 from inside the worker.
            if (!list) {
                std::fprintf(stderr, "pair build failed: %s\n", list.error().message().c_str());
                std::exit(1);
            }
            per_pair[p] = std::move(*list);
        }
    });
    // Summing the sizes first lets `all` reserve once, so moving the entries in never reallocates.
    std::size_t total = 0;
    for (const auto& l : per_pair) total += l.size();
    vexal::factor_pairs::DomainList all;
    all.reserve(total);
    for (auto& l : per_pair)
        for (auto& e : l) all.push_back(std::move(e));
    // This stage's time includes the concatenation as well as the parallel builds.
    t.pairs = seconds_since(t1);

    const auto t2 = Clock::now();
    // Runs once over the concatenated list of all pairs' subdomains together, given the design's
    // degree-of-freedom count.
    vexal::factor_pairs::compute_partition_weights(all, design.n_dofs());
    t.weights = seconds_since(t2);
    t.total = seconds_since(t0);
    t.n_subdomains = all.size();
    return t;
}

}  // namespace

int main(int argc, char** argv) {
    std::size_t n_obs = 1'000'000;
    std::vector<std::uint32_t> levels;
    bool weighted = true;
    std::vector<std::string> positional;
    // --unweighted may appear anywhere. Every other argument is positional: first the observation
    // count, then one level count per factor.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--unweighted") == 0)
            weighted = false;
        else
            positional.emplace_back(argv[i]);
    }
    // std::stoull throws on non-numeric text, and nothing here catches it.
    if (!positional.empty()) n_obs = std::stoull(positional[0]);
    for (std::size_t i = 1; i < positional.size(); ++i) levels.push_back(static_cast<std::uint32_t>(std::stoul(positional[i])));
    if (levels.empty()) levels = {100'000, 5'000, 20};

    // The fixed seed makes repeated runs with the same arguments build identical codes. The
    // weights are drawn after all code columns, from the same generator.
    std::mt19937_64 rng(12345);
    std::vector<std::vector<std::uint32_t>> columns(levels.size(), std::vector<std::uint32_t>(n_obs));
    for (std::size_t f = 0; f < levels.size(); ++f)
        for (auto& c : columns[f]) c = static_cast<std::uint32_t>(rng() % levels[f]);
    std::optional<std::vector<double>> weights;
    if (weighted) {
        std::uniform_real_distribution<double> u(0.5, 1.5);
        weights.emplace(n_obs);
        for (double& w : *weights) w = u(rng);
    }
    auto store = FactorMajorStore::create(std::move(columns), std::move(weights), n_obs);
    // A failed store creation exits with status 1 and prints nothing.
    if (!store) return 1;
    const WeightedDesign<FactorMajorStore> design(std::move(store).value());
    std::vector<double> v(n_obs, 1.0), out(design.n_dofs());

    // Peak memory of the first build, above everything allocated so far.
    const long rss_before = max_rss_kib();
    // This build is not among the timed samples. Its only outputs are the memory reading and
    // n_subdomains, so every timed repetition runs after one full build has already happened.
    const BuildTimes first = build_all(design);
    const long rss_after = max_rss_kib();

    // An odd count, so median() picks the true middle sample.
    constexpr int kReps = 7;
    std::vector<double> build_s, active_s, pairs_s, weights_s, rmatvec_s;
    for (int k = 0; k < kReps; ++k) {
        const BuildTimes t = build_all(design);
        build_s.push_back(t.total);
        active_s.push_back(t.active);
        pairs_s.push_back(t.pairs);
        weights_s.push_back(t.weights);
        const auto t0 = Clock::now();
        // One D'W·v per repetition, interleaved with the builds so both kinds of sample come from
        // the same stretch of the run.
        design.rmatvec_wdt(v, out);
        rmatvec_s.push_back(seconds_since(t0));
    }
    // build_over_rmatvec is the ratio of the two medians, not the median of per-repetition ratios.
    const double b = median(build_s), m = median(rmatvec_s);
    std::printf(
        "{\"n_obs\": %zu, \"n_factors\": %zu, \"n_dofs\": %zu, \"weighted\": %s, \"workers\": %zu, "
        "\"n_subdomains\": %zu, \"build_s\": %.6f, \"active_s\": %.6f, \"pairs_s\": %.6f, \"weights_s\": %.6f, "
        "\"rmatvec_wdt_s\": %.6f, \"build_over_rmatvec\": %.2f, \"rss_before_kib\": %ld, \"rss_peak_kib\": %ld, "
        "\"build_peak_extra_kib\": %ld}\n",
        n_obs, levels.size(), design.n_dofs(), weighted ? "true" : "false", pool::worker_count(), first.n_subdomains,
        b, median(active_s), median(pairs_s), median(weights_s), m, b / m, rss_before, rss_after,
        rss_after - rss_before);
    return 0;
}
