#include "core/rows.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <string>
#include <vector>

#include "core/parallel.hpp"

namespace core = tessalume::core;

namespace {

constexpr std::size_t kCols = 5;
// Enough work per row that every run with more than one worker goes to the pool.
constexpr std::size_t kRowWork = std::size_t{1} << 20;

struct Grid {
    std::size_t rows;
    bool wrap;
    std::vector<double> u;

    Grid(std::size_t n, bool w) : rows(n), wrap(w), u(n * kCols) {
        for (std::size_t c = 0; c < u.size(); ++c) u[c] = 0.1 * static_cast<double>((c * 7919) % 23) - 1.0;
    }
    // Row j ± 1: wrapped, or the row itself beyond the ends.
    std::size_t below(std::size_t j) const { return j == 0 ? (wrap ? rows - 1 : 0) : j - 1; }
    std::size_t above(std::size_t j) const { return j + 1 == rows ? (wrap ? 0 : j) : j + 1; }
    const double* row(std::size_t j) const { return u.data() + j * kCols; }
};

// Pass 1 of row j from the old state of rows j - 1, j and j + 1. Every value moves, so a row that is
// never committed, or committed before its neighbours are done with it, shows in the result.
void first_pass(const Grid& g, std::size_t j, double* out) {
    const double *d = g.row(g.below(j)), *c = g.row(j), *up = g.row(g.above(j));
    for (std::size_t i = 0; i < kCols; ++i) {
        const double right = c[(i + 1) % kCols];
        out[i] = 0.5 * c[i] + 0.2 * d[i] - 0.3 * up[i] + 0.1 * right * c[i] + 1.0 + static_cast<double>(j);
    }
}

// The part of pass 1 that pass 2 reads across rows: from row j's own old state only, so that a block
// can compute it for the rows just outside it.
void local_pass(const Grid& g, std::size_t j, double* out) {
    const double* c = g.row(j);
    for (std::size_t i = 0; i < kCols; ++i) out[i] = 0.75 * c[i] * c[i] - 0.1 * static_cast<double>(j);
}

// Pass 2 of row j from the local part of pass 1 on rows j - 1 and j + 1, pass 1 of row j, and the old
// state of rows j - 1, j and j + 1.
void second_pass(const Grid& g, std::size_t j, const double* m_below, const double* a, const double* m_above,
                 double* out) {
    const double *d = g.row(g.below(j)), *c = g.row(j), *up = g.row(g.above(j));
    for (std::size_t i = 0; i < kCols; ++i) {
        out[i] = m_below[i] * (d[i] - c[i]) - 0.5 * m_above[i] * (up[i] - c[i]) + 0.25 * a[i] * c[i] + 0.5;
    }
}

std::vector<double> by_passes(Grid g, std::size_t passes) {
    std::vector<double> a(g.u.size()), m(g.u.size()), b(g.u.size());
    for (std::size_t j = 0; j < g.rows; ++j) {
        first_pass(g, j, a.data() + j * kCols);
        local_pass(g, j, m.data() + j * kCols);
    }
    if (passes == 1) return a;
    for (std::size_t j = 0; j < g.rows; ++j) {
        second_pass(g, j, m.data() + g.below(j) * kCols, a.data() + j * kCols, m.data() + g.above(j) * kCols,
                    b.data() + j * kCols);
    }
    return b;
}

// The same step in place through the pipeline: with one pass, the new values wait in the pipeline's
// row buffers; with two, pass 1 goes to full arrays, pass 2 to another, and the commit copies it back.
std::vector<double> by_pipeline(Grid g, std::size_t passes, std::size_t rows_per_block, core::RowPipeline& pipe) {
    const std::size_t n = g.rows;
    if (passes == 1) {
        pipe.shape({.rows = n, .row_work = kRowWork, .wrap = g.wrap, .passes = 1,
                    .rows_per_block = rows_per_block, .row_values = kCols});
        pipe.run([&](const core::RowView& r) { first_pass(g, r.row, r.values); },
                 [&](const core::RowView& r) {
                     for (std::size_t i = 0; i < kCols; ++i) g.u[r.row * kCols + i] = r.values[i];
                 });
        return g.u;
    }
    std::vector<double> a(g.u.size()), m(g.u.size()), b(g.u.size());
    pipe.shape({.rows = n, .row_work = kRowWork, .wrap = g.wrap, .passes = 2, .rows_per_block = rows_per_block,
                .scratch_values = 2 * kCols});
    pipe.run_blocks(
        // The local part of pass 1 on the rows just outside the block, which belong to its neighbours.
        [&](const core::RowView& r) {
            local_pass(g, g.below(r.first), r.scratch);
            local_pass(g, g.above(r.last - 1), r.scratch + kCols);
        },
        [&](const core::RowView& r) {
            first_pass(g, r.row, a.data() + r.row * kCols);
            local_pass(g, r.row, m.data() + r.row * kCols);
        },
        [&](const core::RowView& r) {
            const std::size_t j = r.row;
            const double* lo = j == r.first ? r.scratch : m.data() + g.below(j) * kCols;
            const double* hi = j + 1 == r.last ? r.scratch + kCols : m.data() + g.above(j) * kCols;
            second_pass(g, j, lo, a.data() + j * kCols, hi, b.data() + j * kCols);
        },
        [&](const core::RowView& r) {
            for (std::size_t i = 0; i < kCols; ++i) g.u[r.row * kCols + i] = b[r.row * kCols + i];
        });
    return g.u;
}

TEST(RowPipeline, EqualsThePassByPassStepForAnyBlocksRowsAndWorkers) {
    core::RowPipeline pipe;  // one pipeline for every case: reshaping it must leave nothing behind
    for (std::size_t workers : {1u, 3u, 8u}) {
        core::ScopedWorkerCount scoped(workers);
        for (bool wrap : {false, true}) {
            for (std::size_t passes : {1u, 2u}) {
                for (std::size_t rows : {1u, 2u, 3u, 5u, 7u, 16u, 37u, 50u}) {
                    for (std::size_t per_block : {2u, 3u, 4u, 16u}) {
                        const std::string what = "workers " + std::to_string(workers) + ", wrap " +
                                                 std::to_string(wrap) + ", passes " + std::to_string(passes) +
                                                 ", rows " + std::to_string(rows) + ", rows per block " +
                                                 std::to_string(per_block);
                        const Grid g(rows, wrap);
                        const auto expected = by_passes(g, passes);
                        // Twice: the second run reuses the boundary counters and buffers.
                        for (int again = 0; again < 2; ++again) {
                            EXPECT_EQ(by_pipeline(g, passes, per_block, pipe), expected) << what;
                        }
                    }
                }
            }
        }
    }
}

TEST(RowPipeline, SplitsRowsIntoBlocksOfAtLeastTheAskedRows) {
    core::RowPipeline pipe;
    pipe.shape({.rows = 37, .rows_per_block = 4});
    EXPECT_EQ(pipe.blocks(), 9u);
    for (std::size_t q = 0; q < pipe.blocks(); ++q) {
        const std::size_t size = pipe.first_row(q + 1) - pipe.first_row(q);
        EXPECT_GE(size, 4u);
        EXPECT_LT(size, 8u);
    }
    pipe.shape({.rows = 3, .rows_per_block = 16});
    EXPECT_EQ(pipe.blocks(), 1u);
}

TEST(RowPipeline, PassesEachRowOnceAndAnExceptionReachesTheCaller) {
    core::ScopedWorkerCount scoped(4);
    core::RowPipeline pipe;
    pipe.shape({.rows = 64, .row_work = kRowWork, .wrap = true, .passes = 1, .rows_per_block = 4});
    std::vector<std::atomic<int>> seen(64);
    pipe.run([&](const core::RowView& r) { seen[r.row].fetch_add(1); }, [](const core::RowView&) {});
    for (const auto& s : seen) EXPECT_EQ(s.load(), 1);
    EXPECT_THROW(pipe.run(
                     [&](const core::RowView& r) {
                         if (r.row == 33) throw std::runtime_error("row 33");
                     },
                     [](const core::RowView&) {}),
                 std::runtime_error);
}

TEST(RowPipeline, ForBlocksGivesEachBlockOfTheShapeOnce) {
    core::ScopedWorkerCount scoped(4);
    core::RowPipeline pipe;
    pipe.shape({.rows = 37, .row_work = kRowWork, .wrap = true, .passes = 1, .rows_per_block = 4});
    // Each block marks its rows with its first row; a block given twice or split shows as a wrong mark.
    std::vector<std::atomic<std::size_t>> first(37);
    std::vector<std::atomic<int>> calls(37);
    pipe.for_blocks([&](std::size_t j0, std::size_t j1) {
        calls[j0].fetch_add(1);
        for (std::size_t j = j0; j < j1; ++j) first[j].store(j0);
    });
    for (std::size_t q = 0; q < pipe.blocks(); ++q) {
        EXPECT_EQ(calls[pipe.first_row(q)].load(), 1) << "block " << q;
        for (std::size_t j = pipe.first_row(q); j < pipe.first_row(q + 1); ++j) EXPECT_EQ(first[j].load(), pipe.first_row(q));
    }
}

TEST(ForRows, RunsEveryRowOnceOnAnyNumberOfWorkers) {
    for (std::size_t workers : {1u, 4u}) {
        core::ScopedWorkerCount scoped(workers);
        std::vector<int> seen(1000, 0);
        core::for_rows(seen.size(), kRowWork, [&](std::size_t j) { seen[j] += 1; });
        EXPECT_EQ(seen, std::vector<int>(1000, 1));
    }
}

}  // namespace
