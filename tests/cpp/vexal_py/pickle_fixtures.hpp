// Preconditioners built by the real Solver from small random designs, for
// the pickle tests and the fuzz seed corpus.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "vexal/solver_fixtures.hpp"
#include "vexal/solver.hpp"

namespace pickle_fixture {

struct Design {
    const char* name;
    std::size_t n_obs;
    std::size_t n_factors;
    std::size_t levels;  // per group
    std::size_t groups;
    bool multiplicative;
    bool dense;  // dense local factors where the smaller block allows, else approximate
    std::uint64_t seed;
};

// The designs of the round-trip tests: 2, 3 and 4 factors, additive and
// multiplicative, dense and approximate local factors.
inline const std::vector<Design>& designs() {
    static const std::vector<Design> all = {
        {"additive_2f_dense", 300, 2, 8, 2, false, true, 1},
        {"additive_3f_approx", 400, 3, 10, 2, false, false, 2},
        {"additive_4f_dense", 500, 4, 6, 3, false, true, 3},
        {"additive_4f_approx", 500, 4, 9, 1, false, false, 4},
        {"multiplicative_2f_approx", 300, 2, 12, 1, true, false, 5},
        {"multiplicative_3f_dense", 400, 3, 7, 2, true, true, 6},
        {"multiplicative_4f_approx", 500, 4, 8, 2, true, false, 7},
    };
    return all;
}

// Smaller ones for the fuzz seed corpus, whose streams should stay short.
inline const std::vector<Design>& seed_designs() {
    static const std::vector<Design> all = {
        {"additive_2f_dense", 40, 2, 4, 2, false, true, 11},
        {"additive_3f_approx", 50, 3, 4, 1, false, false, 12},
        {"additive_4f_dense", 60, 4, 3, 2, false, true, 13},
        {"multiplicative_2f_approx", 40, 2, 5, 1, true, false, 14},
        {"multiplicative_3f_dense", 50, 3, 4, 2, true, true, 15},
        {"multiplicative_4f_approx", 60, 4, 3, 1, true, false, 16},
    };
    return all;
}

// An additive preconditioner with n_dofs 2 and scratch_max 3 whose one entry
// has global indices [0, 1], Uniform weights of count 2, a 1 x 1 block and
// block_t each holding 2.0, diag_q [2.0], diag_r [2.0], inv_diag [0.5], a
// dense factor with m = 1 and no values, eliminate_first, n_local 2 and
// n_reduced 1.
inline const std::vector<std::uint8_t> kExample74 = {
    0x00, 0x01, 0x02, 0x00, 0x01, 0x00, 0x02, 0x02, 0x00, 0x01, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x40, 0x01, 0x01, 0x02, 0x00, 0x01, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x40, 0x01,
    0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x40, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x40,
    0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xE0, 0x3F, 0x01, 0x00, 0x01, 0x01, 0x02, 0x01, 0x02, 0x03};

inline solver_fixture::Problem problem(const Design& d) {
    return solver_fixture::random_problem(d.n_obs, d.n_factors, d.levels, d.groups, true, false, d.seed);
}

inline vexal::SolverParams params(const Design& d) {
    vexal::SolverParams params;
    params.method = d.multiplicative ? vexal::KrylovMethod::gmres(30) : vexal::KrylovMethod::cg();
    params.tol = 1e-8;
    params.maxiter = 100;
    params.operator_repr = vexal::OperatorRepr::Implicit;
    return params;
}

inline vexal::Solver<vexal::ArrayStore> build_solver(const Design& d, const solver_fixture::Problem& p) {
    vexal::LocalSolverConfig local = solver_fixture::default_local();
    if (!d.dense) local.dense_threshold = 0;
    const auto config = d.multiplicative ? vexal::PreconditionerConfig::multiplicative(local)
                                         : vexal::PreconditionerConfig::additive(local, vexal::ReductionStrategy::Auto);
    auto solver = vexal::Solver<vexal::ArrayStore>::create(p.view(), p.weight_span(), params(d), config);
    if (!solver) throw std::runtime_error(std::string(d.name) + ": " + solver.error().message());
    if (!solver->preconditioner()) throw std::runtime_error(std::string(d.name) + ": no preconditioner");
    return std::move(*solver);
}

inline vexal::FePreconditioner build(const Design& d) {
    return build_solver(d, problem(d)).preconditioner()->clone().value();
}

}  // namespace pickle_fixture
