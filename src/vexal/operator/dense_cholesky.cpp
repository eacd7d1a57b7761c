#include "vexal/operator/local_solver/dense_cholesky.hpp"

#include <cmath>
#include <string>

#include "support/internal_error.hpp"

namespace vexal {

// Row-oriented Cholesky-Crout: row i of L is finished before row i + 1 is
// started, and every inner product runs over two contiguous row prefixes.
bool cholesky_lower_in_place(StridedMatrixView a) {
    const std::size_t n = a.n;
    if (n == 0) return true;
    SUPPORT_CHECK(a.data != nullptr && a.row_stride >= n, "dense Cholesky: view stride smaller than its size");

    for (std::size_t i = 0; i < n; ++i) {
        double* row_i = a.data + i * a.row_stride;
        for (std::size_t j = 0; j < i; ++j) {
            const double* row_j = a.data + j * a.row_stride;
            double s = row_i[j];
            for (std::size_t k = 0; k < j; ++k) s = s - row_i[k] * row_j[k];
            row_i[j] = s / row_j[j];
        }
        double d = row_i[i];
        for (std::size_t k = 0; k < i; ++k) d = d - row_i[k] * row_i[k];
        // Written as a negated test so that a NaN pivot fails as well.
        if (!(d > 0.0)) return false;
        row_i[i] = std::sqrt(d);
    }
    return true;
}

}  // namespace vexal
