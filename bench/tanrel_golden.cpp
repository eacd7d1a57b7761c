// Identity check for the approximate factorisation: factorises a fixed set of
// inputs on every road and prints an FNV-1a hash of each resulting sequence
// (every field, every bit), then one hash over all of them. Any change to the
// factorisation's code that is meant to be a pure speed-up must leave every
// line unchanged.
//
// Usage: bench_tanrel_golden [--quick]
//   --quick skips the largest inputs.
//
// Inputs: random Laplacians of several sizes and densities (excess on some
// diagonals, repeated entries in and across rows, shuffled rows, a few NaN,
// zero and positive off-diagonal entries, rows whose off-diagonals outweigh
// the diagonal), and Laplacians of sampled Schur complements of random
// two-level designs (many parallel edges, dense stars), each on the
// single-edge road and the multi-edge road with split 1, 2 and 3, and several
// seeds.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "schur_like.hpp"
#include "tanrel/clique_tree.hpp"
#include "tanrel/decomposition.hpp"

namespace {

struct Csr {
    std::vector<std::uint32_t> row_ptrs;
    std::vector<std::uint32_t> col_indices;
    std::vector<double> values;
    std::uint32_t n = 0;
};

struct WEdge {
    std::uint32_t u, v;
    double w;
};

// Uniform in [0, 1) from the top 53 bits: the same on every platform.
double unit(std::mt19937_64& rng) { return static_cast<double>(rng() >> 11) * 0x1p-53; }

struct Options {
    double excess_fraction = 0.0;  // rows that get a positive excess
    double negative_excess = 0.0;  // rows whose diagonal is lowered below their off-diagonal sum
    std::size_t odd_entries = 0;   // NaN, zero and positive off-diagonal entries added
    double split_entries = 0.0;    // fraction of edges stored as two entries in each row
    bool shuffle_rows = false;
};

// Laplacian of the edge list (parallel edges kept), with options.
Csr laplacian(std::uint32_t n, const std::vector<WEdge>& edges, const Options& o, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::vector<std::vector<std::pair<std::uint32_t, double>>> rows(n);
    std::vector<double> diag(n, 0.0);
    for (const WEdge& e : edges) {
        diag[e.u] += e.w;
        diag[e.v] += e.w;
        if (unit(rng) < o.split_entries) {
            // The same edge as two entries in each row.
            const double a = e.w * 0.25, b = e.w - a;
            rows[e.u].push_back({e.v, -a});
            rows[e.u].push_back({e.v, -b});
            rows[e.v].push_back({e.u, -a});
            rows[e.v].push_back({e.u, -b});
        } else {
            rows[e.u].push_back({e.v, -e.w});
            rows[e.v].push_back({e.u, -e.w});
        }
    }
    for (std::uint32_t i = 0; i < n; ++i) {
        if (unit(rng) < o.excess_fraction) diag[i] += 0.001 + unit(rng);
        if (unit(rng) < o.negative_excess) diag[i] *= 0.9;
        rows[i].push_back({i, diag[i]});
    }
    for (std::size_t k = 0; k < o.odd_entries && n > 1; ++k) {
        const auto i = static_cast<std::uint32_t>(rng() % n);
        auto j = static_cast<std::uint32_t>(rng() % n);
        if (j == i) j = (j + 1) % n;
        const double kinds[3] = {std::numeric_limits<double>::quiet_NaN(), 0.0, 0.5};
        const double a = kinds[k % 3];
        rows[i].push_back({j, a});
        rows[j].push_back({i, a});
    }
    Csr c;
    c.n = n;
    c.row_ptrs.push_back(0);
    for (auto& r : rows) {
        if (o.shuffle_rows) std::shuffle(r.begin(), r.end(), rng);
        for (auto [j, a] : r) {
            c.col_indices.push_back(j);
            c.values.push_back(a);
        }
        c.row_ptrs.push_back(static_cast<std::uint32_t>(c.col_indices.size()));
    }
    return c;
}

// A random connected graph: a random tree plus uniform random pairs, weights
// log-uniform over [0.01, 100].
std::vector<WEdge> random_edges(std::uint32_t n, std::size_t m, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::vector<WEdge> edges;
    auto weight = [&] { return std::pow(10.0, 4.0 * unit(rng) - 2.0); };
    for (std::uint32_t v = 1; v < n && edges.size() < m; ++v)
        edges.push_back({static_cast<std::uint32_t>(rng() % v), v, weight()});
    while (edges.size() < m && n > 1) {
        const auto u = static_cast<std::uint32_t>(rng() % n), v = static_cast<std::uint32_t>(rng() % n);
        if (u != v) edges.push_back({u, v, weight()});
    }
    return edges;
}

// The sampled Schur complement of a two-level design (schur_like.hpp).
std::vector<WEdge> schur_edges(std::uint32_t n_keep, std::uint32_t n_elim, std::size_t n_obs, std::uint32_t split,
                               std::uint64_t seed) {
    std::vector<WEdge> edges;
    for (const auto& f : schur_like_edges(n_keep, n_elim, n_obs, split, seed)) edges.push_back({f.from, f.to, f.weight});
    return edges;
}

struct Fnv {
    std::uint64_t h = 0xcbf29ce484222325ull;
    void bytes(const void* p, std::size_t n) {
        const auto* b = static_cast<const unsigned char*>(p);
        for (std::size_t i = 0; i < n; ++i) {
            h ^= b[i];
            h *= 0x100000001b3ull;
        }
    }
    template <class T>
    void vec(const std::vector<T, support::MappedAllocator<T>>& v) {
        const std::uint64_t len = v.size();
        bytes(&len, sizeof len);
        bytes(v.data(), v.size() * sizeof(T));
    }
};

std::uint64_t hash_of(const tanrel::Factorization& f) {
    Fnv h;
    h.vec(f.sequence.elim_order);
    h.vec(f.sequence.col_ptr);
    h.vec(f.sequence.row_idx);
    h.vec(f.sequence.vals);
    h.vec(f.sequence.inv_diag);
    const std::uint64_t sizes[2] = {f.n_total, f.n};
    h.bytes(sizes, sizeof sizes);
    return h.h;
}

struct Case {
    std::string name;
    Csr csr;
    std::vector<std::uint64_t> seeds;
};

}  // namespace

int main(int argc, char** argv) {
    bool quick = false;
    for (int i = 1; i < argc; ++i)
        if (!std::strcmp(argv[i], "--quick")) quick = true;

    std::vector<Case> cases;
    const Options plain{};
    Options grounded;
    grounded.excess_fraction = 0.05;
    Options messy;
    messy.excess_fraction = 0.02;
    messy.negative_excess = 0.01;
    messy.odd_entries = 12;
    messy.split_entries = 0.1;
    messy.shuffle_rows = true;
    Options repeated;
    repeated.excess_fraction = 0.01;
    repeated.split_entries = 0.5;

    cases.push_back({"one vertex", laplacian(1, {}, grounded, 1), {0}});
    cases.push_back({"two vertices", laplacian(2, random_edges(2, 1, 2), plain, 2), {0, 7}});
    cases.push_back({"small plain", laplacian(40, random_edges(40, 90, 3), plain, 3), {0, 1, 2}});
    cases.push_back({"small messy", laplacian(60, random_edges(60, 200, 4), messy, 4), {0, 1, 2}});
    cases.push_back({"sparse grounded", laplacian(3000, random_edges(3000, 6000, 5), grounded, 5), {0, 11}});
    cases.push_back({"medium messy", laplacian(20000, random_edges(20000, 100000, 6), messy, 6), {0, 3}});
    cases.push_back({"dense repeated", laplacian(2000, random_edges(2000, 120000, 7), repeated, 7), {0, 5}});
    cases.push_back({"schur split 1", laplacian(2000, schur_edges(2000, 20000, 200000, 1, 8), grounded, 8), {0, 9}});
    cases.push_back({"schur split 2", laplacian(1500, schur_edges(1500, 15000, 150000, 2, 9), messy, 9), {0}});
    if (!quick) {
        cases.push_back({"large grounded", laplacian(200000, random_edges(200000, 1000000, 10), grounded, 10), {0}});
        cases.push_back(
            {"large schur", laplacian(10000, schur_edges(10000, 100000, 1000000, 1, 11), grounded, 11), {0}});
    }

    const std::optional<std::uint32_t> roads[] = {std::nullopt, 1u, 2u, 3u};
    Fnv all;
    const auto t0 = std::chrono::steady_clock::now();
    for (const Case& c : cases) {
        for (auto road : roads) {
            for (std::uint64_t seed : c.seeds) {
                auto f = tanrel::factorize(c.csr.row_ptrs, c.csr.col_indices, c.csr.values, c.csr.n, {road, seed});
                if (!f) {
                    std::fprintf(stderr, "%s: %s\n", c.name.c_str(), f.error().message().c_str());
                    return 1;
                }
                const std::uint64_t h = hash_of(*f);
                all.bytes(&h, sizeof h);
                std::printf("%-16s road %-4s seed %-3llu entries %-9zu hash %016llx\n", c.name.c_str(),
                            road ? std::to_string(*road).c_str() : "none", static_cast<unsigned long long>(seed),
                            f->sequence.row_idx.size(), static_cast<unsigned long long>(h));
            }
        }
    }
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::printf("all %016llx\n", static_cast<unsigned long long>(all.h));
    std::fprintf(stderr, "factorisation seconds: %.2f\n", secs);
    return 0;
}
