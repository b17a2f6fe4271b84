// The periodic Voronoi polycrystal that the grain solvers start from.
#pragma once

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <expected>
#include <filesystem>
#include <initializer_list>
#include <limits>
#include <mutex>
#include <new>
#include <numbers>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "core/clock.hpp"
#include "core/config_road.hpp"
#include "core/config_records.hpp"
#include "core/core_error.hpp"
#include "core/log.hpp"
#include "core/number_text.hpp"
#include "core/output/output.hpp"
#include "core/parallel.hpp"
#include "core/record_reader.hpp"
#include "core/rows.hpp"
#include "core/reporters.hpp"
#include "core/rng.hpp"
#include "core/run_schedule.hpp"
#include "core/stability.hpp"
#include "core/step_limits.hpp"
#include "tessalume/config_value.hpp"
#include "tessalume/error.hpp"
#include "tessalume/progress.hpp"
#include "solvers/grand_potential/common/grain/grid.hpp"

namespace tessalume::gp_grain {

struct Seed {
    double x = 0.0, y = 0.0;
};

// One uniform double in [0, 1) from one 64-bit output.
double uniform(core::SeededRng& rng);

// n seeds in [0, Lx) × [0, Ly), two draws each, x first.
std::vector<Seed> draw_seeds(core::SeededRng& rng, std::size_t n, double Lx, double Ly);

// Minimum image of a difference along an axis of length L.
double min_image(double d, double L);

// The cosine blend: 0 beyond 1, falling from 1 (t <= 0) to 0 (t = 1).
double cosine_blend(double t);

// How the blend arguments are grouped: ((d1 − d2) + w) / 2w (grain + Cahn-Hilliard) or
// (d1 − (d2 − w)) / 2w (grain + spinodal).
enum class BlendGrouping { DifferenceFirst, WidthFirst };

// Fills etas[g][cell] for every grain from the nearest and second-nearest seed of each cell (periodic
// distances, ties to the lower index). Every other value is left as it is (zero on entry).
void fill_voronoi(std::vector<std::vector<double>>& etas, const std::vector<Seed>& seeds, const GridDims& g,
                         double Lx, double Ly, double w, BlendGrouping grouping);

}  // namespace tessalume::gp_grain
