// The error of the fixed-effects model and of the solver pipeline. Every
// fallible core operation returns std::expected<T, VexalError>; the Python
// layer shows message() to the user as a ValueError, so the texts are part of
// the interface.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "morvell/error.hpp"

namespace vexal {

class VexalError {
public:
    // One payload type per variant, in the order of `Kind`.

    // "no observations provided"
    struct NoObservations {};
    // "factor {factor} has {actual} observations, expected {expected}"
    struct FactorLengthMismatch {
        std::size_t factor = 0;
        std::size_t expected = 0;  // n_obs
        std::size_t actual = 0;    // length found
    };
    // "weights has length {actual}, expected {expected}"
    struct WeightsLengthMismatch {
        std::size_t expected = 0;  // n_obs
        std::size_t actual = 0;    // length found
    };
    // "numeric overflow: {text}"
    struct NumericOverflow {
        std::string text;
    };
    // "zero diagonal in {block_name} block at index {index}"
    struct ZeroDiagonal {
        std::string_view block_name;  // static text, e.g. "q (elim)"
        std::size_t index = 0;
    };
    // "local solver build failed: {text}"
    struct LocalSolverBuild {
        std::string text;
    };
    // "subdomain {subdomain}: global index at local position {position} is
    //  out of bounds ({index} >= {n_dofs})"
    struct SubdomainIndexOutOfBounds {
        std::size_t subdomain = 0;
        std::size_t position = 0;
        std::size_t n_dofs = 0;
        std::uint32_t index = 0;
    };
    // "operator apply failed: {source.message()}"
    struct OperatorApply {
        morvell::ApplyError source;
    };
    // "weights contain a non-finite value at index {index}"
    struct NonFiniteWeight {
        std::size_t index = 0;  // first NaN or infinite weight
    };

    enum class Kind : std::uint8_t {
        NoObservations = 0,
        FactorLengthMismatch = 1,
        WeightsLengthMismatch = 2,
        NumericOverflow = 3,
        ZeroDiagonal = 4,
        LocalSolverBuild = 5,
        SubdomainIndexOutOfBounds = 6,
        OperatorApply = 7,
        NonFiniteWeight = 8,
    };

    using Payload = std::variant<NoObservations, FactorLengthMismatch, WeightsLengthMismatch,
                                 NumericOverflow, ZeroDiagonal, LocalSolverBuild,
                                 SubdomainIndexOutOfBounds, OperatorApply, NonFiniteWeight>;

    // Implicit from any payload, so that `return std::unexpected(
    // VexalError::NoObservations{})` works where a VexalError is expected.
    template <class P>
        requires std::is_constructible_v<Payload, P&&> &&
                 (!std::is_same_v<std::remove_cvref_t<P>, VexalError>)
    VexalError(P&& payload) : payload_(std::forward<P>(payload)) {}

    Kind kind() const { return static_cast<Kind>(payload_.index()); }
    const Payload& payload() const { return payload_; }

    // The payload of variant P, or nullptr when the error is another variant.
    template <class P>
    const P* get_if() const {
        return std::get_if<P>(&payload_);
    }

    // The user-facing text of the error.
    std::string message() const;

private:
    Payload payload_;
};

// Message texts of the two variants whose payloads display themselves.
std::string to_string(const VexalError::SubdomainIndexOutOfBounds& e);
std::string to_string(const VexalError::OperatorApply& e);

}  // namespace vexal
