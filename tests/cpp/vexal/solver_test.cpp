// The Solver: construction checks, the build roads, and solves checked
// against a dense least-squares oracle.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <expected>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "plain_vector.hpp"
#include "solver_fixtures.hpp"
#include "support/internal_error.hpp"
#include "vexal/operator/gramian.hpp"
#include "vexal/solver.hpp"

namespace {

using vexal::ArrayStore;
using vexal::KrylovMethod;
using vexal::OperatorRepr;
using vexal::PreconditionerConfig;
using vexal::ReductionStrategy;
using vexal::Solver;
using vexal::SolverParams;
using solver_fixture::Problem;

// Solver settings with defaults of tol 1e-10, 1000 iterations and 3 refinement passes. Tests lower
// maxiter or max_refinements to force cut-off solves or to turn refinement off.
SolverParams params(KrylovMethod method, OperatorRepr op, double tol = 1e-10, std::size_t maxiter = 1000,
                    std::size_t max_refinements = 3) {
    SolverParams p;
    p.method = method;
    p.tol = tol;
    p.maxiter = maxiter;
    p.max_refinements = max_refinements;
    p.operator_repr = op;
    return p;
}

// ‖D'W·v‖ for the problem, summed densely in a fixed order.
double dwt_norm(const Problem& p, std::span<const double> v) {
    // One accumulator per factor, indexed by level. Each grows on demand to the highest code seen,
    // so levels without observations add zeros to the norm. For example, codes {0, 2} with
    // unweighted v = {1, 3} give {1, 0, 3} and a norm of √10.
    std::vector<std::vector<double>> out(p.n_factors);
    for (std::size_t f = 0; f < p.n_factors; ++f) {
        for (std::size_t i = 0; i < p.n_obs; ++i) {
            const std::size_t l = p.code(i, f);
            if (out[f].size() <= l) out[f].resize(l + 1, 0.0);
            // A missing weight vector counts every observation with weight 1.
            out[f][l] += (p.weights ? (*p.weights)[i] : 1.0) * v[i];
        }
    }
    // The norm is taken over all levels of all factors, in factor order, so it stays
    // deterministic.
    double s = 0.0;
    for (const auto& o : out)
        for (double e : o) s += e * e;
    return std::sqrt(s);
}

// ---------------------------------------------------------------------------
// Construction checks

TEST(SolverCreate, Checks) {
    // In column-major order, factor 0 holds codes 0..3 and factor 1 holds 0, 0, 1, 1.
    const std::vector<std::uint32_t> codes = {0, 1, 2, 3, 0, 0, 1, 1};  // 4 obs x 2 factors, column-major
    vexal::CategoriesView view{codes.data(), 4, 2, 1, 4};
    // A view with zero observations over the same pointer, so only the weight-length check and the
    // empty-problem check can fire.
    vexal::CategoriesView empty{codes.data(), 0, 2, 1, 0};
    const auto prm = params(KrylovMethod::cg(), OperatorRepr::Implicit);
    const std::optional<PreconditionerConfig> pc =
        PreconditionerConfig::additive(solver_fixture::default_local(), ReductionStrategy::Auto);
    // w_nan also has a zero at index 1. The expected message names index 2, so a zero weight
    // passes the finiteness check.
    const std::vector<double> w3 = {1, 1, 1}, w0 = {};
    const std::vector<double> w_nan = {1, 0, std::numeric_limits<double>::quiet_NaN(), 1};

    struct Case {
        const char* name;
        vexal::CategoriesView view;
        std::optional<std::span<const double>> weights;
        const char* message;
    };
    // The empty-view cases give the order of checks. With three weights and no rows, the length
    // mismatch is reported. The empty-problem error appears only when the weight length fits or no
    // weights are given.
    const Case cases[] = {
        {"three weights for four observations", view, std::span<const double>(w3), "weights has length 3, expected 4"},
        {"no rows", empty, std::nullopt, "no observations provided"},
        {"no rows, empty weights", empty, std::span<const double>(w0), "no observations provided"},
        {"no rows, three weights", empty, std::span<const double>(w3), "weights has length 3, expected 0"},
        {"a NaN weight", view, std::span<const double>(w_nan), "weights contain a non-finite value at index 2"},
    };
    for (const auto& c : cases) {
        // A preconditioner config is passed, yet every case must fail on its input checks.
        auto s = Solver<ArrayStore>::create(c.view, c.weights, prm, pc);
        ASSERT_FALSE(s.has_value()) << c.name;
        EXPECT_EQ(s.error().message(), c.message) << c.name;
    }
}

TEST(SolverCreate, RejectsDofsBeyondU32Indices) {
    // top = 2^32 − 1, the largest code a u32 holds.
    const std::uint32_t top = std::numeric_limits<std::uint32_t>::max();
    // One factor up to code 2^32 - 1: exactly 2^32 DOFs, the most u32 indices address.
    const std::vector<std::uint32_t> one = {0, top};
    vexal::CategoriesView v1{one.data(), 2, 1, 1, 2};
    auto ok = Solver<ArrayStore>::create(v1, std::nullopt, params(KrylovMethod::cg(), OperatorRepr::Implicit),
                                         std::nullopt);
    ASSERT_TRUE(ok.has_value());
    // The DOF count is one more than the highest code: top + 1 = 2^32.
    EXPECT_EQ(ok->n_dofs(), std::size_t{1} << 32);
    // Two such factors: 2^33 DOFs, rejected before anything is built.
    const std::vector<std::uint32_t> two = {0, top, top, 0};
    vexal::CategoriesView v2{two.data(), 2, 2, 1, 2};
    // Both operator representations must reject the problem as a numeric overflow.
    for (auto op : {OperatorRepr::Implicit, OperatorRepr::Explicit}) {
        auto s = Solver<ArrayStore>::create(v2, std::nullopt, params(KrylovMethod::cg(), op),
                                            PreconditionerConfig::additive(solver_fixture::default_local(),
                                                                           ReductionStrategy::Auto));
        ASSERT_FALSE(s.has_value());
        EXPECT_EQ(s.error().kind(), vexal::VexalError::Kind::NumericOverflow);
        // 8589934592 is 2^33, the DOF count, which the message must state.
        EXPECT_NE(s.error().message().find("8589934592"), std::string::npos) << s.error().message();
    }
}

// A response of the wrong length is a violated precondition: an internal
// error before anything is read, never an out-of-bounds access.
TEST(SolverCreate, ResponseLengthIsChecked) {
    const Problem p = solver_fixture::random_problem(50, 2, 5, 1, false, false, 1);
    auto s = Solver<ArrayStore>::create(p.view(), std::nullopt, params(KrylovMethod::cg(), OperatorRepr::Implicit),
                                        std::nullopt);
    ASSERT_TRUE(s.has_value());
    // n_obs is 50, so these responses are one short and one long.
    const std::vector<double> short_y(49, 1.0), long_y(51, 1.0);
    EXPECT_THROW((void)s->solve(short_y), support::InternalError);
    EXPECT_THROW((void)s->solve(long_y), support::InternalError);
    // Only the second column is wrong, so the batch check must cover every column, not just the
    // first.
    const std::vector<std::span<const double>> cols = {p.y, short_y};
    EXPECT_THROW((void)s->solve_batch(cols), support::InternalError);
    EXPECT_THROW((void)s->krylov_solve_with_tol(short_y, 1e-8), support::InternalError);
}

// ---------------------------------------------------------------------------
// Build roads

enum class Pc { None, Additive, Multiplicative };

// Maps Pc to a preconditioner config. local and red default to the library defaults, and red is
// used only by the additive variant. The trailing return covers enum values outside the three
// cases.
std::optional<PreconditionerConfig> config_of(Pc pc, vexal::LocalSolverConfig local = solver_fixture::default_local(),
                                              ReductionStrategy red = ReductionStrategy::Auto) {
    switch (pc) {
        case Pc::None: return std::nullopt;
        case Pc::Additive: return PreconditionerConfig::additive(local, red);
        case Pc::Multiplicative: return PreconditionerConfig::multiplicative(local);
    }
    return std::nullopt;
}

// Which build road each combination of operator representation and preconditioner takes: whether a
// Gramian is built, and which kind of Schwarz preconditioner.
TEST(SolverRoads, Table) {
    // 300 observations, 3 factors, 8 levels, 2 groups, weighted, with unused levels, seed 3.
    const Problem p = solver_fixture::random_problem(300, 3, 8, 2, true, true, 3);
    struct Row {
        OperatorRepr op;
        Pc pc;
        bool gramian;
        bool additive;
        bool multiplicative;
    };
    // As the table expects, an Implicit operator builds a Gramian only for the multiplicative
    // preconditioner, while an Explicit operator always builds one.
    const Row rows[] = {
        {OperatorRepr::Implicit, Pc::None, false, false, false},
        {OperatorRepr::Implicit, Pc::Additive, false, true, false},
        {OperatorRepr::Implicit, Pc::Multiplicative, true, false, true},
        {OperatorRepr::Explicit, Pc::Additive, true, true, false},
        {OperatorRepr::Explicit, Pc::Multiplicative, true, false, true},
        {OperatorRepr::Explicit, Pc::None, true, false, false},
    };
    for (const auto& r : rows) {
        auto s = Solver<ArrayStore>::create(p.view(), p.weight_span(), params(KrylovMethod::gmres(20), r.op),
                                            config_of(r.pc));
        ASSERT_TRUE(s.has_value()) << s.error().message();
        EXPECT_EQ(s->gramian().has_value(), r.gramian);
        EXPECT_EQ(s->preconditioner().has_value(), r.additive || r.multiplicative);
        if (s->preconditioner()) {
            EXPECT_EQ(s->preconditioner()->is_additive(), r.additive);
            // The preconditioner covers exactly the design's DOFs, unused levels included.
            EXPECT_EQ(s->preconditioner()->n_dofs(), s->n_dofs());
        }
        // With three factors, no road falls back to the diagonal preconditioner. Contrast
        // FewerThanTwoFactors below.
        EXPECT_FALSE(s->uses_diagonal_preconditioner());
    }
}

TEST(SolverRoads, PairOrderAndGramians) {
    // Three factors of 5, 6 and 7 levels in one component each.
    const Problem p = solver_fixture::random_problem(400, 3, 6, 1, false, false, 8);
    auto s = Solver<ArrayStore>::create(p.view(), std::nullopt, params(KrylovMethod::gmres(20), OperatorRepr::Explicit),
                                        config_of(Pc::Multiplicative));
    ASSERT_TRUE(s.has_value());
    // Each factor's offset is its first global DOF index, so consecutive offsets bound its block
    // of coefficients.
    const auto& f = s->design().factors();
    const auto& entries = s->preconditioner()->entries();
    ASSERT_EQ(entries.size(), 3u);  // one connected subdomain per pair
    // Scans forward while the next factor's offset is still at or below g. For example, with
    // offsets {0, 6, 12}, g = 7 gives k = 1 and g = 12 gives k = 2.
    auto factor_of = [&](std::uint32_t g) {
        std::size_t k = 0;
        while (k + 1 < f.size() && g >= f[k + 1].offset) ++k;
        return k;
    };
    // Subdomains come in pair order. Each one's global indices begin in the pair's lower factor
    // and end in its higher one.
    const std::pair<std::size_t, std::size_t> want[] = {{0, 1}, {0, 2}, {1, 2}};
    for (std::size_t e = 0; e < 3; ++e) {
        const auto& idx = entries[e].core().global_indices();
        EXPECT_EQ(factor_of(idx.front()), want[e].first);
        EXPECT_EQ(factor_of(idx.back()), want[e].second);
    }
    // The pair-block Gramian holds the same matrix as the one from the
    // observations (positive weights, at least two factors).
    auto o = Solver<ArrayStore>::create(p.view(), std::nullopt, params(KrylovMethod::cg(), OperatorRepr::Explicit),
                                        std::nullopt);
    ASSERT_TRUE(o.has_value());
    const auto& a = s->gramian()->matrix();
    const auto& b = o->gramian()->matrix();
    // The structure must match exactly. Values are compared with EXPECT_DOUBLE_EQ, which allows a
    // few ulps, because the two builds may sum in different orders.
    EXPECT_EQ(a.indptr(), b.indptr());
    EXPECT_EQ(a.indices(), b.indices());
    ASSERT_EQ(a.data().size(), b.data().size());
    for (std::size_t k = 0; k < a.data().size(); ++k) EXPECT_DOUBLE_EQ(a.data()[k], b.data()[k]);
}

// Models without a factor pair: no Schwarz preconditioner on any road, a
// Gramian from the observations where the road needs one, and solves that
// are exact (one factor: D'WD is diagonal).
TEST(SolverRoads, FewerThanTwoFactors) {
    // 1u and 0u deduce as unsigned int and convert to size_t for each pass.
    for (std::size_t n_factors : {1u, 0u}) {
        // random_problem needs at least one factor. n_factors is lowered afterwards, so for 0 the
        // view describes no factor columns.
        Problem p = solver_fixture::random_problem(200, std::max<std::size_t>(n_factors, 1), 9, 1, true, true, 21);
        p.n_factors = n_factors;
        if (n_factors == 0) p.codes.assign(1, 0);  // a valid pointer, never read
        // The oracle uses the same p, so for 0 factors the dense design also has no columns.
        const auto oracle = solver_fixture::dense_residual(p);
        for (auto op : {OperatorRepr::Implicit, OperatorRepr::Explicit})
            for (Pc pc : {Pc::None, Pc::Additive, Pc::Multiplicative})
                for (bool gmres : {false, true}) {
                    // The multiplicative preconditioner is paired only with GMRES in this sweep.
                    if (pc == Pc::Multiplicative && !gmres) continue;
                    const std::string name = "factors " + std::to_string(n_factors) + " op " +
                                             std::to_string(int(op)) + " pc " + std::to_string(int(pc)) +
                                             (gmres ? " gmres" : " cg");
                    auto s = Solver<ArrayStore>::create(
                        p.view(), p.weight_span(),
                        params(gmres ? KrylovMethod::gmres(10) : KrylovMethod::cg(), op), config_of(pc));
                    ASSERT_TRUE(s.has_value()) << name << ": " << s.error().message();
                    EXPECT_FALSE(s->preconditioner().has_value()) << name;
                    // A Gramian is needed for an explicit operator or for the multiplicative
                    // preconditioner.
                    const bool needs_gramian = op == OperatorRepr::Explicit || pc == Pc::Multiplicative;
                    EXPECT_EQ(s->gramian().has_value(), needs_gramian) << name;
                    // Any requested preconditioner falls back to the diagonal one here; with none
                    // requested, no diagonal is used.
                    EXPECT_EQ(s->uses_diagonal_preconditioner(), pc != Pc::None) << name;
                    if (needs_gramian && n_factors == 1) {
                        // Not the empty matrix of no pair blocks: the diagonal is there.
                        EXPECT_EQ(s->gramian()->matrix().data().size(), s->n_dofs() - 3) << name;  // 3 unused levels
                    }
                    auto r = s->solve(p.y);
                    ASSERT_TRUE(r.has_value()) << name;
                    EXPECT_TRUE(r->converged) << name;
                    EXPECT_LE(solver_fixture::rel_diff(r->demeaned, oracle), 1e-10) << name;
                    // With one factor, the diagonal preconditioner inverts D'WD exactly, so at
                    // most 2 iterations are allowed.
                    if (pc != Pc::None && n_factors == 1) {
                        EXPECT_LE(r->iterations, 2u) << name;
                    }
                }
    }
}

// ---------------------------------------------------------------------------
// End to end against the dense least-squares residual

struct Config {
    // Each Config describes one solver build: method, operator representation, preconditioner
    // kind, local solver settings and reduction strategy. The last two default to the library
    // default and Auto.
    std::string name;
    KrylovMethod method;
    OperatorRepr op;
    Pc pc;
    vexal::LocalSolverConfig local = solver_fixture::default_local();
    ReductionStrategy reduction = ReductionStrategy::Auto;
};

std::vector<Config> all_configs() {
    // exact: the default local solver without its approx_schur setting.
    auto exact = solver_fixture::default_local();
    exact.approx_schur.reset();
    auto sparse = solver_fixture::default_local();
    // sparse: dense_threshold 0 in place of 24.
    sparse.dense_threshold = 0;
    auto sparse_exact = exact;
    sparse_exact.dense_threshold = 0;
    auto multi_sample = sparse;
    // multi_sample: the sparse variant with different approx_schur values and no
    // tanrel.split_merge.
    multi_sample.approx_schur = vexal::ApproxSchurConfig{7, 3};
    multi_sample.tanrel.split_merge.reset();
    std::vector<Config> c;
    // Six configurations per operator representation (12 in all), followed by six additive
    // variants, for 18 configurations.
    for (auto op : {OperatorRepr::Implicit, OperatorRepr::Explicit}) {
        const std::string o = op == OperatorRepr::Implicit ? "implicit" : "explicit";
        c.push_back({o + " cg none", KrylovMethod::cg(), op, Pc::None});
        c.push_back({o + " gmres none", KrylovMethod::gmres(15), op, Pc::None});
        c.push_back({o + " cg additive", KrylovMethod::cg(), op, Pc::Additive});
        c.push_back({o + " gmres additive", KrylovMethod::gmres(30), op, Pc::Additive});
        c.push_back({o + " gmres multiplicative", KrylovMethod::gmres(30), op, Pc::Multiplicative});
        c.push_back({o + " gmres multiplicative sparse", KrylovMethod::gmres(30), op, Pc::Multiplicative, sparse});
    }
    c.push_back({"cg additive exact dense", KrylovMethod::cg(), OperatorRepr::Implicit, Pc::Additive, exact});
    c.push_back({"cg additive sampled sparse", KrylovMethod::cg(), OperatorRepr::Implicit, Pc::Additive, sparse});
    c.push_back({"cg additive exact sparse", KrylovMethod::cg(), OperatorRepr::Implicit, Pc::Additive, sparse_exact});
    c.push_back({"cg additive multi-sample", KrylovMethod::cg(), OperatorRepr::Implicit, Pc::Additive, multi_sample});
    c.push_back({"cg additive atomic", KrylovMethod::cg(), OperatorRepr::Implicit, Pc::Additive, sparse,
                 ReductionStrategy::AtomicScatter});
    // The only variant that combines ParallelReduction with the explicit operator.
    c.push_back({"cg additive parallel", KrylovMethod::cg(), OperatorRepr::Explicit, Pc::Additive, sparse,
                 ReductionStrategy::ParallelReduction});
    return c;
}

// Builds the solver of configuration c over p and solves for p.y.
std::expected<std::pair<Solver<ArrayStore>, vexal::SolveResult>, std::string> solve_with(const Problem& p,
                                                                                         const Config& c) {
    auto s = Solver<ArrayStore>::create(p.view(), p.weight_span(), params(c.method, c.op),
                                        config_of(c.pc, c.local, c.reduction));
    if (!s) return std::unexpected("build: " + s.error().message());
    auto r = s->solve(p.y);
    if (!r) return std::unexpected("solve: " + r.error().message());
    // The Solver is moved into the pair; the local s is not used afterwards.
    return std::pair{std::move(*s), std::move(*r)};
}

struct ProblemCase {
    std::string name;
    std::size_t n_obs, n_factors, levels, groups;
    bool weighted, gaps;
};

// Every problem × configuration must reach the dense least-squares residual, report a residual
// that matches its recomputation, and keep demeaned consistent with x.
TEST(SolverEndToEnd, MatchesDenseLeastSquares) {
    const ProblemCase problems[] = {
        {"2 factors", 500, 2, 20, 1, false, false},
        {"2 factors weighted, 3 components, unused levels", 500, 2, 15, 3, true, true},
        {"3 factors", 500, 3, 12, 1, false, true},
        {"3 factors weighted, 2 components", 500, 3, 10, 2, true, false},
        {"4 factors weighted, unused levels", 600, 4, 8, 1, true, true},
        {"4 factors, 2 components", 600, 4, 7, 2, false, false},
    };
    const auto configs = all_configs();
    // The seed is incremented before each use, so the first problem is built with seed 101.
    std::uint64_t seed = 100;
    for (const auto& pc : problems) {
        const Problem p = solver_fixture::random_problem(pc.n_obs, pc.n_factors, pc.levels, pc.groups, pc.weighted,
                                                     pc.gaps, ++seed);
        const auto oracle = solver_fixture::dense_residual(p);
        // Norm of y; it scales the tolerance on the residual difference.
        const double y_norm = solver_fixture::norm2(p.y);
        // ‖D'W·y‖, the right-hand-side norm that the reported residual is measured against.
        const double b_norm = dwt_norm(p, p.y);
        for (const auto& c : configs) {
            const std::string name = pc.name + " / " + c.name;
            auto run = solve_with(p, c);
            ASSERT_TRUE(run.has_value()) << name << ": " << run.error();
            const auto* s = &run->first;
            const auto* r = &run->second;
            EXPECT_TRUE(r->converged) << name;
            std::vector<double> diff(p.n_obs);
            for (std::size_t i = 0; i < p.n_obs; ++i) diff[i] = r->demeaned[i] - oracle[i];
            // The difference from the dense oracle must stay within 1e-8 relative to ‖y‖.
            EXPECT_LE(solver_fixture::norm2(diff), 1e-8 * y_norm) << name;
            // The reported residual is the recomputed one.
            const double recomputed = dwt_norm(p, r->demeaned) / std::max(b_norm, 1e-15);
            // The allowed gap is relative (1e-6), plus 1e-15 so that a residual of exactly 0 still
            // passes.
            EXPECT_NEAR(r->residual, recomputed, 1e-6 * recomputed + 1e-15) << name;
            EXPECT_LE(r->residual, 1e-9) << name;
            // demeaned is y - D·x for the returned x.
            std::vector<double> dx(p.n_obs, 0.0);
            // gather_add adds D·x into dx, which starts at zero, so dx holds D·x alone.
            s->design().gather_add(r->x, dx);
            // The check is exact: demeaned must be y − D·x formed with this same product.
            for (std::size_t i = 0; i < p.n_obs; ++i) ASSERT_EQ(r->demeaned[i], p.y[i] - dx[i]) << name;
            // Total time must bound both the setup time and the solve time.
            EXPECT_GE(r->time_total, r->time_solve);
            EXPECT_GE(r->time_total, r->time_setup);
            EXPECT_GE(r->time_setup, 0.0);
        }
    }
}

// Rows of weight 0 drop out of the fit. A level seen only in such rows is
// still active but carries no information: its subdomain (a level on either
// side of a pair, or a whole component) builds, its coefficient stays 0, and
// the other rows are fitted as if the zero-weight rows were absent.
TEST(SolverEndToEnd, ZeroWeightRowsAndLevels) {
    struct Extra {
        std::vector<std::uint32_t> codes;  // one per factor; kNew: a fresh level of that factor
    };
    // kNew marks a code to be replaced by a fresh level of that factor. It is u32 max, which no
    // generated code reaches.
    constexpr std::uint32_t kNew = std::numeric_limits<std::uint32_t>::max();
    struct Case {
        std::string name;
        std::size_t n_factors;
        std::vector<Extra> extra;  // rows of weight 0 appended to the problem
    };
    const std::vector<Case> cases = {
        {"zero-weight rows only", 2, {}},
        {"level of q only in zero-weight rows", 2, {{{kNew, 3}}, {{kNew, 5}}}},
        {"level of r only in zero-weight rows", 2, {{{2, kNew}}}},
        {"zero-weight component", 2, {{{kNew, kNew}}, {{kNew, kNew}}}},
        {"3 factors, every kind", 3, {{{kNew, 1, 1}}, {{0, kNew, 2}}, {{4, 4, kNew}}, {{kNew, kNew, kNew}}}},
    };
    const auto configs = all_configs();
    std::uint64_t seed = 300;
    for (const Case& zc : cases) {
        // 400 weighted rows, 8 levels and one group, with no unused levels.
        Problem base = solver_fixture::random_problem(400, zc.n_factors, 8, 1, true, false, ++seed);
        // Every seventh row weighs 0.
        for (std::size_t i = 0; i < base.n_obs; i += 7) (*base.weights)[i] = 0.0;
        // Append the extra rows, each with a fresh level where asked.
        const std::size_t n = base.n_obs + zc.extra.size();
        Problem p;
        p.n_obs = n;
        p.n_factors = zc.n_factors;
        p.codes.resize(n * zc.n_factors);
        p.y = base.y;
        p.weights = base.weights;
        // For each factor, the codes created only for the appended zero-weight rows. Their
        // coefficients must come out as exactly 0.
        std::vector<std::vector<std::uint32_t>> fresh(zc.n_factors);  // levels only in zero-weight rows
        for (std::size_t f = 0; f < zc.n_factors; ++f) {
            // next ends one past the highest base code. For example, with base codes up to 7, the
            // first kNew becomes 8 and the next becomes 9.
            std::uint32_t next = 0;
            for (std::size_t i = 0; i < base.n_obs; ++i) {
                // Copies the base codes into p's wider layout, whose factor stride is the new n.
                p.codes[f * n + i] = base.code(i, f);
                next = std::max(next, base.code(i, f) + 1);
            }
            for (std::size_t k = 0; k < zc.extra.size(); ++k) {
                std::uint32_t c = zc.extra[k].codes[f];
                if (c == kNew) {
                    c = next++;
                    fresh[f].push_back(c);
                }
                p.codes[f * n + base.n_obs + k] = c;
            }
        }
        for (std::size_t k = 0; k < zc.extra.size(); ++k) {
            // Appended responses are 1, 2, ...: nonzero values that would pull the fit if
            // zero-weight rows leaked into it.
            p.y.push_back(1.0 + static_cast<double>(k));
            p.weights->push_back(0.0);
        }

        // Oracle: the fit of the positive-weight rows alone.
        Problem kept;
        kept.n_factors = zc.n_factors;
        std::vector<std::size_t> rows;
        for (std::size_t i = 0; i < n; ++i)
            if ((*p.weights)[i] > 0.0) rows.push_back(i);
        kept.n_obs = rows.size();
        kept.codes.resize(rows.size() * zc.n_factors);
        kept.weights.emplace();
        for (std::size_t k = 0; k < rows.size(); ++k) {
            for (std::size_t f = 0; f < zc.n_factors; ++f) kept.codes[f * rows.size() + k] = p.code(rows[k], f);
            kept.y.push_back(p.y[rows[k]]);
            kept.weights->push_back((*p.weights)[rows[k]]);
        }
        // The oracle is the weighted fit on kept rows; row k of kept is row rows[k] of p.
        const auto oracle = solver_fixture::dense_residual(kept);
        const double y_norm = solver_fixture::norm2(kept.y);

        for (const auto& c : configs) {
            const std::string name = zc.name + " / " + c.name;
            auto run = solve_with(p, c);
            ASSERT_TRUE(run.has_value()) << name << ": " << run.error();
            const auto* s = &run->first;
            const auto* r = &run->second;
            EXPECT_TRUE(r->converged) << name;
            EXPECT_LE(r->residual, 1e-9) << name;
            std::vector<double> diff(rows.size());
            // Only positive-weight rows are compared with the oracle. Zero-weight rows are still
            // checked through y − D·x below.
            for (std::size_t k = 0; k < rows.size(); ++k) diff[k] = r->demeaned[rows[k]] - oracle[k];
            EXPECT_LE(solver_fixture::norm2(diff), 1e-8 * y_norm) << name;
            const auto& factors = s->design().factors();
            for (std::size_t f = 0; f < zc.n_factors; ++f)
                for (std::uint32_t level : fresh[f]) EXPECT_EQ(r->x[factors[f].offset + level], 0.0) << name;
            std::vector<double> dx(n, 0.0);
            s->design().gather_add(r->x, dx);
            // Every row, zero-weight ones included, must satisfy demeaned = y − D·x bit for bit.
            for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(r->demeaned[i], p.y[i] - dx[i]) << name;
        }
    }
}

TEST(SolverEndToEnd, PersistentStoreGivesTheSameResult) {
    const Problem p = solver_fixture::random_problem(500, 3, 10, 2, true, true, 77);
    // Splits the column-major codes into one vector per factor, the input FactorMajorStore::create
    // takes.
    std::vector<std::vector<std::uint32_t>> cols(p.n_factors);
    for (std::size_t f = 0; f < p.n_factors; ++f)
        cols[f].assign(p.codes.begin() + f * p.n_obs, p.codes.begin() + (f + 1) * p.n_obs);
    // The problem was built weighted, so *p.weights holds a vector.
    auto store = vexal::FactorMajorStore::create(std::move(cols), *p.weights, p.n_obs);
    ASSERT_TRUE(store.has_value());
    const auto prm = params(KrylovMethod::gmres(30), OperatorRepr::Implicit);
    // build takes a ready WeightedDesign around the store, where create takes a raw view and
    // weights.
    auto fm = Solver<vexal::FactorMajorStore>::build(vexal::WeightedDesign<vexal::FactorMajorStore>(std::move(*store)),
                                                     prm, config_of(Pc::Multiplicative));
    auto ar = Solver<ArrayStore>::create(p.view(), p.weight_span(), prm, config_of(Pc::Multiplicative));
    ASSERT_TRUE(fm.has_value() && ar.has_value());
    auto r1 = fm->solve(p.y);
    auto r2 = ar->solve(p.y);
    ASSERT_TRUE(r1.has_value() && r2.has_value());
    EXPECT_EQ(r1->x, r2->x);  // both serial below 10,000 observations
    EXPECT_EQ(r1->demeaned, r2->demeaned);

    // A Solver around the first one's preconditioner builds no local solver
    // and solves bit for bit the same way: it multiplies with the explicit
    // Gramian as the building Solver does, held once with the matrix of the
    // preconditioner's sweep.
    auto store2 = vexal::ArrayStore::create(p.view(), p.weight_span());
    // The new Solver gets a clone of ar's preconditioner and builds no local solver of its own.
    auto pre = Solver<ArrayStore>::with_preconditioner(vexal::WeightedDesign<ArrayStore>(std::move(*store2)), prm,
                                                       ar->preconditioner()->clone().value());
    ASSERT_TRUE(pre.has_value());
    ASSERT_TRUE(pre->gramian().has_value());
    // The same shared matrix object is expected: the Gramian is held once, not copied.
    EXPECT_EQ(pre->gramian()->shared_matrix(), ar->gramian()->shared_matrix());
    auto r3 = pre->solve(p.y);
    ASSERT_TRUE(r3.has_value());
    EXPECT_EQ(r3->x, r2->x);
    EXPECT_EQ(r3->demeaned, r2->demeaned);
    // Iteration counts and residuals must match too, not just x.
    EXPECT_EQ(r3->iterations, r2->iterations);
    EXPECT_EQ(r3->residual, r2->residual);
}

// ---------------------------------------------------------------------------
// Refinement

TEST(SolverRefinement, NoRefinementRunsOneKrylovSolve) {
    const Problem p = solver_fixture::random_problem(400, 3, 10, 1, true, false, 31);
    for (auto pc : {Pc::None, Pc::Additive}) {
        // max_refinements 0: the solve may not run any correction pass.
        auto s = Solver<ArrayStore>::create(p.view(), p.weight_span(),
                                            params(KrylovMethod::cg(), OperatorRepr::Implicit, 1e-8, 1000, 0),
                                            config_of(pc));
        ASSERT_TRUE(s.has_value());
        std::vector<double> b(s->n_dofs());
        // b = D'W·y, the right-hand side the solve itself starts from.
        s->design().rmatvec_wdt(p.y, b);
        // A direct Krylov solve at the same tolerance. A solve with no refinement must report the
        // same iterations and convergence flag.
        auto k = s->krylov_solve_with_tol(b, 1e-8);
        auto r = s->solve(p.y);
        ASSERT_TRUE(k.has_value() && r.has_value());
        EXPECT_EQ(r->iterations, k->iterations);
        EXPECT_EQ(r->converged, k->converged);
        // With the additive preconditioner, x may differ in the last bits, so x is compared only
        // without a preconditioner.
        if (pc == Pc::None) {
            EXPECT_EQ(r->x, k->x);  // unpreconditioned, serial: the same bits
        }
    }
}

TEST(SolverRefinement, ZeroResponse) {
    const Problem p = solver_fixture::random_problem(300, 2, 10, 1, false, false, 4);
    for (auto pc : {Pc::None, Pc::Additive, Pc::Multiplicative}) {
        auto s = Solver<ArrayStore>::create(p.view(), std::nullopt, params(KrylovMethod::gmres(10), OperatorRepr::Implicit),
                                            config_of(pc));
        ASSERT_TRUE(s.has_value());
        // An all-zero response must give zero coefficients, zero residuals, 0 iterations, a
        // converged flag and a residual of exactly 0, with every preconditioner.
        auto r = s->solve(std::vector<double>(p.n_obs, 0.0));
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->x, std::vector<double>(s->n_dofs(), 0.0));
        EXPECT_EQ(test_support::plain(r->demeaned), std::vector<double>(p.n_obs, 0.0));
        EXPECT_EQ(r->iterations, 0u);
        EXPECT_TRUE(r->converged);
        EXPECT_EQ(r->residual, 0.0);
    }
}

TEST(SolverRefinement, NaNInResponse) {
    Problem p = solver_fixture::random_problem(300, 2, 10, 1, false, false, 5);
    // A single NaN at row 17 makes D'W·y non-finite in that row's levels.
    p.y[17] = std::numeric_limits<double>::quiet_NaN();
    // Every Krylov solve sees a right-hand side that is not finite and
    // returns at once, not converged, with a NaN result.
    for (auto method : {KrylovMethod::cg(), KrylovMethod::gmres(5)}) {
        auto s = Solver<ArrayStore>::create(p.view(), std::nullopt,
                                            params(method, OperatorRepr::Implicit, 1e-8, 7, 2), std::nullopt);
        ASSERT_TRUE(s.has_value());
        auto r = s->solve(p.y);
        ASSERT_TRUE(r.has_value());
        EXPECT_FALSE(r->converged);
        EXPECT_EQ(r->iterations, 0u);
        EXPECT_TRUE(std::isnan(r->residual));
        for (double v : r->x) EXPECT_TRUE(std::isnan(v));
    }
}

// ---------------------------------------------------------------------------
// Data far from unit scale: the solution scales with y and does not change
// with a common factor of the weights.

struct ScaleConfig {
    // name labels failure messages; the other fields feed params and config_of.
    const char* name;
    KrylovMethod method;
    OperatorRepr op;
    Pc pc;
};

// Six configurations covering CG and GMRES with none, additive and multiplicative preconditioners.
// GMRES without a preconditioner restarts every 5 iterations.
const ScaleConfig kScaleConfigs[] = {
    {"cg none", KrylovMethod::cg(), OperatorRepr::Implicit, Pc::None},
    {"cg additive", KrylovMethod::cg(), OperatorRepr::Implicit, Pc::Additive},
    {"cg additive explicit", KrylovMethod::cg(), OperatorRepr::Explicit, Pc::Additive},
    {"gmres none", KrylovMethod::gmres(5), OperatorRepr::Implicit, Pc::None},
    {"gmres additive", KrylovMethod::gmres(30), OperatorRepr::Implicit, Pc::Additive},
    {"gmres multiplicative", KrylovMethod::gmres(30), OperatorRepr::Implicit, Pc::Multiplicative},
};

// Uses EXPECT rather than ASSERT, because gtest's fatal assertions only compile in functions
// returning void.
vexal::SolveResult solve_scaled(const Problem& p, const ScaleConfig& c, std::span<const double> y,
                                std::optional<std::span<const double>> weights) {
    auto s = Solver<ArrayStore>::create(p.view(), weights, params(c.method, c.op, 1e-10), config_of(c.pc));
    EXPECT_TRUE(s.has_value()) << c.name;
    auto r = s->solve(y);
    EXPECT_TRUE(r.has_value()) << c.name;
    return std::move(*r);
}

// Returns a copy of v with every entry multiplied by f.
std::vector<double> times(std::span<const double> v, double f) {
    std::vector<double> out(v.begin(), v.end());
    for (double& e : out) e *= f;
    return out;
}

// Powers of two scale every value of the solve exactly: the results are the
// unit-scale ones, bit for bit, however far the factor moves them.
TEST(SolverScale, PowersOfTwoGiveTheScaledResultBitForBit) {
    const Problem p = solver_fixture::random_problem(400, 3, 12, 2, true, true, 61);
    for (const auto& c : kScaleConfigs) {
        const auto ref = solve_scaled(p, c, p.y, p.weight_span());
        ASSERT_TRUE(ref.converged) << c.name;
        for (int e : {-1000, -70, -30, 30, 70, 900}) {
            // f = 2^e. Multiplying by a power of two changes only the exponent, so each value
            // scales without rounding.
            const double f = std::ldexp(1.0, e);
            const auto r = solve_scaled(p, c, times(p.y, f), p.weight_span());
            const std::string name = std::string(c.name) + ", y times 2^" + std::to_string(e);
            EXPECT_TRUE(r.converged) << name;
            EXPECT_EQ(r.iterations, ref.iterations) << name;
            EXPECT_EQ(r.residual, ref.residual) << name;
            // x and demeaned must be exactly the unit-scale results times f, with equal iterations
            // and residual.
            EXPECT_EQ(r.x, times(ref.x, f)) << name;
            EXPECT_EQ(test_support::plain(r.demeaned), test_support::plain(times(ref.demeaned, f))) << name;
        }
        // Weights in [0.5, 2]: a power of four takes them back to themselves,
        // near unit scale as far from it.
        for (int e : {-400, -60, -30, -20, -2, 2, 20, 40, 60, 400}) {
            // A common factor of all weights leaves the weighted least-squares solution unchanged,
            // so x, demeaned, iterations and residual must match the reference exactly.
            const auto w = times(*p.weights, std::ldexp(1.0, e));
            const auto r = solve_scaled(p, c, p.y, std::span<const double>(w));
            const std::string name = std::string(c.name) + ", weights times 2^" + std::to_string(e);
            EXPECT_TRUE(r.converged) << name;
            EXPECT_EQ(r.iterations, ref.iterations) << name;
            EXPECT_EQ(r.residual, ref.residual) << name;
            EXPECT_EQ(r.x, ref.x) << name;
            EXPECT_EQ(r.demeaned, ref.demeaned) << name;
        }
    }
}

// Other factors round y once; the results then agree to the tolerance,
// converged, with the residual within it.
TEST(SolverScale, FarFromUnitScaleMatchesTheOracle) {
    const Problem p = solver_fixture::random_problem(400, 3, 12, 2, true, true, 62);
    const auto oracle = solver_fixture::dense_residual(p);
    for (const auto& c : kScaleConfigs) {
        // Non-power-of-two factors round y once, so results are compared with the oracle after
        // dividing demeaned by f.
        for (double f : {1e-300, 1e-200, 1e-20, 1e12, 1e15, 1e20, 1e200, 1e300}) {
            const auto r = solve_scaled(p, c, times(p.y, f), p.weight_span());
            // The label gives the factor as its base-10 exponent.
            const std::string name = std::string(c.name) + ", y times " + std::to_string(std::log10(f));
            EXPECT_TRUE(r.converged) << name;
            EXPECT_LE(r.residual, 1e-10) << name;
            EXPECT_LE(solver_fixture::rel_diff(times(r.demeaned, 1.0 / f), oracle), 1e-8) << name;
        }
        // Scaling only the weights leaves the fit unchanged, so demeaned is compared with the
        // oracle directly.
        for (double f : {1e-300, 1e-200, 1e-18, 1e18, 1e200, 1e300}) {
            const auto w = times(*p.weights, f);
            const auto r = solve_scaled(p, c, p.y, std::span<const double>(w));
            const std::string name = std::string(c.name) + ", weights times " + std::to_string(std::log10(f));
            EXPECT_TRUE(r.converged) << name;
            EXPECT_LE(r.residual, 1e-10) << name;
            EXPECT_LE(solver_fixture::rel_diff(r.demeaned, oracle), 1e-8) << name;
        }
        // Both at once, in opposite directions.
        const auto w = times(*p.weights, 1e-200);
        const auto r = solve_scaled(p, c, times(p.y, 1e200), std::span<const double>(w));
        EXPECT_TRUE(r.converged) << c.name;
        EXPECT_LE(solver_fixture::rel_diff(times(r.demeaned, 1e-200), oracle), 1e-8) << c.name;
    }
}

// A result reported converged meets the tolerance on its true residual,
// whatever stopped the Krylov solves; a NaN or negative tol is never met,
// not even by a zero response.
TEST(SolverScale, ConvergedMeansTheResidualMeetsTol) {
    const Problem p = solver_fixture::random_problem(500, 3, 15, 2, true, true, 63);
    struct Setting {
        const char* name;
        double tol;
        std::size_t maxiter, refinements, restart;
    };
    const Setting settings[] = {
        {"tol 1e-6", 1e-6, 1000, 2, 30},       {"tol 1e-10, no refinement", 1e-10, 1000, 0, 30},
        {"restart 5", 1e-8, 1000, 2, 5},       {"maxiter 5", 1e-8, 5, 2, 30},
        {"tol 1e-14", 1e-14, 1000, 2, 30},     {"tol 0", 0.0, 50, 2, 30},
    };
    // Counts both outcomes, so the sweep must include settings where convergence is reached and
    // others where it is not.
    std::size_t converged = 0, not_converged = 0;
    for (const auto& st : settings)
        for (const auto& c : kScaleConfigs) {
            // GMRES configurations take the setting's restart; CG has none.
            const KrylovMethod m = c.method.is_cg() ? KrylovMethod::cg() : KrylovMethod::gmres(st.restart);
            auto s = Solver<ArrayStore>::create(p.view(), p.weight_span(),
                                                params(m, c.op, st.tol, st.maxiter, st.refinements), config_of(c.pc));
            ASSERT_TRUE(s.has_value());
            const auto r = s->solve(p.y);
            ASSERT_TRUE(r.has_value());
            const std::string name = std::string(st.name) + " / " + c.name;
            if (r->converged) {
                ++converged;
                // Whenever convergence is reported, the reported residual meets the tolerance.
                EXPECT_LE(r->residual, st.tol) << name;
            } else {
                ++not_converged;
            }
        }
    EXPECT_GT(converged, 0u);
    EXPECT_GT(not_converged, 0u);

    // A comparison with NaN is false, and no residual is at or below −1. Even a zero response,
    // whose residual is 0, gets converged = false.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (const auto& c : kScaleConfigs)
        for (double tol : {nan, -1.0})
            for (bool zero : {false, true}) {
                auto s = Solver<ArrayStore>::create(p.view(), p.weight_span(), params(c.method, c.op, tol, 20, 2),
                                                    config_of(c.pc));
                ASSERT_TRUE(s.has_value());
                const auto r = s->solve(zero ? std::vector<double>(p.n_obs, 0.0) : p.y);
                ASSERT_TRUE(r.has_value());
                EXPECT_FALSE(r->converged) << c.name << " tol " << tol << (zero ? " zero y" : "");
            }
}

// With tol 0 (or below) the correction solves run on a right-hand side at
// round-off level, and CG may return corrections far larger than x (keeping
// the last iterate, these fixtures end with residuals of 0.3 to 2 instead of
// 1e-8). The result is the iterate with the smallest residual, so it is
// never worse than the first solve's.
TEST(SolverRefinement, ResultIsTheIterateWithTheSmallestResidual) {
    for (std::size_t n_factors : {2u, 3u}) {
        const Problem p = solver_fixture::random_problem(400, n_factors, 15, 1, true, false, 1);
        for (double tol : {0.0, -1.0})
            for (auto method : {KrylovMethod::cg(), KrylovMethod::gmres(30)})
                for (Pc pc : {Pc::None, Pc::Additive}) {
                    const std::string name = std::to_string(n_factors) + " factors, tol " + std::to_string(tol) +
                                             (method.is_cg() ? " cg" : " gmres") +
                                             (pc == Pc::None ? " none" : " additive");
                    // Same settings except for refinement: 0 passes here, 3 in refined.
                    auto first_only = Solver<ArrayStore>::create(
                        p.view(), p.weight_span(), params(method, OperatorRepr::Implicit, tol, 1000, 0), config_of(pc));
                    auto refined = Solver<ArrayStore>::create(
                        p.view(), p.weight_span(), params(method, OperatorRepr::Implicit, tol, 1000, 3), config_of(pc));
                    ASSERT_TRUE(first_only.has_value() && refined.has_value()) << name;
                    auto a = first_only->solve(p.y);
                    auto b = refined->solve(p.y);
                    ASSERT_TRUE(a.has_value() && b.has_value()) << name;
                    EXPECT_FALSE(b->converged) << name;  // a target of 0 is never met
                    // Twice: the two runs' parallel sums may round apart.
                    EXPECT_LE(b->residual, 2.0 * a->residual) << name;
                    // demeaned belongs to the x that was kept.
                    std::vector<double> dx(p.n_obs, 0.0);
                    // Rebuilds D·x from the kept x on the refined Solver's design.
                    refined->design().gather_add(b->x, dx);
                    for (std::size_t i = 0; i < p.n_obs; ++i) ASSERT_EQ(b->demeaned[i], p.y[i] - dx[i]) << name;
                }
    }
}

TEST(SolverRefinement, CorrectionsAddIterationsAndSetTheFlag) {
    const Problem p = solver_fixture::random_problem(400, 3, 15, 1, true, false, 6);
    // maxiter 1: the first solve and both corrections stop at their limit.
    {
        // maxiter 1 with 2 refinements: the first solve and each of the two corrections take 1
        // iteration, 3 in all.
        auto s = Solver<ArrayStore>::create(p.view(), p.weight_span(),
                                            params(KrylovMethod::cg(), OperatorRepr::Implicit, 1e-10, 1, 2),
                                            std::nullopt);
        auto r = s->solve(p.y);
        ASSERT_TRUE(r.has_value());
        EXPECT_FALSE(r->converged);
        EXPECT_EQ(r->iterations, 3u);
    }
    // A first solve cut off by its limit (not converged), then a correction
    // that only has to finish the job: its flag replaces the first one.
    {
        // GMRES with restart 500, an explicit operator and no preconditioner.
        const auto prm = [](std::size_t maxiter, std::size_t refinements) {
            return params(KrylovMethod::gmres(500), OperatorRepr::Explicit, 1e-10, maxiter, refinements);
        };
        auto full = Solver<ArrayStore>::create(p.view(), p.weight_span(), prm(1000, 0), std::nullopt);
        auto ref = full->solve(p.y);
        ASSERT_TRUE(ref.has_value() && ref->converged);
        // (2·iterations + 2) / 3 in integer arithmetic. For example, 30 iterations gives 62 / 3 =
        // 20.
        const std::size_t cut = (ref->iterations * 2 + 2) / 3;  // about two thirds of the way
        auto limited = Solver<ArrayStore>::create(p.view(), p.weight_span(), prm(cut, 0), std::nullopt);
        auto first = limited->solve(p.y);
        // With maxiter = cut, the first solve must stop at exactly cut iterations without
        // converging.
        ASSERT_FALSE(first->converged);
        EXPECT_EQ(first->iterations, cut);
        // The same cut with one correction. The correction converges, and since each solve is
        // capped at cut, the total lies in (cut, 2·cut].
        auto refined = Solver<ArrayStore>::create(p.view(), p.weight_span(), prm(cut, 1), std::nullopt);
        auto r = refined->solve(p.y);
        ASSERT_TRUE(r.has_value());
        EXPECT_TRUE(r->converged);
        EXPECT_GT(r->iterations, cut);
        EXPECT_LE(r->iterations, 2 * cut);
    }
}

// The refinement replayed step by step through the public products and
// krylov_solve_with_tol: every pass forms g = D'W·(y - D·x), stops when
// target >= ‖g‖, and otherwise corrects x with a solve at tolerance
// min(target / ‖g‖, 1); the result is the last iterate unless an earlier
// one has a strictly smaller residual. Serial products and no
// preconditioner make every step deterministic, so the replay must match
// bit for bit.
TEST(SolverRefinement, ReplayOfThePassesMatchesBitForBit) {
    const Problem p = solver_fixture::random_problem(500, 3, 12, 1, true, false, 41);
    struct Case {
        KrylovMethod method;
        double tol;
        std::size_t maxiter;
        std::size_t refinements;
    };
    // Cases that cover cut-off corrections, restarts, a first solve that already meets the target,
    // residuals that rise and fall, and tol 0.
    const Case cases[] = {
        {KrylovMethod::cg(), 1e-10, 4, 3},        // every correction cut off by its limit
        {KrylovMethod::gmres(3), 1e-9, 5, 4},     // restarted, several corrections
        {KrylovMethod::cg(), 1e-6, 1000, 3},      // first solve meets the target: one pass, no correction
        {KrylovMethod::cg(), 1e-12, 2, 6},        // residuals that rise and fall between corrections
        {KrylovMethod::cg(), 0.0, 1000, 3},       // tol 0: corrections at round-off level
    };
    // Counts the cases where an earlier iterate replaced the last one, so that path is proven to
    // run.
    std::size_t earlier_kept = 0;
    for (const Case& c : cases) {
        auto s = Solver<ArrayStore>::create(p.view(), p.weight_span(),
                                            params(c.method, OperatorRepr::Implicit, c.tol, c.maxiter, c.refinements),
                                            std::nullopt);
        ASSERT_TRUE(s.has_value());
        const std::size_t n = s->n_dofs();
        // The same plain serial sum of squares as norm2, so the replay's norms round as the
        // solver's do.
        const auto norm = [](std::span<const double> v) {
            double acc = 0.0;
            for (double e : v) acc += e * e;
            return std::sqrt(acc);
        };

        std::vector<double> b(n, 0.0);
        s->design().rmatvec_wdt(p.y, b);
        // ‖D'W·y‖ floored at 1e-15, so tol · rhs_norm and residual / rhs_norm stay finite for a
        // zero right-hand side.
        const double rhs_norm = std::max(norm(b), 1e-15);
        // An absolute target. For example, tol 1e-6 and ‖b‖ = 50 give 5e-5.
        const double target = c.tol * rhs_norm;
        // The first solve takes b and the relative tolerance as they are.
        auto first = s->krylov_solve_with_tol(b, c.tol);
        ASSERT_TRUE(first.has_value());
        std::vector<double> x = first->x;
        std::size_t iterations = first->iterations;
        bool converged = first->converged;
        std::size_t corrections = 0;
        std::vector<double> u(p.n_obs), g(n);
        // Recomputes u = y − D·x for the current x.
        const auto demean = [&] {
            std::fill(u.begin(), u.end(), 0.0);
            s->design().gather_add(x, u);
            for (std::size_t i = 0; i < p.n_obs; ++i) u[i] = p.y[i] - u[i];
        };
        std::vector<std::vector<double>> iterates;  // every x before a correction, with its residual
        std::vector<double> iterate_norms;
        for (std::size_t pass = 1; pass <= c.refinements; ++pass) {
            demean();
            s->design().rmatvec_wdt(u, g);
            const double g_norm = norm(g);
            // The pass stops once ‖g‖ is at or below the absolute target.
            if (target >= g_norm) break;
            // Relative tolerance for the correction: target / ‖g‖, capped at 1. For example, a
            // target of 5e-5 and ‖g‖ = 1e-3 give 0.05.
            auto dx = s->krylov_solve_with_tol(g, std::min(target / g_norm, 1.0));
            ASSERT_TRUE(dx.has_value());
            // Stores x as it was before the correction, together with the residual norm it had.
            iterates.push_back(x);
            iterate_norms.push_back(g_norm);
            for (std::size_t i = 0; i < n; ++i) x[i] += dx->x[i];
            iterations += dx->iterations;
            // The convergence flag is the latest correction's, not the first solve's.
            converged = dx->converged;
            ++corrections;
        }
        demean();
        std::vector<double> check(n, 0.0);
        s->design().rmatvec_wdt(u, check);
        // The result is the last iterate unless an earlier one has a strictly
        // smaller residual (the latest of equal ones).
        double best = norm(check);
        std::size_t best_at = iterates.size();
        // The scan runs backwards with a strict comparison, so of equal norms the latest one
        // stays.
        for (std::size_t k = iterates.size(); k-- > 0;)
            if (iterate_norms[k] < best) {
                best = iterate_norms[k];
                best_at = k;
            }
        if (best_at < iterates.size()) {
            ++earlier_kept;
            x = iterates[best_at];
            // Returning an earlier iterate clears the convergence flag, and u and check are
            // rebuilt for that x.
            converged = false;
            demean();
            s->design().rmatvec_wdt(u, check);
        }

        // Written as !(... <= tol), so a NaN residual or NaN tol also clears the flag.
        if (!(norm(check) / rhs_norm <= c.tol)) converged = false;

        auto r = s->solve(p.y);
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->x, x) << c.tol;
        EXPECT_EQ(test_support::plain(r->demeaned), u) << c.tol;
        EXPECT_EQ(r->iterations, iterations) << c.tol;
        EXPECT_EQ(r->converged, converged) << c.tol;
        // The reported residual is the final relative norm.
        EXPECT_EQ(r->residual, norm(check) / rhs_norm) << c.tol;
        // With 1000 iterations and a positive tol, the first solve already meets the target. Every
        // other case must run at least 2 corrections.
        if (c.maxiter == 1000 && c.tol > 0.0) {
            EXPECT_EQ(corrections, 0u);
        } else {
            EXPECT_GE(corrections, 2u);
        }
    }
    EXPECT_GT(earlier_kept, 0u);  // the replacement by an earlier iterate was exercised
}

// ---------------------------------------------------------------------------
// Concurrency: several threads solving on one Solver at once give the
// results of one solve at a time.

TEST(SolverConcurrency, ThreadsShareOneSolver) {
    // 3000 observations, 3 factors, 60 levels and 2 groups, weighted, with unused levels.
    const Problem p = solver_fixture::random_problem(3000, 3, 60, 2, true, true, 9);
    struct C {
        KrylovMethod m;
        OperatorRepr op;
        Pc pc;
        bool exact;  // bit-identical expected
    };
    const C cs[] = {{KrylovMethod::gmres(30), OperatorRepr::Explicit, Pc::Multiplicative, true},
                    {KrylovMethod::gmres(30), OperatorRepr::Implicit, Pc::Multiplicative, true},
                    {KrylovMethod::cg(), OperatorRepr::Implicit, Pc::None, true},
                    {KrylovMethod::cg(), OperatorRepr::Implicit, Pc::Additive, false}};
    constexpr int kThreads = 6;
    // Each thread solves its own response, p.y plus 0.1·t·cos(i); thread 0 solves p.y itself.
    std::vector<std::vector<double>> ys(kThreads, p.y);
    for (int t = 0; t < kThreads; ++t)
        for (std::size_t i = 0; i < p.n_obs; ++i) ys[t][i] += 0.1 * t * std::cos(static_cast<double>(i));
    for (const auto& c : cs) {
        auto s = Solver<ArrayStore>::create(p.view(), p.weight_span(), params(c.m, c.op), config_of(c.pc));
        ASSERT_TRUE(s.has_value());
        std::vector<vexal::SolveResult> serial;
        // The serial reference solves each response one at a time on the same Solver.
        for (int t = 0; t < kThreads; ++t) serial.push_back(*s->solve(ys[t]));
        // One optional slot per thread. Each thread writes only its own element, so no two threads
        // write the same slot.
        std::vector<std::optional<std::expected<vexal::SolveResult, vexal::VexalError>>> par(kThreads);
        std::vector<std::thread> threads;
        // t is captured by value, everything else by reference. s and ys are only read.
        for (int t = 0; t < kThreads; ++t) threads.emplace_back([&, t] { par[t].emplace(s->solve(ys[t])); });
        // All threads are joined before any result is read.
        for (auto& th : threads) th.join();
        for (int t = 0; t < kThreads; ++t) {
            ASSERT_TRUE(par[t]->has_value());
            const auto& r = **par[t];
            EXPECT_EQ(r.converged, serial[t].converged);
            if (c.exact) {
                EXPECT_EQ(r.x, serial[t].x);
                EXPECT_EQ(r.demeaned, serial[t].demeaned);
                EXPECT_EQ(r.iterations, serial[t].iterations);
            } else {
                // The additive preconditioner groups its sums by thread timing, so only near
                // equality is required.
                EXPECT_LE(solver_fixture::rel_diff(r.demeaned, serial[t].demeaned), 1e-8);
            }
        }
    }
}

}  // namespace
