/*
 * Tests DynamicOrdering, a bucketed min-queue over per-vertex keys, by building queues with make,
 * emptying them with drain, and reading its public fields directly. The cases cover bucket
 * mapping, pop order under the tie rules, key limits near the 32-bit maximum, and rejection of too
 * many vertices. The last test sends the same random key changes to one queue directly and to a
 * twin through StepMoves, whose flush must run before the two are compared.
 */
#include "tanrel/ordering.hpp"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "support/internal_error.hpp"

namespace {

using tanrel::DynamicOrdering;

DynamicOrdering make(std::vector<std::size_t> keys, std::size_t scale = 1) {
    // n is read before keys is moved into the call, so the count does not depend on the order in
    // which the arguments are evaluated.
    const std::size_t n = keys.size();
    auto q = DynamicOrdering::new_with_scale(n, std::move(keys), scale);
    EXPECT_TRUE(q.has_value());
    return std::move(*q);
}

// Pops until pop_min returns an empty optional, giving the vertices in pop order and leaving the
// queue empty.
std::vector<std::uint32_t> drain(DynamicOrdering& q) {
    std::vector<std::uint32_t> out;
    while (auto v = q.pop_min()) out.push_back(*v);
    return out;
}

TEST(TanrelOrdering, EmptyQueue) {
    auto q = make({});
    EXPECT_EQ(q.scale, 1u);
    EXPECT_EQ(q.bucket_heads.size(), 3u);
    EXPECT_EQ(q.min_bucket, 0u);
    EXPECT_FALSE(q.pop_min().has_value());
}

TEST(TanrelOrdering, BucketsOfLargeKeysAreShared) {
    auto q = make({0, 0, 0, 0}, 1);  // s = 4
    ASSERT_EQ(q.scale, 4u);
    EXPECT_EQ(q.max_bucket, 8u);
    // With s = 4, key 4 still has its own bucket 4, while keys 9 and 11 share bucket 6 and key 40
    // lands in max_bucket 8.
    EXPECT_EQ(q.bucket_of(4), 4u);
    EXPECT_EQ(q.bucket_of(9), 6u);
    EXPECT_EQ(q.bucket_of(11), 6u);
    EXPECT_EQ(q.bucket_of(40), 8u);
    // Scale multiplies: 2 vertices at scale 3 give s = 6.
    EXPECT_EQ(make({1, 1}, 3).scale, 6u);
}

// Pop orders under the tie rules: the most recently inserted or moved vertex
// of a bucket first; never-moved vertices by decreasing index; keys sharing
// a bucket above s are not compared.
TEST(TanrelOrdering, PopOrders) {
    // Each case gives the starting keys, a captureless lambda (converted to the function pointer)
    // that changes keys before draining, and the expected pop order.
    struct Case {
        const char* name;
        std::vector<std::size_t> keys;
        void (*moves)(DynamicOrdering&);
        std::vector<std::uint32_t> expected;
    };
    const std::vector<Case> cases = {
        {"equal keys", {2, 2, 2}, [](DynamicOrdering&) {}, {2, 1, 0}},
        {"ascending keys", {3, 1, 2}, [](DynamicOrdering&) {}, {1, 2, 0}},
        {"a moved vertex goes in front", {1, 1, 1}, [](DynamicOrdering& q) { q.pq_move(0, 2); q.pq_move(0, 1); },
         {0, 2, 1}},
        {"a move inside the same bucket keeps the place",
         {9, 11, 1, 1}, [](DynamicOrdering& q) { q.pq_move(0, 10); },  // s = 4: 9, 10, 11 all in bucket 6
         {3, 2, 1, 0}},
        {"shared bucket ignores key order", {9, 11, 0, 0}, [](DynamicOrdering&) {}, {3, 2, 1, 0}},
        {"dec_n by more than the key reaches 0", {5, 1, 3}, [](DynamicOrdering& q) { q.dec_n(0, 9); }, {0, 1, 2}},
        {"dec and dec_n on key 0 do nothing", {0, 0, 2},
         [](DynamicOrdering& q) { q.dec(0); q.dec_n(0, 3); q.dec_n(2, 0); }, {1, 0, 2}},
        {"inc then dec puts the vertex in front", {1, 1, 1}, [](DynamicOrdering& q) { q.inc(0); q.dec(0); }, {0, 2, 1}},
        {"raising a key never hides a lower vertex", {0, 1, 1},
         [](DynamicOrdering& q) { q.inc(0); q.inc(0); q.dec(1); }, {1, 2, 0}},
    };
    for (const Case& c : cases) {
        auto q = make(c.keys);
        c.moves(q);
        EXPECT_EQ(drain(q), c.expected) << c.name;
        EXPECT_EQ(q.live_count, 0u) << c.name;
    }
}

TEST(TanrelOrdering, KeyLimitsAndPoppedVertices) {
    auto q = make({4294967294u, 4294967293u, 0});
    q.inc(0);  // at the largest inc-able key + 1: no change
    EXPECT_EQ(q.nodes[0].key, 4294967294u);
    // Key 4294967293 is one below that limit, so inc raises it to 4294967294, the key that vertex
    // 0 could not leave.
    q.inc(1);
    EXPECT_EQ(q.nodes[1].key, 4294967294u);
    // Vertex 2 holds the only key 0, so it pops first, and popping sets its key to kNone.
    auto first = q.pop_min();
    ASSERT_EQ(first, 2u);
    EXPECT_EQ(q.nodes[2].key, DynamicOrdering::kNone);
    // A popped vertex is left alone by every key operation.
    q.inc(2);
    q.dec(2);
    q.dec_n(2, 1);
    EXPECT_EQ(q.nodes[2].key, DynamicOrdering::kNone);
    EXPECT_EQ(q.live_count, 2u);
    EXPECT_THROW(q.dec(3), support::InternalError);
}

TEST(TanrelOrdering, RejectsTooManyVertices) {
    // n is checked on its own, with keys empty, so 2^32 vertices yield the n_exceeds_u32 error
    // instead of a queue.
    auto q = DynamicOrdering::new_with_scale(std::size_t{1} << 32, {}, 1);
    ASSERT_FALSE(q.has_value());
    EXPECT_EQ(q.error(), tanrel::CsrError::n_exceeds_u32(std::size_t{1} << 32));
    EXPECT_EQ(q.error().message(), "n exceeds u32::MAX (n=4294967296)");
}

}  // namespace

namespace {

// Key changes batched by StepMoves and relinked at the step's end leave the
// queue exactly as the queue's own operations do: same keys, same bucket
// lists in the same order, same pops. Random steps on random queues.
TEST(TanrelOrdering, StepMovesMatchTheQueueOperations) {
    // A fixed seed keeps the runs reproducible; each scale repeats the whole comparison.
    std::mt19937_64 rng(7);
    for (std::size_t scale : {1u, 3u, 16u}) {
        const std::size_t n = 300;
        std::vector<std::size_t> keys(n);
        for (auto& k : keys) k = rng() % 120;
        DynamicOrdering own = make(keys, scale);
        DynamicOrdering batched = make(keys, scale);
        std::vector<std::uint32_t> popped_own, popped_batched;
        // Each round pops once from both twins, which must agree, then applies a random batch of
        // changes; the loop ends when both are empty.
        while (true) {
            auto a = own.pop_min();
            auto b = batched.pop_min();
            ASSERT_EQ(a, b);
            if (!a) break;
            // The changes are recorded against batched, and its bucket lists are relinked only at
            // flush, so nothing is compared before that call.
            tanrel::StepMoves moves(batched);
            const std::size_t n_ops = rng() % 40;
            for (std::size_t k = 0; k < n_ops; ++k) {
                const auto v = static_cast<std::uint32_t>(rng() % n);
                switch (rng() % 3) {
                    case 0:
                        own.dec(v);
                        moves.dec(v);
                        break;
                    case 1: {
                        // c ranges from 0 to 4, so dec_n by zero is exercised too.
                        const auto c = static_cast<std::uint32_t>(rng() % 5);
                        own.dec_n(v, c);
                        moves.dec_n(v, c);
                        break;
                    }
                    default:
                        own.inc(v);
                        moves.inc(v);
                }
            }
            moves.flush();
            // Comparing the heads and every node's prev and next links, not just the next pop,
            // requires the same order within each bucket, which decides later ties.
            ASSERT_EQ(own.bucket_heads, batched.bucket_heads);
            for (std::size_t v = 0; v < n; ++v) {
                ASSERT_EQ(own.nodes[v].key, batched.nodes[v].key) << v;
                ASSERT_EQ(own.nodes[v].prev, batched.nodes[v].prev) << v;
                ASSERT_EQ(own.nodes[v].next, batched.nodes[v].next) << v;
            }
        }
    }
}

}  // namespace
