// The weighted design: the 0/1 dummy matrix D (one row per observation, one
// column per degree of freedom, DOF) over an observation store, with the
// observation weights W, and its two products y += D·x and out = D'W·v.
//
// DOFs are numbered factor by factor: level l of factor f is DOF
// factors[f].offset + l, and every level up to a factor's largest code counts,
// used or not.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "vexal/observation.hpp"

namespace vexal {

// Stops the call with the internal error: observation code `code` of factor
// `f` is at or beyond the factor's level count.
[[noreturn]] void code_out_of_range(std::size_t f, std::uint32_t code);

struct FactorMeta {
    std::size_t n_levels = 0;  // largest code of the factor + 1
    std::size_t offset = 0;    // DOF of the factor's level 0
};

template <ObservationStore S>
class WeightedDesign {
public:
    // Counts the levels of every factor (in 64-bit arithmetic: code
    // 4,294,967,295 gives 4,294,967,296 levels). The store must hold at least
    // one observation; callers reject an empty one with NoObservations.
    explicit WeightedDesign(S store);

    const S& store() const { return store_; }
    const std::vector<FactorMeta>& factors() const { return factors_; }
    std::size_t n_obs() const { return n_obs_; }
    std::size_t n_dofs() const { return n_dofs_; }

    // The store's factor_column for every factor, in factor order.
    std::vector<std::optional<std::span<const std::uint32_t>>> factor_columns() const;

    // Calls body(code), where code(i) is the level of observation i (< n_obs)
    // in factor f: read from the factor's contiguous column when the store
    // holds one, else through the store's strided read. Every code read is
    // checked against the factor's level count: a borrowed store reads the
    // caller's array in place, and a code changed under it must never index
    // out of bounds.
    template <class Body>
    void with_codes(std::size_t f, Body&& body) const {
        const std::size_t n_levels = factors_.at(f).n_levels;
        const auto checked = [f, n_levels](std::uint32_t c) {
            if (c >= n_levels) [[unlikely]]
                code_out_of_range(f, c);
            return c;
        };
        if (const auto column = store_.factor_column(f)) {
            const std::uint32_t* codes = column->data();
            body([codes, checked](std::size_t i) { return checked(codes[i]); });
        } else {
            body([this, f, checked](std::size_t i) { return checked(store_.level_unchecked(i, f)); });
        }
    }

    // y += D·x. x: at least n_dofs entries; y: at least n_obs entries, of
    // which the first n_obs are updated (not cleared first). Bit-identical
    // whatever the number of threads.
    void gather_add(std::span<const double> x, std::span<double> y) const;

    // out = D'W·v. v: at least n_obs entries (the first n_obs are read);
    // out: at least n_dofs entries, all overwritten (0.0 past n_dofs).
    void rmatvec_wdt(std::span<const double> v, std::span<double> out) const;

    // out = D'·v, ignoring weights; same arguments as rmatvec_wdt.
    void rmatvec_dt(std::span<const double> v, std::span<double> out) const;

private:
    template <class Value>
    void rmatvec_with(std::span<const double> v, std::span<double> out, Value value) const;

    S store_;
    std::vector<FactorMeta> factors_;
    std::size_t n_obs_ = 0;
    std::size_t n_dofs_ = 0;
};

// Both stores are instantiated in design.cpp.
extern template class WeightedDesign<ArrayStore>;
extern template class WeightedDesign<FactorMajorStore>;

}  // namespace vexal
