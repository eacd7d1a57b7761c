// Errors of the preconditioning and Krylov library, as values.
//
//   LocalSolveError          one failed local solve (context label + message)
//   ApplyError               a failed preconditioner application
//   SubdomainEntryBuildError SubdomainEntry::create rejected its core/solver pair
//   SubdomainCoreBuildError  SubdomainCore::create rejected its weights
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace morvell {

// The failure of one local solve. `context` names where it arose and points
// at static text (a string literal), e.g. "vexal.local.block_elim.reduced_approx".
struct LocalSolveError {
    std::string message;
    std::string_view context;

    // "<context>: <message>"
    std::string full_message() const;

    friend bool operator==(const LocalSolveError&, const LocalSolveError&) = default;
};

// The error of Operator::try_apply for the Schwarz preconditioners.
class ApplyError {
public:
    // A local solver failed; `subdomain` is the entry's index in its list.
    struct LocalSolveFailed {
        std::size_t subdomain;
        LocalSolveError source;
        friend bool operator==(const LocalSolveFailed&, const LocalSolveFailed&) = default;
    };
    // A lock was found poisoned; `label` is its static context label.
    struct SynchronizationFailure {
        std::string_view label;
        friend bool operator==(const SynchronizationFailure&, const SynchronizationFailure&) = default;
    };
    using Kind = std::variant<LocalSolveFailed, SynchronizationFailure>;

    ApplyError(LocalSolveFailed v) : kind_(std::move(v)) {}
    ApplyError(SynchronizationFailure v) : kind_(v) {}

    static ApplyError local_solve_failed(std::size_t subdomain, LocalSolveError source) {
        return LocalSolveFailed{subdomain, std::move(source)};
    }
    static ApplyError synchronization_failure(std::string_view label) {
        return SynchronizationFailure{label};
    }

    const Kind& kind() const { return kind_; }
    template <class V>
    const V* get_if() const {
        return std::get_if<V>(&kind_);
    }

    // "subdomain {} local solve failed: {}" or "synchronization failure at {}"
    std::string message() const;

    friend bool operator==(const ApplyError&, const ApplyError&) = default;

private:
    Kind kind_;
};

// The error of SubdomainEntry::create.
class SubdomainEntryBuildError {
public:
    struct IndexCountMismatch {
        std::size_t index_count;
        std::size_t n_local;
        friend bool operator==(const IndexCountMismatch&, const IndexCountMismatch&) = default;
    };
    // `required` is the solver's n_local.
    struct ScratchTooSmall {
        std::size_t scratch_size;
        std::size_t required;
        friend bool operator==(const ScratchTooSmall&, const ScratchTooSmall&) = default;
    };
    using Kind = std::variant<IndexCountMismatch, ScratchTooSmall>;

    SubdomainEntryBuildError(IndexCountMismatch v) : kind_(v) {}
    SubdomainEntryBuildError(ScratchTooSmall v) : kind_(v) {}

    const Kind& kind() const { return kind_; }
    template <class V>
    const V* get_if() const {
        return std::get_if<V>(&kind_);
    }

    // "index count ({}) does not match solver n_local ({})" or
    // "scratch size ({}) is smaller than required minimum ({})"
    std::string message() const;

    friend bool operator==(const SubdomainEntryBuildError&, const SubdomainEntryBuildError&) = default;

private:
    Kind kind_;
};

// The error of SubdomainCore::create. It has no user-facing text: callers turn
// it into an internal error or into their own decode error; debug() is the
// form printed in an internal-error report.
class SubdomainCoreBuildError {
public:
    struct PartitionWeightLengthMismatch {
        std::size_t index_count;
        std::size_t weight_count;
        friend bool operator==(const PartitionWeightLengthMismatch&,
                               const PartitionWeightLengthMismatch&) = default;
    };
    using Kind = std::variant<PartitionWeightLengthMismatch>;

    SubdomainCoreBuildError(PartitionWeightLengthMismatch v) : kind_(v) {}

    const Kind& kind() const { return kind_; }
    template <class V>
    const V* get_if() const {
        return std::get_if<V>(&kind_);
    }

    // "PartitionWeightLengthMismatch { index_count: 2, weight_count: 3 }"
    std::string debug() const;

    friend bool operator==(const SubdomainCoreBuildError&, const SubdomainCoreBuildError&) = default;

private:
    Kind kind_;
};

}  // namespace morvell
