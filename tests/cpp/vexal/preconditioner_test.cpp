// Preconditioner assembly: the per-application decision, the statistics,
// the parallel entry build and its errors, application failures and copies.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <numeric>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "solver_fixtures.hpp"
#include "vexal/operator/preconditioner_variants.hpp"
#include "vexal/operator/subdomain_solvers.hpp"
#include "vexal/solver.hpp"
#include "plain_vector.hpp"

namespace {

using vexal::AdditiveStats;
using vexal::CrossTab;
using vexal::FeEntry;
using vexal::FePreconditioner;
using vexal::ReductionStrategy;

// ---------------------------------------------------------------------------
// The decision of one additive application

struct DecisionCase {
    const char* name;
    AdditiveStats stats;  // n_subdomains, n_dofs, total work, max work, scatter dofs
    ReductionStrategy reduction;
    std::size_t workers;
    bool nested;
    bool parallel_reduction;
};

TEST(PreconditionerDecision, Table) {
    const DecisionCase cases[] = {
        // Auto: overlap 3.5, capacity 8,000 / 3,500: atomic without nesting ...
        {"capacity 2.29, not nested", {10, 1000, 0, 0, 3500}, ReductionStrategy::Auto, 8, false, false},
        // ... and parallel reduction with it (200,000 / 200,000 = 1 < 6).
        {"capacity 2.29, nested", {10, 1000, 200000, 200000, 3500}, ReductionStrategy::Auto, 8, true, true},
        {"overlap exactly 4", {100, 1000, 0, 0, 4000}, ReductionStrategy::Auto, 8, false, true},
        {"capacity exactly 1", {2, 1000, 0, 0, 2000}, ReductionStrategy::Auto, 8, false, true},
        {"capacity above 6 even nested", {10, 10000, 200000, 200000, 3500}, ReductionStrategy::Auto, 8, true, false},
        // No subdomains: overlap 0, capacity 7 * 1 / 1.
        {"no subdomains", {0, 7, 0, 0, 0}, ReductionStrategy::Auto, 8, false, false},
        // The configured strategies hold whatever the statistics.
        {"atomic forced", {100, 1000, 0, 0, 4000}, ReductionStrategy::AtomicScatter, 8, false, false},
        {"parallel forced", {10, 1000, 0, 0, 3500}, ReductionStrategy::ParallelReduction, 8, false, true},
        // The nested test: 199,999 never, 200,000 when T * 0.75 > total / max.
        {"below nesting floor", {10, 1000, 199999, 199999, 3500}, ReductionStrategy::AtomicScatter, 64, false, false},
        {"nested at 6 > 5", {10, 1000, 1000000, 200000, 3500}, ReductionStrategy::AtomicScatter, 8, true, false},
        {"not nested at 3 < 5", {10, 1000, 1000000, 200000, 3500}, ReductionStrategy::AtomicScatter, 4, false, false},
        {"not nested at 6 = 6", {10, 1000, 1200000, 200000, 3500}, ReductionStrategy::AtomicScatter, 8, false, false},
        // A worker count of 0 counts as 1: capacity 1,000 / 3,500.
        {"zero workers", {10, 1000, 0, 0, 3500}, ReductionStrategy::Auto, 0, false, true},
    };
    for (const auto& c : cases) {
        const auto d = vexal::decide_additive(c.stats, c.reduction, c.workers);
        EXPECT_EQ(d.allow_inner_parallel, c.nested) << c.name;
        EXPECT_EQ(d.use_parallel_reduction, c.parallel_reduction) << c.name;
    }
}

TEST(PreconditionerDecision, CapacitySaturates) {
    // n_dofs * threads overflows: p saturates instead of wrapping to a small
    // capacity that would pick ParallelReduction.
    const std::size_t big = std::numeric_limits<std::size_t>::max() / 2 + 1;
    const auto d = vexal::decide_additive({8, big, 0, 0, big / 2}, ReductionStrategy::Auto, 8);
    EXPECT_FALSE(d.use_parallel_reduction);
}

// ---------------------------------------------------------------------------
// Hand-made entries

// A CrossTab whose block is nrows x ncols with `nnz_per_row` ones per row
// (columns i, i+1, ... modulo ncols), and matching diagonals.
CrossTab banded_cross_tab(std::size_t nrows, std::size_t ncols, std::size_t nnz_per_row) {
    std::vector<double> table;  // only for tiny blocks; large ones are built directly
    CrossTab ct;
    ct.block.nrows = nrows;
    ct.block.ncols = ncols;
    ct.block.indptr.assign(nrows + 1, 0);
    for (std::size_t i = 0; i < nrows; ++i) {
        std::vector<std::uint32_t> cols;
        for (std::size_t k = 0; k < nnz_per_row; ++k) cols.push_back(static_cast<std::uint32_t>((i + k) % ncols));
        std::sort(cols.begin(), cols.end());
        cols.erase(std::unique(cols.begin(), cols.end()), cols.end());
        for (auto c : cols) {
            ct.block.indices.push_back(c);
            ct.block.data.push_back(1.0);
        }
        ct.block.indptr[i + 1] = static_cast<std::uint32_t>(ct.block.indices.size());
    }
    ct.block_t = ct.block.transpose();
    ct.diag_q.assign(nrows, 0.0);
    ct.diag_r.assign(ncols, 0.0);
    for (std::size_t i = 0; i < nrows; ++i)
        for (std::uint32_t p = ct.block.indptr[i]; p < ct.block.indptr[i + 1]; ++p) {
            ct.diag_q[i] += 1.0;
            ct.diag_r[ct.block.indices[p]] += 1.0;
        }
    return ct;
}

// An entry over `ct` covering DOFs first .. first + n_local - 1, with an
// empty dense factor of size m (0: enough for statistics; 1: a valid solver
// for a block with one kept level).
FeEntry hand_entry(CrossTab ct, std::uint32_t first, std::size_t m = 0) {
    const std::size_t n_local = ct.block.nrows + ct.block.ncols;
    std::vector<std::uint32_t> idx(n_local);
    std::iota(idx.begin(), idx.end(), first);
    auto core = morvell::SubdomainCore::create(std::move(idx), morvell::Uniform{n_local});
    vexal::ReducedFactor rf{vexal::AnchoredDenseCholesky{{}, m}};
    const std::size_t n_elim = std::max(ct.block.nrows, ct.block.ncols);
    vexal::BlockElimSolver solver(std::make_shared<const CrossTab>(std::move(ct)), std::vector<double>(n_elim, 1.0),
                                  std::move(rf), true, n_local, m);
    auto entry = FeEntry::create(std::move(*core), std::move(solver));
    EXPECT_TRUE(entry.has_value());
    return std::move(*entry);
}

TEST(PreconditionerStats, InnerParallelWork) {
    // 10,000 x 10,000: not above the threshold on either side.
    EXPECT_EQ(vexal::inner_parallel_work(hand_entry(banded_cross_tab(10000, 10000, 1), 0)), 0u);
    // 10,001 x 1 with 10,001 stored values: 2 * 10,001 + 10,002.
    EXPECT_EQ(vexal::inner_parallel_work(hand_entry(banded_cross_tab(10001, 1, 1), 0)), 30004u);
    // Wide blocks count too: 3 x 10,001 with 3 values per row.
    EXPECT_EQ(vexal::inner_parallel_work(hand_entry(banded_cross_tab(3, 10001, 3), 0)), 2u * 9 + 10004);
}

TEST(PreconditionerStats, FromEntries) {
    std::vector<FeEntry> entries;
    entries.push_back(hand_entry(banded_cross_tab(10001, 1, 1), 0));  // work 30,004, 10,002 indices
    entries.push_back(hand_entry(banded_cross_tab(2, 3, 2), 0));      // work 0, 5 indices
    entries.push_back(hand_entry(banded_cross_tab(1, 20000, 1), 0));  // work 2 + 20,001
    const auto s = AdditiveStats::of_entries(entries, 20001);
    EXPECT_EQ(s.n_subdomains, 3u);
    EXPECT_EQ(s.n_dofs, 20001u);
    EXPECT_EQ(s.total_inner_parallel_work, 30004u + 20003u);
    EXPECT_EQ(s.max_inner_parallel_work, 30004u);
    EXPECT_EQ(s.total_scatter_dofs, 10002u + 5u + 20001u);
}

// ---------------------------------------------------------------------------
// Parallel build of the entries

// A small connected subdomain of a q x r pair (4 x 3 unless given);
// `zero_at` puts a negative entry (which the elimination rejects) on the
// eliminated (q) diagonal at that compact index.
std::pair<vexal::Subdomain, CrossTab> small_domain(std::uint32_t first, std::optional<std::size_t> zero_at,
                                                   std::size_t q = 4, std::size_t r = 3) {
    CrossTab ct = banded_cross_tab(q, r, 2);
    if (zero_at) ct.diag_q[*zero_at] = -1.0;
    std::vector<std::uint32_t> idx(q + r);
    std::iota(idx.begin(), idx.end(), first);
    auto core = morvell::SubdomainCore::create(std::move(idx), morvell::Uniform{q + r});
    return {vexal::Subdomain{std::move(*core), {0, 1}}, std::move(ct)};
}

// The largest subdomain (here in the middle) is built beside the others
// and still lands at its own place.
TEST(BuildEntries, KeepsInputOrder) {
    constexpr std::uint32_t kLargest = 137;
    vexal::factor_pairs::DomainList domains;
    for (std::uint32_t s = 0; s < 200; ++s)
        domains.push_back(s == kLargest ? small_domain(7 * s, std::nullopt, 60, 40) : small_domain(7 * s, std::nullopt));
    auto entries = vexal::build_entries_from_pairs(std::move(domains), solver_fixture::default_local());
    ASSERT_TRUE(entries.has_value()) << entries.error().message();
    ASSERT_EQ(entries->size(), 200u);
    for (std::uint32_t s = 0; s < 200; ++s) {
        EXPECT_EQ((*entries)[s].core().global_indices().front(), 7 * s);
        EXPECT_EQ((*entries)[s].solver().n_local(), s == kLargest ? 100u : 7u);
    }
}

// A build with failing subdomains always fails, with the error of one of
// them, whatever the thread timing: an error is never dropped.
TEST(BuildEntries, FailingSubdomainsAlwaysFail) {
    struct Case {
        const char* name;
        std::size_t n;
        std::vector<std::size_t> failing;
        std::size_t largest;  // built beside the others
    };
    std::vector<std::size_t> many;
    for (std::size_t s = 0; s < 400; s += 3) many.push_back(s);
    const Case cases[] = {{"two", 300, {17, 211}, 0},
                          {"many", 400, many, 200},
                          {"largest and another", 300, {150, 211}, 150},
                          {"only the largest", 300, {150}, 150}};
    for (const auto& c : cases) {
        for (int rep = 0; rep < 40; ++rep) {
            vexal::factor_pairs::DomainList domains;
            for (std::size_t s = 0; s < c.n; ++s) {
                const bool fails = std::find(c.failing.begin(), c.failing.end(), s) != c.failing.end();
                // The failing index names the subdomain: 1 for the first listed, 2 otherwise.
                std::optional<std::size_t> zero;
                if (fails) zero = s == c.failing.front() ? 1 : 2;
                const std::size_t q = s == c.largest ? 30 : 4;
                domains.push_back(small_domain(static_cast<std::uint32_t>(40 * s), zero, q, 3));
            }
            auto entries = vexal::build_entries_from_pairs(std::move(domains), solver_fixture::default_local());
            ASSERT_FALSE(entries.has_value()) << c.name << " rep " << rep;
            const auto* z = entries.error().get_if<vexal::VexalError::ZeroDiagonal>();
            ASSERT_NE(z, nullptr) << entries.error().message();
            EXPECT_EQ(z->block_name, "q (elim)");
            EXPECT_TRUE(z->index == 1 || z->index == 2);
        }
    }
}

// ---------------------------------------------------------------------------
// Assembly

TEST(BuildFromDomains, Errors) {
    const auto local = solver_fixture::default_local();
    {
        vexal::factor_pairs::DomainList domains;
        domains.push_back(small_domain(0, std::nullopt));
        auto p = vexal::build_from_domains(std::move(domains), 7, nullptr,
                                           vexal::PreconditionerConfig::multiplicative(local));
        ASSERT_FALSE(p.has_value());
        EXPECT_EQ(p.error().message(),
                  "local solver build failed: multiplicative preconditioner requires an explicit Gramian");
    }
    {
        // Subdomain 1 covers DOFs 7..13, but there are only 10.
        vexal::factor_pairs::DomainList domains;
        domains.push_back(small_domain(0, std::nullopt));
        domains.push_back(small_domain(7, std::nullopt));
        auto p = vexal::build_from_domains(std::move(domains), 10, nullptr,
                                           vexal::PreconditionerConfig::additive(local, ReductionStrategy::Auto));
        ASSERT_FALSE(p.has_value());
        EXPECT_EQ(p.error().message(), "subdomain 1: global index at local position 3 is out of bounds (10 >= 10)");
    }
    {
        // The entry build's error comes first and unchanged.
        vexal::factor_pairs::DomainList domains;
        domains.push_back(small_domain(0, 3));
        auto p = vexal::build_from_domains(std::move(domains), 7, nullptr,
                                           vexal::PreconditionerConfig::additive(local, ReductionStrategy::Auto));
        ASSERT_FALSE(p.has_value());
        EXPECT_EQ(p.error().message(), "zero diagonal in q (elim) block at index 3");
    }
}

TEST(BuildFromDomains, NoSubdomainMapsToZero) {
    for (auto red : {ReductionStrategy::Auto, ReductionStrategy::AtomicScatter, ReductionStrategy::ParallelReduction}) {
        auto p = vexal::build_from_domains({}, 5, nullptr,
                                           vexal::PreconditionerConfig::additive(solver_fixture::default_local(), red));
        ASSERT_TRUE(p.has_value());
        const auto* a = p->as_additive();
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(a->n_subdomains, 0u);
        EXPECT_EQ(a->n_dofs, 5u);
        EXPECT_EQ(a->total_inner_parallel_work, 0u);
        EXPECT_EQ(a->max_inner_parallel_work, 0u);
        EXPECT_EQ(a->total_scatter_dofs, 0u);
        EXPECT_EQ(a->executor.scratch_max(), 0u);
        EXPECT_EQ(a->reduction, red);
        const std::vector<double> x = {1, 2, 3, 4, 5};
        std::vector<double> y(5, 7.0);
        ASSERT_TRUE(p->try_apply(x, y).has_value());
        EXPECT_EQ(y, std::vector<double>(5, 0.0));
    }
}

// ---------------------------------------------------------------------------
// Built preconditioners of a real problem

vexal::Solver<vexal::ArrayStore> build_solver(const solver_fixture::Problem& p, vexal::OperatorRepr op,
                                              const vexal::PreconditionerConfig& config) {
    vexal::SolverParams params;
    params.method = config.is_multiplicative() ? vexal::KrylovMethod::gmres(30) : vexal::KrylovMethod::cg();
    params.tol = 1e-10;
    params.maxiter = 500;
    params.max_refinements = 2;
    params.operator_repr = op;
    auto s = vexal::Solver<vexal::ArrayStore>::create(p.view(), p.weight_span(), params, config);
    EXPECT_TRUE(s.has_value()) << s.error().message();
    return std::move(*s);
}

std::vector<double> unit_ramp(std::size_t n) {
    std::vector<double> x(n);
    for (std::size_t i = 0; i < n; ++i) x[i] = std::sin(0.37 * static_cast<double>(i) + 0.1);
    return x;
}

TEST(FePreconditionerCopy, AdditiveSharesMultiplicativeDeepCopies) {
    const auto p = solver_fixture::random_problem(600, 3, 12, 2, true, true, 11);
    const auto local = solver_fixture::default_local();
    const auto add = build_solver(p, vexal::OperatorRepr::Implicit,
                                  vexal::PreconditionerConfig::additive(local, ReductionStrategy::Auto));
    const auto mul = build_solver(p, vexal::OperatorRepr::Implicit, vexal::PreconditionerConfig::multiplicative(local));
    const FePreconditioner& a = *add.preconditioner();
    const FePreconditioner& m = *mul.preconditioner();
    const std::size_t n = a.n_dofs();
    const auto x = unit_ramp(n);

    auto a_copy = a.clone();
    ASSERT_TRUE(a_copy.has_value());
    const FePreconditioner& a2 = *a_copy;
    EXPECT_EQ(&a2.entries(), &a.entries());
    EXPECT_EQ(a2.as_additive()->executor.buffer_pool(), a.as_additive()->executor.buffer_pool());
    EXPECT_EQ(a2.as_additive()->total_scatter_dofs, a.as_additive()->total_scatter_dofs);

    auto m_copy = m.clone();
    ASSERT_TRUE(m_copy.has_value());
    const FePreconditioner& m2 = *m_copy;
    EXPECT_NE(&m2.entries(), &m.entries());
    ASSERT_EQ(m2.n_subdomains(), m.n_subdomains());
    EXPECT_EQ(m2.entries().front().core(), m.entries().front().core());
    std::vector<double> y1(n), y2(n);
    ASSERT_TRUE(m.try_apply(x, y1).has_value());
    ASSERT_TRUE(m2.try_apply(x, y2).has_value());
    EXPECT_EQ(y1, y2);  // bit for bit
    // The copy's locks are its own.
    m.as_multiplicative()->scratch_lock().set_poisoned(true);
    EXPECT_TRUE(m2.try_apply(x, y2).has_value());
    m.as_multiplicative()->scratch_lock().set_poisoned(false);

    // A poisoned updater lock fails the deep copy with its synchronization
    // failure; the additive copy takes no lock.
    m.as_multiplicative()->updater_lock().set_poisoned(true);
    auto failed = m.clone();
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().message(), "synchronization failure at multiplicative.updater.lock");
    m.as_multiplicative()->updater_lock().set_poisoned(false);
    EXPECT_TRUE(m.clone().has_value());
}

TEST(FePreconditionerApply, FailureFillsNaN) {
    const auto p = solver_fixture::random_problem(400, 3, 10, 1, false, false, 5);
    const auto local = solver_fixture::default_local();
    const auto add = build_solver(p, vexal::OperatorRepr::Implicit,
                                  vexal::PreconditionerConfig::additive(local, ReductionStrategy::Auto));
    const auto mul = build_solver(p, vexal::OperatorRepr::Implicit, vexal::PreconditionerConfig::multiplicative(local));
    const FePreconditioner& a = *add.preconditioner();
    const FePreconditioner& m = *mul.preconditioner();
    const auto x = unit_ramp(a.n_dofs());

    m.as_multiplicative()->scratch_lock().set_poisoned(true);
    std::vector<double> y(a.n_dofs(), 1.0);
    auto r = m.try_apply(x, y);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "synchronization failure at multiplicative.scratch.lock");
    m.apply(x, y);
    for (double v : y) EXPECT_TRUE(std::isnan(v));
    m.as_multiplicative()->scratch_lock().set_poisoned(false);

    a.as_additive()->executor.buffer_pool()->mutex.set_poisoned(true);
    std::fill(y.begin(), y.end(), 1.0);
    r = a.try_apply(x, y);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "synchronization failure at additive.buf_pool.lock.pop");
    a.apply(x, y);
    for (double v : y) EXPECT_TRUE(std::isnan(v));
    a.as_additive()->executor.buffer_pool()->mutex.set_poisoned(false);

    // Unpoisoned again, both apply normally.
    a.apply(x, y);
    for (double v : y) EXPECT_TRUE(std::isfinite(v));
}

}  // namespace

// ---------------------------------------------------------------------------
// The scale of the stored values

namespace scale_test {

// Every stored value with twice its power of the weights: sums of weights 2,
// their inverses -2, dense Cholesky factors 1, ratios 0. In stream order.
std::vector<std::pair<int, std::vector<double>>> values_by_power(const FePreconditioner& p) {
    std::vector<std::pair<int, std::vector<double>>> out;
    for (const FeEntry& e : p.entries()) {
        if (const auto* w = std::get_if<morvell::Weights>(&e.core().partition_weights())) out.emplace_back(0, w->values);
        const vexal::BlockElimSolver& s = e.solver();
        const CrossTab& ct = *s.cross_tab();
        out.emplace_back(2, test_support::plain(ct.block.data));
        out.emplace_back(2, test_support::plain(ct.block_t.data));
        out.emplace_back(2, ct.diag_q);
        out.emplace_back(2, ct.diag_r);
        out.emplace_back(-2, s.inv_diag());
        if (const auto* a = std::get_if<vexal::ReducedFactor::Approx>(&s.reduced_factor().value)) {
            out.emplace_back(0, test_support::plain(a->sequence.vals));
            out.emplace_back(-2, test_support::plain(a->sequence.inv_diag));
        } else {
            out.emplace_back(1, std::get<vexal::ReducedFactor::Dense>(s.reduced_factor().value).factor);
        }
    }
    if (const auto* m = p.as_multiplicative())
        m->with_updater([&](const vexal::GramianResidualUpdater& u) { out.emplace_back(2, test_support::plain(u.matrix()->data())); });
    return out;
}

bool has_approx_factor(const FePreconditioner& p) {
    for (const FeEntry& e : p.entries())
        if (std::holds_alternative<vexal::ReducedFactor::Approx>(e.solver().reduced_factor().value)) return true;
    return false;
}

}  // namespace scale_test

// A Solver builds from its weights brought into [1, 4) and records the
// exponent; rescaled() multiplies each value by the power of two of its power
// of the weights, exactly, and refuses a scale at which a value would leave
// the normal range; as_read() brings values of weights of large scale down.
TEST(FePreconditionerScale, ValuesByPowerOfTheWeights) {
    const auto local = solver_fixture::default_local();
    const vexal::PreconditionerConfig configs[] = {
        vexal::PreconditionerConfig::additive(local, ReductionStrategy::Auto),
        vexal::PreconditionerConfig::multiplicative(local)};
    // 40 levels a factor: approximate reduced factors; 8: dense ones.
    for (const std::size_t levels : {40, 8}) {
        for (const auto& config : configs) {
            SCOPED_TRACE(std::to_string(levels) + " levels, " +
                         (config.is_multiplicative() ? "multiplicative" : "additive"));
            auto p = solver_fixture::random_problem(2'000, 3, levels, 1, true, false, 5);
            const auto unit = build_solver(p, vexal::OperatorRepr::Implicit, config);
            for (double& w : *p.weights) w = std::ldexp(w, 6);  // times 4^3
            const auto scaled = build_solver(p, vexal::OperatorRepr::Implicit, config);
            const FePreconditioner& p1 = *unit.preconditioner();
            const FePreconditioner& p4 = *scaled.preconditioner();
            EXPECT_EQ(scale_test::has_approx_factor(p1), levels == 40);
            EXPECT_TRUE(p1.scale_known() && p4.scale_known());
            EXPECT_EQ(p1.weight_exponent(), 0);
            EXPECT_EQ(p4.weight_exponent(), -6);
            EXPECT_EQ(p4.restored_exponent(), -6);
            // Built from the same weights, bit for bit.
            const auto held = scale_test::values_by_power(p1);
            EXPECT_EQ(scale_test::values_by_power(p4), held);

            // At the weights' own scale: times 4^3 in their power.
            const auto r = p1.rescaled(6);
            ASSERT_TRUE(r.has_value());
            EXPECT_FALSE(r->scale_known());
            const auto at_scale = scale_test::values_by_power(*r);
            ASSERT_EQ(at_scale.size(), held.size());
            for (std::size_t k = 0; k < held.size(); ++k) {
                ASSERT_EQ(at_scale[k].first, held[k].first);
                std::vector<double> expected = held[k].second;
                for (double& v : expected) v = std::ldexp(v, 3 * held[k].first);
                EXPECT_EQ(at_scale[k].second, expected) << "field " << k;
            }
            const auto back = r->rescaled(-6);
            ASSERT_TRUE(back.has_value());
            EXPECT_EQ(scale_test::values_by_power(*back), held);

            // Sums of weights beyond the largest double, inverses below the
            // normal range.
            EXPECT_FALSE(p1.rescaled(1024).has_value());
            EXPECT_FALSE(p1.rescaled(-1030).has_value());

            // Read at level totals of 2^60 and more: held near unit scale, the
            // values as read recorded by the exponent.
            auto large = p1.rescaled(60);
            ASSERT_TRUE(large.has_value());
            const auto as_read_values = scale_test::values_by_power(*large);
            const FePreconditioner read = FePreconditioner::as_read(std::move(*large));
            EXPECT_FALSE(read.scale_known());
            EXPECT_LE(read.restored_exponent(), -60);
            EXPECT_EQ(read.weight_exponent(), read.restored_exponent());
            const auto again = read.rescaled(-read.restored_exponent());
            ASSERT_TRUE(again.has_value());
            EXPECT_EQ(scale_test::values_by_power(*again), as_read_values);
            // Unit-scale values are read as they are.
            auto plain = p1.rescaled(0);
            ASSERT_TRUE(plain.has_value());
            EXPECT_EQ(FePreconditioner::as_read(std::move(*plain)).restored_exponent(), 0);
        }
    }
}

// The power of four nearest to a ratio of level totals, on a logarithmic
// scale: the ratio divided by it lies in [1/2, 2).
TEST(FePreconditionerScale, NearestPowerOfFour) {
    constexpr double kMax = std::numeric_limits<double>::max();
    constexpr double kInf = std::numeric_limits<double>::infinity();
    const double below_one = std::nextafter(1.0, 0.0);
    struct Case {
        double stored, held;
        int exponent;
    };
    const Case cases[] = {
        {1.0, 1.0, 0},
        {std::ldexp(5.0, 40), 5.0, 40},
        {5.0, std::ldexp(5.0, 800), -800},
        // One rounding either side of a power of four.
        {below_one, 1.0, 0},
        {1.0, below_one, 0},
        {std::ldexp(below_one, -60), 1.0, -60},
        // Far from any power of four: 3 is nearer 4 than 1, 1.9 nearer 1.
        {3.0, 1.0, 2},
        {1.9, 1.0, 0},
        {0.3, 1.0, -2},
        {0.6, 1.0, 0},
        // 2^k for k odd lies halfway: the larger.
        {2.0, 1.0, 2},
        {0.5, 1.0, 0},
        {std::ldexp(1.0, -7), 1.0, -6},
        // Ratios beyond the range of double, and subnormal totals.
        {kMax, std::numeric_limits<double>::denorm_min(), 2098},
        {std::numeric_limits<double>::denorm_min(), kMax, -2098},
        {std::ldexp(3.0, -1060), std::ldexp(3.0, -20), -1040},
    };
    for (const Case& c : cases) {
        const auto scale = vexal::WeightScale::nearest(c.stored, c.held);
        ASSERT_TRUE(scale.has_value()) << c.stored << " / " << c.held;
        EXPECT_EQ(scale->exponent, c.exponent) << c.stored << " / " << c.held;
    }
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (const auto& [stored, held] : std::vector<std::pair<double, double>>{
             {0.0, 1.0}, {1.0, 0.0}, {-1.0, 1.0}, {1.0, -2.0}, {kInf, 1.0}, {1.0, kInf}, {nan, 1.0}, {1.0, nan}})
        EXPECT_FALSE(vexal::WeightScale::nearest(stored, held).has_value()) << stored << " / " << held;
}

// A Solver given a preconditioner whose values are those of its weights
// times a power of four (as a pickle holds them) brings them back exactly,
// although a level seen only in zero-weight rows makes the first subdomain's
// totals 0: stored_scale() reads the scale from a positive total.
TEST(FePreconditionerScale, LoadedValuesBackAtTheSolversScale) {
    const auto local = solver_fixture::default_local();
    const vexal::PreconditionerConfig configs[] = {
        vexal::PreconditionerConfig::additive(local, ReductionStrategy::Auto),
        vexal::PreconditionerConfig::multiplicative(local)};
    auto p = solver_fixture::random_problem(2'000, 3, 40, 1, true, false, 5);
    for (std::size_t i = 0; i < p.n_obs; ++i)
        if (p.code(i, 0) == 0) (*p.weights)[i] = 0.0;
    for (const auto& config : configs) {
        SCOPED_TRACE(config.is_multiplicative() ? "multiplicative" : "additive");
        const auto built = build_solver(p, vexal::OperatorRepr::Implicit, config);
        const FePreconditioner& own = *built.preconditioner();
        const auto& first = *own.entries().front().solver().cross_tab();
        ASSERT_EQ(first.diag_q, std::vector<double>{0.0});  // level 0 of factor 0, alone
        const auto held = scale_test::values_by_power(own);
        const auto held_total = [&](std::size_t dof) {
            double total = 0.0;
            for (std::size_t i = 0; i < p.n_obs; ++i)
                if (p.code(i, dof / 40) == dof % 40) total += (*p.weights)[i];
            return total;
        };
        EXPECT_EQ(own.stored_scale(held_total)->exponent, 0);
        for (const int exponent : {-1000, -64, -2, 6, 400}) {
            SCOPED_TRACE(exponent);
            auto read = own.rescaled(exponent);
            ASSERT_TRUE(read.has_value());
            EXPECT_EQ(read->stored_scale(held_total)->exponent, exponent);
            auto store = vexal::ArrayStore::create(p.view(), p.weight_span());
            ASSERT_TRUE(store.has_value());
            vexal::SolverParams params;
            params.method = vexal::KrylovMethod::gmres(30);
            auto solver = vexal::Solver<vexal::ArrayStore>::with_preconditioner(
                vexal::WeightedDesign<vexal::ArrayStore>(std::move(*store)), params, std::move(*read));
            ASSERT_TRUE(solver.has_value());
            const FePreconditioner& loaded = *solver->preconditioner();
            EXPECT_EQ(scale_test::values_by_power(loaded), held);
            EXPECT_EQ(loaded.weight_exponent(), 0);
        }
    }
}

// stored_scale() reads the scale at the level of the smallest positive stored
// total whose held total is positive as well, asking for held totals in
// ascending stored order (entry order on ties) and stopping at the first
// positive one. Unweighted: the totals are counts, with many ties.
TEST(FePreconditionerScale, StoredScaleSkipsLevelsTheHeldWeightsLeaveOut) {
    const auto p = solver_fixture::random_problem(2'000, 3, 40, 1, false, false, 7);
    const auto built = build_solver(
        p, vexal::OperatorRepr::Implicit,
        vexal::PreconditionerConfig::additive(solver_fixture::default_local(), ReductionStrategy::Auto));
    const FePreconditioner& own = *built.preconditioner();
    std::vector<double> counts(3 * 40, 0.0);
    for (std::size_t i = 0; i < p.n_obs; ++i)
        for (std::size_t f = 0; f < 3; ++f) counts[f * 40 + p.code(i, f)] += 1.0;

    // The levels of every subdomain with their stored totals, in entry order,
    // then stably by total: the order in which held totals may be asked for.
    std::vector<std::pair<double, std::size_t>> order;
    for (const FeEntry& e : own.entries()) {
        const CrossTab& ct = *e.solver().cross_tab();
        const auto& indices = e.core().global_indices();
        for (std::size_t i = 0; i < ct.diag_q.size(); ++i) order.emplace_back(ct.diag_q[i], indices[i]);
        for (std::size_t i = 0; i < ct.diag_r.size(); ++i)
            order.emplace_back(ct.diag_r[i], indices[ct.diag_q.size() + i]);
    }
    std::ranges::stable_sort(order, {}, &std::pair<double, std::size_t>::first);
    const std::size_t least = order[0].second;
    // The first level in that order that is not `least`, and its total.
    const auto next = *std::ranges::find_if(order, [&](const auto& c) { return c.second != least; });

    constexpr double kInf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* name;
        int stored_exponent;                     // the values: of the counts times 2^this
        std::function<double(std::size_t)> held;  // the weights at hand
        std::optional<int> exponent;
    };
    const auto counts_but = [&](std::size_t dof, double total) {
        return [&counts, dof, total](std::size_t d) { return d == dof ? total : counts[d]; };
    };
    const auto quarter_but_least = [&](std::size_t d) { return d == least ? 0.0 : counts[d] / 4.0; };
    const Case cases[] = {
        {"counts", 0, [&](std::size_t d) { return counts[d]; }, 0},
        {"counts at 4^-332", -664, [&](std::size_t d) { return counts[d]; }, -664},
        // The least level left out: the next one decides.
        {"least left out", 0, counts_but(least, 0.0), 0},
        {"least left out at 4^-332", -664, counts_but(least, 0.0), -664},
        {"least left out, others a quarter", 0, quarter_but_least, 2},
        {"least left out at 4^-332, others a quarter", -664, quarter_but_least, -662},
        // A held total that is positive but not finite still decides.
        {"least held infinite", 0, counts_but(least, kInf), std::nullopt},
        {"all left out", 0, [](std::size_t) { return 0.0; }, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto read = own.rescaled(c.stored_exponent);
        ASSERT_TRUE(read.has_value());
        std::vector<std::size_t> asked;
        const auto scale = read->stored_scale([&](std::size_t dof) {
            asked.push_back(dof);
            return c.held(dof);
        });
        ASSERT_EQ(scale.has_value(), c.exponent.has_value());
        if (scale) {
            EXPECT_EQ(scale->exponent, *c.exponent);
        }
        // Asked in that order, up to the first positive held total.
        ASSERT_LE(asked.size(), order.size());
        for (std::size_t k = 0; k < asked.size(); ++k) EXPECT_EQ(asked[k], order[k].second) << k;
        if (c.held(least) > 0.0) {
            EXPECT_EQ(asked.size(), 1u);
        } else if (c.exponent) {
            EXPECT_EQ(asked.back(), next.second);
        } else {
            EXPECT_EQ(asked.size(), order.size());
        }
    }
}
