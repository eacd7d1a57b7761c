#include "tanrel/graph.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <new>
#include <random>
#include <string>

#include "tanrel_fixtures.hpp"

namespace {

using tanrel::Edge;
using tanrel::MultiEdge;
using tanrel_test::Csr;
using tanrel_test::laplacian;

template <class E>
tanrel::GraphBuild<E> build(const Csr& c) {
    auto g = tanrel::build_graph<E>(tanrel_test::owned(c));
    EXPECT_TRUE(g.has_value());
    return std::move(*g);
}

TEST(TanrelGraph, ConstructionFromAnExplicitMatrix) {
    // Row 0: diagonal 5, edge to 1 (-2, twice: a repeated entry), a positive
    // off-diagonal to 2 (ignored), a NaN to 2 (ignored).
    // Row 1: the mirror -2 -2, diagonal 4.
    // Row 2: a lower entry -1 to 0 with no mirror above: excess only.
    Csr c;
    c.n = 3;
    c.row_ptrs = {0, 5, 8, 10};
    c.col_indices = {0, 1, 2, 1, 2, /**/ 0, 1, 0, /**/ 0, 2};
    c.values = {5.0, -2.0, 3.0, -2.0, NAN, /**/ -2.0, 4.0, -2.0, /**/ -1.0, 3.0};
    auto b = build<Edge>(c);
    // excess: row 0 = 5 - 4 = 1, row 1 = 4 - 4 = 0, row 2 = 3 - 1 = 2.
    ASSERT_EQ(b.n_total, 4u);
    EXPECT_EQ(b.diag, (std::vector<double>{5.0, 4.0, 3.0, 3.0}));
    const auto& adj = b.graph.adjacency;
    ASSERT_EQ(adj[0].size(), 3u);  // two parallel edges to 1, then the ground edge
    EXPECT_EQ(adj[0][0].neighbor, 1u);
    EXPECT_EQ(adj[0][1].neighbor, 1u);
    EXPECT_EQ(adj[0][2].neighbor, 3u);
    EXPECT_EQ(adj[0][2].edge_weight, 1.0);
    ASSERT_EQ(adj[1].size(), 2u);
    ASSERT_EQ(adj[2].size(), 1u);  // only its ground edge
    EXPECT_EQ(adj[2][0].neighbor, 3u);
    EXPECT_EQ(adj[2][0].edge_weight, 2.0);
    ASSERT_EQ(adj[3].size(), 2u);
    EXPECT_EQ(adj[3][0].neighbor, 0u);
    EXPECT_EQ(adj[3][1].neighbor, 2u);
    tanrel_test::expect_twins_consistent(b.graph);
}

TEST(TanrelGraph, GroundVertexThreshold) {
    struct Case {
        const char* name;
        std::vector<double> excess;
        bool ground;
        double ground_diag;
    };
    const std::vector<Case> cases = {
        {"a Laplacian", {0.0, 0.0, 0.0}, false, 0.0},
        {"rounding noise below the threshold", {3e-11, -5e-11, 0.0}, false, 0.0},
        {"excess exactly 1e-10", {0.0, 1e-10, 0.0}, true, 1e-10},
        {"excess 0.99e-10", {0.0, 0.99e-10, 0.0}, false, 0.0},
        {"negative excess lowers the ground diagonal only", {2.0, -0.5, 0.0}, true, 1.5},
        {"NaN excess is ignored by the threshold", {NAN, 0.0, 0.0}, false, 0.0},
    };
    for (const Case& k : cases) {
        // Vertex 1 has no edges, so its excess is exactly its diagonal.
        Csr c = laplacian(3, {{0, 2, 1.0}}, k.excess);
        auto b = build<Edge>(c);
        ASSERT_EQ(b.n_total, k.ground ? 4u : 3u) << k.name;
        ASSERT_EQ(b.graph.vertex_count(), b.n_total) << k.name;
        ASSERT_EQ(b.diag.size(), b.n_total) << k.name;
        if (k.ground) {
            EXPECT_EQ(b.diag[3], k.ground_diag) << k.name;
            // Only rows with positive excess get a ground edge.
            std::size_t positive = 0;
            for (double e : k.excess) positive += e > 0.0;
            EXPECT_EQ(b.graph.adjacency[3].size(), positive) << k.name;
        }
    }
    // n = 0: no vertices at all.
    Csr empty;
    empty.row_ptrs = {0};
    auto b = build<Edge>(empty);
    EXPECT_EQ(b.n_total, 0u);
}

TEST(TanrelGraph, LiveNeighborsSkipsDeadAndNonPositiveRecords) {
    tanrel::AdjListGraph<Edge> g;
    g.adjacency.resize(5);
    g.eliminated = tanrel::BitVec(5);
    g.add_edge(0, 1, 2.0);
    g.add_edge(0, 2, 0.0);
    g.add_edge(0, 3, -1.0);
    g.add_edge(0, 4, NAN);
    g.add_edge(0, 1, 0.5);
    g.add_edge(0, 2, 3.0);
    g.eliminated.set(2);
    std::vector<tanrel::LiveNeighbor> out{{9.0, 9, 9}};
    g.live_neighbors(0, out);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].neighbor, 1u);
    EXPECT_EQ(out[0].weight, 2.0);
    EXPECT_EQ(out[0].multiplicity, 1u);
    EXPECT_EQ(out[1].neighbor, 1u);
    EXPECT_EQ(out[1].weight, 0.5);
}

TEST(TanrelGraph, SplitEdgesMakesCopies) {
    Csr c = laplacian(2, {{0, 1, 3.0}});
    auto b = build<MultiEdge>(c);
    tanrel::split_edges(b.graph, 3);
    EXPECT_EQ(b.graph.adjacency[0][0].edge_weight, 1.0);
    EXPECT_EQ(b.graph.adjacency[0][0].multiplicity, 3u);
    std::vector<tanrel::LiveNeighbor> out;
    b.graph.live_neighbors(1, out);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].weight, 3.0);
    EXPECT_EQ(out[0].multiplicity, 3u);
    // k = 1 changes nothing.
    auto b1 = build<MultiEdge>(c);
    tanrel::split_edges(b1.graph, 1);
    EXPECT_EQ(b1.graph.adjacency[0][0].edge_weight, 3.0);
    EXPECT_EQ(b1.graph.adjacency[0][0].multiplicity, 1u);
}

TEST(TanrelGraph, EliminateWhenTwinIsLastOfItsList) {
    // 1's list holds [edge to 2, edge to 0]: eliminating 0 removes the last
    // record of 1's list without moving anything.
    tanrel::AdjListGraph<Edge> g;
    g.adjacency.resize(3);
    g.eliminated = tanrel::BitVec(3);
    g.add_edge(1, 2, 1.0);
    g.add_edge(0, 1, 1.0);
    g.eliminate_vertex(0);
    ASSERT_EQ(g.adjacency[1].size(), 1u);
    EXPECT_EQ(g.adjacency[1][0].neighbor, 2u);
    EXPECT_TRUE(g.eliminated.get(0));
    tanrel_test::expect_twins_consistent(g);
}

// Random graphs with parallel edges, eliminated in random order: every
// remaining record keeps a correct twin and no live list points at an
// eliminated vertex; large lists give their storage back.
TEST(TanrelGraph, EliminationKeepsTwinsConsistent) {
    std::mt19937_64 rng(11);
    for (int trial = 0; trial < 20; ++trial) {
        const std::uint32_t n = 40;
        tanrel::AdjListGraph<MultiEdge> g;
        g.adjacency.resize(n);
        g.eliminated = tanrel::BitVec(n);
        for (int e = 0; e < 600; ++e) {
            const auto u = static_cast<std::uint32_t>(rng() % n);
            const auto v = static_cast<std::uint32_t>(rng() % n);
            if (u != v) g.add_edge(u, v, 1.0 + static_cast<double>(rng() % 7));
        }
        std::vector<std::uint32_t> order(n);
        for (std::uint32_t i = 0; i < n; ++i) order[i] = i;
        std::shuffle(order.begin(), order.end(), rng);
        for (std::uint32_t i = 0; i + 1 < n; ++i) {
            const std::uint32_t v = order[i];
            const bool big = g.adjacency[v].capacity() >= 65;
            g.eliminate_vertex(v);
            EXPECT_TRUE(g.adjacency[v].empty());
            if (big) {
                EXPECT_EQ(g.adjacency[v].capacity(), 0u);
            }
            // Fill between two live vertices, as elimination adds it.
            const std::uint32_t a = order[(i + 1) % n], b = order[n - 1];
            if (a != b) g.add_edge(a, b, 0.5);
            tanrel_test::expect_twins_consistent(g);
        }
    }
}

// Exits 0 when a mapped block and a ListHeap block are refused with
// bad_alloc once the address space is limited to what the process holds,
// their texts naming the list.
[[noreturn]] void map_without_address_space() {
    std::ifstream statm("/proc/self/statm");
    std::size_t pages = 0;
    statm >> pages;
    const rlim_t room = pages * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + (rlim_t{1} << 20);
    const rlimit limit{room, room};
    if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(2);
    tanrel::ListPool<MultiEdge> pool(true);  // mid-sized lists from its own heap
    tanrel::AdjList<MultiEdge> list;
    const auto refused = [&](std::size_t count, const std::string& text) {
        try {
            pool.assign(list, count);
        } catch (const std::bad_alloc& e) {
            return e.what() == "Unable to allocate " + text + " in the approximate Cholesky factorisation";
        }
        return false;
    };
    const std::string size = std::to_string((sizeof(MultiEdge) << 22) >> 20) + ".00 MiB";
    if (!refused(std::size_t{1} << 22, size + " for a neighbour list of 4194304 edges")) _exit(3);
    // 100 edges take a block of 2 KiB, holding 102.
    if (!refused(100, "1.99 KiB for a neighbour list of 102 edges")) _exit(4);
    _exit(0);
}

// Long lists go from the heap to mappings of their own as they grow; every
// move keeps the records, and a mapping the system refuses is bad_alloc.
TEST(TanrelGraph, ListPoolKeepsRecordsFromHeapToMappedBlocks) {
    using Pool = tanrel::ListPool<MultiEdge>;
    const std::size_t mapped_from = Pool::kMapBytes / sizeof(MultiEdge) + 1;
    ASSERT_FALSE(Pool::is_mapped(Pool::kShort + 1));
    // From short through mid-sized lists (the pool's own heap, or the C
    // library's) to a mapping.
    for (const bool own_heap : {true, false}) {
        SCOPED_TRACE(own_heap ? "own heap" : "C library's heap");
        Pool pool(own_heap);
        tanrel::AdjList<MultiEdge> list;
        pool.assign(list, 3);
        for (std::uint32_t i = 0; i < 4 * mapped_from; ++i) {
            if (list.len == list.cap) pool.grow(list);
            list.ptr[list.len++] = MultiEdge{0.5 * i, i, i + 1, i + 2};
        }
        ASSERT_TRUE(Pool::is_mapped(list.cap));
        for (std::uint32_t i = 0; i < list.len; ++i) {
            ASSERT_EQ(list[i].edge_weight, 0.5 * i);
            ASSERT_EQ(list[i].neighbor, i);
            ASSERT_EQ(list[i].rev, i + 1);
            ASSERT_EQ(list[i].multiplicity, i + 2);
        }
        pool.release(list);
        EXPECT_EQ(list.ptr, nullptr);
        EXPECT_EQ(list.cap, 0u);
        // A mid-sized list assigned directly.
        pool.assign(list, Pool::kShort + 5);
        list.ptr[Pool::kShort + 4] = MultiEdge{3.0, 3, 3, 3};
        pool.release(list);
    }
    Pool pool(true);
    tanrel::AdjList<MultiEdge> list;

    // A fresh mapped block, released and taken again.
    pool.assign(list, mapped_from);
    list.ptr[mapped_from - 1] = MultiEdge{1.0, 1, 1, 1};
    pool.release(list);
    pool.assign(list, mapped_from);
    pool.release(list);

    // Past kMaxMapped live mappings long blocks come from the heap, and
    // both kinds keep their records and go back alike. Only some blocks are
    // written, so that the pages stay few.
    const std::size_t count = Pool::kMaxMapped - tanrel::mapped_lists.load() + 2;
    std::vector<tanrel::AdjList<MultiEdge>> lists(count);
    const auto written = [&](std::size_t v) { return v % 1024 == 0 || v + 3 >= count; };
    for (std::uint32_t v = 0; v < count; ++v) {
        pool.assign(lists[v], mapped_from);
        if (written(v)) lists[v].ptr[lists[v].len++] = MultiEdge{1.0, v, v, v};
    }
    EXPECT_EQ(tanrel::mapped_lists.load(), Pool::kMaxMapped);
    for (std::uint32_t v = count - 3; v < count; ++v) {
        pool.grow(lists[v]);
        lists[v].ptr[lists[v].cap - 1] = MultiEdge{2.0, v, v, v};
    }
    for (std::uint32_t v = 0; v < count; ++v) {
        if (written(v)) {
            ASSERT_EQ(lists[v].len, 1u);
            ASSERT_EQ(lists[v][0].neighbor, v);
        }
        pool.release(lists[v]);
    }
    EXPECT_EQ(tanrel::mapped_lists.load(), 0u);

    // With no address space left for the mapping the pool throws.
    EXPECT_EXIT(map_without_address_space(), ::testing::ExitedWithCode(0), "");
}

TEST(TanrelGraph, EliminateRejectsAVertexOutsideTheGraph) {
    tanrel::AdjListGraph<Edge> g;
    g.adjacency.resize(2);
    g.eliminated = tanrel::BitVec(2);
    EXPECT_THROW(g.eliminate_vertex(2), support::InternalError);
}

}  // namespace
