#include "vexal_py/pickle.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <variant>

#include "morvell/domain.hpp"
#include "morvell/local_solve.hpp"
#include "morvell/sparse_matrix.hpp"
#include "tanrel/decomposition.hpp"
#include "vexal/domain/csr_block.hpp"
#include "vexal/domain/cross_tab.hpp"
#include "vexal/operator/local_solver/block_elim_solver.hpp"
#include "vexal/operator/residual_update.hpp"
#include "vexal/operator/local_solver/reduced_factor.hpp"
#include "vexal/operator/preconditioner_variants.hpp"

namespace vexal::py {

namespace {

static_assert(sizeof(std::size_t) == 8, "machine-size integers are written as 64-bit varints");

constexpr std::size_t kSizeMax = std::numeric_limits<std::size_t>::max();

// The variant tags of the stream.
constexpr std::uint32_t kAdditiveTag = 0;
constexpr std::uint32_t kMultiplicativeTag = 1;
constexpr std::uint32_t kUniformTag = 0;
constexpr std::uint32_t kWeightsTag = 1;
constexpr std::uint32_t kApproxTag = 0;
constexpr std::uint32_t kDenseTag = 1;

// ===========================================================================
// Writing

class Writer {
public:
    // Unsigned LEB128, shortest form: 7 bits per byte, low group first, 0x80
    // on every byte but the last.
    void varint(std::uint64_t v) {
        while (v >= 0x80) {
            out_.push_back(static_cast<std::uint8_t>(v | 0x80));
            v >>= 7;
        }
        out_.push_back(static_cast<std::uint8_t>(v));
    }

    void tag(std::uint32_t t) { varint(t); }

    // The bit pattern as it is (NaN payloads and -0.0 kept), low byte first.
    void f64(double v) {
        std::uint64_t bits = std::bit_cast<std::uint64_t>(v);
        for (int k = 0; k < 8; ++k, bits >>= 8) out_.push_back(static_cast<std::uint8_t>(bits));
    }

    void boolean(bool b) { out_.push_back(b ? 1 : 0); }

    void u32_sequence(std::span<const std::uint32_t> values) {
        varint(values.size());
        for (std::uint32_t v : values) varint(v);
    }

    // The values times 2^exponent: exact, as the caller has checked that
    // every one stays a normal number. With exponent 0 the bits as they are
    // (NaN payloads too, which a multiplication would not keep).
    void f64_sequence(std::span<const double> values, int exponent = 0) {
        varint(values.size());
        const double factor = std::ldexp(1.0, exponent);
        if constexpr (std::endian::native == std::endian::little) {
            // The host's bytes are the stream's.
            if (values.empty()) return;  // data() may be null
            const std::size_t at = out_.size();
            out_.resize(at + 8 * values.size());
            std::uint8_t* to = out_.data() + at;
            if (exponent == 0) {
                std::memcpy(to, values.data(), 8 * values.size());
                return;
            }
            for (std::size_t i = 0; i < values.size(); ++i) {
                const double v = values[i] * factor;
                std::memcpy(to + 8 * i, &v, 8);
            }
        } else {
            for (double v : values) f64(exponent == 0 ? v : v * factor);
        }
    }

    std::vector<std::uint8_t> take() && { return std::move(out_); }

private:
    std::vector<std::uint8_t> out_;
};

// The values are written for the weights as given: stored values of the
// weights times 2^e (FePreconditioner::restored_exponent) are written as the
// weights times 2^-e would store them.
void write_csr_block(Writer& w, const CsrBlock& b, WeightScale scale) {
    w.u32_sequence(b.indptr);
    w.u32_sequence(b.indices);
    w.f64_sequence(b.data, scale.sums());
    w.varint(b.nrows);
    w.varint(b.ncols);
}

void write_cross_tab(Writer& w, const CrossTab& ct, WeightScale scale) {
    write_csr_block(w, ct.block, scale);
    write_csr_block(w, ct.block_t, scale);
    w.f64_sequence(ct.diag_q, scale.sums());
    w.f64_sequence(ct.diag_r, scale.sums());
}

void write_partition_weights(Writer& w, const morvell::PartitionWeights& weights) {
    if (const auto* u = std::get_if<morvell::Uniform>(&weights)) {
        w.tag(kUniformTag);
        w.varint(u->count);
    } else {
        w.tag(kWeightsTag);
        w.f64_sequence(std::get<morvell::Weights>(weights).values);
    }
}

void write_reduced_factor(Writer& w, const ReducedFactor& factor, WeightScale scale) {
    if (const auto* a = std::get_if<ReducedFactor::Approx>(&factor.value)) {
        w.tag(kApproxTag);
        w.varint(a->n_total);
        w.varint(a->n);
        w.u32_sequence(a->sequence.elim_order);
        w.u32_sequence(a->sequence.col_ptr);
        w.u32_sequence(a->sequence.row_idx);
        w.f64_sequence(a->sequence.vals);
        w.f64_sequence(a->sequence.inv_diag, scale.inverses());
    } else {
        const auto& d = std::get<ReducedFactor::Dense>(factor.value);
        w.tag(kDenseTag);
        w.f64_sequence(d.factor, scale.cholesky());
        w.varint(d.m);
    }
}

void write_entry(Writer& w, const FeEntry& entry, WeightScale scale) {
    const morvell::SubdomainCore& core = entry.core();
    const BlockElimSolver& solver = entry.solver();
    w.u32_sequence(core.global_indices());
    write_partition_weights(w, core.partition_weights());
    // By value, though the entry holds it through a shared handle.
    write_cross_tab(w, *solver.cross_tab(), scale);
    w.f64_sequence(solver.inv_diag(), scale.inverses());
    write_reduced_factor(w, solver.reduced_factor(), scale);
    w.boolean(solver.eliminate_first());
    w.varint(solver.n_local());
    w.varint(solver.n_reduced());
}

void write_entries(Writer& w, const std::vector<FeEntry>& entries, WeightScale scale) {
    w.varint(entries.size());
    for (const FeEntry& entry : entries) write_entry(w, entry, scale);
}

void write_sparse_matrix(Writer& w, const morvell::SparseMatrix& a, WeightScale scale) {
    w.u32_sequence(a.indptr());
    w.u32_sequence(a.indices());
    w.f64_sequence(a.data(), scale.sums());
    w.varint(a.dim());
}

// ===========================================================================
// Reading
//
// A failed read throws DecodeFailure out of the reader's functions; only
// decode_preconditioner catches it, so every object read so far is freed on
// the way out and nothing partial survives.

struct DecodeFailure {
    std::string message;
};

[[noreturn]] void fail(std::string_view text) { throw DecodeFailure{std::string(text)}; }

// Reservation ahead of a sequence's elements is capped at 1 MiB of them.
template <class T>
constexpr std::size_t kMaxReserveElements = (std::size_t{1} << 20) / sizeof(T);

// One cursor over the bytes.
class Reader {
public:
    explicit Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

    std::size_t remaining() const { return bytes_.size() - pos_; }

    std::uint8_t byte() {
        if (pos_ == bytes_.size()) fail(pickle_text::kEndOfBuffer);
        return bytes_[pos_++];
    }

    // Up to 10 bytes, the 10th at most 0x01. Longer-than-necessary forms
    // (80 00 for 0) are accepted.
    std::uint64_t varint64() { return varint(10, 0x01); }

    // Up to 5 bytes, the 5th at most 0x0F.
    std::uint32_t varint32() { return static_cast<std::uint32_t>(varint(5, 0x0F)); }

    std::size_t size() { return static_cast<std::size_t>(varint64()); }

    // A variant tag: any u32 varint; the callers refuse values they do not know.
    std::uint32_t tag() { return varint32(); }

    double f64() {
        std::uint64_t bits = 0;
        for (int k = 0; k < 8; ++k) bits |= std::uint64_t{byte()} << (8 * k);
        return std::bit_cast<double>(bits);
    }

    bool boolean() {
        const std::uint8_t b = byte();
        if (b > 1) fail(pickle_text::kInvalidBool);
        return b == 1;
    }

    // A count, then that many elements. Room is reserved only when at least
    // as many bytes remain as the count announces, and for at most 1 MiB of
    // elements; beyond that the vector grows as elements arrive, so a forged
    // count costs nothing before the input runs out.
    template <class T, class Out = std::vector<T>, class ReadOne>
    Out sequence(ReadOne&& read_one) {
        const std::size_t count = size();
        Out out;
        if (count <= remaining()) out.reserve(std::min(count, kMaxReserveElements<T>));
        for (std::size_t k = 0; k < count; ++k) out.push_back(read_one());
        return out;
    }

    template <class Out = std::vector<std::uint32_t>>
    Out u32_sequence() {
        return sequence<std::uint32_t, Out>([this] { return varint32(); });
    }

    // As sequence(), but the raw values are copied in runs of at most 1 MiB,
    // each once its bytes are known to be there.
    template <class Out = std::vector<double>>
    Out f64_sequence() {
        if constexpr (std::endian::native != std::endian::little) return sequence<double, Out>([this] { return f64(); });
        const std::size_t count = size();
        Out out;
        if (count <= remaining()) out.reserve(std::min(count, kMaxReserveElements<double>));
        while (out.size() < count) {
            const std::size_t run = std::min(count - out.size(), kMaxReserveElements<double>);
            if (remaining() / 8 < run) fail(pickle_text::kEndOfBuffer);
            const std::size_t at = out.size();
            out.resize(at + run);
            std::memcpy(out.data() + at, bytes_.data() + pos_, 8 * run);
            pos_ += 8 * run;
        }
        return out;
    }

private:
    std::uint64_t varint(int max_bytes, std::uint8_t max_last) {
        std::uint64_t value = 0;
        for (int k = 0; k < max_bytes; ++k) {
            const std::uint8_t b = byte();
            if (k + 1 == max_bytes && b > max_last) fail(pickle_text::kVarintOverflow);
            value |= std::uint64_t{b & 0x7Fu} << (7 * k);
            if ((b & 0x80) == 0) break;
        }
        return value;
    }

    std::span<const std::uint8_t> bytes_;
    std::size_t pos_ = 0;
};

// ---------------------------------------------------------------------------
// The invariants a loaded object must meet before anything may use it. Each
// violation names what is wrong.

[[noreturn]] void invalid(const std::string& where, const std::string& what) { fail(where + ": " + what); }

std::string entry_name(std::size_t index) { return "entry " + std::to_string(index); }

// indptr of rows + 1 values from 0, not decreasing, ending at the number of
// stored entries; indices and data of that length; every column below ncols.
void check_csr(const std::string& where, std::span<const std::uint32_t> indptr,
               std::span<const std::uint32_t> indices, std::span<const double> data, std::size_t rows,
               std::size_t ncols) {
    if (indptr.empty() || indptr.size() - 1 != rows)
        invalid(where, "indptr has " + std::to_string(indptr.size()) + " values for " + std::to_string(rows) +
                           " rows");
    if (indptr.front() != 0) invalid(where, "indptr does not start at 0");
    for (std::size_t i = 0; i < rows; ++i)
        if (indptr[i + 1] < indptr[i]) invalid(where, "indptr decreases at row " + std::to_string(i));
    if (indptr.back() != indices.size() || indices.size() != data.size())
        invalid(where, "indptr ends at " + std::to_string(indptr.back()) + " but there are " +
                           std::to_string(indices.size()) + " column indices and " + std::to_string(data.size()) +
                           " values");
    for (std::size_t k = 0; k < indices.size(); ++k)
        if (indices[k] >= ncols)
            invalid(where, "column index " + std::to_string(indices[k]) + " is not below " + std::to_string(ncols));
}

void check_csr_block(const std::string& where, const CsrBlock& b) {
    check_csr(where, b.indptr, b.indices, b.data, b.nrows, b.ncols);
}

// block_t must be the counting transpose of block, value bits included: each
// row of block, in row order, fills its columns' rows of block_t front to
// back. Both blocks are already sound CSR.
void check_transpose(const std::string& where, const CsrBlock& block, const CsrBlock& block_t) {
    if (block_t.nrows != block.ncols || block_t.ncols != block.nrows || block_t.nnz() != block.nnz())
        invalid(where, "block_t is " + std::to_string(block_t.nrows) + " x " + std::to_string(block_t.ncols) +
                           " with " + std::to_string(block_t.nnz()) + " entries, block is " +
                           std::to_string(block.nrows) + " x " + std::to_string(block.ncols) + " with " +
                           std::to_string(block.nnz()));
    std::vector<std::uint32_t> cursor(block_t.indptr.begin(), block_t.indptr.end() - 1);
    for (std::size_t i = 0; i < block.nrows; ++i) {
        for (std::uint32_t k = block.indptr[i]; k < block.indptr[i + 1]; ++k) {
            const std::uint32_t c = block.indices[k];
            const std::uint32_t p = cursor[c]++;
            if (p >= block_t.indptr[c + 1] || block_t.indices[p] != i ||
                std::bit_cast<std::uint64_t>(block_t.data[p]) != std::bit_cast<std::uint64_t>(block.data[k]))
                invalid(where, "block_t is not the transpose of block");
        }
    }
}

void check_cross_tab(const std::string& where, const CrossTab& ct) {
    check_csr_block(where + ": block", ct.block);
    check_csr_block(where + ": block_t", ct.block_t);
    check_transpose(where, ct.block, ct.block_t);
    if (ct.diag_q.size() != ct.block.nrows)
        invalid(where, "diag_q has " + std::to_string(ct.diag_q.size()) + " values for " +
                           std::to_string(ct.block.nrows) + " rows");
    if (ct.diag_r.size() != ct.block.ncols)
        invalid(where, "diag_r has " + std::to_string(ct.diag_r.size()) + " values for " +
                           std::to_string(ct.block.ncols) + " columns");
}

// The factor must solve the reduced system of the n_keep kept levels.
void check_reduced_factor(const std::string& where, const ReducedFactor& factor, std::size_t n_keep) {
    if (const auto* a = std::get_if<ReducedFactor::Approx>(&factor.value)) {
        if (a->n != n_keep)
            invalid(where, "approximate factor has n " + std::to_string(a->n) + " for " + std::to_string(n_keep) +
                               " kept levels");
        if (a->n_total != a->n && a->n_total != a->n + 1)  // n = n_keep: n + 1 does not wrap
            invalid(where, "approximate factor has n_total " + std::to_string(a->n_total) + " for n " +
                               std::to_string(a->n));
        if (!a->sequence.is_consistent(a->n_total))
            invalid(where, "elimination sequence is inconsistent or refers to a vertex not below n_total " +
                               std::to_string(a->n_total));
        return;
    }
    const auto& d = std::get<ReducedFactor::Dense>(factor.value);
    if (d.m != n_keep)
        invalid(where, "dense factor has m " + std::to_string(d.m) + " for " + std::to_string(n_keep) +
                           " kept levels");
    const std::size_t k = d.m < 2 ? 0 : d.m - 1;
    const bool square = k == 0 ? d.factor.empty() : d.factor.size() % k == 0 && d.factor.size() / k == k;
    if (!square)
        invalid(where, "dense factor has " + std::to_string(d.factor.size()) + " values for m " +
                           std::to_string(d.m) + ", expected (m - 1)^2");
}

// Everything of one entry except its global indices' range (n_dofs comes
// later in the stream). n_local already equals the index count.
void check_entry(std::size_t index, const CrossTab& ct, std::span<const double> inv_diag,
                 const ReducedFactor& factor, bool eliminate_first, std::size_t n_local, std::size_t n_reduced) {
    const std::string where = entry_name(index);
    check_cross_tab(where, ct);
    const std::size_t n_q = ct.block.nrows;
    const std::size_t n_r = ct.block.ncols;
    if (n_local != n_q + n_r)
        invalid(where, "n_local " + std::to_string(n_local) + " is not block rows + columns " +
                           std::to_string(n_q + n_r));
    if (eliminate_first != (n_q >= n_r))
        invalid(where, std::string("eliminate_first is ") + (eliminate_first ? "true" : "false") + " for a " +
                           std::to_string(n_q) + " x " + std::to_string(n_r) + " block");
    if (inv_diag.size() != std::max(n_q, n_r))
        invalid(where, "inv_diag has " + std::to_string(inv_diag.size()) + " values for " +
                           std::to_string(std::max(n_q, n_r)) + " eliminated levels");
    check_reduced_factor(where, factor, std::min(n_q, n_r));
    if (n_reduced != factor.n_reduced())
        invalid(where, "n_reduced " + std::to_string(n_reduced) + " differs from the factor's size " +
                           std::to_string(factor.n_reduced()));
}

void check_global_indices(const std::vector<FeEntry>& entries, std::size_t n_dofs) {
    for (std::size_t s = 0; s < entries.size(); ++s) {
        const auto& indices = entries[s].core().global_indices();
        for (std::size_t j = 0; j < indices.size(); ++j)
            if (indices[j] >= n_dofs)
                invalid(entry_name(s), "global index " + std::to_string(indices[j]) + " at local position " +
                                           std::to_string(j) + " is not below n_dofs " + std::to_string(n_dofs));
    }
}

// ---------------------------------------------------------------------------
// The structures, field by field

CsrBlock read_csr_block(Reader& r) {
    CsrBlock b;
    b.indptr = r.u32_sequence<CsrBlock::Array<std::uint32_t>>();
    b.indices = r.u32_sequence<CsrBlock::Array<std::uint32_t>>();
    b.data = r.f64_sequence<CsrBlock::Array<double>>();
    b.nrows = r.size();
    b.ncols = r.size();
    return b;
}

CrossTab read_cross_tab(Reader& r) {
    CrossTab ct;
    ct.block = read_csr_block(r);
    ct.block_t = read_csr_block(r);
    ct.diag_q = r.f64_sequence();
    ct.diag_r = r.f64_sequence();
    return ct;
}

morvell::PartitionWeights read_partition_weights(Reader& r) {
    switch (r.tag()) {
        case kUniformTag:
            return morvell::Uniform{r.size()};
        case kWeightsTag:
            return morvell::Weights{r.f64_sequence()};
        default:
            fail(pickle_text::kDecodeFailed);
    }
}

ReducedFactor read_reduced_factor(Reader& r) {
    switch (r.tag()) {
        case kApproxTag: {
            ReducedFactor::Approx a;
            a.n_total = r.size();
            a.n = r.size();
            using U32s = tanrel::EliminationSequence::Array<std::uint32_t>;
            using F64s = tanrel::EliminationSequence::Array<double>;
            a.sequence.elim_order = r.u32_sequence<U32s>();
            a.sequence.col_ptr = r.u32_sequence<U32s>();
            a.sequence.row_idx = r.u32_sequence<U32s>();
            a.sequence.vals = r.f64_sequence<F64s>();
            a.sequence.inv_diag = r.f64_sequence<F64s>();
            return ReducedFactor{std::move(a)};
        }
        case kDenseTag: {
            ReducedFactor::Dense d;
            d.factor = r.f64_sequence();
            d.m = r.size();
            return ReducedFactor{std::move(d)};
        }
        default:
            fail(pickle_text::kDecodeFailed);
    }
}

FeEntry read_entry(Reader& r, std::size_t index) {
    std::vector<std::uint32_t> global_indices = r.u32_sequence();
    morvell::PartitionWeights weights = read_partition_weights(r);
    // One weight per global index.
    if (morvell::weight_count(weights) != global_indices.size()) fail(pickle_text::kDecodeFailed);
    CrossTab cross_tab = read_cross_tab(r);
    std::vector<double> inv_diag = r.f64_sequence();
    ReducedFactor reduced_factor = read_reduced_factor(r);
    const bool eliminate_first = r.boolean();
    const std::size_t n_local = r.size();
    const std::size_t n_reduced = r.size();
    // The entry's own construction checks.
    if (n_local != global_indices.size() || n_reduced > kSizeMax - global_indices.size())
        fail(pickle_text::kDecodeFailed);

    check_entry(index, cross_tab, inv_diag, reduced_factor, eliminate_first, n_local, n_reduced);

    auto core = morvell::SubdomainCore::create(std::move(global_indices), std::move(weights));
    if (!core) fail(pickle_text::kDecodeFailed);
    BlockElimSolver solver(std::make_shared<const CrossTab>(std::move(cross_tab)), std::move(inv_diag),
                           std::move(reduced_factor), eliminate_first, n_local, n_reduced);
    auto entry = FeEntry::create(std::move(*core), std::move(solver));
    if (!entry) fail(pickle_text::kDecodeFailed);
    return std::move(*entry);
}

std::vector<FeEntry> read_entries(Reader& r) {
    std::size_t index = 0;
    return r.sequence<FeEntry>([&] { return read_entry(r, index++); });
}

FePreconditioner read_additive(Reader& r) {
    std::vector<FeEntry> entries = read_entries(r);
    const std::size_t n_dofs = r.size();
    const std::size_t scratch_max = r.size();

    check_global_indices(entries, n_dofs);
    // The executor sizes its work vectors by scratch_max at every apply: it
    // must be what the entries need, no less (out of bounds) and no more (a
    // forged value would allocate without bound).
    std::size_t needed = 0;
    for (const FeEntry& e : entries) needed = std::max(needed, e.solver().scratch_size());
    if (scratch_max != needed)
        fail("scratch_max " + std::to_string(scratch_max) + " is not the largest n_local + n_reduced " +
             std::to_string(needed));

    // Nothing here allocates n_dofs values: the executor makes its
    // accumulators at the first apply, whose vectors hold n_dofs values anyway.
    return FePreconditioner::additive(std::make_shared<const std::vector<FeEntry>>(std::move(entries)), n_dofs,
                                      scratch_max, ReductionStrategy::Auto);
}

FePreconditioner read_multiplicative(Reader& r) {
    std::vector<FeEntry> entries = read_entries(r);
    auto indptr = r.u32_sequence<morvell::SparseMatrix::Indices>();
    auto indices = r.u32_sequence<morvell::SparseMatrix::Indices>();
    auto data = r.f64_sequence<morvell::SparseMatrix::Values>();
    const std::size_t dim = r.size();
    const std::size_t n_dofs = r.size();
    const bool symmetric = r.boolean();

    // The sweep buffers hold n_dofs values: with dim = n_dofs and dim + 1
    // offsets in the stream, their size is backed by the stream.
    check_csr("matrix", indptr, indices, data, dim, dim);
    if (dim != n_dofs)
        fail("matrix dimension " + std::to_string(dim) + " differs from n_dofs " + std::to_string(n_dofs));
    check_global_indices(entries, n_dofs);

    auto matrix = std::make_shared<const morvell::SparseMatrix>(std::move(indptr), std::move(indices),
                                                                std::move(data), dim);
    return FePreconditioner(
        FeMultiplicative(std::move(entries), GramianResidualUpdater(std::move(matrix)), n_dofs, symmetric));
}

}  // namespace

std::expected<std::vector<std::uint8_t>, PickleError> encode_preconditioner(const FePreconditioner& p) {
    Writer w;
    const WeightScale scale{-p.restored_exponent()};
    if (const auto* a = p.as_additive()) {
        w.tag(kAdditiveTag);
        write_entries(w, a->executor.entries(), scale);
        w.varint(a->executor.n_dofs());
        w.varint(a->executor.scratch_max());
        return std::move(w).take();
    }
    const FeMultiplicative& m = *p.as_multiplicative();
    w.tag(kMultiplicativeTag);
    write_entries(w, m.entries(), scale);
    const bool written = m.with_updater([&](const GramianResidualUpdater& updater) {
        write_sparse_matrix(w, *updater.matrix(), scale);
        w.varint(m.n_dofs());
        w.boolean(m.symmetric());
    });
    if (!written) return std::unexpected(PickleError{std::string(pickle_text::kEncodeFailed)});
    return std::move(w).take();
}

std::expected<FePreconditioner, PickleError> decode_preconditioner(std::span<const std::uint8_t> bytes) {
    Reader r(bytes);
    try {
        switch (r.tag()) {
            case kAdditiveTag:
                return FePreconditioner::as_read(read_additive(r));
            case kMultiplicativeTag:
                return FePreconditioner::as_read(read_multiplicative(r));
            default:
                fail(pickle_text::kDecodeFailed);
        }
    } catch (DecodeFailure& failure) {
        return std::unexpected(PickleError{std::move(failure.message)});
    }
}

}  // namespace vexal::py
