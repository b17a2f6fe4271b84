/*
 * Runs an explicit multi-field Allen–Cahn grain growth in which many grains share a few
 * order-parameter fields: each grain gets a colour, the index of the field that holds it, and
 * grains whose expanded leaf boxes overlap never share one. load_config builds the fields, a
 * seeded Voronoi identity map, the boxes and a first greedy colouring, and commits them to s_ only
 * at its end. step advances every field from the old values into next_ and swaps. remap rebuilds
 * identity, boxes and colouring from the current fields and moves values between fields. run_plan
 * chains step, periodic remaps and outputs guarded by a finiteness check, and run and run_mut add
 * console or event reporting on top of it.
 */
#include "solvers/grain_growth_remapped/grain_growth_remapped.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <iterator>
#include <limits>
#include <mutex>
#include <system_error>

#include "core/config_road.hpp"
#include "core/laplacian_rows.hpp"
#include "core/log.hpp"
#include "core/number_text.hpp"
#include "core/output/files.hpp"
#include "core/panic.hpp"
#include "core/parallel.hpp"
#include "core/periodic.hpp"
#include "core/rows.hpp"
#include "core/run_schedule.hpp"
#include "core/stability.hpp"
#include "solvers/grain_growth/allen_cahn_rows.hpp"
#include "solvers/grain_growth/kernel.hpp"
#include "solvers/grain_growth_remapped/collision.hpp"
#include "solvers/grain_growth_remapped/color_filling.hpp"
#include "solvers/grain_growth_remapped/output.hpp"
#include "solvers/grain_growth_remapped/remapping.hpp"

namespace tessalume::grain_growth_remapped {

namespace {

// The name given to refusals, warnings and run events of this solver.
constexpr const char* kTarget = "grain_growth_remapped";
using core::kRule;
// Values per unit of work of the parallel passes over voxels; fixed, so sums do not depend on the pool.
constexpr std::size_t kChunk = 16384;

// Writes whole lines to standard error under the shared lock.
void write_stderr(const std::string& text) { core::write_stderr(text); }

// Builds the execution-kind error that step, remap and write_output return when load_config has
// not filled the state they need.
core::CoreError execution(const char* text) { return core::CoreError::execution(text); }

using core::not_initialized;

// The intervals a run divides its steps by, the remapping's first (a run meets it first). The inline
// road's default output interval, num_steps / 10, is 0 below 10 steps; the refusal says so.
std::optional<std::string> zero_interval(const ConfigValue& config, const GrainGrowthRemappedParams& p) {
    // Message for an output interval left at its default. For example, num_steps = 7 gives 7 / 10
    // = 0 under integer division, which is then refused as a zero interval.
    const std::string absent = "its default, num_steps / 10, for num_steps = " + std::to_string(p.time.num_steps);
    return core::config::refuse_zero_interval(
        config, p.time.num_steps,
        {{"remapping.interval", "remapping_interval", p.remapping.interval, "remapping"},
         {"output.interval", "output_interval", p.output.interval, "snapshot", true, absent}});
}

// Narrows a configured count to size_t for indexing and sizing.
std::size_t to_size(std::uint64_t v) { return static_cast<std::size_t>(v); }

// The new values of one field on a row. Below eta_threshold a value snaps to 0 and above 1 - eta_threshold
// to 1 (a threshold of 0 or below snaps nothing); then every value is clamped to [0, 1] (NaN passes
// through).
void snapped_update_row(grain_growth::AllenCahnTerms terms, double kappa, double threshold, std::size_t nx,
                        const double* eta, const double* lap, const double* others, double* out) {
    for (std::size_t x = 0; x < nx; ++x) {
        double next = grain_growth::explicit_update(terms, eta[x], kappa, lap[x], others[x]);
        // Example with threshold 0.01: a value of 0.004 becomes 0 and 0.995 becomes 1. With
        // threshold 0, a value of 1.2 is left here and only the clamp below brings it to 1.
        if (threshold > 0.0) {
            if (next < threshold) next = 0.0;
            else if (next > 1.0 - threshold) next = 1.0;
        }
        // A NaN fails both comparisons and is stored as it is, so the later finiteness checks of
        // the run can find and report it.
        if (next < 0.0) next = 0.0;
        if (next > 1.0) next = 1.0;
        out[x] = next;
    }
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------
// Building blocks

std::expected<void, std::string> check_color_mapping(std::span<const std::uint64_t> mapping, std::uint64_t max_num_eta,
                                                     const std::string& context) {
    // `used` counts distinct colours and `max` is the largest one. The check passes only when max
    // < max_num_eta, that is, when every colour indexes an existing field. With 20 fields, a max
    // of 19 passes and a max of 20 fails. With max_num_eta = 0, even an empty mapping fails, since
    // 0 < 0 is false.
    const std::uint64_t used = count_colors_used(mapping);
    const std::uint64_t max = mapping.empty() ? 0 : *std::max_element(mapping.begin(), mapping.end());
    // With no fields at all the limit is shown as -1.
    const std::string limit = max_num_eta == 0 ? std::string("-1") : std::to_string(max_num_eta - 1);
    write_stderr("  Color mapping: " + std::to_string(used) + " colors used, max = " + std::to_string(max) +
                 " (limit: " + limit + ")\n");
    if (max < max_num_eta) return {};
    return std::unexpected("Color value " + std::to_string(max) + " exceeds MAX_NUM_ETA (" + std::to_string(max_num_eta) +
                           ") during " + context + ". Colors needed: " + std::to_string(used) +
                           ". Increase MAX_NUM_ETA.");
}

std::vector<std::int32_t> grain_color_field(std::span<const std::int32_t> identity,
                                            std::span<const std::uint64_t> mapping, std::uint64_t max_num_eta,
                                            std::size_t nx, std::size_t ny, std::size_t nz) {
    // A voxel stays -1 when it lies past the end of `identity`, when its grain is negative or
    // beyond the mapping, or when the grain's colour has no field.
    std::vector<std::int32_t> out(nx * ny * nz, -1);
    const std::size_t count = std::min(out.size(), identity.size());
    // Each chunk of kChunk voxels writes only its own slots of `out`, so the chunks share nothing
    // that they write.
    core::parallel_for(0, (count + kChunk - 1) / kChunk, kChunk, [&](std::size_t chunk) {
        const std::size_t end = std::min(count, (chunk + 1) * kChunk);
        for (std::size_t v = chunk * kChunk; v < end; ++v) {
            const std::int32_t g = identity[v];
            if (g < 0 || static_cast<std::size_t>(g) >= mapping.size()) continue;
            const std::uint64_t c = mapping[static_cast<std::size_t>(g)];
            if (c < max_num_eta) out[v] = static_cast<std::int32_t>(static_cast<std::uint32_t>(c));
        }
    });
    return out;
}

std::vector<std::uint64_t> dominant_eta_field(const std::vector<core::Field3D>& etas, std::size_t nx, std::size_t ny,
                                              std::size_t nz) {
    std::vector<std::uint64_t> out(nx * ny * nz, 0);
    core::parallel_for(0, (out.size() + kChunk - 1) / kChunk, kChunk * (etas.size() + 1), [&](std::size_t chunk) {
        const std::size_t end = std::min(out.size(), (chunk + 1) * kChunk);
        for (std::size_t v = chunk * kChunk; v < end; ++v) {
            // `best` starts at 0, so a voxel where every field is 0 or below, or NaN, reports
            // field 0. The strict > keeps the lowest index on ties: values {0.3, 0.6, 0.6} give 1.
            double best = 0.0;
            std::uint64_t index = 0;
            for (std::size_t k = 0; k < etas.size(); ++k) {
                if (v < etas[k].data.size() && etas[k].data[v] > best) {
                    best = etas[k].data[v];
                    index = k;
                }
            }
            out[v] = index;
        }
    });
    return out;
}

std::uint64_t count_active_grains(std::span<const std::int32_t> identity) {
    // Each slice of the map is ordered and stripped of repeats on its own; the short lists are then
    // joined, ordered and counted without repeats.
    using Ids = std::vector<std::int32_t>;
    const Ids distinct = core::reduce_chunks(
        identity.size(), kChunk, Ids{},
        [&](std::size_t lo, std::size_t hi) {
            Ids ids;
            ids.reserve(hi - lo);
            for (std::size_t v = lo; v < hi; ++v) {
                if (identity[v] >= 0) ids.push_back(identity[v]);
            }
            std::sort(ids.begin(), ids.end());
            ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
            return ids;
        },
        [](Ids acc, Ids part) {
            Ids joined;
            joined.reserve(acc.size() + part.size());
            // The union of two ordered, repeat-free lists is itself ordered and repeat-free. {1,
            // 4} and {4, 7} give {1, 4, 7}, so the final size counts each grain id once.
            std::set_union(acc.begin(), acc.end(), part.begin(), part.end(), std::back_inserter(joined));
            return joined;
        },
        8);
    return static_cast<std::uint64_t>(distinct.size());
}

// Counts distinct colours on a sorted copy: {2, 0, 2, 5} gives 3. After coloring_keeping this can
// be less than max + 1, because that colouring may leave gaps.
std::uint64_t count_colors_used(std::span<const std::uint64_t> mapping) {
    std::vector<std::uint64_t> c(mapping.begin(), mapping.end());
    std::sort(c.begin(), c.end());
    return static_cast<std::uint64_t>(std::unique(c.begin(), c.end()) - c.begin());
}

// ---------------------------------------------------------------------------------------------------------
// Configuration and initial state

std::string GrainGrowthRemappedSolver::description() const {
    return "Grain growth phase-field solver with grain identity remapping for reduced memory usage";
}

// The checks run before anything large is allocated: parsing, zero intervals, memory, then step
// limits. All new state goes into s_ only after the colouring check passes, so a failed call
// leaves s_ as it was.
Result<> GrainGrowthRemappedSolver::load_config(const ConfigValue& config) {
    auto read = read_grain_growth_remapped_params(config);
    if (!read) return std::unexpected(core::CoreError::configuration(read.error()).to_error());
    GrainGrowthRemappedParams p = std::move(*read);
    if (auto bad = zero_interval(config, p)) return std::unexpected(core::CoreError::configuration(*bad).to_error());

    const std::size_t nx = to_size(p.grid.nx), ny = to_size(p.grid.ny), nz = to_size(p.grid.nz);
    const std::size_t grains = to_size(p.max_num_grains), colours = to_size(p.max_num_eta);

    // Per point at the most: the fields, their cache, the two copies of a remapping pass, the identity
    // maps and the colour field.
    const core::ArrayCount count{"max_num_eta", p.max_num_eta};
    if (auto refused = core::refuse_grid_beyond_memory(nx, ny, nz, 4 * sizeof(std::int32_t), 4 * sizeof(double), count)) {
        return std::unexpected(refused->to_error());
    }
    if (auto refused = grain_growth::check_step_limits(p, kTarget)) return std::unexpected(refused->to_error());
    struct Built {
        std::vector<core::Field3D> etas, cache;
        std::vector<std::int32_t> identity;
    };
    // Every large allocation is made inside the callback handed to allocate_grid: one zeroed field
    // and one zeroed cache field per colour, and the identity map of grains placed from the seed.
    auto built = core::allocate_grid(nx, ny, nz, count, [&] {
        Built b;
        b.etas.reserve(colours);
        b.cache.reserve(colours);
        for (std::size_t c = 0; c < colours; ++c) {
            b.etas.push_back(core::Field3D::zeros(nx, ny, nz, p.grid.dx, p.grid.dy, p.grid.dz));
            b.cache.push_back(core::Field3D::zeros(nx, ny, nz, p.grid.dx, p.grid.dy, p.grid.dz));
        }
        const grain_growth::GridShape grid{nx, ny, nz};
        b.identity = grain_growth::assign_grains_voronoi(
            grid, grain_growth::place_grain_centres(grid, grains, p.initial_condition.seed));
        return b;
    });
    if (!built) return std::unexpected(built.error().to_error());
    std::vector<core::Field3D> etas = std::move(built->etas);
    std::vector<core::Field3D> cache = std::move(built->cache);
    std::vector<std::int32_t> identity = std::move(built->identity);
    // Boxes are built from the identity map with the relative and absolute expansions. Their
    // overlaps form the collision graph, which the greedy colouring turns into one field index per
    // grain.
    std::vector<GrainAabb> boxes =
        build_grain_boxes(identity, nx, ny, nz, grains, p.aabb.epsilon_r, p.aabb.epsilon_a);
    std::vector<std::uint64_t> mapping = greedy_coloring(build_collision_graph(boxes, nx, ny, nz));

    // A first colouring that needs more fields than max_num_eta is a configuration error, not a
    // runtime one.
    if (auto ok = check_color_mapping(mapping, p.max_num_eta, "initialization"); !ok) {
        return std::unexpected(core::CoreError::configuration(ok.error()).to_error());
    }
    // The greedy colouring has no gaps, so max + 1 is also the count of colours used.
    const std::uint64_t used = mapping.empty() ? 0 : *std::max_element(mapping.begin(), mapping.end()) + 1;
    write_stderr("  Initial coloring: " + std::to_string(used) + " colors used (max_num_eta = " +
                 std::to_string(p.max_num_eta) + ")\n");

    // Each field c becomes the indicator of its colour, 1 where the voxel's colour is c and 0
    // elsewhere. Voxels with colour -1 are 0 in every field. Each task writes only its own field.
    const std::vector<std::int32_t> colour_field = grain_color_field(identity, mapping, p.max_num_eta, nx, ny, nz);
    core::parallel_for(0, colours, nx * ny * nz, [&](std::size_t c) {
        std::vector<double>& values = etas[c].data;
        const std::int32_t want = static_cast<std::int32_t>(c);
        for (std::size_t v = 0; v < values.size(); ++v) values[v] = colour_field[v] == want ? 1.0 : 0.0;
    });
    const core::Laplacian lap(p.grid.dx, p.grid.dy, p.grid.dz);

    s_.config = std::move(p);
    s_.eta_fields = std::move(etas);
    s_.eta_cache = std::move(cache);
    s_.grain_identity = std::move(identity);
    s_.grain_aabbs = std::move(boxes);
    s_.color_mapping = std::move(mapping);
    s_.laplacian = lap;
    s_.current_step = 0;
    // The axis warning is given only for periodic boundaries.
    if (s_.config->periodic_boundary) core::warn_axis_without_interior(kTarget, {{"nx", nx}, {"ny", ny}, {"nz", nz}});
    return {};
}

// ---------------------------------------------------------------------------------------------------------
// Time step

core::CoreResult<> GrainGrowthRemappedSolver::step() const {
    if (!s_.config) return std::unexpected(execution("Solver not initialized"));
    const GrainGrowthRemappedParams& p = *s_.config;
    const std::size_t nx = to_size(p.grid.nx), ny = to_size(p.grid.ny), nz = to_size(p.grid.nz);
    const double dt = p.time.dt, kappa = p.kappa, mobility = p.mobility, omega = p.omega, gamma = p.gamma;
    const double thr = p.eta_threshold;
    const bool periodic = p.periodic_boundary;
    const std::size_t e = to_size(p.max_num_eta);
    if (!s_.laplacian) return std::unexpected(execution("Laplacian not initialized"));
    if (!s_.eta_fields) return std::unexpected(execution("Eta fields not initialized"));
    if (!s_.eta_cache) return std::unexpected(execution("Eta cache not initialized"));
    std::vector<core::Field3D>& fields = *s_.eta_fields;
    const core::Laplacian& coeff = *s_.laplacian;
    const std::size_t count = nx * ny * nz;
    // Too few fields, or a field of the wrong size, breaks an invariant that load_config sets up.
    // It is treated as a panic rather than returned as an error.
    if (fields.size() < e || s_.eta_cache->size() < e) core::panic("fewer order-parameter fields than max_num_eta");
    for (std::size_t i = 0; i < e; ++i) {
        if (fields[i].data.size() != count) core::panic("order-parameter field does not match the grid");
    }

    // Every new value is computed from the old fields into a second set of arrays, which then takes the
    // fields' place: one pass over the grid, row by row (the Laplacians of a row's fields, then their
    // updates), with the rows shared among the workers. Each voxel's sum over the other fields keeps its
    // own order: ascending field index from 0.
    if (next_.size() != e) next_.assign(e, {});
    // next_ is reallocated only when its shape differs, so later steps reuse the same buffers.
    for (std::size_t i = 0; i < e; ++i) {
        if (next_[i].size() != count) next_[i].assign(count, 0.0);
    }
    // Checked before the row Laplacian is built, which needs two points along x and y in the
    // zero-flux case.
    if (!periodic && (nx < 2 || ny < 2)) core::panic("zero-flux Laplacian needs at least two points along x and y");
    const core::RowLaplacian row_lap(nx, ny, nz, periodic, coeff.cx, coeff.cy, coeff.cz);
    std::vector<const double*> old(e);
    std::vector<double*> out(e);
    for (std::size_t i = 0; i < e; ++i) {
        old[i] = fields[i].data.data();
        out[i] = next_[i].data();
    }
    const grain_growth::AllenCahnTerms terms{dt, mobility, omega, 2.0 * gamma};
    // A row is nx voxels of all e fields, with ny * nz rows in total. Each row reads only the old
    // arrays and writes only its own slice of next_, so the rows can run in any order.
    core::for_rows(ny * nz, nx * e, [&](std::size_t row) {
        const grain_growth::OrderParameterRows rows(e, nx, 0);
        grain_growth::laplacians_and_squares(row_lap, row, old.data(), rows);
        const std::size_t base = row * nx;
        grain_growth::with_squares_of_others(rows, [&](std::size_t i, const double* others) {
            snapped_update_row(terms, kappa, thr, nx, old[i] + base, rows.laplacian(i), others, out[i] + base);
        });
    });
    // The swap exchanges buffers without copying. The old values end up in next_ and are
    // overwritten by the next step.
    for (std::size_t i = 0; i < e; ++i) fields[i].data.swap(next_[i]);

    // Ghost layers are refreshed after the swap, so the next step's Laplacian sees the new values
    // at the wrap. The work estimate counts face voxels: a 10×10×10 grid gives 2 · (100 + 100 +
    // 100) = 600.
    if (periodic) {
        // The outer layers of each field, the fields side by side.
        const std::size_t outer = 2 * (nx * ny + nx * nz + ny * nz);
        core::parallel_for(0, e, outer, [&](std::size_t i) { core::apply_periodic_ghost_layers(fields[i].data, nx, ny, nz); });
    }
    return {};
}

// ---------------------------------------------------------------------------------------------------------
// Remapping

core::CoreResult<> GrainGrowthRemappedSolver::remap(std::uint64_t step_number) const {
    if (!s_.config) return std::unexpected(execution("Solver not initialized"));
    const GrainGrowthRemappedParams& p = *s_.config;
    const std::size_t nx = to_size(p.grid.nx), ny = to_size(p.grid.ny), nz = to_size(p.grid.nz);
    const std::size_t grains = to_size(p.max_num_grains);
    const std::uint64_t max_num_eta = p.max_num_eta;
    const double eps_r = p.aabb.epsilon_r, eps_a = p.aabb.epsilon_a;
    if (!s_.eta_fields) return std::unexpected(execution("Eta fields not initialized"));
    if (!s_.color_mapping) return std::unexpected(execution("Color mapping not initialized"));
    // A copy, because s_.color_mapping is replaced below while move_recoloured_values still needs
    // the old colours.
    const std::vector<std::uint64_t> old_colors = *s_.color_mapping;
    if (!s_.eta_cache) return std::unexpected(execution("Eta cache not initialized"));
    if (!s_.grain_aabbs) return std::unexpected(execution("Grain AABBs not initialized"));
    std::vector<core::Field3D>& fields = *s_.eta_fields;
    std::vector<std::span<const double>> old_values;
    old_values.reserve(fields.size());
    for (const core::Field3D& f : fields) old_values.emplace_back(f.data);
    // The fields are read in place: they change only once the new colouring has passed its check.
    std::vector<std::int32_t> identity = rebuild_grain_identity(*s_.grain_aabbs, old_colors, old_values, nx, ny, nz);

    // The new boxes come from the rebuilt identity map. Both the new graph and the moving of
    // values depend on them.
    std::vector<GrainAabb> boxes = build_grain_boxes(identity, nx, ny, nz, grains, eps_r, eps_a);
    // Grains keep their fields wherever the new graph allows; when the kept colours leave too few fields
    // for the rest, the whole graph is coloured afresh, which needs the fewest colours.
    const CollisionGraph graph = build_collision_graph(boxes, nx, ny, nz);
    std::vector<std::uint64_t> mapping = coloring_keeping(graph, old_colors);
    // The kept colouring is accepted only if every colour fits below max_num_eta. Otherwise the
    // graph is coloured again from scratch by degree.
    if (!mapping.empty() && *std::max_element(mapping.begin(), mapping.end()) >= max_num_eta) {
        mapping = greedy_coloring(graph);
    }

    // A failed check leaves fields, boxes, colouring and identity as they were, and returns
    // success, so the run continues with the previous colouring.
    if (auto ok = check_color_mapping(mapping, max_num_eta, "remapping at step " + std::to_string(step_number)); !ok) {
        write_stderr("  Remapping skipped at step " + std::to_string(step_number) + ": " + ok.error() + "\n");
        return {};
    }
    // The fields beyond max_num_eta, if any, keep their values.
    std::vector<std::span<double>> moved;
    for (std::size_t j = 0; j < to_size(max_num_eta) && j < fields.size(); ++j) moved.emplace_back(fields[j].data);
    // Uses both the old boxes from s_ and the new ones, so it has to run before s_.grain_aabbs is
    // replaced on the next line.
    move_recoloured_values(*s_.grain_aabbs, boxes, old_colors, mapping, moved, nx, ny, nz);
    // This is max + 1, which can be more than the distinct colours counted in statistics when the
    // kept colouring has gaps.
    const std::uint64_t used = mapping.empty() ? 0 : *std::max_element(mapping.begin(), mapping.end()) + 1;
    s_.grain_aabbs = std::move(boxes);
    s_.color_mapping = std::move(mapping);
    s_.grain_identity = std::move(identity);
    write_stderr("  Remapping done: " + std::to_string(used) + " colors used (max=" + std::to_string(max_num_eta) + ")\n");
    return {};
}

// ---------------------------------------------------------------------------------------------------------
// Outputs and statistics

core::CoreResult<> GrainGrowthRemappedSolver::write_output(std::uint64_t step_number) const {
    if (!s_.config) return std::unexpected(execution("Solver not initialized"));
    const GrainGrowthRemappedParams& p = *s_.config;
    const std::size_t nx = to_size(p.grid.nx), ny = to_size(p.grid.ny), nz = to_size(p.grid.nz);
    const std::string& dir = p.output.directory;
    // An empty directory text means the current directory.
    if (auto r = core::output::create_directory(dir); !r) return r;
    if (!s_.eta_fields) return std::unexpected(execution("Eta fields not initialized"));
    if (!s_.grain_identity) return std::unexpected(execution("Grain identity not initialized"));
    if (!s_.color_mapping) return std::unexpected(execution("Color mapping not initialized"));
    const std::vector<std::int32_t>& identity = *s_.grain_identity;

    if (auto r = write_vtk_int_field(identity, step_number, nx, ny, nz, dir, "grain_identity"); !r) return r;
    const std::vector<std::int32_t> colours = grain_color_field(identity, *s_.color_mapping, p.max_num_eta, nx, ny, nz);
    if (auto r = write_vtk_int_field(colours, step_number, nx, ny, nz, dir, "grain_color"); !r) return r;
    const std::vector<std::uint64_t> dominant = dominant_eta_field(*s_.eta_fields, nx, ny, nz);
    std::vector<std::int32_t> dominant32(dominant.size());
    for (std::size_t v = 0; v < dominant.size(); ++v) {
        // Field indices are small, so narrowing through uint32 keeps the index as an int32 for the
        // integer writer.
        dominant32[v] = static_cast<std::int32_t>(static_cast<std::uint32_t>(dominant[v]));
    }
    if (auto r = write_vtk_int_field(dominant32, step_number, nx, ny, nz, dir, "dominant_eta"); !r) return r;
    const std::vector<core::Field3D>& fields = *s_.eta_fields;
    for (std::size_t k = 0; k < fields.size(); ++k) {
        std::string index = std::to_string(k);
        // Field names are padded to two digits: 3 gives eta_03, 12 gives eta_12 and 100 gives
        // eta_100. unstable_at pads the same way, so its messages match the file names.
        if (index.size() < 2) index.insert(0, 1, '0');
        if (auto r = write_vtk_float_field(fields[k].data, step_number, nx, ny, nz, dir, "eta_" + index); !r) return r;
    }
    return {};
}

// Drops the location of any non-finite value; checked_statistics keeps it.
std::optional<GrainStatistics> GrainGrowthRemappedSolver::compute_statistics() const {
    std::optional<Summary> s = summarize();
    if (!s) return std::nullopt;
    return s->stats;
}

std::optional<GrainGrowthRemappedSolver::Summary> GrainGrowthRemappedSolver::summarize() const {
    if (!s_.eta_fields || !s_.grain_identity || !s_.color_mapping) return std::nullopt;
    const std::vector<core::Field3D>& fields = *s_.eta_fields;
    Summary summary;
    GrainStatistics& out = summary.stats;
    out.active_grains = count_active_grains(*s_.grain_identity);

    constexpr std::size_t kNone = static_cast<std::size_t>(-1);
    struct Part {
        double sum, min, max;
        std::size_t non_finite;  // first index of the chunk holding NaN or an infinity, or kNone
    };
    std::vector<std::size_t> first(fields.size() + 1, 0);
    // first[f] is the index of field f's first chunk. For two fields of 20000 values each, every
    // field has 2 chunks and first = {0, 2, 4}.
    for (std::size_t f = 0; f < fields.size(); ++f) first[f + 1] = first[f] + (fields[f].data.size() + kChunk - 1) / kChunk;
    std::vector<Part> parts(first.back());
    std::size_t total_values = 0;
    for (const core::Field3D& f : fields) total_values += f.data.size();
    core::parallel_for(0, parts.size(), parts.empty() ? 0 : total_values / parts.size() + 1, [&](std::size_t t) {
        // Finds the field that owns task t. In the example above, t = 3 gives upper_bound at index
        // 2, so f = 1, begin = (3 − 2) · 16384 = 16384 and end = 20000.
        const std::size_t f = static_cast<std::size_t>(std::upper_bound(first.begin(), first.end(), t) - first.begin() - 1);
        const std::vector<double>& v = fields[f].data;
        const std::size_t begin = (t - first[f]) * kChunk;
        const std::size_t end = std::min(v.size(), begin + kChunk);
        // min and max start from the chunk's own first value. fmin and fmax then skip NaN whenever
        // the other argument is a number.
        Part part{0.0, v[begin], v[begin], kNone};
        bool finite = true;
        for (std::size_t q = begin; q < end; ++q) {
            part.sum += v[q];
            part.min = std::fmin(part.min, v[q]);
            part.max = std::fmax(part.max, v[q]);
            // The test is false for NaN and for both infinities, so one flag covers both. The
            // slower search for the first such index runs only in chunks that contain one.
            finite = finite && std::fabs(v[q]) <= std::numeric_limits<double>::max();
        }
        if (!finite) {
            for (std::size_t q = begin; q < end && part.non_finite == kNone; ++q) {
                if (!std::isfinite(v[q])) part.non_finite = q;
            }
        }
        parts[t] = part;
    });
    double total = 0.0;
    std::size_t values = 0;
    bool any = false;
    // Chunks are joined in fixed order, by field and then by chunk. The sum therefore does not
    // depend on how many workers ran. The reported non-finite value is the first by field, then by
    // position.
    for (std::size_t f = 0; f < fields.size(); ++f) {
        double field_sum = 0.0;
        for (std::size_t t = first[f]; t < first[f + 1]; ++t) {
            field_sum += parts[t].sum;
            if (!any) {
                out.eta_min = parts[t].min;
                out.eta_max = parts[t].max;
                any = true;
            } else {
                out.eta_min = std::fmin(out.eta_min, parts[t].min);
                out.eta_max = std::fmax(out.eta_max, parts[t].max);
            }
            if (!summary.non_finite && parts[t].non_finite != kNone) {
                summary.non_finite = std::pair<std::size_t, std::size_t>{f, parts[t].non_finite};
            }
        }
        total += field_sum;
        values += fields[f].data.size();
    }
    out.eta_mean = total / static_cast<double>(values);
    out.colors_used = count_colors_used(*s_.color_mapping);
    return summary;
}

core::CoreResult<> GrainGrowthRemappedSolver::unstable_at(
    std::uint64_t step, const std::optional<std::pair<std::size_t, std::size_t>>& bad) const {
    // No bad value, or no configuration, means the step is not unstable.
    if (!bad || !s_.config) return {};
    std::string index = std::to_string(bad->first);
    if (index.size() < 2) index.insert(0, 1, '0');
    return std::unexpected(core::unstable_error(step, "eta_" + index, bad->second, to_size(s_.config->grid.nx),
                                                to_size(s_.config->grid.ny)));
}

core::CoreResult<GrainStatistics> GrainGrowthRemappedSolver::checked_statistics(std::uint64_t step) const {
    const std::optional<Summary> s = summarize();
    // With nothing initialized, empty statistics are returned without an error.
    if (!s) return GrainStatistics{};
    if (auto r = unstable_at(step, s->non_finite); !r) return std::unexpected(r.error());
    return s->stats;
}

core::CoreResult<> GrainGrowthRemappedSolver::check_finite(std::uint64_t step) const {
    if (!s_.eta_fields) return {};
    const std::vector<core::Field3D>& fields = *s_.eta_fields;
    for (std::size_t f = 0; f < fields.size(); ++f) {
        // Fields are scanned in index order, and the first non-finite value of the lowest field is
        // reported.
        if (auto at = core::first_non_finite(fields[f].data)) {
            return unstable_at(step, std::pair<std::size_t, std::size_t>{f, *at});
        }
    }
    return {};
}

void GrainGrowthRemappedSolver::print_progress() const {
    if (const std::optional<Summary> s = summarize()) print_statistics(s->stats);
}

void GrainGrowthRemappedSolver::print_statistics(const GrainStatistics& st) const {
    std::string step_text = std::to_string(s_.current_step);
    // The step number is right-aligned to six characters: 42 prints as "    42".
    if (step_text.size() < 6) step_text.insert(0, 6 - step_text.size(), ' ');
    write_stderr("Step " + step_text + ": eta [" + core::format_fixed(st.eta_min, 4) + ", " +
                 core::format_fixed(st.eta_max, 4) + "] mean=" + core::format_fixed(st.eta_mean, 4) +
                 ", active_grains=" + std::to_string(st.active_grains) + ", colors_used=" +
                 std::to_string(st.colors_used) + "\n");
}

// ---------------------------------------------------------------------------------------------------------
// Runs

core::RunPlan GrainGrowthRemappedSolver::run_plan(core::output::DirectoryLock& lock, RunTrack& track,
                                                  const ProgressReporter* remap_events) const {
    // Reads the configuration without checking it; run and run_mut both check s_.config before
    // calling here.
    const GrainGrowthRemappedParams& p = *s_.config;
    core::RunPlan plan;
    plan.total_steps = p.time.num_steps;
    // One run per output directory: held until the run returns.
    plan.open = core::keep_lock(lock, [&p] { return core::output::DirectoryLock::acquire(p.output.directory); });
    plan.step = [this, &track, remap_events,
                 remap_interval = p.remapping.interval](std::uint64_t s) -> core::CoreResult<> {
        if (auto r = step(); !r) return r;
        // Each step invalidates the statistics, so the outputs of this step recompute and recheck
        // them unless a remap has already done so.
        track.checked = false;
        if (core::every(s, remap_interval)) {
            if (auto r = remap(s); !r) return r;
            if (remap_events) {
                // The framework's run reports the grains after each remapping, checked as the outputs are.
                auto st = checked_statistics(s);
                if (!st) return std::unexpected(st.error());
                track.stats = *st;
                track.checked = true;
                event::RemappingPerformed e;
                e.timestamp = current_timestamp();
                e.step = s;
                e.active_grains = st->active_grains;
                e.colors_used = st->colors_used;
                remap_events->emit(ProgressEvent(std::move(e)));
            }
        }
        // current_step advances only after the step and any remap have succeeded.
        s_.current_step = s;
        return {};
    };
    plan.due = [output_interval = p.output.interval](std::uint64_t s) {
        // Outputs fall due only on the output interval; the second flag is always false here.
        return core::OutputsDue{core::every(s, output_interval), false};
    };
    // The statistics of a step go with the check of its fields: a value that is not finite ends the run
    // before anything of that step is written or reported.
    plan.outputs = [this, &track](const core::OutputPoint& pt, const core::PointNotes& notes) -> core::CoreResult<> {
        // At the last point only the finiteness check runs, and it is skipped if this step was
        // already checked. No files are written at that point.
        if (pt.last()) return track.checked ? core::CoreResult<>{} : check_finite(pt.step);
        // The statistics are computed at most once per step, and an unstable value ends the run
        // before anything of this step is written.
        if (!track.checked) {
            const std::optional<Summary> summary = summarize();
            if (summary) {
                if (auto r = unstable_at(pt.step, summary->non_finite); !r) return r;
            }
            track.stats = summary ? std::optional<GrainStatistics>(summary->stats) : std::nullopt;
            track.checked = true;
        }
        notes.checked();
        if (auto r = write_output(pt.step); !r) return r;
        notes.saved();
        return {};
    };
    return plan;
}

Result<> GrainGrowthRemappedSolver::run_mut(const ProgressReporter& reporter) {
    if (!s_.config) return std::unexpected(not_initialized());
    const GrainGrowthRemappedParams& p = *s_.config;
    RunTrack track;
    core::RunEventSettings e(kTarget, GridInfo{p.grid.nx, p.grid.ny, p.grid.nz, p.grid.dx, p.grid.dy, p.grid.dz},
                             p.time.num_steps, p.time.dt, p.output.directory);
    e.heading = core::run_title("Grain Growth Remapped Solver") + " \xE2\x80\x94 Grid: " + std::to_string(p.grid.nx) + " x " +
                std::to_string(p.grid.ny) + " x " + std::to_string(p.grid.nz) +
                ", steps: " + std::to_string(p.time.num_steps) + ", dt: " + core::format_shortest(p.time.dt);
    e.heading_target = kTarget;
    e.started_at = core::OpeningPoint::AfterOpen;
    // Before any statistics exist, the metrics report zeros.
    e.metrics = [&track] {
        const GrainStatistics st = track.stats.value_or(GrainStatistics{});
        return ProgressMetrics{st.eta_min, st.eta_max, st.eta_mean, st.active_grains, st.colors_used};
    };
    // A run with no steps still completes as far as its events report.
    e.empty_run_complete = true;
    core::RunEvents events(reporter, std::move(e));
    core::output::DirectoryLock lock;
    return core::run_plugin_schedule(run_plan(lock, track, &reporter), {&events});
}

Result<> GrainGrowthRemappedSolver::run() const {
    if (!s_.config) return std::unexpected(not_initialized());
    const GrainGrowthRemappedParams& p = *s_.config;
    RunTrack track;
    core::ConsoleLines console;
    console.banner = [&p] {
        std::string banner;
        auto line = [&](const std::string& text) {
            banner += text;
            banner.push_back('\n');
        };
        line(kRule);
        line("Grain Growth Remapped Solver");
        line(kRule);
        line("Grid: " + std::to_string(p.grid.nx) + " x " + std::to_string(p.grid.ny) + " x " + std::to_string(p.grid.nz));
        line("Time steps: " + std::to_string(p.time.num_steps));
        line("dt: " + core::format_shortest(p.time.dt) + ", dx: " + core::format_shortest(p.grid.dx));
        line("kappa: " + core::format_shortest(p.kappa) + ", mobility: " + core::format_shortest(p.mobility) +
             ", omega: " + core::format_shortest(p.omega) + ", gamma: " + core::format_shortest(p.gamma));
        line(std::string("Boundary: ") + (p.periodic_boundary ? "periodic" : "neumann"));
        line("Max grains: " + std::to_string(p.max_num_grains) + ", Max eta fields: " + std::to_string(p.max_num_eta));
        // The ratio of grains to fields: for example, 1000 grains over 20 fields prints as 50x.
        line("Memory reduction: " +
             core::format_shortest(static_cast<double>(p.max_num_grains) / static_cast<double>(p.max_num_eta)) + "x (" +
             std::to_string(p.max_num_eta) + " eta fields vs " + std::to_string(p.max_num_grains) + " grains)");
        line(kRule);
        line("");
        write_stderr(banner);
    };
    // The banner is printed before the output directory is opened.
    console.banner_at = core::OpeningPoint::BeforeOpen;
    // Prints only when this step's statistics were computed by the output check.
    console.status = [this, &track](const core::OutputPoint&) {
        if (track.stats) print_statistics(*track.stats);
    };
    console.closing = [] {
        write_stderr(std::string("\n") + kRule + "\nSimulation completed successfully!\n" + kRule + "\n");
    };
    core::output::DirectoryLock lock;
    return core::run_plugin_schedule(run_plan(lock, track, nullptr), {&console});
}

// Returns a solver with no configuration. load_config must succeed before it can step or run.
std::unique_ptr<AppPlugin> create_grain_growth_remapped_solver() {
    return std::make_unique<GrainGrowthRemappedSolver>();
}

}  // namespace tessalume::grain_growth_remapped
