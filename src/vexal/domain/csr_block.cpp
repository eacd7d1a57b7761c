#include "vexal/domain/csr_block.hpp"

#include <algorithm>

#include "pool/pool.hpp"
#include "support/internal_error.hpp"
#include "vexal/domain/chunk_sort.hpp"
#include "vexal/index_limits.hpp"

namespace vexal {

namespace {

// Stored entries from which the product runs in chunks whatever the row count:
// eight tasks' worth.
constexpr std::size_t kParallelMinEntries = 8 * 32'768;

// Row i of the fused product: the accumulator starts at base[i], so an empty
// row copies base[i] bit for bit.
inline void spmv_rows(const CsrBlock& b, const double* x, const double* base, double* out, std::size_t row_begin,
                      std::size_t row_end) {
    const std::uint32_t* indptr = b.indptr.data();
    const std::uint32_t* indices = b.indices.data();
    const double* data = b.data.data();
    for (std::size_t i = row_begin; i < row_end; ++i) {
        const std::uint32_t end = indptr[i + 1];
        double acc = base[i];
        for (std::uint32_t k = indptr[i]; k < end; ++k) acc = acc + data[k] * x[indices[k]];
        out[i] = acc;
    }
}

}  // namespace

// Cells (dense) or stored entries (transpose) per pool task at the least.
constexpr std::size_t kEntriesPerTask = 65'536;

CsrBlock CsrBlock::from_dense_table(std::span<const double> table, std::size_t nrows, std::size_t ncols) {
    SUPPORT_CHECK(ncols == 0 || nrows <= table.size() / ncols, "dense table shorter than nrows * ncols");
    SUPPORT_CHECK(ncols <= kU32Max + 1, "dense table has more columns than u32 column indices can address");

    CsrBlock out;
    out.indptr.assign(nrows + 1, 0);
    out.nrows = nrows;
    out.ncols = ncols;
    const std::size_t rows_per_task = std::max<std::size_t>(1, kEntriesPerTask / std::max<std::size_t>(ncols, 1));

    // First pass, rows in parallel: each row's count, then the offsets. The
    // running total is kept in 64 bits so that a table with more nonzeros
    // than u32 offsets can hold is refused instead of wrapping.
    pool::parallel_for(
        nrows,
        [&](std::size_t first, std::size_t last) {
            for (std::size_t i = first; i < last; ++i) {
                const double* row = table.data() + i * ncols;
                std::uint32_t count = 0;
                for (std::size_t j = 0; j < ncols; ++j) count += (row[j] != 0.0) ? 1 : 0;
                out.indptr[i + 1] = count;
            }
        },
        rows_per_task);
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < nrows; ++i) {
        total += out.indptr[i + 1];
        SUPPORT_CHECK(total <= kU32Max, "dense table holds more nonzeros than u32 row offsets can address");
        out.indptr[i + 1] = static_cast<std::uint32_t>(total);
    }

    // Second pass, rows in parallel: the entries themselves, rows and
    // columns ascending.
    out.indices.resize(total);
    out.data.resize(total);
    pool::parallel_for(
        nrows,
        [&](std::size_t first, std::size_t last) {
            for (std::size_t i = first; i < last; ++i) {
                const double* row = table.data() + i * ncols;
                std::uint32_t p = out.indptr[i];
                for (std::size_t j = 0; j < ncols; ++j) {
                    if (row[j] != 0.0) {
                        out.indices[p] = static_cast<std::uint32_t>(j);
                        out.data[p] = row[j];
                        ++p;
                    }
                }
            }
        },
        rows_per_task);
    return out;
}

CsrBlock CsrBlock::transpose() const {
    const std::size_t nnz_in = data.size();
    SUPPORT_CHECK(indptr.size() == nrows + 1, "block indptr length is not nrows + 1");
    SUPPORT_CHECK(indices.size() == nnz_in && indptr[nrows] == nnz_in, "block indptr, indices and data disagree");
    SUPPORT_CHECK(nnz_in <= kU32Max, "block holds more entries than u32 offsets can address");
    SUPPORT_CHECK(nrows <= kU32Max + 1, "block has more rows than u32 column indices can address");

    // A counting sort of the entries by column, over chunks of input rows
    // in parallel: each chunk's entries per column (a column index at or
    // above ncols would count outside its range) ...
    const chunk_sort::Chunks chunks = chunk_sort::split(nrows, std::max<std::size_t>(
        1, kEntriesPerTask / std::max<std::size_t>(1, nrows == 0 ? 0 : nnz_in / nrows)));
    const std::size_t n_chunks = chunks.count();
    std::vector<std::uint32_t> at(n_chunks * ncols, 0);
    chunk_sort::for_each(chunks, [&](std::size_t c, std::size_t begin, std::size_t end) {
        std::uint32_t* counts = at.data() + c * ncols;
        for (std::uint32_t k = indptr[begin]; k < indptr[end]; ++k) {
            SUPPORT_CHECK(indices[k] < ncols, "block column index at or above ncols");
            counts[indices[k]] += 1;
        }
    });

    CsrBlock out;
    out.nrows = ncols;
    out.ncols = nrows;

    // ... the result's offsets from the column counts ...
    out.indptr.assign(ncols + 1, 0);
    for (std::size_t col = 0; col < ncols; ++col) {
        std::uint32_t count = 0;
        for (std::size_t c = 0; c < n_chunks; ++c) count += at[c * ncols + col];
        out.indptr[col + 1] = out.indptr[col] + count;
    }
    chunk_sort::counts_to_positions(at, n_chunks, out.indptr);

    // ... and each input row, in row order within its chunk, scattered into
    // its columns' ranges.
    out.indices.resize(nnz_in);
    out.data.resize(nnz_in);
    chunk_sort::for_each(chunks, [&](std::size_t c, std::size_t begin, std::size_t end) {
        std::uint32_t* cursor = at.data() + c * ncols;
        for (std::size_t i = begin; i < end; ++i) {
            for (std::uint32_t k = indptr[i]; k < indptr[i + 1]; ++k) {
                const std::uint32_t p = cursor[indices[k]]++;
                out.indices[p] = static_cast<std::uint32_t>(i);
                out.data[p] = data[k];
            }
        }
    });
    return out;
}

std::size_t CsrBlock::rows_per_task(std::size_t nnz, std::size_t nrows) {
    const std::size_t d = std::max<std::size_t>(1, nrows == 0 ? 0 : nnz / nrows);
    return std::clamp<std::size_t>(32768 / d, 256, 8192);
}

void CsrBlock::spmv_assign_add(std::span<const double> x, std::span<const double> base, std::span<double> out,
                               bool allow_parallel) const {
    // Every length is tested before out is written.
    SUPPORT_CHECK(out.size() >= nrows, "spmv_assign_add: out shorter than nrows");
    SUPPORT_CHECK(base.size() >= nrows, "spmv_assign_add: base shorter than nrows");
    SUPPORT_CHECK(x.size() >= ncols, "spmv_assign_add: x shorter than ncols");
    SUPPORT_CHECK(indptr.size() == nrows + 1, "spmv_assign_add: block indptr length is not nrows + 1");
    SUPPORT_CHECK(indptr[nrows] <= indices.size() && indptr[nrows] <= data.size(),
               "spmv_assign_add: block offsets run past its entries");

    // A block of few rows can still hold many entries (the kept side of a
    // subdomain with a large eliminated side): it runs in chunks too once it
    // holds enough entries for several tasks.
    const bool many_entries = data.size() >= kParallelMinEntries && nrows > rows_per_task(data.size(), nrows);
    if (allow_parallel && (nrows > pool::kSerialMax || many_entries)) {
        pool::for_each_chunk(nrows, rows_per_task(data.size(), nrows), [&](std::size_t b, std::size_t e) {
            spmv_rows(*this, x.data(), base.data(), out.data(), b, e);
        });
    } else {
        spmv_rows(*this, x.data(), base.data(), out.data(), 0, nrows);
    }
}

}  // namespace vexal
