// The core's configuration records. The Python layer fills them in
// completely; the core checks none of the values and never changes them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <variant>

#include "tanrel/decomposition.hpp"  // tanrel::FactorizationConfig

namespace vexal {

// The Krylov method of a solve.
struct KrylovMethod {
    // Preconditioned conjugate gradients.
    struct CG {};
    // Restarted GMRES with `restart` Arnoldi steps per cycle.
    struct GMRES {
        std::size_t restart = 0;
    };

    std::variant<CG, GMRES> value{CG{}};

    static KrylovMethod cg() { return KrylovMethod{CG{}}; }
    static KrylovMethod gmres(std::size_t restart) { return KrylovMethod{GMRES{restart}}; }

    bool is_cg() const { return std::holds_alternative<CG>(value); }
    bool is_gmres() const { return std::holds_alternative<GMRES>(value); }
    // The restart length; only meaningful for GMRES (0 for CG).
    std::size_t restart() const {
        const GMRES* g = std::get_if<GMRES>(&value);
        return g ? g->restart : 0;
    }
};

// How D'WD is represented during the Krylov solve.
enum class OperatorRepr : std::uint8_t {
    Implicit = 0,  // applied through the weighted design at every product
    Explicit = 1,  // assembled once as a sparse matrix
};

struct SolverParams {
    KrylovMethod method;
    double tol = 0.0;
    std::size_t maxiter = 0;
    std::size_t max_refinements = 0;
    OperatorRepr operator_repr = OperatorRepr::Implicit;  // `operator` is a C++ keyword
};

// Settings of the sampled Schur complement.
struct ApproxSchurConfig {
    // Eliminated level e draws from a generator seeded with seed + e (wrapping).
    std::uint64_t seed = 0;
    // Samples per neighbour: 0 or 1 the single-sample walk, 2+ the multi-sample rule.
    std::uint32_t split = 0;
};

// Configuration of every subdomain's block-elimination local solver.
struct LocalSolverConfig {
    // Approximate factorisation of the reduced matrix on the sparse road.
    tanrel::FactorizationConfig tanrel;
    // Present: the sparse road uses the sampled Schur complement; absent: the exact one.
    std::optional<ApproxSchurConfig> approx_schur;
    // Subdomains whose smaller block has at most this many levels take the
    // dense road; 0 disables it.
    std::size_t dense_threshold = 0;
};

// How additive Schwarz sums its local corrections; the byte values are stored
// and pickled.
enum class ReductionStrategy : std::uint8_t {
    Auto = 0,               // chosen afresh at every application
    AtomicScatter = 1,      // one shared vector of atomic cells
    ParallelReduction = 2,  // private accumulators added at the end
};

// The Schwarz preconditioner; an absent config means no preconditioner.
struct PreconditionerConfig {
    struct Additive {
        LocalSolverConfig local;
        ReductionStrategy reduction = ReductionStrategy::Auto;
    };
    struct Multiplicative {
        LocalSolverConfig local;
    };

    std::variant<Additive, Multiplicative> value;

    static PreconditionerConfig additive(LocalSolverConfig local, ReductionStrategy reduction) {
        return PreconditionerConfig{Additive{std::move(local), reduction}};
    }
    static PreconditionerConfig multiplicative(LocalSolverConfig local) {
        return PreconditionerConfig{Multiplicative{std::move(local)}};
    }

    bool is_additive() const { return std::holds_alternative<Additive>(value); }
    bool is_multiplicative() const { return std::holds_alternative<Multiplicative>(value); }
    // The local-solver configuration of either variant.
    const LocalSolverConfig& local() const {
        return std::visit([](const auto& v) -> const LocalSolverConfig& { return v.local; }, value);
    }
};

}  // namespace vexal
