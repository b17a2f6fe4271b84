#include "solvers/grain_growth/anisotropy.hpp"

#include <array>
#include <cmath>
#include <limits>

#include "core/parallel.hpp"
#include "core/rng.hpp"

namespace tessalume::grain_growth {

namespace {
constexpr double kTwoPi = 6.283185307179586;
constexpr double kPi = 3.141592653589793;
constexpr double kDegToRad = 0.017453292519943295;

Mat3 multiply(const Mat3& a, const Mat3& b) {
    Mat3 r{};
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            r[i * 3 + j] = (a[i * 3] * b[j] + a[i * 3 + 1] * b[3 + j]) + a[i * 3 + 2] * b[6 + j];
        }
    }
    return r;
}

Mat3 transpose(const Mat3& a) {
    return {a[0], a[3], a[6], a[1], a[4], a[7], a[2], a[5], a[8]};
}

std::array<Mat3, 24> make_cubic_rotations() {
    std::array<Mat3, 24> out{};
    std::size_t count = 0;
    const int perms[6][3] = {{0, 1, 2}, {0, 2, 1}, {1, 0, 2}, {1, 2, 0}, {2, 0, 1}, {2, 1, 0}};
    for (const auto& p : perms) {
        for (int signs = 0; signs < 8; ++signs) {
            Mat3 m{};
            for (int r = 0; r < 3; ++r) m[r * 3 + p[r]] = (signs >> r) & 1 ? -1.0 : 1.0;
            const double det = m[0] * (m[4] * m[8] - m[5] * m[7]) - m[1] * (m[3] * m[8] - m[5] * m[6]) +
                               m[2] * (m[3] * m[7] - m[4] * m[6]);
            if (det > 0.0) out[count++] = m;
        }
    }
    return out;
}
}  // namespace

std::vector<EulerAngles> random_euler_angles(std::size_t n, std::uint64_t seed) {
    auto rng = core::SeededRng::from_seed_u64(seed);
    std::vector<EulerAngles> out;
    out.reserve(n);
    for (std::size_t g = 0; g < n; ++g) {
        const double u1 = rng.next_f64();
        const double u2 = rng.next_f64();
        const double u3 = rng.next_f64();
        EulerAngles e;
        e.phi1 = kTwoPi * u1;
        e.phi2 = kTwoPi * u2;
        e.Phi = std::acos(1.0 - 2.0 * u3);
        out.push_back(e);
    }
    return out;
}

Mat3 orientation_matrix(double phi1, double Phi, double phi2) {
    const double c1 = std::cos(phi1), s1 = std::sin(phi1);
    const double c2 = std::cos(phi2), s2 = std::sin(phi2);
    const double C = std::cos(Phi), S = std::sin(Phi);
    return {c1 * c2 - s1 * s2 * C,  s1 * c2 + c1 * s2 * C,  s2 * S,
            -c1 * s2 - s1 * c2 * C, -s1 * s2 + c1 * c2 * C, c2 * S,
            s1 * S,                 -c1 * S,                C};
}

const std::array<Mat3, 24>& cubic_rotations() {
    static const std::array<Mat3, 24> rotations = make_cubic_rotations();
    return rotations;
}

namespace {

// A cubic rotation as the signed permutation it is: row r holds its one non-zero entry, sign[r] = +-1, in
// column col[r].
struct SignedPermutation {
    std::array<std::size_t, 3> col{};
    std::array<double, 3> sign{};
};

std::array<SignedPermutation, 24> make_signed_permutations() {
    std::array<SignedPermutation, 24> out{};
    const std::array<Mat3, 24>& rotations = cubic_rotations();
    for (std::size_t k = 0; k < rotations.size(); ++k) {
        for (std::size_t r = 0; r < 3; ++r) {
            for (std::size_t c = 0; c < 3; ++c) {
                if (rotations[k][r * 3 + c] == 0.0) continue;
                out[k].col[r] = c;
                out[k].sign[r] = rotations[k][r * 3 + c];
            }
        }
    }
    return out;
}

}  // namespace

double misorientation_angle(const Mat3& gi, const Mat3& gj) {
    static const std::array<SignedPermutation, 24> permutations = make_signed_permutations();
    const Mat3 d = multiply(transpose(gi), gj);
    // Diagonal entry r of R * D is sign[r] * D[col[r]][r] exactly: the other two products of its sum are
    // zeros, which change no sum but the sign of a zero, and no zero sign survives the subtraction of 1.
    // So the trace is taken from three entries of D, bit for bit as the full product gives it.
    // The smallest angle is the arc cosine of the largest cosine. The arc cosine is taken of every cosine
    // within 1e-9 of the largest, far more than its rounding, so the angle is the smallest of the 24 arc
    // cosines as such, with one or two evaluated in place of 24. A NaN cosine never gives the angle.
    std::array<double, 24> cosines{};
    double top = -std::numeric_limits<double>::infinity();
    std::size_t k = 0;
    for (const SignedPermutation& r : permutations) {
        const double t0 = r.sign[0] * d[r.col[0] * 3];
        const double t1 = r.sign[1] * d[r.col[1] * 3 + 1];
        const double t2 = r.sign[2] * d[r.col[2] * 3 + 2];
        double c = ((t0 + t1) + t2 - 1.0) * 0.5;
        if (c < -1.0) c = -1.0;
        if (c > 1.0) c = 1.0;
        cosines[k++] = c;
        if (c > top) top = c;
    }
    double best = kPi;
    for (double c : cosines) {
        if (!(c >= top - 1e-9)) continue;
        const double angle = std::acos(c);
        if (angle < best) best = angle;
    }
    return best;
}

std::vector<std::vector<double>> misorientation_matrix(std::span<const EulerAngles> angles) {
    const std::size_t n = angles.size();
    std::vector<Mat3> g;
    g.reserve(n);
    for (const auto& e : angles) g.push_back(orientation_matrix(e.phi1, e.Phi, e.phi2));
    std::vector<std::vector<double>> theta(n, std::vector<double>(n, 0.0));
    // Row i computes its pairs j > i; their mirror entries lie in later rows, each written by one row only.
    core::parallel_for(0, n, n, [&](std::size_t i) {
        for (std::size_t j = i + 1; j < n; ++j) {
            const double a = misorientation_angle(g[i], g[j]);
            theta[i][j] = a;
            theta[j][i] = a;
        }
    });
    return theta;
}

namespace {

// The Read-Shockley coefficient of one pair at misorientation t below or above the threshold theta_h.
double read_shockley(double t, double kappa, double sigma_h, double theta_h) {
    if (t >= theta_h) return kappa;
    const double x = t / theta_h;
    double ratio;
    if (x == 0.0) {
        // x (1 - ln x) tends to 0 as x -> 0: a boundary without misorientation has no energy.
        ratio = 0.0;
    } else if (sigma_h == 0.0) {
        // sigma / sigma_h does not depend on sigma_h; this is its limit as sigma_h -> 0.
        ratio = x * (1.0 - std::log(x));
    } else {
        const double sigma = sigma_h * x * (1.0 - std::log(x));
        ratio = sigma / sigma_h;
    }
    return kappa * (ratio * ratio);
}

}  // namespace

KappaMatrix KappaMatrix::from_rows(const std::vector<std::vector<double>>& rows) {
    KappaMatrix k(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        double* row = k.upper_row(i);
        for (std::size_t j = i + 1; j < rows.size(); ++j) row[j - i - 1] = rows[i][j];
    }
    return k;
}

KappaMatrix build_kappa_matrix(const std::vector<std::vector<double>>& theta, double kappa, double sigma_h,
                               double dtheta_h_deg) {
    const std::size_t n = theta.size();
    const double theta_h = dtheta_h_deg * kDegToRad;
    KappaMatrix k(n);
    for (std::size_t i = 0; i < n; ++i) {
        double* row = k.upper_row(i);
        for (std::size_t j = i + 1; j < n; ++j) row[j - i - 1] = read_shockley(theta[i][j], kappa, sigma_h, theta_h);
    }
    return k;
}

KappaMatrix kappa_matrix_of(std::span<const EulerAngles> angles, double kappa, double sigma_h, double dtheta_h_deg) {
    const std::size_t n = angles.size();
    const double theta_h = dtheta_h_deg * kDegToRad;
    std::vector<Mat3> g;
    g.reserve(n);
    for (const auto& e : angles) g.push_back(orientation_matrix(e.phi1, e.Phi, e.phi2));
    KappaMatrix k(n);
    // Row i computes its pairs j > i, each written by its row only.
    core::parallel_for(0, n, n, [&](std::size_t i) {
        double* row = k.upper_row(i);
        for (std::size_t j = i + 1; j < n; ++j) {
            row[j - i - 1] = read_shockley(misorientation_angle(g[i], g[j]), kappa, sigma_h, theta_h);
        }
    });
    return k;
}

double kappa_local_at(std::span<const std::span<const double>> etas, const KappaMatrix& kappa_matrix, double kappa,
                      std::size_t p, std::size_t* present, double* w) {
    const std::size_t n = etas.size();
    std::size_t m = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const double e = etas[i][p];
        const double sq = e * e;
        if (sq != 0.0) {  // NaN counts as present
            present[m] = i;
            w[m] = sq;
            ++m;
        }
    }
    if (m < 2) return kappa;  // no pair: the total stays 0
    // Most points lie inside a grain, where every other order parameter is tiny. The pair total is at most
    // wmax * r + r * r / 2 (r = the sum of the other weights); when that bound is well below the threshold
    // the loop over pairs cannot reach it, and the point keeps kappa exactly as the loop would give.
    std::size_t top = 0;
    bool finite = true;
    for (std::size_t a = 0; a < m; ++a) {
        if (!(w[a] <= std::numeric_limits<double>::max())) finite = false;  // NaN or inf
        if (w[a] > w[top]) top = a;
    }
    if (finite) {
        double r = 0.0;
        for (std::size_t a = 0; a < m; ++a)
            if (a != top) r += w[a];
        if (w[top] * r + r * r < 0.5e-12) return kappa;
    }
    double sum = 0.0, total = 0.0;
    const std::size_t rows = kappa_matrix.size();
    for (std::size_t a = 0; a < m; ++a) {
        const std::size_t i = present[a];
        const double* row = i < rows ? kappa_matrix.upper_row(i) : nullptr;
        for (std::size_t b = a + 1; b < m; ++b) {
            const std::size_t l = present[b];
            const double ww = w[b] * w[a];
            total += ww;
            // Order parameters without a grain have no row; they are zero unless NaN has entered the
            // fields, and then count with the isotropic coefficient.
            const double kil = l < rows ? row[l - i - 1] : kappa;
            sum += ww * kil;
        }
    }
    return total < 1e-12 ? kappa : sum / (total + 1e-10);
}

std::vector<double> compute_kappa_local(std::span<const std::span<const double>> etas, const KappaMatrix& kappa_matrix,
                                        double kappa, std::size_t count) {
    std::vector<double> out(count, kappa);
    std::vector<std::size_t> present(etas.size());
    std::vector<double> w(etas.size());
    for (std::size_t p = 0; p < count; ++p) out[p] = kappa_local_at(etas, kappa_matrix, kappa, p, present.data(), w.data());
    return out;
}

}  // namespace tessalume::grain_growth
