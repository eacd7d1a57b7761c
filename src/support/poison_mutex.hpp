// A mutex that remembers being released while an InternalError unwound
// through its guard. Later lockers see the lock as poisoned.
//
// It also survives fork(): a child process has only the thread that forked,
// so a lock another thread held at that moment would never be released
// there. The lock word records which process generation took the lock; a
// forked child that finds a lock taken by an older generation takes it over
// and treats it as poisoned (whatever it protects may be half-updated), so
// the caller fails fast instead of waiting forever.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>

namespace support {

namespace detail {
// 0 in a process that has not been forked from one that used these locks;
// one more in each forked child (31 bits are kept). Forks are counted from
// the moment the library is loaded.
std::uint32_t fork_generation();
}  // namespace detail

class PoisonMutex;

// Scoped lock on a PoisonMutex. `poisoned()` tells whether the lock had been
// poisoned before this guard took it, or had been held across a fork into
// this process; the guard holds the mutex either way.
class PoisonGuard {
public:
    explicit PoisonGuard(PoisonMutex& m);
    ~PoisonGuard();
    PoisonGuard(const PoisonGuard&) = delete;
    PoisonGuard& operator=(const PoisonGuard&) = delete;

    bool poisoned() const { return was_poisoned_; }

private:
    PoisonMutex& m_;
    bool was_poisoned_;
    int uncaught_at_entry_;
};

class PoisonMutex {
public:
    PoisonMutex() = default;
    PoisonMutex(const PoisonMutex&) = delete;
    PoisonMutex& operator=(const PoisonMutex&) = delete;

    bool is_poisoned() const { return poisoned_.load(std::memory_order_acquire); }
    // Test seam and recovery hook: mark or clear the poison flag.
    void set_poisoned(bool v) { poisoned_.store(v, std::memory_order_release); }

private:
    friend class PoisonGuard;

    // 0 when free; else (generation of the taking process << 1) | 1.
    static constexpr std::uint32_t kFree = 0;

    void lock();
    void unlock();

    std::atomic<std::uint32_t> state_{kFree};
    std::atomic<bool> poisoned_{false};
};

inline void PoisonMutex::lock() {
    const std::uint32_t generation = detail::fork_generation() & 0x7FFF'FFFFu;
    const std::uint32_t mine = (generation << 1) | 1u;
    std::uint32_t seen = state_.load(std::memory_order_relaxed);
    for (;;) {
        // Free, or taken by a thread of a process this one was forked from:
        // that holder does not exist here and will never release it.
        if (seen == kFree || (seen >> 1) != generation) {
            if (state_.compare_exchange_weak(seen, mine, std::memory_order_acquire, std::memory_order_relaxed)) {
                if (seen != kFree) poisoned_.store(true, std::memory_order_release);
                return;
            }
            continue;  // `seen` holds the new value
        }
        state_.wait(seen, std::memory_order_relaxed);
        seen = state_.load(std::memory_order_relaxed);
    }
}

inline void PoisonMutex::unlock() {
    state_.store(kFree, std::memory_order_release);
    state_.notify_one();
}

inline PoisonGuard::PoisonGuard(PoisonMutex& m)
    : m_(m), uncaught_at_entry_(std::uncaught_exceptions()) {
    m_.lock();
    was_poisoned_ = m_.poisoned_.load(std::memory_order_acquire);
}

inline PoisonGuard::~PoisonGuard() {
    // Released while an exception unwinds through this scope: whatever the
    // lock protects may be half-updated.
    if (std::uncaught_exceptions() > uncaught_at_entry_)
        m_.poisoned_.store(true, std::memory_order_release);
    m_.unlock();
}

}  // namespace support
