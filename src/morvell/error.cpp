/*
 * Builds the readable text of the library's error values. Each message() checks which alternative
 * the error's variant holds and formats that alternative's fields, while debug() prints the single
 * core-build alternative in a struct-like form.
 */
#include "morvell/error.hpp"

namespace morvell {

std::string LocalSolveError::full_message() const {
    // context is a string_view, so it is copied into an owned string before the message is
    // appended.
    std::string out(context);
    out += ": ";
    out += message;
    return out;
}

std::string ApplyError::message() const {
    if (const auto* v = get_if<LocalSolveFailed>())
        return "subdomain " + std::to_string(v->subdomain) + " local solve failed: " +
               v->source.full_message();
    // When the error is not LocalSolveFailed, it can only be the other alternative.
    const auto& v = std::get<SynchronizationFailure>(kind_);
    return "synchronization failure at " + std::string(v.label);
}

std::string SubdomainEntryBuildError::message() const {
    if (const auto* v = get_if<IndexCountMismatch>())
        return "index count (" + std::to_string(v->index_count) + ") does not match solver n_local (" +
               std::to_string(v->n_local) + ")";
    const auto& v = std::get<ScratchTooSmall>(kind_);
    return "scratch size (" + std::to_string(v.scratch_size) + ") is smaller than required minimum (" +
           std::to_string(v.required) + ")";
}

std::string SubdomainCoreBuildError::debug() const {
    // The variant has this one alternative only, so it is read without a check.
    const auto& v = std::get<PartitionWeightLengthMismatch>(kind_);
    return "PartitionWeightLengthMismatch { index_count: " + std::to_string(v.index_count) +
           ", weight_count: " + std::to_string(v.weight_count) + " }";
}

}  // namespace morvell
