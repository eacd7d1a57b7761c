// Errors of the approximate Cholesky library. Every fallible operation
// returns one of these as a value; the text is built only when message() is
// asked for, and carries no trailing punctuation or line break.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>

namespace tanrel {

// One defect of a CSR input. The payload holds up to three unsigned numbers,
// in the order the message prints them; unused slots stay 0.
struct CsrError {
    enum class Kind : std::uint8_t {
        RowPtrsLength,           // expected, got
        LengthMismatch,          // col_indices length, values length
        RowPtrNotMachineSize,    // position
        ColIndexNotMachineSize,  // position
        RowPtrsStart,            // row_ptrs[0]
        RowPtrsEnd,              // row_ptrs[n], nnz
        RowPtrsDecreasing,       // row, row_ptrs[row], row_ptrs[row+1]
        ColumnOutOfBounds,       // position, column, n
        RowOutOfBounds,          // row, n
        RowPtrExceedsU32,
        ColIndexExceedsU32,
        NExceedsTarget,          // n
        NExceedsU32,             // n
        RowPtrExceedsTarget,
        ColIndexExceedsTarget,
        NotCsr,
        NotSquare,               // rows, columns
        DimensionExceedsU32,     // n
        ConversionFailed,
    };

    Kind kind = Kind::ConversionFailed;
    std::array<std::size_t, 3> payload{};

    static CsrError row_ptrs_length(std::size_t expected, std::size_t got) { return {Kind::RowPtrsLength, {expected, got, 0}}; }
    static CsrError length_mismatch(std::size_t col_len, std::size_t val_len) { return {Kind::LengthMismatch, {col_len, val_len, 0}}; }
    static CsrError row_ptr_not_machine_size(std::size_t pos) { return {Kind::RowPtrNotMachineSize, {pos, 0, 0}}; }
    static CsrError col_index_not_machine_size(std::size_t pos) { return {Kind::ColIndexNotMachineSize, {pos, 0, 0}}; }
    static CsrError row_ptrs_start(std::size_t first) { return {Kind::RowPtrsStart, {first, 0, 0}}; }
    static CsrError row_ptrs_end(std::size_t last, std::size_t nnz) { return {Kind::RowPtrsEnd, {last, nnz, 0}}; }
    static CsrError row_ptrs_decreasing(std::size_t row, std::size_t a, std::size_t b) { return {Kind::RowPtrsDecreasing, {row, a, b}}; }
    static CsrError column_out_of_bounds(std::size_t pos, std::size_t col, std::size_t n) { return {Kind::ColumnOutOfBounds, {pos, col, n}}; }
    static CsrError row_out_of_bounds(std::size_t row, std::size_t n) { return {Kind::RowOutOfBounds, {row, n, 0}}; }
    static CsrError row_ptr_exceeds_u32() { return {Kind::RowPtrExceedsU32, {}}; }
    static CsrError col_index_exceeds_u32() { return {Kind::ColIndexExceedsU32, {}}; }
    static CsrError n_exceeds_target(std::size_t n) { return {Kind::NExceedsTarget, {n, 0, 0}}; }
    static CsrError n_exceeds_u32(std::size_t n) { return {Kind::NExceedsU32, {n, 0, 0}}; }
    static CsrError row_ptr_exceeds_target() { return {Kind::RowPtrExceedsTarget, {}}; }
    static CsrError col_index_exceeds_target() { return {Kind::ColIndexExceedsTarget, {}}; }
    static CsrError not_csr() { return {Kind::NotCsr, {}}; }
    static CsrError not_square(std::size_t rows, std::size_t cols) { return {Kind::NotSquare, {rows, cols, 0}}; }
    static CsrError dimension_exceeds_u32(std::size_t n) { return {Kind::DimensionExceedsU32, {n, 0, 0}}; }
    static CsrError conversion_failed() { return {Kind::ConversionFailed, {}}; }

    std::string message() const;
    friend bool operator==(const CsrError&, const CsrError&) = default;
};

// A rejected factorisation setting.
struct ConfigError {
    enum class Kind : std::uint8_t {
        InvalidSplitMerge,    // split_merge
        SplitMergeTooLarge,   // split_merge, vertices
    };

    Kind kind = Kind::InvalidSplitMerge;
    std::uint32_t split_merge = 0;
    std::size_t vertices = 0;  // graph vertices (with a ground vertex) the split was asked for

    static ConfigError invalid_split_merge(std::uint32_t value) { return {Kind::InvalidSplitMerge, value, 0}; }
    static ConfigError split_merge_too_large(std::uint32_t value, std::size_t vertices) {
        return {Kind::SplitMergeTooLarge, value, vertices};
    }

    std::string message() const;
    friend bool operator==(const ConfigError&, const ConfigError&) = default;
};

// The error of every fallible library operation: a bad input matrix or a bad
// configuration, wrapping the lower error.
class Error {
public:
    enum class Kind : std::uint8_t { InvalidCsr, InvalidConfig };

    static Error invalid_csr(CsrError e) { return Error(std::variant<CsrError, ConfigError>(e)); }
    static Error invalid_config(ConfigError e) { return Error(std::variant<CsrError, ConfigError>(e)); }

    Kind kind() const { return cause_.index() == 0 ? Kind::InvalidCsr : Kind::InvalidConfig; }
    // The wrapped error, or nullptr when the other kind is held.
    const CsrError* csr() const { return std::get_if<CsrError>(&cause_); }
    const ConfigError* config() const { return std::get_if<ConfigError>(&cause_); }

    std::string message() const;
    friend bool operator==(const Error&, const Error&) = default;

private:
    explicit Error(std::variant<CsrError, ConfigError> cause) : cause_(cause) {}
    std::variant<CsrError, ConfigError> cause_;
};

}  // namespace tanrel
