// Wall-clock timeline of a solver build's phases on a problem read from .npy
// files, with the default local-solver configuration of the driver.
//
//   bench_build_timeline --categories C.npy [--weights W.npy] [--road additive|pairblock] [--reps 5]
//
// Phases, in the order the road runs them (each timed from the caller):
//   active      active levels of every factor
//   pairs       every pair's cross-tabulation, components and subdomains
//               (the road's per-pair step, all pairs in parallel)
//   weights     concatenation in pair order and partition weights
//   entries     every subdomain's local solver, on the pair-block road
//               beside the explicit Gramian from the pair blocks
// and, outside the timeline, what bounds it:
//   pair_k      each pair alone: cross-tabulation, components, extraction
//   largest     the largest subdomain's local solver alone
// Prints one JSON line per repetition and one with the min and median.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "default_config.hpp"
#include "npy.hpp"
#include "pool/pool.hpp"
#include "vexal/config.hpp"
#include "vexal/design.hpp"
#include "vexal/domain/cross_tab.hpp"
#include "vexal/domain/factor_pairs.hpp"
#include "vexal/observation.hpp"
#include "vexal/operator/gramian.hpp"
#include "vexal/operator/local_solver/reduced_factor.hpp"
#include "vexal/operator/subdomain_solvers.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using vexal::FactorMajorStore;
using vexal::WeightedDesign;
using vexal::factor_pairs::DomainList;

// Wall-clock seconds since t0, read from the monotonic steady clock, so a change of the system
// time does not disturb the figures.
double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Unwraps a library result: on failure it prints what failed with the error's message and ends the
// process with status 1; on success it moves the value out of the expected.
template <class T>
T ok(std::expected<T, vexal::VexalError> r, const char* what) {
    if (!r) {
        std::fprintf(stderr, "%s failed: %s\n", what, r.error().message().c_str());
        std::exit(1);
    }
    return std::move(*r);
}

using Phases = std::vector<std::pair<std::string, double>>;

// One build of the road, phase by phase.
Phases timeline(const WeightedDesign<FactorMajorStore>& design, bool pair_block) {
    Phases t;
    const auto local = bench::default_local();
    const auto t0 = Clock::now();
    // Each mark records the time since the previous mark, not since t0. last starts at t0 and the
    // lambda is mutable so it can move last forward, so the phases are consecutive slices of one
    // run.
    auto mark = [&, last = t0](const char* name) mutable {
        const auto now = Clock::now();
        t.emplace_back(name, std::chrono::duration<double>(now - last).count());
        last = now;
    };

    const auto pairs = vexal::factor_pairs_of(design.factors().size());
    // Computed once and then only read by every pair task below.
    auto active = vexal::cross_tab::find_all_active_levels(design);
    mark("active");

    // One slot per pair index, so each worker writes only its own slots and needs no lock, and the
    // concatenation below keeps pair order whatever the scheduling.
    std::vector<DomainList> lists(pairs.size());
    // Filled only on the pair-block road; on the additive road every slot stays empty.
    std::vector<std::optional<vexal::PairBlockData>> blocks(pairs.size());
    pool::parallel_for(pairs.size(), [&](std::size_t b, std::size_t e) {
        for (std::size_t k = b; k < e; ++k) {
            if (pair_block) {
                // On the pair-block road one call yields both the pair's subdomains (first) and
                // its block data (second).
                auto built = ok(vexal::factor_pairs::build_pair_blocks(pairs[k], design, active), "pair blocks");
                lists[k] = std::move(built.first);
                blocks[k] = std::move(built.second);
            } else {
                lists[k] = ok(vexal::factor_pairs::build_pair_subdomains(pairs[k], design, active), "pair");
            }
        }
    });
    mark("pairs");

    // The total is counted first so that the reserve lets the moves below run without
    // reallocation.
    std::size_t total = 0;
    for (const auto& l : lists) total += l.size();
    DomainList domains;
    domains.reserve(total);
    for (auto& l : lists)
        for (auto& d : l) domains.push_back(std::move(d));
    lists.clear();
    vexal::factor_pairs::compute_partition_weights(domains, design.n_dofs());
    // Freeing the active levels falls inside the "weights" slice, so its cost is timed there.
    active = {};
    mark("weights");

    // As the roads do: on the pair-block road the Gramian beside the entries.
    std::vector<vexal::PairBlockData> present;
    // On the additive road no block is present, so present stays empty and the Gramian task below
    // does nothing.
    for (auto& b : blocks)
        if (b) present.push_back(std::move(*b));
    std::size_t n_entries = 0;
    // The Gramian and the local solvers are built side by side. The Gramian itself is discarded
    // once built, since only its time matters here, and the entries task consumes domains by move.
    pool::join(
        [&] {
            if (pair_block)
                ok(vexal::Gramian::from_pair_blocks(present, design.factors().size(), design.n_dofs()), "gramian");
        },
        [&] { n_entries = ok(vexal::build_entries_from_pairs(std::move(domains), local), "entries").size(); });
    mark(pair_block ? "gramian_and_entries" : "entries");
    // Measured from t0 on its own, so it also covers the time between the marks.
    t.emplace_back("total", seconds_since(t0));
    // A count rather than seconds, but it travels in the same list, so summarise gives it a min
    // and a median like any phase.
    t.emplace_back("n_subdomains", static_cast<double>(n_entries));
    return t;
}

// Each pair alone, step by step, and the largest subdomain's local solver.
Phases bounds(const WeightedDesign<FactorMajorStore>& design) {
    // Unlike timeline, the pairs run one after another here, so each figure is a single pair's
    // cost with no other pair competing.
    Phases t;
    const auto local = bench::default_local();
    const auto pairs = vexal::factor_pairs_of(design.factors().size());
    const auto active = vexal::cross_tab::find_all_active_levels(design);
    // Holds the subdomain with the most rows plus columns across all pairs; a later one replaces
    // it only when strictly larger, so the first of equal sizes is kept.
    std::optional<vexal::CrossTab> largest;
    for (std::size_t k = 0; k < pairs.size(); ++k) {
        // The two factor indices are joined with no separator, so pair (0, 2) gives names such as
        // "pair02_crosstab".
        const std::string p = "pair" + std::to_string(pairs[k].first) + std::to_string(pairs[k].second) + "_";
        auto t0 = Clock::now();
        // The call can succeed with nothing to return; the crosstab time is recorded even then.
        auto built = ok(vexal::CrossTab::build_for_pair_with_active(design, pairs[k].first, pairs[k].second, active),
                        "cross-tab");
        t.emplace_back(p + "crosstab", seconds_since(t0));
        // A pair without a cross-tabulation records only its crosstab time and has no components
        // or split entries.
        if (!built) continue;
        auto& [ct, l2g] = *built;
        t0 = Clock::now();
        // Counted and timed here only; the subdomains below come from split_into_subdomains.
        const auto comps = ct.bipartite_connected_components();
        t.emplace_back(p + "components", seconds_since(t0));
        t0 = Clock::now();
        // Read before ct is moved into the split.
        const std::size_t n_q = ct.block.nrows;
        DomainList list = vexal::factor_pairs::split_into_subdomains(std::move(ct), l2g, n_q, pairs[k].first,
                                                                      pairs[k].second);
        t.emplace_back(p + "split", seconds_since(t0));
        t.emplace_back(p + "n_components", static_cast<double>(comps.size()));
        for (auto& [sub, c] : list)
            if (!largest || c.block.nrows + c.block.ncols > largest->block.nrows + largest->block.ncols)
                largest = std::move(c);
    }
    // When no pair produced a subdomain there is no largest_entry figure.
    if (largest) {
        const auto t0 = Clock::now();
        // The factor is built only so that its construction can be timed.
        auto f = ok(vexal::build_reduced_schur_factor(*largest, local), "largest");
        t.emplace_back("largest_entry", seconds_since(t0));
    }
    return t;
}

// Prints one JSON object on one line: kind, the pool's worker count, then each name and value in
// recorded order with four decimals.
void print(const char* kind, const Phases& p) {
    std::printf("{\"kind\": \"%s\", \"workers\": %zu", kind, pool::worker_count());
    for (const auto& [name, v] : p) std::printf(", \"%s\": %.4f", name.c_str(), v);
    std::printf("}\n");
}

// Names keep the order of their first appearance across the runs. A name missing from some runs
// gets fewer values, so its min and median come from the runs that had it.
void summarise(const char* kind, const std::vector<Phases>& runs) {
    std::vector<std::string> names;
    std::map<std::string, std::vector<double>> values;
    for (const auto& r : runs)
        for (const auto& [name, v] : r) {
            if (!values.contains(name)) names.push_back(name);
            values[name].push_back(v);
        }
    Phases mins, medians;
    for (const auto& name : names) {
        // A copy, so sorting does not disturb the map.
        auto v = values[name];
        std::sort(v.begin(), v.end());
        mins.emplace_back(name, v.front());
        // For an even count this takes the upper middle value: of four sorted values it takes the
        // third.
        medians.emplace_back(name, v[v.size() / 2]);
    }
    print((std::string(kind) + "_min").c_str(), mins);
    print((std::string(kind) + "_median").c_str(), medians);
}

// Copies the array's raw bytes into a vector of count() elements of T, so the caller must have
// checked that the dtype matches T.
template <class T>
std::vector<T> elements(const npy::Array& a) {
    std::vector<T> v(a.count());
    if (!v.empty()) std::memcpy(v.data(), a.data.data(), v.size() * sizeof(T));
    return v;
}

}  // namespace

int main(int argc, char** argv) {
    std::string categories, weights_path, road = "additive";
    int reps = 5;
    // Options come as key and value pairs; a lone trailing argument is ignored.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string key = argv[i];
        if (key == "--categories") categories = argv[i + 1];
        else if (key == "--weights") weights_path = argv[i + 1];
        else if (key == "--road") road = argv[i + 1];
        else if (key == "--reps") reps = std::atoi(argv[i + 1]);
        else {
            std::fprintf(stderr, "unknown option %s\n", argv[i]);
            return 2;
        }
    }
    if (categories.empty()) {
        std::fprintf(stderr, "usage: bench_build_timeline --categories C.npy [--weights W.npy] "
                             "[--road additive|pairblock] [--reps 5]\n");
        return 2;
    }
    try {
        const npy::Array cat = npy::read(categories);
        if (cat.descr != "<u4" || cat.shape.size() != 2) throw std::runtime_error("categories: 2-d <u4 expected");
        const std::size_t n_obs = cat.shape[0], n_factors = cat.shape[1];
        const auto codes = elements<std::uint32_t>(cat);
        // Transposes the codes into one vector per factor. Take 3 factors in C order: observation
        // 2's factor 1 sits at 2·3 + 1 = 7, and in Fortran order at 1·n_obs + 2.
        std::vector<std::vector<std::uint32_t>> columns(n_factors, std::vector<std::uint32_t>(n_obs));
        for (std::size_t f = 0; f < n_factors; ++f)
            for (std::size_t i = 0; i < n_obs; ++i)
                columns[f][i] = cat.fortran_order ? codes[f * n_obs + i] : codes[i * n_factors + f];
        std::optional<std::vector<double>> weights;
        // The weights are copied as doubles without the dtype check applied to the categories.
        if (!weights_path.empty()) weights = elements<double>(npy::read(weights_path));
        auto store = FactorMajorStore::create(std::move(columns), std::move(weights), n_obs);
        if (!store) throw std::runtime_error(store.error().message());
        // Built once and shared read-only by every repetition, so the store's construction is not
        // part of the timeline.
        const WeightedDesign<FactorMajorStore> design(std::move(store).value());

        // Any road name other than "pairblock" runs the additive road.
        const bool pair_block = road == "pairblock";
        std::vector<Phases> runs, bound_runs;
        for (int k = 0; k < reps; ++k) {
            runs.push_back(timeline(design, pair_block));
            print("timeline", runs.back());
        }
        // The bounds run half as often as the timeline and at least once: with 5 reps they run
        // twice.
        for (int k = 0; k < std::max(1, reps / 2); ++k) bound_runs.push_back(bounds(design));
        summarise("timeline", runs);
        summarise("bounds", bound_runs);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}
