// The grain_growth_remapped plugin: state after load_config, the time step, the remapping pass, snapshot
// files and statistics, and the two run loops with their events.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/parallel.hpp"
#include "core/laplacian.hpp"
#include "core/panic.hpp"
#include "core/periodic.hpp"
#include "solvers/grain_growth/kernel.hpp"
#include "solvers/grain_growth_remapped/collision.hpp"
#include "solvers/grain_growth_remapped/color_filling.hpp"
#include "solvers/grain_growth_remapped/grain_growth_remapped.hpp"
#include "solvers/grain_growth_remapped/output.hpp"
#include "tests/support/solver_test_support.hpp"

using namespace tessalume;
using namespace tessalume::grain_growth_remapped;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::StartsWith;
namespace fs = std::filesystem;

namespace {

using solver_test::d;
using solver_test::Obj;
using solver_test::read_file;
using solver_test::u;
using solver_test::with;

// Keeps every event; summary() gives one short text per event: "started", "saved 25", "progress 25 25",
// "remap 10", "completed 100".
struct Recorder : solver_test::Recorder {
    // remap events are put into summary() on this recorder.
    Recorder() {
        text.total = false;
        text.remap = true;
    }
};

// Tests get a fresh temporary directory dir_ from TempDirTest, into whose "out" subdirectory every
// solver built by config writes.
class Solver : public solver_test::TempDirTest {
protected:
    Solver() : TempDirTest("ggr_solver_") {}

    // Runs of fewer than 10 steps, whose flat-key default output interval num_steps / 10 is 0 (refused at
    // load), write every step.
    ConfigValue config(std::uint64_t steps, std::uint64_t nx = 12, std::uint64_t ny = 10, std::uint64_t nz = 1) {
        // Four grains on four eta fields with seed 3, dt 0.05 and unit spacing; the grid size and
        // step count vary per test.
        ConfigValue c = Obj{{"grid", Obj{{"nx", u(nx)}, {"ny", u(ny)}, {"nz", u(nz)}, {"dx", d(1.0)}}},
                            {"time", Obj{{"dt", d(0.05)}, {"num_steps", u(steps)}}},
                            {"max_num_grains", u(4)},
                            {"max_num_eta", u(4)},
                            {"seed", u(3)},
                            {"output_directory", ConfigValue((dir_ / "out").string())}};
        return steps > 0 && steps < 10 ? with(c, "output_interval", u(1)) : c;
    }
    // A configured solver; standard error of the load is swallowed.
    std::unique_ptr<GrainGrowthRemappedSolver> loaded(const ConfigValue& c) {
        // Built on the heap so the solver can be handed back and kept by the test.
        auto s = std::make_unique<GrainGrowthRemappedSolver>();
        // The load prints its colouring lines to standard error; capturing them keeps test output
        // clean, and the captured text is thrown away.
        testing::internal::CaptureStderr();
        auto r = s->load_config(c);
        testing::internal::GetCapturedStderr();
        // EXPECT rather than ASSERT, because gtest's ASSERT macros cannot be used in a function
        // that returns a value; the solver is returned even after a failed load.
        EXPECT_TRUE(r) << (r ? "" : r.error().to_string());
        return s;
    }
};

// ---------------------------------------------------------------------------------------------------------
// Object and configuration

TEST_F(Solver, UnconfiguredObject) {
    // Before load_config, run_mut fails without sending a single event. step, remap and
    // write_output fail with execution errors, and compute_statistics returns nothing.
    auto plugin = create_grain_growth_remapped_solver();
    EXPECT_EQ(plugin->name(), "grain_growth_remapped");
    EXPECT_EQ(plugin->category(), PluginCategory::Solver);
    EXPECT_EQ(plugin->description(), "Grain growth phase-field solver with grain identity remapping for reduced memory usage");
    Recorder rec;
    auto r = plugin->run_mut(rec);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "Other error: Solver not initialized. Call load_config first.");
    EXPECT_TRUE(rec.events.empty());
    EXPECT_EQ(plugin->run().error().to_string(), "Other error: Solver not initialized. Call load_config first.");
    GrainGrowthRemappedSolver s;
    EXPECT_EQ(s.step().error().to_string(), "Execution error: Solver not initialized");
    EXPECT_EQ(s.remap(1).error().to_string(), "Execution error: Solver not initialized");
    EXPECT_EQ(s.write_output(0).error().to_string(), "Execution error: Solver not initialized");
    EXPECT_FALSE(s.compute_statistics());
}

// The file road with its defaults: 50 grains on 20 eta fields over 64 x 64 points. Each voxel then
// holds exactly 1 in the field of its grain's colour and 0 in the other 19.
TEST_F(Solver, LoadBuildsColouredSharpGrains) {
    // 50 grains on 20 colours fit with small box margins.
    const fs::path file = dir_ / "ggr.toml";
    std::ofstream(file) << "[grid]\nnx = 64\nny = 64\nnz = 1\ndx = 1.0\n[time]\ndt = 0.01\nnum_steps = 1\n"
                           "[aabb]\nepsilon_r = 1.0\nepsilon_a = 1.0\n";
    GrainGrowthRemappedSolver s;
    testing::internal::CaptureStderr();
    ASSERT_TRUE(s.load_config(Obj{{"config_file", ConfigValue(file.string())}}));
    const std::string err = testing::internal::GetCapturedStderr();
    const auto& st = s.state();
    ASSERT_EQ(st.eta_fields->size(), 20u);
    EXPECT_EQ(st.eta_cache->size(), 20u);
    EXPECT_EQ(st.grain_aabbs->size(), 50u);
    ASSERT_EQ(st.color_mapping->size(), 50u);
    EXPECT_EQ(st.current_step, 0u);
    const std::uint64_t used = *std::max_element(st.color_mapping->begin(), st.color_mapping->end()) + 1;
    // The printed limit is max_num_eta - 1, here 20 - 1 = 19. The count of colours used is the
    // highest colour in the mapping plus 1.
    EXPECT_THAT(err, testing::MatchesRegex("  Color mapping: [0-9]+ colors used, max = [0-9]+ \\(limit: 19\\)\n"
                                           "  Initial coloring: " + std::to_string(used) +
                                           " colors used \\(max_num_eta = 20\\)\n"));
    // Every voxel is owned by a grain (no -1) right after load.
    for (std::size_t v = 0; v < 64 * 64; ++v) {
        const std::int32_t g = (*st.grain_identity)[v];
        ASSERT_GE(g, 0);
        const std::uint64_t c = (*st.color_mapping)[static_cast<std::size_t>(g)];
        for (std::size_t k = 0; k < 20; ++k) ASSERT_EQ((*st.eta_fields)[k].data[v], k == c ? 1.0 : 0.0);
    }
    // Same seed, same state; the stored-only initial-condition keys change nothing.
    std::ofstream(file, std::ios::app) << "[initial_condition]\nnum_grains = 3\ngrain_radius = 1.0\nvoronoi = false\n";
    // A second solver loaded from the extended file must produce the same identity and colour
    // mapping.
    GrainGrowthRemappedSolver again;
    testing::internal::CaptureStderr();
    ASSERT_TRUE(again.load_config(Obj{{"config_file", ConfigValue(file.string())}}));
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(*again.state().grain_identity, *st.grain_identity);
    EXPECT_EQ(*again.state().color_mapping, *st.color_mapping);
}

// Three loads that fail after a finished run must leave the solver as it was. Four grains against
// max_num_grains 3 fail the key rule. Zero grains and zero fields fail in the initial colouring.
// One field cannot hold four grains.
TEST_F(Solver, FailedLoadKeepsThePreviousState) {
    // The output interval of 5 replaces the 1 that config gives short runs.
    auto s = loaded(with(config(5), "output_interval", u(5)));
    Recorder rec;
    ASSERT_TRUE(s->run_mut(rec));
    EXPECT_EQ(s->state().current_step, 5u);
    const auto identity = *s->state().grain_identity;

    testing::internal::CaptureStderr();
    auto bad = s->load_config(with(config(5), "max_num_grains", u(3)));
    auto none = s->load_config(with(with(config(5), "max_num_grains", u(0)), "max_num_eta", u(0)));
    auto few = s->load_config(with(config(5), "max_num_eta", u(1)));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(bad.error().to_string(), "Other error: Configuration error: max_num_eta (4) should not exceed max_num_grains (3)");
    EXPECT_EQ(none.error().to_string(),
              "Other error: Configuration error: Color value 0 exceeds MAX_NUM_ETA (0) during initialization. "
              "Colors needed: 0. Increase MAX_NUM_ETA.");
    EXPECT_THAT(few.error().to_string(), HasSubstr("exceeds MAX_NUM_ETA (1) during initialization"));
    // With max_num_eta 0 the printed limit is 0 - 1 = -1.
    EXPECT_THAT(err, HasSubstr("  Color mapping: 0 colors used, max = 0 (limit: -1)\n"));
    EXPECT_EQ(s->state().current_step, 5u);
    EXPECT_EQ(*s->state().grain_identity, identity);

    testing::internal::CaptureStderr();
    // A successful load afterwards starts over at step 0.
    ASSERT_TRUE(s->load_config(config(5)));
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(s->state().current_step, 0u);
}

// ---------------------------------------------------------------------------------------------------------
// Time step

TEST_F(Solver, SnappingAndClampTable) {
    // With mobility 0 the new value is the old one, so the table shows the snapping and the clamp alone.
    struct Case {
        // Each row gives a threshold, the value filled into every voxel, and the value expected
        // after one step. The rows show three rules. Values below the threshold become 0 first, so
        // with threshold 1.5 even 1.0 drops to 0. Values above 1 - threshold become 1. What is
        // left is clamped to [0, 1]. A threshold of 0 or below leaves only the clamp, and NaN
        // passes through unchanged.
        double thr, in, out;
    };
    const double nan = std::nan("");
    const Case cases[] = {
        {0.25, 0.25, 0.25}, {0.25, 0.2, 0.0},  {0.25, 0.8, 1.0},  {0.25, 0.75, 0.75}, {0.5, 0.5, 0.5},
        {0.5, 0.49, 0.0},   {0.5, 0.51, 1.0},  {1.5, 1.0, 0.0},   {1.5, 0.2, 0.0},    {1.0, 1.0, 1.0},
        {0.0, 1.3, 1.0},    {0.0, -0.2, 0.0},  {-0.1, 0.1, 0.1},  {0.0, 0.3, 0.3},    {0.25, nan, nan},
    };
    // One grain and one field on a 5 x 3 grid; with every voxel equal, the Laplacian plays no
    // part.
    auto s = loaded(with(with(with(config(1, 5, 3), "mobility", d(0.0)), "max_num_eta", u(1)), "max_num_grains", u(1)));
    for (const Case& c : cases) {
        // state_for_testing gives write access, so the threshold changed here is used by the next
        // step without a reload.
        auto& st = s->state_for_testing();
        st.config->eta_threshold = c.thr;
        std::fill(st.eta_fields->at(0).data.begin(), st.eta_fields->at(0).data.end(), c.in);
        ASSERT_TRUE(s->step());
        // Voxel 7 is x = 2, y = 1 on the 5 x 3 grid.
        const double got = st.eta_fields->at(0).data[7];
        if (std::isnan(c.out)) EXPECT_TRUE(std::isnan(got));
        else EXPECT_EQ(got, c.out) << c.thr << " " << c.in;
    }
}

// The update of every field from the same old values, with the core Laplacians.
std::vector<std::vector<double>> reference_step(const std::vector<std::vector<double>>& old, std::size_t nx,
                                                std::size_t ny, std::size_t nz, bool periodic) {
    // Must match what the test loads: dt 0.05 from config, kappa 1.3 and mobility 0.7 set there,
    // and omega 2.0 and gamma 1.5 left at their defaults. The default eta_threshold 0 means there
    // is no snapping, only the clamp.
    const double dt = 0.05, kappa = 1.3, mobility = 0.7, omega = 2.0, gamma = 1.5;
    std::vector<std::vector<double>> out = old;
    for (std::size_t i = 0; i < old.size(); ++i) {
        std::vector<double> lap(old[i].size(), 0.0);
        // A periodic grid uses the periodic Laplacian; otherwise the core Laplacian operator is
        // applied to a field of unit spacing.
        if (periodic) {
            lap = core::periodic_laplacian_3d(old[i], nx, ny, nz, 1.0, 1.0, 1.0);
        } else {
            core::Field3D f = core::Field3D::zeros(nx, ny, nz, 1.0, 1.0, 1.0);
            f.data = old[i];
            core::Laplacian(1.0, 1.0, 1.0).apply(f, lap);
        }
        for (std::size_t v = 0; v < lap.size(); ++v) {
            const double eta = old[i][v];
            double s = 0.0;
            for (std::size_t j = 0; j < old.size(); ++j) {
                if (j != i) s += old[j][v] * old[j][v];
            }
            // One explicit Euler step: eta plus dt times mobility times (kappa * Laplacian - omega
            // * (2 * gamma * eta * (sum of the other fields squared) + eta^3 - eta)). The grouping
            // is kept exactly as written because the test compares the results bit for bit.
            double next = eta + (((kappa * lap[v]) - omega * ((2.0 * gamma * eta) * s + (eta * eta * eta - eta))) * mobility) * dt;
            // The new value is clamped to [0, 1].
            out[i][v] = std::min(1.0, std::max(0.0, next));
        }
        // The ghost layers are refreshed after the field is updated, so its edge copies agree with
        // the new values.
        if (periodic) core::apply_periodic_ghost_layers(out[i], nx, ny, nz);
    }
    return out;
}

TEST_F(Solver, StepMatchesThePointwiseModelOnBothBoundaries) {
    for (bool periodic : {true, false}) {
        auto s = loaded(with(with(config(1, 7, 5, 3), "kappa", d(1.3)), "mobility", d(0.7)));
        auto& st = s->state_for_testing();
        // The boundary flag is switched directly in the stored config, so one load serves both
        // boundary kinds.
        st.config->periodic_boundary = periodic;
        std::vector<std::vector<double>> old;
        // A 64-bit linear congruential sequence from a fixed start fills every field with the same
        // values on every run. Its top 53 bits times 2^-53 give a double in [0, 1).
        std::uint64_t x = 12345;
        for (auto& f : *st.eta_fields) {
            for (double& v : f.data) {
                x = x * 6364136223846793005ull + 1442695040888963407ull;
                v = static_cast<double>(x >> 11) * 0x1p-53;
            }
            old.push_back(f.data);
        }
        // EXPECT_EQ on the whole vectors requires the solver's step to agree with reference_step
        // in every bit.
        ASSERT_TRUE(s->step());
        const auto want = reference_step(old, 7, 5, 3, periodic);
        for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(st.eta_fields->at(i).data, want[i]) << periodic << i;
    }
}

// A step or remap that finds a piece of state missing fails and names it, leaving the fields as
// they were. With both the Laplacian and the cache gone, step names the Laplacian, so it checks
// the Laplacian first. remap and write_output name the colour mapping while the cache is also
// gone.
TEST_F(Solver, StepFailuresChangeNothing) {
    auto s = loaded(config(1));
    auto& st = s->state_for_testing();
    const auto before = st.eta_fields->at(0).data;
    st.eta_cache.reset();
    EXPECT_EQ(s->step().error().to_string(), "Execution error: Eta cache not initialized");
    EXPECT_EQ(s->remap(1).error().to_string(), "Execution error: Eta cache not initialized");
    EXPECT_EQ(st.eta_fields->at(0).data, before);
    st.laplacian.reset();
    EXPECT_EQ(s->step().error().to_string(), "Execution error: Laplacian not initialized");
    st.grain_aabbs.reset();
    st.color_mapping.reset();
    EXPECT_EQ(s->remap(1).error().to_string(), "Execution error: Color mapping not initialized");
    EXPECT_EQ(s->write_output(0).error().to_string(), "Execution error: Color mapping not initialized");
}

// ---------------------------------------------------------------------------------------------------------
// Remapping

TEST_F(Solver, RemapOfSharpGrainsKeepsEverything) {
    // On the sharp grains of a fresh load, a remap changes neither identity, mapping nor fields.
    // The final line reports the colours used against max = max_num_eta = 4.
    auto s = loaded(config(1));
    const auto st0 = std::make_tuple(*s->state().grain_identity, *s->state().color_mapping);
    std::vector<std::vector<double>> fields;
    for (const auto& f : *s->state().eta_fields) fields.push_back(f.data);
    testing::internal::CaptureStderr();
    ASSERT_TRUE(s->remap(10));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(*s->state().grain_identity, std::get<0>(st0));
    EXPECT_EQ(*s->state().color_mapping, std::get<1>(st0));
    for (std::size_t k = 0; k < fields.size(); ++k) EXPECT_EQ(s->state().eta_fields->at(k).data, fields[k]);
    const std::uint64_t used = *std::max_element(std::get<1>(st0).begin(), std::get<1>(st0).end()) + 1;
    EXPECT_THAT(err, testing::EndsWith("  Remapping done: " + std::to_string(used) + " colors used (max=4)\n"));
}

TEST_F(Solver, MovedGrainTakesItsWholeProfile) {
    // Four grains on a periodic line of 64 points, boxes 3 points wider than a grain on each side. Before:
    // grains 0 (29..38) and 1 (15..24) share field 0, grains 2 (2..9) and 3 (44..52) field 1. Since then
    // grain 1 has grown to 26 and grain 0 to 29, so their boxes touch. Grain 1's left boundary (0.1, 0.4
    // at 12, 13) lies where grain 2's field is larger: outside its identity voxels, inside its boxes.
    auto s = loaded(with(with(with(config(1, 64, 1), "max_num_grains", u(4)), "max_num_eta", u(4)), "seed", u(1)));
    auto& st = s->state_for_testing();
    st.config->aabb.epsilon_r = 1.0;
    st.config->aabb.epsilon_a = 3.0;
    // Identity at the time the boxes were built; -1 marks voxels of no grain.
    std::vector<std::int32_t> before(64, -1);
    auto paint = [](std::vector<std::int32_t>& m, std::size_t lo, std::size_t hi, std::int32_t g) {
        for (std::size_t x = lo; x <= hi; ++x) m[x] = g;
    };
    paint(before, 29, 38, 0);
    paint(before, 15, 24, 1);
    paint(before, 2, 9, 2);
    paint(before, 44, 52, 3);
    *st.grain_aabbs = build_grain_boxes(before, 64, 1, 1, 4, 1.0, 3.0);
    *st.color_mapping = {0, 0, 1, 1};
    // The fields after growth: grain 0 at 29..38 and grain 1 grown to 15..26 in field 0, with
    // grain 1's boundary 0.1, 0.4, 0.8 at 12..14. Grain 2 grown to 2..11 in field 1, with its tail
    // 0.9, 0.6 at 12 and 13, and grain 3 at 44..52.
    std::vector<double> f0(64, 0.0), f1(64, 0.0);
    for (std::size_t x = 29; x <= 38; ++x) f0[x] = 1.0;
    f0[12] = 0.1;
    f0[13] = 0.4;
    f0[14] = 0.8;
    for (std::size_t x = 15; x <= 26; ++x) f0[x] = 1.0;
    for (std::size_t x = 2; x <= 11; ++x) f1[x] = 1.0;
    f1[12] = 0.9;
    f1[13] = 0.6;
    for (std::size_t x = 44; x <= 52; ++x) f1[x] = 1.0;
    st.eta_fields->at(0).data = f0;
    st.eta_fields->at(1).data = f1;
    // Fields 2 and 3 are cleared, so a grain that moves lands in an empty field.
    std::fill(st.eta_fields->at(2).data.begin(), st.eta_fields->at(2).data.end(), 0.0);
    std::fill(st.eta_fields->at(3).data.begin(), st.eta_fields->at(3).data.end(), 0.0);

    testing::internal::CaptureStderr();
    ASSERT_TRUE(s->remap(10));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_THAT(err, testing::EndsWith("  Remapping done: 3 colors used (max=4)\n"));
    // Grain 0 (degree 2, lower number) keeps field 0; grains 2 and 3 keep field 1; grain 1 moves.
    EXPECT_EQ(*st.color_mapping, (std::vector<std::uint64_t>{0, 2, 1, 1}));
    // At voxel 13 field 1 holds 0.6 against grain 1's 0.4, and the voxel goes to no grain. At 14
    // grain 1's 0.8 faces 0 and the voxel goes to grain 1.
    EXPECT_EQ((*st.grain_identity)[13], -1);
    EXPECT_EQ((*st.grain_identity)[14], 1);
    // All of grain 1 is in field 2, boundary included, and nothing of it is left in field 0.
    std::vector<double> want0(64, 0.0), want2(64, 0.0);
    for (std::size_t x = 29; x <= 38; ++x) want0[x] = 1.0;
    // The expected field 2 is grain 1's whole profile from 12 to 26, including 12 and 13, which it
    // does not own.
    for (std::size_t x = 12; x <= 26; ++x) want2[x] = f0[x];
    EXPECT_EQ(st.eta_fields->at(0).data, want0);
    // Field 1 is unchanged, tail at 12 and 13 included, because only grain 1 moved.
    EXPECT_EQ(st.eta_fields->at(1).data, f1);
    EXPECT_EQ(st.eta_fields->at(2).data, want2);
}

// Moving a grain only carries values from one field to another, so the sum over all fields at each
// voxel must stay the same through every remap, up to 1e-12.
TEST_F(Solver, RemappingKeepsTheSumOfTheFieldsAtEveryVoxel) {
    // 50 grains on 64 x 64 and 20 fields: with these seeds, a grain moves in the first 60 steps over the
    // tail of a grain whose boxes it does not meet, lying in the field it moves to.
    for (std::uint64_t seed : {2u, 5u, 17u}) {
        SCOPED_TRACE(seed);
        auto s = loaded(with(with(with(with(config(60, 64, 64), "max_num_grains", u(50)), "max_num_eta", u(20)),
                                  "seed", u(seed)),
                             "remapping_interval", u(10)));
        auto sums = [&] {
            std::vector<double> out(64 * 64, 0.0);
            for (const auto& f : *s->state().eta_fields) {
                for (std::size_t v = 0; v < out.size(); ++v) out[v] += f.data[v];
            }
            return out;
        };
        double largest_change = 0.0;  // of a voxel's sum in a pass
        for (std::uint64_t step = 1; step <= 60; ++step) {
            ASSERT_TRUE(s->step());
            // The test calls step and remap itself, remapping after every tenth step.
            if (step % 10 != 0) continue;
            const std::vector<double> before = sums();
            testing::internal::CaptureStderr();
            ASSERT_TRUE(s->remap(step));
            ASSERT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("Remapping done"));
            const std::vector<double> after = sums();
            for (std::size_t v = 0; v < before.size(); ++v) {
                largest_change = std::max(largest_change, std::abs(after[v] - before[v]));
            }
        }
        // The largest change seen at any voxel over all six passes, not an average.
        EXPECT_LE(largest_change, 1e-12);
    }
}

// With max_num_eta 1 the four grains cannot be coloured. remap still returns success, prints why
// it skipped, and leaves identity and mapping untouched.
TEST_F(Solver, RefusedColouringSkipsTheRemapping) {
    auto s = loaded(config(1));
    auto& st = s->state_for_testing();
    const auto identity = *st.grain_identity;
    const auto mapping = *st.color_mapping;
    std::fill(st.grain_identity->begin(), st.grain_identity->end(), -7);  // must stay as it is
    // Lowered after load, so only the remap's colouring sees the limit.
    st.config->max_num_eta = 1;
    testing::internal::CaptureStderr();
    ASSERT_TRUE(s->remap(300));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_THAT(err, HasSubstr("  Remapping skipped at step 300: Color value "));
    EXPECT_THAT(err, HasSubstr("during remapping at step 300. Colors needed: "));
    EXPECT_THAT(*st.grain_identity, testing::Each(-7));
    EXPECT_EQ(*st.color_mapping, mapping);
}

// ---------------------------------------------------------------------------------------------------------
// Outputs and statistics

TEST_F(Solver, SnapshotFilesByteForByte) {
    // A 3 x 2 grid with 2 grains on 2 fields, whose identity, mapping and fields are then written
    // by hand.
    auto s = loaded(with(with(with(config(1, 3, 2), "max_num_grains", u(2)), "max_num_eta", u(2)), "seed", u(1)));
    auto& st = s->state_for_testing();
    *st.grain_identity = {0, 0, 1, -1, 1, 5};
    *st.color_mapping = {1, 0};
    // Field 0 ends in -0.0 and field 1 holds 0.0000001, to fix how a negative zero and a small
    // value are printed.
    st.eta_fields->at(0).data = {1.0, 0.25, 0.0, 0.0, 0.5, -0.0};
    st.eta_fields->at(1).data = {0.0, 0.25, 0.0000001, 0.0, 0.75, 0.0};
    // A step number wider than the six-digit padding appears in full in the file names.
    ASSERT_TRUE(s->write_output(1234567));
    const fs::path out = dir_ / "out";
    // Every file is VTK ImageData in ASCII. The extent runs from 0 to nx - 1 and ny - 1, and the
    // spacing shown is 1 1 1.
    const std::string head = "<?xml version=\"1.0\"?>\n<VTKFile type=\"ImageData\" version=\"1.0\" byte_order=\"LittleEndian\">\n"
                             "  <ImageData WholeExtent=\"0 2 0 1 0 0\" Origin=\"0 0 0\" Spacing=\"1 1 1\">\n"
                             "    <Piece Extent=\"0 2 0 1 0 0\">\n";
    const std::string tail = "        </DataArray>\n      </PointData>\n    </Piece>\n  </ImageData>\n</VTKFile>\n";
    auto file = [&](const std::string& name, const std::string& type, const std::string& rows) {
        return head + "      <PointData Scalars=\"" + name + "\">\n        <DataArray type=\"" + type + "\" Name=\"" + name +
               "\" format=\"ascii\">\n" + rows + tail;
    };
    // Values run x fastest, one text line per y row, each value followed by a space.
    EXPECT_EQ(read_file(out / "grain_identity_step_1234567.vti"), file("grain_identity", "Int32", "0 0 1 \n-1 1 5 \n"));
    // The colour is mapping[identity]: identity 0 gives 1 and identity 1 gives 0. Both -1 and
    // grain 5, which lies past the two-entry mapping, are written as -1.
    EXPECT_EQ(read_file(out / "grain_color_step_1234567.vti"), file("grain_color", "Int32", "1 1 0 \n-1 0 -1 \n"));
    // The dominant field is the index of the largest value, with ties going to the lower index. At
    // voxel 1 (0.25 against 0.25), voxel 3 (0 against 0) and voxel 5 (-0 against 0) the answer is
    // 0.
    EXPECT_EQ(read_file(out / "dominant_eta_step_1234567.vti"), file("dominant_eta", "Int32", "0 0 1 \n0 1 0 \n"));
    // Fields print in plain notation: 0.0000001 is written out, not in exponent form, and negative
    // zero is written "-0".
    EXPECT_EQ(read_file(out / "eta_00_step_1234567.vti"), file("eta_00", "Float64", "1 0.25 0 \n0 0.5 -0 \n"));
    EXPECT_EQ(read_file(out / "eta_01_step_1234567.vti"), file("eta_01", "Float64", "0 0.25 0.0000001 \n0 0.75 0 \n"));
    // Three integer files plus one per eta field, 2 here, make 5.
    EXPECT_EQ(std::distance(fs::directory_iterator(out), fs::directory_iterator()), 5);

    const GrainStatistics stats = *s->compute_statistics();
    EXPECT_EQ(stats.eta_min, -0.0);
    EXPECT_EQ(stats.eta_max, 1.0);
    // The mean adds field 0's six values in voxel order, then field 1's, and divides by the 12
    // values in all. The expectation uses the same order, so it matches exactly.
    EXPECT_EQ(stats.eta_mean, (((((1.0 + 0.25) + 0.0) + 0.0) + 0.5) + -0.0 + ((((0.25 + 0.0000001) + 0.0) + 0.75) + 0.0)) / 12.0);
    // Grains 0, 1 and 5 each own a voxel, so 3 are active. The mapping {1, 0} has 2 distinct
    // colours.
    EXPECT_EQ(stats.active_grains, 3u);
    EXPECT_EQ(stats.colors_used, 2u);
}

TEST_F(Solver, SnapshotNamesAndDirectories) {
    // The step is zero-padded to six digits, and an empty directory gives a bare file name.
    EXPECT_EQ(snapshot_path("output_remapped", "grain_identity", 250), "output_remapped/grain_identity_step_000250.vti");
    EXPECT_EQ(snapshot_path("", "eta_100", 0), "eta_100_step_000000.vti");

    // An empty directory text writes into the current directory.
    auto s = loaded(with(config(1, 3, 2), "output_directory", ConfigValue("")));
    // The working directory is restored before the assertion, so a failure cannot leave the rest
    // of the tests running in dir_.
    const fs::path cwd = fs::current_path();
    fs::current_path(dir_);
    auto r = s->write_output(0);
    fs::current_path(cwd);
    ASSERT_TRUE(r);
    EXPECT_TRUE(fs::exists(dir_ / "grain_identity_step_000000.vti"));
    EXPECT_TRUE(fs::exists(dir_ / "eta_03_step_000000.vti"));

    // A directory that cannot be created is an I/O error.
    std::ofstream(dir_ / "blocker") << "x";
    // A regular file named blocker stands where a directory would have to be made.
    auto t = loaded(with(config(1, 3, 2), "output_directory", ConfigValue((dir_ / "blocker" / "sub").string())));
    auto w = t->write_output(0);
    ASSERT_FALSE(w);
    EXPECT_THAT(w.error().to_string(), testing::StartsWith("I/O error: "));
}

TEST(Statistics, CountsAndEmptyFields) {
    // Active grains are the distinct non-negative ids: {0, 0, 3, -1, 3} has 2.
    EXPECT_EQ(count_active_grains(std::vector<std::int32_t>{0, 0, 3, -1, 3}), 2u);
    EXPECT_EQ(count_active_grains(std::vector<std::int32_t>{-1, -1}), 0u);
    // Distinct colours in {0, 1, 0, 2} are 3.
    EXPECT_EQ(count_colors_used(std::vector<std::uint64_t>{0, 1, 0, 2}), 3u);
    std::vector<core::Field3D> fields(2, core::Field3D::zeros(3, 1, 1, 1, 1, 1));
    fields[0].data = {0.5, 0.0, -1.0};
    fields[1].data = {0.5, 0.7, std::nan("")};
    // At voxel 0 a tie of 0.5 goes to field 0, and at voxel 1 the 0.7 wins. At voxel 2 the NaN in
    // field 1 does not take the voxel from field 0's -1.0.
    EXPECT_THAT(dominant_eta_field(fields, 3, 1, 1), ElementsAre(0u, 1u, 0u));
    GrainGrowthRemappedSolver s;
    // An empty list of fields with one unowned voxel and an empty mapping.
    s.state_for_testing().eta_fields.emplace();
    s.state_for_testing().grain_identity = std::vector<std::int32_t>{-1};
    s.state_for_testing().color_mapping = std::vector<std::uint64_t>{};
    const GrainStatistics st = *s.compute_statistics();
    // With no values, min and max report 0 and the mean comes out NaN.
    EXPECT_EQ(st.eta_min, 0.0);
    EXPECT_EQ(st.eta_max, 0.0);
    EXPECT_TRUE(std::isnan(st.eta_mean));
    EXPECT_EQ(st.active_grains, 0u);
}

// ---------------------------------------------------------------------------------------------------------
// Run loops

TEST_F(Solver, EventOrderOfARun) {
    // With output every 25 steps and remapping every 10 over 100 steps, a snapshot is saved at
    // step 0 and then every 25 steps. Each save is followed by a progress event. A remap happens
    // at every tenth step but not at 0, and at 50 and 100 the remap comes before the save. The run
    // ends with completed.
    auto s = loaded(with(with(config(100), "output_interval", u(25)), "remapping_interval", u(10)));
    Recorder rec;
    testing::internal::CaptureStderr();
    ASSERT_TRUE(s->run_mut(rec));
    testing::internal::GetCapturedStderr();
    EXPECT_THAT(rec.summary(),
                ElementsAre("started", "saved 0", "progress 0 0", "remap 10", "remap 20", "saved 25", "progress 25 25",
                            "remap 30", "remap 40", "remap 50", "saved 50", "progress 50 50", "remap 60", "remap 70",
                            "saved 75", "progress 75 75", "remap 80", "remap 90", "remap 100", "saved 100",
                            "progress 100 100", "completed 100"));
    // The first event carries the solver name, the grid and dt; the second, the step-0 save,
    // carries the output directory.
    const auto& started = std::get<event::SimulationStarted>(rec.events[0]);
    EXPECT_EQ(started.solver, "grain_growth_remapped");
    EXPECT_EQ(started.grid.nx, 12u);
    EXPECT_EQ(started.dt, 0.05);
    EXPECT_EQ(std::get<event::OutputSaved>(rec.events[1]).output_dir, (dir_ / "out").string());
    // Event 20 is the last progress event, sent at step 100. Its metrics must equal the statistics
    // of the final state.
    const auto& last = std::get<event::Progress>(rec.events[20]);
    const GrainStatistics st = *s->compute_statistics();
    EXPECT_EQ(last.metrics.eta_mean, st.eta_mean);
    EXPECT_EQ(last.metrics.active_grains, st.active_grains);
    EXPECT_EQ(last.metrics.colors_used, st.colors_used);
    EXPECT_EQ(s->state().current_step, 100u);
    EXPECT_TRUE(fs::exists(dir_ / "out" / "eta_03_step_000100.vti"));
}

TEST_F(Solver, ShortRunsAndOddIntervals) {
    // A run of no steps still saves and reports step 0 before it completes.
    auto zero = loaded(config(0));
    Recorder rec0;
    ASSERT_TRUE(zero->run_mut(rec0));
    EXPECT_THAT(rec0.summary(), ElementsAre("started", "saved 0", "progress 0 100", "completed 0"));

    // Saves land on multiples of 7 only, so step 30, the last, gets none. The remapping interval
    // of 100 is never reached in 30 steps.
    auto odd = loaded(with(with(config(30), "output_interval", u(7)), "remapping_interval", u(100)));
    Recorder rec;
    ASSERT_TRUE(odd->run_mut(rec));
    std::vector<std::uint64_t> saved;
    for (const auto& e : rec.events) {
        if (auto* p = std::get_if<event::OutputSaved>(&e)) saved.push_back(p->step);
    }
    EXPECT_THAT(saved, ElementsAre(0u, 7u, 14u, 21u, 28u));
    EXPECT_TRUE(std::holds_alternative<event::SimulationCompleted>(rec.events.back()));
}

// The solver's load refuses an interval of 0 and names the key, even though the flat-key reader
// accepts it.
TEST_F(Solver, ZeroIntervalsRefusedAtLoadNamingTheirKey) {
    auto plain = config(5);
    // config(9) adds output_interval 1 because the run is under 10 steps. Removing it brings back
    // the default 9 / 10 = 0.
    const auto remove_interval = [](ConfigValue c) {
        ConfigValue::Object o = *c.as_object();
        o.erase("output_interval");
        return ConfigValue(std::move(o));
    };
    struct Case {
        ConfigValue config;
        std::string message;
    };
    const std::vector<Case> cases = {
        {with(plain, "remapping_interval", u(0)),
         "remapping_interval must be at least 1, got 0: it counts the steps from one remapping to the next"},
        {with(plain, "output_interval", u(0)),
         "output_interval must be at least 1, got 0: it counts the steps from one snapshot to the next"},
        // The flat-key default output interval of a 9-step run is 0.
        {remove_interval(config(9)), "output_interval must be at least 1, got 0 (its default, num_steps / 10, "
                                     "for num_steps = 9): it counts the steps from one snapshot to the next"},
    };
    for (const Case& c : cases) {
        // A fresh solver per case, so one case's failure cannot affect the next.
        GrainGrowthRemappedSolver s;
        testing::internal::CaptureStderr();
        auto r = s.load_config(c.config);
        testing::internal::GetCapturedStderr();
        ASSERT_FALSE(r) << c.message;
        EXPECT_THAT(r.error().to_string(), HasSubstr(c.message));
    }
    // A run of no steps divides by neither interval.
    auto none = loaded(with(with(config(0), "output_interval", u(0)), "remapping_interval", u(0)));
    Recorder rec;
    ASSERT_TRUE(none->run_mut(rec));
    EXPECT_THAT(rec.summary(), ElementsAre("started", "saved 0", "progress 0 100", "completed 0"));
}

TEST_F(Solver, ConsoleRun) {
    // Five grains on five fields, with a line printed at steps 0, 2 and 4.
    auto s = loaded(with(with(with(config(4), "output_interval", u(2)), "max_num_grains", u(5)), "max_num_eta", u(5)));
    testing::internal::CaptureStderr();
    ASSERT_TRUE(s->run());
    const std::string err = testing::internal::GetCapturedStderr();
    const std::string rule = "========================================\n";
    // The memory reduction is grains per field, 5 / 5 = 1. At step 0 every voxel has exactly one
    // of its five fields at 1, so the mean is 1 / 5 = 0.2000.
    EXPECT_THAT(err, testing::StartsWith(rule + "Grain Growth Remapped Solver\n" + rule +
                                         "Grid: 12 x 10 x 1\nTime steps: 4\ndt: 0.05, dx: 1\n"
                                         "kappa: 1, mobility: 1, omega: 2, gamma: 1.5\nBoundary: periodic\n"
                                         "Max grains: 5, Max eta fields: 5\n"
                                         "Memory reduction: 1x (5 eta fields vs 5 grains)\n" + rule + "\n"
                                         "Step      0: eta [0.0000, 1.0000] mean=0.2000, active_grains=5, colors_used="));
    EXPECT_THAT(err, HasSubstr("\nStep      2: eta ["));
    EXPECT_THAT(err, HasSubstr("\nStep      4: eta ["));
    EXPECT_THAT(err, testing::EndsWith("\n" + rule + "Simulation completed successfully!\n" + rule));
    EXPECT_EQ(s->state().current_step, 4u);
}

// Runs the same 48 x 40 x 20 configuration with 1 and with 4 workers. The fields, identity,
// mapping and mean must be identical, not just close.
TEST_F(Solver, SameResultForAnyThreadCount) {
    auto run_with = [&](int threads) {
        tessalume::core::ScopedWorkerCount workers(static_cast<std::size_t>(threads));
        // Large enough for every voxel pass to go to the worker pool.
        auto s = loaded(with(with(with(with(config(12, 48, 40, 20), "max_num_grains", u(8)), "max_num_eta", u(8)),
                                  "remapping_interval", u(4)),
                             "output_interval", u(100)));
        Recorder rec;
        testing::internal::CaptureStderr();
        EXPECT_TRUE(s->run_mut(rec));
        testing::internal::GetCapturedStderr();
        std::vector<std::vector<double>> fields;
        for (const auto& f : *s->state().eta_fields) fields.push_back(f.data);
        return std::make_tuple(fields, *s->state().grain_identity, *s->state().color_mapping,
                               s->compute_statistics()->eta_mean);
    };
    const auto one = run_with(1);
    const auto four = run_with(4);
    EXPECT_TRUE(std::get<0>(one) == std::get<0>(four));
    EXPECT_EQ(std::get<1>(one), std::get<1>(four));
    EXPECT_EQ(std::get<2>(one), std::get<2>(four));
    EXPECT_EQ(std::get<3>(one), std::get<3>(four));
}

// Compares the collision graph built by build_collision_graph with one built by testing every pair
// of grains with grains_collide.
TEST(Geometry, GraphOfManyGrainsIsThatOfEveryPair) {
    // Many small grains spread the leaves over cells, grains across the periodic edges keep large boxes,
    // grains of one voxel keep equal leaves and flat grids have one cell along z: the graph is the one the
    // test of every pair gives.
    struct Case {
        std::size_t nx, ny, nz, grains;
        double epsilon_r, epsilon_a;
    };
    for (const Case& c : {Case{64, 48, 1, 700, 1.5, 2.0}, Case{40, 40, 1, 1600, 1.5, 0.5}, Case{24, 20, 16, 900, 1.2, 1.0},
                          Case{50, 30, 1, 60, 1.5, 5.0}, Case{40, 40, 1, 1600, 1.5, 5.0}}) {
        SCOPED_TRACE(c.grains);
        const tessalume::grain_growth::GridShape grid{c.nx, c.ny, c.nz};
        const auto identity = tessalume::grain_growth::assign_grains_voronoi(
            grid, tessalume::grain_growth::place_grain_centres(grid, c.grains, 11));
        const auto boxes = build_grain_boxes(identity, c.nx, c.ny, c.nz, c.grains, c.epsilon_r, c.epsilon_a);
        // The periodic lengths of the domain in voxels, which grains_collide takes for boxes that
        // cross an edge.
        const Vec3 lengths{static_cast<double>(c.nx), static_cast<double>(c.ny), static_cast<double>(c.nz)};
        CollisionGraph every(c.grains);
        std::size_t edges = 0;
        // Going over i and then j in ascending order leaves each neighbour list sorted upward.
        // Comparing with == therefore also requires build_collision_graph to list neighbours in
        // ascending order.
        for (std::size_t i = 0; i < c.grains; ++i) {
            for (std::size_t j = i + 1; j < c.grains; ++j) {
                if (!grains_collide(boxes[i], boxes[j], lengths)) continue;
                every[i].push_back(static_cast<std::uint32_t>(j));
                every[j].push_back(static_cast<std::uint32_t>(i));
                ++edges;
            }
        }
        // Each case must give more edges than grains, so the comparison covers a well-connected
        // graph.
        EXPECT_GT(edges, c.grains);
        EXPECT_TRUE(build_collision_graph(boxes, c.nx, c.ny, c.nz) == every);
    }
}

// Everything from grain placement through boxes, leaf counts, graph and greedy colouring must come
// out the same with 1 and 4 workers.
TEST(Geometry, SameGraphForAnyThreadCount) {
    auto chain = [](int threads) {
        tessalume::core::ScopedWorkerCount workers(static_cast<std::size_t>(threads));
        const tessalume::grain_growth::GridShape grid{64, 64, 4};
        const auto identity = tessalume::grain_growth::assign_grains_voronoi(
            grid, tessalume::grain_growth::place_grain_centres(grid, 300, 5));
        const auto boxes = build_grain_boxes(identity, 64, 64, 4, 300, 1.5, 2.0);
        const auto graph = build_collision_graph(boxes, 64, 64, 4);
        std::vector<std::size_t> leaves;
        for (const auto& b : boxes) leaves.push_back(b.leaf_boxes.size());
        return std::make_tuple(identity, leaves, graph, greedy_coloring(graph));
    };
    EXPECT_TRUE(chain(1) == chain(4));
}

}  // namespace

// Grids of 10^6 x 10^6 and 2^40 x 2^40 points are refused at load with the same message. The
// second has 2^80 points, a count that does not fit in 64 bits. After either refusal the solver
// holds no config.
TEST_F(Solver, GridBeyondMemoryIsRefusedBeforeAnyAllocation) {
    for (std::uint64_t n : {std::uint64_t{1000000}, std::uint64_t{1} << 40}) {
        SCOPED_TRACE(n);
        GrainGrowthRemappedSolver s;
        auto r = s.load_config(with(config(1), "grid", Obj{{"nx", u(n)}, {"ny", u(n)}, {"nz", u(1)}, {"dx", d(1.0)}}));
        ASSERT_FALSE(r);
        const std::string size = std::to_string(n);
        EXPECT_EQ(r.error().to_string(),
                  "Other error: Configuration error: Not enough memory for a grid of " + size + " x " + size + " x 1 points");
        EXPECT_FALSE(s.state().config);
    }
}

TEST_F(Solver, ValueThatIsNotFiniteEndsTheRunBeforeItsFiles) {
    const std::string unstable = "Other error: Execution error: Simulation became unstable at step ";
    // Planted before the run: found by the statistics of step 0, before the step-0 snapshot.
    auto planted = loaded(with(config(4), "output_interval", u(2)));
    // Index 2 + 12 * 1 on the 12-wide grid is cell (2, 1, 0), the cell the message names.
    planted->state_for_testing().eta_fields->at(3).data[2 + 12 * 1] = std::nan("");
    Recorder rec;
    auto r = planted->run_mut(rec);
    ASSERT_FALSE(r);
    // The check on the step-0 statistics finds the NaN before any file is written or any event
    // after started is sent.
    EXPECT_EQ(r.error().to_string(), unstable + "0: eta_03 is not finite (at cell 2, 1, 0); whether a smaller dt holds it is not known");
    EXPECT_THAT(rec.summary(), ElementsAre("started"));
    // The directory exists but is empty.
    EXPECT_TRUE(fs::is_empty(dir_ / "out"));  // taken for the run (and its lock), nothing written
    testing::internal::CaptureStderr();
    // The console loop stops with the same error and prints no step line.
    auto console = planted->run();
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_FALSE(console);
    EXPECT_EQ(console.error().to_string(), r.error().to_string());
    EXPECT_THAT(err, testing::Not(HasSubstr("Step ")));

    // Products that overflow give NaN from finite input after the first step. With neither an output nor
    // a remapping due afterwards, the check at the end of the run finds it; the step-0 files stay.
    ConfigValue overflow = with(with(with(config(3), "kappa", d(1e308)), "mobility", d(0.0)), "output_interval", u(100));
    // kappa 1e308 times a Laplacian scaled by 1 / dx^2 = 100 exceeds the double range, and the
    // zero mobility makes NaN of that infinity. Intervals of 100 in a 3-step run leave nothing due
    // after step 0.
    overflow = with(with(overflow, "remapping_interval", u(100)), "grid",
                    Obj{{"nx", u(12)}, {"ny", u(10)}, {"nz", u(1)}, {"dx", d(0.1)}});
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        // Each run starts from an empty directory, so the step-0 file checked below was written by
        // that run.
        fs::remove_all(dir_ / "out");
        auto s = loaded(overflow);
        Recorder events;
        testing::internal::CaptureStderr();
        // The first pass uses the event loop and the second the console loop; both must fail at
        // step 3.
        auto fail = run == 0 ? s->run_mut(events) : s->run();
        testing::internal::GetCapturedStderr();
        ASSERT_FALSE(fail);
        EXPECT_THAT(fail.error().to_string(), StartsWith(unstable + "3: eta_0"));
        EXPECT_TRUE(fs::exists(dir_ / "out" / "eta_00_step_000000.vti"));
        if (run == 0) {
            // Only the step-0 save and progress come before the failure.
            EXPECT_THAT(events.summary(), ElementsAre("started", "saved 0", "progress 0 0"));
        }
    }
}
