// The shared two-phase step on a grid of many rows, which it takes in several blocks of rows, against
// the same step on a grid of few rows, one block: a grid that repeats the rows of the small one gets
// the small one's values, bit for bit, at every point whose neighbourhood is the same in both. The
// rows at the edges of the large grid's blocks (whose neighbours' mobilities a block computes for
// itself) repeat rows inside the small one.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <vector>

#include "solvers/grand_potential/common/solidification_ripening/model.hpp"

using namespace tessalume;
using namespace tessalume::gp_two_phase;

namespace {

constexpr std::size_t kNx = 7;
constexpr std::size_t kRows = 5;      // one block
constexpr std::size_t kRepeats = 10;  // 50 rows: three blocks

// Every array a step reads or writes, on an nx x ny grid.
struct State {
    Grid2D g;
    std::vector<std::vector<double>> v;
    core::RowPipeline pipe;

    State(std::size_t ny) : g{kNx, ny, 0.7, 0.9}, v(22, std::vector<double>(kNx * ny, 0.0)) {}
    std::span<double> at(std::size_t k) { return v[k]; }
    StepArrays arrays() {
        return {at(0), at(1), at(2), at(3), at(4), at(5), at(6), at(7), at(8), at(9),
                at(10), at(11), at(12), at(13), at(14), at(15)};
    }
    Anisotropy anisotropy() {
        Anisotropy an;
        an.sigma = 0.05;
        an.mu_param = 0.03;
        an.kappa = 1.3;
        an.mobility = 0.8;
        an.cx = 1.0 / (g.dx + g.dx);
        an.cy = 1.0 / (g.dy + g.dy);
        an.grad_x = v[16].data();
        an.grad_y = v[17].data();
        an.grad_z = v[18].data();
        an.kappa_eff = v[19].data();
        an.mobility_eff = v[20].data();
        return an;
    }
};

// Row j of the small grid's initial state: order parameters spread over [0, 1] (one point with both
// at 0), mu around -0.2, and per-point coefficients (kappa in v[20], mobility in v[21]) for the steps
// without anisotropy, whose outputs would sit in v[16] to v[20].
double initial(std::size_t k, std::size_t i, std::size_t j) {
    const std::uint64_t h = (i * 31 + j * 17 + k * 7) % 23;
    const double u = static_cast<double>(h) / 22.0;
    switch (k) {
        case 0: return i == 3 && j == 2 ? 0.0 : u;
        case 1: return i == 3 && j == 2 ? 0.0 : 1.0 - u * u;
        case 2: return -0.2 + 0.1 * (u - 0.5);
        case 20: return 0.8 + 0.3 * u;
        case 21: return 1.1 + 0.2 * u;
        default: return 0.0;
    }
}

State filled(std::size_t ny) {
    State s(ny);
    for (std::size_t k : {0, 1, 2, 20, 21})
        for (std::size_t j = 0; j < ny; ++j)
            for (std::size_t i = 0; i < kNx; ++i) s.v[k][i + kNx * j] = initial(k, i, j % kRows);
    return s;
}

struct Case {
    EnergyModel model;
    bool anisotropic;
    bool conc_current;
};

void step(const Case& c, State& s, BoundaryKind b, bool conc_current) {
    ModelConstants m;
    m.energy_model = c.model;
    m.dt = 0.01;
    m.mu_eq = -0.1;
    StepArrays a = s.arrays();
    if (c.anisotropic) {
        advance(s.pipe, m, s.g, b, a, s.anisotropy(), conc_current);
    } else {
        // The per-point coefficients sit where the anisotropy's outputs would be.
        std::vector<double> kappa = s.v[20], mobility = s.v[21];
        advance(s.pipe, m, s.g, b, a, Coefficient{kappa.data(), 0.0}, Coefficient{mobility.data(), 0.0}, conc_current);
    }
}

void prepare(const Case& c, State& s) {
    if (!c.conc_current) return;
    ModelConstants m;
    m.energy_model = c.model;
    m.mu_eq = -0.1;
    update_concentration(m, s.g, s.v[0], s.v[1], s.v[2], s.v[13], s.v[14], s.v[15]);
}

// Row `big_row` of `big` holds, in every array, the bits of row `small_row` of `small` (from column
// `edge` to column nx - 1 - edge).
void expect_same_row(const State& big, std::size_t big_row, const State& small, std::size_t small_row,
                     std::size_t edge = 0) {
    for (std::size_t k = 0; k < big.v.size(); ++k) {
        for (std::size_t i = edge; i + edge < kNx; ++i) {
            const double x = big.v[k][i + kNx * big_row], y = small.v[k][i + kNx * small_row];
            ASSERT_EQ(std::bit_cast<std::uint64_t>(x), std::bit_cast<std::uint64_t>(y))
                << "array " << k << " point " << i << " row " << big_row << " (" << x << " vs " << y << ")";
        }
    }
}

}  // namespace

TEST(TwoPhaseStepBlocks, ManyRowsGiveTheValuesOfTheRowsTheyRepeat) {
    const Case cases[] = {{EnergyModel::IdealSolution, true, false}, {EnergyModel::IdealSolution, false, true},
                          {EnergyModel::Parabolic, false, false},    {EnergyModel::Parabolic, true, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "parabolic " << (c.model == EnergyModel::Parabolic) << " anisotropic "
                                        << c.anisotropic << " current " << c.conc_current);
        // Periodic: every row, over three steps.
        State small = filled(kRows), big = filled(kRows * kRepeats);
        prepare(c, small);
        prepare(c, big);
        for (int n = 0; n < 3; ++n) {
            step(c, small, BoundaryKind::Periodic, c.conc_current || n > 0);
            step(c, big, BoundaryKind::Periodic, c.conc_current || n > 0);
        }
        for (std::size_t j = 0; j < kRows * kRepeats; ++j) expect_same_row(big, j, small, j % kRows);

        // Zero flux, one step: the rows next to either edge as on the small zero-flux grid, the rows
        // inside as on the small periodic one (but for the columns at the edges, zero flux along x).
        State small_zf = filled(kRows), small_p = filled(kRows), big_zf = filled(kRows * kRepeats);
        for (State* s : {&small_zf, &small_p, &big_zf}) prepare(c, *s);
        step(c, small_zf, BoundaryKind::ZeroFlux, c.conc_current);
        step(c, small_p, BoundaryKind::Periodic, c.conc_current);
        step(c, big_zf, BoundaryKind::ZeroFlux, c.conc_current);
        const std::size_t last = kRows * kRepeats - 1;
        for (std::size_t j = 0; j + 1 < kRows; ++j) expect_same_row(big_zf, j, small_zf, j);
        for (std::size_t j = 1; j < kRows; ++j) expect_same_row(big_zf, last - (kRows - 1) + j, small_zf, j);
        for (std::size_t j = 1; j < last; ++j) expect_same_row(big_zf, j, small_p, j % kRows, 1);
    }
}
