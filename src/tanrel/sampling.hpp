// Randomness and the partner search shared by every star sampler.
//
// Every random stream is a xoshiro256++ generator whose four state words are
// the first four SplitMix64 outputs of a u64 seed. A draw is taken only where
// a sampler needs one, so the same seed and input replay the same stream.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "support/internal_error.hpp"

namespace tanrel {

// Below this a sample weight or a remaining weight spread counts as zero.
inline constexpr double kSampleFloor = 1e-14;

class Xoshiro256PlusPlus {
public:
    // State = SplitMix64 outputs one to four of `seed`.
    explicit Xoshiro256PlusPlus(std::uint64_t seed) {
        for (int k = 1; k <= 4; ++k) {
            std::uint64_t z = seed + static_cast<std::uint64_t>(k) * 0x9E3779B97F4A7C15ull;
            z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
            z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
            s_[k - 1] = z ^ (z >> 31);
        }
    }

    std::uint64_t next_u64() {
        const std::uint64_t result = rotl(s_[0] + s_[3], 23) + s_[0];
        const std::uint64_t t = s_[1] << 17;
        s_[2] ^= s_[0];
        s_[3] ^= s_[1];
        s_[1] ^= s_[2];
        s_[0] ^= s_[3];
        s_[2] ^= t;
        s_[3] = rotl(s_[3], 45);
        return result;
    }

    // next_u64 rounded to the nearest f64, times 2^-64: in [0, 1], 1.0 when
    // the conversion rounds up to 2^64.
    double uniform() { return static_cast<double>(next_u64()) * 0x1p-64; }

    std::uint64_t state(int i) const { return s_[i]; }

private:
    static std::uint64_t rotl(std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
    std::uint64_t s_[4];
};

// A sampled edge (from, to, weight).
struct FillEdge {
    std::uint32_t from;
    std::uint32_t to;
    double weight;
    friend bool operator==(const FillEdge&, const FillEdge&) = default;
};

// Inclusive prefix sums of `weights`, left to right from +0.0, into `out`.
void prefix_sums(std::span<const double> weights, std::vector<double>& out);

// Picks a partner for position j among the positions after it, with
// probability proportional to weight, from the inclusive prefix sums P.
// Returns none, without drawing, when the weight after j is at most
// kSampleFloor (a NaN spread does not skip).
// Inline: it runs once per draw, in the innermost loop of every sampler.
[[gnu::always_inline]] inline std::optional<std::size_t> pick_neighbor(std::span<const double> prefix, std::size_t j,
                                                Xoshiro256PlusPlus& rng) {
    const std::size_t a = prefix.size();
    SUPPORT_CHECK(j < a, "pick_neighbor: position outside the star");
    const double pj = prefix[j];
    const double spread = prefix[a - 1] - pj;
    if (spread <= kSampleFloor) return std::nullopt;
    const double r = pj + spread * rng.uniform();
    // The first position after j whose prefix sum is not below r.
    const double* p = prefix.data();
    std::size_t k;
    if (a - j - 1 > 32) {
        // The halving of std::partition_point, probe for probe (so the same
        // index even on prefix sums that are not sorted), in mask arithmetic
        // instead of branches: the probes' outcomes are random.
        std::size_t first = j + 1;
        std::size_t len = a - first;
        while (len > 0) {
            const std::size_t half = len >> 1;
            const std::size_t right = r > p[first + half];
            first += (half + 1) & (std::size_t{0} - right);
            len = half - (right & ~len & 1);  // right: len - half - 1; else half
        }
        k = first;
    } else {
        k = j + 1;
        while (k < a && r > p[k]) ++k;
    }
    return std::min(k, a - 1);
}

}  // namespace tanrel
