// The byte form of a built preconditioner: what pickling writes and what
// loading reads back.
//
// The stream is a plain concatenation of varints (LEB128, shortest form when
// written), raw little-endian f64 and one-byte bools, with no header or
// length: the preconditioner's variant tag, its subdomain entries field by
// field (each CrossTab by value), then the variant's own fields.
//
// Loaded bytes come from outside (files, other processes), so the reader
// trusts nothing: beyond the format's own checks it verifies every index
// range, CSR structure and vector length the solve relies on before the
// object exists, and it only reserves memory that bytes present in the
// stream can pay for. Bytes after the last field are ignored.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vexal/operator/preconditioner.hpp"

namespace vexal::py {

// What went wrong: for a read, the text that follows "failed to deserialize
// preconditioner: "; for a write, the whole text.
struct PickleError {
    std::string message;
};

namespace pickle_text {
inline constexpr std::string_view kEndOfBuffer = "Hit the end of buffer, expected more data";
inline constexpr std::string_view kVarintOverflow =
    "Found a varint that didn't terminate. Is the usize too big for this platform?";
inline constexpr std::string_view kInvalidBool = "Found a bool that wasn't 0 or 1";
// A bad variant tag or a failed count check of the format; says nothing more.
inline constexpr std::string_view kDecodeFailed = "the data is not a valid preconditioner";
inline constexpr std::string_view kEncodeFailed = "failed to serialize preconditioner";
}  // namespace pickle_text

// Writes p, its values brought back to the weights as given by
// p.restored_exponent(). Fails (kEncodeFailed) only when the lock of a multiplicative
// preconditioner's residual updater is poisoned; it waits while an apply
// holds that lock.
std::expected<std::vector<std::uint8_t>, PickleError> encode_preconditioner(const vexal::FePreconditioner& p);

// Reads a preconditioner from the start of `bytes`. The result shares nothing
// with any other object: an additive one gets an empty buffer pool, the Auto
// reduction and statistics recomputed from its entries; a multiplicative one
// gets fresh sweep buffers and unpoisoned locks.
std::expected<vexal::FePreconditioner, PickleError> decode_preconditioner(std::span<const std::uint8_t> bytes);

}  // namespace vexal::py
