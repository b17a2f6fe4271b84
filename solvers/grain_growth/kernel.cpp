#include "solvers/grain_growth/kernel.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <iterator>
#include <limits>
#include <unordered_set>

#include "core/kernel_clones.hpp"
#include "core/laplacian_rows.hpp"
#include "core/nearest_centres.hpp"
#include "core/numeric.hpp"
#include "core/panic.hpp"
#include "core/parallel.hpp"
#include "core/rng.hpp"
#include "core/rows.hpp"
#include "core/stability.hpp"
#include "solvers/grain_growth/allen_cahn_rows.hpp"

namespace tessalume::grain_growth {

// ---------------------------------------------------------------------------------------------------------
// Initial state

std::vector<Centre> place_grain_centres(GridShape grid, std::size_t n, std::uint64_t seed) {
    auto rng = core::SeededRng::from_seed_u64(seed);
    std::vector<Centre> centres;
    centres.reserve(n);
    for (std::size_t g = 0; g < n; ++g) {
        Centre c;
        c.x = rng.below(grid.nx);
        c.y = rng.below(grid.ny);
        c.z = rng.below(grid.nz);
        centres.push_back(c);
    }
    return centres;
}

std::vector<std::int32_t> assign_grains_voronoi(GridShape grid, std::span<const Centre> centres) {
    std::vector<std::int32_t> labels(grid.size(), -1);
    if (centres.empty()) return labels;
    // The centres and points lie on the lattice of grid indices, one apart.
    std::vector<core::BoxPoint> at(centres.size());
    for (std::size_t g = 0; g < centres.size(); ++g)
        at[g] = {static_cast<double>(centres[g].x), static_cast<double>(centres[g].y), static_cast<double>(centres[g].z)};
    const core::NearestCentres search(std::move(at),
                                      {static_cast<double>(grid.nx), static_cast<double>(grid.ny),
                                       static_cast<double>(grid.nz)},
                                      1.0);
    core::for_rows(grid.ny * grid.nz, grid.nx * 16, [&](std::size_t row) {
        const std::size_t j = row % grid.ny, k = row / grid.ny;
        const double y = static_cast<double>(j), z = static_cast<double>(k);
        for (std::size_t i = 0; i < grid.nx; ++i)
            labels[i + grid.nx * (j + grid.ny * k)] = static_cast<std::int32_t>(search.nearest({static_cast<double>(i), y, z}).k);
    });
    return labels;
}

FieldSet build_order_parameters(GridShape grid, std::span<const std::int32_t> labels, std::size_t n,
                                std::size_t num_order_params, double noise_amplitude, std::uint64_t seed) {
    const std::size_t count = grid.size();
    // Each field is allocated, zeroed and filled by the worker that builds it, from its own generator:
    // the fields side by side give the values one after the other would.
    FieldSet fields(num_order_params);
    core::parallel_for(0, num_order_params, count, [&](std::size_t p) {
        std::vector<double>& f = fields[p];
        f.assign(count, 0.0);
        if (p >= n) return;
        const auto label = static_cast<std::int32_t>(p);
        if (noise_amplitude > 0.0) {
            auto rng = core::SeededRng::from_seed_u64(seed + static_cast<std::uint64_t>(p));
            for (std::size_t q = 0; q < count; ++q) {
                if (labels[q] != label) continue;
                const double u = rng.next_f64();
                double v = ((u + u) - 1.0) * noise_amplitude + 1.0;
                v = std::min(1.0, std::max(0.0, v));
                f[q] = v;
            }
        } else {
            for (std::size_t q = 0; q < count; ++q) {
                if (labels[q] == label) f[q] = 1.0;
            }
        }
    });
    return fields;
}

// ---------------------------------------------------------------------------------------------------------
// Laplacian rows

namespace {

void check_len(std::size_t have, std::size_t need) {
    if (have < need) core::panic("field array shorter than the grid");
}

// The row Laplacian of f (periodic or zero-flux, as RowLaplacian takes it) into out, after the lengths are
// checked; nothing on an empty grid.
void laplacian_by_rows(GridShape grid, std::span<const double> f, bool periodic, double cx, double cy, double cz,
                       std::span<double> out) {
    const std::size_t count = grid.size();
    check_len(f.size(), count);
    check_len(out.size(), count);
    if (count == 0) return;
    if (!periodic && (grid.nx < 2 || grid.ny < 2)) core::panic("zero-flux Laplacian needs at least two points along x and y");
    const core::RowLaplacian lap(grid.nx, grid.ny, grid.nz, periodic, cx, cy, cz);
    for (std::size_t r = 0; r < grid.ny * grid.nz; ++r) lap(f.data(), r, out.data() + r * grid.nx);
}

}  // namespace

void zero_flux_laplacian(GridShape grid, std::span<const double> f, double cx, double cy, double cz,
                         std::span<double> out) {
    laplacian_by_rows(grid, f, false, cx, cy, cz, out);
}

void periodic_laplacian(GridShape grid, std::span<const double> f, double cx, double cy, double cz,
                        std::span<double> out) {
    laplacian_by_rows(grid, f, true, cx, cy, cz, out);
}

void refresh_ghost_layers(GridShape g, std::span<double> f) {
    const std::size_t nx = g.nx, ny = g.ny, nz = g.nz;
    check_len(f.size(), g.size());
    if (nz >= 2 && nx != 0 && ny != 0) {
        const std::size_t plane = nx * ny;
        std::copy_n(f.data() + (nz - 2) * plane, plane, f.data());
        std::copy_n(f.data() + plane, plane, f.data() + (nz - 1) * plane);
    }
    if (ny >= 2 && nx != 0 && nz != 0) {
        for (std::size_t k = 0; k < nz; ++k) {
            double* base = f.data() + k * nx * ny;
            std::copy_n(base + (ny - 2) * nx, nx, base);
            std::copy_n(base + nx, nx, base + (ny - 1) * nx);
        }
    }
    if (nx >= 2 && ny != 0 && nz != 0) {
        for (std::size_t r = 0; r < ny * nz; ++r) {
            double* row = f.data() + r * nx;
            row[0] = row[nx - 2];
            row[nx - 1] = row[1];
        }
    }
}

// ---------------------------------------------------------------------------------------------------------
// Time step

namespace {

// What the step reads and writes: the old and the new array of every field, and the grain ids (empty
// when they are not wanted).
struct StepArrays {
    std::size_t nx = 0;
    std::vector<const double*> old;
    std::vector<double*> next;
    std::span<double> ids;
};

// The gradient coefficient of every point of a row where the boundaries are isotropic: kappa.
struct UniformKappa {
    double kappa = 0.0;

    static std::size_t scratch_values(std::size_t /*fields*/, std::size_t /*nx*/) { return 0; }
    void operator()(const OrderParameterRows& rows, std::size_t /*base*/, double* kap, double* /*scratch*/) const {
        std::fill_n(kap, rows.nx(), kappa);
    }
};

// Per point of a row, over the squares of all fields: how many are non-zero, the two largest, and how
// many are NaN or infinite.
struct WeightCensus {
    double* largest;
    double* second;
    double* nonzero;
    double* non_finite;
};

void take_weight_census(const OrderParameterRows& rows, const WeightCensus& c) {
    const std::size_t nx = rows.nx();
    std::fill_n(c.largest, nx, 0.0);
    std::fill_n(c.second, nx, 0.0);
    std::fill_n(c.nonzero, nx, 0.0);
    std::fill_n(c.non_finite, nx, 0.0);
    constexpr double big = std::numeric_limits<double>::max();
    for (std::size_t k = 0; k < rows.fields(); ++k) {
        const double* wk = rows.square(k);
        for (std::size_t x = 0; x < nx; ++x) {
            const double v = wk[x];
            c.nonzero[x] += v != 0.0 ? 1.0 : 0.0;
            c.non_finite[x] += v <= big ? 0.0 : 1.0;
            const double hi = v > c.largest[x] ? v : c.largest[x];
            const double lo = v > c.largest[x] ? c.largest[x] : v;
            c.largest[x] = hi;
            c.second[x] = lo > c.second[x] ? lo : c.second[x];
        }
    }
}

// The local gradient coefficient of compute_kappa_local at every point of a row. A point with fewer than
// two non-zero weights, or whose pair total is bounded well below the threshold by C(m, 2) * w1 * w2 (the
// two largest weights), keeps kappa exactly as the full pair loop would give; the rest (points near
// boundaries) run the loop.
struct AnisotropicKappa {
    std::span<const std::span<const double>> old;
    const KappaMatrix* matrix = nullptr;
    double kappa = 0.0;

    static std::size_t scratch_values(std::size_t fields, std::size_t nx) {
        return 4 * core::padded(nx) + core::padded(fields);
    }
    void operator()(const OrderParameterRows& rows, std::size_t base, double* kap, double* scratch) const {
        const std::size_t nx = rows.nx(), stride = core::padded(nx);
        const WeightCensus c{scratch, scratch + stride, scratch + 2 * stride, scratch + 3 * stride};
        take_weight_census(rows, c);
        double* weights = scratch + 4 * stride;
        std::size_t* present = core::thread_scratch<std::size_t>(rows.fields());
        for (std::size_t x = 0; x < nx; ++x) {
            const double pairs = c.nonzero[x] * (c.nonzero[x] - 1.0) * 0.5;
            if (c.nonzero[x] < 2.0 || (c.non_finite[x] == 0.0 && pairs * c.largest[x] * c.second[x] < 0.5e-12)) {
                kap[x] = kappa;
            } else {
                kap[x] = kappa_local_at(old, *matrix, kappa, base + x, present, weights);
            }
        }
    }
};

// The new values of one field on a row, clamped to [0, 1] (NaN passes through).
void update_row(AllenCahnTerms t, std::size_t nx, const double* eta, const double* lap, const double* kap,
                const double* others, double* out) {
    for (std::size_t x = 0; x < nx; ++x) {
        out[x] = core::clamp_unit_keep_nan(explicit_update(t, eta[x], kap[x], lap[x], others[x]));
    }
}

// Index of the largest positive value among fields[0..n) at point q (ties to the lower index, 0 if none).
inline double argmax_at(const double* const* fields, std::size_t n, std::size_t q) {
    double best = 0.0;
    std::size_t id = 0;
    for (std::size_t j = 0; j < n; ++j) {
        const double v = fields[j][q];
        if (v > best) {
            best = v;
            id = j;
        }
    }
    return static_cast<double>(id);
}

// Row `row` of the step: the Laplacians and squares of the old fields, the gradient coefficients, the
// new values field by field and, while they are in cache, their grain ids.
template <class KappaRow>
TESSALUME_KERNEL_CLONES void step_row(const StepArrays& a, const core::RowLaplacian& lap, AllenCahnTerms t,
                                      const KappaRow& kappa_row, std::size_t row) {
    const std::size_t n = a.old.size(), nx = a.nx, base = row * nx;
    const OrderParameterRows rows(n, nx, core::padded(nx) + KappaRow::scratch_values(n, nx));
    double* kap = rows.extra();
    laplacians_and_squares(lap, row, a.old.data(), rows);
    kappa_row(rows, base, kap, kap + core::padded(nx));
    with_squares_of_others(rows, [&](std::size_t i, const double* others) {
        update_row(t, nx, a.old[i] + base, rows.laplacian(i), kap, others, a.next[i] + base);
    });
    if (a.ids.empty()) return;
    for (std::size_t x = 0; x < nx; ++x) a.ids[base + x] = argmax_at(a.next.data(), n, base + x);
}

// The outer layers of every field and of the ids, side by side: each array is refreshed by one worker.
// The ids follow the same copies as the fields, so every copied point keeps the id of the values it
// received, exactly as recomputing it there would give.
void refresh_outer_layers(GridShape grid, FieldSet& next, std::span<double> ids) {
    const std::size_t n = next.size();
    const std::size_t outer = 2 * (grid.nx * grid.ny + grid.nx * grid.nz + grid.ny * grid.nz);
    const std::size_t arrays = ids.empty() ? n : n + 1;
    core::parallel_for(0, arrays, outer, [&](std::size_t i) {
        refresh_ghost_layers(grid, i < n ? std::span<double>(next[i]) : ids);
    });
}

}  // namespace

void allen_cahn_step(GridShape grid, const StepCoefficients& c, const FieldSet& old, FieldSet& next,
                     const KappaMatrix* kappa_matrix, std::span<double> ids) {
    const std::size_t n = old.size();
    const std::size_t count = grid.size();
    if (next.size() != n) core::panic("order-parameter buffers disagree in number");
    for (std::size_t i = 0; i < n; ++i) {
        check_len(old[i].size(), count);
        check_len(next[i].size(), count);
    }
    if (!ids.empty()) check_len(ids.size(), count);
    if (n == 0) std::fill(ids.begin(), ids.end(), 0.0);
    if (n == 0 || count == 0) return;
    if (!c.periodic && (grid.nx < 2 || grid.ny < 2)) {
        core::panic("zero-flux Laplacian needs at least two points along x and y");
    }

    StepArrays a{grid.nx, std::vector<const double*>(n), std::vector<double*>(n), ids};
    for (std::size_t i = 0; i < n; ++i) {
        a.old[i] = old[i].data();
        a.next[i] = next[i].data();
    }
    const AllenCahnTerms t{c.dt, c.mobility, c.omega, c.gamma + c.gamma};
    const core::RowLaplacian lap(grid.nx, grid.ny, grid.nz, c.periodic, c.cx, c.cy, c.cz);
    auto rows_with = [&](const auto& kappa_row) {
        core::for_rows(grid.ny * grid.nz, n * grid.nx, [&](std::size_t row) { step_row(a, lap, t, kappa_row, row); });
    };
    if (kappa_matrix != nullptr) {
        const std::vector<std::span<const double>> old_spans(old.begin(), old.end());
        rows_with(AnisotropicKappa{old_spans, kappa_matrix, c.kappa});
    } else {
        rows_with(UniformKappa{c.kappa});
    }
    if (c.periodic) refresh_outer_layers(grid, next, ids);
}

// ---------------------------------------------------------------------------------------------------------
// Grain ids and statistics

void compute_grain_ids(const FieldSet& etas, std::span<double> ids) {
    const std::size_t count = ids.size();
    for (const auto& f : etas) check_len(f.size(), count);
    std::vector<const double*> p(etas.size());
    for (std::size_t j = 0; j < etas.size(); ++j) p[j] = etas[j].data();
    const std::size_t n = p.size();
    core::parallel_for_blocks(0, count, n, [&](std::size_t lo, std::size_t hi) {
        for (std::size_t q = lo; q < hi; ++q) ids[q] = argmax_at(p.data(), n, q);
    });
}

namespace {
constexpr std::size_t kChunk = 16384;

// Minimum and maximum that pass over NaN; comparison-based, so the order of combination is fixed by the caller.
inline double nan_min(double acc, double v) {
    if (v != v) return acc;
    if (acc != acc) return v;
    return v < acc ? v : acc;
}
inline double nan_max(double acc, double v) {
    if (v != v) return acc;
    if (acc != acc) return v;
    return v > acc ? v : acc;
}
}  // namespace

EtaSummary summarize_etas(const FieldSet& etas, std::size_t zero_fields) {
    const double inf = std::numeric_limits<double>::infinity();
    EtaSummary out{inf, -inf, 0.0, std::nullopt};
    if (etas.empty()) {
        if (zero_fields > 0) out = EtaSummary{0.0, 0.0, 0.0, std::nullopt};
        else out.mean = std::numeric_limits<double>::quiet_NaN();
        return out;
    }
    constexpr std::size_t kNone = static_cast<std::size_t>(-1);
    struct Part {
        double sum, min, max;
        std::size_t non_finite;  // first index of the chunk holding NaN or an infinity, or kNone
    };
    std::vector<std::size_t> first_task(etas.size() + 1, 0);
    for (std::size_t f = 0; f < etas.size(); ++f) {
        first_task[f + 1] = first_task[f] + (etas[f].size() + kChunk - 1) / kChunk;
    }
    std::vector<Part> parts(first_task.back());
    core::parallel_for(0, parts.size(), kChunk, [&](std::size_t t) {
        const std::size_t f = static_cast<std::size_t>(
            std::upper_bound(first_task.begin(), first_task.end(), t) - first_task.begin() - 1);
        const std::vector<double>& v = etas[f];
        const std::size_t begin = (t - first_task[f]) * kChunk;
        const std::size_t end = std::min(v.size(), begin + kChunk);
        Part p{0.0, inf, -inf, kNone};
        bool finite = true;
        for (std::size_t q = begin; q < end; ++q) {
            p.sum += v[q];
            p.min = nan_min(p.min, v[q]);
            p.max = nan_max(p.max, v[q]);
            finite = finite && std::fabs(v[q]) <= std::numeric_limits<double>::max();
        }
        if (!finite) {
            for (std::size_t q = begin; q < end && p.non_finite == kNone; ++q) {
                if (!std::isfinite(v[q])) p.non_finite = q;
            }
        }
        parts[t] = p;
    });
    double total = 0.0;
    for (std::size_t f = 0; f < etas.size(); ++f) {
        double field_sum = 0.0;
        for (std::size_t t = first_task[f]; t < first_task[f + 1]; ++t) {
            field_sum += parts[t].sum;
            out.min = nan_min(out.min, parts[t].min);
            out.max = nan_max(out.max, parts[t].max);
            if (!out.non_finite && parts[t].non_finite != kNone) out.non_finite = FieldPoint{f, parts[t].non_finite};
        }
        total += field_sum;
    }
    // The zero fields come after the others: their values join the range last, their sums add nothing.
    if (zero_fields > 0) {
        out.min = nan_min(out.min, 0.0);
        out.max = nan_max(out.max, 0.0);
    }
    const std::uint64_t values =
        static_cast<std::uint64_t>(etas.size() + zero_fields) * static_cast<std::uint64_t>(etas[0].size());
    out.mean = total / static_cast<double>(values);
    return out;
}

std::optional<FieldPoint> first_non_finite_value(const FieldSet& etas) {
    for (std::size_t f = 0; f < etas.size(); ++f) {
        if (auto at = core::first_non_finite(etas[f])) return FieldPoint{f, *at};
    }
    return std::nullopt;
}

std::uint64_t count_distinct_ids(std::span<const double> ids) {
    // Each slice of the ids gives its distinct values in increasing order; the short lists are joined.
    using Ids = std::vector<std::uint64_t>;
    const Ids distinct = core::reduce_chunks(
        ids.size(), kChunk, Ids{},
        [&](std::size_t lo, std::size_t hi) {
            std::vector<bool> small(1024, false);
            std::unordered_set<std::uint64_t> large;
            for (std::size_t q = lo; q < hi; ++q) {
                const auto u = core::saturating_cast<std::uint64_t>(ids[q]);
                if (u < small.size()) small[u] = true;
                else large.insert(u);
            }
            Ids out;
            for (std::size_t u = 0; u < small.size(); ++u) {
                if (small[u]) out.push_back(u);
            }
            Ids big(large.begin(), large.end());
            std::sort(big.begin(), big.end());
            out.insert(out.end(), big.begin(), big.end());
            return out;
        },
        [](Ids acc, Ids part) {
            Ids joined;
            joined.reserve(acc.size() + part.size());
            std::set_union(acc.begin(), acc.end(), part.begin(), part.end(), std::back_inserter(joined));
            return joined;
        },
        4);
    return static_cast<std::uint64_t>(distinct.size());
}

}  // namespace tessalume::grain_growth
