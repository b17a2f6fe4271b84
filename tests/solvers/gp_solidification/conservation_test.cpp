// The solidification step keeps the solute of a closed box: the concentration it writes, summed over a
// periodic grid or with the border's weights over a zero-flux one, stays while the crystal grows,
// whatever Va is.
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <vector>

#include "core/step_limits.hpp"
#include "solvers/grand_potential/common/solidification_ripening/limits.hpp"
#include "solvers/grand_potential/solidification/solidification.hpp"
#include "tests/support/solver_test_support.hpp"

using namespace tessalume;
using namespace tessalume::solver_test;
using namespace tessalume::gp_solidification;

namespace {

double mean(const std::vector<double>& v) {
    double sum = 0.0;
    for (double x : v) sum += x;
    return sum / double(v.size());
}

}  // namespace

TEST(SolidificationStep, ParabolicStepConservesTheWrittenConcentrationAtAnyVaOnEveryBorder) {
    // An undercooled liquid around one seed: the seed grows and rejects solute into the liquid. A mu
    // equation whose susceptibility is not the written concentration's dc/dmu = 1/(Va epsilon) gains or
    // loses (1 - Va)(c0 - c1) times the change of the liquid fraction. mu takes the change of the phase
    // fraction of the step itself, so clamping the order parameters to [0, 1] at the interface loses
    // nothing (the rate of h times dt lost a few 1e-7 here). On a zero-flux grid the step keeps the mean with half
    // weight on the border nodes (a quarter at the corners), the mean the run's check measures: a seed
    // in a corner moves the border's values, and with them the plain mean, by far more.
    using Obj = ConfigValue::Object;
    using core::BoundaryKind;
    struct Case {
        BoundaryKind boundary;
        double va, center_x, center_y;
    } cases[] = {
        {BoundaryKind::Periodic, 0.5, 16.0, 16.0}, {BoundaryKind::Periodic, 1.0, 16.0, 16.0},
        {BoundaryKind::Periodic, 2.0, 16.0, 16.0}, {BoundaryKind::ZeroFlux, 1.0, 0.0, 0.0},
        {BoundaryKind::ZeroFlux, 2.0, 16.0, 0.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "Va " << c.va << ", seed at " << c.center_x << ", " << c.center_y);
        const bool zero_flux = c.boundary == BoundaryKind::ZeroFlux;
        const ConfigValue cfg =
            Obj{{"grid", Obj{{"nx", u(32)}, {"ny", u(32)}, {"Lx", d(32.0)}}},
                {"time", Obj{{"dt", d(0.01)}, {"num_steps", u(1)}}},
                {"energy_model", s("Parabolic")}, {"Va", d(c.va)}, {"epsilon", d(1.0)}, {"c0", d(0.7)}, {"c1", d(0.3)},
                {"mu_initial", d(-0.5 * c.va)}, {"nucleus_shape", s("Disk")}, {"nucleus_radius", d(5.0)},
                {"nucleus_interface_width", d(1.5)}, {"anisotropy_kind", s("None")},
                {"nucleus_center_x", d(c.center_x)}, {"nucleus_center_y", d(c.center_y)},
                {"boundary", s(zero_flux ? "ZeroFlux" : "Periodic")}};
        SolidificationSolver solver;
        auto loaded = solver.load_config(cfg);
        ASSERT_TRUE(loaded) << loaded.error().to_string();
        ASSERT_TRUE(solver.update_concentration());
        const core::NodeWeights weights = core::node_weights(32, 32, 1, zero_flux);
        const double c_start = core::weighted_mean(solver.concentration()->data, weights);
        const double plain_start = mean(solver.concentration()->data);
        const double solid_start = mean(solver.eta_solid()->data);
        for (int k = 0; k < 600; ++k) ASSERT_TRUE(solver.step(c.boundary));
        EXPECT_GT(mean(solver.eta_solid()->data) - solid_start, 0.005);  // the crystal did grow
        EXPECT_NEAR(core::weighted_mean(solver.concentration()->data, weights) / c_start, 1.0, 1e-13);
        const double plain_moved = std::abs(mean(solver.concentration()->data) / plain_start - 1.0);
        if (zero_flux) {
            EXPECT_GT(plain_moved, 1e-4);  // some 9e-4; a periodic grid's some 2e-7
        }
    }
}

TEST(TwoPhaseConservation, CheckedWhereTheModelKeepsTheWrittenConcentration) {
    // The mean is checked where the mu equation carries the written concentration's own dc/dmu: under
    // Parabolic with chi = 1/(Va epsilon) (its default), under IdealSolution at every Va (Va does not
    // enter it). With chi = 1/(Va^2 epsilon) the written concentration rightly drifts and nothing is
    // checked. The step keeps it to rounding, so a drift of 1e-4 of the mean fails the run (as does 3 %,
    // the loss of a fast front when the phase change was taken as its rate times dt); one of 1e-9 does not.
    using core::EnergyModel;
    struct Case {
        const char* name;
        EnergyModel model;
        double va;
        std::optional<double> chi;
        bool checked;
    } cases[] = {
        {"parabolic, Va 1", EnergyModel::Parabolic, 1.0, std::nullopt, true},
        {"parabolic, Va 2, default chi", EnergyModel::Parabolic, 2.0, std::nullopt, true},
        {"parabolic, Va 2, chi = 1/(Va epsilon)", EnergyModel::Parabolic, 2.0, 0.5, true},
        {"parabolic, Va 2, chi = 1/(Va^2 epsilon)", EnergyModel::Parabolic, 2.0, 0.25, false},
        {"ideal, Va 1", EnergyModel::IdealSolution, 1.0, std::nullopt, true},
        {"ideal, Va 2", EnergyModel::IdealSolution, 2.0, std::nullopt, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        gp_two_phase::ModelConstants k;
        k.energy_model = c.model;
        k.Va = c.va;
        k.epsilon = 1.0;
        k.chi = c.chi;
        k.c0 = 0.3;
        k.c1 = 0.05;
        const std::vector<double> start(64, 0.2);
        const auto kept =
            gp_two_phase::conserved_concentration(k, gp_two_phase::Grid2D{8, 8}, core::BoundaryKind::Periodic, start);
        EXPECT_EQ(kept.has_value(), c.checked);
        for (double drift : {-0.03, 1e-4}) {
            const std::vector<double> drifted(64, 0.2 * (1.0 + drift));
            EXPECT_EQ(gp_two_phase::check_conserved(9, drifted, kept).has_value(), !c.checked) << drift;
        }
        EXPECT_TRUE(gp_two_phase::check_conserved(9, std::vector<double>(64, 0.2 * (1.0 + 1e-9)), kept));
    }
}
