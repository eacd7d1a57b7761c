// Compiled against vexal_core alone, whose include path has no oneTBB: the
// build fails if the public header starts to need the threading library.
#include "vexal/vexal.hpp"

namespace {

[[maybe_unused]] std::size_t workers() { return pool::worker_count(); }

}  // namespace
