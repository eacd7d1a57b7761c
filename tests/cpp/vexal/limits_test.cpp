// Requests too large to serve end in an error the caller can handle, found
// before anything large is allocated: the sampled Schur complement's draw
// count, the Schur complement's entry count, the factorisation's split, the
// GMRES workspace and DOF-length vectors. Limits are lowered through
// parameters where a boundary is tested; nothing here allocates gigabytes.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <limits>
#include <map>
#include <new>
#include <regex>
#include <string>
#include <vector>

#include <sys/resource.h>

#include "local_solver_fixture.hpp"
#include "solver_fixtures.hpp"
#include "vexal/operator/local_solver/schur_complement.hpp"
#include "vexal/operator/local_solver/reduced_factor.hpp"
#include "vexal/solver.hpp"

namespace {

using namespace local_solver_fixture;
using vexal::ArrayStore;
using vexal::build_reduced_schur_factor;
using vexal::Elimination;
using vexal::KrylovMethod;
using vexal::LocalSolverConfig;
using vexal::PreconditionerConfig;
using vexal::Solver;
using vexal::VexalError;

constexpr std::uint32_t kMaxU32 = std::numeric_limits<std::uint32_t>::max();
constexpr std::size_t kMaxSize = std::numeric_limits<std::size_t>::max();

LocalSolverConfig sparse_road(std::optional<vexal::ApproxSchurConfig> approx) {
    LocalSolverConfig c;
    c.dense_threshold = 0;
    c.tanrel.split_merge = 2;
    c.approx_schur = approx;
    return c;
}

std::string too_many(std::size_t subdomain, const std::string& what, std::uint64_t count) {
    return "numeric overflow: subdomain " + std::to_string(subdomain) + ": " + what + " " + std::to_string(count) +
           " entries, more than u32 offsets can address";
}

// Eliminated levels (q, 5 >= 3) with 1, 3, 2, 1 and 3 kept neighbours: stars
// of a >= 2 leaves draw a - 1 edges, split times that with split >= 2.
TEST(SchurLimits, DrawBoundCountsLeavesPastTheFirstTimesTheSplit) {
    const std::vector<std::map<std::uint32_t, double>> q_rows = {
        {{0, 1.0}}, {{0, 1.0}, {1, 2.0}, {2, 1.0}}, {{1, 1.0}, {2, 1.0}}, {{2, 4.0}}, {{0, 1.0}, {1, 1.0}, {2, 1.0}}};
    const CrossTab ct = cross_tab_from_block(block_from_rows(q_rows, 3));
    const auto elim = Elimination::create(ct);
    ASSERT_TRUE(elim.has_value());
    ASSERT_TRUE(elim->eliminate_first);
    EXPECT_EQ(vexal::sampled_draw_bound(*elim, 0), 5u);
    EXPECT_EQ(vexal::sampled_draw_bound(*elim, 1), 5u);
    EXPECT_EQ(vexal::sampled_draw_bound(*elim, 3), 15u);
    EXPECT_EQ(vexal::sampled_draw_bound(*elim, kMaxU32), 5 * std::uint64_t{kMaxU32});

    // The bound holds for what sampling really draws, on both sides.
    for (const auto& [n_q, n_r] : {std::pair{300, 90}, std::pair{70, 260}}) {
        const CrossTab big = random_connected_cross_tab(n_q, n_r, 4, 11);
        const auto e = Elimination::create(big);
        ASSERT_TRUE(e.has_value());
        for (const std::uint32_t split : {1u, 4u})
            EXPECT_LE(vexal::sampled_schur_edges(*e, {5, split}).size(), vexal::sampled_draw_bound(*e, split));
    }
}

// The entry limit lowered around the counts of one subdomain: above the
// sampled draws, above the entries the CSR would hold, at both.
TEST(SchurLimits, SampledAndExactCountsAreCheckedAgainstTheLimit) {
    const CrossTab ct = random_connected_cross_tab(60, 40, 3, 5);
    const auto elim = Elimination::create(ct);
    ASSERT_TRUE(elim.has_value());
    const vexal::ApproxSchurConfig approx{0, 2};
    const std::uint64_t draws = vexal::sampled_draw_bound(*elim, approx.split);
    const std::uint64_t held = 2 * vexal::sampled_schur_edges(*elim, approx).size() + elim->n_keep;
    ASSERT_GT(held, draws);  // so that the second check is reached on its own

    const LocalSolverConfig sampled = sparse_road(approx);
    auto over_draws = build_reduced_schur_factor(ct, sampled, 4, draws - 1);
    ASSERT_FALSE(over_draws.has_value());
    ASSERT_NE(over_draws.error().get_if<VexalError::NumericOverflow>(), nullptr);
    EXPECT_EQ(over_draws.error().message(), too_many(4, "the sampled Schur complement would draw", draws));
    auto over_held = build_reduced_schur_factor(ct, sampled, 4, held - 1);
    ASSERT_FALSE(over_held.has_value());
    EXPECT_EQ(over_held.error().message(), too_many(4, "the Schur complement would hold", held));
    auto at_limit = build_reduced_schur_factor(ct, sampled, 4, held);
    auto unlimited = build_reduced_schur_factor(ct, sampled);
    ASSERT_TRUE(at_limit.has_value() && unlimited.has_value());
    EXPECT_EQ(std::get<vexal::ReducedFactor::Approx>(at_limit->reduced_factor.value).sequence,
              std::get<vexal::ReducedFactor::Approx>(unlimited->reduced_factor.value).sequence);

    const LocalSolverConfig exact = sparse_road(std::nullopt);
    std::uint64_t exact_entries = 0;
    for (const auto& row : vexal::exact_schur_rows(*elim)) exact_entries += row.size();
    auto over_exact = build_reduced_schur_factor(ct, exact, 2, exact_entries - 1);
    ASSERT_FALSE(over_exact.has_value());
    EXPECT_EQ(over_exact.error().message(), too_many(2, "the Schur complement would hold", exact_entries));
    EXPECT_TRUE(build_reduced_schur_factor(ct, exact, 2, exact_entries).has_value());
}

// With the production limits, a split of 2^32 - 1 fails at once on either
// side of the local solver; the dense road never samples and ignores it.
TEST(SchurLimits, HugeSplitsFailBeforeSampling) {
    const CrossTab ct = random_connected_cross_tab(3000, 500, 3, 8);
    const auto elim = Elimination::create(ct);
    ASSERT_TRUE(elim.has_value());
    auto approx = build_reduced_schur_factor(ct, sparse_road(vexal::ApproxSchurConfig{0, kMaxU32}), 9);
    ASSERT_FALSE(approx.has_value());
    EXPECT_EQ(approx.error().message(), too_many(9, "the sampled Schur complement would draw",
                                                 vexal::sampled_draw_bound(*elim, kMaxU32)));

    LocalSolverConfig tanrel_split = sparse_road(std::nullopt);
    tanrel_split.tanrel.split_merge = kMaxU32;
    auto factored = build_reduced_schur_factor(ct, tanrel_split, 9);
    ASSERT_FALSE(factored.has_value());
    ASSERT_NE(factored.error().get_if<VexalError::LocalSolverBuild>(), nullptr);
    EXPECT_EQ(factored.error().message().rfind(
                  "local solver build failed: failed Schur complement factorization: invalid factorization config: "
                  "split_merge 4294967295 is too large for ",
                  0),
              0u)
        << factored.error().message();

    LocalSolverConfig dense = sparse_road(vexal::ApproxSchurConfig{0, kMaxU32});
    dense.dense_threshold = 24;
    EXPECT_TRUE(build_reduced_schur_factor(random_connected_cross_tab(300, 20, 3, 8), dense).has_value());
}

vexal::SolverParams gmres_params(std::size_t restart, std::size_t maxiter) {
    vexal::SolverParams prm;
    prm.method = KrylovMethod::gmres(restart);
    prm.tol = 1e-8;
    prm.maxiter = maxiter;
    prm.max_refinements = 2;
    return prm;
}

// A small solve done right, after a request that failed.
void expect_small_solve_works() {
    const auto p = solver_fixture::random_problem(400, 2, 15, 1, false, false, 3);
    auto s = Solver<ArrayStore>::create(p.view(), std::nullopt, gmres_params(30, 500),
                                        PreconditionerConfig::additive(solver_fixture::default_local(),
                                                                       vexal::ReductionStrategy::Auto));
    ASSERT_TRUE(s.has_value()) << s.error().message();
    auto r = s->solve(p.y);
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->converged);
    EXPECT_LE(solver_fixture::rel_diff(r->demeaned, solver_fixture::dense_residual(p)), 1e-6);
}

// Whole builds: three subdomains on the sparse road, one of the requests
// that cannot be served; the error names a subdomain and its count.
TEST(SolverLimits, HugeSplitsAreBuildErrors) {
    const auto p = solver_fixture::random_problem(3000, 3, 40, 1, false, false, 21);
    struct Case {
        const char* name;
        LocalSolverConfig local;
        std::regex message;
    };
    LocalSolverConfig approx = solver_fixture::default_local();
    approx.approx_schur = vexal::ApproxSchurConfig{0, kMaxU32};
    LocalSolverConfig tanrel_split = solver_fixture::default_local();
    tanrel_split.tanrel.split_merge = kMaxU32;
    const std::vector<Case> cases = {
        {"sampled Schur split", approx,
         std::regex("numeric overflow: subdomain [0-2]: the sampled Schur complement would draw [0-9]+ entries, "
                    "more than u32 offsets can address")},
        {"factorisation split", tanrel_split,
         std::regex("local solver build failed: failed Schur complement factorization: invalid factorization "
                    "config: split_merge 4294967295 is too large for [0-9]+ vertices .*")},
    };
    for (const Case& c : cases) {
        for (const bool multiplicative : {false, true}) {
            const auto config = multiplicative ? PreconditionerConfig::multiplicative(c.local)
                                               : PreconditionerConfig::additive(c.local, vexal::ReductionStrategy::Auto);
            auto s = Solver<ArrayStore>::create(p.view(), std::nullopt, gmres_params(30, 500), config);
            ASSERT_FALSE(s.has_value()) << c.name;
            EXPECT_TRUE(std::regex_match(s.error().message(), c.message)) << c.name << ": " << s.error().message();
        }
    }
    expect_small_solve_works();
}

// restart and maxiter both 2^64 - 1: the GMRES workspace cannot exist, and
// the solve fails as an allocation would. The same restart with a bounded
// maxiter is served (the workspace never exceeds maxiter steps).
TEST(SolverLimits, ImpossibleGmresWorkspaceIsAMemoryFailure) {
    const auto p = solver_fixture::random_problem(400, 2, 15, 1, false, false, 3);
    auto s = Solver<ArrayStore>::create(p.view(), std::nullopt, gmres_params(kMaxSize, kMaxSize), std::nullopt);
    ASSERT_TRUE(s.has_value());
    EXPECT_THROW((void)s->solve(p.y), std::bad_alloc);
    auto bounded = Solver<ArrayStore>::create(p.view(), std::nullopt, gmres_params(kMaxSize, 500), std::nullopt);
    ASSERT_TRUE(bounded.has_value());
    auto r = bounded->solve(p.y);
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->converged);
    expect_small_solve_works();
}

// Run in a fresh process under an address-space limit: a design whose codes
// reach 2^32 - 3 has 2^32 DOFs, whose vectors cannot be allocated. The build
// throws std::bad_alloc (nothing else: no error value, no abort) and the
// process then solves a small problem. Exit codes say what went wrong.
[[noreturn, maybe_unused]] void dof_vectors_beyond_memory() {
    const rlim_t limit = rlim_t{3} << 30;
    const rlimit rl{limit, limit};
    if (setrlimit(RLIMIT_AS, &rl) != 0) std::exit(10);
    solver_fixture::Problem p;
    p.n_obs = 4;
    p.n_factors = 2;
    p.codes = {0, kMaxU32 - 2, 5, 7, /* second factor */ 0, 1, 0, 1};
    p.y = {1.0, 2.0, 3.0, 4.0};
    try {
        auto s = Solver<ArrayStore>::create(p.view(), std::nullopt, gmres_params(30, 500),
                                            PreconditionerConfig::multiplicative(solver_fixture::default_local()));
        std::exit(s.has_value() ? 11 : 12);
    } catch (const std::bad_alloc&) {
    }
    if (::testing::Test::HasFailure()) std::exit(13);
    expect_small_solve_works();
    std::exit(::testing::Test::HasFailure() ? 14 : 0);
}

TEST(SolverLimits, DofVectorsBeyondMemoryThrowBadAlloc) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer reserves the address space a limit would cut and aborts on failed allocations";
#else
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(dof_vectors_beyond_memory(), ::testing::ExitedWithCode(0), "");
#endif
}

}  // namespace
