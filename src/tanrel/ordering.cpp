/*
 * Holds the bucket queue's out-of-line operations: new_with_scale links every vertex into its
 * key's bucket and records the lowest, pop_min takes the head of the lowest non-empty bucket, and
 * the key operations relink a vertex only when its bucket changes. StepMoves::flush relinks the
 * vertices its moves left out of every bucket, before the next pop_min.
 */
#include "tanrel/ordering.hpp"

#include <limits>

#include "support/internal_error.hpp"
#include "tanrel/huge_pages.hpp"

namespace tanrel {

namespace {
// On overflow the result pins at the type's maximum instead of wrapping to a small count.
std::size_t saturating_mul(std::size_t a, std::size_t b) {
    std::size_t r;
    return __builtin_mul_overflow(a, b, &r) ? std::numeric_limits<std::size_t>::max() : r;
}
std::size_t saturating_add(std::size_t a, std::size_t b) {
    std::size_t r;
    return __builtin_add_overflow(a, b, &r) ? std::numeric_limits<std::size_t>::max() : r;
}
}  // namespace

std::expected<DynamicOrdering, CsrError> DynamicOrdering::new_with_scale(std::size_t n, std::vector<std::size_t> keys,
                                                                         std::size_t scale) {
    if (n >= (std::size_t{1} << 32)) return std::unexpected(CsrError::n_exceeds_u32(n));
    SUPPORT_CHECK(keys.size() == n, "new_with_scale: one key per vertex");
    for (std::size_t k : keys) SUPPORT_CHECK(k < kNone, "new_with_scale: key too large");

    DynamicOrdering q;
    // Bucket width is n times the scale, at least 1 so bucket_of never divides by zero: n = 1000
    // and scale 2 give 2000, max_bucket 4000 and 4001 heads, and key 5000 lands in bucket 2000 +
    // 2.
    q.scale = saturating_mul(n, scale);
    if (q.scale == 0) q.scale = 1;
    q.max_bucket = saturating_add(q.scale, q.scale);
    q.bucket_heads.assign(saturating_add(q.max_bucket, 1), kNone);
    reserve_huge(q.nodes, n);
    q.nodes.resize(n);

    // Starts past every bucket so any key lowers it; with no vertices it would stay there, hence
    // the 0 below.
    std::size_t lowest = q.bucket_heads.size();
    for (std::size_t v = 0; v < n; ++v) {
        q.nodes[v].key = static_cast<std::uint32_t>(keys[v]);
        const std::size_t b = q.bucket_of(keys[v]);
        q.push_front(static_cast<std::uint32_t>(v), b);
        lowest = std::min(lowest, b);
    }
    q.min_bucket = n == 0 ? 0 : lowest;
    q.live_count = n;
    return q;
}

std::optional<std::uint32_t> DynamicOrdering::pop_min() {
    const std::size_t n_buckets = bucket_heads.size();
    if (live_count == 0 || min_bucket >= n_buckets) return std::nullopt;
    std::size_t b = min_bucket;
    while (b < n_buckets && bucket_heads[b] == kNone) ++b;
    min_bucket = b;
    if (b == n_buckets) return std::nullopt;
    const std::uint32_t v = bucket_heads[b];
    const std::uint32_t next = nodes[v].next;
    bucket_heads[b] = next;
    if (next != kNone) nodes[next].prev = kNone;
    // kNone marks the vertex popped, so dec, dec_n and inc leave it alone.
    nodes[v].key = kNone;
    --live_count;
    return v;
}

void DynamicOrdering::pq_move(std::uint32_t v, std::size_t key) {
    SUPPORT_CHECK(v < nodes.size(), "pq_move: vertex outside the ordering");
    SUPPORT_CHECK(nodes[v].key != kNone && key < kNone, "pq_move: popped vertex or key too large");
    const std::size_t b_old = bucket_of(nodes[v].key);
    const std::size_t b_new = bucket_of(key);
    nodes[v].key = static_cast<std::uint32_t>(key);
    if (b_old == b_new) return;
    unlink(v, b_old);
    push_front(v, b_new);
    // Raising a key never raises min_bucket; the next pop scans past emptied buckets.
    min_bucket = std::min(min_bucket, b_new);
}

void DynamicOrdering::dec(std::uint32_t v) {
    SUPPORT_CHECK(v < nodes.size(), "dec: vertex outside the ordering");
    const std::uint32_t key = nodes[v].key;
    if (key == 0 || key == kNone) return;
    pq_move(v, key - 1);
}

void DynamicOrdering::dec_n(std::uint32_t v, std::uint32_t c) {
    SUPPORT_CHECK(v < nodes.size(), "dec_n: vertex outside the ordering");
    const std::uint32_t key = nodes[v].key;
    if (key == 0 || key == kNone || c == 0) return;
    // A c larger than the key clamps at 0: key 3 with c 5 gives 0.
    pq_move(v, c > key ? 0 : key - c);
}

void DynamicOrdering::inc(std::uint32_t v) {
    SUPPORT_CHECK(v < nodes.size(), "inc: vertex outside the ordering");
    const std::uint32_t key = nodes[v].key;
    // Capping at kIncMax keeps the new key below kNone, so it never reads as popped; a popped key
    // of kNone fails the test.
    if (key <= kIncMax) pq_move(v, std::size_t{key} + 1);
}

void StepMoves::flush() {
    SUPPORT_CHECK(log_.size() < DynamicOrdering::kNone, "flush: too many moves in one step");
    for (std::size_t i = 0; i < log_.size(); ++i) {
        const std::uint32_t v = log_[i];
        auto& node = q_.nodes[v];
        // Only a vertex's last logged move relinks it, so its earlier entries skip; clearing the
        // mark lets its next step unlink it again.
        if (node.step_mark != i + 1) continue;
        node.step_mark = 0;
        q_.push_front(v, q_.bucket_of(node.key));
    }
    log_.clear();
}

}  // namespace tanrel
