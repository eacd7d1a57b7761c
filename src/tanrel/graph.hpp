// The elimination graph: the input matrix seen as a weighted graph. Every
// negative off-diagonal entry above the diagonal is an edge; what a row holds
// beyond the negative sum of its off-diagonals (its excess) is carried by an
// extra ground vertex when it is large enough to matter.
//
// Each undirected edge is stored twice, once in each end's list, and every
// record knows the position of its twin, so an edge is removed in O(1) by
// swap removal. The graph comes with two edge records: single edges, and
// multi-edges standing for several parallel copies of equal weight.
#pragma once

#include <array>
#include <atomic>
#include <bit>
#include <concepts>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <type_traits>
#include <unordered_set>
#include <new>
#include <utility>
#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <expected>
#include <vector>

#include "support/internal_error.hpp"
#include "support/mapped_allocator.hpp"
#include "support/out_of_memory.hpp"
#include "support/pool_worker.hpp"
#include "tanrel/csr.hpp"
#include "tanrel/error.hpp"
#include "tanrel/huge_pages.hpp"
#include "tanrel/list_heap.hpp"

#if __has_include(<sys/mman.h>)
#include <sys/mman.h>
#endif

namespace tanrel {

// One bit per vertex: bit v % 64 of word v / 64.
struct BitVec {
    std::vector<std::uint64_t> words;

    BitVec() = default;
    // n zero bits (no words for n = 0).
    explicit BitVec(std::size_t n) : words((n + 63) / 64, 0) {}

    bool get(std::size_t v) const { return (words[v / 64] >> (v % 64)) & 1u; }
    void set(std::size_t v) { words[v / 64] |= std::uint64_t{1} << (v % 64); }
};

// One direction of an undirected edge.
struct Edge {
    double edge_weight;     // positive when created
    std::uint32_t neighbor; // the other end
    std::uint32_t rev;      // position of the twin record in neighbor's list
};

// As Edge, standing for `multiplicity` parallel copies of weight edge_weight.
// Packed to 20 bytes: the lists of a dense factorisation are most of its
// peak memory, and the weight read at a 4-byte boundary costs nothing.
struct [[gnu::packed, gnu::aligned(4)]] MultiEdge {
    double edge_weight;
    std::uint32_t neighbor;
    std::uint32_t rev;
    std::uint32_t multiplicity;
};

// A live neighbour as listed for elimination: the total weight of the record
// (all copies) and the number of copies.
struct LiveNeighbor {
    double weight;
    std::uint32_t neighbor;
    std::uint32_t multiplicity;
};

template <class E>
concept EdgeRecord = std::same_as<E, Edge> || std::same_as<E, MultiEdge>;

template <EdgeRecord E>
E make_edge_record(double w, std::uint32_t neighbor, std::uint32_t rev) {
    if constexpr (std::same_as<E, MultiEdge>)
        return MultiEdge{w, neighbor, rev, 1};
    else
        return Edge{w, neighbor, rev};
}

// One vertex's list of records: a block of the graph's ListPool.
template <class E>
struct AdjList {
    E* ptr = nullptr;
    std::uint32_t len = 0;
    std::uint32_t cap = 0;

    std::size_t size() const { return len; }
    std::size_t capacity() const { return cap; }
    bool empty() const { return len == 0; }
    E* data() { return ptr; }
    const E* data() const { return ptr; }
    E& operator[](std::size_t i) { return ptr[i]; }
    const E& operator[](std::size_t i) const { return ptr[i]; }
    E& back() { return ptr[len - 1]; }
    const E& back() const { return ptr[len - 1]; }
    E* begin() { return ptr; }
    E* end() { return ptr + len; }
    const E* begin() const { return ptr; }
    const E* end() const { return ptr + len; }
    void pop_back() { --len; }
    void clear() { len = 0; }
};

// Live mapped list blocks of all pools in the process.
inline std::atomic<std::size_t> mapped_lists{0};

// Storage for the lists of one graph. Short lists (up to kShort records) are
// carved from large slabs, those of the input graph back to back in vertex
// order; a short block left by a list that grew or was eliminated goes on a
// free list by size class (the largest power of two it holds), where the next
// growth into that class finds it. So the many small growths of fill-in cost
// no call to the system allocator.
//
// Free blocks of one class serve only that class, and as the elimination
// goes on the lists that still grow move up the classes: a block left in a
// lower class is mostly never taken again. So only the smallest lists, the
// bulk of the calls, come from the slabs; longer ones live in blocks of an
// allocator that merges what is freed (on a 1M-vertex graph with split 2,
// the merging C library heap kept the peak 0.9 GB lower than slabs for
// lists of up to 64 records did, at the same speed).
//
// Which allocator is decided when the ListPool is constructed, by the
// thread that constructs it: the constructor's default argument reads
// support::tl_pool_worker. A graph's pool is constructed with the graph, by
// build_graph, and a factorisation builds its graph and eliminates in it on
// one thread. On a thread marked as one of the pool's workers, the ListPool's
// own ListHeap: the C library keeps what a thread frees in that thread's own
// heap, and a factorisation runs on whichever worker takes it, so call
// after call every worker's heap would come to hold a factorisation's peak.
// On any other thread (the calling thread, with one worker or more), the C
// library's heap, which merges freed blocks across any boundary where the
// ListHeap merges them only within a 16 KiB unit (a one-thread solve of 1M
// rows peaked 4-6 % lower; halving the granules did not close the gap), and
// grows a block in place where free memory follows it.
//
// The longest lists, those of a dense factorisation's last vertices, are
// mappings of their own: a mapping goes back to the system when its list is
// eliminated, and grows by moving its pages rather than copying them. The
// system limits how many mappings a process holds (65530 by default), so
// past kMaxMapped live ones in all pools together further long blocks come
// from the C library's heap.
template <class E>
class ListPool {
    // Blocks are moved with memcpy/realloc/mremap, and a free block holds
    // the next free block's address in its first bytes.
    static_assert(std::is_trivially_copyable_v<E> && sizeof(E) >= sizeof(E*));

public:
    static constexpr std::size_t kShort = 16;

    // Lists above kShort records take ListHeap blocks when `own_heap` (up to
    // kHeapMax records), else blocks of the C library's heap.
    explicit ListPool(bool own_heap = support::tl_pool_worker) : heap_max_(own_heap ? kHeapMax : kShort) {}
    ListPool(ListPool&&) noexcept = default;
    ListPool& operator=(ListPool&&) noexcept = default;
    ListPool(const ListPool&) = delete;
    ListPool& operator=(const ListPool&) = delete;

    // Room for `count` short records carved ahead of any later slab.
    void reserve(std::size_t count) {
        if (count > left_) new_slab(count);
    }

    // A block for `count` records that the system refused.
    [[noreturn, gnu::cold]] static void out_of_memory(std::size_t count) {
        support::throw_out_of_memory(static_cast<double>(sizeof(E)) * static_cast<double>(count),
                                     "a neighbour list of %zu edges in the approximate Cholesky factorisation",
                                     count);
    }

    // A fresh block of at least `count` records (count > 0), for an empty
    // list: exactly count up to kShort, all that its ListHeap granules hold
    // where it takes those, exactly count again above.
    void assign(AdjList<E>& list, std::size_t count) {
        if (count <= kShort) {
            list.ptr = carve(count);
        } else if (count <= heap_max_) {
            const std::size_t granules = heap_granules(count);
            list.ptr = heap_block(granules);
            count = heap_capacity(granules);
        } else {
            list.ptr = take(count);
        }
        list.len = 0;
        list.cap = static_cast<std::uint32_t>(count);
    }

    // Blocks of at least this many bytes are mappings of their own (where
    // the system can grow a mapping). Measured from 4 to 256 KiB: from 64
    // KiB on, the lists a dense factorisation starts with stay in the heap;
    // below 16 KiB the mapping calls and first-touch faults slow the build
    // by 5-10%.
    static constexpr std::size_t kMapBytes = std::size_t{16} << 10;
    static constexpr std::size_t kMaxMapped = 32768;
    static constexpr bool is_mapped(std::size_t cap) {
#ifdef MREMAP_MAYMOVE
        return sizeof(E) * cap >= kMapBytes;
#else
        (void)cap;
        return false;
#endif
    }

    // Records a ListHeap block of `granules` granules holds: all it has
    // room for, short of the size from which lists are mapped. A list's
    // capacity tells its block: granules_for(sizeof(E) * cap) granules.
    static constexpr std::size_t heap_capacity(std::size_t granules) {
        return std::min(granules * ListHeap::kGranuleBytes, kMapBytes - 1) / sizeof(E);
    }
    static constexpr std::size_t heap_granules(std::size_t cap) { return ListHeap::granules_for(sizeof(E) * cap); }
    // Lists above kShort up to this many records live in ListHeap blocks.
    static constexpr std::size_t kHeapMax = heap_capacity(ListHeap::kUnitGranules);
    static_assert(ListHeap::kUnitBytes >= kMapBytes && sizeof(E) < ListHeap::kGranuleBytes);

    // list's records moved to a block of at least twice its size (4 at least).
    void grow(AdjList<E>& list) {
        SUPPORT_CHECK(list.cap < (std::uint32_t{1} << 31), "ListPool: list too long");
        std::size_t cap = std::max<std::size_t>(4, 2 * std::size_t{list.cap});
        SUPPORT_CHECK(cap <= 0xFFFF'FFFFu, "neighbour list longer than u32 lengths address");
        E* block;
        if (cap <= kShort) {
            const unsigned cls = static_cast<unsigned>(std::bit_width(cap - 1));
            cap = std::size_t{1} << cls;
            block = free_[cls];
            if (block != nullptr)
                free_[cls] = next_free(block);
            else
                block = carve(cap);
        } else if (in_mapping(list)) {
            // The kernel moves the pages (or extends the mapping in place).
            block = remap(list.ptr, list.cap, cap);
            list.ptr = block;
            list.cap = static_cast<std::uint32_t>(cap);
            return;
        } else if (cap <= heap_max_) {
            // A ListHeap block grows in place when the granules after it
            // are free.
            const std::size_t granules = heap_granules(cap);
            if (list.cap > kShort && heap_.grow_in_place(list.ptr, heap_granules(list.cap), granules)) {
                list.cap = static_cast<std::uint32_t>(heap_capacity(granules));
                return;
            }
            block = heap_block(granules);
            cap = heap_capacity(granules);
        } else if (list.cap > heap_max_ && !is_mapped(cap)) {
            // The C library may extend the block in place.
            block = static_cast<E*>(std::realloc(list.ptr, sizeof(E) * cap));
            if (block == nullptr) out_of_memory(cap);
            list.ptr = block;
            list.cap = static_cast<std::uint32_t>(cap);
            return;
        } else {
            block = take(cap);
        }
        const std::uint32_t len = list.len;
        if (len > 0) std::memcpy(block, list.ptr, sizeof(E) * len);
        release(list);
        list.ptr = block;
        list.len = len;
        list.cap = static_cast<std::uint32_t>(cap);
    }

    // Gives list's block back and leaves the list without one.
    void release(AdjList<E>& list) {
        if (in_mapping(list)) {
            unmap(list.ptr, list.cap);
            mapped_lists.fetch_sub(1, std::memory_order_relaxed);
        } else if (list.cap > heap_max_) {
            if (is_mapped(list.cap)) heap_long_.erase(list.ptr);
            std::free(list.ptr);
        } else if (list.cap > kShort) {
            heap_.release(list.ptr, heap_granules(list.cap));
        } else if (list.cap >= 4) {
            const unsigned cls = static_cast<unsigned>(std::bit_width(list.cap) - 1);
            link_free(list.ptr, free_[cls]);
            free_[cls] = list.ptr;
        }
        list.ptr = nullptr;
        list.len = 0;
        list.cap = 0;
    }

private:
    static constexpr std::size_t kSlab = std::size_t{1} << 16;  // records

    // A free short block is raw storage whose first bytes hold the address
    // of the next free block of its class (null at the end of the chain).
    static E* next_free(const E* block) {
        E* next;
        std::memcpy(&next, static_cast<const void*>(block), sizeof next);
        return next;
    }
    static void link_free(E* block, E* next) { std::memcpy(static_cast<void*>(block), &next, sizeof next); }

    E* carve(std::size_t count) {
        // Slabs grow with the graph: a large factorisation takes its fill-in
        // lists from slabs large enough for 2 MiB pages, a small one stays
        // within a few small slabs.
        if (count > left_) new_slab(std::max({count, kSlab, slab_total_ / 4}));
        E* p = cur_;
        cur_ += count;
        left_ -= count;
        return p;
    }

    E* heap_block(std::size_t granules) {
        void* p = heap_.allocate(granules);
        if (p == nullptr) out_of_memory(heap_capacity(granules));
        return static_cast<E*>(p);
    }

    // Blocks above heap_max_ belong to their list until released (the graph
    // releases what is left when it goes).
    E* take(std::size_t count) {
        if (!is_mapped(count)) return c_heap_block(count);
        if (mapped_lists.fetch_add(1, std::memory_order_relaxed) < kMaxMapped) {
            try {
                return map(count);
            } catch (...) {
                mapped_lists.fetch_sub(1, std::memory_order_relaxed);
                throw;
            }
        }
        mapped_lists.fetch_sub(1, std::memory_order_relaxed);
        E* p = c_heap_block(count);
        try {
            heap_long_.insert(p);
        } catch (...) {
            std::free(p);
            throw;
        }
        return p;
    }

    static E* c_heap_block(std::size_t count) {
        E* p = static_cast<E*>(std::malloc(sizeof(E) * count));
        if (p == nullptr) out_of_memory(count);
        return p;
    }

    bool in_mapping(const AdjList<E>& list) const {
        return is_mapped(list.cap) && (heap_long_.empty() || !heap_long_.contains(list.ptr));
    }

    // Mapped blocks of `cap` records (the kernel rounds lengths up to whole
    // pages). A mapping that fails leaves the list as it was.
#ifdef MREMAP_MAYMOVE
    static E* map(std::size_t cap) {
        void* p = support::detail::map_block(sizeof(E) * cap);
        if (p == nullptr) out_of_memory(cap);
        return static_cast<E*>(p);
    }
    static E* remap(E* block, std::size_t old_cap, std::size_t cap) {
        void* p = mremap(block, sizeof(E) * old_cap, sizeof(E) * cap, MREMAP_MAYMOVE);
        if (p == MAP_FAILED) out_of_memory(cap);
        return static_cast<E*>(p);
    }
    static void unmap(E* block, std::size_t cap) { support::detail::unmap_block(block, sizeof(E) * cap); }
#else
    static E* map(std::size_t) { throw std::bad_alloc(); }
    static E* remap(E*, std::size_t, std::size_t) { throw std::bad_alloc(); }
    static void unmap(E*, std::size_t) {}
#endif

    void new_slab(std::size_t count) {
        slabs_.emplace_back(nullptr, SlabDeleter{count});
        slabs_.back().reset(support::MappedAllocator<E>{}.allocate(count));
        cur_ = slabs_.back().get();
        left_ = count;
        slab_total_ += count;
        if (sizeof(E) * count >= kHugeSlabBytes) advise_huge_pages(cur_, sizeof(E) * count);
    }

    // Slabs from this size on are advised as 2 MiB pages: their first
    // write faults in 2 MiB at once, which only pays on memory mostly used.
    static constexpr std::size_t kHugeSlabBytes = 4 * kHugePage;

    struct SlabDeleter {
        std::size_t count;
        void operator()(E* p) const noexcept { support::MappedAllocator<E>{}.deallocate(p, count); }
    };
    std::vector<std::unique_ptr<E[], SlabDeleter>> slabs_;
    std::size_t slab_total_ = 0;  // records in all slabs
    E* cur_ = nullptr;
    std::size_t left_ = 0;
    std::array<E*, 8> free_{};  // per class, blocks linked through their first bytes
    std::unordered_set<const E*> heap_long_;  // blocks of mapped size in the C heap, past kMaxMapped
    std::size_t heap_max_;                    // the longest lists in heap_ (kShort: none)
    ListHeap heap_;
};

template <EdgeRecord E>
struct AdjListGraph {
    std::vector<AdjList<E>> adjacency;  // per vertex, insertion order as changed by removals
    BitVec eliminated;
    ListPool<E> pool;

    AdjListGraph() = default;
    AdjListGraph(AdjListGraph&& o) noexcept
        : adjacency(std::exchange(o.adjacency, {})), eliminated(std::move(o.eliminated)), pool(std::move(o.pool)) {}
    AdjListGraph& operator=(AdjListGraph&& o) noexcept {
        if (this != &o) {
            release_all();
            adjacency = std::exchange(o.adjacency, {});
            eliminated = std::move(o.eliminated);
            pool = std::move(o.pool);
        }
        return *this;
    }
    AdjListGraph(const AdjListGraph&) = delete;
    AdjListGraph& operator=(const AdjListGraph&) = delete;
    ~AdjListGraph() { release_all(); }

    std::size_t vertex_count() const { return adjacency.size(); }

    // Gives v's empty list a block of at least `count` records.
    void reserve_list(std::uint32_t v, std::size_t count) {
        auto& l = adjacency[v];
        SUPPORT_CHECK(l.cap == 0 && count < (std::size_t{1} << 32), "reserve_list: list already has a block");
        if (count > 0) pool.assign(l, count);
    }

    void release_all() {
        for (auto& l : adjacency) pool.release(l);
    }

    // Adds the edge {i, j} of weight w: first to i's list, then to j's, twins
    // pointing at each other. i != j.
    void add_edge(std::uint32_t i, std::uint32_t j, double w) {
        auto& li = adjacency[i];
        auto& lj = adjacency[j];
        if (li.len == li.cap) pool.grow(li);
        if (lj.len == lj.cap) pool.grow(lj);
        const std::uint32_t pos_i = li.len;
        li.ptr[li.len++] = make_edge_record<E>(w, j, lj.len);
        lj.ptr[lj.len++] = make_edge_record<E>(w, i, pos_i);
    }

    // Clears `out` and fills it with v's records of positive weight (NaN
    // fails) whose neighbour is not eliminated, in list order. Parallel
    // records are listed separately.
    void live_neighbors(std::uint32_t v, std::vector<LiveNeighbor>& out) const {
        SUPPORT_CHECK(v < adjacency.size(), "live_neighbors: vertex outside the graph");
        out.clear();
        for (const E& e : adjacency[v]) {
            if (!(e.edge_weight > 0.0) || eliminated.get(e.neighbor)) continue;
            if constexpr (std::same_as<E, MultiEdge>)
                out.push_back({e.edge_weight * static_cast<double>(e.multiplicity), e.neighbor, e.multiplicity});
            else
                out.push_back({e.edge_weight, e.neighbor, 1});
        }
    }

    // Removing v's edges (eliminate_vertex) reads, for each record of v, the
    // twin slot and the last record in the neighbour's list, then the list
    // of the record moved into the gap. These two passes start fetching
    // them ahead, one level each, so that the work the caller does in
    // between hides the waits. They change nothing.
    void prefetch_removal(std::uint32_t v) const {
        for (const E& rec : adjacency[v]) {
            const auto& other = adjacency[rec.neighbor];
            if (rec.rev < other.size()) {
                __builtin_prefetch(other.data() + rec.rev, 1);
                __builtin_prefetch(other.data() + (other.size() - 1));
            }
        }
    }
    void prefetch_removal_moves(std::uint32_t v) const {
        for (const E& rec : adjacency[v]) {
            const auto& other = adjacency[rec.neighbor];
            if (!other.empty()) __builtin_prefetch(&adjacency[other.back().neighbor]);
        }
    }

    // Marks v eliminated and removes every edge between v and a live vertex
    // from the other end's list. Edges to vertices eliminated earlier are
    // simply dropped: their lists were emptied when they went.
    void eliminate_vertex(std::uint32_t v) {
        SUPPORT_CHECK(v < adjacency.size(), "eliminate_vertex: vertex outside the graph");
        eliminated.set(v);
        auto& list = adjacency[v];
        // v's records are taken from the back. Each removal touches lists
        // all over memory: the neighbour's list header, the twin slot and
        // the last record there, then the list and slot of the record moved
        // into the gap. So the records go in blocks, and for a block these
        // places are first fetched level by level, each level a pass of
        // independent loads over the block that reads what the level before
        // fetched; the removals then find them in cache. The records are
        // read in place, as a removal may rewrite the twin position of one
        // of v's records not yet taken.
        constexpr std::size_t kBlock = 32;
        E* const records = list.data();
        const auto last_of = [this](const E& rec) -> const E* {
            const auto& l = adjacency[rec.neighbor];
            return l.empty() ? nullptr : l.data() + (l.size() - 1);
        };
        for (std::size_t hi = list.size(); hi > 0;) {
            const std::size_t lo = hi > kBlock ? hi - kBlock : 0;
            for (std::size_t i = lo; i < hi; ++i) __builtin_prefetch(&adjacency[records[i].neighbor]);
            for (std::size_t i = lo; i < hi; ++i) {
                const auto& other = adjacency[records[i].neighbor];
                if (records[i].rev < other.size()) {
                    __builtin_prefetch(other.data() + records[i].rev, 1);
                    __builtin_prefetch(other.data() + (other.size() - 1));
                }
            }
            for (std::size_t i = lo; i < hi; ++i)
                if (const E* back = last_of(records[i])) __builtin_prefetch(&adjacency[back->neighbor]);
            for (std::size_t i = lo; i < hi; ++i) {
                if (const E* back = last_of(records[i])) {
                    const auto& moved_list = adjacency[back->neighbor];
                    if (back->rev < moved_list.size()) __builtin_prefetch(moved_list.data() + back->rev, 1);
                }
            }
            for (std::size_t i = hi; i-- > lo;) {
                const E e = records[i];
                if (eliminated.get(e.neighbor)) continue;
                auto& other = adjacency[e.neighbor];
                const std::size_t r = e.rev;
                SUPPORT_CHECK(r < other.size(), "eliminate_vertex: twin position out of range");
                other[r] = other.back();
                other.pop_back();
                if (r < other.size()) {
                    const E& moved = other[r];
                    adjacency[moved.neighbor][moved.rev].rev = static_cast<std::uint32_t>(r);
                }
            }
            hi = lo;
        }
        // The block goes back to the pool for the lists that still grow.
        pool.release(list);
    }
};

// The operations the factorisation needs from a graph, for either record.
template <class G>
concept EliminationGraph = requires(G g, const G cg, std::uint32_t v, std::vector<LiveNeighbor>& out) {
    cg.live_neighbors(v, out);
    g.eliminate_vertex(v);
};

// A built graph with the diagonal of every vertex (the ground vertex
// included) and the vertex count: n, or n + 1 with a ground vertex.
template <EdgeRecord E>
struct GraphBuild {
    AdjListGraph<E> graph;
    std::vector<double> diag;
    std::size_t n_total = 0;
};

// Builds the graph of a validated matrix. Fails with DimensionExceedsU32 when
// a ground vertex is needed and n + 1 does not fit u32.
template <EdgeRecord E>
std::expected<GraphBuild<E>, CsrError> build_graph(const OwnedCsr& csr);

extern template std::expected<GraphBuild<Edge>, CsrError> build_graph<Edge>(const OwnedCsr&);
extern template std::expected<GraphBuild<MultiEdge>, CsrError> build_graph<MultiEdge>(const OwnedCsr&);

// Multi-edge road with k >= 2: every record becomes k copies of weight w / k.
// Nothing happens for k <= 1.
void split_edges(AdjListGraph<MultiEdge>& graph, std::uint32_t k);

}  // namespace tanrel
