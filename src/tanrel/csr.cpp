/*
 * Checks a borrowed compressed-row view and makes the library's own copy of one. validate_csr
 * checks the lengths and the end offsets itself, then hands the offset-order and column-bound
 * checks to check_offsets_and_columns and wraps that CsrError in an Error. copy_to_owned copies
 * without validating, so an owned copy still has to go through validate_csr, as factorize does.
 */
#include "tanrel/csr.hpp"

#include <algorithm>

namespace tanrel {

std::expected<void, Error> validate_csr(std::span<const std::uint32_t> row_ptrs,
                                        std::span<const std::uint32_t> col_indices,
                                        std::span<const double> values, std::uint32_t n) {
    // Computed in size_t so that n = 4294967295 gives 4294967296 rather than wrapping to 0 in u32.
    const std::size_t expected_len = std::size_t{n} + 1;
    if (row_ptrs.size() != expected_len)
        return std::unexpected(Error::invalid_csr(CsrError::row_ptrs_length(expected_len, row_ptrs.size())));
    if (col_indices.size() != values.size())
        return std::unexpected(
            Error::invalid_csr(CsrError::length_mismatch(col_indices.size(), values.size())));
    const std::size_t nnz = col_indices.size();
    // Reading row_ptrs[0] and row_ptrs[n] is in range only because the length check above passed.
    if (row_ptrs[0] != 0) return std::unexpected(Error::invalid_csr(CsrError::row_ptrs_start(row_ptrs[0])));
    if (row_ptrs[n] != nnz) return std::unexpected(Error::invalid_csr(CsrError::row_ptrs_end(row_ptrs[n], nnz)));
    if (auto checked = check_offsets_and_columns(row_ptrs, col_indices, n); !checked)
        return std::unexpected(Error::invalid_csr(checked.error()));
    return {};
}

std::expected<void, CsrError> check_offsets_and_columns(std::span<const std::uint32_t> row_ptrs,
                                                        std::span<const std::uint32_t> col_indices,
                                                        std::uint32_t n) {
    // row_ptrs may be shorter than n + 1 only for a caller that skipped the
    // length check; never read past it.
    const std::size_t rows = row_ptrs.empty() ? 0 : std::min<std::size_t>(n, row_ptrs.size() - 1);
    // For example, row_ptrs {0, 3, 2, 5} fails at k = 1 and reports (1, 3, 2).
    for (std::size_t k = 0; k < rows; ++k)
        if (row_ptrs[k] > row_ptrs[k + 1])
            return std::unexpected(CsrError::row_ptrs_decreasing(k, row_ptrs[k], row_ptrs[k + 1]));
    // Every stored column is checked, whichever row it belongs to, and the first position found is
    // reported.
    for (std::size_t p = 0; p < col_indices.size(); ++p)
        if (col_indices[p] >= n) return std::unexpected(CsrError::column_out_of_bounds(p, col_indices[p], n));
    return {};
}

std::expected<OwnedCsr, CsrError> copy_to_owned(std::span<const std::uint32_t> row_ptrs,
                                                std::span<const std::uint32_t> col_indices,
                                                std::span<const double> values, std::uint32_t n) {
    OwnedCsr out;
    // Row offsets are converted first and column indices second, so a failure is reported in that
    // order, and the values are never looked at.
    auto rp = csr::cast_slice(row_ptrs, CsrError::row_ptr_exceeds_u32());
    if (!rp) return std::unexpected(rp.error());
    out.row_ptrs = std::move(*rp);
    auto ci = csr::cast_slice(col_indices, CsrError::col_index_exceeds_u32());
    if (!ci) return std::unexpected(ci.error());
    out.col_indices = std::move(*ci);
    out.values.assign(values.begin(), values.end());
    // n is stored as given, with nothing checking it against the copied arrays.
    out.n = n;
    return out;
}

}  // namespace tanrel
