#pragma once
// The closed-form penalized 2 x 2 solve behind every two-tensor update. It runs once per side
// of every candidate cut, so it lives inline in this header: no allocation, no call overhead.
#include <cmath>

namespace kav::grid_tensor {

// Every multiplicative update factor 1 + u is limited to this range.
inline constexpr double kMinUpdateFactor = 0.05;
inline constexpr double kMaxUpdateFactor = 20.0;

// Clamp that lets NaN through (std::clamp's preconditions say nothing about NaN).
inline double clamp_value(double value, double lo, double hi) {
    return value < lo ? lo : (hi < value ? hi : value);
}

struct TwoTensorSolution {
    double u_plus = 0.0;
    double u_minus = 0.0;
    double error_reduction = 0.0;
};

// Maximises Q(x, y) = 2(e x + f y) - (A11 x^2 + 2 A12 x y + A22 y^2) - rho |x - y| with
// A11 = a + alpha + tau, A22 = b + alpha + tau, A12 = c - tau, limits 1 + x and 1 + y to
// [min_factor, max_factor] and returns the update with Q at the limited update. Called with a
// group's sums as a = s_pp, b = s_mm, c = -s_pm, e = s_rp, f = -s_rm. A singular,
// ill-conditioned or non-finite system gives the zero update.
inline TwoTensorSolution solve_two_tensor(double a, double b, double c, double e, double f,
                                          double alpha, double tau, double rho, double min_factor,
                                          double max_factor) {
    const double a11 = a + alpha + tau;
    const double a22 = b + alpha + tau;
    const double a12 = c - tau;
    const double det = a11 * a22 - a12 * a12;
    const bool usable = std::abs(det) >= 1e-15 && std::isfinite(det);

    double x = 0.0;
    double y = 0.0;
    if (usable) {
        // Solution of [A11 A12; A12 A22] (x, y) = (r1, r2). Each solve costs two divisions,
        // so only the ones a branch needs are computed.
        const auto solve = [&](double r1, double r2, double& sx, double& sy) {
            sx = (r1 * a22 - a12 * r2) / det;
            sy = (r2 * a11 - a12 * r1) / det;
        };
        if (rho == 0.0) {
            double x0;
            double y0;
            solve(e, f, x0, y0);
            // Ill-conditioned when ||A||_F / |det| > 1e12; compared squared, which needs no
            // square root or division in this hot path.
            const double norm_sq = a11 * a11 + 2.0 * a12 * a12 + a22 * a22;
            if (!(norm_sq > 1e24 * (det * det)) && std::isfinite(x0) && std::isfinite(y0)) {
                x = x0;
                y = y0;
            }
        } else {
            // |x - y| is not differentiable on x = y: try each side of that line, then the line.
            const double h = rho / 2.0;
            double sx;
            double sy;
            solve(e - h, f + h, sx, sy);
            bool found = sx > sy && std::isfinite(sx) && std::isfinite(sy);
            if (!found) {
                solve(e + h, f - h, sx, sy);
                found = sy > sx && std::isfinite(sx) && std::isfinite(sy);
            }
            if (found) {
                x = sx;
                y = sy;
            } else {
                double x0;
                double y0;
                solve(e, f, x0, y0);
                const double v_x = (a12 + a22) / det;
                const double v_y = -(a11 + a12) / det;
                if (std::isfinite(x0) && std::isfinite(y0) && std::isfinite(v_x) &&
                    std::isfinite(v_y) && std::abs(v_x - v_y) > 1e-15) {
                    const double mu = (x0 - y0) / (v_x - v_y);
                    const double lx = x0 - mu * v_x;
                    const double ly = y0 - mu * v_y;
                    if (std::isfinite(lx) && std::isfinite(ly)) {
                        x = lx;
                        y = ly;
                    }
                }
            }
        }
    }

    const double u_plus = clamp_value(1.0 + x, min_factor, max_factor) - 1.0;
    const double u_minus = clamp_value(1.0 + y, min_factor, max_factor) - 1.0;
    const double diff = u_plus - u_minus;
    const double error_reduction =
        2.0 * (e * u_plus + f * u_minus) -
        (a * u_plus * u_plus + 2.0 * c * u_plus * u_minus + b * u_minus * u_minus) -
        alpha * (u_plus * u_plus + u_minus * u_minus) - tau * diff * diff - rho * std::abs(diff);
    return {u_plus, u_minus, error_reduction};
}

}  // namespace kav::grid_tensor
