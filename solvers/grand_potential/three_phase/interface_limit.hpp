// The explicit step's stability limit where the phases meet, from the fields as they are.
//
// Inside a phase the clamp of the order parameters to [0, 1] holds every field at its bulk value, and
// the largest decay rate there (the wells' curvature of another phase's order parameter) never shows
// in a run. Where phases meet, the order parameters lie inside (0, 1) and exchange solute with mu, and
// there a step beyond the limit leaves the model's answer without leaving any range. The limit comes
// from the step linearised about the current state: with the susceptibility chi, the variable
// nu = chi mu - g . eta (g the derivative of the driving forces with respect to mu, which is also the
// factor of the order parameters' rates in the source of mu) turns the linear system into
//     d(eta, nu)/dt = -W K (eta, nu),   W = diag(L, L, L, -div M grad),
//     K = [[A + g g^T / chi, g / chi], [g^T / chi, 1 / chi]],
// A the Hessian of the driving forces with respect to the order parameters plus kappa (-lap). W is
// positive semi-definite and K symmetric, so core::PowerMethod finds the largest decay rate of K W
// (the eigenvalues of W K) with a bound. The explicit step keeps every mode bounded while dt <= 2 / that
// rate, but beyond 1 / that rate the fastest mode flips its sign each step: where it reaches an order
// parameter near 0 or 1, the clamp cuts the overshoot and takes solute out of the model. Phases with a
// large k, whose mu moves far for a little solute, leave the answer so at 0.75 of 2 / that rate, so the
// limit is dt <= 1 / that rate, where every mode decays without changing sign. The
// method works over the order parameters that lie in [kActiveEta, 1 - kActiveEta] and the nu of the
// cells beside them, every other component being held at 0.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <vector>

#include "core/power_method.hpp"
#include "solvers/grand_potential/three_phase/initial_state.hpp"
#include "solvers/grand_potential/three_phase/params.hpp"

namespace tessalume::three_phase {

// Within this of 0 or 1 an order parameter is taken as held there by the clamp: an oscillation of it
// grows only until it reaches the clamp, and the run keeps its answer. The example's diffusion couple
// keeps the answer of a fifth of the step up to 0.1436 and diverges at 0.145; its limit is 0.0695 with
// this at 0.01, 0.0705 at 0.05 and 0.0718 at 0.1. The allotriomorph of the example's phases leaves the
// small-step answer between 0.090 and 0.095; its limit is 0.0445 for all three. Narrow interfaces
// without an exchange of solute keep their answer well beyond the limit (all pair couplings 8, equal
// c_min: 0.051, the answer kept at 0.13).
inline constexpr double kActiveEta = 0.05;

// The power method's arrays and its last mode, kept from one estimate to the next: a run allocates
// them once, and each estimate starts from the last one's mode, to which the power method adds its
// fixed vector of every mode (core/power_method.hpp), so that a faster mode that has formed elsewhere
// since is found.
class InterfaceStability {
public:
    // 1 / the upper end of the interval that holds the largest decay rate of the linearised step of
    // state `f` (core::PowerEstimate::upper), after the power method has run to `settings`; +inf when
    // no cell holds an order parameter in [kActiveEta, 1 - kActiveEta]. The result depends neither on
    // the workers nor on the split of the grid.
    double limit(const ThreePhaseParams& p, const ThreePhaseFields& f, const core::PowerSettings& settings);
    // What the last call of limit() found.
    const core::PowerEstimate& last() const { return last_; }
    // Whether the last call of limit() met cells where phases meet but found no finite rate there: the
    // rates of a model whose coefficients reach the largest doubles overflow the power method.
    bool unmeasured() const { return unmeasured_; }

    // Every array of an estimate sized for a grid of `cells` cells, so that estimates allocate nothing.
    void reserve(std::size_t cells);
    // The bytes those arrays take per cell of the grid (all cells active at the most).
    static std::size_t bytes_per_cell();

private:
    // One cell's linearisation: A without its Laplacian (upper triangle), g, 1 / chi and M.
    struct Cell {
        double a00, a01, a02, a11, a12, a22;
        double g0, g1, g2;
        double inv_chi, M;
        unsigned char on;  // bit i < 3: order parameter i active; bit 3: nu active
    };
    static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
    // Components per active cell: three order parameters and nu.
    static constexpr std::size_t kComponents = 4;

    // The cells' linearisation and the active cells of state `f` (cells_, active_, slot_, row_start_);
    // false when no order parameter is active.
    bool linearise_state(const ThreePhaseParams& p, const ThreePhaseFields& f);
    // The power method's start: the last mode on the cells active then and now, a checkerboard on the
    // others.
    void seed();
    // y = W x and z = K y over the active components.
    void apply_metric(std::span<const double> x, std::span<double> y, double L, double cx, double cy) const;
    void apply_map(std::span<const double> y, std::span<double> z, double kappa, double cx, double cy) const;

    // An array of one value per cell of the grid, made without writing its values: only the rows near
    // the interfaces are written, and read, so a large grid's memory is touched only there.
    template <class T>
    class PerCell {
    public:
        void resize(std::size_t n) {
            if (n > capacity_) values_ = std::make_unique_for_overwrite<T[]>(n), capacity_ = n;
        }
        T& operator[](std::size_t q) { return values_[q]; }
        const T& operator[](std::size_t q) const { return values_[q]; }

    private:
        std::unique_ptr<T[]> values_;
        std::size_t capacity_ = 0;
    };
    PerCell<Cell> cells_;
    std::vector<std::size_t> active_;     // the cells with an active component, in order
    PerCell<std::size_t> slot_;           // each cell's place in active_, or kNone
    std::vector<std::size_t> previous_;   // active_ of the last estimate, whose mode the vector holds
    std::vector<double> carried_;         // the vector on the cells of active_ as it is being seeded
    std::vector<std::size_t> row_start_;  // where each row's cells begin in active_
    // Per row: 1 where an order parameter is active, 2 within two rows of one, 0 elsewhere; the cells of
    // rows at 0 are not linearised, and nothing reads them.
    std::vector<unsigned char> near_rows_;
    std::size_t nx_ = 0;
    core::PowerMethod power_;
    core::PowerEstimate last_;
    bool unmeasured_ = false;
};

}  // namespace tessalume::three_phase
