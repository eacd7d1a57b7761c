// The byte codec of a built preconditioner: the format's own examples, round
// trips of preconditioners built by the Solver, forged streams that break
// each invariant, and truncation.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vexal/operator/preconditioner_variants.hpp"
#include "vexal_py/pickle.hpp"
#include "vexal_py/pickle_fixtures.hpp"
#include "plain_vector.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;
using vexal::FePreconditioner;
using vexal::py::decode_preconditioner;
using vexal::py::encode_preconditioner;
namespace text = vexal::py::pickle_text;

// Folds both outcomes into one string, "<loaded>" on success or the decoder's message on failure,
// so a table of cases can compare a single value whether a stream should load or be refused.
std::string decode_error(const Bytes& bytes) {
    auto p = decode_preconditioner(bytes);
    return p ? std::string("<loaded>") : p.error().message;
}

// A failed encode is reported through a non-fatal EXPECT and yields an empty byte vector, so later
// comparisons in the same test fail on the value instead of dereferencing an empty result.
Bytes encode(const FePreconditioner& p) {
    auto bytes = encode_preconditioner(p);
    EXPECT_TRUE(bytes.has_value());
    return bytes ? *bytes : Bytes{};
}

// Gives a deterministic, non-constant input of any length, so the original and the loaded
// preconditioner are applied to the same vector; for example x[0] = sin(0.1) ≈ 0.0998 and x[1] =
// sin(0.47) ≈ 0.453.
std::vector<double> ramp(std::size_t n) {
    std::vector<double> x(n);
    for (std::size_t i = 0; i < n; ++i) x[i] = std::sin(0.37 * static_cast<double>(i) + 0.1);
    return x;
}

// ---------------------------------------------------------------------------
// The format's byte examples

using pickle_fixture::kExample74;

// Takes its own copy of the stream and changes one byte; at() throws std::out_of_range past the
// end, and a position of 0 wraps to the largest size_t and throws as well.
Bytes with_byte(Bytes b, std::size_t position, std::uint8_t value) {  // position counts from 1
    b.at(position - 1) = value;
    return b;
}

// The first operand is taken by value so nested calls can build a stream from literal pieces
// without naming temporaries.
Bytes concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Checks each decoded field of the fixture, that writing it back gives the same 74 bytes, and that
// the decoded preconditioner can be applied.
TEST(PickleFormat, Example74Loads) {
    ASSERT_EQ(kExample74.size(), 74u);
    auto p = decode_preconditioner(kExample74);
    ASSERT_TRUE(p.has_value()) << p.error().message;
    const auto* a = p->as_additive();
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->executor.n_dofs(), 2u);
    EXPECT_EQ(a->executor.scratch_max(), 3u);
    EXPECT_EQ(a->n_subdomains, 1u);
    EXPECT_EQ(a->total_scatter_dofs, 2u);
    EXPECT_EQ(a->reduction, vexal::ReductionStrategy::Auto);
    const vexal::FeEntry& e = p->entries().at(0);
    EXPECT_EQ(e.core().global_indices(), (std::vector<std::uint32_t>{0, 1}));
    EXPECT_EQ(e.core().partition_weights(), morvell::PartitionWeights(morvell::Uniform{2}));
    EXPECT_EQ(test_support::plain(e.solver().cross_tab()->block.data), std::vector<double>{2.0});
    EXPECT_EQ(e.solver().inv_diag(), std::vector<double>{0.5});
    EXPECT_TRUE(e.solver().eliminate_first());
    EXPECT_EQ(e.solver().n_reduced(), 1u);
    // Equal bytes after a decode and encode show that the writer reproduces this stream exactly,
    // not just an equivalent one.
    EXPECT_EQ(encode(*p), kExample74);
    // The local solve of (1, 0): flipped and centred (0.5, -0.5), the q part
    // scaled to 0.25, the one kept level anchored at 0, centred (0.125,
    // -0.125) and flipped back.
    std::vector<double> y(2);
    ASSERT_TRUE(p->try_apply(std::vector<double>{1.0, 0.0}, y).has_value());
    // Exact equality holds because every intermediate value in the traced solve is a power of two,
    // which doubles represent exactly.
    EXPECT_EQ(y, (std::vector<double>{0.125, 0.125}));
}

// An empty error means the stream must load; decode_error's "<loaded>" is substituted when the
// case is compared.
struct ExampleCase {
    const char* name;
    Bytes bytes;
    std::string error;  // empty: loads
};

// Each stream is either refused with a specific message or must load, with no application check.
TEST(PickleFormat, ExampleStreams) {
    // Traced through Parts::bytes below: tag 1, entry count 0, indptr {0} as 01 00, empty indices
    // 00, empty data 00, dim 00, n_dofs 00, and finally the symmetric flag as the ninth byte,
    // which the "symmetric" and "bool 2" cases overwrite.
    const Bytes multiplicative9 = {0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    const std::string generic(text::kDecodeFailed);
    const ExampleCase cases[] = {
        {"empty", {}, std::string(text::kEndOfBuffer)},
        {"tag only", {0x00}, std::string(text::kEndOfBuffer)},
        {"tag 2", {0x02}, generic},
        {"additive without entries", {0x00, 0x00, 0x03, 0x00}, ""},
        {"overlong varints", {0x00, 0x80, 0x00, 0x83, 0x00, 0x00}, ""},
        {"trailing bytes", {0x00, 0x00, 0x03, 0x00, 0xFF, 0xFF}, ""},
        {"multiplicative without entries", multiplicative9, ""},
        {"symmetric", with_byte(multiplicative9, 9, 0x01), ""},
        {"bool 2", with_byte(multiplicative9, 9, 0x02), std::string(text::kInvalidBool)},
        {"example 74", kExample74, ""},
        {"weight count 3", with_byte(kExample74, 7, 0x03), generic},
        {"n_local 3", with_byte(kExample74, 71, 0x03), generic},
        {"eliminate_first 2", with_byte(kExample74, 70, 0x02), std::string(text::kInvalidBool)},
        {"weights tag 2", with_byte(kExample74, 6, 0x02), generic},
        {"factor tag 2", with_byte(kExample74, 67, 0x02), generic},
        // A 5-byte tag may end in 0F (a tag of 0xF0000000, refused) ...
        {"largest 5-byte tag", {0x80, 0x80, 0x80, 0x80, 0x0F}, generic},
        // ... but not in 10 or above, nor continue.
        {"5-byte tag ending in 10", {0x80, 0x80, 0x80, 0x80, 0x10}, std::string(text::kVarintOverflow)},
        {"10-byte count ending in 01", concat(concat({0x00}, Bytes(9, 0xFF)), {0x01}),
         std::string(text::kEndOfBuffer)},
        {"10-byte count ending in 02", concat(concat({0x00}, Bytes(9, 0xFF)), {0x02}), std::string(text::kVarintOverflow)},
        {"11-byte count", concat(concat({0x00}, Bytes(9, 0x80)), {0x80, 0x00}), std::string(text::kVarintOverflow)},
        {"overlong 10-byte zero count", concat(concat({0x00}, Bytes(9, 0x80)), {0x00, 0x03, 0x00}), ""},
        {"index u32 ending in 10", concat({0x00, 0x01, 0x01}, {0xFF, 0xFF, 0xFF, 0xFF, 0x10}),
         std::string(text::kVarintOverflow)},
    };
    // The expected text comes first so a failure prints the case's own message beside the
    // decoder's, tagged with the case name.
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.empty() ? std::string("<loaded>") : c.error, decode_error(c.bytes)) << c.name;
    }
}

// The first three streams are tag 0, an entry count of 0, n_dofs 3 and scratch_max 0. The overlong
// form spells 0 as 80 00 and 3 as 83 00, and the trailing form adds two bytes the reader ignores.
TEST(PickleFormat, ExampleFields) {
    // 00 00 03 00 and its overlong and trailing forms load alike and write
    // back in shortest form.
    for (const Bytes& b : {Bytes{0x00, 0x00, 0x03, 0x00}, Bytes{0x00, 0x80, 0x00, 0x83, 0x00, 0x00},
                           Bytes{0x00, 0x00, 0x03, 0x00, 0xFF, 0xFF}}) {
        auto p = decode_preconditioner(b);
        ASSERT_TRUE(p.has_value());
        ASSERT_TRUE(p->is_additive());
        EXPECT_EQ(p->n_dofs(), 3u);
        EXPECT_EQ(p->n_subdomains(), 0u);
        EXPECT_EQ(p->as_additive()->executor.scratch_max(), 0u);
        EXPECT_EQ(encode(*p), (Bytes{0x00, 0x00, 0x03, 0x00}));
    }
    // The same nine-byte empty multiplicative stream as multiplicative9, with the last byte, the
    // symmetric flag, taken as false and then true.
    for (std::uint8_t last : {0x00, 0x01}) {
        const Bytes b = {0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, last};
        auto p = decode_preconditioner(b);
        ASSERT_TRUE(p.has_value());
        const auto* m = p->as_multiplicative();
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(m->n_dofs(), 0u);
        EXPECT_EQ(m->symmetric(), last == 1);
        // An empty matrix still holds one indptr value, 0, for zero rows, so indptr is never empty
        // on a loaded matrix.
        m->with_updater([](const vexal::GramianResidualUpdater& u) {
            EXPECT_EQ(test_support::plain(u.matrix()->indptr()), std::vector<std::uint32_t>{0});
            EXPECT_EQ(u.matrix()->dim(), 0u);
        });
        EXPECT_EQ(encode(*p), b);
    }
}

// The writer must use the fewest bytes. The varint splits a value into 7-bit groups, lowest first,
// with the top bit set on every byte but the last: 200 is 0x48 plus 1 * 128, so it is written C8
// 01. The largest 64-bit value takes nine full groups (FF) and a tenth byte holding its top bit
// (01).
TEST(PickleFormat, WriterVarintsShortest) {
    // n_dofs of an additive preconditioner without entries: 200, the largest
    // u32 and the largest 64-bit value.
    const struct {
        std::size_t n_dofs;
        Bytes varint;
    } cases[] = {
        {0, {0x00}},
        {127, {0x7F}},
        {200, {0xC8, 0x01}},
        {4294967295u, {0xFF, 0xFF, 0xFF, 0xFF, 0x0F}},
        {std::numeric_limits<std::size_t>::max(), concat(Bytes(9, 0xFF), {0x01})},
    };
    for (const auto& c : cases) {
        // Built directly rather than by a Solver, so n_dofs can reach values no real problem has;
        // the empty entry vector makes the stream just tag, count, n_dofs and the trailing field.
        const auto p = FePreconditioner::additive(std::make_shared<const std::vector<vexal::FeEntry>>(), c.n_dofs, 0,
                                                  vexal::ReductionStrategy::Auto);
        // Tag 0, entry count 0, n_dofs, then a single 00 in the position where Parts::bytes writes
        // scratch_max for an additive stream.
        const Bytes expected = concat(concat({0x00, 0x00}, c.varint), {0x00});
        EXPECT_EQ(encode(p), expected) << c.n_dofs;
        auto back = decode_preconditioner(expected);
        ASSERT_TRUE(back.has_value());
        EXPECT_EQ(back->n_dofs(), c.n_dofs);
    }
}

// ---------------------------------------------------------------------------
// Round trips of preconditioners built by the Solver

class PickleRoundTrip : public ::testing::TestWithParam<pickle_fixture::Design> {};

// For each design, one encode/decode round trip must preserve the bytes, the kind, the sizes and
// the work totals, and must apply to the same result.
TEST_P(PickleRoundTrip, SameBytesSameApplication) {
    const auto& d = GetParam();
    const FePreconditioner original = pickle_fixture::build(d);
    const Bytes bytes = encode(original);
    auto loaded = decode_preconditioner(bytes);
    ASSERT_TRUE(loaded.has_value()) << loaded.error().message;

    // Encoding the loaded copy must reproduce the original bytes exactly, so a second round trip
    // is lossless.
    EXPECT_EQ(encode(*loaded), bytes);
    EXPECT_EQ(loaded->is_additive(), original.is_additive());
    EXPECT_EQ(loaded->n_dofs(), original.n_dofs());
    EXPECT_EQ(loaded->n_subdomains(), original.n_subdomains());
    EXPECT_EQ(loaded->subdomain_inner_parallel_work(), original.subdomain_inner_parallel_work());
    if (original.is_additive()) {
        const auto* a = original.as_additive();
        const auto* b = loaded->as_additive();
        EXPECT_EQ(b->total_scatter_dofs, a->total_scatter_dofs);
        EXPECT_EQ(b->total_inner_parallel_work, a->total_inner_parallel_work);
        EXPECT_EQ(b->max_inner_parallel_work, a->max_inner_parallel_work);
        // The loaded executor gets a buffer pool of its own; it does not share the original's.
        EXPECT_NE(b->executor.buffer_pool(), a->executor.buffer_pool());
    } else {
        // Every multiplicative design here is expected to load with symmetric false.
        EXPECT_EQ(loaded->as_multiplicative()->symmetric(), false);
    }
    // The CrossTab is written by value: the loaded entries hold their own.
    EXPECT_NE(loaded->entries().front().solver().cross_tab(), original.entries().front().solver().cross_tab());

    const std::size_t n = original.n_dofs();
    const auto x = ramp(n);
    std::vector<double> y0(n), y1(n);
    ASSERT_TRUE(original.try_apply(x, y0).has_value());
    ASSERT_TRUE(loaded->try_apply(x, y1).has_value());
    // The tolerance scales with the result's norm, so it stays relative however large the outputs
    // of a design are.
    if (original.is_additive()) {
        // The additive sum's grouping depends on the threads.
        const double scale = solver_fixture::norm2(y0);
        for (std::size_t i = 0; i < n; ++i) EXPECT_NEAR(y1[i], y0[i], 1e-12 * scale) << i;
    } else {
        // The multiplicative sweep does not depend on threading, so the loaded copy must match bit
        // for bit.
        EXPECT_EQ(y1, y0);  // bit for bit
    }
}

// The design's name becomes the test suffix, so the names in designs() must be distinct and valid
// as gtest identifiers.
INSTANTIATE_TEST_SUITE_P(Designs, PickleRoundTrip, ::testing::ValuesIn(pickle_fixture::designs()),
                         [](const auto& info) { return std::string(info.param.name); });

// A Solver around the loaded preconditioner solves as one around the
// original: bit for bit with a multiplicative one, as the Solver that built
// it, multiplying with the loaded matrix itself (held once).
TEST(PickleRoundTrip, SolverWithLoadedPreconditioner) {
    // Two designs are picked from the list; the branch on d.multiplicative below decides which
    // comparison each one gets.
    for (const auto& d : {pickle_fixture::designs()[1], pickle_fixture::designs()[6]}) {
        const auto p = pickle_fixture::problem(d);
        const auto built = pickle_fixture::build_solver(d, p);
        auto loaded = decode_preconditioner(encode(*built.preconditioner()));
        ASSERT_TRUE(loaded.has_value());
        std::vector<vexal::SolveResult> results;
        // The built and the loaded preconditioner run through the same steps. Each Solver is given
        // its own clone, so the two runs share no preconditioner.
        const FePreconditioner* both[] = {&*built.preconditioner(), &*loaded};
        for (const FePreconditioner* pre : both) {
            auto store = vexal::ArrayStore::create(p.view(), p.weight_span());
            ASSERT_TRUE(store.has_value());
            auto solver = vexal::Solver<vexal::ArrayStore>::with_preconditioner(
                vexal::WeightedDesign<vexal::ArrayStore>(std::move(*store)), pickle_fixture::params(d), pre->clone().value());
            ASSERT_TRUE(solver.has_value());
            // With a multiplicative preconditioner the Solver must hand the updater its own
            // Gramian matrix, checked by pointer equality rather than by equal contents.
            if (const auto* m = solver->preconditioner()->as_multiplicative()) {
                ASSERT_TRUE(solver->gramian().has_value()) << d.name;
                ASSERT_TRUE(m->with_updater([&](const vexal::GramianResidualUpdater& u) {
                    EXPECT_EQ(u.matrix(), solver->gramian()->shared_matrix()) << d.name;
                }));
            }
            auto r = solver->solve(p.y);
            ASSERT_TRUE(r.has_value()) << r.error().message();
            results.push_back(std::move(*r));
        }
        // Both runs, with the built and with the loaded preconditioner, must match the building
        // Solver's own solve exactly in solution, iteration count and residual. Additive runs only
        // need a relative difference of at most 1e-10.
        if (d.multiplicative) {
            auto own = built.solve(p.y);
            ASSERT_TRUE(own.has_value());
            for (const auto& r : results) {
                EXPECT_EQ(r.x, own->x) << d.name;
                EXPECT_EQ(r.iterations, own->iterations) << d.name;
                EXPECT_EQ(r.residual, own->residual) << d.name;
            }
        } else
            EXPECT_LE(solver_fixture::rel_diff(results[1].x, results[0].x), 1e-10) << d.name;
    }
}

// Guards the round-trip suite: if a design change dropped a weight or factor variant, the byte
// round trips would silently stop covering it.
TEST(PickleRoundTrip, DesignsCoverEveryKindOfPart) {
    // Both weight kinds and both factor kinds occur in the streams above (a
    // ground vertex only in the hand-made streams below).
    bool uniform = false, weights = false, dense = false, approx = false;
    for (const auto& d : pickle_fixture::designs()) {
        const FePreconditioner p = pickle_fixture::build(d);
        for (const auto& e : p.entries()) {
            (std::holds_alternative<morvell::Uniform>(e.core().partition_weights()) ? uniform : weights) = true;
            const auto& f = e.solver().reduced_factor().value;
            (std::holds_alternative<vexal::ReducedFactor::Approx>(f) ? approx : dense) = true;
        }
    }
    EXPECT_TRUE(uniform && weights && dense && approx);
}

// An additive preconditioner built with ParallelReduction loads as Auto. The additive trailer
// written by Parts::bytes carries only n_dofs and scratch_max, so no reduction field is in the
// stream.
TEST(PickleRoundTrip, ReductionBecomesAuto) {
    const auto p = solver_fixture::random_problem(300, 3, 8, 2, true, false, 9);
    vexal::SolverParams params;
    params.method = vexal::KrylovMethod::cg();
    params.tol = 1e-8;
    params.maxiter = 100;
    auto solver = vexal::Solver<vexal::ArrayStore>::create(
        p.view(), p.weight_span(), params,
        vexal::PreconditionerConfig::additive(solver_fixture::default_local(),
                                              vexal::ReductionStrategy::ParallelReduction));
    ASSERT_TRUE(solver.has_value());
    ASSERT_EQ(solver->preconditioner()->as_additive()->reduction, vexal::ReductionStrategy::ParallelReduction);
    auto loaded = decode_preconditioner(encode(*solver->preconditioner()));
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(loaded->as_additive()->reduction, vexal::ReductionStrategy::Auto);
}

// Encoding a multiplicative preconditioner goes through its updater lock. A poisoned lock makes
// the encode fail with kEncodeFailed, and clearing the flag shows the lock was the only cause.
TEST(PickleWriter, PoisonedUpdaterLockFails) {
    const FePreconditioner m = pickle_fixture::build(pickle_fixture::designs()[4]);
    ASSERT_FALSE(m.is_additive());
    m.as_multiplicative()->updater_lock().set_poisoned(true);
    auto bytes = encode_preconditioner(m);
    ASSERT_FALSE(bytes.has_value());
    EXPECT_EQ(bytes.error().message, text::kEncodeFailed);
    m.as_multiplicative()->updater_lock().set_poisoned(false);
    EXPECT_TRUE(encode_preconditioner(m).has_value());
}

// Every strict prefix of a valid stream, including the empty one, must be refused with the
// end-of-buffer message and never load or report another error.
TEST(PickleReader, EveryTruncationFails) {
    for (const auto& d : {pickle_fixture::designs()[0], pickle_fixture::designs()[5]}) {
        const Bytes bytes = encode(pickle_fixture::build(d));
        for (std::size_t len = 0; len < bytes.size(); ++len) {
            const Bytes prefix(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(len));
            ASSERT_EQ(decode_error(prefix), text::kEndOfBuffer) << d.name << " cut at " << len;
        }
        EXPECT_TRUE(decode_preconditioner(bytes).has_value());
    }
}

// ---------------------------------------------------------------------------
// Forged streams
//
// The streams are written from a plain description by a writer of the
// format's own (varints, raw f64, one-byte bools), so that any field can be
// given any value; the valid description writes the bytes the library's
// writer gives for the same preconditioner.

struct ByteWriter {
    Bytes out;
    // Little-endian 7-bit groups with a continuation bit, always in shortest form. The do-while
    // makes 0 one byte 00. For example, 200 gives 0x48 | 0x80 = C8 and then 01.
    void varint(std::uint64_t v) {
        do {
            std::uint8_t b = v & 0x7F;
            v >>= 7;
            out.push_back(v ? (b | 0x80) : b);
        } while (v);
    }
    // The raw bit pattern in little-endian byte order, so NaN payloads, signed zeros and
    // subnormals reach the reader unchanged.
    void f64(double v) {
        const auto bits = std::bit_cast<std::uint64_t>(v);
        for (int k = 0; k < 8; ++k) out.push_back(static_cast<std::uint8_t>(bits >> (8 * k)));
    }
    // A varint count followed by each element as a varint. Nothing limits the elements to 32 bits,
    // and the template parameter lets it take the CsrBlock's own containers.
    template <class V = std::vector<std::uint32_t>>
    void u32s(const V& v) {
        varint(v.size());
        for (auto x : v) varint(x);
    }
    template <class V = std::vector<double>>
    void f64s(const V& v) {
        varint(v.size());
        for (auto x : v) f64(x);
    }
    // Block fields in stream order: indptr, indices, data, then nrows and ncols.
    void csr(const vexal::CsrBlock& b) {
        u32s(b.indptr);
        u32s(b.indices);
        f64s(b.data);
        varint(b.nrows);
        varint(b.ncols);
    }
};

// One entry as its stream fields. The defaults are a dense factor, eliminate_first set, and zero
// sizes.
struct EntryParts {
    std::vector<std::uint32_t> indices;
    morvell::PartitionWeights weights;
    vexal::CrossTab ct;
    std::vector<double> inv_diag;
    vexal::ReducedFactor factor{vexal::AnchoredDenseCholesky{}};
    bool eliminate_first = true;
    std::uint64_t n_local = 0;
    std::uint64_t n_reduced = 0;
};

// The whole stream. scratch_max is used only for the additive form, and indptr, indices, data, dim
// and symmetric only for the multiplicative form.
struct Parts {
    bool multiplicative = false;
    std::vector<EntryParts> entries;
    std::uint64_t n_dofs = 0;
    std::uint64_t scratch_max = 0;  // additive
    std::vector<std::uint32_t> indptr, indices;  // multiplicative matrix
    std::vector<double> data;
    std::uint64_t dim = 0;
    bool symmetric = false;

    // The order here must match the library's reader field for field; ValidPartsLoadAndWriteBack
    // checks that this writer and the library's give the same bytes.
    Bytes bytes() const {
        ByteWriter w;
        w.varint(multiplicative ? 1 : 0);
        w.varint(entries.size());
        for (const auto& e : entries) {
            w.u32s(e.indices);
            // Weights are tagged 0 for a uniform count and 1 for an explicit list of f64 values.
            if (const auto* u = std::get_if<morvell::Uniform>(&e.weights)) {
                w.varint(0);
                w.varint(u->count);
            } else {
                w.varint(1);
                w.f64s(std::get<morvell::Weights>(e.weights).values);
            }
            w.csr(e.ct.block);
            w.csr(e.ct.block_t);
            w.f64s(e.ct.diag_q);
            w.f64s(e.ct.diag_r);
            w.f64s(e.inv_diag);
            // The factor is tagged 0 for the approximate one (sizes and elimination sequence) and
            // 1 for the dense one (values and m).
            if (const auto* a = std::get_if<vexal::ReducedFactor::Approx>(&e.factor.value)) {
                w.varint(0);
                w.varint(a->n_total);
                w.varint(a->n);
                w.u32s(a->sequence.elim_order);
                w.u32s(a->sequence.col_ptr);
                w.u32s(a->sequence.row_idx);
                w.f64s(a->sequence.vals);
                w.f64s(a->sequence.inv_diag);
            } else {
                const auto& dense = std::get<vexal::ReducedFactor::Dense>(e.factor.value);
                w.varint(1);
                w.f64s(dense.factor);
                w.varint(dense.m);
            }
            // A bool is one raw byte rather than a varint; the reader refuses any byte other than
            // 0 or 1, as the "bool 2" cases show.
            w.out.push_back(e.eliminate_first ? 1 : 0);
            w.varint(e.n_local);
            w.varint(e.n_reduced);
        }
        // The trailer differs by kind: the multiplicative form ends with its matrix, n_dofs and
        // the symmetric byte, the additive form with n_dofs and scratch_max.
        if (multiplicative) {
            w.u32s(indptr);
            w.u32s(indices);
            w.f64s(data);
            w.varint(dim);
            w.varint(n_dofs);
            w.out.push_back(symmetric ? 1 : 0);
        } else {
            w.varint(n_dofs);
            w.varint(scratch_max);
        }
        return w.out;
    }
};

// Copies plain vectors into the CsrBlock's members through iterator ranges, whatever container
// type those members use.
vexal::CsrBlock csr(std::vector<std::uint32_t> indptr, std::vector<std::uint32_t> indices, std::vector<double> data,
                    std::size_t nrows, std::size_t ncols) {
    return vexal::CsrBlock{{indptr.begin(), indptr.end()}, {indices.begin(), indices.end()}, {data.begin(), data.end()},
                           nrows, ncols};
}

// Two entries over five DOFs. Entry 0: q levels at DOFs 0, 1 and one r level
// at DOF 2, partition weights, a dense factor with m = 1. Entry 1: a full
// 2 x 2 block over DOFs 1..4 with an approximate factor that has a ground
// vertex (n_total 3). The multiplicative form sweeps over a 5 x 5 matrix.
Parts valid_parts(bool multiplicative) {
    // Every size agrees. Entry 0: a 2 x 1 block, n_local 3 = 2 + 1, two inv_diag values, a dense
    // factor with m = 1 and (m - 1)^2 = 0 values, and n_reduced 1. Entry 1: n_local 4 and
    // n_reduced 3 = n_total. scratch_max 7 = max(3 + 1, 4 + 3). The matrix indptr has 6 values for
    // 5 rows and ends at 7, the length of both indices and data.
    Parts p;
    p.multiplicative = multiplicative;
    {
        EntryParts e;
        e.indices = {0, 1, 2};
        e.weights = morvell::Weights{{1.0, 0.75, 1.0}};
        e.ct.block = csr({0, 1, 2}, {0, 0}, {1.0, 2.0}, 2, 1);
        // The transpose of the 2 x 1 block with rows (0: 1.0) and (0: 2.0) is one row with columns
        // 0 and 1 holding 1.0 and 2.0.
        e.ct.block_t = csr({0, 2}, {0, 1}, {1.0, 2.0}, 1, 2);
        e.ct.diag_q = {1.0, 2.0};
        e.ct.diag_r = {3.0};
        e.inv_diag = {1.0, 0.5};
        e.factor = vexal::ReducedFactor{vexal::AnchoredDenseCholesky{{}, 1}};
        e.eliminate_first = true;
        e.n_local = 3;
        e.n_reduced = 1;
        p.entries.push_back(std::move(e));
    }
    {
        EntryParts e;
        e.indices = {1, 2, 3, 4};
        e.weights = morvell::Uniform{4};
        e.ct.block = csr({0, 2, 4}, {0, 1, 0, 1}, {1.0, 1.0, 1.0, 1.0}, 2, 2);
        // The all-ones 2 x 2 block is its own transpose.
        e.ct.block_t = e.ct.block;
        e.ct.diag_q = {2.0, 2.0};
        e.ct.diag_r = {2.0, 2.0};
        e.inv_diag = {0.5, 0.5};
        vexal::ReducedFactor::Approx a;
        a.n_total = 3;
        a.n = 2;
        a.sequence.elim_order = {0, 1};
        a.sequence.col_ptr = {0, 1, 2};
        a.sequence.row_idx = {1, 2};
        a.sequence.vals = {0.5, 1.0};
        a.sequence.inv_diag = {1.0, 1.0};
        e.factor = vexal::ReducedFactor{std::move(a)};
        e.eliminate_first = true;
        e.n_local = 4;
        e.n_reduced = 3;
        p.entries.push_back(std::move(e));
    }
    p.n_dofs = 5;
    p.scratch_max = 7;
    p.indptr = {0, 1, 3, 5, 6, 7};
    p.indices = {0, 1, 2, 1, 2, 3, 4};
    p.data = {1.0, 2.0, -1.0, -1.0, 2.0, 1.0, 1.0};
    p.dim = 5;
    return p;
}

// Both forms of the valid description load, write back to the same bytes and can be applied.
TEST(PickleForged, ValidPartsLoadAndWriteBack) {
    for (bool multiplicative : {false, true}) {
        const Bytes bytes = valid_parts(multiplicative).bytes();
        auto p = decode_preconditioner(bytes);
        ASSERT_TRUE(p.has_value()) << p.error().message;
        EXPECT_EQ(encode(*p), bytes);
        std::vector<double> y(5);
        EXPECT_TRUE(p->try_apply(ramp(5), y).has_value());
    }
}

// Floats are stored as bit patterns: a NaN with a payload, negative zero, infinity and the
// smallest subnormal all load and write back unchanged, and these weight values are accepted.
TEST(PickleForged, FloatsKeepTheirBits) {
    Parts p = valid_parts(false);
    const double nan_payload = std::bit_cast<double>(std::uint64_t{0x7FF8'0000'0000'0123});
    p.entries[0].ct.diag_q = {nan_payload, -0.0};
    p.entries[0].weights = morvell::Weights{{-0.0, std::numeric_limits<double>::infinity(), 5e-324}};
    const Bytes bytes = p.bytes();
    auto loaded = decode_preconditioner(bytes);
    ASSERT_TRUE(loaded.has_value()) << loaded.error().message;
    EXPECT_EQ(std::bit_cast<std::uint64_t>(loaded->entries()[0].solver().cross_tab()->diag_q[0]),
              std::uint64_t{0x7FF8'0000'0000'0123});
    EXPECT_TRUE(std::signbit(loaded->entries()[0].solver().cross_tab()->diag_q[1]));
    EXPECT_EQ(encode(*loaded), bytes);
}

// One mutation of the valid description and the exact message it must produce.
struct ForgedCase {
    const char* name;
    bool multiplicative;
    std::function<void(Parts&)> forge;
    std::string error;
};

// Each case starts from fresh valid parts and changes just enough that the intended check is the
// first one to fail.
TEST(PickleForged, EveryInvariantIsChecked) {
    const std::string generic(text::kDecodeFailed);
    auto e0 = [](Parts& p) -> EntryParts& { return p.entries[0]; };
    auto e1 = [](Parts& p) -> EntryParts& { return p.entries[1]; };
    auto approx = [](Parts& p) -> vexal::ReducedFactor::Approx& {
        return std::get<vexal::ReducedFactor::Approx>(p.entries[1].factor.value);
    };
    const ForgedCase cases[] = {
        // The format's own checks keep the generic text.
        {"weight count", false, [&](Parts& p) { e1(p).weights = morvell::Uniform{3}; }, generic},
        {"weights length", false, [&](Parts& p) { e0(p).weights = morvell::Weights{{1.0}}; }, generic},
        {"n_local against indices", false, [&](Parts& p) { e0(p).n_local = 4; }, generic},
        {"n_reduced overflows", false,
         [&](Parts& p) { e0(p).n_reduced = std::numeric_limits<std::uint64_t>::max() - 1; }, generic},
        // Global indices.
        {"global index = n_dofs", false, [&](Parts& p) { e1(p).indices[3] = 5; },
         "entry 1: global index 5 at local position 3 is not below n_dofs 5"},
        {"n_dofs below an index", false, [&](Parts& p) { p.n_dofs = 4; },
         "entry 1: global index 4 at local position 3 is not below n_dofs 4"},
        {"global index, multiplicative", true, [&](Parts& p) { e0(p).indices[0] = 7; },
         "entry 0: global index 7 at local position 0 is not below n_dofs 5"},
        // CSR structure of block and block_t.
        {"indptr length", false, [&](Parts& p) { e0(p).ct.block.indptr = {0, 2}; },
         "entry 0: block: indptr has 2 values for 2 rows"},
        {"indptr empty", false, [&](Parts& p) { e0(p).ct.block.indptr = {}; },
         "entry 0: block: indptr has 0 values for 2 rows"},
        {"indptr start", false, [&](Parts& p) { e0(p).ct.block.indptr = {1, 1, 2}; },
         "entry 0: block: indptr does not start at 0"},
        {"indptr decreases", false,
         [&](Parts& p) {
             // Four indptr values for three rows pass the length and start checks, so the drop
             // from 3 to 2 at row 1 is reported first.
             e1(p).ct.block.indptr = {0, 3, 2, 4};
             e1(p).ct.block.nrows = 3;
         },
         "entry 1: block: indptr decreases at row 1"},
        {"indptr end", false, [&](Parts& p) { e0(p).ct.block.indptr = {0, 1, 1}; },
         "entry 0: block: indptr ends at 1 but there are 2 column indices and 2 values"},
        {"data length", false, [&](Parts& p) { e0(p).ct.block.data = {1.0}; },
         "entry 0: block: indptr ends at 2 but there are 2 column indices and 1 values"},
        {"column index", false, [&](Parts& p) { e0(p).ct.block.indices[1] = 1; },
         "entry 0: block: column index 1 is not below 1"},
        {"block_t column index", false, [&](Parts& p) { e0(p).ct.block_t.indices[1] = 2; },
         "entry 0: block_t: column index 2 is not below 2"},
        // block_t against block.
        {"block_t shape", false,
         [&](Parts& p) { e0(p).ct.block_t = csr({0, 1, 2}, {0, 1}, {1.0, 2.0}, 2, 2); },
         "entry 0: block_t is 2 x 2 with 2 entries, block is 2 x 1 with 2"},
        {"block_t entries", false, [&](Parts& p) { e0(p).ct.block_t = csr({0, 1}, {0}, {1.0}, 1, 2); },
         "entry 0: block_t is 1 x 2 with 1 entries, block is 2 x 1 with 2"},
        {"block_t value", false, [&](Parts& p) { e0(p).ct.block_t.data[1] = 2.5; },
         "entry 0: block_t is not the transpose of block"},
        {"block_t rows swapped", false, [&](Parts& p) { e0(p).ct.block_t.indices = {1, 0}; },
         "entry 0: block_t is not the transpose of block"},
        {"block_t sign of zero", false,
         [&](Parts& p) {
             // Transposes are compared by bit pattern, so 0.0 against -0.0 counts as a difference.
             e0(p).ct.block.data[0] = 0.0;
             e0(p).ct.block_t.data[0] = -0.0;
         },
         "entry 0: block_t is not the transpose of block"},
        // Vector lengths.
        {"diag_q", false, [&](Parts& p) { e0(p).ct.diag_q = {1.0}; }, "entry 0: diag_q has 1 values for 2 rows"},
        {"diag_r", false, [&](Parts& p) { e1(p).ct.diag_r = {1.0, 2.0, 3.0}; },
         "entry 1: diag_r has 3 values for 2 columns"},
        {"inv_diag", false, [&](Parts& p) { e0(p).inv_diag = {1.0}; },
         "entry 0: inv_diag has 1 values for 2 eliminated levels"},
        // Sizes of the entry.
        {"n_local against the block", false,
         [&](Parts& p) {
             // The added index and weight keep the weight and index checks passing, so the first
             // failure is n_local against the block's 2 + 1.
             e0(p).indices.push_back(3);
             e0(p).weights = morvell::Weights{{1.0, 0.75, 1.0, 1.0}};
             e0(p).n_local = 4;
         },
         "entry 0: n_local 4 is not block rows + columns 3"},
        {"eliminate_first", false, [&](Parts& p) { e0(p).eliminate_first = false; },
         "entry 0: eliminate_first is false for a 2 x 1 block"},
        {"n_reduced", false, [&](Parts& p) { e0(p).n_reduced = 2; },
         "entry 0: n_reduced 2 differs from the factor's size 1"},
        // Reduced factors.
        {"dense m", false,
         [&](Parts& p) {
             // n_reduced is raised together with m, so the n_reduced check passes and the dense
             // factor's m is the check that fails.
             e0(p).factor = vexal::ReducedFactor{vexal::AnchoredDenseCholesky{{1.0}, 2}};
             e0(p).n_reduced = 2;
         },
         "entry 0: dense factor has m 2 for 1 kept levels"},
        {"dense factor length", false,
         [&](Parts& p) { e0(p).factor = vexal::ReducedFactor{vexal::AnchoredDenseCholesky{{1.0}, 1}}; },
         "entry 0: dense factor has 1 values for m 1, expected (m - 1)^2"},
        {"approx n", false, [&](Parts& p) { approx(p).n = 1; },
         "entry 1: approximate factor has n 1 for 2 kept levels"},
        {"approx n_total", false,
         [&](Parts& p) {
             // n_reduced follows n_total to 4, so the approximate factor's own n_total check is
             // the one that fails.
             approx(p).n_total = 4;
             e1(p).n_reduced = 4;
         },
         "entry 1: approximate factor has n_total 4 for n 2"},
        {"sequence vertex", false, [&](Parts& p) { approx(p).sequence.row_idx[1] = 3; },
         "entry 1: elimination sequence is inconsistent or refers to a vertex not below n_total 3"},
        {"sequence col_ptr", false, [&](Parts& p) { approx(p).sequence.col_ptr = {0, 2}; },
         "entry 1: elimination sequence is inconsistent or refers to a vertex not below n_total 3"},
        {"sequence vals", false, [&](Parts& p) { approx(p).sequence.vals.pop_back(); },
         "entry 1: elimination sequence is inconsistent or refers to a vertex not below n_total 3"},
        // scratch_max: neither less nor more than the entries need.
        {"scratch_max small", false, [&](Parts& p) { p.scratch_max = 6; },
         "scratch_max 6 is not the largest n_local + n_reduced 7"},
        {"scratch_max huge", false, [&](Parts& p) { p.scratch_max = std::uint64_t{1} << 62; },
         "scratch_max 4611686018427387904 is not the largest n_local + n_reduced 7"},
        // The multiplicative matrix.
        {"dim against n_dofs", true, [&](Parts& p) { p.n_dofs = std::numeric_limits<std::uint64_t>::max(); },
         "matrix dimension 5 differs from n_dofs 18446744073709551615"},
        {"matrix indptr", true, [&](Parts& p) { p.indptr.pop_back(); }, "matrix: indptr has 5 values for 5 rows"},
        {"matrix column", true, [&](Parts& p) { p.indices[6] = 5; }, "matrix: column index 5 is not below 5"},
        {"matrix end", true, [&](Parts& p) { p.data.push_back(1.0); },
         "matrix: indptr ends at 7 but there are 7 column indices and 8 values"},
    };
    // A fresh copy per case keeps one forgery from leaking into the next.
    for (const auto& c : cases) {
        Parts p = valid_parts(c.multiplicative);
        c.forge(p);
        EXPECT_EQ(decode_error(p.bytes()), c.error) << c.name;
    }
}

// Huge counts followed by nothing must be refused as end-of-buffer instead of being allocated up
// front.
TEST(PickleForged, HugeCountsCostNoMemory) {
    // Counts of 2^63 elements followed by nothing: the read stops at the end
    // of the input (ASan would report an allocation of that size).
    ByteWriter w;
    w.varint(0);
    w.varint(std::uint64_t{1} << 63);  // entries
    EXPECT_EQ(decode_error(w.out), text::kEndOfBuffer);
    // field 0 gives indptr the huge count; field 1 writes indptr {0} and gives indices the huge
    // count; field 2 also writes empty indices and gives data the huge count.
    for (int field = 0; field < 3; ++field) {
        ByteWriter m;
        m.varint(1);
        m.varint(0);  // no entries
        if (field > 0) m.u32s({0});
        if (field > 1) m.u32s({});
        m.varint(std::uint64_t{1} << 62);  // indptr, indices or data
        // One byte follows the count, so the input does not end right at it, and the reader must
        // still stop with end-of-buffer.
        m.out.push_back(0x00);
        EXPECT_EQ(decode_error(m.out), text::kEndOfBuffer) << field;
    }
}

}  // namespace
