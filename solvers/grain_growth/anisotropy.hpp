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

// Square table of pairwise gradient coefficients, indexed by grain (= order-parameter) index.
using KappaMatrix = std::vector<std::vector<double>>;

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
// the pool and without the matrix of angles: the load of many grains holds one n x n matrix, not two.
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
