// support: the small pieces every library of the core shares, with no
// threading library behind them.
//
// Objects
//   InternalError, SUPPORT_CHECK  the one exception that crosses library
//                                 boundaries, and the check that throws it
//                                 with the failed condition's text
//                                 (internal_error.hpp)
//   error_of                      hands a failed step's error on to the
//                                 caller (expected.hpp)
//   PoisonMutex, PoisonGuard      a mutex that remembers an InternalError
//                                 unwinding through its guard
//                                 (poison_mutex.hpp)
//   atomic_add                    cell += v on a double shared between
//                                 threads (atomic_add.hpp)
//   MappedAllocator, MappedVector large blocks mapped on their own, for the
//                                 arrays the pool's threads build
//                                 (mapped_allocator.hpp)
//   OutOfMemory                   a std::bad_alloc that says what could not
//                                 be allocated and how much
//                                 (out_of_memory.hpp)
// Errors
//   Everything else in the core reports errors as std::expected values;
//   InternalError means a bug, never bad input; std::bad_alloc (OutOfMemory
//   where a site can name what it asked for) means memory ran out.
// Threading
//   All of it is safe to use from any thread.
#pragma once

#include "support/atomic_add.hpp"
#include "support/expected.hpp"
#include "support/internal_error.hpp"
#include "support/mapped_allocator.hpp"
#include "support/out_of_memory.hpp"
#include "support/poison_mutex.hpp"
