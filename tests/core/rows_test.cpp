#include "core/rows.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <latch>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/panic.hpp"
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

// Where the pipeline's step keeps what its passes compute until the commit.
enum class Held {
    RowValues,         // one pass, into the pipeline's row values
    Arrays,            // two passes, into full arrays, with scratch for the block's outer rows
    RowValuesScratch,  // two passes, into the row values, with scratch that the first pass also writes
};

// A pass's own temporary row, from thread_scratch as any row loop takes one: it may not share its
// memory with what the pipeline holds.
double* temporary_row() {
    double* t = core::thread_scratch(kCols);
    for (std::size_t i = 0; i < kCols; ++i) t[i] = -7.0;
    return t;
}

void copy_row(const double* from, double* to) {
    for (std::size_t i = 0; i < kCols; ++i) to[i] = from[i];
}

// The same step in place through the pipeline.
std::vector<double> by_pipeline(Grid g, Held held, std::size_t rows_per_block, core::RowPipeline& pipe) {
    const std::size_t n = g.rows;
    if (held == Held::RowValues) {
        pipe.shape({.rows = n, .row_work = kRowWork, .wrap = g.wrap, .passes = 1,
                    .rows_per_block = rows_per_block, .row_values = kCols});
        pipe.run(
            [&](const core::RowView& r) {
                double* t = temporary_row();
                first_pass(g, r.row, t);
                copy_row(t, r.values);
            },
            [&](const core::RowView& r) { copy_row(r.values, g.u.data() + r.row * kCols); });
        return g.u;
    }
    const bool in_rows = held == Held::RowValuesScratch;
    std::vector<double> a(g.u.size()), m(g.u.size()), b(g.u.size());
    pipe.shape({.rows = n, .row_work = kRowWork, .wrap = g.wrap, .passes = 2, .rows_per_block = rows_per_block,
                .row_values = in_rows ? kCols : 0, .scratch_values = 3 * kCols});
    pipe.run_blocks(
        // The local part of pass 1 on the rows just outside the block, which belong to its neighbours.
        [&](const core::RowView& r) {
            local_pass(g, g.below(r.first), r.scratch);
            local_pass(g, g.above(r.last - 1), r.scratch + kCols);
        },
        [&](const core::RowView& r) {
            double* t = temporary_row();
            first_pass(g, r.row, t);
            copy_row(t, in_rows ? r.values : a.data() + r.row * kCols);
            local_pass(g, r.row, r.scratch + 2 * kCols);
            copy_row(r.scratch + 2 * kCols, m.data() + r.row * kCols);
        },
        [&](const core::RowView& r) {
            const std::size_t j = r.row;
            const double* lo = j == r.first ? r.scratch : m.data() + g.below(j) * kCols;
            const double* hi = j + 1 == r.last ? r.scratch + kCols : m.data() + g.above(j) * kCols;
            double* t = temporary_row();
            second_pass(g, j, lo, in_rows ? r.values : a.data() + j * kCols, hi, t);
            copy_row(t, in_rows ? r.values : b.data() + j * kCols);
        },
        [&](const core::RowView& r) {
            copy_row(in_rows ? r.values : b.data() + r.row * kCols, g.u.data() + r.row * kCols);
        });
    return g.u;
}

TEST(RowPipeline, EqualsThePassByPassStepForAnyBlocksRowsAndWorkers) {
    core::RowPipeline pipe;  // one pipeline for every case: reshaping it must leave nothing behind
    for (std::size_t workers : {1u, 3u, 8u}) {
        core::ScopedWorkerCount scoped(workers);
        for (bool wrap : {false, true}) {
            for (Held held : {Held::RowValues, Held::Arrays, Held::RowValuesScratch}) {
                const std::size_t passes = held == Held::RowValues ? 1 : 2;
                for (std::size_t rows : {1u, 2u, 3u, 5u, 7u, 16u, 37u, 50u}) {
                    for (std::size_t per_block : {2u, 3u, 4u, 16u}) {
                        const std::string what = "workers " + std::to_string(workers) + ", wrap " +
                                                 std::to_string(wrap) + ", held " +
                                                 std::to_string(static_cast<int>(held)) + ", rows " +
                                                 std::to_string(rows) + ", rows per block " +
                                                 std::to_string(per_block);
                        const Grid g(rows, wrap);
                        const auto expected = by_passes(g, passes);
                        // Twice: the second run reuses the boundary counters and buffers.
                        for (int again = 0; again < 2; ++again) {
                            EXPECT_EQ(by_pipeline(g, held, per_block, pipe), expected) << what;
                        }
                    }
                }
            }
        }
    }
}

#ifndef NDEBUG
TEST(RowPipeline, DebugBuildsReportRowValuesOverwrittenBeforeTheirCommit) {
    // The pass of each row also writes the values of the row before it, which wait for their commit
    // in the same ring: the commit of that row finds other values than its pass left.
    core::RowPipeline pipe;
    pipe.shape({.rows = 8, .passes = 1, .rows_per_block = 16, .row_values = kCols});
    double* before = nullptr;
    auto pass = [&](const core::RowView& r) {
        for (std::size_t i = 0; i < kCols; ++i) r.values[i] = static_cast<double>(r.row);
        if (before != nullptr) before[0] = -1.0;
        before = r.values;
    };
    EXPECT_THROW(pipe.run(pass, [](const core::RowView&) {}), core::Panic);
    before = nullptr;
    EXPECT_NO_THROW(pipe.run([&](const core::RowView& r) { r.values[0] = 1.0; }, [](const core::RowView&) {}));
}
#endif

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

TEST(RowPipeline, BlocksReuseTheWorkspacesOfTheirThreads) {
    // Every block takes a workspace and gives it back: the threads' workspaces are made once and handed
    // out again to later blocks and runs, also after a run that ends in an exception. A workspace never
    // given back would make one per block.
    constexpr std::size_t kWorkers = 4;
    core::ScopedWorkerCount scoped(kWorkers);
    core::RowPipeline pipe;
    pipe.shape({.rows = 64, .row_work = kRowWork, .wrap = true, .passes = 2, .rows_per_block = 4,
                .row_values = kCols, .scratch_values = 3 * kCols});
    auto pass = [](const core::RowView& r) { r.values[0] = static_cast<double>(r.row); };
    const std::size_t before = core::detail::workspace_allocations();
    for (int run = 0; run < 50; ++run) {
        pipe.run(pass, pass, [](const core::RowView&) {});
        if (run % 10 == 0) {
            EXPECT_THROW(pipe.run([](const core::RowView& r) { if (r.row == 33) throw std::runtime_error("row 33"); },
                                  pass, [](const core::RowView&) {}),
                         std::runtime_error);
        }
    }
    // At most one workspace made and grown once by each thread that runs blocks (the workers and the caller).
    EXPECT_LE(core::detail::workspace_allocations() - before, 2 * (kWorkers + 1));
}

TEST(ThreadScratch, EachThreadHasItsOwnScratch) {
    // Two threads hold their scratch spaces at once and fill them; each finds its own values afterwards.
    std::latch filled(2);
    double* scratches[2] = {nullptr, nullptr};
    bool kept[2] = {false, false};
    auto use = [&](int k) {
        double* scratch = core::thread_scratch(64);
        scratches[k] = scratch;
        std::fill(scratch, scratch + 64, static_cast<double>(k));
        filled.arrive_and_wait();
        kept[k] = std::all_of(scratch, scratch + 64, [&](double v) { return v == static_cast<double>(k); });
    };
    std::thread first(use, 0), second(use, 1);
    first.join();
    second.join();
    EXPECT_NE(scratches[0], scratches[1]);
    EXPECT_TRUE(kept[0]);
    EXPECT_TRUE(kept[1]);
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
