// The Gramian D'WD applied matrix-free through the weighted design: one
// product D·x into an observation-length scratch vector, then D'W of it.
// (The explicitly assembled Gramian is in vexal/operator/gramian.hpp.)
#pragma once

#include <span>
#include <vector>

#include "morvell/operator.hpp"
#include "support/mapped_allocator.hpp"
#include "support/poison_mutex.hpp"
#include "vexal/design.hpp"

namespace vexal {

// Square operator of dimension design.n_dofs(). Made for one Krylov solve and
// dropped at its end; it must not outlive the design it refers to.
template <ObservationStore S>
class ImplicitGramian final : public morvell::Operator {
public:
    // scratch: n_obs zeros behind a fresh, unlocked mutex.
    explicit ImplicitGramian(const WeightedDesign<S>& design);

    // y = D'W·D·x; x and y hold at least n_dofs entries. Concurrent calls
    // run one after another on the scratch lock. An internal error raised
    // while the lock is held poisons it, and every later call stops with an
    // internal error as well.
    void apply(std::span<const double> x, std::span<double> y) const override;

private:
    const WeightedDesign<S>& design_;
    mutable support::PoisonMutex scratch_mutex_;
    mutable support::MappedVector<double> scratch_;  // guarded by scratch_mutex_
};

extern template class ImplicitGramian<ArrayStore>;
extern template class ImplicitGramian<FactorMajorStore>;

}  // namespace vexal
