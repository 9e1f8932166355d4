#pragma once
// The stage weights of a boosted fit: after every epoch, the weights of all stages so far that
// bring the projection (column 2k: stage k's f+, column 2k+1: its -f-) closest to y in least
// squares, every row scaled by the root of its weight. The solution is the minimum-norm one with
// the singular values up to max(n, k) * sigma_max * machine epsilon taken as zero (n rows, k
// columns, sigma_max the largest singular value).
//
// Two solvers give it. SvdStageWeights keeps the projection and decomposes it anew after every
// epoch, O(n k^2) per epoch: the exact fit, whose models' bits depend on that arithmetic.
// QrStageWeights keeps a thin QR factorisation of the weighted projection, extends it by the
// stage's two columns and decomposes only its k x k triangle, whose singular values are the
// projection's: O(n k) per epoch, the binned fit's.
#include <Eigen/Dense>
#include <cstdint>
#include <optional>

namespace kav::boosting {

class StageWeights {
  public:
    virtual ~StageWeights() = default;
    // Appends a stage's parts on the training rows (f+ and f-, the projection gets f+ and -f-)
    // and solves for the weights of every stage so far; none when the decomposition reports an
    // error (non-finite entries).
    virtual std::optional<Eigen::VectorXd> add_stage(
        const Eigen::Ref<const Eigen::VectorXd>& plus,
        const Eigen::Ref<const Eigen::VectorXd>& minus) = 0;
    // The training rows' prediction with weights w of every stage so far: the projection times w.
    virtual Eigen::VectorXd prediction(const Eigen::VectorXd& w) const = 0;
};

// Both solvers borrow y and the roots of the row weights (empty: the rows weigh the same) for
// their lifetime.
class SvdStageWeights final : public StageWeights {
  public:
    SvdStageWeights(const Eigen::VectorXd& y, const Eigen::VectorXd& root_weights);
    std::optional<Eigen::VectorXd> add_stage(
        const Eigen::Ref<const Eigen::VectorXd>& plus,
        const Eigen::Ref<const Eigen::VectorXd>& minus) override;
    Eigen::VectorXd prediction(const Eigen::VectorXd& w) const override;

  private:
    const Eigen::VectorXd& y_;
    const Eigen::VectorXd& root_weights_;
    // Two columns more every epoch (column-major: a reallocation, in place for large matrices),
    // so that the decomposition gets the matrix itself and copies it no more.
    Eigen::MatrixXd projection_;
};

class QrStageWeights final : public StageWeights {
  public:
    // `stages`: how many stages the run can add at most, whose columns are reserved up front
    // (more are taken as they come).
    QrStageWeights(const Eigen::VectorXd& y, const Eigen::VectorXd& root_weights,
                   std::uint64_t stages = 0);
    std::optional<Eigen::VectorXd> add_stage(
        const Eigen::Ref<const Eigen::VectorXd>& plus,
        const Eigen::Ref<const Eigen::VectorXd>& minus) override;
    Eigen::VectorXd prediction(const Eigen::VectorXd& w) const override;

  private:
    const Eigen::VectorXd& y_;
    const Eigen::VectorXd& root_weights_;
    // The weighted projection is q_'s first columns_ columns times r_: those columns orthonormal
    // (or zero where a column of the projection added nothing new), r_ upper triangular;
    // qtb_ = q_^T (root_weights .* y). q_'s columns are reserved for the stages to come: a stage
    // orthonormalises its two columns in the next two, with no copy of them or of all of q_.
    Eigen::MatrixXd q_;
    Eigen::Index columns_ = 0;
    Eigen::MatrixXd r_;
    Eigen::VectorXd qtb_;
};

// Minimum-norm least-squares weights by SVD; singular values up to
// max(n, k) * sigma_max * machine epsilon are treated as zero. Absent when the decomposition
// reports an error (e.g. non-finite entries). `a` is a whole matrix, not a view: the
// decomposition would copy a view into a matrix of its own first.
std::optional<Eigen::VectorXd> solve_least_squares(const Eigen::MatrixXd& a,
                                                   const Eigen::Ref<const Eigen::VectorXd>& b);

}  // namespace kav::boosting
