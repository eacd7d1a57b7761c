// Peak memory of the default build, phase by phase.
//
//   bench_build_memory --categories C.npy --y Y.npy [--weights W.npy] [--whole]
//
// Runs the additive road of the default configuration (sampled Schur
// complement, split 2 factorisation, dense threshold 24) on the driver's
// data, one phase after another, and prints per phase the resident set after
// it (rss) and the peak within it (peak), both in MiB, with what the phase
// holds. The peak of a phase is the kernel's high-water mark, reset before
// the phase (Linux: /proc/self/clear_refs), so short spikes count too.
//
// The phases:
//   input        the driver's copies of categories and y
//   design       the store and the weighted design
//   cross-tabs   factor pairs, active levels, every pair's cross-tabulation
//                split into subdomains, partition weights
//   then, for each subdomain on the sparse road, the steps of its reduced
//   factor one at a time: elimination plan, sampled Schur edges, their CSR
//   form (the edges then go), its elimination graph (built on the side, for
//   its size), and the factorisation as a whole, which takes the CSR over;
//   local solvers  every subdomain's local solver, built as the Solver does
//   preconditioner the additive preconditioner around them
//
// With --whole it instead builds the Solver in one call, as bench_driver
// does, and samples the resident set every millisecond: the peak, when it
// came and the largest values of the run.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "default_config.hpp"
#include "npy.hpp"
#include "pool/pool.hpp"
#include "tanrel/csr.hpp"
#include "tanrel/decomposition.hpp"
#include "tanrel/graph.hpp"
#include "vexal/config.hpp"
#include "vexal/design.hpp"
#include "vexal/domain/cross_tab.hpp"
#include "vexal/domain/factor_pairs.hpp"
#include "vexal/operator/local_solver/reduced_factor.hpp"
#include "vexal/operator/local_solver/schur_complement.hpp"
#include "vexal/operator/preconditioner.hpp"
#include "vexal/operator/subdomain_solvers.hpp"
#include "vexal/solver.hpp"

namespace {

// ---------------------------------------------------------------------------
// Resident set

double status_mib(const char* key) {
    std::ifstream f("/proc/self/status");
    std::string line;
    const std::size_t len = std::strlen(key);
    while (std::getline(f, line))
        if (line.compare(0, len, key) == 0) return std::stod(line.substr(len + 1)) / 1024.0;
    return -1.0;
}
double rss_mib() { return status_mib("VmRSS"); }
double hwm_mib() { return status_mib("VmHWM"); }

// Sets the high-water mark back to the current resident set.
bool reset_peak() {
    std::ofstream f("/proc/self/clear_refs");
    f << "5";
    f.flush();
    return static_cast<bool>(f);
}

double mib(std::size_t bytes) { return static_cast<double>(bytes) / (1024.0 * 1024.0); }

template <class V>
std::size_t bytes_of(const V& v) {
    return v.size() * sizeof(typename V::value_type);
}
template <class V>
std::size_t capacity_bytes_of(const V& v) {
    return v.capacity() * sizeof(typename V::value_type);
}

std::size_t bytes_of(const vexal::CsrBlock& b) { return bytes_of(b.indptr) + bytes_of(b.indices) + bytes_of(b.data); }
std::size_t bytes_of(const vexal::CrossTab& t) {
    return bytes_of(t.block) + bytes_of(t.block_t) + bytes_of(t.diag_q) + bytes_of(t.diag_r);
}

// One line per phase: resident set after, peak within, what it holds.
class Phases {
public:
    Phases() { reset_ok_ = reset_peak(); }
    void begin() { reset_peak(); }
    void end(const std::string& name, const std::string& note) {
        const double peak = hwm_mib(), rss = rss_mib();
        overall_ = std::max(overall_, peak);
        std::printf("%-26s rss %8.1f  peak %8.1f  %s\n", name.c_str(), rss, peak, note.c_str());
        std::fflush(stdout);
    }
    double overall() const { return overall_; }
    bool reset_ok() const { return reset_ok_; }

private:
    double overall_ = 0.0;
    bool reset_ok_ = false;
};

std::string fmt(const char* f, auto... args) {
    char buf[512];
    std::snprintf(buf, sizeof buf, f, args...);
    return buf;
}

// ---------------------------------------------------------------------------
// Input, as bench_driver reads it

struct Input {
    std::vector<std::uint32_t> codes;
    std::vector<double> y;
    std::optional<std::vector<double>> weights;
    vexal::CategoriesView view;
};

template <class T>
std::vector<T> elements(const npy::Array& a) {
    std::vector<T> v(a.count());
    if (!v.empty()) std::memcpy(v.data(), a.data.data(), v.size() * sizeof(T));
    return v;
}

Input read_input(const std::string& categories, const std::string& y, const std::string& weights) {
    Input in;
    std::size_t n_obs = 0, n_factors = 0;
    bool fortran = false;
    {
        const npy::Array cat = npy::read(categories);
        if (cat.descr != "<u4" || cat.shape.size() != 2) throw std::runtime_error(categories + ": need a 2-d <u4 array");
        n_obs = cat.shape[0];
        n_factors = cat.shape[1];
        fortran = cat.fortran_order;
        in.codes = elements<std::uint32_t>(cat);
    }
    {
        const npy::Array ya = npy::read(y);
        if (ya.descr != "<f8" || ya.shape.size() != 1 || ya.shape[0] != n_obs)
            throw std::runtime_error(y + ": need a <f8 vector of n_obs entries");
        in.y = elements<double>(ya);
    }
    if (!weights.empty()) {
        const npy::Array wa = npy::read(weights);
        if (wa.descr != "<f8" || wa.shape.size() != 1) throw std::runtime_error(weights + ": need a <f8 vector");
        in.weights = elements<double>(wa);
    }
    in.view.data = in.codes.data();
    in.view.n_obs = n_obs;
    in.view.n_factors = n_factors;
    in.view.obs_stride = fortran ? 1 : static_cast<std::ptrdiff_t>(n_factors);
    in.view.factor_stride = fortran ? static_cast<std::ptrdiff_t>(n_obs) : 1;
    return in;
}

std::optional<std::span<const double>> weight_span(const Input& in) {
    if (!in.weights) return std::nullopt;
    return std::span<const double>(*in.weights);
}

// ---------------------------------------------------------------------------
// The sparse road of one subdomain, step by step

void sparse_road_steps(Phases& ph, std::size_t index, const vexal::CrossTab& cross_tab,
                       const vexal::LocalSolverConfig& local) {
    const std::string tag = fmt("  [%zu] ", index);

    ph.begin();
    auto elim = vexal::Elimination::create(cross_tab);
    if (!elim) throw std::runtime_error(elim.error().message());
    const std::size_t n = elim->n_keep;
    ph.end(tag + "elimination", fmt("keep %zu, eliminate %zu", n, elim->n_elim));

    ph.begin();
    vexal::SchurEdgeList edges = vexal::sampled_schur_edges(*elim, *local.approx_schur);
    ph.end(tag + "sampled edges", fmt("%zu edges, %.1f MiB (capacity %.1f)", edges.size(), mib(bytes_of(edges)),
                                      mib(capacity_bytes_of(edges))));

    ph.begin();
    vexal::SchurResult schur = vexal::schur_csr_from_edges(edges, n);
    edges = {};
    edges.shrink_to_fit();
    const std::size_t csr_bytes = bytes_of(schur.row_ptrs) + bytes_of(schur.col_indices) + bytes_of(schur.values);
    ph.end(tag + "Schur CSR (edges freed)", fmt("nnz %zu, %.1f MiB", schur.col_indices.size(), mib(csr_bytes)));

    // The matrix as the factorisation takes it over; its graph is built
    // here once on the side, to show its size next to the matrix.
    tanrel::OwnedCsr owned{std::move(schur.row_ptrs), std::move(schur.col_indices), std::move(schur.values),
                           static_cast<std::uint32_t>(n)};
    {
        ph.begin();
        auto graph = tanrel::build_graph<tanrel::MultiEdge>(owned);
        if (!graph) throw std::runtime_error("graph failed");
        std::size_t records = 0;
        for (const auto& l : graph->graph.adjacency) records += l.size();
        ph.end(tag + "graph (on the side)", fmt("%zu vertices, %zu records of %zu bytes (%.1f MiB)", graph->n_total,
                                               records, sizeof(tanrel::MultiEdge),
                                               mib(records * sizeof(tanrel::MultiEdge))));
    }

    ph.begin();
    const double before = rss_mib();
    auto factored = tanrel::factorize(std::move(owned), local.tanrel);
    if (!factored) throw std::runtime_error(factored.error().message());
    const tanrel::EliminationSequence& seq = factored->sequence;
    const std::size_t seq_size = bytes_of(seq.elim_order) + bytes_of(seq.col_ptr) + bytes_of(seq.row_idx) +
                                 bytes_of(seq.vals) + bytes_of(seq.inv_diag);
    const std::size_t seq_cap = capacity_bytes_of(seq.elim_order) + capacity_bytes_of(seq.col_ptr) +
                                capacity_bytes_of(seq.row_idx) + capacity_bytes_of(seq.vals) +
                                capacity_bytes_of(seq.inv_diag);
    ph.end(tag + "factorize (whole call)",
           fmt("started at rss %.1f; sequence %zu entries, %.1f MiB (capacity %.1f)", before, seq.row_idx.size(),
               mib(seq_size), mib(seq_cap)));
}

// ---------------------------------------------------------------------------

int run_phases(const Input& in) {
    using namespace vexal;
    Phases ph;
    if (!ph.reset_ok()) std::printf("note: the peak cannot be reset here; peaks are since the start\n");
    std::printf("%-26s %12s %14s  (MiB)\n", "phase", "", "");
    ph.end("input", fmt("codes %.1f MiB, y %.1f MiB", mib(bytes_of(in.codes)), mib(bytes_of(in.y))));

    ph.begin();
    auto store = ArrayStore::create(in.view, weight_span(in));
    if (!store) throw std::runtime_error(store.error().message());
    WeightedDesign<ArrayStore> design(std::move(*store));
    ph.end("design", fmt("%zu dofs", design.n_dofs()));

    ph.begin();
    auto pairs = factor_pairs_of(design.factors().size());
    auto active = cross_tab::find_all_active_levels(design);
    std::vector<std::optional<std::expected<factor_pairs::DomainList, VexalError>>> per_pair(pairs.size());
    pool::parallel_for(pairs.size(), [&](std::size_t b, std::size_t e) {
        for (std::size_t k = b; k < e; ++k)
            per_pair[k].emplace(factor_pairs::build_pair_subdomains(pairs[k], design, active));
    });
    factor_pairs::DomainList domains;
    for (auto& r : per_pair) {
        if (!*r) throw std::runtime_error(r->error().message());
        for (auto& d : **r) domains.push_back(std::move(d));
    }
    per_pair = {};
    factor_pairs::compute_partition_weights(domains, design.n_dofs());
    active = {};
    std::size_t tab_bytes = 0;
    for (const auto& d : domains) tab_bytes += bytes_of(d.second);
    ph.end("cross-tabs", fmt("%zu subdomains, cross-tabs %.1f MiB", domains.size(), mib(tab_bytes)));

    const LocalSolverConfig local = bench::default_local();
    for (std::size_t i = 0; i < domains.size(); ++i) {
        const CrossTab& t = domains[i].second;
        if (std::min(t.block.nrows, t.block.ncols) <= local.dense_threshold) continue;
        std::printf("subdomain %zu: %zu x %zu, %zu cells\n", i, t.block.nrows, t.block.ncols, t.block.indices.size());
        sparse_road_steps(ph, i, t, local);
    }

    ph.begin();
    auto entries = build_entries_from_pairs(std::move(domains), local);
    if (!entries) throw std::runtime_error(entries.error().message());
    std::size_t scratch_max = 0;
    for (const FeEntry& e : *entries) scratch_max = std::max(scratch_max, e.solver().scratch_size());
    ph.end("local solvers", fmt("%zu entries", entries->size()));

    ph.begin();
    auto pre = FePreconditioner::additive(std::make_shared<const std::vector<FeEntry>>(std::move(*entries)),
                                          design.n_dofs(), scratch_max, ReductionStrategy::Auto);
    ph.end("preconditioner", "");
    std::printf("largest phase peak %.1f MiB\n", ph.overall());
    return 0;
}

int run_whole(const Input& in) {
    using namespace vexal;
    SolverParams params;
    const auto pc = PreconditionerConfig::additive(bench::default_local(), ReductionStrategy::Auto);

    // The sampler: the resident set every millisecond, from the build's start.
    std::atomic<bool> done{false};
    std::vector<std::pair<double, double>> samples;  // (seconds, MiB)
    const auto t0 = std::chrono::steady_clock::now();
    std::thread sampler([&] {
        while (!done.load()) {
            const double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            samples.emplace_back(t, rss_mib());
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    reset_peak();
    const double start = rss_mib();
    auto solver = Solver<ArrayStore>::create(in.view, weight_span(in), params, pc);
    const double build_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double after = rss_mib();
    done = true;
    sampler.join();
    if (!solver) throw std::runtime_error(solver.error().message());

    auto top = std::max_element(samples.begin(), samples.end(),
                                [](const auto& a, const auto& b) { return a.second < b.second; });
    std::printf("build %.3f s; rss at start %.1f MiB, after %.1f MiB; peak %.1f MiB (sampled %.1f at %.3f s)\n",
                build_seconds, start, after, hwm_mib(), top == samples.end() ? 0.0 : top->second,
                top == samples.end() ? 0.0 : top->first);
    // A coarse timeline: the largest sample in each tenth of the build.
    for (int k = 0; k < 10; ++k) {
        double m = 0.0;
        for (const auto& [t, r] : samples)
            if (t >= build_seconds * k / 10 && t < build_seconds * (k + 1) / 10) m = std::max(m, r);
        std::printf("  %5.2f-%5.2f s  %8.1f MiB\n", build_seconds * k / 10, build_seconds * (k + 1) / 10, m);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::string categories, y, weights;
    bool whole = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--whole") {
            whole = true;
        } else if (i + 1 < argc && a == "--categories") {
            categories = argv[++i];
        } else if (i + 1 < argc && a == "--y") {
            y = argv[++i];
        } else if (i + 1 < argc && a == "--weights") {
            weights = argv[++i];
        } else {
            std::fprintf(stderr, "usage: bench_build_memory --categories C.npy --y Y.npy [--weights W.npy] [--whole]\n");
            return 2;
        }
    }
    if (categories.empty() || y.empty()) {
        std::fprintf(stderr, "usage: bench_build_memory --categories C.npy --y Y.npy [--weights W.npy] [--whole]\n");
        return 2;
    }
    try {
        const Input in = read_input(categories, y, weights);
        return whole ? run_whole(in) : run_phases(in);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "error: %s\n", e.what());
        return 1;
    }
}
