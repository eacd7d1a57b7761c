// cell += v for a double cell that several threads add into at once.
#pragma once

#include <atomic>

namespace support {

// A compare-and-swap loop: compare_exchange on an atomic_ref<double> compares
// the 64-bit patterns, so a cell holding NaN or -0.0 still makes progress; on
// a lost race `seen` receives the value found and the sum is formed again.
// Ordering is relaxed: callers join their parallel loop before reading.
inline void atomic_add(double& cell, double v) {
    std::atomic_ref<double> ref(cell);
    double seen = ref.load(std::memory_order_relaxed);
    while (!ref.compare_exchange_weak(seen, seen + v, std::memory_order_relaxed, std::memory_order_relaxed)) {
    }
}

}  // namespace support
