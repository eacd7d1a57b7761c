// A time limit for tests that could deadlock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace test_common {

// Ends the whole test program with a report if `body` has not returned within
// `seconds`: a deadlocked test can neither fail nor be stopped otherwise.
template <class F>
void within_seconds(int seconds, const char* what, F&& body) {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    std::thread watchdog([&] {
        std::unique_lock lock(m);
        if (!cv.wait_for(lock, std::chrono::seconds(seconds), [&] { return done; })) {
            std::fprintf(stderr, "%s did not finish within %d seconds (deadlock?)\n", what, seconds);
            std::fflush(stderr);
            std::_Exit(3);
        }
    });
    body();
    {
        std::lock_guard lock(m);
        done = true;
    }
    cv.notify_one();
    watchdog.join();
}

}  // namespace test_common
