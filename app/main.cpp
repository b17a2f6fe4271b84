// tessalume: registers the solvers and hands over to the command line.
#include <csignal>
#include <cstdio>
#include <exception>
#include <cstdlib>
#include <malloc.h>
#include <new>
#include <string>
#include <vector>

#include "core/run_control.hpp"
#include "registry/cli/program.hpp"
#include "registry/solver_registry.hpp"
#include "solvers/cahn_hilliard/cahn_hilliard_solver.hpp"
#include "solvers/grain_growth/grain_growth.hpp"
#include "solvers/grain_growth_remapped/grain_growth_remapped.hpp"
#include "solvers/grand_potential/ripening/ripening.hpp"
#include "solvers/grand_potential/two_phase/two_phase_solver.hpp"
#include "solvers/grand_potential/spinodal/spinodal_solver.hpp"
#include "solvers/grand_potential/grain_ch/grain_ch.hpp"
#include "solvers/grand_potential/grain_spinodal/grain_spinodal.hpp"
#include "solvers/grand_potential/one_d_binary/one_d_binary_solver.hpp"
#include "solvers/grand_potential/one_d_ternary/one_d_ternary_solver.hpp"
#include "solvers/grand_potential/solidification/solidification.hpp"
#include "solvers/grand_potential/three_phase/three_phase.hpp"
#include "solvers/grand_potential/oxidation/oxidation_solver.hpp"
#include "solvers/grand_potential/pure_metal/pure_metal_solver.hpp"
#include "solvers/grand_potential/single_oxide/single_oxide_solver.hpp"

namespace {

struct SolverRow {
    const char* name;
    tessalume::registry::SolverFactory factory;
    const char* description;
};

// The program's solvers, registered in this order before anything else happens.
// One row per solver: name, factory, description.
std::vector<SolverRow> solver_rows() {
    using namespace tessalume;
    return {
        {"cahn_hilliard", cahn_hilliard::create_cahn_hilliard_solver,
         "Cahn-Hilliard phase-field solver for phase separation"},
        {"grain_growth", grain_growth::create_grain_growth_solver,
         "Grain growth phase-field solver for microstructure evolution"},
        {"grain_growth_remapped", grain_growth_remapped::create_grain_growth_remapped_solver,
         "Grain growth solver with grain identity remapping for reduced memory usage"},
        {"grand_potential_twophase", two_phase::create_two_phase_solver,
         "Two-phase Grand Potential solver (3D, periodic BC, Allen-Cahn + Cahn-Hilliard coupled)"},
        {"grand_potential_spinodal", spinodal::create_spinodal_solver,
         "Single-phase grand potential spinodal decomposition solver (2D, periodic BC)"},
        {"grand_potential_grain_spinodal", grain_spinodal::create_grain_spinodal_solver,
         "Multi-grain + spinodal decomposition grand potential solver (2D, periodic BC, Voronoi init)"},
        {"grand_potential_grain_ch", grain_ch::create_grain_ch_solver,
         "Grain + Cahn-Hilliard solver (Ramanarayan & Abinandanan 2003) with standard/Guo2023 variants"},
        {"grand_potential_threephase", three_phase::create_three_phase_solver,
         "Three-phase Grand Potential solver (2D, no-flux BC, grain boundary allotriomorph)"},
        {"grand_potential_oxidation", gp_oxidation::create_oxidation_solver,
         "Grand-Potential based alloy oxidation solver (2D, mixed BC: Dirichlet/no-flux/periodic)"},
        {"grand_potential_single_oxide", gp_single_oxide::create_single_oxide_solver,
         "Grand-Potential Single-Oxide solver (gamma + A2O3, ln-type O, Wagner validation)"},
        {"grand_potential_pure_metal", gp_pure_metal::create_pure_metal_solver,
         "Grand-Potential Pure Metal Oxidation solver (M-O binary, single mu_O, Wagner kinetics)"},
        {"grand_potential_solidification", gp_solidification::create_solidification_solver,
         "Two-phase (L/S) Grand Potential solver (2D) for binary alloy isothermal solidification with cubic anisotropy"},
        {"grand_potential_ripening", gp_ripening::create_ripening_solver,
         "Two-phase (M/P) isotropic Grand Potential solver (2D) for binary alloy Ostwald ripening (IdealSolution free energy, near-equilibrium)"},
        {"grand_potential_1d_binary", gp_one_d_binary::create_one_d_binary_solver,
         "One-dimensional binary Grand Potential solver (periodic BC, single chemical potential, CSV output)"},
        {"grand_potential_1d_ternary", gp_one_d_ternary::create_one_d_ternary_solver,
         "One-dimensional ternary Grand Potential solver (periodic BC, two chemical potentials, solvent C derived, CSV output)"},
    };
}

}  // namespace

// Blocks of 4 KiB or more, the grid arrays among them, start on a 64-byte cache line. From the heap
// alone an array starts 0, 16, 32 or 48 bytes into a line, an offset that moves with every smaller
// allocation made before it; the wide row kernels then load many of their vectors across two lines.
// grain_spinodal's example on one worker takes a sixth to a quarter less processor time with its arrays on
// line starts. Smaller blocks keep the heap's own placement; the delete operators free both kinds.
// Under AddressSanitizer its own allocator serves every form of new and delete, so it can still match
// each block's release to its allocation.
#if !defined(__SANITIZE_ADDRESS__)
void* operator new(std::size_t n) {
    for (;;) {
        void* p = nullptr;
        if (n >= 4096) {
            if (posix_memalign(&p, 64, n) != 0) p = nullptr;
        } else {
            p = std::malloc(n != 0 ? n : 1);
        }
        if (p != nullptr) return p;
        std::new_handler handler = std::get_new_handler();
        if (handler == nullptr) throw std::bad_alloc();
        handler();
    }
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#endif

int main(int argc, char** argv) {
    // A closed standard output must never kill a run.
    std::signal(SIGPIPE, SIG_IGN);
    // SIGINT and SIGTERM stop a run at its next step boundary, with its files whole and its lock released.
    tessalume::core::install_stop_handlers();
    // Grid arrays up to 32 MiB come from the heap rather than each from its own mapping. Mapped arrays
    // all start at the same offset within a page, so a stencil reading a dozen of them at one index
    // keeps evicting its own cache lines; heap arrays lie at staggered offsets. A 512 x 512 run
    // steps about 1.5x faster this way.
    mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);

    for (SolverRow& row : solver_rows()) {
        tessalume::registry::register_solver(row.name, std::move(row.factory), row.description);
    }
    try {
        return tessalume::cli::run_program(std::vector<std::string>(argv, argv + argc));
    } catch (const std::bad_alloc&) {
        // Memory that runs out outside a plugin's load or run is a limit the user can act on, an error
        // like any other, not a fault of the program.
        std::fprintf(stderr, "tessalume: Not enough memory (an allocation failed)\n");
        return 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "tessalume: unrecoverable error: %s\n", e.what());
    } catch (...) {
        std::fprintf(stderr, "tessalume: unrecoverable error\n");
    }
    return 101;
}
