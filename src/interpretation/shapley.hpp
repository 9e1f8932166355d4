#pragma once
// Exact Shapley values of a KAV model's predictions, in polynomial time.
//
// Every stage part is a product of one factor per feature: Lambda * prod_j g_j(x_j), with
// Lambda = s+ * lambda_plus for the positive part and -s- * lambda_minus for the negative one
// (the stage's weights included, the negative part signed). Explaining a row x against a
// background distribution D of rows z, the value of a coalition S of features is
// v(S) = E_z[f(x_S, z_rest)], and by linearity the Shapley values are the sums over the stage
// parts of those of each part's game. Two backgrounds are offered:
//
// - joint: D is the given background rows, each row kept whole (the interventional Shapley
//   values w.r.t. that empirical distribution). A part's game is the mean over the rows z of
//   the product games with a_j = g_j(x_j) and c_j = g_j(z_j); the cost grows with the rows.
//   Its base value E_D[f] is the mean prediction over the rows.
// - marginal: D is the product of the features' marginal distributions over the given rows
//   (every feature drawn independently from its own column). A part's game is then one product
//   game with c_j = the mean of g_j over the column, so the rows enter only through the factor
//   means, and the cost does not depend on their number. Its base value is the sum over the
//   parts of Lambda * prod_j c_j, which is not the mean prediction over the rows unless the
//   features are independent in them.
//
// Either way the values add up exactly (up to rounding) to f(x) - E_D[f] (efficiency), a
// feature on which no stage splits gets 0, and a feature whose interval of x equals that of a
// background row takes no part in that row's game.
//
// Inputs are read through strided views and never written. Caller errors raise kav::ValueError
// naming the argument (X, background or factor_means) as the Python functions call it, and a
// value that falls into an interval a malformed grid has no values for raises it as the
// model's prediction does. Rows are explained in parallel on the worker pool, with check points
// for cancellation between rows.
#include <cstddef>
#include <span>
#include <vector>

#include "boosting/kav.hpp"
#include "common/views.hpp"

namespace kav::interpretation {

// The product game of p players in which player j brings the factor a_j when it plays and c_j
// when it does not: v(S) = prod_{j in S} a_j * prod_{j not in S} c_j.
//
// Its Shapley value is phi_j = (a_j - c_j) * sum_k k! (p-k-1)! / p! * e_k, where e_k is the
// coefficient of z^k in prod_{m != j} (c_m + a_m z). By the Beta integral the weighted sum of
// the coefficients is the integral of prod_{m != j} ((1-t) c_m + t a_m) over t in [0, 1]; the
// integral is taken exactly, from the coefficients of the prefix products prod_{m < j} in the
// Bernstein basis (averages over subsets, so they neither overflow nor cancel) and a backward
// recurrence over the suffixes, which gives all p values in O(p^2) without any division by a
// factor. Players with a_j == c_j are null players: they get 0 and their factor is taken out of
// the game before it is solved.
//
// Scratch buffers grow to the largest game played and are then reused.
class ProductGame {
  public:
    // Adds weight * phi_j to phi[j] for every player j < a.size() (c and phi of the same size).
    void add_values(std::span<const double> a, std::span<const double> c, double weight,
                    std::span<double> phi);

    // Adds weight * Phi_ij to phi[i * p + j] for all players i, j < p = a.size(): the Shapley
    // interaction index Phi_ij = 1/2 * sum_{S without i, j} |S|! (p-|S|-2)! / (p-1)! *
    // (v(S+i+j) - v(S+i) - v(S+j) + v(S)) off the diagonal, split evenly between (i, j) and
    // (j, i), and Phi_ii = phi_i - sum_{j != i} Phi_ij, so that each row adds up to the Shapley
    // value. For a product game the pair term is (a_i - c_i)(a_j - c_j) times the leave-two-out
    // integral, which is a leave-one-out integral of the game without i: O(p^3) in all.
    void add_interaction_values(std::span<const double> a, std::span<const double> c, double weight,
                                std::span<double> phi);

  private:
    // Gathers the players with a_j != c_j into players_, alpha_ and gamma_, and multiplies
    // `weight` by the factors of the others. Returns their number.
    std::size_t select_players(std::span<const double> a, std::span<const double> c,
                               double& weight);
    // integral[i] = the integral over [0, 1] of prod_{k < m, k != i} ((1-t) gamma[k] +
    // t alpha[k]) dt, for i < m.
    void leave_one_out_integrals(const double* alpha, const double* gamma, std::size_t m,
                                 double* integral);
    void reserve(std::size_t m);

    std::vector<std::size_t> players_;
    std::vector<double> alpha_;
    std::vector<double> gamma_;
    std::vector<double> integral_;
    std::vector<double> pair_integral_;
    std::vector<double> sub_alpha_;
    std::vector<double> sub_gamma_;
    std::vector<double> prefix_;      // the Bernstein coefficients of every prefix, one triangle
    std::vector<double> suffix_;      // the suffix weights of the backward recurrence
    std::vector<double> reciprocal_;  // reciprocal_[k] = 1 / k
};

// The mean factor of every stage part and feature over the rows of `background`: a
// (2 * n_stages) x p matrix, row 2e the positive part of stage e and row 2e + 1 the negative
// one. A mean is formed from the share of rows in each interval, so a feature whose rows all
// fall into one interval has exactly that interval's factor; a NaN counts for the interval of
// missing values of a model fitted on data with them, and for interval 0 in any other model, as
// in its predictions. With `row_weights` (one per row) the shares are those of the rows'
// weights, as a weighted fit weighs its training rows. ValueError for a background without rows
// or whose column count is not the model's, for weights of another count or whose sum is not
// positive, and as the model's prediction for a malformed grid.
std::vector<double> compute_factor_means(const boosting::KAV& model, const MatrixView& background,
                                         std::span<const double> row_weights = {});

// The base value of the marginal background given by its factor means (as above): the sum over
// the stage parts of Lambda * prod_j c_j. ValueError for factor means of the wrong shape.
double marginal_expected_value(const boosting::KAV& model, const MatrixView& factor_means);

// The base value of the joint background of these rows: the mean prediction over them (in row
// order). ValueError for a background as in compute_factor_means.
double joint_expected_value(const boosting::KAV& model, const MatrixView& background);

// The Shapley values of every row of x (row-major n x p) against the marginal background given
// by its factor means; with `interactions`, the interaction values instead (row-major
// n x p x p, each p x p block symmetric, its rows adding up to the Shapley values). A NaN in x
// counts as in compute_factor_means. ValueError for an x whose column count is not the model's,
// for factor means as above, and as the model's prediction for a malformed grid.
std::vector<double> compute_marginal_shapley_values(const boosting::KAV& model, const MatrixView& x,
                                                    const MatrixView& factor_means,
                                                    bool interactions);

// The same against the joint background of the given rows. ValueError for x as above and for a
// background as in compute_factor_means.
std::vector<double> compute_joint_shapley_values(const boosting::KAV& model, const MatrixView& x,
                                                 const MatrixView& background, bool interactions);

}  // namespace kav::interpretation
