// Benchmark driver: reads a problem from .npy files, builds a Solver with the
// configuration given on the command line, solves, and prints one JSON line.
//
//   bench_driver --categories C.npy --y Y.npy [--weights W.npy] [options]
//
// See bench/README.md for the options and the data generator.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "npy.hpp"
#include "pool/pool.hpp"
#include "vexal/config.hpp"
#include "vexal/solver.hpp"

namespace {

// The defaults match bench::default_local: sampled Schur complement with seed 0 and split 1,
// factorisation seed 0 and split 2, dense threshold 24.
struct Options {
    std::string categories, y, weights, x_out, demeaned_out;
    std::string method = "cg";
    double tol = 1e-8;
    std::size_t maxiter = 1000;
    std::size_t restart = 30;
    std::size_t max_refinements = 2;
    std::string op = "implicit";
    std::string preconditioner = "additive";
    std::string reduction = "auto";
    std::string schur = "sampled";
    std::uint64_t schur_seed = 0;
    std::uint32_t schur_split = 1;
    std::uint64_t tanrel_seed = 0;
    // Empty after --tanrel-split none, and then no split value goes to the factorisation.
    std::optional<std::uint32_t> tanrel_split = 2;
    std::size_t dense_threshold = 24;
    // Zero solves y once; K above zero solves K columns as one batch.
    std::size_t batch = 0;
};

// Every argument error ends here with status 2, after printing the reason and the full option
// list.
[[noreturn]] void usage(const std::string& why) {
    std::fprintf(stderr,
                 "error: %s\n"
                 "usage: bench_driver --categories C.npy --y Y.npy [--weights W.npy]\n"
                 "  [--method cg|gmres] [--tol 1e-8] [--maxiter 1000] [--restart 30] [--max-refinements 2]\n"
                 "  [--operator implicit|explicit] [--preconditioner additive|multiplicative|off]\n"
                 "  [--reduction auto|atomic|parallel] [--schur sampled|exact] [--schur-seed 0]\n"
                 "  [--schur-split 1] [--tanrel-seed 0] [--tanrel-split 2|none] [--dense-threshold 24]\n"
                 "  [--batch K] [--x-out X.npy] [--demeaned-out D.npy]\n",
                 why.c_str());
    std::exit(2);
}

// A leading minus is refused because strtoull would accept it and wrap the negated value. errno
// catches values that overflow, and the end check refuses trailing text such as "12x".
std::uint64_t parse_uint(const std::string& flag, const char* s) {
    char* end = nullptr;
    errno = 0;
    if (*s == '-' || *s == '\0') usage(flag + " needs a non-negative integer");
    const unsigned long long v = std::strtoull(s, &end, 10);
    if (errno != 0 || *end != '\0') usage(flag + " needs a non-negative integer");
    return v;
}

// An unsigned 32-bit option: larger values would wrap, so they are refused.
std::uint32_t parse_u32(const std::string& flag, const char* s) {
    const std::uint64_t v = parse_uint(flag, s);
    // 4294967295 passes; 4294967296 is refused.
    if (v > std::numeric_limits<std::uint32_t>::max()) usage(flag + " must be below 2^32");
    return static_cast<std::uint32_t>(v);
}

// Accepts whatever strtod parses in full, such as 1e-10; an empty string or trailing text is
// refused.
double parse_double(const std::string& flag, const char* s) {
    char* end = nullptr;
    const double v = std::strtod(s, &end);
    if (*s == '\0' || *end != '\0') usage(flag + " needs a number");
    return v;
}

// Every option takes a value, so a flag given last with no value stops here. Duplicates are
// allowed and the last one wins.
Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (i + 1 >= argc) usage("missing value for " + a);
        const char* v = argv[++i];
        if (a == "--categories") o.categories = v;
        else if (a == "--y") o.y = v;
        else if (a == "--weights") o.weights = v;
        else if (a == "--x-out") o.x_out = v;
        else if (a == "--demeaned-out") o.demeaned_out = v;
        else if (a == "--method") o.method = v;
        else if (a == "--tol") o.tol = parse_double(a, v);
        else if (a == "--maxiter") o.maxiter = parse_uint(a, v);
        else if (a == "--restart") o.restart = parse_uint(a, v);
        else if (a == "--max-refinements") o.max_refinements = parse_uint(a, v);
        else if (a == "--operator") o.op = v;
        else if (a == "--preconditioner") o.preconditioner = v;
        else if (a == "--reduction") o.reduction = v;
        else if (a == "--schur") o.schur = v;
        else if (a == "--schur-seed") o.schur_seed = parse_uint(a, v);
        else if (a == "--schur-split") o.schur_split = parse_u32(a, v);
        else if (a == "--tanrel-seed") o.tanrel_seed = parse_uint(a, v);
        else if (a == "--tanrel-split") {
            if (std::strcmp(v, "none") == 0) o.tanrel_split.reset();
            else o.tanrel_split = parse_u32(a, v);
        } else if (a == "--dense-threshold") o.dense_threshold = parse_uint(a, v);
        else if (a == "--batch") o.batch = parse_uint(a, v);
        else usage("unknown option " + a);
    }
    // These checks run once all options are read, so their order on the command line does not
    // matter.
    if (o.categories.empty() || o.y.empty()) usage("--categories and --y are required");
    if (o.method != "cg" && o.method != "gmres") usage("--method must be cg or gmres");
    if (o.op != "implicit" && o.op != "explicit") usage("--operator must be implicit or explicit");
    if (o.preconditioner != "additive" && o.preconditioner != "multiplicative" && o.preconditioner != "off")
        usage("--preconditioner must be additive, multiplicative or off");
    if (o.reduction != "auto" && o.reduction != "atomic" && o.reduction != "parallel")
        usage("--reduction must be auto, atomic or parallel");
    if (o.schur != "sampled" && o.schur != "exact") usage("--schur must be sampled or exact");
    // Only GMRES uses restart, so a zero is refused only there.
    if (o.method == "gmres" && o.restart == 0) usage("--restart must be at least 1");
    if (o.method == "cg" && o.preconditioner == "multiplicative")
        usage("CG requires a symmetric preconditioner; use additive or switch to GMRES");
    return o;
}

template <class T>
std::vector<T> elements(const npy::Array& a) {
    std::vector<T> v(a.count());
    if (!v.empty()) std::memcpy(v.data(), a.data.data(), v.size() * sizeof(T));
    return v;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

int run(const Options& o) {
    // Categories: (n_obs, n_factors) u32, either order; read through strides.
    // Each file's raw bytes go as soon as they are copied out, so the
    // driver's peak memory is the library's plus one copy of the input.
    npy::Array cat = npy::read(o.categories);
    if (cat.descr != "<u4") throw std::runtime_error(o.categories + ": categories must have dtype '<u4'");
    if (cat.shape.size() != 2) throw std::runtime_error(o.categories + ": categories must be two-dimensional");
    const std::size_t n_obs = cat.shape[0], n_factors = cat.shape[1];
    const bool fortran_order = cat.fortran_order;
    const std::vector<std::uint32_t> codes = elements<std::uint32_t>(cat);
    cat = npy::Array{};

    npy::Array ya = npy::read(o.y);
    if (ya.descr != "<f8") throw std::runtime_error(o.y + ": y must have dtype '<f8'");
    // y must have exactly one entry per observation.
    if (ya.shape.size() != 1 || ya.shape[0] != n_obs)
        throw std::runtime_error(o.y + ": y must be one-dimensional with n_obs = " + std::to_string(n_obs) +
                                 " entries");
    const std::vector<double> y = elements<double>(ya);
    ya = npy::Array{};

    std::optional<std::vector<double>> weights;
    if (!o.weights.empty()) {
        const npy::Array wa = npy::read(o.weights);
        if (wa.descr != "<f8") throw std::runtime_error(o.weights + ": weights must have dtype '<f8'");
        if (wa.shape.size() != 1) throw std::runtime_error(o.weights + ": weights must be one-dimensional");
        weights = elements<double>(wa);  // a wrong length is the solver's error to report
    }

    // Strides let the library read either layout in place. In C order, observation 2's factor 1 of
    // 3 factors sits at 2·3 + 1 = 7; in Fortran order it sits at 1·n_obs + 2.
    vexal::CategoriesView view;
    view.data = codes.data();
    view.n_obs = n_obs;
    view.n_factors = n_factors;
    view.obs_stride = fortran_order ? 1 : static_cast<std::ptrdiff_t>(n_factors);
    view.factor_stride = fortran_order ? static_cast<std::ptrdiff_t>(n_obs) : 1;

    vexal::SolverParams params;
    // restart reaches the solver only through GMRES.
    params.method = o.method == "cg" ? vexal::KrylovMethod::cg() : vexal::KrylovMethod::gmres(o.restart);
    params.tol = o.tol;
    params.maxiter = o.maxiter;
    params.max_refinements = o.max_refinements;
    params.operator_repr = o.op == "explicit" ? vexal::OperatorRepr::Explicit : vexal::OperatorRepr::Implicit;

    vexal::LocalSolverConfig local;
    local.tanrel.seed = o.tanrel_seed;
    local.tanrel.split_merge = o.tanrel_split;
    // With --schur exact, approx_schur keeps the LocalSolverConfig default and the seed and split
    // options go unused.
    if (o.schur == "sampled") local.approx_schur = vexal::ApproxSchurConfig{o.schur_seed, o.schur_split};
    local.dense_threshold = o.dense_threshold;
    // Stays empty for --preconditioner off, and the Solver is then created without a
    // preconditioner.
    std::optional<vexal::PreconditionerConfig> pc;
    if (o.preconditioner == "additive") {
        // The reduction strategy is used only by the additive preconditioner; the multiplicative
        // one is built from local alone.
        const auto red = o.reduction == "atomic"     ? vexal::ReductionStrategy::AtomicScatter
                         : o.reduction == "parallel" ? vexal::ReductionStrategy::ParallelReduction
                                                     : vexal::ReductionStrategy::Auto;
        pc = vexal::PreconditionerConfig::additive(local, red);
    } else if (o.preconditioner == "multiplicative") {
        pc = vexal::PreconditionerConfig::multiplicative(local);
    }

    const std::size_t threads = pool::worker_count();
    // The build time covers only Solver::create, not reading the files.
    const auto t_build = std::chrono::steady_clock::now();
    std::optional<std::span<const double>> wspan;
    if (weights) wspan = std::span<const double>(*weights);
    auto solver = vexal::Solver<vexal::ArrayStore>::create(view, wspan, params, pc);
    if (!solver) throw std::runtime_error(solver.error().message());
    const double build_seconds = seconds_since(t_build);
    const std::size_t n_dofs = solver->n_dofs();

    double solve_seconds = 0.0, residual = 0.0;
    std::size_t iterations = 0;
    bool converged = true;
    std::vector<double> x, demeaned;
    const auto t_solve = std::chrono::steady_clock::now();
    if (o.batch == 0) {
        auto r = solver->solve(y);
        if (!r) throw std::runtime_error(r.error().message());
        solve_seconds = seconds_since(t_solve);
        iterations = r->iterations;
        converged = r->converged;
        residual = r->residual;
        x = std::move(r->x);
        demeaned.assign(r->demeaned.begin(), r->demeaned.end());
    } else {
        // K copies of y, solved as one batch; the figures are the worst column's.
        std::vector<std::span<const double>> cols(o.batch, std::span<const double>(y));
        auto r = solver->solve_batch(cols);
        if (!r) throw std::runtime_error(r.error().message());
        solve_seconds = seconds_since(t_solve);
        for (std::size_t k = 0; k < o.batch; ++k) {
            // Iterations are the largest over the columns, and convergence needs every column to
            // converge.
            iterations = std::max(iterations, r->iterations[k]);
            converged = converged && r->converged[k];
            // The worst column; a NaN residual, once met, stays.
            if (std::isnan(r->residual[k]) || r->residual[k] > residual) residual = r->residual[k];
        }
        // Only the first n_dofs entries of x and the first n_obs of demeaned are kept, so the
        // output files have the same sizes as in the single solve.
        x.assign(r->x.begin(), r->x.begin() + static_cast<std::ptrdiff_t>(n_dofs));
        demeaned.assign(r->demeaned.begin(), r->demeaned.begin() + static_cast<std::ptrdiff_t>(n_obs));
    }
    if (!o.x_out.empty()) npy::write_f64(o.x_out, x);
    if (!o.demeaned_out.empty()) npy::write_f64(o.demeaned_out, demeaned);

    // JSON has no NaN or infinity: a residual that is not finite prints as null.
    char residual_text[32] = "null";
    if (std::isfinite(residual)) std::snprintf(residual_text, sizeof residual_text, "%.6e", residual);
    std::printf(
        "{\"n_obs\": %zu, \"n_factors\": %zu, \"n_dofs\": %zu, \"method\": \"%s\", \"operator\": \"%s\", "
        "\"preconditioner\": \"%s\", \"batch\": %zu, \"build_seconds\": %.6f, \"solve_seconds\": %.6f, "
        "\"iterations\": %zu, \"converged\": %s, \"residual\": %s, \"threads\": %zu}\n",
        n_obs, n_factors, n_dofs, o.method.c_str(), o.op.c_str(), o.preconditioner.c_str(), o.batch,
        build_seconds, solve_seconds, iterations, converged ? "true" : "false", residual_text, threads);
    return 0;
}

}  // namespace

// Argument errors end the process inside usage, so parsing sits outside the try; any exception
// from run is printed and gives status 1.
int main(int argc, char** argv) {
    const Options o = parse(argc, argv);
    try {
        return run(o);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "error: %s\n", e.what());
        return 1;
    }
}
