/*
 * Renders each VexalError variant as its user-facing text. message() visits the payload with
 * MessageOf, which has one overload per variant, and the two variants that format themselves go
 * through the exported to_string functions, so both routes give the same text.
 */
#include "vexal/error.hpp"

namespace vexal {

namespace {

std::string num(std::size_t v) { return std::to_string(v); }

struct MessageOf {
    std::string operator()(const VexalError::NoObservations&) const {
        return "no observations provided";
    }
    std::string operator()(const VexalError::FactorLengthMismatch& e) const {
        // Actual before expected.
        return "factor " + num(e.factor) + " has " + num(e.actual) + " observations, expected " +
               num(e.expected);
    }
    std::string operator()(const VexalError::WeightsLengthMismatch& e) const {
        return "weights has length " + num(e.actual) + ", expected " + num(e.expected);
    }
    std::string operator()(const VexalError::NumericOverflow& e) const {
        return "numeric overflow: " + e.text;
    }
    std::string operator()(const VexalError::ZeroDiagonal& e) const {
        // block_name is a string_view, so it is wrapped in std::string: the concatenation with a
        // string literal needs a std::string operand.
        return "zero diagonal in " + std::string(e.block_name) + " block at index " + num(e.index);
    }
    std::string operator()(const VexalError::LocalSolverBuild& e) const {
        return "local solver build failed: " + e.text;
    }
    std::string operator()(const VexalError::SubdomainIndexOutOfBounds& e) const {
        // Delegates so that this text and the exported to_string can never differ.
        return to_string(e);
    }
    std::string operator()(const VexalError::OperatorApply& e) const { return to_string(e); }
    std::string operator()(const VexalError::NonFiniteWeight& e) const {
        return "weights contain a non-finite value at index " + num(e.index);
    }
};

}  // namespace

std::string to_string(const VexalError::SubdomainIndexOutOfBounds& e) {
    return "subdomain " + num(e.subdomain) + ": global index at local position " + num(e.position) +
           " is out of bounds (" + std::to_string(e.index) + " >= " + num(e.n_dofs) + ")";
}

std::string to_string(const VexalError::OperatorApply& e) {
    return "operator apply failed: " + e.source.message();
}

// std::visit picks the overload for the held alternative, so a payload type without an overload in
// MessageOf would not compile.
std::string VexalError::message() const { return std::visit(MessageOf{}, payload_); }

}  // namespace vexal
