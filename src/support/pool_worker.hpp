// Which threads are the thread pool's workers, for code below the pool.
#pragma once

namespace support {

// Set when a thread first enters the pool's arena as one of its workers
// (an observer on that arena sets it), and never cleared: it stays set for
// the rest of the thread's life, also while the thread serves another arena
// (the threading library shares its worker threads between arenas, so tasks
// of a user's own arena can run on marked threads). False on every thread
// that has not worked in the pool's arena, those that call into the pool
// included.
inline thread_local bool tl_pool_worker = false;

}  // namespace support
