// The Gramian D'WD assembled explicitly as one symmetric CSR matrix over all
// DOFs. Two builders: from the observations (Gramian::build) and from the
// per-pair cross-tabulations the preconditioner build already made
// (Gramian::from_pair_blocks).
//
// Entries: the diagonal at DOF(f, l) sums the weights of the observations at
// level l of factor f; the entry at (DOF(q, a), DOF(r, b)) of two different
// factors sums the weights of the observations at both levels. Two levels of
// one factor never meet.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <variant>
#include <vector>

#include "morvell/sparse_matrix.hpp"
#include "vexal/design.hpp"
#include "vexal/domain/factor_pairs.hpp"
#include "vexal/error.hpp"
#include "vexal/observation.hpp"

namespace vexal {

// Largest row count and row offset a CSR matrix with u32 offsets can hold.
inline constexpr std::uint64_t kU32Max = 4'294'967'295;

// Sums keyed by a u64: open addressing with linear probing over a power-of-
// two table, so that filling touches one cache line per observation. Iteration
// order is the table's, which nothing downstream depends on.
class KeySumMap {
public:
    KeySumMap() = default;

    std::size_t size() const { return size_ + (has_free_key_ ? 1 : 0); }

    // Makes room for n keys without rehashing.
    void reserve(std::size_t n);

    // The sum of `key`, created as 0.0 when absent.
    double& at(std::uint64_t key) {
        if (key == kFree) [[unlikely]] {
            has_free_key_ = true;
            return free_key_sum_;
        }
        if ((size_ + 1) * 10 > slots_.size() * 7) grow();
        std::size_t i = slot_of(key);
        while (true) {
            Slot& s = slots_[i];
            if (s.key == key) return s.sum;
            if (s.key == kFree) {
                s.key = key;
                ++size_;
                return s.sum;
            }
            i = (i + 1) & mask_;
        }
    }

    // f(key, sum) for every key.
    template <class F>
    void for_each(F&& f) const {
        for (const Slot& s : slots_)
            if (s.key != kFree) f(s.key, s.sum);
        if (has_free_key_) f(kFree, free_key_sum_);
    }

private:
    // Marks a free slot; a real key of this value is kept aside.
    static constexpr std::uint64_t kFree = ~std::uint64_t{0};
    struct Slot {
        std::uint64_t key = kFree;
        double sum = 0.0;
    };

    std::size_t slot_of(std::uint64_t key) const {
        return static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ull) >> shift_) & mask_;
    }
    void grow();
    void rehash(std::size_t n_slots);

    std::vector<Slot> slots_;
    std::size_t size_ = 0;
    std::size_t mask_ = 0;
    int shift_ = 64;
    bool has_free_key_ = false;
    double free_key_sum_ = 0.0;
};

// The weighted co-occurrence counts of one factor pair (q, r): the cell of
// levels (a, b) has key a · n_r + b. Up to 5,000,000 cells a flat table
// (Dense), above that a map holding only the cells that occur (Sparse). The
// kind depends only on n_q · n_r, so every accumulator of one pair has the
// same kind.
class PairAccumulator {
public:
    static constexpr std::size_t kDenseMaxCells = 5'000'000;

    using Dense = std::vector<double>;
    using Sparse = KeySumMap;

    // Dense with n_q · n_r zeros, or Sparse with room for
    // min(n_q · n_r, capacity_hint) keys.
    PairAccumulator(std::size_t n_q, std::size_t n_r, std::size_t capacity_hint);

    std::size_t n_q() const { return n_q_; }
    std::size_t n_r() const { return n_r_; }
    bool is_dense() const { return std::holds_alternative<Dense>(storage_); }

    // Adds w to the cell of (level_q, level_r); the levels are below n_q and
    // n_r.
    void add(std::uint32_t level_q, std::uint32_t level_r, double w) {
        const std::uint64_t key = std::uint64_t{level_q} * n_r_ + level_r;
        if (auto* dense = std::get_if<Dense>(&storage_))
            (*dense)[key] += w;
        else
            std::get<Sparse>(storage_).at(key) += w;
    }

    // Adds every cell of another accumulator of the same pair into this one.
    void merge_from(const PairAccumulator& other);

    // Room for `n` more keys (Sparse only; capped at the cell count).
    void reserve_more(std::size_t n);
    // Number of cells held: all of them (Dense) or the keys present (Sparse).
    std::size_t size() const;

    // f(key, sum) for every cell: Dense in key order, Sparse in map order.
    template <class F>
    void for_each_cell(F&& f) const {
        if (const auto* dense = std::get_if<Dense>(&storage_)) {
            for (std::size_t k = 0; k < dense->size(); ++k) f(std::uint64_t{k}, (*dense)[k]);
        } else {
            std::get<Sparse>(storage_).for_each(f);
        }
    }

private:
    std::variant<Dense, Sparse> storage_;
    std::size_t n_q_;
    std::size_t n_r_;
};

// The diagonal and the pair accumulators of D'WD.
struct FullMatrix {
    std::vector<double> diagonal;               // n_dofs
    std::vector<PairAccumulator> accumulators;  // one per factor pair, in pair order
};

// Every (q, r) with q < r, ordered by q, then r.
std::vector<std::pair<std::size_t, std::size_t>> factor_pairs_of(std::size_t n_factors);

// Accumulates the diagonal and every pair's co-occurrence sums. Up to 100,000
// observations on the calling thread; above that the observations are cut
// into one chunk per worker, each chunk filling its own accumulators (the
// diagonal is shared, added to by compare-and-swap), and chunk 0 absorbs the
// others in chunk order on the calling thread.
template <ObservationStore S>
FullMatrix build_full_matrix(const WeightedDesign<S>& design);

// The symmetric CSR matrix of the sums greater than 0 (zero, negative and NaN
// sums are left out, the diagonal's too), columns ascending in every row.
// Row counts and offsets are counted in 64 bits; a row count above
// `offset_limit` fails with NumericOverflow "row nnz exceeds u32 at row {}",
// offsets that would pass it with "cumulative indptr exceeds u32 at row {}",
// before anything is allocated for the entries. The limit is lowered only by
// tests.
template <ObservationStore S>
std::expected<morvell::SparseMatrix, VexalError> build_symmetric_csr(const WeightedDesign<S>& design,
                                                                     std::span<const double> diagonal,
                                                                     std::span<const PairAccumulator> accumulators,
                                                                     std::uint64_t offset_limit = kU32Max);

// D'WD as one shared, immutable SparseMatrix of dimension n_dofs. Copies
// share the matrix.
class Gramian {
public:
    explicit Gramian(std::shared_ptr<const morvell::SparseMatrix> matrix);

    const morvell::SparseMatrix& matrix() const { return *matrix_; }
    const std::shared_ptr<const morvell::SparseMatrix>& shared_matrix() const { return matrix_; }

    // Straight from the observations: build_full_matrix, then
    // build_symmetric_csr. Fails only with NumericOverflow.
    template <ObservationStore S>
    static std::expected<Gramian, VexalError> build(const WeightedDesign<S>& design);

    // From the pairs' cross-tabulations, in pair order. Row g of level i of
    // factor f holds the entries of the blocks where f is the second factor
    // (block_t row i), then the diagonal (stored whatever its value), then the
    // blocks where f is the first factor (block row i): ascending without a
    // sort. Rows of inactive levels, and of factors in no block, are empty.
    // Fails with NumericOverflow as build_symmetric_csr (`offset_limit` is
    // lowered only by tests).
    static std::expected<Gramian, VexalError> from_pair_blocks(std::span<const PairBlockData> blocks,
                                                               std::size_t n_factors, std::size_t n_dofs,
                                                               std::uint64_t offset_limit = kU32Max);

private:
    std::shared_ptr<const morvell::SparseMatrix> matrix_;
};

extern template FullMatrix build_full_matrix(const WeightedDesign<ArrayStore>&);
extern template FullMatrix build_full_matrix(const WeightedDesign<FactorMajorStore>&);
extern template std::expected<morvell::SparseMatrix, VexalError> build_symmetric_csr(
    const WeightedDesign<ArrayStore>&, std::span<const double>, std::span<const PairAccumulator>, std::uint64_t);
extern template std::expected<morvell::SparseMatrix, VexalError> build_symmetric_csr(
    const WeightedDesign<FactorMajorStore>&, std::span<const double>, std::span<const PairAccumulator>, std::uint64_t);
extern template std::expected<Gramian, VexalError> Gramian::build(const WeightedDesign<ArrayStore>&);
extern template std::expected<Gramian, VexalError> Gramian::build(const WeightedDesign<FactorMajorStore>&);

}  // namespace vexal
