#include "vexal/operator/implicit_gramian.hpp"

#include <algorithm>

#include "pool/pool.hpp"
#include "support/internal_error.hpp"

namespace vexal {

template <ObservationStore S>
ImplicitGramian<S>::ImplicitGramian(const WeightedDesign<S>& design)
    : design_(design), scratch_(design.n_obs(), 0.0) {}

template <ObservationStore S>
void ImplicitGramian<S>::apply(std::span<const double> x, std::span<double> y) const {
    // The lock is held across the design's parallel loops, so it is taken
    // inside the isolated region: the holder already has its place among the
    // pool's threads, and while it waits inside the loops it runs only their
    // tasks, never an unrelated one that could block on this same lock.
    pool::isolate([&] {
        support::PoisonGuard guard(scratch_mutex_);
        SUPPORT_CHECK(!guard.poisoned(), "ImplicitGramian::apply: scratch lock poisoned");
        // Checked under the lock: a failed check poisons it like any other
        // internal error met while the scratch is held.
        SUPPORT_CHECK(x.size() >= design_.n_dofs(), "ImplicitGramian::apply: x is shorter than n_dofs");
        SUPPORT_CHECK(y.size() >= design_.n_dofs(), "ImplicitGramian::apply: y is shorter than n_dofs");

        std::fill(scratch_.begin(), scratch_.end(), 0.0);
        design_.gather_add(x, scratch_);   // scratch = D·x
        design_.rmatvec_wdt(scratch_, y);  // y = D'W·scratch
    });
}

template class ImplicitGramian<ArrayStore>;
template class ImplicitGramian<FactorMajorStore>;

}  // namespace vexal
