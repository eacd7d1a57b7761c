// Cost of the approximate Cholesky factorisation and of one solve with its
// elimination sequence, on a random sparse graph Laplacian with a little
// excess on about 1% of the diagonal (so a ground vertex is added).
//
// Usage: bench_tanrel_factorize [n] [edges] [--reps K] [--seed S] [--cg] [--schur OBS] [--split none|K]
// With --schur OBS the input is instead the Laplacian of a sampled Schur
// complement (clique-tree sampler, one sample per leaf) of a two-factor design
// with OBS observations, n kept levels and 10 n eliminated levels, drawn
// uniformly: dense stars with many parallel edges, as the solver's sparse
// local road produces them.
// Defaults: 1,000,000 vertices, 5,000,000 edges (a random spanning tree, the
// rest between uniformly random pairs) with weights
// log-uniform over [0.01, 100], 5 solve repetitions, seed 1. Prints one JSON
// line per road (no split, split 1, split 2; with --split only that one). With --cg also runs
// conjugate gradients to 1e-8 with and without the factor as preconditioner.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "schur_like.hpp"
#include "tanrel/clique_tree.hpp"
#include "tanrel/decomposition.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// CPU time of the calling thread: on a shared machine it counts only the
// time the factorisation was running, not the time it waited for a core.
double thread_cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

struct Csr {
    std::vector<std::uint32_t> row_ptrs;
    std::vector<std::uint32_t> col_indices;
    std::vector<double> values;
    std::uint32_t n = 0;
};

Csr random_laplacian(std::uint32_t n, std::size_t m, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> logw(-2.0, 2.0);
    struct E {
        std::uint32_t u, v;
        double w;
    };
    std::vector<E> edges;
    edges.reserve(m);
    // A random spanning tree first (vertex v to a random earlier vertex), so
    // the graph is connected and the excess makes the system nonsingular.
    for (std::uint32_t v = 1; v < n && edges.size() < m; ++v)
        edges.push_back({static_cast<std::uint32_t>(rng() % v), v, std::pow(10.0, logw(rng))});
    while (edges.size() < m) {
        const auto u = static_cast<std::uint32_t>(rng() % n), v = static_cast<std::uint32_t>(rng() % n);
        if (u != v) edges.push_back({u, v, std::pow(10.0, logw(rng))});
    }
    std::vector<double> diag(n, 0.0);
    std::vector<std::uint32_t> count(n, 1);  // the diagonal
    for (const E& e : edges) {
        diag[e.u] += e.w;
        diag[e.v] += e.w;
        ++count[e.u];
        ++count[e.v];
    }
    for (std::uint32_t i = 0; i < n; i += 100) diag[i] += 0.01;
    Csr c;
    c.n = n;
    c.row_ptrs.assign(n + 1, 0);
    for (std::uint32_t i = 0; i < n; ++i) c.row_ptrs[i + 1] = c.row_ptrs[i] + count[i];
    c.col_indices.resize(c.row_ptrs[n]);
    c.values.resize(c.row_ptrs[n]);
    std::vector<std::uint32_t> fill(c.row_ptrs.begin(), c.row_ptrs.end() - 1);
    for (std::uint32_t i = 0; i < n; ++i) {
        c.col_indices[fill[i]] = i;
        c.values[fill[i]++] = diag[i];
    }
    for (const E& e : edges) {
        c.col_indices[fill[e.u]] = e.v;
        c.values[fill[e.u]++] = -e.w;
        c.col_indices[fill[e.v]] = e.u;
        c.values[fill[e.v]++] = -e.w;
    }
    return c;
}

// Laplacian of a sampled Schur complement of a uniform two-factor design,
// with a little excess on about 1% of the diagonal.
Csr schur_laplacian(std::uint32_t n_keep, std::size_t n_obs, std::uint64_t seed) {
    const std::vector<tanrel::FillEdge> edges = schur_like_edges(n_keep, 10 * n_keep, n_obs, 1, seed);
    std::vector<double> diag(n_keep, 0.0);
    std::vector<std::uint32_t> count(n_keep, 1);
    for (const auto& e : edges) {
        diag[e.from] += e.weight;
        diag[e.to] += e.weight;
        ++count[e.from];
        ++count[e.to];
    }
    for (std::uint32_t i = 0; i < n_keep; i += 100) diag[i] += 0.01;
    Csr c;
    c.n = n_keep;
    c.row_ptrs.assign(n_keep + 1, 0);
    for (std::uint32_t i = 0; i < n_keep; ++i) c.row_ptrs[i + 1] = c.row_ptrs[i] + count[i];
    c.col_indices.resize(c.row_ptrs[n_keep]);
    c.values.resize(c.row_ptrs[n_keep]);
    std::vector<std::uint32_t> fill(c.row_ptrs.begin(), c.row_ptrs.end() - 1);
    for (std::uint32_t i = 0; i < n_keep; ++i) {
        c.col_indices[fill[i]] = i;
        c.values[fill[i]++] = diag[i];
    }
    for (const auto& e : edges) {
        c.col_indices[fill[e.from]] = e.to;
        c.values[fill[e.from]++] = -e.weight;
        c.col_indices[fill[e.to]] = e.from;
        c.values[fill[e.to]++] = -e.weight;
    }
    return c;
}

void spmv(const Csr& a, const std::vector<double>& x, std::vector<double>& y) {
    for (std::uint32_t i = 0; i < a.n; ++i) {
        double s = 0.0;
        for (std::uint32_t p = a.row_ptrs[i]; p < a.row_ptrs[i + 1]; ++p) s += a.values[p] * x[a.col_indices[p]];
        y[i] = s;
    }
}

// The physical floor of a factorisation that produced `seq`: one pass that
// touches the same entries in the same order. Column by column, the
// eliminated vertex and then every neighbour of its column get one
// read-modify-write of a cache-line-sized per-vertex record (list header,
// diagonal, queue key and merge slot would all fit in one). Any
// factorisation must at least visit each of these per-vertex states once.
double floor_seconds(const tanrel::EliminationSequence& seq, std::size_t n_total) {
    struct alignas(64) VertexState {
        double value[8];
    };
    std::vector<VertexState> state(n_total);
    for (auto& s : state) s.value[0] = 1.0;
    const auto t0 = Clock::now();
    const std::size_t columns = seq.elim_order.size();
    for (std::size_t j = 0; j < columns; ++j) {
        double y = state[seq.elim_order[j]].value[0];
        for (std::size_t p = seq.col_ptr[j]; p < seq.col_ptr[j + 1]; ++p) {
            VertexState& s = state[seq.row_idx[p]];
            s.value[0] += y * seq.vals[p];
        }
    }
    const double secs = seconds_since(t0);
    double check = 0.0;
    for (const auto& s : state) check += s.value[0];
    if (std::isnan(check)) std::fprintf(stderr, "floor pass: NaN\n");
    return secs;
}

// The factor as an approximate inverse of the grounded n x n system.
void apply(const tanrel::Factorization& f, const std::vector<double>& r, std::vector<double>& z,
           std::vector<double>& work) {
    const std::size_t n = f.n;
    double sum = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        work[i] = r[i];
        sum += r[i];
    }
    if (f.n_total > n) work[n] = -sum;
    f.sequence.solve_in_place(work);
    const double ground = f.n_total > n ? work[n] : 0.0;
    for (std::size_t i = 0; i < n; ++i) z[i] = work[i] - ground;
}

std::size_t cg(const Csr& a, const std::vector<double>& b, const tanrel::Factorization* f) {
    const std::size_t n = a.n;
    std::vector<double> x(n, 0.0), r = b, z(n), p(n), ap(n), work(f ? f->n_total : 0);
    auto dot = [](const std::vector<double>& u, const std::vector<double>& v) {
        double s = 0.0;
        for (std::size_t i = 0; i < u.size(); ++i) s += u[i] * v[i];
        return s;
    };
    auto precondition = [&] {
        if (f)
            apply(*f, r, z, work);
        else
            z = r;
    };
    const double bnorm = std::sqrt(dot(b, b));
    precondition();
    p = z;
    double rz = dot(r, z);
    for (std::size_t it = 1; it <= 5000; ++it) {
        spmv(a, p, ap);
        const double alpha = rz / dot(p, ap);
        for (std::size_t i = 0; i < n; ++i) {
            x[i] += alpha * p[i];
            r[i] -= alpha * ap[i];
        }
        if (std::sqrt(dot(r, r)) <= 1e-8 * bnorm) return it;
        precondition();
        const double rz_new = dot(r, z);
        const double beta = rz_new / rz;
        rz = rz_new;
        for (std::size_t i = 0; i < n; ++i) p[i] = z[i] + beta * p[i];
    }
    return 5001;
}

}  // namespace

int main(int argc, char** argv) {
    std::uint32_t n = 1'000'000;
    std::size_t m = 5'000'000;
    int reps = 5;
    std::uint64_t seed = 1;
    bool run_cg = false;
    std::size_t schur_obs = 0;
    std::vector<std::optional<std::uint32_t>> splits{std::nullopt, 1u, 2u};
    int positional = 0;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--reps") && i + 1 < argc)
            reps = std::atoi(argv[++i]);
        else if (!std::strcmp(argv[i], "--seed") && i + 1 < argc)
            seed = std::strtoull(argv[++i], nullptr, 10);
        else if (!std::strcmp(argv[i], "--schur") && i + 1 < argc)
            schur_obs = std::strtoull(argv[++i], nullptr, 10);
        else if (!std::strcmp(argv[i], "--split") && i + 1 < argc) {
            ++i;
            splits = {std::strcmp(argv[i], "none") ? std::optional<std::uint32_t>(std::atoi(argv[i])) : std::nullopt};
        } else if (!std::strcmp(argv[i], "--cg"))
            run_cg = true;
        else if (positional == 0 && ++positional)
            n = static_cast<std::uint32_t>(std::strtoul(argv[i], nullptr, 10));
        else if (positional == 1 && ++positional)
            m = std::strtoull(argv[i], nullptr, 10);
    }

    auto t0 = Clock::now();
    const Csr a = schur_obs ? schur_laplacian(n, schur_obs, seed) : random_laplacian(n, m, seed);
    if (schur_obs) m = (a.values.size() - n) / 2;
    const double gen_seconds = seconds_since(t0);
    std::vector<double> b(n);
    std::mt19937_64 rng(seed + 1);
    for (auto& v : b) v = static_cast<double>(rng() % 2001) / 1000.0 - 1.0;
    const std::size_t plain_iterations = run_cg ? cg(a, b, nullptr) : 0;

    for (std::optional<std::uint32_t> split : splits) {
        t0 = Clock::now();
        const double cpu0 = thread_cpu_seconds();
        auto f = tanrel::factorize(a.row_ptrs, a.col_indices, a.values, a.n, {split, 0});
        const double factor_seconds = seconds_since(t0);
        const double factor_cpu_seconds = thread_cpu_seconds() - cpu0;
        if (!f) {
            std::fprintf(stderr, "factorize failed: %s\n", f.error().message().c_str());
            return 1;
        }
        std::vector<double> x(f->n_total);
        double best = 1e300, total = 0.0;
        for (int r = 0; r < reps; ++r) {
            for (std::size_t i = 0; i < x.size(); ++i) x[i] = i < n ? b[i] : 0.0;
            t0 = Clock::now();
            f->sequence.solve_in_place(x);
            const double s = seconds_since(t0);
            best = std::min(best, s);
            total += s;
        }
        const double floor = floor_seconds(f->sequence, f->n_total);
        const std::size_t pcg_iterations = run_cg ? cg(a, b, &*f) : 0;
        const std::size_t stored = f->sequence.row_idx.size();
        std::printf(
            "{\"n\": %u, \"edges\": %zu, \"input_entries\": %zu, \"split\": %s, \"n_total\": %zu, "
            "\"generate_seconds\": %.3f, \"factor_seconds\": %.3f, \"factor_cpu_seconds\": %.3f, \"ns_per_entry\": %.1f, \"floor_seconds\": %.3f, \"ratio_to_floor\": %.1f, \"solve_seconds_best\": %.4f, "
            "\"solve_seconds_mean\": %.4f, \"sequence_entries\": %zu, \"entries_ratio\": %.3f, "
            "\"entries_ratio_offdiag\": %.3f, \"cg_plain\": %zu, \"cg_preconditioned\": %zu}\n",
            n, m, a.values.size(), split ? std::to_string(*split).c_str() : "null", f->n_total, gen_seconds,
            factor_seconds, factor_cpu_seconds,
            1e9 * factor_cpu_seconds / static_cast<double>(f->sequence.row_idx.size()), floor,
            factor_cpu_seconds / floor, best, total / reps, stored,
            static_cast<double>(stored) / static_cast<double>(a.values.size()),
            static_cast<double>(stored) / static_cast<double>(a.values.size() - n), plain_iterations, pcg_iterations);
        std::fflush(stdout);
    }
    return 0;
}
