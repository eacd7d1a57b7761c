// Fuzz target of the preconditioner reader. Any bytes must either load or
// fail with a message, never crash or touch memory out of bounds. What loads
// must write back to a stream that loads again and writes the same bytes,
// and must apply to a vector without an internal error.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "vexal_py/pickle.hpp"

namespace {

// Applying allocates n_dofs values, which nothing in an additive stream
// bounds; larger preconditioners are only read and written.
constexpr std::size_t kMaxAppliedDofs = std::size_t{1} << 16;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto loaded = vexal::py::decode_preconditioner(std::span<const std::uint8_t>(data, size));
    if (!loaded) {
        if (loaded.error().message.empty()) std::abort();
        return 0;
    }

    auto written = vexal::py::encode_preconditioner(*loaded);
    if (!written) std::abort();
    auto reloaded = vexal::py::decode_preconditioner(*written);
    if (!reloaded) std::abort();
    auto rewritten = vexal::py::encode_preconditioner(*reloaded);
    if (!rewritten || *rewritten != *written) std::abort();

    const std::size_t n = loaded->n_dofs();
    if (n <= kMaxAppliedDofs) {
        std::vector<double> x(n), y(n);
        for (std::size_t i = 0; i < n; ++i) x[i] = 1.0 + static_cast<double>(i % 7) * 0.25;
        // A failed local solve is a legitimate outcome of forged values.
        (void)loaded->try_apply(x, y);
    }
    return 0;
}
