#include "core/rows.hpp"

#include <atomic>
#include <bit>
#include <vector>
#include <string>

#include "core/panic.hpp"

namespace tessalume::core {

void RowPipeline::shape(const Shape& s) {
    if (s == shape_ && arrived_) return;
    shape_ = s;
    if (shape_.passes == 0) panic("row pipeline: at least one pass comes before the commit");
    // Blocks of at least two rows, so that a block's first and last rows are two rows.
    const std::size_t per_block = std::max<std::size_t>(shape_.rows_per_block, 2);
    blocks_ = std::max<std::size_t>(shape_.rows / per_block, 1);
    // A single row is read by nothing but its own passes; otherwise every block shares its edge rows
    // with its neighbours (with one block and wrap, with itself across the wrap).
    shared_rows_ = shape_.rows >= 2 && (blocks_ > 1 || shape_.wrap);
    edges_.reset();
    if (shape_.row_values > 0) edges_ = std::make_unique<double[]>(2 * blocks_ * stride());
    arrived_ = std::make_unique<std::uint32_t[]>(blocks_);
#ifndef NDEBUG
    passes_done_ = std::make_unique<std::uint32_t[]>(shape_.rows);
    commits_ = std::make_unique<std::uint32_t[]>(shape_.rows);
    values_at_ = std::make_unique<const double*[]>(shape_.rows);
    fingerprints_ = std::make_unique<std::uint64_t[]>(shape_.rows);
#endif
}

std::size_t RowPipeline::block_of(std::size_t j) const {
    // first_row(q) = q·rows/blocks rounds down, so block q holds j when q = ⌊(j·blocks + blocks − 1)/rows⌋
    // or the one before it; one step back at most.
    std::size_t q = (j * blocks_ + blocks_ - 1) / shape_.rows;
    if (q >= blocks_) q = blocks_ - 1;
    while (first_row(q) > j) --q;
    return q;
}

void RowPipeline::begin_run() {
    std::fill(arrived_.get(), arrived_.get() + blocks_, 0u);
#ifndef NDEBUG
    std::fill(passes_done_.get(), passes_done_.get() + shape_.rows, 0u);
    std::fill(commits_.get(), commits_.get() + shape_.rows, 0u);
#endif
}

// The blocks below and above a boundary both arrive, or one block twice when it is the only one.
bool RowPipeline::arrive(std::size_t boundary) {
    std::atomic_ref<std::uint32_t> count(arrived_[boundary]);
    return count.fetch_add(1, std::memory_order_acq_rel) + 1 == 2;
}

void RowPipeline::panic_passes(std::size_t given) const {
    panic("row pipeline: shaped for " + std::to_string(shape_.passes) + " passes, run with " +
          std::to_string(given));
}

namespace {

thread_local struct {
    std::vector<std::vector<double>> levels;  // one workspace per block open on this thread
    std::size_t open = 0;
} t_workspaces;

std::atomic<std::size_t> workspace_growths{0};

}  // namespace

detail::BlockWorkspace::BlockWorkspace(std::size_t count) {
    if (t_workspaces.levels.size() == t_workspaces.open) {
        t_workspaces.levels.emplace_back();
        workspace_growths.fetch_add(1, std::memory_order_relaxed);
    }
    std::vector<double>& workspace = t_workspaces.levels[t_workspaces.open];
    if (workspace.size() < count) {
        workspace.resize(count);
        workspace_growths.fetch_add(1, std::memory_order_relaxed);
    }
    data_ = workspace.data();
    ++t_workspaces.open;
}

detail::BlockWorkspace::~BlockWorkspace() { --t_workspaces.open; }

std::size_t detail::workspace_allocations() { return workspace_growths.load(std::memory_order_relaxed); }

#ifdef NDEBUG
void RowPipeline::end_run() {}
#else
namespace {

std::uint64_t fingerprint(const double* values, std::size_t count) {
    std::uint64_t h = 14695981039346656037ull;
    for (std::size_t i = 0; i < count; ++i) h = (h ^ std::bit_cast<std::uint64_t>(values[i])) * 1099511628211ull;
    return h;
}

}  // namespace

void RowPipeline::note_pass(std::size_t j, const double* values) {
    if (j >= shape_.rows) panic("row pipeline: a pass of row " + std::to_string(j) + ", outside the grid");
    if (std::atomic_ref<std::uint32_t>(passes_done_[j]).fetch_add(1, std::memory_order_relaxed) == 0) {
        values_at_[j] = values;
    } else if (values_at_[j] != values) {
        panic("row pipeline: the passes of row " + std::to_string(j) + " leave its values in two buffers");
    }
}

void RowPipeline::note_last_pass(std::size_t j, const double* values) {
    if (values != nullptr) fingerprints_[j] = fingerprint(values, shape_.row_values);
}

void RowPipeline::note_commit(std::size_t j, const double* values) {
    const std::size_t n = shape_.rows;
    if (j >= n) panic("row pipeline: a commit of row " + std::to_string(j) + ", outside the grid");
    const std::size_t readers[3] = {j, j == 0 ? (shape_.wrap ? n - 1 : j) : j - 1,
                                    j + 1 == n ? (shape_.wrap ? 0 : j) : j + 1};
    for (std::size_t r : readers) {
        if (std::atomic_ref<std::uint32_t>(passes_done_[r]).load(std::memory_order_relaxed) != shape_.passes) {
            panic("row pipeline: row " + std::to_string(j) + " is committed before row " + std::to_string(r) +
                  " has had all its passes");
        }
    }
    if (std::atomic_ref<std::uint32_t>(commits_[j]).fetch_add(1, std::memory_order_relaxed) != 0) {
        panic("row pipeline: row " + std::to_string(j) + " is committed twice");
    }
    if (values != values_at_[j] || (values != nullptr && fingerprint(values, shape_.row_values) != fingerprints_[j])) {
        panic("row pipeline: the values of row " + std::to_string(j) +
              " are not at its commit what its last pass left (their buffer is written by something else)");
    }
}

void RowPipeline::end_run() {
    for (std::size_t j = 0; j < shape_.rows; ++j) {
        if (passes_done_[j] != shape_.passes || commits_[j] != 1) {
            panic("row pipeline: row " + std::to_string(j) + " had " + std::to_string(passes_done_[j]) +
                  " passes and " + std::to_string(commits_[j]) + " commits");
        }
    }
}
#endif

}  // namespace tessalume::core
