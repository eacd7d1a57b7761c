// Active levels and the weighted cross-tabulation of a factor pair, and the
// connected components of the pair's bipartite level graph.
//
// For a pair (q, r) the levels of q that occur in some observation are
// numbered 0, 1, ... in ascending level order (compact q indices), likewise
// the levels of r. The CrossTab holds the weight sums of every (q level,
// r level) cell and of every level; `local_to_global` maps compact indices to
// global DOFs: first the active q levels, then the active r levels.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "vexal/design.hpp"
#include "vexal/error.hpp"
#include "vexal/observation.hpp"
#include "vexal/domain/csr_block.hpp"

namespace vexal {

// A connected component of a pair's level graph: compact q indices (rows of
// the block) and compact r indices (its columns), each ascending.
struct BipartiteComponent {
    std::vector<std::size_t> rows;
    std::vector<std::size_t> cols;

    friend bool operator==(const BipartiteComponent&, const BipartiteComponent&) = default;
};

// The weighted cross-tabulation of a pair's active levels. A plain value;
// once built it is shared read-only (std::shared_ptr<const CrossTab>) by the
// local solver and the pair-block data.
struct CrossTab {
    // n_q_act x n_r_act: weight sum of each cell; only sums unequal to 0.0
    // are stored (NaN sums are), columns ascending in every row.
    CsrBlock block;
    // n_r_act x n_q_act: the transpose of `block`.
    CsrBlock block_t;
    // Weight sum of each active level of q (of r), over every observation,
    // also those whose cell sum cancels to zero.
    std::vector<double> diag_q;
    std::vector<double> diag_r;

    // Builds the pair's cross-tabulation with the active levels of all
    // factors (from cross_tab::find_all_active_levels). Returns none when q or
    // r has no active level; otherwise the CrossTab and `local_to_global`.
    //
    // Pairs of up to 5,000,000 cells sum into a dense table; larger ones take
    // the sparse road, whose u32 row offsets cannot index more than
    // 4,294,967,295 observations: such a pair fails with NumericOverflow, as
    // does a pair whose DOF indices do not fit u32. Both roads give the same
    // bits for the same input.
    template <ObservationStore S>
    static std::expected<std::optional<std::pair<CrossTab, std::vector<std::uint32_t>>>, VexalError>
    build_for_pair_with_active(const WeightedDesign<S>& design, std::size_t q, std::size_t r,
                               const std::vector<std::vector<std::uint8_t>>& active);

    // Components in ascending order of their smallest vertex (q levels are
    // vertices 0..n_q_act-1, r level b is vertex n_q_act + b). Only stored
    // cells connect levels.
    std::vector<BipartiteComponent> bipartite_connected_components() const;

    // The cross-tabulation restricted to one component; the diagonals are
    // copied, not recomputed.
    CrossTab extract_component(const BipartiteComponent& component) const;
};

// Compact numbering of one pair's active levels.
struct CompactMapping {
    // Compact index of each level of q, or cross_tab::kInactive.
    std::vector<std::uint32_t> q_map;
    std::vector<std::uint32_t> r_map;
    // Global DOF of each compact index: the active q levels, then the active
    // r levels, each ascending.
    std::vector<std::uint32_t> local_to_global;
    std::size_t n_q_act = 0;
    std::size_t n_r_act = 0;
};

namespace cross_tab {

// Marker of a level without compact index, and of a column outside a
// component.
inline constexpr std::uint32_t kInactive = 4'294'967'295u;

// Largest cell count n_q_act * n_r_act of the dense road.
inline constexpr std::size_t kDenseMaxCells = 5'000'000;

// One flag per level of every factor (1: the level occurs in at least one
// observation, 0: it does not), in factor order. Bytes rather than
// std::vector<bool> so the flags can be set and read without bit masking.
using ActiveLevels = std::vector<std::vector<std::uint8_t>>;

// Flags every level that occurs in some observation; weights play no part.
template <ObservationStore S>
ActiveLevels find_all_active_levels(const WeightedDesign<S>& design);

// Compact numbering of the active levels of q and r, with their DOFs
// (offset + level, stored as u32). None when either side has no active level.
std::optional<CompactMapping> build_compact_mapping(std::span<const std::uint8_t> active_q,
                                                    std::span<const std::uint8_t> active_r, std::size_t n_levels_q,
                                                    std::size_t offset_q, std::size_t n_levels_r,
                                                    std::size_t offset_r);

// Test seams. The dense road's cell limit (kDenseMaxCells by default; 0
// forces the sparse road) and the sparse road's limit on a pair's observation
// count (4,294,967,295 by default, the most its u32 offsets can index). Set
// them only while no cross-tabulation is being built.
namespace testing {
void set_dense_max_cells(std::size_t cells);
void set_sparse_max_count(std::uint64_t count);
void reset_limits();
}  // namespace testing

}  // namespace cross_tab

extern template std::expected<std::optional<std::pair<CrossTab, std::vector<std::uint32_t>>>, VexalError>
CrossTab::build_for_pair_with_active(const WeightedDesign<ArrayStore>&, std::size_t, std::size_t,
                                     const std::vector<std::vector<std::uint8_t>>&);
extern template std::expected<std::optional<std::pair<CrossTab, std::vector<std::uint32_t>>>, VexalError>
CrossTab::build_for_pair_with_active(const WeightedDesign<FactorMajorStore>&, std::size_t, std::size_t,
                                     const std::vector<std::vector<std::uint8_t>>&);
extern template cross_tab::ActiveLevels cross_tab::find_all_active_levels(const WeightedDesign<ArrayStore>&);
extern template cross_tab::ActiveLevels cross_tab::find_all_active_levels(const WeightedDesign<FactorMajorStore>&);

}  // namespace vexal
