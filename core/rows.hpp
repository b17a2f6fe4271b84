// Loops over the rows (or z-planes) of a grid: the one place where rows are spread over the worker
// pool, where per-thread row buffers live, and where a step that writes its new state over the old
// one is ordered so that no row is overwritten while a neighbour still reads it.
//
//   core::for_rows(ny, nx, [&](std::size_t j) { /* row j writes only its own cells */ });
//
//   core::RowPipeline pipe;                       // kept from step to step (worker affinity)
//   pipe.shape({.rows = ny, .row_work = nx, .wrap = true, .passes = 2});
//   pipe.run([&](const core::RowView& r) { driving_forces(r.row); },   // pass 1 on row t
//            [&](const core::RowView& r) { mu_rate(r.row); },          // pass 2 on row t - 1
//            [&](const core::RowView& r) { euler_update(r.row); });    // commit of row t - 2
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <tuple>
#include <utility>
#include <vector>

#include "core/parallel.hpp"

namespace tessalume::core {

// Runs body(j) for every row j of `rows` rows of `row_work` cell updates each. A loop of less work in
// all than kParallelWorkThreshold stays on the calling thread; otherwise rows are spread over the
// pool. Each row must write only its own cells, so the result does not depend on the number of threads.
template <class F>
void for_rows(std::size_t rows, std::size_t row_work, F&& body) {
    parallel_for(0, rows, row_work, body);
}

// The same in blocks of consecutive rows: block(j0, j1) for rows [j0, j1), each block going back to the
// worker that ran it in the last loop steered by `affinity` (its cache still holds those rows).
template <class F>
void for_row_blocks(std::size_t rows, std::size_t row_work, LoopAffinity& affinity, F&& block) {
    parallel_for_blocks(0, rows, row_work, block, kParallelWorkThreshold, affinity);
}

// The count of values a row buffer of `count` values takes up, so that buffers laid out one after
// another start on separate cache lines and not all at one place within a memory page, as the rows
// of the grid's arrays do (loads and stores at such addresses get in each other's way).
constexpr std::size_t padded(std::size_t count) { return (count + 7) / 8 * 8 + 8; }

// Scratch space for at least `count` values of type T that belongs to the calling thread and stays with
// it, so that loop bodies get row buffers without allocating per block. Only what the last call asked
// for is valid: a block takes its scratch once and lays its buffers out in it (with `padded` counts).
// What it holds is not kept from one block to the next.
template <class T = double>
T* thread_scratch(std::size_t count) {
    thread_local std::vector<T> buffer;
    if (buffer.size() < count) buffer.resize(count);
    return buffer.data();
}

namespace detail {
// A row pipeline's workspace for one block: its ring of row values and its scratch. It belongs to the
// calling thread, apart from thread_scratch (a pass may take that for its own temporaries), and a
// block that starts while another is still open on the same thread (a pass that waits for a loop of
// its own may be handed another block meanwhile) gets a workspace of its own. Each thread keeps its
// workspaces, one per level of such nesting, and hands them out again to later blocks and runs.
class BlockWorkspace {
public:
    explicit BlockWorkspace(std::size_t count);
    ~BlockWorkspace();
    BlockWorkspace(const BlockWorkspace&) = delete;
    BlockWorkspace& operator=(const BlockWorkspace&) = delete;
    double* data() const { return data_; }

private:
    double* data_;
};

// How many times a workspace has been made or grown, over all threads (tests: steady runs of one
// shape reuse what the first made).
std::size_t workspace_allocations();
}  // namespace detail

// What one pass of a RowPipeline works on: row `row` of the block of rows [first, last).
struct RowView {
    std::size_t row = 0;
    std::size_t first = 0, last = 0;
    // With RowPipeline::Shape::row_values > 0: where the new values of this row wait from its passes
    // to its commit (row_values of them). Otherwise null.
    double* values = nullptr;
    // Shape::scratch_values of the running thread's own (null when none were asked for).
    double* scratch = nullptr;
};

// A step computed in place over the rows [0, rows) of a grid: each row goes through `passes` passes,
// then a commit that writes its new state over its old one. A pass on row j may read the old state of
// rows j - 1, j and j + 1 (wrapped when `wrap` is set), and what the passes before it computed for those
// rows; the commit of row j writes row j only.
//
// The rows go in blocks of consecutive rows, each block in order on one thread, and each block back to
// the worker that ran it the last time. Within a block, step t runs pass 1 on row t, pass 2 on row
// t − 1, …, and then commits row t − passes: by then no pass still to come reads its old state. The
// first and last row of a block are also read by the neighbouring block; the two rows on each side of
// a boundary between blocks (and, with wrap, between the last row and the first) are committed by the
// later of its two blocks to be done with them. Every value is the one that all passes over all rows,
// then all commits, compute.
//
// A pass of a block's first (last) row that reads an earlier pass's values of the row below (above) it
// must compute them itself, into its scratch: that row belongs to the neighbouring block, which may
// not have reached it yet. `before_block` (see run_blocks) is the place for that, and such values may
// depend only on the old state of that row and of the block's own rows (the row beyond may be
// committed already).
class RowPipeline {
public:
    struct Shape {
        std::size_t rows = 0;            // rows (or planes) of the grid
        std::size_t row_work = 1;        // cell updates per row, for the pool's threshold
        bool wrap = false;               // the last row neighbours the first
        std::size_t passes = 1;          // passes before the commit
        std::size_t rows_per_block = 16; // rows per block (blocks hold between this and twice this)
        std::size_t row_values = 0;      // values per row held from passes to commit (0: none)
        std::size_t scratch_values = 0;  // per-thread scratch values a block may use

        friend bool operator==(const Shape&, const Shape&) = default;
    };

    void shape(const Shape& s);
    const Shape& current_shape() const { return shape_; }
    std::size_t blocks() const { return blocks_; }
    std::size_t first_row(std::size_t block) const { return block * shape_.rows / blocks_; }

    // passes..., commit: see the class comment. Each takes a const RowView&.
    template <class... Fs>
    void run(Fs&&... fs) {
        run_blocks([](const RowView&) {}, std::forward<Fs>(fs)...);
    }

    // As run, with before_block(view) called at the start of each block (view.row = view.first).
    template <class Before, class... Fs>
    void run_blocks(Before&& before_block, Fs&&... fs) {
        static_assert(sizeof...(Fs) >= 1, "a row pipeline needs at least a commit");
        auto all = std::forward_as_tuple(fs...);
        run_impl(before_block, all, std::make_index_sequence<sizeof...(Fs) - 1>{});
    }

    // block(j0, j1) for every block of rows [j0, j1) of the current shape, each on the worker its rows
    // go to in run: a loop whose rows need no ordering (each writes only its own cells) and whose
    // results a run then reads, finding them in that worker's cache.
    template <class F>
    void for_blocks(F&& block) {
        if (shape_.rows == 0) return;
        auto each = [&](std::size_t q) { block(first_row(q), first_row(q + 1)); };
        on_blocks(each);
    }

private:
    template <class Before, class Tuple, std::size_t... P>
    void run_impl(Before& before_block, Tuple& fs, std::index_sequence<P...>) {
        constexpr std::size_t kPasses = sizeof...(P);
        if (kPasses != shape_.passes) panic_passes(kPasses);
        if (shape_.rows == 0) return;
        auto& commit = std::get<kPasses>(fs);
        begin_run();
        auto block = [&](std::size_t q) {
            const std::size_t r0 = first_row(q), r1 = first_row(q + 1);
            const detail::BlockWorkspace workspace(ring_values() + shape_.scratch_values);
            double* scratch = workspace.data();
            RowView view{r0, r0, r1, nullptr, shape_.scratch_values ? scratch + ring_values() : nullptr};
            before_block(static_cast<const RowView&>(view));
            const bool shared_first = shares_first(q), shared_last = shares_last(q);
            for (std::size_t t = r0; t < r1 + kPasses; ++t) {
                // Pass p + 1 on row t − p, for the rows of this block.
                (run_pass<P, kPasses>(std::get<P>(fs), t, view, scratch), ...);
                if (t < r0 + kPasses) continue;
                const std::size_t j = t - kPasses;
                view.row = j;
                if (j == r0 && shared_first) {
                    done_with_boundary(q, commit);
                } else if (j + 1 == r1 && shared_last) {
                    done_with_boundary(q + 1 == blocks_ ? 0 : q + 1, commit);
                } else {
                    view.values = row_values(j, scratch);
                    note_commit(j, view.values);
                    commit(static_cast<const RowView&>(view));
                }
            }
        };
        on_blocks(block);
        end_run();
    }

    template <std::size_t Pass, std::size_t Passes, class F>
    void run_pass(F& pass, std::size_t t, RowView& view, double* scratch) {
        if (t < view.first + Pass) return;
        const std::size_t j = t - Pass;
        if (j >= view.last) return;
        view.row = j;
        view.values = row_values(j, scratch);
        note_pass(j, view.values);
        pass(static_cast<const RowView&>(view));
        if (Pass + 1 == Passes) note_last_pass(j, view.values);
    }

    // Boundary b lies between row first_row(b) − 1 and row first_row(b) (for b = 0 between the last
    // row and the first). The second of its two blocks to get here commits both rows.
    template <class Commit>
    void done_with_boundary(std::size_t b, Commit& commit) {
        if (!arrive(b)) return;
        const std::size_t above = first_row(b);
        const std::size_t below = (above == 0 ? shape_.rows : above) - 1;
        RowView view{below, 0, 0, edge_values(2 * b), nullptr};
        note_commit(below, view.values);
        commit(static_cast<const RowView&>(view));
        if (above == below) return;
        view.row = above;
        view.values = edge_values(2 * b + 1);
        note_commit(above, view.values);
        commit(static_cast<const RowView&>(view));
    }

    bool shares_first(std::size_t q) const { return shared_rows_ && (q > 0 || shape_.wrap); }
    bool shares_last(std::size_t q) const { return shared_rows_ && (q + 1 < blocks_ || shape_.wrap); }

    // Where row j's values wait: at a boundary in its edge buffer, otherwise in the thread's ring of
    // passes + 1 rows (row j is committed before row j + passes + 1 starts its first pass).
    double* row_values(std::size_t j, double* scratch) const {
        if (shape_.row_values == 0) return nullptr;
        const std::size_t q = block_of(j);
        if (j == first_row(q) && shares_first(q)) return edge_values(2 * q + 1);
        if (j + 1 == first_row(q + 1) && shares_last(q)) return edge_values(2 * (q + 1 == blocks_ ? 0 : q + 1));
        return scratch + (j % (shape_.passes + 1)) * stride();
    }
    double* edge_values(std::size_t slot) const {
        return shape_.row_values == 0 ? nullptr : edges_.get() + slot * stride();
    }
    std::size_t stride() const { return padded(shape_.row_values); }
    std::size_t ring_values() const { return shape_.row_values == 0 ? 0 : (shape_.passes + 1) * stride(); }
    std::size_t block_of(std::size_t j) const;

    template <class Block>
    void on_blocks(Block& block) {
        const std::size_t per_block = (shape_.rows / blocks_) * shape_.row_work;
        parallel_for_blocks(0, blocks_, per_block, [&](std::size_t lo, std::size_t hi) {
            for (std::size_t q = lo; q < hi; ++q) block(q);
        }, kParallelWorkThreshold, affinity_);
    }

    void begin_run();
    bool arrive(std::size_t boundary);
    void end_run();
    [[noreturn]] void panic_passes(std::size_t given) const;
#ifdef NDEBUG
    void note_pass(std::size_t, const double*) {}
    void note_last_pass(std::size_t, const double*) {}
    void note_commit(std::size_t, const double*) {}
#else
    // Debug builds check that every pass of a row runs once, that a row is committed once and only
    // after every pass that reads its old state, and that no row is left out; and that a row's values
    // stay in one buffer from its first pass to its commit and reach the commit as its last pass left
    // them (nothing else writes that buffer meanwhile).
    void note_pass(std::size_t j, const double* values);
    void note_last_pass(std::size_t j, const double* values);
    void note_commit(std::size_t j, const double* values);
#endif

    Shape shape_;
    std::size_t blocks_ = 1;
    bool shared_rows_ = false;
    std::unique_ptr<double[]> edges_;           // two rows per boundary: the one below it, the one above
    std::unique_ptr<std::uint32_t[]> arrived_;  // per boundary, how many of its blocks are done with it
    std::unique_ptr<std::uint32_t[]> passes_done_;  // debug builds: per row, passes run
    std::unique_ptr<std::uint32_t[]> commits_;      // debug builds: per row, commits made
    std::unique_ptr<const double*[]> values_at_;    // debug builds: per row, where its values wait
    std::unique_ptr<std::uint64_t[]> fingerprints_; // debug builds: per row, its values after its last pass
    LoopAffinity affinity_;
};

}  // namespace tessalume::core
