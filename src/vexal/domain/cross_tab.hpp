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
#include "vexal/domain/csr_block.hpp"
#include "vexal/error.hpp"
#include "vexal/index_limits.hpp"
#include "vexal/observation.hpp"

namespace vexal {

namespace cross_tab {

// Marker of a level without compact index, and of a column outside a
// component.
inline constexpr std::uint32_t kInactive = static_cast<std::uint32_t>(kU32Max);

// Largest cell count n_q_act * n_r_act of the dense road.
inline constexpr std::size_t kDenseMaxCells = 5'000'000;

// The limits that choose and bound a pair's road; the defaults are the
// production values. dense_max_cells: the dense road's cell limit (0 forces
// the sparse road). sparse_max_count: the sparse road's limit on a pair's
// observation count, at most the 4,294,967,295 its u32 offsets can index
// (larger values count as that).
struct RoadLimits {
    std::size_t dense_max_cells = kDenseMaxCells;
    std::uint64_t sparse_max_count = kU32Max;
};

}  // namespace cross_tab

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
    // factors (from cross_tab::find_all_active_levels). Returns std::nullopt when q or
    // r has no active level; otherwise the CrossTab and `local_to_global`.
    //
    // Pairs of up to 5,000,000 cells sum into a dense table; larger ones take
    // the sparse road, whose u32 row offsets cannot index more than
    // 4,294,967,295 observations: such a pair fails with NumericOverflow, as
    // does a pair whose DOF indices do not fit u32. Both roads give the same
    // bits for the same input, and so does a large pair built on the pool:
    // its observations are sorted stably by level, so every sum still runs
    // in observation order. `limits` moves these bounds (tests only).
    template <ObservationStore S>
    static std::expected<std::optional<std::pair<CrossTab, std::vector<std::uint32_t>>>, VexalError>
    build_for_pair_with_active(const WeightedDesign<S>& design, std::size_t q, std::size_t r,
                               const std::vector<std::vector<std::uint8_t>>& active,
                               const cross_tab::RoadLimits& limits = {});

    // Components in ascending order of their smallest vertex (q levels are
    // vertices 0..n_q_act-1, r level b is vertex n_q_act + b), each one's
    // levels ascending. Only stored cells connect levels. The cells are
    // joined on the pool; the components do not depend on the order.
    std::vector<BipartiteComponent> bipartite_connected_components() const;

    // The cross-tabulation restricted to one component; the diagonals are
    // copied, not recomputed.
    CrossTab extract_component(const BipartiteComponent& component) const;

    // The same with the caller's column-position buffer: block.ncols entries,
    // all cross_tab::kInactive on entry and again on return (only the
    // component's own columns are written and reset), so one buffer serves
    // every component of a pair at a cost linear in the component's size.
    CrossTab extract_component(const BipartiteComponent& component, std::vector<std::uint32_t>& position) const;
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

// One flag per level of every factor (1: the level occurs in at least one
// observation, 0: it does not), in factor order. Bytes rather than
// std::vector<bool> so the flags can be set and read without bit masking.
using ActiveLevels = std::vector<std::vector<std::uint8_t>>;

// Flags every level that occurs in some observation; weights play no part.
template <ObservationStore S>
ActiveLevels find_all_active_levels(const WeightedDesign<S>& design);

// Compact numbering of the active levels of q and r, with their DOFs
// (offset + level, stored as u32). std::nullopt when either side has no active level.
std::optional<CompactMapping> build_compact_mapping(std::span<const std::uint8_t> active_q,
                                                    std::span<const std::uint8_t> active_r, std::size_t n_levels_q,
                                                    std::size_t offset_q, std::size_t n_levels_r,
                                                    std::size_t offset_r);

}  // namespace cross_tab

extern template std::expected<std::optional<std::pair<CrossTab, std::vector<std::uint32_t>>>, VexalError>
CrossTab::build_for_pair_with_active(const WeightedDesign<ArrayStore>&, std::size_t, std::size_t,
                                     const std::vector<std::vector<std::uint8_t>>&, const cross_tab::RoadLimits&);
extern template std::expected<std::optional<std::pair<CrossTab, std::vector<std::uint32_t>>>, VexalError>
CrossTab::build_for_pair_with_active(const WeightedDesign<FactorMajorStore>&, std::size_t, std::size_t,
                                     const std::vector<std::vector<std::uint8_t>>&, const cross_tab::RoadLimits&);
extern template cross_tab::ActiveLevels cross_tab::find_all_active_levels(const WeightedDesign<ArrayStore>&);
extern template cross_tab::ActiveLevels cross_tab::find_all_active_levels(const WeightedDesign<FactorMajorStore>&);

}  // namespace vexal
