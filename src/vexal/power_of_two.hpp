// Scaling by a power of two, which moves only the binary exponent of every
// value: exact unless a value leaves the range of float64. The stores bring
// weights to one scale with it (largest in [1, 4)), the solve the response.
#pragma once

#include <algorithm>
#include <cmath>
#include <span>

namespace vexal {

// Bound on one step's exponent, so that its factor 2^step is a finite,
// normal double.
inline constexpr int kMaxScaleStep = 1000;

// v·2^exponent, in steps whose factor is a finite double.
inline void scale_by_power_of_two(std::span<double> v, int exponent) {
    while (exponent != 0) {
        const int step = std::clamp(exponent, -kMaxScaleStep, kMaxScaleStep);
        const double f = std::ldexp(1.0, step);
        for (double& e : v) e *= f;
        exponent -= step;
    }
}

}  // namespace vexal
