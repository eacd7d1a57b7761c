// The library's input: a square matrix in compressed-row form, its
// validation, and the owned copy the factorisation works on.
//
// Row i holds the entries at positions row_ptrs[i] .. row_ptrs[i+1]-1; rows
// need not be sorted and may repeat a column. Values are never examined.
#pragma once

#include <concepts>
#include <cstdint>
#include <expected>
#include <limits>
#include <span>
#include <vector>

#include "support/mapped_allocator.hpp"
#include "tanrel/error.hpp"

namespace tanrel {

// The library's own copy of a validated input, mapped where large (it is
// built and freed on whichever pool thread factorises).
struct OwnedCsr {
    support::MappedVector<std::uint32_t> row_ptrs;  // n + 1 entries
    support::MappedVector<std::uint32_t> col_indices;
    support::MappedVector<double> values;
    std::uint32_t n = 0;
};

// Checks a borrowed CSR view, stopping at the first failure, in this order:
// row_ptrs length, equal col_indices/values lengths, row_ptrs[0] = 0,
// row_ptrs[n] = nnz, non-decreasing offsets, columns below n. Allocates
// nothing and leaves the input alone.
std::expected<void, Error> validate_csr(std::span<const std::uint32_t> row_ptrs,
                                        std::span<const std::uint32_t> col_indices,
                                        std::span<const double> values, std::uint32_t n);

// The last two checks of validate_csr alone (non-decreasing offsets, columns
// below n), for a view whose lengths and end offsets are already known good.
std::expected<void, CsrError> check_offsets_and_columns(std::span<const std::uint32_t> row_ptrs,
                                                        std::span<const std::uint32_t> col_indices,
                                                        std::uint32_t n);

namespace csr {

// Copies indices into a u32 vector, or reports `error` when one does not fit.
// For u32 input this is a plain copy that never fails.
template <std::unsigned_integral I>
std::expected<support::MappedVector<std::uint32_t>, CsrError> cast_slice(std::span<const I> src, CsrError error) {
    if constexpr (std::numeric_limits<I>::max() > std::numeric_limits<std::uint32_t>::max()) {
        for (I v : src)
            if (v > std::numeric_limits<std::uint32_t>::max()) return std::unexpected(error);
    }
    return support::MappedVector<std::uint32_t>(src.begin(), src.end());
}

}  // namespace csr

// The owned copy the factorisation starts from: row offsets (RowPtrExceedsU32),
// then column indices (ColIndexExceedsU32), then the values. Not validated.
std::expected<OwnedCsr, CsrError> copy_to_owned(std::span<const std::uint32_t> row_ptrs,
                                                std::span<const std::uint32_t> col_indices,
                                                std::span<const double> values, std::uint32_t n);

}  // namespace tanrel
