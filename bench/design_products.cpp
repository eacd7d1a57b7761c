// Times the weighted design's two products over column-major codes against
// one plain sequential pass that reads the same codes and sums into the same
// outputs. Prints the best of several repetitions (the machine is shared).
//
// usage: bench_design_products [n_obs] [levels_0] [levels_1] [repeats]
//   defaults: 10,000,000 observations, 1,000,000 and 10,000 levels, 7 repeats
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <span>
#include <vector>

#include "pool/pool.hpp"
#include "vexal/design.hpp"
#include "vexal/observation.hpp"

namespace {

// Keeps the fastest of the runs, since slower ones carry interference from other load. The start
// value 1e300 is replaced by the first run; with no repeats it is returned as is.
double best_seconds(int repeats, const std::function<void()>& run) {
    double best = 1e300;
    for (int r = 0; r < repeats; ++r) {
        const auto t0 = std::chrono::steady_clock::now();
        run();
        const auto t1 = std::chrono::steady_clock::now();
        best = std::min(best, std::chrono::duration<double>(t1 - t0).count());
    }
    return best;
}

// Walks a's length, so b must be at least as long.
double max_abs_diff(std::span<const double> a, std::span<const double> b) {
    double m = 0.0;
    for (std::size_t i = 0; i < a.size(); ++i) m = std::max(m, std::abs(a[i] - b[i]));
    return m;
}

}  // namespace

int main(int argc, char** argv) {
    // Each argument falls back to its default only when absent; an argument that is present but
    // not a number parses as 0.
    const std::size_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 10'000'000;
    const std::uint32_t l0 = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 1'000'000;
    const std::uint32_t l1 = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 10'000;
    const int repeats = argc > 4 ? std::atoi(argv[4]) : 7;

    // Column-major codes (factor 0 then factor 1), uniform levels, each
    // factor's largest level used; weights in [0.5, 1.5).
    std::mt19937_64 rng(42);
    std::vector<std::uint32_t> codes(2 * n);
    // rng() % l0 needs a level count above zero.
    for (std::size_t i = 0; i < n; ++i) codes[i] = static_cast<std::uint32_t>(rng() % l0);
    for (std::size_t i = 0; i < n; ++i) codes[n + i] = static_cast<std::uint32_t>(rng() % l1);
    codes[0] = l0 - 1;
    codes[n] = l1 - 1;
    std::vector<double> weights(n), v(n);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    for (auto& w : weights) w = 0.5 + u(rng);
    for (auto& e : v) e = u(rng) - 0.5;

    // Observation stride 1 and factor stride n match the column-major codes, so observation i of
    // factor f sits at i + f·n.
    const vexal::CategoriesView view{codes.data(), n, 2, 1, static_cast<std::ptrdiff_t>(n)};
    auto store = vexal::ArrayStore::create(view, std::span<const double>(weights));
    if (!store) return 1;
    const vexal::WeightedDesign<vexal::ArrayStore> design(std::move(*store));
    const std::size_t m = design.n_dofs();
    // The sequential references index x by factor 0's codes directly, so they take factor 0 at
    // offset 0 and shift factor 1 by this offset.
    const std::size_t off1 = design.factors()[1].offset;
    std::vector<double> x(m);
    for (auto& e : x) e = u(rng) - 0.5;

    const std::uint32_t* c0 = codes.data();
    const std::uint32_t* c1 = codes.data() + n;

    // gather_add: y += D·x.
    std::vector<double> y(n, 0.0), y_ref(n, 0.0);
    // y is never reset between repeats; the reference also adds into y_ref on each of its runs, so
    // both totals hold the same number of additions.
    const double t_gather = best_seconds(repeats, [&] { design.gather_add(x, y); });
    const double t_gather_seq = best_seconds(repeats, [&] {
        for (std::size_t i = 0; i < n; ++i) {
            y_ref[i] += x[c0[i]];
            y_ref[i] += x[off1 + c1[i]];
        }
    });

    // rmatvec_wdt: out = D'W·v.
    std::vector<double> out(m), out_ref(m);
    const double t_rmatvec = best_seconds(repeats, [&] { design.rmatvec_wdt(v, out); });
    const double t_rmatvec_seq = best_seconds(repeats, [&] {
        // Zeroed on each run because rmatvec_wdt writes out rather than adding into it, so both
        // sides end with a single product.
        std::fill(out_ref.begin(), out_ref.end(), 0.0);
        for (std::size_t i = 0; i < n; ++i) {
            // Each observation's weighted value is added into one level of each factor.
            const double value = weights[i] * v[i];
            out_ref[c0[i]] += value;
            out_ref[off1 + c1[i]] += value;
        }
    });

    const std::size_t threads = pool::worker_count();
    std::printf("n_obs %zu, levels %u and %u, column-major, weighted, %zu pool workers, best of %d\n",
                n, l0, l1, threads, repeats);
    std::printf("%-12s %12s %14s %10s\n", "product", "vexal [s]", "sequential [s]", "speed-up");
    // The speed-up is sequential time over library time, so above 1 the library is faster: 0.8 s
    // against 0.2 s prints 4.00.
    std::printf("%-12s %12.4f %14.4f %10.2f\n", "gather_add", t_gather, t_gather_seq,
                t_gather_seq / t_gather);
    std::printf("%-12s %12.4f %14.4f %10.2f\n", "rmatvec_wdt", t_rmatvec, t_rmatvec_seq,
                t_rmatvec_seq / t_rmatvec);
    // Both sides ran the same number of times, so the outputs must agree.
    std::printf("check: gather max diff %.3g, rmatvec max diff %.3g\n", max_abs_diff(y, y_ref),
                max_abs_diff(out, out_ref));
    // The same figures again as one JSON line for scripts to collect.
    std::printf(
        "{\"n_obs\": %zu, \"threads\": %zu, \"gather_add_s\": %.6f, \"gather_seq_s\": %.6f, "
        "\"rmatvec_wdt_s\": %.6f, \"rmatvec_seq_s\": %.6f}\n",
        n, threads, t_gather, t_gather_seq, t_rmatvec, t_rmatvec_seq);
    return 0;
}
