// The local solver of one subdomain: block elimination of the larger level
// block, a factor of the reduced (Schur-complement) system on the kept side,
// and back substitution.
//
// The local matrix is [[diag(diag_q), C], [C', diag(diag_r)]] with C the
// CrossTab's `block`; local positions 0 .. n_q-1 are the q levels, n_q ..
// n_q+n_r-1 the r levels. The solve flips the sign of the r part, so that it
// works on [[D_q, -C], [-C', D_r]], whose rows sum to zero: it removes means
// to stay orthogonal to the constant vector, eliminates, solves the reduced
// system, substitutes back and flips the sign again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "morvell/error.hpp"
#include "morvell/local_solve.hpp"
#include "tanrel/decomposition.hpp"
#include "vexal/domain/cross_tab.hpp"
#include "vexal/domain/csr_block.hpp"

namespace vexal {

// Dense factor of the reduced m x m system, anchored at its last kept level:
// the row-major lower Cholesky factor L of the leading (m-1) x (m-1) minor,
// L[i][j] at i * (m-1) + j, zeros above the diagonal; empty when m < 2. The
// anchor's value is fixed at 0 in every solve.
struct AnchoredDenseCholesky {
    std::vector<double> factor;
    std::size_t m = 0;

    // Factors the (m-1) x (m-1) row-major anchored matrix `s` (given up by
    // the caller; only its lower triangle is read). std::nullopt when it is not
    // positive definite (some pivot not greater than 0, NaN included).
    // Part of the reduced-factor construction; defined with it in
    // reduced_factor.cpp.
    static std::optional<AnchoredDenseCholesky> factor_dense_minor(std::vector<double> s, std::size_t m);

    // Solves L L' y = x on the first m-1 entries in place and sets x[m-1] to
    // 0. x must hold at least m entries.
    void solve_in_place(std::span<double> x) const;

    friend bool operator==(const AnchoredDenseCholesky&, const AnchoredDenseCholesky&) = default;
};

// The factor of a subdomain's reduced system.
struct ReducedFactor {
    // The approximate Cholesky factor; n_total counts a ground vertex when
    // the factorisation added one (n_total = n or n + 1), n is n_keep.
    struct Approx {
        tanrel::EliminationSequence sequence;
        std::size_t n_total = 0;
        std::size_t n = 0;
    };
    using Dense = AnchoredDenseCholesky;

    // Pickled with tags 0 (Approx) and 1 (Dense), the variant order here.
    std::variant<Approx, Dense> value;

    // The size of the system the factor solves: n_total, or m.
    std::size_t n_reduced() const;

    // Solves in place on x (n_reduced entries). Only Approx can fail: when x
    // is shorter than n_total ("work buffer too small"). `schedule` (of the
    // Approx sequence, see EliminationSequence::sweep_schedule) lets its
    // sweeps overlap columns; same result.
    std::expected<void, morvell::LocalSolveError> solve_in_place(
        std::span<double> x, const tanrel::SweepSchedule& schedule = {}) const;
};

// out_e[i] = (sum over row i of `elim_rows` of data * x_keep[col], from +0.0
// in stored order) * inv_diag[i] + scaled[i], for every eliminated level i.
// Rows run in chunks of 4,096 on the pool when allowed and there are more
// than 10,000 of them, with the serial result bit for bit.
void backsub_block_from_scaled_rhs(std::span<double> out_e, std::span<const double> scaled,
                                   const CsrBlock& elim_rows, std::span<const double> inv_diag,
                                   std::span<const double> x_keep, bool allow_parallel);

// One subdomain's local solver; immutable after construction and shared
// read-only by every thread of a sweep.
class BlockElimSolver final {
public:
    // From its fields, in the order the pickle writes them. n_local is
    // n_q + n_r; n_reduced is m (Dense) or n_total (Approx).
    BlockElimSolver(std::shared_ptr<const CrossTab> cross_tab, std::vector<double> inv_diag,
                    ReducedFactor reduced_factor, bool eliminate_first, std::size_t n_local,
                    std::size_t n_reduced);

    const std::shared_ptr<const CrossTab>& cross_tab() const { return cross_tab_; }
    const std::vector<double>& inv_diag() const { return inv_diag_; }
    const ReducedFactor& reduced_factor() const { return reduced_factor_; }
    bool eliminate_first() const { return eliminate_first_; }
    std::size_t n_local() const { return n_local_; }
    std::size_t n_reduced() const { return n_reduced_; }
    // The schedule of an Approx factor's sweeps (empty for Dense, and for
    // short columns), made once here for every solve.
    const tanrel::SweepSchedule& sweep_schedule() const { return sweep_schedule_; }

    // n_local + n_reduced (wrapping; the entry check rejects a wrapped sum).
    std::size_t scratch_size() const { return n_local_ + n_reduced_; }

    std::expected<void, morvell::LocalSolveError> solve_local(std::span<double> rhs, std::span<double> out,
                                                             bool allow_inner_parallel) const {
        return solve_local_with_parallelism(rhs, out, allow_inner_parallel);
    }

    std::expected<void, morvell::LocalSolveError> solve_local_with_parallelism(std::span<double> rhs,
                                                                               std::span<double> out,
                                                                               bool allow_inner_parallel) const;

private:
    std::shared_ptr<const CrossTab> cross_tab_;
    std::vector<double> inv_diag_;
    ReducedFactor reduced_factor_;
    bool eliminate_first_ = false;
    std::size_t n_local_ = 0;
    std::size_t n_reduced_ = 0;
    tanrel::SweepSchedule sweep_schedule_;
};

// One subdomain of the fixed-effects preconditioner with its local solver.
using FeEntry = morvell::SubdomainEntry<BlockElimSolver>;

}  // namespace vexal
