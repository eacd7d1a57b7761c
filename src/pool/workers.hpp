// The pool's worker count, for code that must not see the threading library
// (the public header of the core, the Python binding).
#pragma once

#include <cstddef>

namespace pool {

// Worker count of the pool the calling thread belongs to; the process-wide
// pool when the caller is not one of its workers. At least 1.
std::size_t worker_count();

// Makes the calling thread's thread-local storage exist (the module's and the
// C++ runtime's exception state), so that its first use cannot end the
// process later, where memory may be short.
void touch_thread_locals() noexcept;

}  // namespace pool
