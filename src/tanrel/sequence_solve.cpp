// The elimination sequence's solve: a forward sweep with the diagonal scaling,
// then a backward sweep.
//
// Each column of either sweep is one chain of dependent floating-point
// operations (a running product forward, a multiply-add backward), so a
// column at a time runs at the latency of those operations. The sweeps can
// instead follow a schedule (SweepSchedule) that starts each column at a
// round of its own, up to four columns in flight in lockstep rounds: each
// column still does exactly its own arithmetic in its own order, and starts
// only once every value it depends on is final, while the chains of the
// columns in flight overlap.
//
// Timing of one sweep with a schedule: at round R first the columns whose
// last step was in round R - 1 finish, then the columns due at R start, then
// every column in flight does one step. A column with k entries takes k - 1
// steps (none when k <= 1: it starts and finishes at its start).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "support/internal_error.hpp"
#include "tanrel/decomposition.hpp"

namespace tanrel {

namespace {

// Columns in flight at once at most (their running values must stay in
// registers).
constexpr std::size_t kMaxChains = 4;
constexpr std::uint32_t kNever = std::numeric_limits<std::uint32_t>::max();

// A large factor's columns stream from memory, several at once with a
// schedule; the hardware fetches such streams too late. Entries fetched ahead.
constexpr std::ptrdiff_t kFetchAhead = 64;

// Asks for the cache line `entries` entries past p (before it when negative);
// the address is only a hint, never read.
template <class T>
void fetch_ahead(const T* p, std::ptrdiff_t entries) {
    const std::uintptr_t address =
        reinterpret_cast<std::uintptr_t>(p) + static_cast<std::uintptr_t>(entries * static_cast<std::ptrdiff_t>(sizeof(T)));
    __builtin_prefetch(reinterpret_cast<const void*>(address));
}

// A column in flight: its running value (y forward, t backward) and its next
// entry. Forward, entry p is next and `stop` is the last entry, whose add the
// finish does; backward, entry p - 1 is next and `stop` is the first entry.
struct Chain {
    const std::uint32_t* rows;
    const double* f;
    std::size_t p;
    std::size_t stop;
    std::uint32_t v;
    double e;  // forward: the column's reciprocal pivot
    double value;
};

// `steps` steps of G chains at once, step(value, p, rows, f) each. The
// running values live in locals so that they stay in registers: the G
// dependency chains then overlap.
template <std::size_t G, class Step>
void run_chains(Chain* chains, std::size_t steps, Step step) {
    double value[G];
    std::size_t p[G];
    const std::uint32_t* rows[G];
    const double* f[G];
    for (std::size_t c = 0; c < G; ++c) {
        value[c] = chains[c].value;
        p[c] = chains[c].p;
        rows[c] = chains[c].rows;
        f[c] = chains[c].f;
    }
    for (std::size_t s = 0; s < steps; ++s) {
#pragma GCC unroll 4
        for (std::size_t c = 0; c < G; ++c) step(value[c], p[c], rows[c], f[c]);
    }
    for (std::size_t c = 0; c < G; ++c) {
        chains[c].value = value[c];
        chains[c].p = p[c];
    }
}

// The end of a forward column: its last entry adds y, and x[v] = y scaled by
// the reciprocal pivot unless that is 0.
void finish_forward(double* xs, const Chain& c) {
    xs[c.rows[c.stop]] = xs[c.rows[c.stop]] + c.value;
    xs[c.v] = c.e == 0.0 ? c.value : c.e * c.value;
}

// ---- the sweep loop common to both ----

// Runs one sweep over the columns in `order` (a callable giving the j-th
// column to start) following the `start` rounds. `begin_column(j, chains,
// n)` starts column j: it does the whole column when it has no step, else
// appends its chain; `steps_left(chain)`, `step` (one step of one chain, see
// run_chains) and `finish(chain)` drive the chains in flight.
template <class Order, class Begin, class StepsLeft, class Step, class Finish>
void run_sweep(std::size_t s, std::span<const std::uint32_t> start, const std::uint32_t* col_ptr, Order order,
               Begin begin_column, StepsLeft steps_left, Step step, Finish finish) {
    Chain chains[kMaxChains];
    std::size_t n = 0;
    std::size_t next = 0;  // columns order(0 .. next-1) have started
    std::uint64_t round = 0;
    for (;;) {
        // Start the columns due, in order. Only a column with steps needs
        // room, and the schedule made sure there is.
        while (next < s) {
            const std::size_t j = order(next);
            if (start[j] > round) break;
            SUPPORT_CHECK(start[j] == round && (col_ptr[j + 1] - col_ptr[j] < 2 || n < kMaxChains),
                          "solve_in_place: a column would start late");
            ++next;
            begin_column(j, chains, n);
        }
        if (n == 0) {
            if (next == s) break;
            round = start[order(next)];  // nothing in flight: on to the next start
            continue;
        }
        // Run until a column finishes or the next one is due.
        std::size_t steps = steps_left(chains[0]);
        for (std::size_t c = 1; c < n; ++c) steps = std::min(steps, steps_left(chains[c]));
        if (next < s) steps = std::min<std::uint64_t>(steps, start[order(next)] - round);
        switch (n) {
            case 1: run_chains<1>(chains, steps, step); break;
            case 2: run_chains<2>(chains, steps, step); break;
            case 3: run_chains<3>(chains, steps, step); break;
            default: run_chains<4>(chains, steps, step); break;
        }
        round += steps;
        for (std::size_t c = 0; c < n;) {
            if (steps_left(chains[c]) == 0) {
                finish(chains[c]);
                chains[c] = chains[--n];
            } else {
                ++c;
            }
        }
    }
}

// ---- schedules ----

// The columns in flight while a schedule is made: the round each finishes.
class Flights {
public:
    // Forgets the columns finished by `round`; returns the earliest round
    // from `round` on at which one more column fits.
    std::uint64_t room_from(std::uint64_t round) {
        for (;;) {
            std::size_t kept = 0;
            for (std::size_t c = 0; c < n_; ++c)
                if (end_[c] > round) end_[kept++] = end_[c];
            n_ = kept;
            if (n_ < kMaxChains) return round;
            round = *std::min_element(end_, end_ + n_);
        }
    }
    // A column in flight until `end` (room_from made room for it).
    void add(std::uint64_t end) { end_[n_++] = end; }

private:
    std::uint64_t end_[kMaxChains] = {};
    std::size_t n_ = 0;
};

// Backward: a column with k entries starting at round S reads its last row
// and its own value at S, the row of entry p in round S + (k - 2 - p), and
// stores its value at the finish of round S + k - 1 (at S without steps).
// It starts once every row it reads is final, no earlier than the column
// before it, and with room when it has steps.
std::vector<std::uint32_t> backward_start_rounds(const EliminationSequence& q, std::size_t n_total) {
    const std::size_t s = q.column_count();
    const std::uint32_t* rows = q.row_idx.data();
    std::vector<std::uint64_t> final_at(n_total, 0);  // round from which a vertex's value is final
    std::vector<std::uint32_t> start(s, 0);
    Flights flights;
    std::uint64_t earliest = 0;
    for (std::size_t j = s; j-- > 0;) {
        const std::size_t begin = q.col_ptr[j];
        const std::size_t end = q.col_ptr[j + 1];
        if (begin == end) {
            start[j] = static_cast<std::uint32_t>(earliest);
            continue;
        }
        const std::uint64_t steps = end - 1 - begin;
        std::uint64_t at = std::max(earliest, final_at[rows[end - 1]]);
        for (std::size_t p = begin; p + 1 < end; ++p) {
            const std::uint64_t offset = end - 2 - p;
            if (final_at[rows[p]] > at + offset) at = final_at[rows[p]] - offset;
        }
        if (steps > 0) at = flights.room_from(at);
        if (at + steps >= kNever) return {};
        start[j] = static_cast<std::uint32_t>(at);
        earliest = at;
        final_at[q.elim_order[j]] = at + steps;
        if (steps > 0) flights.add(at + steps);
    }
    return start;
}

// Forward: a column with k entries starting at round S reads its own value
// at S and adds into the row of entry p in round S + p, the last entry's at
// the finish of round S + k - 1 (at S without steps). A column starts once
// every add into its own value is done, and so that each of its adds into a
// row comes after every add of an earlier column into that row; it starts no
// earlier than the column before it, and with room when it has steps.
//
// Moments, in one number: the finishes of round R at 4R, the starts at
// 4R + 1 (in column order), the steps at 4R + 2. Keeping the latest add
// into each vertex is enough: an add of a column that has finished by round
// R came at 4R or before, earlier than anything a column starting at R does.
std::vector<std::uint32_t> forward_start_rounds(const EliminationSequence& q, std::size_t n_total) {
    const std::size_t s = q.column_count();
    const std::uint32_t* rows = q.row_idx.data();
    std::vector<std::uint64_t> last_add(n_total, 0);  // moment of the latest add into each vertex
    std::vector<std::uint32_t> start(s, 0);
    Flights flights;
    std::uint64_t earliest = 0;

    // When entry p of a column of k entries starting at round 0 adds: 4R
    // later for a start at round R.
    auto offset = [](std::uint64_t k, std::uint64_t p) -> std::uint64_t {
        if (k == 1) return 1;
        return p + 1 < k ? 4 * p + 2 : 4 * (k - 1);
    };
    // The earliest round R >= at for which 4R + off comes after `moment`.
    auto after = [](std::uint64_t at, std::uint64_t off, std::uint64_t moment) -> std::uint64_t {
        return 4 * at + off > moment ? at : (moment - off) / 4 + 1;
    };

    for (std::size_t j = 0; j < s; ++j) {
        const std::size_t begin = q.col_ptr[j];
        const std::uint64_t k = q.col_ptr[j + 1] - begin;
        std::uint64_t at = after(earliest, 1, last_add[q.elim_order[j]]);
        for (std::uint64_t p = 0; p < k; ++p) at = after(at, offset(k, p), last_add[rows[begin + p]]);
        if (k >= 2) at = flights.room_from(at);
        if (at + k >= kNever) return {};
        start[j] = static_cast<std::uint32_t>(at);
        earliest = at;
        for (std::uint64_t p = 0; p < k; ++p) {
            std::uint64_t& moment = last_add[rows[begin + p]];
            moment = std::max(moment, 4 * at + offset(k, p));
        }
        if (k >= 2) flights.add(at + k - 1);
    }
    return start;
}

// Whether every column lists only vertices eliminated after it (or never)
// and no vertex is eliminated twice: the dependencies the schedules follow.
bool follows_elimination_order(const EliminationSequence& q, std::size_t n_total) {
    const std::size_t s = q.column_count();
    std::vector<std::uint32_t> eliminated_at(n_total, kNever);
    for (std::size_t j = 0; j < s; ++j) {
        if (eliminated_at[q.elim_order[j]] != kNever) return false;
        eliminated_at[q.elim_order[j]] = static_cast<std::uint32_t>(j);
    }
    for (std::size_t j = 0; j < s; ++j)
        for (std::size_t p = q.col_ptr[j]; p < q.col_ptr[j + 1]; ++p)
            if (eliminated_at[q.row_idx[p]] != kNever && eliminated_at[q.row_idx[p]] <= j) return false;
    return true;
}

}  // namespace

void EliminationSequence::solve_in_place(std::span<double> x) const { solve_in_place(x, SweepSchedule{}); }

void EliminationSequence::solve_in_place(std::span<double> x, const SweepSchedule& schedule) const {
    const std::size_t s = elim_order.size();
    SUPPORT_CHECK(col_ptr.size() == s + 1 && inv_diag.size() == s && row_idx.size() == vals.size() &&
                      col_ptr[s] == row_idx.size(),
                  "solve_in_place: inconsistent elimination sequence");
    SUPPORT_CHECK((schedule.forward.empty() || schedule.forward.size() == s) &&
                      (schedule.backward.empty() || schedule.backward.size() == s),
                  "solve_in_place: schedule of another sequence");
    if (s == 0) return;
    double* xs = x.data();
    const std::uint32_t* rows = row_idx.data();
    const double* f = vals.data();
    const std::uint32_t* cp = col_ptr.data();

    // Forward sweep with the diagonal scaling, columns in order: per column
    // y = x[v]; for every entry but the last x[row] = x[row] + y * f, then
    // y = y * (1 - f); the last entry adds y; x[v] = y scaled by the
    // reciprocal pivot unless that is 0. An empty column only scales x[v]
    // (unless its reciprocal is 0).
    if (schedule.forward.empty()) {
        for (std::size_t j = 0; j < s; ++j) {
            const std::uint32_t v = elim_order[j];
            const std::size_t begin = cp[j], end = cp[j + 1];
            const double e = inv_diag[j];
            if (begin == end) {
                if (e != 0.0) xs[v] = e * xs[v];
                continue;
            }
            double y = xs[v];
            for (std::size_t p = begin; p + 1 < end; ++p) {
                xs[rows[p]] = xs[rows[p]] + y * f[p];
                y = y * (1.0 - f[p]);
            }
            xs[rows[end - 1]] = xs[rows[end - 1]] + y;
            xs[v] = e == 0.0 ? y : e * y;
        }
    } else {
        run_sweep(
            s, schedule.forward, cp, [](std::size_t i) { return i; },
            [&](std::size_t j, Chain* chains, std::size_t& n) {
                const std::uint32_t v = elim_order[j];
                const std::size_t begin = cp[j], end = cp[j + 1];
                const double e = inv_diag[j];
                if (begin == end) {
                    if (e != 0.0) xs[v] = e * xs[v];
                    return;
                }
                const Chain chain{rows, f, begin, end - 1, v, e, xs[v]};
                if (end - begin == 1)
                    finish_forward(xs, chain);
                else
                    chains[n++] = chain;
            },
            [](const Chain& c) { return c.stop - c.p; },
            [xs](double& y, std::size_t& p, const std::uint32_t* r, const double* fv) {
                const std::size_t q = p++;
                fetch_ahead(fv + q, kFetchAhead);
                fetch_ahead(r + q, kFetchAhead);
                xs[r[q]] = xs[r[q]] + y * fv[q];
                y = y * (1.0 - fv[q]);
            },
            [xs](const Chain& c) { finish_forward(xs, c); });
    }

    // Backward sweep, columns and entries in reverse order, non-empty columns
    // only: t = x[v] + x[last row], then t = t * (1 - f) + f * x[row] from the
    // second-last entry down to the first; x[v] = t.
    if (schedule.backward.empty()) {
        for (std::size_t j = s; j-- > 0;) {
            const std::size_t begin = cp[j], end = cp[j + 1];
            if (begin == end) continue;
            const std::uint32_t v = elim_order[j];
            double t = xs[v] + xs[rows[end - 1]];
            for (std::size_t p = end - 1; p-- > begin;) t = t * (1.0 - f[p]) + f[p] * xs[rows[p]];
            xs[v] = t;
        }
    } else {
        run_sweep(
            s, schedule.backward, cp, [s](std::size_t i) { return s - 1 - i; },
            [&](std::size_t j, Chain* chains, std::size_t& n) {
                const std::size_t begin = cp[j], end = cp[j + 1];
                if (begin == end) return;
                const std::uint32_t v = elim_order[j];
                const double t = xs[v] + xs[rows[end - 1]];
                if (end - begin == 1)
                    xs[v] = t;
                else
                    chains[n++] = Chain{rows, f, end - 1, begin, v, 0.0, t};
            },
            [](const Chain& c) { return c.p - c.stop; },
            [xs](double& t, std::size_t& p, const std::uint32_t* r, const double* fv) {
                const std::size_t q = --p;
                fetch_ahead(fv + q, -kFetchAhead);
                fetch_ahead(r + q, -kFetchAhead);
                t = t * (1.0 - fv[q]) + fv[q] * xs[r[q]];
            },
            [xs](const Chain& c) { xs[c.v] = c.value; });
    }
}

SweepSchedule EliminationSequence::sweep_schedule(std::size_t n_total) const {
    if (!is_consistent(n_total) || !follows_elimination_order(*this, n_total)) return {};
    return SweepSchedule{forward_start_rounds(*this, n_total), backward_start_rounds(*this, n_total)};
}

}  // namespace tanrel
