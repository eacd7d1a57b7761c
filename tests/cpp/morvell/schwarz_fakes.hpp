// A configurable stand-in local solver for the Schwarz sweep tests, and the
// dense helpers that serve as oracles.
#pragma once

#include "common/dense.hpp"
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <span>
#include <utility>
#include <vector>

#include "morvell/domain.hpp"
#include "morvell/local_solve.hpp"
#include "pool/pool.hpp"

namespace schwarz_test {

using test_common::random_vector;

// State a test shares with (and changes under) a solver.
struct FakeControl {
    std::atomic<int> calls{0};
    std::atomic<bool> fail{false};
    // Fail only on this call number (1-based); 0: governed by `fail` alone.
    std::atomic<int> fail_on_call{0};
    std::function<void()> hook;  // runs at the start of every solve
};

// out = M · rhs with a dense n x n matrix M (row-major). Writes garbage into
// every scratch position past n_local of both vectors, so a sweep that reads
// them shows up. With `nested`, the rows are computed by a parallel loop of
// their own when the sweep allows it.
class FakeSolver final {
public:
    FakeSolver(std::size_t n, std::vector<double> m, std::size_t extra_scratch = 3,
               std::shared_ptr<FakeControl> control = nullptr, bool nested = false)
        : n_(n), m_(std::move(m)), extra_(extra_scratch), control_(std::move(control)), nested_(nested) {}

    std::size_t n_local() const { return n_; }
    std::size_t scratch_size() const { return n_ + extra_; }

    std::expected<void, morvell::LocalSolveError> solve_local(std::span<double> rhs, std::span<double> out,
                                                              bool allow_inner_parallel) const {
        if (control_) {
            const int call = control_->calls.fetch_add(1) + 1;
            if (control_->hook) control_->hook();
            if (control_->fail.load() || control_->fail_on_call.load() == call)
                return std::unexpected(morvell::LocalSolveError{"fake failure", "test.fake_solver"});
        }
        auto rows = [&](std::size_t b, std::size_t e) {
            for (std::size_t j = b; j < e; ++j) {
                double s = 0.0;
                for (std::size_t k = 0; k < n_; ++k) s += m_[j * n_ + k] * rhs[k];
                out[j] = s;
            }
        };
        if (nested_ && allow_inner_parallel) {
            // Enough work per row to keep the pool busy for a while.
            pool::parallel_for(n_, rows, 1);
            pool::parallel_for(2048, [](std::size_t, std::size_t) {}, 1);
        } else {
            rows(0, n_);
        }
        for (std::size_t j = n_; j < scratch_size(); ++j) {
            rhs[j] = 1e300;
            out[j] = -1e300;
        }
        return {};
    }

    const std::vector<double>& matrix() const { return m_; }

private:
    std::size_t n_;
    std::vector<double> m_;
    std::size_t extra_;
    std::shared_ptr<FakeControl> control_;
    bool nested_;
};

using Entry = morvell::SubdomainEntry<FakeSolver>;

// A subdomain description from which both the entry and the dense oracle are
// made.
struct Piece {
    std::vector<std::uint32_t> indices;
    std::vector<double> weights;  // empty: Uniform
    std::vector<double> m;        // n x n row-major
};

inline Entry make_entry(const Piece& p, std::shared_ptr<FakeControl> control = nullptr, bool nested = false,
                        std::size_t extra_scratch = 3) {
    morvell::PartitionWeights w = p.weights.empty() ? morvell::PartitionWeights(morvell::Uniform{p.indices.size()})
                                                    : morvell::PartitionWeights(morvell::Weights{p.weights});
    auto core = morvell::SubdomainCore::create(p.indices, std::move(w)).value();
    return Entry::create(std::move(core), FakeSolver(p.indices.size(), p.m, extra_scratch, std::move(control), nested))
        .value();
}

// Random overlapping pieces over n_dofs: distinct ascending indices, weights
// in (0.3, 1.3) on every other piece, a random local matrix.
inline std::vector<Piece> random_pieces(std::size_t n_pieces, std::size_t n_dofs, std::size_t max_size,
                                        std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    std::vector<Piece> out;
    for (std::size_t p = 0; p < n_pieces; ++p) {
        const std::size_t size = 1 + rng() % max_size;
        std::vector<char> used(n_dofs, 0);
        Piece piece;
        while (piece.indices.size() < size) {
            const auto g = static_cast<std::uint32_t>(rng() % n_dofs);
            if (!used[g]) {
                used[g] = 1;
                piece.indices.push_back(g);
            }
        }
        std::sort(piece.indices.begin(), piece.indices.end());
        if (p % 2 == 1)
            for (std::size_t j = 0; j < size; ++j) piece.weights.push_back(0.8 + 0.5 * u(rng));
        piece.m.resize(size * size);
        for (double& v : piece.m) v = u(rng);
        out.push_back(std::move(piece));
    }
    return out;
}

inline double weight_of(const Piece& p, std::size_t j) { return p.weights.empty() ? 1.0 : p.weights[j]; }

// The local correction of one piece for a global vector v: M · W · R · v.
inline std::vector<double> local_correction(const Piece& p, std::span<const double> v) {
    const std::size_t n = p.indices.size();
    std::vector<double> out(n, 0.0);
    for (std::size_t j = 0; j < n; ++j)
        for (std::size_t k = 0; k < n; ++k) out[j] += p.m[j * n + k] * (weight_of(p, k) * v[p.indices[k]]);
    return out;
}

// y = sum over pieces of R' W M W R x, computed directly.
inline std::vector<double> dense_additive(const std::vector<Piece>& pieces, std::span<const double> x,
                                          std::size_t n_dofs) {
    std::vector<double> y(n_dofs, 0.0);
    for (const Piece& p : pieces) {
        auto local = local_correction(p, x);
        for (std::size_t j = 0; j < p.indices.size(); ++j) y[p.indices[j]] += weight_of(p, j) * local[j];
    }
    return y;
}

// Largest |a - b| relative to the largest |b| (at least 1).
inline double max_rel_diff(std::span<const double> a, std::span<const double> b) {
    double diff = 0.0, scale = 1.0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        diff = std::max(diff, std::abs(a[i] - b[i]));
        scale = std::max(scale, std::abs(b[i]));
    }
    return diff / scale;
}

}  // namespace schwarz_test
