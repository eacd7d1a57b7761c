// Payloads of the configuration classes: the converted constructor
// arguments, immutable after construction. The mapping reads them directly.
#pragma once

#include "vexal_py/classes.hpp"

namespace vexal::py {

struct CgFields {
    double tol;
    std::uint64_t maxiter;
    OperatorRepr operator_repr;
    std::uint64_t max_refinements;
};

struct GmresFields {
    double tol;
    std::uint64_t maxiter;
    std::uint64_t restart;
    OperatorRepr operator_repr;
    std::uint64_t max_refinements;
};

struct AdditiveSchwarzFields {
    Ref local_solver;  // any object; checked when mapped
    ReductionStrategy reduction;
};

struct MultiplicativeSchwarzFields {
    Ref local_solver;
};

struct SchurComplementFields {
    Ref tanrel;        // a TanrelConfig or empty
    Ref approx_schur;  // an ApproxSchurConfig or empty
    std::uint64_t dense_threshold;
};

// TanrelConfig and ApproxSchurConfig.
struct SeedSplitFields {
    std::uint64_t seed;
    std::uint32_t split;
};

}  // namespace vexal::py
