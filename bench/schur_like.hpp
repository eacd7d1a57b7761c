// Input shared by the factorisation benchmarks: the sampled Schur complement
// of a uniform two-factor design, the kind of graph the solver factorises.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

#include "tanrel/clique_tree.hpp"

// n_obs observations with a uniformly random level of each factor (drawn
// eliminated level first); the n_elim levels of the first factor are
// eliminated star by star (generator seed + level, `split` copies per edge),
// the n_keep levels of the second are kept. Returns the fill edges.
inline std::vector<tanrel::FillEdge> schur_like_edges(std::uint32_t n_keep, std::uint32_t n_elim, std::size_t n_obs,
                                                      std::uint32_t split, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::vector<std::vector<std::uint32_t>> stars(n_elim);
    for (std::size_t i = 0; i < n_obs; ++i) {
        const auto e = static_cast<std::uint32_t>(rng() % n_elim);
        const auto k = static_cast<std::uint32_t>(rng() % n_keep);
        stars[e].push_back(k);
    }
    std::vector<tanrel::FillEdge> edges;
    std::vector<tanrel::clique_tree::Leaf> leaves;
    tanrel::clique_tree::StarScratch scratch;
    for (std::uint32_t e = 0; e < n_elim; ++e) {
        auto& s = stars[e];
        std::sort(s.begin(), s.end());
        leaves.clear();
        for (std::size_t p = 0; p < s.size();) {
            std::size_t q = p;
            while (q < s.size() && s[q] == s[p]) ++q;
            leaves.push_back({s[p], static_cast<double>(q - p)});
            p = q;
        }
        if (leaves.size() >= 2)
            tanrel::clique_tree::sample_star_edges(leaves, static_cast<double>(s.size()), seed + e, split, edges,
                                                   scratch);
    }
    return edges;
}
