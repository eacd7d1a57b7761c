// Robustness of solving: no deadlock when batch columns share a
// multiplicative preconditioner whose local solves run parallel loops, and
// solving in a child forked after the pool was used.
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include "common/watchdog.hpp"
#include "solver_fixtures.hpp"
#include "vexal/solver.hpp"

namespace {

using vexal::ArrayStore;
using vexal::KrylovMethod;
using vexal::OperatorRepr;
using vexal::PreconditionerConfig;
using vexal::Solver;

using test_common::within_seconds;

// Two factors: 20,000 levels (each in 3 observations) against 40 levels, one
// connected subdomain whose eliminated side has more than 10,000 levels, so
// its local solve runs parallel loops.
solver_fixture::Problem big_subdomain_problem() {
    constexpr std::size_t kLarge = 20'000, kSmall = 40, kPer = 3;
    solver_fixture::Problem p;
    p.n_obs = kLarge * kPer;
    p.n_factors = 2;
    p.codes.resize(2 * p.n_obs);
    p.y.resize(p.n_obs);
    std::mt19937_64 rng(17);
    std::uniform_int_distribution<std::uint32_t> small(0, kSmall - 1);
    std::normal_distribution<double> normal;
    for (std::size_t i = 0; i < p.n_obs; ++i) {
        p.codes[i] = static_cast<std::uint32_t>(i / kPer);
        p.codes[p.n_obs + i] = small(rng);
        p.y[i] = normal(rng);
    }
    return p;
}

vexal::SolverParams gmres_params(std::size_t maxiter, OperatorRepr op) {
    vexal::SolverParams prm;
    prm.method = KrylovMethod::gmres(10);
    prm.tol = 1e-12;
    prm.maxiter = maxiter;
    prm.max_refinements = 0;
    prm.operator_repr = op;
    return prm;
}

TEST(Robustness, BatchWithMultiplicativeDoesNotDeadlock) {
    const auto p = big_subdomain_problem();
    auto s = Solver<ArrayStore>::create(p.view(), std::nullopt, gmres_params(12, OperatorRepr::Implicit),
                                        PreconditionerConfig::multiplicative(solver_fixture::default_local()));
    ASSERT_TRUE(s.has_value()) << s.error().message();
    const auto& entries = s->preconditioner()->entries();
    std::size_t largest = 0;
    for (const auto& e : entries) largest = std::max(largest, e.solver().cross_tab()->block.nrows);
    ASSERT_GT(largest, 10'000u);

    std::vector<std::vector<double>> ys(8, p.y);
    for (std::size_t j = 0; j < ys.size(); ++j) ys[j][j] += 1.0 + j;
    const std::vector<std::span<const double>> cols(ys.begin(), ys.end());

    within_seconds(120, "batch solves on one thread", [&] {
        for (int rep = 0; rep < 3; ++rep) {
            auto b = s->solve_batch(cols);
            ASSERT_TRUE(b.has_value());
        }
    });
    // The same from several threads at once.
    within_seconds(120, "batch solves from several threads", [&] {
        std::atomic<int> failures{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < 3; ++t)
            threads.emplace_back([&] {
                if (!s->solve_batch(cols).has_value()) ++failures;
            });
        for (auto& t : threads) t.join();
        EXPECT_EQ(failures.load(), 0);
    });
}

// A child forked after the pool was used has no workers: it solves serially
// and gets the parent's answer.
TEST(Robustness, SolveAfterFork) {
    const auto p = solver_fixture::random_problem(30'000, 3, 300, 2, true, false, 23);
    auto s = Solver<ArrayStore>::create(p.view(), p.weight_span(), gmres_params(500, OperatorRepr::Explicit),
                                        PreconditionerConfig::multiplicative(solver_fixture::default_local()));
    ASSERT_TRUE(s.has_value());
    auto parent = s->solve(p.y);
    ASSERT_TRUE(parent.has_value());
    ASSERT_TRUE(parent->converged);

    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(fds[0]);
        alarm(60);  // a hung child dies instead of blocking the parent
        auto r = s->solve(p.y);
        int status = 1;
        if (r.has_value() && r->converged) {
            const std::size_t bytes = r->demeaned.size() * sizeof(double);
            const char* data = reinterpret_cast<const char*>(r->demeaned.data());
            std::size_t off = 0;
            while (off < bytes) {
                const ssize_t w = write(fds[1], data + off, bytes - off);
                if (w <= 0) break;
                off += static_cast<std::size_t>(w);
            }
            status = off == bytes ? 0 : 2;
        }
        close(fds[1]);
        _exit(status);
    }
    close(fds[1]);
    std::vector<double> child(p.n_obs);
    std::size_t got = 0;
    char* out = reinterpret_cast<char*>(child.data());
    const std::size_t want = child.size() * sizeof(double);
    while (got < want) {
        const ssize_t r = read(fds[0], out + got, want - got);
        if (r <= 0) break;
        got += static_cast<std::size_t>(r);
    }
    close(fds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "child ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    ASSERT_EQ(WEXITSTATUS(status), 0);
    ASSERT_EQ(got, want);
    // The parent's D'W·v groups its sums by thread; the child's is serial.
    EXPECT_LE(solver_fixture::rel_diff(child, parent->demeaned), 1e-9);
}

}  // namespace
