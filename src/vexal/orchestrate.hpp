// The build roads of the Solver: from a weighted design, an operator
// representation and an optional preconditioner configuration to what the
// Krylov solves use.
//
//   operator  configuration   road          preconditioner   explicit Gramian
//   Implicit  absent          none          none             none
//   Implicit  Additive        additive      additive         none
//   Implicit  Multiplicative  pair-block    multiplicative   from the pair blocks
//   Explicit  Additive        pair-block    additive         from the pair blocks
//   Explicit  Multiplicative  pair-block    multiplicative   from the pair blocks
//   Explicit  absent          observation   none             from the observations
//
// A model with fewer than two factors has no factor pair and so no subdomain:
// no Schwarz preconditioner is built, the roads that need an explicit Gramian
// take it from the observations, and the Krylov solves are preconditioned by
// the inverse diagonal of D'WD instead (exact for one factor, where D'WD is
// diagonal).
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "morvell/operator.hpp"
#include "vexal/config.hpp"
#include "vexal/design.hpp"
#include "vexal/error.hpp"
#include "vexal/operator/gramian.hpp"
#include "vexal/operator/preconditioner_variants.hpp"

namespace vexal {

// y_i = inv_i * x_i: the Jacobi preconditioner of models without a factor
// pair. inv_i = 1 / d_i for a diagonal entry d_i > 0, else 0.
class InverseDiagonal final : public morvell::Operator {
public:
    explicit InverseDiagonal(std::vector<double> inverse) : inverse_(std::move(inverse)) {}

    // From the diagonal of D'WD, which is D'W·1: the total weight per level.
    template <ObservationStore S>
    static InverseDiagonal of_design(const WeightedDesign<S>& design);

    void apply(std::span<const double> x, std::span<double> y) const override;
    const std::vector<double>& inverse() const { return inverse_; }

private:
    std::vector<double> inverse_;
};

// What a build road produced.
struct BuildOutput {
    std::optional<FePreconditioner> preconditioner;
    std::optional<Gramian> gramian;
    std::shared_ptr<const InverseDiagonal> diagonal;  // only without a factor pair
};

// Whether the road of this operator and preconditioner kind is the pair-block
// road, whose Solver multiplies with the Gramian from the pair blocks.
inline bool takes_pair_block_road(OperatorRepr op, bool multiplicative) {
    return multiplicative || op == OperatorRepr::Explicit;
}

// Runs the road of the table above.
template <ObservationStore S>
std::expected<BuildOutput, VexalError> run_build_road(const WeightedDesign<S>& design, OperatorRepr op,
                                                      const std::optional<PreconditionerConfig>& config);

// The roads themselves (run_build_road chooses one).
template <ObservationStore S>
std::expected<FePreconditioner, VexalError> additive_road(const WeightedDesign<S>& design,
                                                          const PreconditionerConfig& config);
template <ObservationStore S>
std::expected<std::pair<FePreconditioner, Gramian>, VexalError> pair_block_road(const WeightedDesign<S>& design,
                                                                                 const PreconditionerConfig& config);
template <ObservationStore S>
std::expected<Gramian, VexalError> observation_road(const WeightedDesign<S>& design);
// The pair-block road's Gramian without its subdomains and local solvers.
template <ObservationStore S>
std::expected<Gramian, VexalError> pair_block_gramian(const WeightedDesign<S>& design);

// The explicit Gramian of a Solver around a prebuilt preconditioner: the one
// the road that builds such a preconditioner holds (from the pair blocks, or
// from the observations without a factor pair), none on the additive road.
// The Solver then multiplies exactly as the one that built the
// preconditioner.
template <ObservationStore S>
std::expected<std::optional<Gramian>, VexalError> gramian_for_prebuilt(const WeightedDesign<S>& design,
                                                                       OperatorRepr op, bool multiplicative);

}  // namespace vexal
