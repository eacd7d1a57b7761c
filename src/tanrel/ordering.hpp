// Dynamic minimum-degree ordering: a bucket queue keyed by an unsigned degree
// count. Keys 0..s have a bucket each; larger keys share the buckets
// s+1..2s, roughly by the multiple of s they reach. Key changes are O(1);
// inside a bucket the most recently inserted or moved vertex comes out first.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include "support/internal_error.hpp"
#include "tanrel/error.hpp"

namespace tanrel {

class DynamicOrdering {
public:
    static constexpr std::uint32_t kNone = 0xFFFF'FFFFu;    // no vertex; also the key of a popped vertex
    static constexpr std::uint32_t kIncMax = 0xFFFF'FFFDu;  // the largest key inc still raises

    struct Node {
        std::uint32_t prev;
        std::uint32_t next;
        std::uint32_t key;
        // Scratch of StepMoves, next to the key it works on: 1 + the log
        // position of the vertex's last bucket-changing move in the current
        // step, 0 when it has not changed buckets.
        std::uint32_t step_mark = 0;
    };

    // n vertices with the given keys (each below 4,294,967,295) and bucket
    // width parameter `scale`. Fails with NExceedsU32 for n >= 2^32.
    static std::expected<DynamicOrdering, CsrError> new_with_scale(std::size_t n, std::vector<std::size_t> keys,
                                                                   std::size_t scale);

    // Removes and returns a vertex of the lowest non-empty bucket.
    std::optional<std::uint32_t> pop_min();
    // Sets v's key and moves it to the matching bucket (its place is kept
    // when the bucket does not change).
    void pq_move(std::uint32_t v, std::size_t key);
    // key - 1; nothing for a key of 0 or a popped vertex.
    void dec(std::uint32_t v);
    // key - c, not below 0; nothing for c = 0, a key of 0 or a popped vertex.
    void dec_n(std::uint32_t v, std::uint32_t c);
    // key + 1 while the key is at most kIncMax; so popped vertices stay put.
    void inc(std::uint32_t v);

    std::size_t bucket_of(std::size_t key) const {
        return key <= scale ? key : std::min(scale + key / scale, max_bucket);
    }

    std::vector<Node> nodes;
    std::vector<std::uint32_t> bucket_heads;
    std::size_t min_bucket = 0;  // at or below the lowest non-empty bucket
    std::size_t live_count = 0;
    std::size_t scale = 1;
    std::size_t max_bucket = 2;

private:
    friend class StepMoves;
    void push_front(std::uint32_t v, std::size_t bucket);
    void unlink(std::uint32_t v, std::size_t bucket);
};

// The key changes of one elimination step, relinked in one pass at its end.
// A neighbour of the eliminated vertex typically changes buckets several
// times in a step (duplicates, fill edges, the final decrement), and every
// move is a relink at random places in memory. Between two pops only the
// last move of each vertex shows: a bucket holds the vertices whose last
// move went there, most recent first, then its unmoved vertices in their
// old order. So keys (and the scan start) change at once, exactly as the
// queue's own operations change them; a vertex leaves its bucket at its
// first bucket-changing move, and the end of the step puts the moved
// vertices at the heads of their final buckets in the order of their last
// bucket-changing moves. flush must run before the next pop.
class StepMoves {
public:
    explicit StepMoves(DynamicOrdering& queue) : q_(queue) {}

    // As the queue's operations of the same names.
    void dec(std::uint32_t v);
    void dec_n(std::uint32_t v, std::uint32_t c);
    void inc(std::uint32_t v);
    // Links every vertex moved since the last flush into its bucket.
    void flush();

private:
    void move(std::uint32_t v, std::uint32_t key);

    DynamicOrdering& q_;
    std::vector<std::uint32_t> log_;  // vertices in the order of their bucket-changing moves
};

// Inline: these run several times per neighbour of every eliminated vertex.
inline void DynamicOrdering::push_front(std::uint32_t v, std::size_t bucket) {
    const std::uint32_t head = bucket_heads[bucket];
    nodes[v].prev = kNone;
    nodes[v].next = head;
    if (head != kNone) nodes[head].prev = v;
    bucket_heads[bucket] = v;
}

inline void DynamicOrdering::unlink(std::uint32_t v, std::size_t bucket) {
    const Node node = nodes[v];
    if (node.prev == kNone)
        bucket_heads[bucket] = node.next;
    else
        nodes[node.prev].next = node.next;
    if (node.next != kNone) nodes[node.next].prev = node.prev;
}

[[gnu::always_inline]] inline void StepMoves::move(std::uint32_t v, std::uint32_t key) {
    auto& node = q_.nodes[v];
    const std::size_t b_old = q_.bucket_of(node.key);
    const std::size_t b_new = q_.bucket_of(key);
    node.key = key;
    if (b_old == b_new) return;
    q_.min_bucket = std::min(q_.min_bucket, b_new);
    if (node.step_mark == 0) q_.unlink(v, b_old);
    log_.push_back(v);
    node.step_mark = static_cast<std::uint32_t>(log_.size());
}

[[gnu::always_inline]] inline void StepMoves::dec(std::uint32_t v) {
    SUPPORT_CHECK(v < q_.nodes.size(), "dec: vertex outside the ordering");
    const std::uint32_t key = q_.nodes[v].key;
    if (key == 0 || key == DynamicOrdering::kNone) return;
    move(v, key - 1);
}

[[gnu::always_inline]] inline void StepMoves::dec_n(std::uint32_t v, std::uint32_t c) {
    SUPPORT_CHECK(v < q_.nodes.size(), "dec_n: vertex outside the ordering");
    const std::uint32_t key = q_.nodes[v].key;
    if (key == 0 || key == DynamicOrdering::kNone || c == 0) return;
    move(v, c > key ? 0 : key - c);
}

[[gnu::always_inline]] inline void StepMoves::inc(std::uint32_t v) {
    SUPPORT_CHECK(v < q_.nodes.size(), "inc: vertex outside the ordering");
    const std::uint32_t key = q_.nodes[v].key;
    if (key <= DynamicOrdering::kIncMax) move(v, key + 1);
}

}  // namespace tanrel
