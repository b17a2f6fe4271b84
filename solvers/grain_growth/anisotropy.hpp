// Grain orientations, misorientations and the grain-boundary gradient coefficients they give.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tessalume::grain_growth {

// A 3x3 matrix, row-major.
using Mat3 = std::array<double, 9>;

// Bunge Euler angles in radians.
struct EulerAngles {
    double phi1 = 0.0;
    double Phi = 0.0;
    double phi2 = 0.0;
};

// Pairwise gradient coefficients of n grains, indexed by grain (= order-parameter) index. The table is
// symmetric with a zero diagonal, so only the pairs i < l are held, row by row in one array: n (n - 1) / 2
// values, half the square.
class KappaMatrix {
public:
    KappaMatrix() = default;
    // n grains, every pair 0.
    explicit KappaMatrix(std::size_t n) : n_(n), upper_(n > 0 ? n * (n - 1) / 2 : 0, 0.0) {}
    // The upper triangle of a square table given row by row (the rest is not read).
    static KappaMatrix from_rows(const std::vector<std::vector<double>>& rows);

    std::size_t size() const { return n_; }
    bool empty() const { return n_ == 0; }
    // The coefficient of grains i and l (i, l < size()), in either order; 0 for i = l.
    double operator()(std::size_t i, std::size_t l) const {
        if (i == l) return 0.0;
        return i < l ? upper_row(i)[l - i - 1] : upper_row(l)[i - l - 1];
    }
    // Row i's pairs with l = i + 1 .. size() - 1, at l - i - 1.
    const double* upper_row(std::size_t i) const { return upper_.data() + offset(i); }
    double* upper_row(std::size_t i) { return upper_.data() + offset(i); }

    friend bool operator==(const KappaMatrix&, const KappaMatrix&) = default;

private:
    // Rows 0 .. i-1 hold (n - 1) + (n - 2) + ... + (n - i) values.
    std::size_t offset(std::size_t i) const { return i * (2 * n_ - i - 1) / 2; }

    std::size_t n_ = 0;
    std::vector<double> upper_;
};

// n random orientations, uniform on SO(3), drawn from the generator seeded with `seed`.
std::vector<EulerAngles> random_euler_angles(std::size_t n, std::uint64_t seed);

// Passive Bunge ZXZ rotation matrix.
Mat3 orientation_matrix(double phi1, double Phi, double phi2);

// The 24 proper rotations of the cube.
const std::array<Mat3, 24>& cubic_rotations();

// Smallest rotation angle (radians) between two cubic crystals, over the 24 cubic symmetries.
double misorientation_angle(const Mat3& gi, const Mat3& gj);

// Misorientation angles of every pair of grains (diagonal 0).
std::vector<std::vector<double>> misorientation_matrix(std::span<const EulerAngles> angles);

// Read-Shockley gradient coefficients: kappa at and above the high-angle threshold, kappa * (sigma/sigma_h)^2
// below it. Where the formula meets 0/0 (sigma_h = 0) or ln 0 (misorientation 0) its limit is used.
KappaMatrix build_kappa_matrix(const std::vector<std::vector<double>>& theta, double kappa, double sigma_h,
                               double dtheta_h_deg);

// build_kappa_matrix(misorientation_matrix(angles), ...) entry for entry, in one pass over the pairs on
// the pool and without the matrix of angles: a state of many grains holds one table of pairs, not two.
KappaMatrix kappa_matrix_of(std::span<const EulerAngles> angles, double kappa, double sigma_h, double dtheta_h_deg);

// Per-point gradient coefficient from the order parameters: the w-weighted mean of the pair coefficients,
// w = eta_i^2 eta_l^2, over the pairs i < l present at the point; kappa where no pair is present.
// `etas` holds one array per order parameter, each with at least `count` values.
std::vector<double> compute_kappa_local(std::span<const std::span<const double>> etas, const KappaMatrix& kappa_matrix,
                                        double kappa, std::size_t count);

// The coefficient at point p alone. `present` and `w` are scratch arrays of at least etas.size() entries.
double kappa_local_at(std::span<const std::span<const double>> etas, const KappaMatrix& kappa_matrix, double kappa,
                      std::size_t p, std::size_t* present, double* w);

}  // namespace tessalume::grain_growth
