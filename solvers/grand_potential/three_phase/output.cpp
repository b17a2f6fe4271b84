// Snapshot, statistics and summary files of the three-phase solver, and its console status line.
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <system_error>

#include "core/json_writer.hpp"
#include "core/log.hpp"
#include "core/number_text.hpp"
#include "solvers/grand_potential/common/gp_run_support.hpp"
#include "solvers/grand_potential/three_phase/three_phase.hpp"

namespace tessalume::three_phase {

namespace {

using gp_support::TextFile;

// The step with at least six digits, zero-padded.
std::string step_text(std::uint64_t step) { return gp_support::zero_padded(step, 6); }

struct PhaseCounts {
    std::uint64_t alpha = 0, beta = 0, gamma = 0;
};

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

double ratio(std::uint64_t count, std::size_t cells) { return static_cast<double>(count) / static_cast<double>(cells); }

double sum_in_order(const std::vector<double>& v) {
    double s = 0.0;
    for (double x : v) s += x;
    return s;
}

}  // namespace

int phase_of(double a, double b, double g) {
    if (a > b && a > g) return 1;
    if (b > g) return 2;
    return 3;
}

core::CoreResult<> ThreePhaseSolver::write_vtk_snapshot(std::uint64_t step) const {
    if (!config_ || !fields_) return std::unexpected(core::CoreError::execution("Solver not initialized"));
    const Output3PParams& out = config_->output;
    if (!out.save_vtk) return {};
    if (auto r = gp_support::create_directory(out.directory); !r) return r;

    const ThreePhaseFields& f = *fields_;
    const std::size_t nx = f.eta_alpha.nx;
    const std::size_t ny = f.eta_alpha.ny;
    const std::size_t n = f.eta_alpha.len();
    std::vector<int> phase(n);
    for (std::size_t q = 0; q < n; ++q) phase[q] = phase_of(f.eta_alpha.data[q], f.eta_beta.data[q], f.eta_gamma.data[q]);
    const double mean_c = sum_in_order(f.concentration.data) / static_cast<double>(nx * ny);

    const std::string path = gp_support::join(out.directory, out.prefix + "_" + step_text(step) + ".vti");
    TextFile file(path, "wb");
    if (!file.ok()) return std::unexpected(core::CoreError::io(file.error()));

    const std::string extent = "0 " + std::to_string(nx - 1) + " 0 " + std::to_string(ny - 1) + " 0 0";
    file.write("<?xml version=\"1.0\"?>\n");
    file.write("<VTKFile type=\"ImageData\" version=\"0.1\" byte_order=\"LittleEndian\">\n");
    file.write("<ImageData WholeExtent=\"" + extent + "\" Origin=\"0.0 0.0 0.0\" Spacing=\"" +
               core::format_shortest(f.eta_alpha.dx) + " " + core::format_shortest(f.eta_alpha.dy) + " 1.0\">\n");
    file.write("  <Piece Extent=\"" + extent + "\">\n");
    file.write("    <PointData Scalars=\"eta_alpha, eta_beta1, eta_beta2, mu, concentration, h_alpha, phase_indicator\">\n");

    auto float_array = [&](const char* array_name, const std::vector<double>& values) {
        file.write(std::string("      <DataArray type=\"Float64\" Name=\"") + array_name + "\" format=\"ascii\">\n");
        std::string line;
        for (std::size_t j = 0; j < ny; ++j) {
            line.clear();
            for (std::size_t i = 0; i < nx; ++i) {
                line += core::format_shortest(values[i + nx * j]);
                line += ' ';
            }
            line += '\n';
            file.write(line);
        }
        file.write("      </DataArray>\n");
    };
    float_array("eta_alpha", f.eta_alpha.data);
    float_array("eta_beta1", f.eta_beta.data);
    float_array("eta_beta2", f.eta_gamma.data);
    float_array("mu", f.mu.data);
    float_array("concentration", f.concentration.data);
    float_array("h_alpha", f.h_alpha.data);
    file.write("      <DataArray type=\"Int32\" Name=\"phase_indicator\" format=\"ascii\">\n");
    std::string line;
    for (std::size_t j = 0; j < ny; ++j) {
        line.clear();
        for (std::size_t i = 0; i < nx; ++i) {
            line += static_cast<char>('0' + phase[i + nx * j]);
            line += ' ';
        }
        line += '\n';
        file.write(line);
    }
    file.write("      </DataArray>\n");
    file.write("    </PointData>\n    <CellData>\n    </CellData>\n  </Piece>\n</ImageData>\n</VTKFile>\n");
    if (auto ec = file.close()) return std::unexpected(core::CoreError::io(ec));

    gp_support::stderr_line("Step " + std::to_string(step) + ": saved VTK, avg_c = " + core::format_fixed(mean_c, 6));
    return {};
}

core::CoreResult<> ThreePhaseSolver::write_statistics(std::uint64_t step) const {
    if (!config_ || !fields_) return std::unexpected(core::CoreError::execution("Solver not initialized"));
    const ThreePhaseParams& p = *config_;
    const Output3PParams& out = p.output;
    if (!out.save_csv) return {};
    if (auto r = gp_support::create_directory(out.directory); !r) return r;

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

    const std::string path = gp_support::join(out.directory, out.prefix + "_statistics.csv");
    std::error_code exists_ec;
    const bool existed = std::filesystem::exists(path, exists_ec) && !exists_ec;
    TextFile file(path, "ab");
    if (!file.ok()) return std::unexpected(core::CoreError::io(file.error()));
    if (!existed) file.write("# step,time,alpha_fraction,beta1_fraction,beta2_fraction,avg_c,avg_mu\n");
    auto s = [](double v) { return core::format_shortest(v); };
    file.write(std::to_string(step) + "," + s(static_cast<double>(step) * p.time.dt) + "," + s(ratio(c.alpha, n)) +
               "," + s(ratio(c.beta, n)) + "," + s(ratio(c.gamma, n)) + "," +
               s(sum_c / static_cast<double>(n)) + "," + s(sum_mu / static_cast<double>(n)) + "\n");
    if (auto ec = file.close()) return std::unexpected(core::CoreError::io(ec));
    return {};
}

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
    const V::Object summary{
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
    const std::string text = core::to_json_pretty(V(summary));

    const std::string path = gp_support::join(p.output.directory, p.output.prefix + "_summary.json");
    TextFile file(path, "wb");
    if (!file.ok()) return std::unexpected(core::CoreError::io(file.error()));
    file.write(text);
    if (auto ec = file.close()) return std::unexpected(core::CoreError::io(ec));
    gp_support::stderr_line("Summary saved to: " + path);
    return {};
}

void ThreePhaseSolver::print_status() const {
    if (!fields_) return;
    const ThreePhaseFields& f = *fields_;
    auto range = [](const std::vector<double>& v) {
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
    if (step.size() < 6) step.insert(0, 6 - step.size(), ' ');
    gp_support::stderr_line("Step " + step + ": eta_alpha=[" + core::format_fixed(ea_lo, 4) + ", " +
                      core::format_fixed(ea_hi, 4) + "], mu=[" + core::format_fixed(mu_lo, 4) + ", " +
                      core::format_fixed(mu_hi, 4) + "]");
}

}  // namespace tessalume::three_phase
