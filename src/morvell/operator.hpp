// The one interface through which the Krylov solvers see a linear map: the
// system operator as well as the preconditioner.
#pragma once

#include <expected>
#include <span>

#include "morvell/error.hpp"

namespace morvell {

// y = A·x. There is no dimension query: callers pass x and y of the
// operator's dimension (and pass that dimension to the solvers themselves).
//
// Both operations are const and may be called from several threads at once
// on the same operator; an implementation with scratch state guards it.
class Operator {
public:
    virtual ~Operator() = default;

    // y = A·x; cannot fail.
    virtual void apply(std::span<const double> x, std::span<double> y) const = 0;

    // y = A·x; may fail. The default cannot fail. An implementation whose
    // work can fail overrides this and defines apply on top of it.
    virtual std::expected<void, ApplyError> try_apply(std::span<const double> x,
                                                      std::span<double> y) const {
        apply(x, y);
        return {};
    }

protected:
    Operator() = default;
    Operator(const Operator&) = default;
    Operator& operator=(const Operator&) = default;
    Operator(Operator&&) = default;
    Operator& operator=(Operator&&) = default;
};

}  // namespace morvell
