#include <gtest/gtest.h>

#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/forked_child.hpp"
#include "support/atomic_add.hpp"
#include "support/expected.hpp"
#include "support/internal_error.hpp"
#include "support/mapped_allocator.hpp"
#include "support/out_of_memory.hpp"
#include "support/poison_mutex.hpp"
#include "support/pool_worker.hpp"

namespace {

TEST(Support, CheckReportsTheFailedConditionAndTheMessage) {
    const int n = 3;
    try {
        SUPPORT_CHECK(n < 2, "n out of range");
        FAIL() << "no exception";
    } catch (const support::InternalError& e) {
        const std::string what = e.what();
        EXPECT_NE(what.find("support_test.cpp:"), std::string::npos) << what;
        EXPECT_NE(what.find("`n < 2`"), std::string::npos) << what;
        EXPECT_NE(what.find("n out of range"), std::string::npos) << what;
    }
}

TEST(Support, CheckThatHoldsDoesNothing) { EXPECT_NO_THROW(SUPPORT_CHECK(1 + 1 == 2, "arithmetic")); }

TEST(Support, PoisonedAfterInternalErrorUnwinds) {
    support::PoisonMutex m;
    try {
        support::PoisonGuard g(m);
        EXPECT_FALSE(g.poisoned());
        SUPPORT_CHECK(false, "boom");
    } catch (const support::InternalError&) {
    }
    support::PoisonGuard g(m);
    EXPECT_TRUE(g.poisoned());
}

TEST(Support, AtomicAddLosesNoUpdate) {
    double cell = 0.0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 10'000; ++i) support::atomic_add(cell, 1.0);
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(cell, 40'000.0);
}


std::expected<int, std::unique_ptr<std::string>> halve(int v) {
    if (v % 2 != 0) return std::unexpected(std::make_unique<std::string>("odd"));
    return v / 2;
}

std::expected<double, std::unique_ptr<std::string>> quarter(int v) {
    auto half = halve(v);
    if (!half) return support::error_of(std::move(half));
    auto q = halve(*half);
    if (!q) return support::error_of(std::move(q));
    return *q;
}

TEST(Support, ErrorOfHandsOnTheErrorItself) {
    EXPECT_EQ(quarter(12), 3.0);
    auto failed = quarter(6);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(*failed.error(), "odd");
}

// Many threads hammering one lock: mutual exclusion holds and nobody is left
// waiting (the counter is updated non-atomically under the lock).
TEST(Support, PoisonMutexExcludesAndWakesWaiters) {
    support::PoisonMutex m;
    long counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 20'000; ++i) {
                support::PoisonGuard g(m);
                counter = counter + 1;
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(counter, 8 * 20'000);
    EXPECT_FALSE(m.is_poisoned());
}

// A lock another thread holds when the process forks would never be released
// in the child: the child's first guard takes it over as poisoned instead of
// waiting, later guards see it poisoned and free; the parent is unaffected.
TEST(Support, LockHeldAcrossForkIsPoisonedInTheChild) {
    support::PoisonMutex held, free_at_fork;
    std::atomic<bool> taken{false}, release{false};
    std::thread holder([&] {
        support::PoisonGuard g(held);
        taken = true;
        while (!release) std::this_thread::yield();
    });
    while (!taken) std::this_thread::yield();

    const int status = test_common::run_in_forked_child([&] {
        bool ok = true;
        for (int round = 0; round < 2; ++round) {
            support::PoisonGuard g(held);
            ok = ok && g.poisoned();
        }
        support::PoisonGuard g(free_at_fork);
        return ok && !g.poisoned();
    });
    release = true;
    holder.join();
    EXPECT_TRUE(test_common::exited_cleanly(status));
    support::PoisonGuard g(held);
    EXPECT_FALSE(g.poisoned());
}

// Blocks below, at and above the size that is mapped, grown across it and
// shrunk back: every element keeps its value through each reallocation.
TEST(Support, MappedAllocatorKeepsValuesAcrossTheMappedSize) {
    using List = std::vector<std::uint64_t, support::MappedAllocator<std::uint64_t>>;
    constexpr std::size_t kAtMapped = support::kMappedBlockBytes / sizeof(std::uint64_t);
    for (const std::size_t n : {std::size_t{0}, std::size_t{1}, kAtMapped - 1, kAtMapped, 3 * kAtMapped + 5}) {
        List list;
        for (std::size_t i = 0; i < n; ++i) list.push_back(i * 2654435761u);
        ASSERT_EQ(list.size(), n);
        for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(list[i], i * 2654435761u);
        List copy(list.begin(), list.end());
        list = List{};
        list.shrink_to_fit();
        copy.resize(n / 2);
        copy.shrink_to_fit();
        for (std::size_t i = 0; i < n / 2; ++i) ASSERT_EQ(copy[i], i * 2654435761u);
    }
}

// Makes the calling thread allocate as one of the pool's workers does.
struct AsPoolWorker {
    AsPoolWorker() { support::tl_pool_worker = true; }
    ~AsPoolWorker() { support::tl_pool_worker = false; }
};

// Past kMaxMappedBlocks live mappings large blocks come from operator new;
// both kinds keep their values and go back alike. Only some blocks are
// written, so that few pages become resident.
TEST(Support, MappedAllocatorTakesTheHeapPastTheMappingLimit) {
#ifdef SUPPORT_ASAN
    GTEST_SKIP() << "under AddressSanitizer every block comes from operator new";
#endif
    const AsPoolWorker worker;
    support::MappedAllocator<std::uint64_t> alloc;
    constexpr std::size_t n = support::kMappedBlockBytes / sizeof(std::uint64_t);
    const std::size_t before = support::mapped_blocks.load();
    ASSERT_LT(before, support::kMaxMappedBlocks);
    const std::size_t count = support::kMaxMappedBlocks - before + 3;
    const auto written = [&](std::size_t i) { return i % 1024 == 0 || i + 5 >= count; };
    std::vector<std::uint64_t*> blocks;
    for (std::size_t i = 0; i < count; ++i) {
        blocks.push_back(alloc.allocate(n));
        if (written(i)) {
            blocks.back()[0] = i;
            blocks.back()[n - 1] = ~i;
        }
    }
    EXPECT_EQ(support::mapped_blocks.load(), support::kMaxMappedBlocks);
    for (std::size_t i = 0; i < count; ++i) {
        if (written(i)) {
            EXPECT_EQ(blocks[i][0], i);
            EXPECT_EQ(blocks[i][n - 1], ~i);
        }
        alloc.deallocate(blocks[i], n);
    }
    EXPECT_EQ(support::mapped_blocks.load(), before);
}

// A freed mapped block is unmapped at once, from another thread as well:
// nothing is kept for reuse.
TEST(Support, MappedAllocatorGivesAFreedBlockBack) {
#ifdef SUPPORT_ASAN
    GTEST_SKIP() << "under AddressSanitizer every block comes from operator new";
#endif
    support::MappedAllocator<double> alloc;
    constexpr std::size_t n = 3 * support::kMappedBlockBytes / sizeof(double) + 7;
    double* block = [&] {
        const AsPoolWorker worker;
        return alloc.allocate(n);
    }();
    block[0] = 1.0;
    block[n - 1] = 2.5;
    const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    const std::size_t length = (n * sizeof(double) + page - 1) / page * page;
    std::vector<unsigned char> resident(length / page);
    ASSERT_EQ(mincore(block, length, resident.data()), 0);
    std::thread([&] { alloc.deallocate(block, n); }).join();
    errno = 0;
    EXPECT_EQ(mincore(block, length, resident.data()), -1);
    EXPECT_EQ(errno, ENOMEM);  // no longer mapped, not one page of it
}

// The thread that calls into the pool keeps mid-sized blocks in its own heap
// and maps only the largest; a worker maps both. Either kind goes back
// alike, from any thread.
TEST(Support, MappedAllocatorMapsMidSizedBlocksOnlyOnWorkers) {
#ifdef SUPPORT_ASAN
    GTEST_SKIP() << "under AddressSanitizer every block comes from operator new";
#endif
    support::MappedAllocator<char> alloc;
    const auto page_aligned = [](const void* p) { return reinterpret_cast<std::uintptr_t>(p) % 4096 == 0; };
    const std::size_t mid = support::kMappedBlockBytes, large = support::kCallerMappedBlockBytes;
    char* caller_mid = alloc.allocate(mid);
    char* caller_large = alloc.allocate(large);
    EXPECT_FALSE(page_aligned(caller_mid));
    EXPECT_TRUE(page_aligned(caller_large));
    char* worker_mid = nullptr;
    std::thread([&] {
        const AsPoolWorker worker;
        worker_mid = alloc.allocate(mid);
        alloc.deallocate(caller_mid, mid);
    }).join();
    EXPECT_TRUE(page_aligned(worker_mid));
    alloc.deallocate(worker_mid, mid);
    alloc.deallocate(caller_large, large);
}

// Exits 0 when, after blocks of 48 MiB in all were freed, the C library's
// own allocation of 20 MiB succeeds under a limit on the address space 24
// MiB above the use before those blocks: nothing freed is held back.
[[noreturn]] void allocate_after_freeing_under_a_limit() {
    const auto vm_size = [] {
        std::ifstream statm("/proc/self/statm");
        std::size_t pages = 0;
        statm >> pages;
        return pages * static_cast<rlim_t>(sysconf(_SC_PAGESIZE));
    };
    const rlim_t base = vm_size();
    support::MappedAllocator<char> alloc;
    constexpr std::size_t block = std::size_t{12} << 20;
    char* blocks[4];
    for (auto& b : blocks) {
        b = alloc.allocate(block);
        b[block - 1] = 1;
    }
    for (auto& b : blocks) alloc.deallocate(b, block);
    const rlim_t room = base + (rlim_t{24} << 20);
    const rlimit limit{room, room};
    if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(3);
    void* volatile p = std::malloc(std::size_t{20} << 20);
    if (p == nullptr) _exit(1);
    std::free(p);
    _exit(0);
}

TEST(Support, MappedAllocatorHoldsNothingAnAllocationElsewhereNeeds) {
#ifdef SUPPORT_ASAN
    GTEST_SKIP() << "under AddressSanitizer every block comes from operator new";
#endif
    EXPECT_EXIT(allocate_after_freeing_under_a_limit(), ::testing::ExitedWithCode(0), "");
}

TEST(Support, MappedAllocatorRefusesASizeWhoseBytesOverflow) {
    support::MappedAllocator<std::uint64_t> alloc;
    EXPECT_THROW(static_cast<void>(alloc.allocate(static_cast<std::size_t>(-1) / 4)), std::bad_array_new_length);
    // Sizes within a page of the largest: rounding them to whole pages
    // would wrap.
    support::MappedAllocator<char> bytes;
    for (const std::size_t n : {static_cast<std::size_t>(-1), static_cast<std::size_t>(-1) - 4095,
                                static_cast<std::size_t>(PTRDIFF_MAX) + 1})
        EXPECT_THROW(static_cast<void>(bytes.allocate(n)), std::bad_array_new_length) << n;
}

// Byte counts read as people read them: whole bytes below 1 KiB, two decimals
// in the largest unit that keeps the value below 1024, exponent notation
// beyond EiB.
TEST(OutOfMemory, FormatsByteCounts) {
    const std::pair<double, const char*> cases[] = {
        {0.0, "0 bytes"},
        {1023.0, "1023 bytes"},
        {1024.0, "1.00 KiB"},
        {1536.0, "1.50 KiB"},
        {1024.0 * 1024.0 - 1.0, "1.00 MiB"},  // never "1024.00 KiB"
        {8.0e9, "7.45 GiB"},
        {8.0 * 1.0e18, "6.94 EiB"},
        {1024.0 * 1024.0 * 1024.0 * 1024.0 * 1024.0 * 1024.0 * 1024.0, "1.18e+21 bytes"},
        {2.72e39, "2.72e+39 bytes"},
    };
    for (const auto& [bytes, text] : cases) {
        char out[40];
        support::format_bytes(bytes, out, sizeof out);
        EXPECT_STREQ(out, text) << bytes;
    }
}

TEST(OutOfMemory, IsABadAllocCarryingItsText) {
    try {
        support::throw_out_of_memory(8.0e9, "the workspace (%zu steps, %s)", std::size_t{12}, "seven");
        FAIL() << "no exception";
    } catch (const std::bad_alloc& e) {
        EXPECT_NE(dynamic_cast<const support::OutOfMemory*>(&e), nullptr);
        EXPECT_STREQ(e.what(), "Unable to allocate 7.45 GiB for the workspace (12 steps, seven)");
    }
    const support::OutOfMemory plain("could not start a worker thread");
    EXPECT_STREQ(plain.what(), "could not start a worker thread");
    // A text longer than the object holds is cut, never overruns.
    const std::string long_text(3 * support::OutOfMemory::kCapacity, 'x');
    const support::OutOfMemory cut("%s", long_text.c_str());
    EXPECT_EQ(std::string(cut.what()), long_text.substr(0, support::OutOfMemory::kCapacity - 1));
}

}  // namespace
