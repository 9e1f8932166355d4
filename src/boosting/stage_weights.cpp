#include "boosting/stage_weights.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <vector>

#include "common/errors.hpp"
#include "common/interrupt.hpp"

namespace kav::boosting {
namespace {

// V * Sigma^+ * U^T * b of a decomposition of an n x k matrix, Sigma^+ inverting the singular
// values above max(n, k) * sigma_max * machine epsilon and zeroing the others.
template <class Svd>
Eigen::VectorXd minimum_norm_solution(const Svd& svd, const Eigen::Ref<const Eigen::VectorXd>& b,
                                      Eigen::Index n, Eigen::Index k) {
    const auto& sigma = svd.singularValues();
    double sigma_max = 0.0;
    for (Eigen::Index i = 0; i < sigma.size(); ++i)
        if (!std::isnan(sigma[i])) sigma_max = std::max(sigma_max, sigma[i]);
    const double cutoff =
        static_cast<double>(std::max(n, k)) * sigma_max * std::numeric_limits<double>::epsilon();
    Eigen::VectorXd projected = svd.matrixU().transpose() * b;
    for (Eigen::Index i = 0; i < sigma.size(); ++i)
        projected[i] = sigma[i] > cutoff ? projected[i] / sigma[i] : 0.0;
    return Eigen::VectorXd(svd.matrixV() * projected);
}

void check_rows(Eigen::Index rows) {
    if (rows == 0) internal_error("cannot solve least squares on a matrix without rows");
}

// The thin QR's products run over the rows in fixed blocks of interrupt::kRowsPerBlock rows,
// the blocks on the pool: a row's result comes from its block alone, and a sum over the rows adds
// the blocks' sums in block order, so that every bit is the same for any number of threads.
constexpr auto kBlockRows = static_cast<Eigen::Index>(interrupt::kRowsPerBlock);

// Runs body(begin, rows) for each fixed block of the n rows, on the pool.
template <class Body>
void each_row_block(Eigen::Index n, const Body& body) {
    interrupt::parallel_row_blocks(
        static_cast<std::size_t>(n), [&](std::size_t first, std::size_t end) {
            for (auto begin = static_cast<Eigen::Index>(first);
                 begin < static_cast<Eigen::Index>(end); begin += kBlockRows)
                body(begin, std::min(static_cast<Eigen::Index>(end) - begin, kBlockRows));
        });
}

// a^T b, summed over the rows block by block.
template <class A, class B>
Eigen::MatrixXd cross_product(const A& a, const B& b) {
    const Eigen::Index n = a.rows();
    std::vector<Eigen::MatrixXd> blocks(
        static_cast<std::size_t>((n + kBlockRows - 1) / kBlockRows));
    each_row_block(n, [&](Eigen::Index begin, Eigen::Index rows) {
        blocks[static_cast<std::size_t>(begin / kBlockRows)].noalias() =
            a.middleRows(begin, rows).transpose() * b.middleRows(begin, rows);
    });
    if (blocks.empty()) return Eigen::MatrixXd::Zero(a.cols(), b.cols());
    Eigen::MatrixXd sum = std::move(blocks.front());
    for (std::size_t block = 1; block < blocks.size(); ++block) sum += blocks[block];
    return sum;
}

double norm(const Eigen::Ref<const Eigen::VectorXd>& column) {
    return std::sqrt(cross_product(column, column)(0, 0));
}

double dot(const Eigen::Ref<const Eigen::VectorXd>& a, const Eigen::Ref<const Eigen::VectorXd>& b) {
    return cross_product(a, b)(0, 0);
}

// block -= q * s, block by block.
void subtract_product(Eigen::Ref<Eigen::MatrixXd> block, const Eigen::Ref<const Eigen::MatrixXd>& q,
                      const Eigen::MatrixXd& s) {
    each_row_block(block.rows(), [&](Eigen::Index begin, Eigen::Index rows) {
        block.middleRows(begin, rows).noalias() -= q.middleRows(begin, rows) * s;
    });
}

// Scales the column to unit length and returns its former length; a zero column stays zero.
double normalize(Eigen::Ref<Eigen::VectorXd> column) {
    const double length = norm(column);
    if (length > 0.0)
        each_row_block(column.size(), [&](Eigen::Index begin, Eigen::Index rows) {
            column.segment(begin, rows) /= length;
        });
    return length;
}

// A column that keeps less than this share of its length when the columns before it are taken
// off it lies in their span up to rounding if it loses as much again on a second try (Daniel,
// Gragg, Kaufman and Stewart's criterion): what is left of it then is rounding, and rounding of
// a column parallel to another one lies along that one, so that normalising it would repeat it.
constexpr double kKeptShare = 0.70710678118654752;

// Orthonormalises the two columns of `w` in place: w (before) = w (after) * t, with t upper
// triangular and w's columns orthonormal or zero (a second column in the first one's span).
Eigen::Matrix2d orthonormalize_pair(Eigen::Ref<Eigen::MatrixXd> w) {
    Eigen::Matrix2d t = Eigen::Matrix2d::Zero();
    t(0, 0) = normalize(w.col(0));
    double length = norm(w.col(1));
    for (int pass = 0; pass < 2; ++pass) {
        const double overlap = dot(w.col(0), w.col(1));
        each_row_block(w.rows(), [&](Eigen::Index begin, Eigen::Index rows) {
            w.col(1).segment(begin, rows) -= overlap * w.col(0).segment(begin, rows);
        });
        t(0, 1) += overlap;
        const double kept = norm(w.col(1));
        if (kept >= kKeptShare * length) break;
        if (pass == 1) w.col(1).setZero();
        length = kept;
    }
    t(1, 1) = normalize(w.col(1));
    return t;
}

}  // namespace

std::optional<Eigen::VectorXd> solve_least_squares(const Eigen::MatrixXd& a,
                                                   const Eigen::Ref<const Eigen::VectorXd>& b) {
    check_rows(a.rows());
    Eigen::BDCSVD<Eigen::MatrixXd> svd(a, Eigen::ComputeThinU | Eigen::ComputeThinV);
    if (svd.info() != Eigen::Success) return std::nullopt;
    return minimum_norm_solution(svd, b, a.rows(), a.cols());
}

SvdStageWeights::SvdStageWeights(const Eigen::VectorXd& y, const Eigen::VectorXd& root_weights)
    : y_(y), root_weights_(root_weights), projection_(y.size(), 0) {}

std::optional<Eigen::VectorXd> SvdStageWeights::add_stage(
    const Eigen::Ref<const Eigen::VectorXd>& plus, const Eigen::Ref<const Eigen::VectorXd>& minus) {
    const Eigen::Index column = projection_.cols();
    projection_.conservativeResize(Eigen::NoChange, column + 2);
    projection_.col(column) = plus;
    projection_.col(column + 1) = -minus;
    // Weighted least squares: every row scaled by the square root of its weight.
    if (root_weights_.size() == 0) return solve_least_squares(projection_, y_);
    return solve_least_squares(root_weights_.asDiagonal() * projection_,
                               root_weights_.cwiseProduct(y_));
}

Eigen::VectorXd SvdStageWeights::prediction(const Eigen::VectorXd& w) const {
    return projection_ * w;
}

QrStageWeights::QrStageWeights(const Eigen::VectorXd& y, const Eigen::VectorXd& root_weights,
                               std::uint64_t stages)
    : y_(y), root_weights_(root_weights), q_(y.size(), 0), r_(0, 0), qtb_(0) {
    // The columns of every stage the run can reach, taken at once: the pages of those it never
    // reaches are never touched. When the address space cannot hold them, q_ grows by a
    // reallocation every stage instead.
    const auto columns = static_cast<Eigen::Index>(std::min<std::uint64_t>(
        stages, static_cast<std::uint64_t>(std::numeric_limits<Eigen::Index>::max() / 2)));
    try {
        q_.resize(y.size(), 2 * columns);
    } catch (const std::bad_alloc&) {
        q_.resize(y.size(), 0);
    }
}

// Block Gram-Schmidt, twice (Barlow and Smoktunowicz's BCGS2): the stage's columns lose their
// parts along q_'s columns, are orthonormalised as a pair, lose what rounding left along q_ and
// are orthonormalised again. Four products with q_, O(n k) in all, over fixed blocks of rows.
std::optional<Eigen::VectorXd> QrStageWeights::add_stage(
    const Eigen::Ref<const Eigen::VectorXd>& plus, const Eigen::Ref<const Eigen::VectorXd>& minus) {
    const Eigen::Index n = y_.size();
    const Eigen::Index k = columns_;
    check_rows(n);
    // The stage's columns are orthonormalised where they are kept, in q_'s next two columns.
    if (q_.cols() < k + 2) q_.conservativeResize(Eigen::NoChange, k + 2);
    auto block = q_.middleCols(k, 2);
    const bool weighted = root_weights_.size() != 0;
    each_row_block(n, [&](Eigen::Index begin, Eigen::Index rows) {
        auto part = block.middleRows(begin, rows);
        part.col(0) = plus.segment(begin, rows);
        part.col(1) = -minus.segment(begin, rows);
        if (weighted) part.array().colwise() *= root_weights_.segment(begin, rows).array();
    });

    const auto q = q_.leftCols(k);
    const Eigen::MatrixXd s1 = cross_product(q, block);
    subtract_product(block, q, s1);
    const Eigen::Matrix2d t1 = orthonormalize_pair(block);
    const Eigen::MatrixXd s2 = cross_product(q, block);
    subtract_product(block, q, s2);
    // A unit column that loses as much again lay in q_'s span (see kKeptShare).
    for (Eigen::Index j = 0; j < 2; ++j)
        if (norm(block.col(j)) < kKeptShare) block.col(j).setZero();
    const Eigen::Matrix2d t2 = orthonormalize_pair(block);

    // block (as given) = q_ * (s1 + s2 * t1) + new columns * (t2 * t1)
    columns_ = k + 2;
    r_.conservativeResize(k + 2, k + 2);
    r_.topRightCorner(k, 2) = s1 + s2 * t1;
    r_.bottomLeftCorner(2, k).setZero();
    r_.bottomRightCorner<2, 2>() = t2 * t1;
    qtb_.conservativeResize(k + 2);
    if (weighted) {
        qtb_.tail<2>() = cross_product(block, root_weights_.cwiseProduct(y_));
    } else {
        qtb_.tail<2>() = cross_product(block, y_);
    }

    Eigen::BDCSVD<Eigen::MatrixXd> svd(r_, Eigen::ComputeThinU | Eigen::ComputeThinV);
    if (svd.info() != Eigen::Success) return std::nullopt;
    return minimum_norm_solution(svd, qtb_, n, k + 2);
}

Eigen::VectorXd QrStageWeights::prediction(const Eigen::VectorXd& w) const {
    const Eigen::VectorXd rw = r_ * w;
    const auto q = q_.leftCols(columns_);
    Eigen::VectorXd out(q.rows());
    const bool weighted = root_weights_.size() != 0;
    each_row_block(q.rows(), [&](Eigen::Index begin, Eigen::Index rows) {
        auto part = out.segment(begin, rows);
        part.noalias() = q.middleRows(begin, rows) * rw;
        if (weighted) part.array() /= root_weights_.segment(begin, rows).array();
    });
    return out;
}

}  // namespace kav::boosting
