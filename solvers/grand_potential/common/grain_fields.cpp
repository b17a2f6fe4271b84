/*
 * Implements the grain solvers' shared helpers: reading and size-checking the grid, the periodic
 * Laplacian, a brute-force Voronoi start that scans every seed for each cell, the grain map and
 * the count of grains still present, and range statistics. It also covers the formatting and VTK
 * arrays of the output files, the configuration checks and the per-step check of the state fields.
 * Nothing here keeps state between calls except the grid record, which is built once.
 */
#include "solvers/grand_potential/common/grain_fields.hpp"


namespace tessalume::gp_grain {

const core::Record<GridParams>& GridParams::toml_record() {
    // Built once on the first call and shared by both readers below; nx and ny must be present,
    // while Lx and Ly default to 100.
    static const auto r = core::Record<GridParams>("GridParams")
                              .required("nx", &GridParams::nx)
                              .required("ny", &GridParams::ny)
                              .defaulted("Lx", &GridParams::Lx, 100.0)
                              .defaulted("Ly", &GridParams::Ly, 100.0);
    return r;
}

core::ReadResult<GridParams> visit_grain_grid_params_map(const toml::table& t) {
    return GridParams::toml_record().read_table(t);
}

core::ReadResult<GridParams> visit_grain_grid_params_seq(const toml::array& a) {
    return GridParams::toml_record().read_array(a);
}

std::optional<std::size_t> checked_cells(std::uint64_t nx, std::uint64_t ny, std::uint64_t fields) {
    // The largest cell count whose doubles still fit in std::size_t bytes. Each test divides
    // instead of multiplying, so nothing overflows: with a 64-bit size_t, nx = ny = 2^31 is
    // refused because 2^31 exceeds limit / 2^31.
    constexpr std::uint64_t limit = std::numeric_limits<std::size_t>::max() / sizeof(double);
    if (nx == 0 || ny == 0) return std::nullopt;
    if (nx > limit / ny) return std::nullopt;
    const std::uint64_t n = nx * ny;
    // A fields value of 0 skips this test; otherwise n · fields · sizeof(double) fits.
    if (fields > 0 && n > limit / fields) return std::nullopt;
    return static_cast<std::size_t>(n);
}

void periodic_laplacian(std::span<const double> v, const GridDims& g, std::span<double> out) {
    // Each row writes only its own row of out, which must hold g.cells() values.
    core::for_rows(g.ny, g.nx, [&](std::size_t j) {
        const Stencil st(v, g, j);
        double* o = out.data() + g.nx * j;
        for (std::size_t i = 0; i < g.nx; ++i) o[i] = st.at(i);
    });
}

std::vector<double> periodic_laplacian(std::span<const double> v, const GridDims& g) {
    std::vector<double> out(g.cells());
    periodic_laplacian(v, g, out);
    return out;
}

double uniform(core::SeededRng& rng) { return rng.next_f64(); }

std::vector<Seed> draw_seeds(core::SeededRng& rng, std::size_t n, double Lx, double Ly) {
    std::vector<Seed> seeds(n);
    for (Seed& s : seeds) {
        s.x = Lx * uniform(rng);
        s.y = Ly * uniform(rng);
    }
    return seeds;
}

double min_image(double d, double L) {
    if (d > L * 0.5) d = d - L;
    if (d < -0.5 * L) d = d + L;
    return d;
}

double cosine_blend(double t) {
    const double m = std::fmax(t, 0.0);
    if (m > 1.0) return 0.0;
    return (std::cos(std::numbers::pi * m) + 1.0) * 0.5;
}

void fill_voronoi(std::vector<std::vector<double>>& etas, const std::vector<Seed>& seeds, const GridDims& g,
                         double Lx, double Ly, double w, BlendGrouping grouping) {
    const std::size_t n = seeds.size();
    const double two_w = w + w;
    core::for_rows(g.ny, g.nx, [&](std::size_t j) {
        const double py = static_cast<double>(j) * g.dy;
        for (std::size_t i = 0; i < g.nx; ++i) {
            const double px = static_cast<double>(i) * g.dx;
            double d1 = std::numeric_limits<double>::max(), d2 = d1;
            std::size_t k1 = 0, k2 = 0;
            for (std::size_t k = 0; k < n; ++k) {
                const double ddx = min_image(px - seeds[k].x, Lx);
                const double ddy = min_image(py - seeds[k].y, Ly);
                const double dist = std::sqrt(ddx * ddx + ddy * ddy);
                // Strict comparisons keep the lower seed index on equal distances; a new nearest
                // seed pushes the old one to second place.
                if (dist < d1) {
                    d2 = d1;
                    k2 = k1;
                    d1 = dist;
                    k1 = k;
                } else if (dist < d2) {
                    d2 = dist;
                    k2 = k;
                }
            }
            double t_near, t_second;
            if (grouping == BlendGrouping::DifferenceFirst) {
                t_near = ((d1 - d2) + w) / two_w;
                t_second = ((d2 - d1) + w) / two_w;
            } else {
                t_near = (d1 - (d2 - w)) / two_w;
                t_second = (d2 - (d1 - w)) / two_w;
            }
            const std::size_t idx = i + g.nx * j;
            // e1 is exactly 1 once the second seed is more than w farther, and e2 is 0 once it is
            // at least w farther.
            etas[k1][idx] = d2 - w > d1 ? 1.0 : cosine_blend(t_near);
            if (k2 != k1) etas[k2][idx] = d1 + w > d2 ? cosine_blend(t_second) : 0.0;
        }
    });
}

// Each etas[g] must hold at least `cells` values. With cells = 10000 the blocks are [0, 4096),
// [4096, 8192) and [8192, 10000), each with its own stack buffer of best values.
std::vector<std::int32_t> grain_map(const std::vector<std::vector<double>>& etas, std::size_t cells) {
    std::vector<std::int32_t> map(cells, 0);
    if (etas.empty()) return map;
    // Each cell is decided on its own: blocks of cells share the worker pool. A block goes through the
    // grains one after another, each read along its cells, so that many grains cost a pass over memory
    // rather than a jump between arrays per value; every cell still meets the grains in index order.
    constexpr std::size_t kBlock = 4096;
    core::parallel_for(0, (cells + kBlock - 1) / kBlock, kBlock * etas.size(), [&](std::size_t b) {
        const std::size_t begin = b * kBlock, end = std::min(cells, begin + kBlock);
        double best[kBlock];
        std::copy(etas[0].begin() + static_cast<std::ptrdiff_t>(begin),
                  etas[0].begin() + static_cast<std::ptrdiff_t>(end), best);
        std::fill(map.begin() + static_cast<std::ptrdiff_t>(begin), map.begin() + static_cast<std::ptrdiff_t>(end), 0);
        for (std::size_t g = 1; g < etas.size(); ++g) {
            const double* e = etas[g].data();
            for (std::size_t k = begin; k < end; ++k) {
                if (e[k] > best[k - begin]) {
                    best[k - begin] = e[k];
                    map[k] = static_cast<std::int32_t>(g);
                }
            }
        }
    });
    return map;
}

std::uint64_t map_active_grains(const std::vector<std::int32_t>& map, std::size_t grains) {
    std::vector<double> counts(grains, 0.0);
    // Every map entry must be a grain index below `grains`.
    for (std::int32_t g : map) counts[static_cast<std::uint32_t>(g)] += 1.0;
    const double n = static_cast<double>(map.size());
    std::uint64_t active = 0;
    for (double c : counts)
        if (c / n > 0.001) ++active;
    return active;
}

RangeStats range_stats(std::span<const double> v) {
    // Empty input keeps the starting min and max and a mean of 0. fmin and fmax skip NaN, but a
    // NaN still makes the mean NaN.
    RangeStats s;
    double sum = 0.0;
    for (double x : v) {
        s.min = std::fmin(s.min, x);
        s.max = std::fmax(s.max, x);
        sum += x;
    }
    s.mean = v.empty() ? 0.0 : sum / static_cast<double>(v.size());
    return s;
}

std::string step_digits(std::uint64_t step) {
    std::string s = std::to_string(step);
    // 42 becomes 000042; seven or more digits are left as they are.
    if (s.size() < 6) s.insert(0, 6 - s.size(), '0');
    return s;
}

void write_vtk_float_array(core::output::VtkImageWriter& out, std::string_view name,
                                  std::span<const double> values, const GridDims& g) {
    out.begin_array("Float64", name);
    // Only the first g.cells() values are written, nx to a line.
    out.shortest(values.first(g.cells()), core::output::ValueLayout::rows(g.nx));
    out.end_array();
}

void write_vtk_int_array(core::output::VtkImageWriter& out, std::string_view name,
                                std::span<const std::int32_t> values, const GridDims& g) {
    out.begin_array("Int32", name);
    out.integers(values.first(g.cells()), core::output::ValueLayout::rows(g.nx));
    out.end_array();
}

std::optional<std::string> check_computable(const GridParams& grid, double dt,
                                                   std::initializer_list<NamedValue> coefficients) {
    const NamedValue lengths[] = {{"Lx", grid.Lx}, {"Ly", grid.Ly}};
    const std::uint64_t cells[] = {grid.nx, grid.ny};
    for (int a = 0; a < 2; ++a) {
        // The spacing test catches a zero, negative or NaN length in one comparison. An infinite
        // length passes it and is caught on the next line. Lx is checked fully before Ly.
        const double spacing = lengths[a].value / static_cast<double>(cells[a]);
        if (!(spacing > 0.0)) return std::string("Grid ") + lengths[a].name + " must be positive";
        if (!std::isfinite(lengths[a].value)) return std::string("Grid ") + lengths[a].name + " must be finite";
    }
    if (!std::isfinite(dt)) return "dt must be finite";
    for (const NamedValue& c : coefficients)
        if (!std::isfinite(c.value)) return std::string(c.name) + " must be finite";
    return std::nullopt;
}

std::optional<std::string> read_inline_grid_time(const ConfigValue& config, GridParams& grid,
                                                        core::TimeParams& time) {
    namespace cfg = core::config;
    const ConfigValue* g = cfg::value_at(config, "grid");
    const ConfigValue* t = cfg::value_at(config, "time");
    if (!g) return "Missing 'grid' configuration";
    if (!t) return "Missing 'time' configuration";
    const std::optional<std::uint64_t> nx = cfg::non_empty_table(g) ? cfg::count_at(*g, "nx") : std::nullopt;
    if (!nx) return "Missing 'grid.nx'";
    const std::optional<std::uint64_t> ny = cfg::count_at(*g, "ny");
    if (!ny) return "Missing 'grid.ny'";
    // grid is written as soon as both counts are found, so a later failure in `time` leaves grid
    // changed while `time` stays untouched. Any inline Ly is ignored.
    grid.nx = *nx;
    grid.ny = *ny;
    grid.Lx = cfg::number_or(*g, "Lx", 100.0);
    grid.Ly = grid.Lx;
    const std::optional<double> dt = cfg::non_empty_table(t) ? cfg::number_at(*t, "dt") : std::nullopt;
    if (!dt) return "Missing 'time.dt'";
    const std::optional<std::uint64_t> steps = cfg::count_at(*t, "num_steps");
    if (!steps) return "Missing 'time.num_steps'";
    time.dt = *dt;
    time.num_steps = *steps;
    return std::nullopt;
}

void print_out(const std::string& text) { core::write_console(text); }

std::string right_aligned(std::uint64_t v, std::size_t width) {
    std::string s = std::to_string(v);
    // Wider numbers are not cut: 42 in width 5 gives three spaces then 42.
    if (s.size() < width) s.insert(0, width - s.size(), ' ');
    return s;
}


core::CoreResult<> check_fields(std::uint64_t step, const GridDims& g, const std::vector<NamedField>& fields) {
    for (const NamedField& f : fields) {
        // A field gets a range check when either bound is finite, and only a finiteness check
        // otherwise. The first failing field ends the search.
        const bool ranged = std::isfinite(f.lo) || std::isfinite(f.hi);
        if (auto bad = ranged ? core::check_range(step, f.name, f.values, g.nx, g.ny, f.lo, f.hi)
                              : core::check_finite(step, f.name, f.values, g.nx, g.ny)) {
            return std::unexpected(*bad);
        }
    }
    return {};
}

std::vector<NamedField> with_grains(std::vector<NamedField> first, const std::vector<std::vector<double>>& etas,
                                    double lo, double hi) {
    // The spans refer to the arrays of etas, which must outlive the returned list.
    for (std::size_t g = 0; g < etas.size(); ++g) first.push_back({"eta_" + std::to_string(g), etas[g], lo, hi});
    return first;
}

}  // namespace tessalume::gp_grain
