// The three-phase model's quantities of one cell, written once for the time step and for its
// linearisation (interface_limit.cpp): the phases' grand potentials and concentrations, the
// susceptibility and the mobility of mu. Each is one expression, so that the step's passes, which
// run several cells per instruction, keep their arithmetic.
#pragma once

#include "solvers/grand_potential/three_phase/params.hpp"

namespace tessalume::three_phase {

// Below this sum of squares of the order parameters a cell belongs to no phase.
inline constexpr double kNoPhase = 1e-10;

// Constants of one phase as the equations use them.
struct PhaseTerms {
    double k_va2;  // k * Va^2: grand potential, susceptibility and mobility denominators
    double va_k;   // Va * k: concentration denominator
    double c_min;
    double D;
};

inline PhaseTerms terms_of(const PhaseParams& p, double Va) { return PhaseTerms{p.k * (Va * Va), Va * p.k, p.c_min, p.D}; }

// The phase's grand potential at mu: -0.5 mu^2 / (k Va^2) - (mu / Va) c_min.
inline double phase_grand_potential(double mu, const PhaseTerms& t, double Va) {
    return -0.5 * mu * mu / t.k_va2 - (mu / Va) * t.c_min;
}
// The phase's concentration at mu, mu / (Va k) + c_min; -Va times the derivative of its grand potential.
inline double phase_concentration(double mu, const PhaseTerms& t) { return mu / t.va_k + t.c_min; }
// The susceptibility dc/dmu = sum_p h_p / (k_p Va^2).
inline double susceptibility(double ha, double hb, double hg, const PhaseTerms& pa, const PhaseTerms& pb,
                             const PhaseTerms& pg) {
    return ha / pa.k_va2 + hb / pb.k_va2 + hg / pg.k_va2;
}
// The mobility of mu, sum_p D_p h_p / (k_p Va^2).
inline double mu_mobility(double ha, double hb, double hg, const PhaseTerms& pa, const PhaseTerms& pb,
                          const PhaseTerms& pg) {
    return pa.D * ha / pa.k_va2 + pb.D * hb / pb.k_va2 + pg.D * hg / pg.k_va2;
}

}  // namespace tessalume::three_phase
