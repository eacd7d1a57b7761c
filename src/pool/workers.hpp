// The pool's worker count, for code that must not see the threading library
// (the public header of the core, the Python binding).
#pragma once

#include <cstddef>

namespace pool {

// Worker count of the pool the calling thread belongs to; the process-wide
// pool when the caller is not one of its workers. At least 1.
std::size_t worker_count();

}  // namespace pool
