// morvell: Krylov solvers and Schwarz domain-decomposition preconditioners
// over an abstract linear operator.
//
// Objects
//   Operator                  y = A·x, the system or a preconditioner; the one
//                             virtual interface (operator.hpp)
//   SparseMatrix              a CSR Operator with u32 indices (sparse_matrix.hpp)
//   SubdomainCore             a subdomain's global indices and partition
//                             weights: restrict and prolongate (domain.hpp)
//   LocalSolverType           the concept of a subdomain's local solver, and
//   SubdomainEntry            a core joined to its local solver (local_solve.hpp)
//   AdditiveExecutor          additive Schwarz: every local solve at once, the
//                             corrections summed (schwarz/additive/executor.hpp)
//   MultiplicativeSchwarzPreconditioner
//                             one sweep over the entries, its residual kept
//                             current by a ResidualUpdaterType
//                             (schwarz/multiplicative.hpp)
// Entry points
//   cg, gmres                 preconditioned Krylov solves from x = 0
//                             (solve/cg.hpp, solve/gmres.hpp)
// Errors
//   Values: ApplyError from an application or solve, LocalSolveError from a
//   local solve, SubdomainEntryBuildError and SubdomainCoreBuildError from
//   construction (error.hpp). A broken internal invariant throws
//   support::InternalError and poisons the locks it unwinds through.
// Threading
//   Parallel loops run on the process-wide pool (pool/pool.hpp). Operators,
//   entries and local solvers are immutable once built and may be applied
//   from several threads at once; the multiplicative sweep serialises its
//   applications on its own lock.
#pragma once

#include "morvell/domain.hpp"
#include "morvell/error.hpp"
#include "morvell/local_solve.hpp"
#include "morvell/operator.hpp"
#include "morvell/schwarz/additive/executor.hpp"
#include "morvell/schwarz/multiplicative.hpp"
#include "morvell/solve/cg.hpp"
#include "morvell/solve/gmres.hpp"
#include "morvell/sparse_matrix.hpp"
