// Comparing the library's mapped arrays with expected values.
#pragma once

#include <vector>

namespace test_support {

// A vector's values as a plain std::vector, whatever its allocator, so that
// EXPECT_EQ compares them with a literal and prints both on failure.
template <class T, class A>
std::vector<T> plain(const std::vector<T, A>& v) {
    return std::vector<T>(v.begin(), v.end());
}

}  // namespace test_support
