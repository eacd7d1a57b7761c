/*
 * Builds error text only when it is asked for. CsrError::message and ConfigError::message each
 * switch on the kind and print only the payload slots that kind documents, in the same order.
 * Error::message then adds a prefix that depends on which of the two errors it wraps. Numbers are
 * printed as plain decimals with no separators, and no message ends in punctuation or a line
 * break.
 */
#include "tanrel/error.hpp"

namespace tanrel {

namespace {
// Formats every payload number as it is printed.
std::string dec(std::size_t v) { return std::to_string(v); }
}  // namespace

std::string CsrError::message() const {
    // Each case reads only its own slots, so the unused zero slots never show up in the text.
    const auto& p = payload;
    switch (kind) {
        case Kind::RowPtrsLength:
            return "row_ptrs length != n + 1 (expected " + dec(p[0]) + ", got " + dec(p[1]) + ")";
        case Kind::LengthMismatch:
            return "col_indices and values have different lengths (" + dec(p[0]) + " != " + dec(p[1]) + ")";
        case Kind::RowPtrNotMachineSize:
            return "row_ptr value at position " + dec(p[0]) + " cannot be represented as usize";
        case Kind::ColIndexNotMachineSize:
            return "column index at position " + dec(p[0]) + " cannot be represented as usize";
        case Kind::RowPtrsStart:
            return "row_ptrs[0] must be 0 (got " + dec(p[0]) + ")";
        case Kind::RowPtrsEnd:
            return "row_ptrs[n] must equal nnz (" + dec(p[0]) + " != " + dec(p[1]) + ")";
        case Kind::RowPtrsDecreasing:
            // For example, row_ptrs_decreasing(1, 3, 2) prints "row_ptrs is not non-decreasing at
            // row 1: 3 > 2".
            return "row_ptrs is not non-decreasing at row " + dec(p[0]) + ": " + dec(p[1]) + " > " + dec(p[2]);
        case Kind::ColumnOutOfBounds:
            return "column index out of bounds at position " + dec(p[0]) + ": " + dec(p[1]) + " >= " + dec(p[2]);
        case Kind::RowOutOfBounds:
            return "row index out of bounds: " + dec(p[0]) + " >= " + dec(p[1]);
        case Kind::RowPtrExceedsU32:
            return "row_ptr exceeds u32::MAX";
        case Kind::ColIndexExceedsU32:
            return "col_index exceeds u32::MAX";
        case Kind::NExceedsTarget:
            return "n exceeds target index type (n=" + dec(p[0]) + ")";
        case Kind::NExceedsU32:
            return "n exceeds u32::MAX (n=" + dec(p[0]) + ")";
        case Kind::RowPtrExceedsTarget:
            return "row_ptr exceeds target index type";
        case Kind::ColIndexExceedsTarget:
            return "col_index exceeds target index type";
        case Kind::NotCsr:
            return "expected CSR matrix, got CSC";
        case Kind::NotSquare:
            return "expected square matrix (got " + dec(p[0]) + "x" + dec(p[1]) + ")";
        case Kind::DimensionExceedsU32:
            return "matrix dimension exceeds u32::MAX (n=" + dec(p[0]) + ")";
        case Kind::ConversionFailed:
            return "input conversion panicked";
    }
    // Reached only for a kind value outside the enumerators, and yields an empty string.
    return {};
}

std::string ConfigError::message() const {
    switch (kind) {
        case Kind::InvalidSplitMerge:
            return "split_merge must be >= 1 (got " + std::to_string(split_merge) + ")";
        // For example, split 5 with 10 vertices prints "... would need 2 * 10 * 5 + 1 buckets,
        // more than u32 keys can address)".
        case Kind::SplitMergeTooLarge:
            return "split_merge " + std::to_string(split_merge) + " is too large for " + std::to_string(vertices) +
                   " vertices (the ordering would need 2 * " + std::to_string(vertices) + " * " +
                   std::to_string(split_merge) + " + 1 buckets, more than u32 keys can address)";
    }
    return {};
}

std::string Error::message() const {
    if (const CsrError* e = csr()) return "invalid CSR matrix: " + e->message();
    // The variant always holds one of the two errors, so config() cannot be null once csr() has
    // returned null.
    return "invalid factorization config: " + config()->message();
}

}  // namespace tanrel
