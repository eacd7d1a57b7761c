// Hands memory that has been freed back to the system.
#pragma once

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace support {

// Memory freed on the pool's threads stays resident in their allocator
// arenas, where a later large allocation on another thread cannot reuse it.
// Call after a step whose large temporaries are gone; it walks every arena,
// so not from hot or fine-grained code.
inline void release_freed_memory() {
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
}

}  // namespace support
