// Build time and memory of a design made of many tiny components, the shape
// of a worker-firm panel with many stayers. Component c owns levels 2c and
// 2c+1 of the first two factors and level c of any further factor, observed
// in three rows (2c, 2c), (2c+1, 2c), (2c+1, 2c+1), so every factor pair
// splits into n components.
//
// Usage: bench_many_components [n_components ...] [--factors 2|3] [--repeat R]
// Defaults: 50,000 and 200,000 components, 2 and 3 factors, 3 repeats. The
// build is Solver construction with the library's default configuration
// (additive Schwarz, sampled Schur complement, dense threshold 24). Every
// (factors, components) runs in a child process of its own, so that its
// first build starts from a fresh heap as a user's does. Prints one JSON line
// each: the first build's time, the median build time (wall and CPU), the
// number of subdomains, the heap memory the built Solver holds per subdomain
// and the process's peak resident memory per subdomain.
#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "default_config.hpp"
#include "pool/pool.hpp"
#include "vexal/vexal.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Heap bytes in use now, over every arena, mapped chunks included.
long heap_bytes() {
    const struct mallinfo2 info = mallinfo2();
    return static_cast<long>(info.uordblks + info.hblkhd);
}

// Peak resident set size of the process so far, in bytes.
long peak_resident_bytes() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_maxrss * 1024;
}

// CPU seconds (user + system) of every thread of the process so far.
double cpu_seconds() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    const auto sec = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return sec(ru.ru_utime) + sec(ru.ru_stime);
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Factor-major codes (n_factors columns of 3n rows).
std::vector<std::uint32_t> make_codes(std::size_t n, std::size_t n_factors) {
    const std::size_t n_obs = 3 * n;
    std::vector<std::uint32_t> codes(n_obs * n_factors);
    for (std::size_t c = 0; c < n; ++c) {
        const auto lo = static_cast<std::uint32_t>(2 * c);
        const std::uint32_t rows[3][2] = {{lo, lo}, {lo + 1, lo}, {lo + 1, lo + 1}};
        for (std::size_t k = 0; k < 3; ++k) {
            const std::size_t i = 3 * c + k;
            codes[i] = rows[k][0];
            codes[n_obs + i] = rows[k][1];
            for (std::size_t f = 2; f < n_factors; ++f) codes[f * n_obs + i] = static_cast<std::uint32_t>(c);
        }
    }
    return codes;
}

vexal::PreconditionerConfig default_config() {
    return vexal::PreconditionerConfig::additive(bench::default_local(), vexal::ReductionStrategy::Auto);
}

void run(std::size_t n, std::size_t n_factors, std::size_t repeat) {
    const std::vector<std::uint32_t> codes = make_codes(n, n_factors);
    vexal::CategoriesView view;
    view.data = codes.data();
    view.n_obs = 3 * n;
    view.n_factors = n_factors;
    view.obs_stride = 1;
    view.factor_stride = static_cast<std::ptrdiff_t>(3 * n);

    vexal::SolverParams params;
    params.method = vexal::KrylovMethod::cg();
    params.tol = 1e-8;
    params.maxiter = 1000;
    params.max_refinements = 2;
    const auto config = default_config();

    std::vector<double> times, cpu;
    std::size_t n_subdomains = 0;
    double bytes_per_subdomain = 0.0;
    for (std::size_t k = 0; k < repeat; ++k) {
        const long before = heap_bytes();
        const auto t0 = Clock::now();
        const double c0 = cpu_seconds();
        auto solver = vexal::Solver<vexal::ArrayStore>::create(view, std::nullopt, params, config);
        times.push_back(seconds_since(t0));
        cpu.push_back(cpu_seconds() - c0);
        if (!solver) {
            std::fprintf(stderr, "build failed: %s\n", solver.error().message().c_str());
            std::exit(1);
        }
        const long held = heap_bytes() - before;
        n_subdomains = solver->preconditioner()->n_subdomains();
        bytes_per_subdomain = static_cast<double>(held) / static_cast<double>(n_subdomains);
    }
    std::printf(
        "{\"factors\": %zu, \"components\": %zu, \"subdomains\": %zu, \"first_build_seconds\": %.4f, "
        "\"build_seconds\": %.4f, \"build_cpu_seconds\": %.4f, \"bytes_per_subdomain\": %.0f, "
        "\"peak_bytes_per_subdomain\": %.0f, \"threads\": %zu}\n",
        n_factors, n, n_subdomains, times.front(), median(times), median(cpu), bytes_per_subdomain,
        static_cast<double>(peak_resident_bytes()) / static_cast<double>(n_subdomains), pool::worker_count());
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::size_t> sizes;
    std::vector<std::size_t> factor_counts;
    std::size_t repeat = 3;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--factors" && i + 1 < argc) factor_counts.push_back(std::stoul(argv[++i]));
        else if (a == "--repeat" && i + 1 < argc) repeat = std::max<std::size_t>(1, std::stoul(argv[++i]));
        else sizes.push_back(std::stoul(a));
    }
    if (sizes.empty()) sizes = {50'000, 200'000};
    if (factor_counts.empty()) factor_counts = {2, 3};
    for (std::size_t f : factor_counts) {
        if (f < 2) {
            std::fprintf(stderr, "--factors must be at least 2\n");
            return 2;
        }
        for (std::size_t n : sizes) {
            // The parent never starts the pool, so each child gets a full one.
            std::fflush(stdout);
            const pid_t child = fork();
            if (child < 0) {
                std::perror("fork");
                return 1;
            }
            if (child == 0) {
                run(n, f, repeat);
                std::_Exit(0);
            }
            int status = 0;
            waitpid(child, &status, 0);
            if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return 1;
        }
    }
    return 0;
}
