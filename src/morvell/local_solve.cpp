/*
 * Runs the two construction checks of a subdomain entry in a fixed order and reports the first one
 * that fails.
 */
#include "morvell/local_solve.hpp"

namespace morvell {

std::expected<void, SubdomainEntryBuildError> check_subdomain_entry(std::size_t index_count, std::size_t n_local,
                                                                    std::size_t scratch_size) {
    if (index_count != n_local)
        return std::unexpected(SubdomainEntryBuildError::IndexCountMismatch{index_count, n_local});
    // Only reached once the counts match: counts 5 and 5 with scratch 4 give ScratchTooSmall{4,
    // 5}.
    if (scratch_size < n_local)
        return std::unexpected(SubdomainEntryBuildError::ScratchTooSmall{scratch_size, n_local});
    return {};
}

}  // namespace morvell
