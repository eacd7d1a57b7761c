#include "vexal/operator/local_solver/block_elim_solver.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <string>
#include <utility>

#include "pool/pool.hpp"
#include "support/internal_error.hpp"

namespace vexal {

namespace {

constexpr const char* kApproxSolveContext = "vexal.local.block_elim.reduced_approx";

// Average entries per column from which the sweeps of an approximate factor
// run on a schedule of overlapping columns.
constexpr std::size_t kMinEntriesPerScheduledColumn = 16;

// Negation by flipping the sign bit: exact for zeros and NaN.
void flip_sign(std::span<double> v) {
    constexpr std::uint64_t kSignBit = std::uint64_t{1} << 63;
    for (double& x : v) x = std::bit_cast<double>(std::bit_cast<std::uint64_t>(x) ^ kSignBit);
}

// Subtracts the mean of the range from each of its values. The sum is one
// running sum from -0.0, left to right.
void remove_mean(std::span<double> v) {
    if (v.empty()) return;
    double s = -0.0;
    for (const double x : v) s = s + x;
    const double mu = s / static_cast<double>(v.size());
    for (double& x : v) x = x - mu;
}

void backsub_rows(const CsrBlock& block, double* out_e, const double* scaled, const double* inv_diag,
                  const double* x_keep, std::size_t begin, std::size_t end) {
    const std::uint32_t* indptr = block.indptr.data();
    const std::uint32_t* indices = block.indices.data();
    const double* data = block.data.data();
    for (std::size_t i = begin; i < end; ++i) {
        double s = 0.0;
        for (std::uint32_t p = indptr[i]; p < indptr[i + 1]; ++p) s = s + data[p] * x_keep[indices[p]];
        out_e[i] = s * inv_diag[i] + scaled[i];
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// Reduced factors

void AnchoredDenseCholesky::solve_in_place(std::span<double> x) const {
    SUPPORT_CHECK(x.size() >= m, "dense reduced solve: x shorter than m");
    if (m == 0) return;
    if (m == 1) {
        x[0] = 0.0;
        return;
    }
    const std::size_t n = m - 1;
    SUPPORT_CHECK(factor.size() == n * n, "dense reduced solve: factor is not (m-1)^2 values");
    const double* L = factor.data();

    // Forward: L z = x, reading L row by row.
    for (std::size_t i = 0; i < n; ++i) {
        double c = x[i];
        for (std::size_t k = 0; k < i; ++k) c = c - L[i * n + k] * x[k];
        x[i] = c / L[i * n + i];
    }
    // Backward: L' y = z.
    for (std::size_t i = n; i-- > 0;) {
        double c = x[i];
        for (std::size_t k = i + 1; k < n; ++k) c = c - L[k * n + i] * x[k];
        x[i] = c / L[i * n + i];
    }
    // The anchor, whatever the right-hand side held there.
    x[m - 1] = 0.0;
}

std::size_t ReducedFactor::n_reduced() const {
    if (const Approx* a = std::get_if<Approx>(&value)) return a->n_total;
    return std::get<Dense>(value).m;
}

std::expected<void, morvell::LocalSolveError> ReducedFactor::solve_in_place(
    std::span<double> x, const tanrel::SweepSchedule& schedule) const {
    if (const Dense* d = std::get_if<Dense>(&value)) {
        d->solve_in_place(x);
        return {};
    }
    const Approx& a = std::get<Approx>(value);
    if (x.size() < a.n_total)
        return std::unexpected(morvell::LocalSolveError{
            "work buffer too small: got " + std::to_string(x.size()) + ", need at least " + std::to_string(a.n_total),
            kApproxSolveContext});
    a.sequence.solve_in_place(x, schedule);
    return {};
}

// ---------------------------------------------------------------------------
// Back substitution

void backsub_block_from_scaled_rhs(std::span<double> out_e, std::span<const double> scaled,
                                   const CsrBlock& elim_rows, std::span<const double> inv_diag,
                                   std::span<const double> x_keep, bool allow_parallel) {
    const std::size_t rows = out_e.size();
    SUPPORT_CHECK(elim_rows.nrows == rows, "back substitution: block rows differ from out_e");
    SUPPORT_CHECK(scaled.size() >= rows && inv_diag.size() >= rows, "back substitution: scaled or inv_diag too short");
    SUPPORT_CHECK(x_keep.size() >= elim_rows.ncols, "back substitution: x_keep shorter than the block's columns");
    SUPPORT_CHECK(elim_rows.indptr.size() == rows + 1 && elim_rows.indptr[rows] <= elim_rows.indices.size() &&
                   elim_rows.indptr[rows] <= elim_rows.data.size(),
               "back substitution: block offsets do not match its rows or entries");

    auto body = [&](std::size_t b, std::size_t e) {
        backsub_rows(elim_rows, out_e.data(), scaled.data(), inv_diag.data(), x_keep.data(), b, e);
    };
    // Serial up to 10,000 rows, else chunks of 4,096; the per-row arithmetic
    // is the same either way.
    if (allow_parallel) {
        pool::chunked(rows, body);
    } else {
        body(0, rows);
    }
}

// ---------------------------------------------------------------------------
// The local solve

BlockElimSolver::BlockElimSolver(std::shared_ptr<const CrossTab> cross_tab, std::vector<double> inv_diag,
                                 ReducedFactor reduced_factor, bool eliminate_first, std::size_t n_local,
                                 std::size_t n_reduced)
    : cross_tab_(std::move(cross_tab)),
      inv_diag_(std::move(inv_diag)),
      reduced_factor_(std::move(reduced_factor)),
      eliminate_first_(eliminate_first),
      n_local_(n_local),
      n_reduced_(n_reduced) {
    // Overlapping columns pays off once they are long: for a few entries per
    // column the bookkeeping costs more than the chains it overlaps.
    if (const auto* a = std::get_if<ReducedFactor::Approx>(&reduced_factor_.value);
        a != nullptr && a->sequence.row_idx.size() >= kMinEntriesPerScheduledColumn * a->sequence.column_count())
        sweep_schedule_ = a->sequence.sweep_schedule(a->n_total);
}

std::expected<void, morvell::LocalSolveError> BlockElimSolver::solve_local_with_parallelism(
    std::span<double> rhs, std::span<double> out, bool allow_inner_parallel) const {
    SUPPORT_CHECK(cross_tab_ != nullptr, "local solve: solver without a cross table");
    const CrossTab& ct = *cross_tab_;
    const std::size_t n_q = ct.block.nrows;
    const std::size_t n_r = ct.block.ncols;
    const std::size_t n_local = n_local_;
    const std::size_t n_keep = std::min(n_q, n_r);
    const std::size_t n_elim = std::max(n_q, n_r);
    const std::size_t n_reduced = n_reduced_;

    // Positions of the two sides inside the local vector.
    const std::size_t elim_off = eliminate_first_ ? 0 : n_q;
    const std::size_t keep_off = eliminate_first_ ? n_q : 0;
    const CsrBlock& keep_rows = eliminate_first_ ? ct.block_t : ct.block;
    const CsrBlock& elim_rows = eliminate_first_ ? ct.block : ct.block_t;
    // Where the reduced solution lands in out: the kept levels at their own
    // local positions, a ground slot right after them.
    const std::size_t reduced_off = eliminate_first_ ? n_q : 0;

    // Every length, before anything is written.
    SUPPORT_CHECK(n_local == n_q + n_r && eliminate_first_ == (n_q >= n_r),
               "local solve: n_local or eliminate_first does not match the cross table");
    SUPPORT_CHECK(inv_diag_.size() == n_elim, "local solve: inv_diag does not match the eliminated side");
    SUPPORT_CHECK(n_reduced == reduced_factor_.n_reduced() && n_reduced >= n_keep && n_reduced <= n_keep + 1,
               "local solve: n_reduced does not match the reduced factor");
    SUPPORT_CHECK(rhs.size() >= n_local && rhs.size() - n_local >= n_reduced, "local solve: rhs shorter than scratch_size");
    SUPPORT_CHECK(out.size() >= n_local && out.size() - reduced_off >= n_reduced, "local solve: out too short");

    const std::span<double> local_rhs = rhs.subspan(0, n_local);
    const std::span<double> elim_part = rhs.subspan(elim_off, n_elim);
    const std::span<double> keep_part = rhs.subspan(keep_off, n_keep);
    const std::span<double> reduced_rhs = rhs.subspan(n_local, n_reduced);

    // Sign flip of the r part: the system becomes [[D_q, -C], [-C', D_r]].
    flip_sign(local_rhs.subspan(n_q));
    // Stay orthogonal to the constant null vector.
    remove_mean(local_rhs);
    // Scale the eliminated part by D_E^-1.
    for (std::size_t i = 0; i < n_elim; ++i) elim_part[i] = elim_part[i] * inv_diag_[i];
    // Reduced right-hand side: b_K + B_KE D_E^-1 b_E.
    keep_rows.spmv_assign_add(elim_part, keep_part, reduced_rhs.subspan(0, n_keep), allow_inner_parallel);
    // Ground slot of an approximate factor with a ground vertex.
    if (n_reduced > n_keep) reduced_rhs[n_keep] = 0.0;
    // The reduced right-hand side orthogonal to the constant vector too.
    remove_mean(reduced_rhs);
    // Solve the reduced system on a copy of it.
    const std::span<double> reduced_x = out.subspan(reduced_off, n_reduced);
    std::copy(reduced_rhs.begin(), reduced_rhs.end(), reduced_x.begin());
    if (auto solved = reduced_factor_.solve_in_place(reduced_x, sweep_schedule_); !solved) return solved;
    // y_E = D_E^-1 (b_E + B_EK y_K). With r eliminated this overwrites
    // the ground value at position n_q; with q eliminated it stays at n_local.
    backsub_block_from_scaled_rhs(out.subspan(elim_off, n_elim), elim_part, elim_rows, inv_diag_,
                                  out.subspan(keep_off, n_keep), allow_inner_parallel);
    // The local solution orthogonal to the constant vector.
    remove_mean(out.subspan(0, n_local));
    // Back to the unflipped sign.
    flip_sign(out.subspan(n_q, n_r));
    return {};
}

}  // namespace vexal
