// The core stores level indices, DOF indices and CSR row offsets as u32.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vexal {

// The largest u32 index or offset. A u32-indexed object can hold at most
// kU32Max + 1 DOFs, rows or columns, and kU32Max stored entries.
inline constexpr std::uint64_t kU32Max = 4'294'967'295;

}  // namespace vexal
