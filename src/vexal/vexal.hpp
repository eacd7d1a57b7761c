// The public surface of the core, for the Python binding and the benchmark
// driver: the configuration records, the observation stores, the Solver over
// either store with its results, the core error type, and the built
// fixed-effects preconditioner (what pickling and diagnostics need of it).
//
// Errors are values (std::expected<T, VexalError>); a broken internal
// invariant throws support::InternalError. Solvers may be shared between
// threads once built: solve and solve_batch are const and thread-safe.
#pragma once

#include "vexal/config.hpp"
#include "vexal/error.hpp"
#include "vexal/observation.hpp"
#include "vexal/operator/preconditioner.hpp"
#include "vexal/solver.hpp"
