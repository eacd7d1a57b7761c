// Which threads are the thread pool's workers, for code below the pool.
#pragma once

namespace support {

// True on the thread pool's worker threads (set by each one as it starts),
// false on every other thread, those that call into the pool included.
inline thread_local bool tl_pool_worker = false;

}  // namespace support
