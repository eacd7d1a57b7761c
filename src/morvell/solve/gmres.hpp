// Restarted, flexibly right-preconditioned GMRES(m) and its workspace.
#pragma once

#include <cstddef>
#include <expected>
#include <span>
#include <utility>
#include <vector>

#include "morvell/error.hpp"
#include "morvell/operator.hpp"
#include "morvell/solve/cg.hpp"
#include "support/mapped_allocator.hpp"

namespace morvell {

// Columns of length n stored one after another, with a count of the columns
// filled so far.
struct KrylovBasis {
    support::MappedVector<double> values;  // the largest arrays of a solve, made on any thread
    std::size_t n = 0;
    std::size_t count = 0;

    std::span<double> column(std::size_t k) { return {values.data() + k * n, n}; }
    std::span<const double> column(std::size_t k) const { return {values.data() + k * n, n}; }
};

// The (m+1) x m upper Hessenberg matrix, column-major with leading dimension
// m+1: H(i,k) is values[k*ld + i].
struct Hessenberg {
    std::vector<double> values;
    std::size_t cols = 0;
    std::size_t ld = 0;

    double& at(std::size_t i, std::size_t k) { return values[k * ld + i]; }
    double at(std::size_t i, std::size_t k) const { return values[k * ld + i]; }
};

// Workspace of one gmres call for restart length m and dimension n,
// allocated once and reused by every cycle.
struct KrylovBuffers {
    KrylovBasis v_basis;             // v_0 .. v_m
    KrylovBasis z_basis;             // z_0 .. z_{m-1}
    Hessenberg hessenberg;           // (m+1) x m
    std::vector<double> givens_c;    // m
    std::vector<double> givens_s;    // m
    std::vector<double> g_rhs;       // m+1
    std::vector<double> arnoldi_w;   // n

    // Every field 0.0, counts 0. Every size is computed with overflow checks;
    // a size that does not fit a machine word or a vector, or an allocation
    // that fails, throws support::OutOfMemory (a std::bad_alloc) naming the
    // workspace and its whole size.
    static KrylovBuffers make(std::size_t m, std::size_t n);
};

// Orthogonalises w against v_0 .. v_j (one modified Gram-Schmidt pass) and
// fills column j of H, H(j+1,j) = ‖w‖. Returns (‖w‖, largest |H(i,j)|, NaN
// ignored).
std::pair<double, double> modified_gram_schmidt(std::span<double> w, const KrylovBasis& v_basis,
                                                Hessenberg& hessenberg, std::size_t j);

// Applies rotations 0 .. k-1 to column k of H.
void apply_previous_givens(Hessenberg& hessenberg, std::span<const double> givens_c,
                           std::span<const double> givens_s, std::size_t k);

// Back substitution on the leading k x k block of H; a diagonal too small
// against its row's value gives 0.0 (and sets *cut when that value is not 0).
std::vector<double> solve_upper_triangular(const Hessenberg& hessenberg, std::span<const double> g,
                                           std::size_t k, bool* cut = nullptr);

// Solves A·x = b from x = 0 with GMRES(restart), M applied from the right and
// stored per step (nullptr: no preconditioner). Converges when the residual
// estimate reaches tol·‖b‖, unless the triangular solve had to leave a
// component out: the true residual then decides, as after a breakdown. At
// most maxiter Arnoldi steps over all cycles. A restart
// of 0 is taken as 1. Returns the first ApplyError of A or M instead of an
// outcome. The workspace is sized for min(restart, maxiter) steps; when it
// cannot exist (e.g. both near 2^64) or be allocated, support::OutOfMemory
// is thrown before any operator call.
//
// Runs on the calling thread, takes no lock; several runs may share one
// operator and preconditioner.
std::expected<KrylovOutcome, ApplyError> gmres(const Operator& op, std::size_t n,
                                               const Operator* preconditioner, std::span<const double> b,
                                               double tol, std::size_t maxiter, std::size_t restart);

}  // namespace morvell
