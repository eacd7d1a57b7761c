// vexal: least squares with several high-dimensional categorical fixed
// effects. This is the public header of the core, for the Python binding and
// the benchmark driver; it pulls in neither the threading library nor the
// build machinery.
//
// Objects
//   SolverParams, KrylovMethod, OperatorRepr, PreconditionerConfig,
//   LocalSolverConfig, ApproxSchurConfig, ReductionStrategy
//                           the configuration records (config.hpp)
//   ArrayStore, FactorMajorStore, CategoriesView
//                           the observations: level codes and weights
//                           (observation.hpp)
//   WeightedDesign<S>       D and W over a store: level counts, DOF offsets,
//                           D'W·y and D·x (design.hpp)
//   Solver<S>, SolveResult, BatchSolveResult
//                           the built solver and its results (solver.hpp)
//   FePreconditioner        the built Schwarz preconditioner, its entries and
//                           statistics (operator/preconditioner.hpp)
// Entry points
//   Solver<ArrayStore>::create, Solver<S>::build, Solver<S>::with_preconditioner
//   Solver<S>::solve, Solver<S>::solve_batch
//   pool::worker_count      the pool's worker count (pool/workers.hpp)
// Errors
//   Values: std::expected<T, VexalError> (error.hpp). A broken internal
//   invariant throws support::InternalError.
// Threading
//   Builds and solves run parallel loops on the process-wide pool. A built
//   Solver may be shared between threads: solve and solve_batch are const
//   and thread-safe.
#pragma once

#include "pool/workers.hpp"
#include "vexal/config.hpp"
#include "vexal/design.hpp"
#include "vexal/error.hpp"
#include "vexal/observation.hpp"
#include "vexal/operator/preconditioner.hpp"
#include "vexal/solver.hpp"
