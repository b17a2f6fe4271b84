// Snapshot, statistics and summary files of the three-phase solver, and its console status line.
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <system_error>

#include "core/json_writer.hpp"
#include "core/log.hpp"
#include "core/number_text.hpp"
#include "core/output/output.hpp"
#include "solvers/grand_potential/common/gp_run_support.hpp"
#include "solvers/grand_potential/three_phase/three_phase.hpp"

namespace tessalume::three_phase {

namespace {

namespace out = core::output;

// The step with at least six digits, zero-padded.
std::string step_text(std::uint64_t step) { return gp_support::zero_padded(step, 6); }

struct PhaseCounts {
    std::uint64_t alpha = 0, beta = 0, gamma = 0;
};

// Counts the cells of each phase in one pass, using phase_of. Indicator 1 goes to alpha, 2 to
// beta, and every other result to gamma. write_statistics repeats this loop inline so that the
// same pass can also sum mu and c.
PhaseCounts count_phases(const ThreePhaseFields& f) {
    PhaseCounts c;
    const std::size_t n = f.eta_alpha.len();
    for (std::size_t q = 0; q < n; ++q) {
        switch (phase_of(f.eta_alpha.data[q], f.eta_beta.data[q], f.eta_gamma.data[q])) {
            case 1: ++c.alpha; break;
            case 2: ++c.beta; break;
            default: ++c.gamma; break;
        }
    }
    return c;
}

// Fraction of cells as a double, e.g. 30 alpha cells of 120 gives 0.25.
double ratio(std::uint64_t count, std::size_t cells) { return static_cast<double>(count) / static_cast<double>(cells); }

// Sums from the first element to the last. The fixed order makes the mean the same on every run
// for the same field.
double sum_in_order(const std::vector<double>& v) {
    double s = 0.0;
    for (double x : v) s += x;
    return s;
}

}  // namespace

// Phase indicator of a cell from its three order parameters, using strict comparisons. Alpha wins
// only when it is above both others. Otherwise beta wins if it is above gamma, and gamma takes the
// rest. So a=b=0.5, g=0.2 gives 2, equal values give 3, and NaN fails every comparison and gives
// 3.
int phase_of(double a, double b, double g) {
    if (a > b && a > g) return 1;
    if (b > g) return 2;
    return 3;
}

// Returns an error before initialisation and success without writing when save_vtk is off.
// Otherwise it writes one .vti file per step, named prefix_NNNNNN (step 123 becomes 000123). The
// arrays follow the order of the scalars header, with eta_beta stored as eta_beta1 and eta_gamma
// as eta_beta2.
core::CoreResult<> ThreePhaseSolver::write_vtk_snapshot(std::uint64_t step) const {
    if (!config_ || !fields_) return std::unexpected(core::CoreError::execution("Solver not initialized"));
    const Output3PParams& o = config_->output;
    if (!o.save_vtk) return {};
    if (auto r = out::create_directory(o.directory); !r) return r;

    const ThreePhaseFields& f = *fields_;
    const std::size_t nx = f.eta_alpha.nx;
    const std::size_t ny = f.eta_alpha.ny;
    const std::size_t n = f.eta_alpha.len();
    // Mean concentration, used only for the console line after the write.
    const double mean_c = sum_in_order(f.concentration.data) / static_cast<double>(nx * ny);

    out::VtkHeader h;
    h.extent = out::vtk_extent(nx, ny, 1);
    h.spacing = core::format_shortest(f.eta_alpha.dx) + " " + core::format_shortest(f.eta_alpha.dy) + " 1.0";
    h.scalars = "eta_alpha, eta_beta1, eta_beta2, mu, concentration, h_alpha, phase_indicator";
    auto vtk = out::VtkImageWriter::create(out::join_path(o.directory, o.prefix + "_" + step_text(step) + ".vti"), h);
    if (!vtk) return std::unexpected(vtk.error());
    const out::ValueLayout rows = out::ValueLayout::rows(nx);
    const std::pair<const char*, const std::vector<double>*> arrays[] = {
        {"eta_alpha", &f.eta_alpha.data}, {"eta_beta1", &f.eta_beta.data},         {"eta_beta2", &f.eta_gamma.data},
        {"mu", &f.mu.data},               {"concentration", &f.concentration.data}, {"h_alpha", &f.h_alpha.data}};
    for (const auto& [name, values] : arrays) {
        vtk->begin_array("Float64", name);
        vtk->shortest(std::span<const double>(values->data(), n), rows);
        vtk->end_array();
    }
    const double* ea = f.eta_alpha.data.data();
    const double* eb = f.eta_beta.data.data();
    const double* eg = f.eta_gamma.data.data();
    vtk->begin_array("Int32", "phase_indicator");
    // phase_of only returns 1 to 3, so a single digit character always holds the indicator. The
    // callback writes it and returns the advanced pointer.
    vtk->values(n, rows, 1, [&](char* p, std::size_t q) {
        *p++ = static_cast<char>('0' + phase_of(ea[q], eb[q], eg[q]));
        return p;
    });
    vtk->end_array();
    // A failed commit returns its error, so the "saved VTK" line is printed only for a file that
    // was written.
    if (auto r = vtk->commit(); !r) return r;

    gp_support::stderr_line("Step " + std::to_string(step) + ": saved VTK, avg_c = " + core::format_fixed(mean_c, 6));
    return {};
}

// Appends one CSV row of phase fractions and the means of c and mu. It does nothing when save_csv
// is off. Counting and summing share one pass over the cells.
core::CoreResult<> ThreePhaseSolver::write_statistics(std::uint64_t step) const {
    if (!config_ || !fields_) return std::unexpected(core::CoreError::execution("Solver not initialized"));
    const ThreePhaseParams& p = *config_;
    const Output3PParams& o = p.output;
    if (!o.save_csv) return {};

    const ThreePhaseFields& f = *fields_;
    const std::size_t n = f.eta_alpha.len();
    PhaseCounts c;
    double sum_mu = 0.0, sum_c = 0.0;
    for (std::size_t q = 0; q < n; ++q) {
        switch (phase_of(f.eta_alpha.data[q], f.eta_beta.data[q], f.eta_gamma.data[q])) {
            case 1: ++c.alpha; break;
            case 2: ++c.beta; break;
            default: ++c.gamma; break;
        }
        sum_mu += f.mu.data[q];
        sum_c += f.concentration.data[q];
    }

    // Physical time is step times dt, e.g. step 2000 at dt 0.01 gives 20.
    const double time = static_cast<double>(step) * p.time.dt;
    const double avg_c = sum_c / static_cast<double>(n), avg_mu = sum_mu / static_cast<double>(n);
    // Non-finite values are refused before anything is recorded or written.
    if (auto bad = core::check_finite_numbers(step, {{"time", time}, {"avg_c", avg_c}, {"avg_mu", avg_mu}})) {
        return std::unexpected(std::move(*bad));
    }
    // The mean concentration is handed to kept_mean_ before the directory and file writes. Any
    // warnings it raises are later collected by write_summary through told().
    kept_mean_.watch(step, p.time.num_steps, avg_c);
    if (auto r = out::create_directory(o.directory); !r) return r;

    auto s = [](double v) { return core::format_shortest(v); };
    const std::string row = std::to_string(step) + "," + s(time) + "," + s(ratio(c.alpha, n)) + "," +
                            s(ratio(c.beta, n)) + "," + s(ratio(c.gamma, n)) + "," + s(avg_c) + "," + s(avg_mu) + "\n";
    // The header text travels with every row; append_csv_row receives both on each call.
    return out::append_csv_row(out::join_path(o.directory, o.prefix + "_statistics.csv"),
                               "# step,time,alpha_fraction,beta1_fraction,beta2_fraction,avg_c,avg_mu\n", row);
}

// Writes the final JSON summary: grid, time step, model constants, final phase fractions and the
// concentration range. It ignores the save_vtk and save_csv flags.
core::CoreResult<> ThreePhaseSolver::write_summary(std::uint64_t step) const {
    if (!config_ || !fields_) return std::unexpected(core::CoreError::execution("Solver not initialized"));
    const ThreePhaseParams& p = *config_;
    const ThreePhaseFields& f = *fields_;
    const std::size_t n = f.eta_alpha.len();
    const PhaseCounts c = count_phases(f);
    // NaN values are passed over (fmin / fmax keep the other operand).
    double c_min = std::numeric_limits<double>::max();
    double c_max = std::numeric_limits<double>::lowest();
    for (double v : f.concentration.data) {
        c_min = std::fmin(c_min, v);
        c_max = std::fmax(c_max, v);
    }

    using V = ConfigValue;
    V::Object summary{
        {"Lx", V::real(p.grid.Lx)},
        {"Ly", V::real(p.grid.Ly)},
        {"Nx", V::unsigned_int(p.grid.nx)},
        {"Ny", V::unsigned_int(p.grid.ny)},
        {"dt", V::real(p.time.dt)},
        {"final_alpha_fraction", V::real(ratio(c.alpha, n))},
        {"final_beta_fraction", V::real(ratio(c.beta, n))},
        {"final_gamma_fraction", V::real(ratio(c.gamma, n))},
        {"final_c_max", V::real(c_max)},
        {"final_c_min", V::real(c_min)},
        {"final_step", V::unsigned_int(step)},
        {"gamma_alpha_beta", V::real(p.gamma_alpha_beta)},
        {"gamma_alpha_gamma", V::real(p.gamma_alpha_gamma)},
        {"gamma_beta_gamma", V::real(p.gamma_beta_gamma)},
        {"kappa", V::real(p.kappa)},
        {"m", V::real(p.m)},
    };
    // Warnings are gathered in a fixed order: reach warnings, then kept_mean_'s, then contents_'s.
    // The "warnings" key is added only when at least one exists.
    std::vector<std::string> told = reach_told_;
    const std::vector<std::string> kept = kept_mean_.told();
    told.insert(told.end(), kept.begin(), kept.end());
    const std::vector<std::string> contents = contents_.told();
    told.insert(told.end(), contents.begin(), contents.end());
    if (!told.empty()) summary["warnings"] = V::Array(told.begin(), told.end());
    // A non-finite summary value is returned as an error, and no file is written.
    if (auto bad = core::check_finite_summary(step, summary)) return std::unexpected(std::move(*bad));
    const std::string text = core::to_json_pretty(V(summary));

    const std::string path = out::join_path(p.output.directory, p.output.prefix + "_summary.json");
    if (auto r = out::write_file(path, text); !r) return r;
    gp_support::stderr_line("Summary saved to: " + path);
    return {};
}

// Prints the ranges of eta_alpha and mu as one status line on stderr. Nothing is printed before
// the fields exist.
void ThreePhaseSolver::print_status() const {
    if (!fields_) return;
    const ThreePhaseFields& f = *fields_;
    auto range = [](const std::vector<double>& v) {
        // Starting from plus and minus infinity means an empty array prints as [inf, -inf].
        double lo = std::numeric_limits<double>::infinity();
        double hi = -std::numeric_limits<double>::infinity();
        for (double x : v) {
            lo = std::fmin(lo, x);
            hi = std::fmax(hi, x);
        }
        return std::pair{lo, hi};
    };
    const auto [ea_lo, ea_hi] = range(f.eta_alpha.data);
    const auto [mu_lo, mu_hi] = range(f.mu.data);
    std::string step = std::to_string(current_step_);
    // Right-aligns the step in six columns with spaces, e.g. 42 becomes "    42". File names pad
    // with zeros instead.
    if (step.size() < 6) step.insert(0, 6 - step.size(), ' ');
    gp_support::stderr_line("Step " + step + ": eta_alpha=[" + core::format_fixed(ea_lo, 4) + ", " +
                      core::format_fixed(ea_hi, 4) + "], mu=[" + core::format_fixed(mu_lo, 4) + ", " +
                      core::format_fixed(mu_hi, 4) + "]");
}

}  // namespace tessalume::three_phase
