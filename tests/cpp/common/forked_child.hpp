// Running a check in a child forked from the (multithreaded) test process.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace test_common {

// Forks; the child runs `check` under a 20-second alarm (a hang ends it by
// signal) and exits with 0 when it returned true, 1 otherwise. Returns the
// child's wait status, or -1 when the fork or the wait failed.
template <class Check>
int run_in_forked_child(Check&& check) {
    const pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        alarm(20);
        _exit(check() ? 0 : 1);
    }
    int status = -1;
    if (waitpid(pid, &status, 0) != pid) return -1;
    return status;
}

// Whether a wait status is that of a child that exited with 0.
inline ::testing::AssertionResult exited_cleanly(int status) {
    if (status == -1) return ::testing::AssertionFailure() << "fork or wait failed";
    if (WIFSIGNALED(status)) return ::testing::AssertionFailure() << "child ended by signal " << WTERMSIG(status);
    if (WEXITSTATUS(status) != 0) return ::testing::AssertionFailure() << "child exited with " << WEXITSTATUS(status);
    return ::testing::AssertionSuccess();
}

}  // namespace test_common
