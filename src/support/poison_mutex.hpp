// A mutex that remembers being released while an InternalError unwound
// through its guard. Later lockers see the lock as poisoned.
#pragma once

#include <atomic>
#include <exception>
#include <mutex>

namespace support {

class PoisonMutex;

// Scoped lock on a PoisonMutex. `poisoned()` tells whether the lock had been
// poisoned before this guard took it; the guard holds the mutex either way.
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
    std::mutex mu_;
    std::atomic<bool> poisoned_{false};
};

inline PoisonGuard::PoisonGuard(PoisonMutex& m)
    : m_(m), uncaught_at_entry_(std::uncaught_exceptions()) {
    m_.mu_.lock();
    was_poisoned_ = m_.poisoned_.load(std::memory_order_acquire);
}

inline PoisonGuard::~PoisonGuard() {
    // Released while an exception unwinds through this scope: whatever the
    // lock protects may be half-updated.
    if (std::uncaught_exceptions() > uncaught_at_entry_)
        m_.poisoned_.store(true, std::memory_order_release);
    m_.mu_.unlock();
}

}  // namespace support
