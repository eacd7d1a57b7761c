#include <gtest/gtest.h>

#include <expected>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/atomic_add.hpp"
#include "support/expected.hpp"
#include "support/internal_error.hpp"
#include "support/poison_mutex.hpp"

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

}  // namespace
