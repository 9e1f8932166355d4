// Ensemble fitting and the boosting driver.
#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>

#include "boosting/fitter.hpp"
#include "boosting/stage_weights.hpp"
#include "common/console.hpp"
#include "common/errors.hpp"
#include "common/interrupt.hpp"
#include "common/warnings.hpp"
#include "stage_predictor/fitter.hpp"
#include "telemetry/context.hpp"

namespace {

using kav::MatrixView;
using kav::Rng;
using kav::boosting::decayed_n_iter;
using kav::boosting::solve_least_squares;

// Owns the generated rows; view() only borrows x, so a view must not outlive its Data, and n * p
// must equal x.size().
struct Data {
    std::vector<double> x;  // row-major n x p
    std::vector<double> y;
    std::size_t n, p;
    MatrixView view() const { return MatrixView::row_major(x.data(), n, p); }
};

// Friedman #1 regression data: five features uniform on [0, 1), a target built from the first five
// of them plus standard normal noise, reproducible from the seed.
Data friedman(std::size_t n, unsigned seed) {
    std::mt19937_64 gen(seed);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::normal_distribution<double> noise(0.0, 1.0);
    // p is fixed at 5, the number of features the target formula reads.
    Data d{std::vector<double>(n * 5), std::vector<double>(n), n, 5};
    for (std::size_t i = 0; i < n; ++i) {
        double* r = &d.x[i * 5];
        for (std::size_t j = 0; j < 5; ++j) r[j] = unit(gen);
        d.y[i] = 10 * std::sin(M_PI * r[0] * r[1]) + 20 * (r[2] - 0.5) * (r[2] - 0.5) + 10 * r[3] +
                 5 * r[4] + noise(gen);
    }
    return d;
}

// Builds full boosting parameters and keeps only the stage part; n_iter 6 keeps each tree fit
// cheap.
kav::stage_predictor::StagePredictorParams stage_params(std::uint64_t n_trees) {
    return kav::boosting::KAVBoostedParamsBuilder().n_trees(n_trees).n_iter(6).build().sp_params;
}

// Four trees per epoch; logging is off so the fits print nothing during tests.
kav::boosting::KAVBoostedParams boosted_params(std::uint64_t epochs) {
    return kav::boosting::KAVBoostedParamsBuilder()
        .epochs(epochs)
        .n_trees(4)
        .n_iter(6)
        .log_level("off")
        .build();
}

// Sets the OpenMP thread count for one scope and restores the previous maximum on destruction, so
// one test's setting does not leak into the next.
class ThreadCount {
  public:
    explicit ThreadCount(int n) : saved_(omp_get_max_threads()) { omp_set_num_threads(n); }
    ~ThreadCount() { omp_set_num_threads(saved_); }

  private:
    int saved_;
};

// The first system fits exactly: w = (1, 2) gives rows 1·1+0·2 = 1, 0·1+1·2 = 2 and 1·1+1·2 = 3,
// so the residual is zero and the answer can be checked to 1e-12.
TEST(SolveLeastSquares, ExactMinimumNormAndFailures) {
    Eigen::MatrixXd a(3, 2);
    a << 1, 0, 0, 1, 1, 1;
    Eigen::VectorXd b(3);
    b << 1, 2, 3;
    auto w = solve_least_squares(a, b);
    ASSERT_TRUE(w);
    EXPECT_NEAR((*w)[0], 1.0, 1e-12);
    EXPECT_NEAR((*w)[1], 2.0, 1e-12);

    // Two identical columns: the minimum-norm solution splits the weight evenly.
    Eigen::MatrixXd twin(3, 2);
    // Both columns are equal, so any w0 + w1 = 2 fits 2, 4, 6 exactly; of those, (1, 1) has the
    // smallest norm, and that is what the solver must return.
    twin << 1, 1, 2, 2, 3, 3;
    Eigen::VectorXd target(3);
    target << 2, 4, 6;
    w = solve_least_squares(twin, target);
    ASSERT_TRUE(w);
    EXPECT_NEAR((*w)[0], 1.0, 1e-12);
    EXPECT_NEAR((*w)[1], 1.0, 1e-12);

    // A NaN entry makes the solver return an empty result instead of throwing, while a system with
    // zero rows is treated as a caller bug and raises InternalError.
    Eigen::MatrixXd with_nan = a;
    with_nan(0, 0) = std::numeric_limits<double>::quiet_NaN();
    EXPECT_FALSE(solve_least_squares(with_nan, b));
    EXPECT_THROW(solve_least_squares(Eigen::MatrixXd(0, 2), Eigen::VectorXd(0)),
                 kav::InternalError);
}

TEST(DecayedNIter, RoundsHalfAwayAndStaysPositive) {
    std::uint64_t n_iter = 10;
    std::vector<std::uint64_t> budgets;
    // Each result feeds the next call: 10·0.5 = 5, 5·0.5 = 2.5 → 3, 3·0.5 = 1.5 → 2, 2·0.5 = 1,
    // and 1·0.5 = 0.5 → 1, which also shows the budget never drops below 1.
    for (int epoch = 1; epoch <= 5; ++epoch)
        budgets.push_back(n_iter = decayed_n_iter(n_iter, 0.5));
    EXPECT_EQ(budgets, (std::vector<std::uint64_t>{5, 3, 2, 1, 1}));
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // A zero, negative or NaN decay gives the floor of 1 rather than 0 or an undefined conversion.
    for (double decay : {0.0, -2.0, nan}) EXPECT_EQ(decayed_n_iter(10, decay), 1u);
    EXPECT_EQ(decayed_n_iter(10, 1.0), 10u);
    EXPECT_EQ(decayed_n_iter(10, 1.25), 13u);  // 12.5 rounds away from zero
    // 2^62 · 1e10 is far beyond the uint64 range, so the result saturates at the maximum instead
    // of wrapping.
    EXPECT_EQ(decayed_n_iter(1ull << 62, 1e10), std::numeric_limits<std::uint64_t>::max());
}

TEST(DrawRows, DistinctAscendingAndUniform) {
    Rng rng(3);
    std::vector<std::uint32_t> rows;
    std::vector<int> times_drawn(20, 0);
    // 4000 draws of 5 rows out of 20 make 20000 picks, 1000 per row on average if the draw is
    // uniform.
    for (int draw = 0; draw < 4000; ++draw) {
        kav::stage_predictor::draw_rows(20, 5, rng, rows);
        ASSERT_EQ(rows.size(), 5u);
        // The predicate matches any pair that is not strictly increasing, so finding none proves
        // the rows are both ascending and distinct.
        ASSERT_TRUE(std::adjacent_find(rows.begin(), rows.end(),
                                       [](auto a, auto b) { return a >= b; }) == rows.end());
        for (const auto row : rows) ++times_drawn[row];
    }
    for (const int times : times_drawn) EXPECT_NEAR(times, 1000, 120);  // 4000 * 5 / 20
    // Drawing all 7 of 7 must give every row in order, drawing 0 gives nothing, and asking for
    // more rows than exist throws.
    kav::stage_predictor::draw_rows(7, 7, rng, rows);
    EXPECT_EQ(rows, (std::vector<std::uint32_t>{0, 1, 2, 3, 4, 5, 6}));
    kav::stage_predictor::draw_rows(7, 0, rng, rows);
    EXPECT_TRUE(rows.empty());
    EXPECT_THROW(kav::stage_predictor::draw_rows(7, 8, rng, rows), kav::InternalError);
}

// With a single tree the stage is that tree alone: it is the primary grid, its own lambdas are the
// scalings, and no energy is recorded.
TEST(FitEnsemble, OneTreeStage) {
    const Data d = friedman(200, 1);
    Rng rng(5);
    auto [result, stage] = kav::stage_predictor::fit_ensemble(d.view(), d.y, stage_params(1), rng);
    ASSERT_EQ(stage.grid_tensors.size(), 1u);
    EXPECT_EQ(stage.primary_grid_tensor, stage.grid_tensors[0]);
    EXPECT_EQ(stage.candidate_indices, std::vector<std::uint64_t>{0});
    EXPECT_EQ(stage.scaling_plus, stage.primary_grid_tensor.lambda_plus);
    EXPECT_EQ(stage.scaling_minus, stage.primary_grid_tensor.lambda_minus);
    EXPECT_FALSE(stage.energy);
    // The fitted values must equal a fresh prediction, and each residual must be exactly y − ŷ,
    // with error their mean square.
    EXPECT_EQ(result.y_hat, stage.predict(d.view()));
    double sum = 0.0;
    for (std::size_t i = 0; i < d.n; ++i) {
        EXPECT_EQ(result.residuals[i], d.y[i] - result.y_hat[i]);
        sum += result.residuals[i] * result.residuals[i];
    }
    EXPECT_DOUBLE_EQ(result.error, sum / static_cast<double>(d.n));
}

TEST(FitEnsemble, SameStageForAnyThreadCountAndSeedsAdvance) {
    const Data d = friedman(300, 2);
    const auto params = stage_params(6);
    auto fit_with = [&](int threads, Rng& rng) {
        ThreadCount guard(threads);
        return kav::stage_predictor::fit_ensemble(d.view(), d.y, params, rng).second;
    };
    // Both generators start from the same seed, so only the thread count differs between the first
    // two fits.
    Rng one(11), two(11);
    const auto first = fit_with(1, one);
    EXPECT_EQ(first, fit_with(2, two));
    EXPECT_EQ(first.candidate_indices, (std::vector<std::uint64_t>{0, 1, 2, 3, 4, 5}));
    // Each call takes exactly n_trees draws, so the next stage gets new seeds.
    Rng reference(11);
    // Advancing a fresh generator by six draws, one per tree, must land where the fit left `one`.
    for (int i = 0; i < 6; ++i) reference.next_u64();
    EXPECT_EQ(one.next_u64(), reference.next_u64());
    // `two` has already been advanced by its first fit, so a second fit starts from new seeds and
    // its first tree differs.
    EXPECT_NE(fit_with(2, two).grid_tensors[0], first.grid_tensors[0]);
}

TEST(FitEnsemble, CallingThreadKeepsItsEpoch) {
    // The thread that starts the pool runs trees too; its own epoch must survive them.
    const Data d = friedman(100, 4);
    Rng rng(2);
    {
        // The guard sets the calling thread's epoch to 3 for this block; after the fit, the epoch
        // must still be 3 and no tree id may be left set.
        const kav::telemetry::context::EpochGuard epoch(3);
        kav::stage_predictor::fit_ensemble(d.view(), d.y, stage_params(4), rng);
        EXPECT_EQ(kav::telemetry::context::epoch(), 3u);
        EXPECT_FALSE(kav::telemetry::context::tree_id());
    }
    // Leaving the guard's scope clears the epoch again.
    EXPECT_FALSE(kav::telemetry::context::epoch());
}

TEST(FitEnsemble, WorkersLogIntoTheCallersRoute) {
    // Every tree logs a debug line on the worker that fits it; with a route on the calling
    // thread, all of them land there and none on standard output. Routes restore the
    // previous one when they end.
    const Data d = friedman(100, 4);
    Rng rng(2);
    const ThreadCount threads(2);
    // Debug level is needed so that each tree's debug line is emitted at all; stdout is captured
    // to prove none of them reaches it.
    kav::console::install_logger();
    kav::console::set_max_level(kav::console::LevelFilter::Debug);
    kav::console::LineRoute route;
    ::testing::internal::CaptureStdout();
    {
        const kav::console::RouteScope scope(&route);
        kav::stage_predictor::fit_ensemble(d.view(), d.y, stage_params(6), rng);
        {
            // A null route inside an active one temporarily disables routing and restores the
            // outer route when its scope ends.
            const kav::console::RouteScope printed(nullptr);
            EXPECT_EQ(kav::console::current_route(), nullptr);
        }
        EXPECT_EQ(kav::console::current_route(), &route);
    }
    const std::string printed = ::testing::internal::GetCapturedStdout();
    // Resetting the level to Off keeps later tests quiet.
    kav::console::set_max_level(kav::console::LevelFilter::Off);
    EXPECT_EQ(kav::console::current_route(), nullptr);
    EXPECT_EQ(printed, "");
    const std::string lines = route.take();
    std::size_t trees = 0;
    // Counts occurrences by restarting each search one character past the last hit; six trees must
    // give six lines.
    for (std::size_t at = lines.find("Fitted tree grid"); at != std::string::npos;
         at = lines.find("Fitted tree grid", at + 1))
        ++trees;
    EXPECT_EQ(trees, 6u);
    // The leading newline shows that each tree's line starts on its own line, after the previous
    // one.
    EXPECT_NE(lines.find("\n[kav::stage_predictor::fitter] [DEBUG] Fitted tree grid"),
              std::string::npos);
    EXPECT_EQ(lines.back(), '\n');
    // take() empties the route, so a second call returns nothing.
    EXPECT_EQ(route.take(), "");
}

TEST(FitEnsemble, TreeFailureSurfaces) {
    Data d = friedman(50, 3);
    // With p = 5, index 7 is row 1, column 2; one NaN feature must make the ensemble fit throw
    // ValueError.
    d.x[7] = std::numeric_limits<double>::quiet_NaN();
    Rng rng(1);
    EXPECT_THROW(kav::stage_predictor::fit_ensemble(d.view(), d.y, stage_params(3), rng),
                 kav::ValueError);
}

TEST(FitBoosted, ZeroEpochsPredictNothing) {
    const Data d = friedman(40, 4);
    // With no stages the prediction is all zeros, so every residual is y itself and the error is
    // the mean of y².
    auto [model, result] = kav::boosting::fit_boosted(d.view(), d.y, boosted_params(0));
    EXPECT_TRUE(model.stage_predictors.empty());
    EXPECT_EQ(result.y_hat, std::vector<double>(d.n, 0.0));
    double mean_square = 0.0;
    for (double v : d.y) mean_square += v * v;
    EXPECT_DOUBLE_EQ(result.error, mean_square / static_cast<double>(d.n));
}

TEST(FitBoosted, WeightsAreTheLeastSquaresProjection) {
    const Data d = friedman(400, 5);
    auto [model, result] = kav::boosting::fit_boosted(d.view(), d.y, boosted_params(3));
    ASSERT_EQ(model.stage_predictors.size(), 3u);
    // The training prediction is the model's prediction, and the final residual is orthogonal
    // to both unscaled parts of every stage (the normal equations of the projection).
    const auto prediction = model.predict(d.view());
    // Sum of y², used as the scale for the orthogonality tolerances.
    double scale = 0.0;
    for (std::size_t i = 0; i < d.n; ++i) {
        EXPECT_NEAR(result.y_hat[i], prediction[i], 1e-9);
        EXPECT_DOUBLE_EQ(result.residuals[i], d.y[i] - result.y_hat[i]);
        scale += d.y[i] * d.y[i];
    }
    for (const auto& stage : model.stage_predictors) {
        ASSERT_TRUE(stage.scaling_plus && stage.scaling_minus && stage.energy);
        const auto parts = kav::stage_predictor::extract_two_tensor_predictions_unscaled(
            stage.primary_grid_tensor, d.view());
        double dot_plus = 0.0, dot_minus = 0.0, energy = 0.0;
        for (std::size_t i = 0; i < d.n; ++i) {
            dot_plus += parts.f_plus[i] * result.residuals[i];
            dot_minus += parts.f_minus[i] * result.residuals[i];
            energy += parts.f_plus[i] * parts.f_plus[i] + parts.f_minus[i] * parts.f_minus[i];
        }
        EXPECT_NEAR(dot_plus, 0.0, 1e-6 * scale);
        EXPECT_NEAR(dot_minus, 0.0, 1e-6 * scale);
        // The stored energy must be the mean over rows of f_plus² + f_minus² for the unscaled
        // parts.
        EXPECT_DOUBLE_EQ(*stage.energy, energy / static_cast<double>(d.n));
    }
}

TEST(FitBoosted, BitIdenticalForAnyThreadCount) {
    const Data d = friedman(300, 6);
    // Each call sets its own thread count; the two models must be equal stage by stage, and so
    // must the training predictions.
    auto train = [&](int threads) {
        ThreadCount guard(threads);
        return kav::boosting::fit_boosted(d.view(), d.y, boosted_params(3));
    };
    const auto [one_model, one_result] = train(1);
    const auto [two_model, two_result] = train(2);
    EXPECT_EQ(one_model.stage_predictors, two_model.stage_predictors);
    EXPECT_EQ(one_result.y_hat, two_result.y_hat);
}

TEST(BoostingRun, TreesFittedOneByOneElsewhereGiveTheSameModel) {
    // A caller that fits every tree task itself (as a remote executor does) and stops after
    // some epochs gets exactly what fit_boosted gives for that many epochs.
    const Data d = friedman(300, 7);
    // Four trees per epoch, so each epoch must hand out four seeds.
    const auto params = boosted_params(3);
    kav::boosting::BoostingRun run(d.view(), d.y, params);
    std::vector<kav::stage_predictor::StagePredictor> after_two;
    while (!run.done()) {
        const kav::boosting::StageTasks tasks = run.begin_epoch();
        // The task's epoch is the zero-based index of the epoch now open, which equals the number
        // already finished.
        EXPECT_EQ(tasks.epoch, run.epochs_done());
        ASSERT_EQ(tasks.seeds.size(), 4u);
        std::vector<kav::grid_tensor::GridTensor> trees;
        // Trees are fitted from the last seed to the first and inserted at the front, so the
        // vector ends in seed order even though the fit order differs.
        for (std::size_t t = tasks.seeds.size(); t-- > 0;) {  // any order, placed by index
            trees.insert(trees.begin(), kav::stage_predictor::fit_tree(
                                            d.view(), tasks.targets[0].response, tasks.tree_params,
                                            tasks.seeds[t], run.tree_rows(), {}));
        }
        EXPECT_THROW(run.begin_epoch(), kav::InternalError);  // one epoch open at a time
        run.end_epoch(std::move(trees));
        // Snapshot of the first two stages, to compare with a separate two-epoch fit.
        if (run.epochs_done() == 2) after_two = run.stages();
    }
    // Once every epoch is done, opening another one throws.
    EXPECT_THROW(run.begin_epoch(), kav::InternalError);
    const auto [models, result] = run.finish();
    // finish() returns a sequence of models; the front one is compared with the model from
    // fit_boosted.
    const kav::boosting::KAV& model = models.front();
    const auto [reference, reference_result] = kav::boosting::fit_boosted(d.view(), d.y, params);
    EXPECT_EQ(model.stage_predictors, reference.stage_predictors);
    EXPECT_EQ(result.residuals, reference_result.residuals);

    // A shorter fit must give the same stages as the prefix of a longer one, so epoch k does not
    // depend on the total number of epochs.
    const auto [two_epochs, unused] = kav::boosting::fit_boosted(d.view(), d.y, boosted_params(2));
    EXPECT_EQ(after_two, two_epochs.stage_predictors);
}

// A cancelled fit unwinds from inside the parallel tree fits, whichever thread saw the
// cancellation, and leaves nothing behind: the next fit is the same as on a fresh start.
TEST(FitBoosted, CancellationStopsTheFitAndTheNextFitIsUnaffected) {
    const Data d = friedman(200, 3);
    const auto params = boosted_params(4);
    // Reference model from an uninterrupted fit, which every fit after a cancellation must
    // reproduce.
    const auto [reference, reference_result] = kav::boosting::fit_boosted(d.view(), d.y, params);
    for (const int threads : {1, 2}) {
        ThreadCount guard(threads);
        // cancel_at 1 cancels at the first poll; 3 cancels later in the fit.
        for (const int cancel_at : {1, 3}) {  // reached: every epoch polls at least once
            struct Poll {
                int polls = 0;
                int cancel_at;
                // Polling callback that gets its Poll back through the void pointer, counts the
                // call, and reports cancellation once the count reaches cancel_at.
                static bool poll(void* self) noexcept {
                    auto& p = *static_cast<Poll*>(self);
                    return ++p.polls >= p.cancel_at;
                }
            } poll{0, cancel_at};
            {
                // Installs the poll for this scope only, with a zero duration; the next fit after
                // the block runs without it.
                kav::interrupt::Call call(&Poll::poll, &poll,
                                          std::chrono::steady_clock::duration::zero());
                EXPECT_THROW(kav::boosting::fit_boosted(d.view(), d.y, params),
                             kav::interrupt::Interrupted);
            }
            // The count must stop exactly at cancel_at, so no poll happens after the one that
            // reported cancellation.
            EXPECT_EQ(poll.polls, cancel_at);
            // The cancelled fit must not leave an epoch set on this thread.
            EXPECT_FALSE(kav::telemetry::context::epoch());
            const auto [model, result] = kav::boosting::fit_boosted(d.view(), d.y, params);
            EXPECT_EQ(model.stage_predictors, reference.stage_predictors);
        }
    }
}

// Targets at the edge of the double range overflow the projection: the fit stops in the epoch
// where it happened and says what went non-finite, instead of blaming y in the next epoch.
TEST(FitBoosted, NonFiniteTrainingStopsWithItsEpoch) {
    Data d = friedman(50, 4);
    // ±1.7e308 lies close to the largest finite double (about 1.797e308), so products in the
    // projection overflow to infinity.
    for (std::size_t i = 0; i < d.n; ++i) d.y[i] = i % 2 == 0 ? 1.7e308 : -1.7e308;
    try {
        kav::boosting::fit_boosted(d.view(), d.y, boosted_params(3));
        ADD_FAILURE() << "no error";
    } catch (const kav::NumericalError& e) {
        // rfind with position 0 only matches at the start, so this checks that the message begins
        // with the epoch-0 prefix.
        EXPECT_EQ(std::string(e.what()).rfind("training went non-finite in epoch 0: ", 0), 0u)
            << e.what();
    }
}

TEST(FitBoosted, WarnsOnceWhenTheProjectionIsWiderThanTheData) {
    // Only 9 rows, so the number of projection columns can pass the row count.
    const Data d = friedman(9, 5);
    // The message reports 10 columns for 5 epochs, two per epoch (the plus and minus parts). Four
    // epochs give 8 columns, within the 9 rows, and no warning; five give 10 and exactly one
    // warning.
    for (const auto& [epochs, expected] : {std::pair{4u, 0u}, std::pair{5u, 1u}}) {
        // Collects the warnings raised during its lifetime, so each pass starts with an empty
        // list.
        kav::warnings::Collector collector;
        kav::boosting::fit_boosted(d.view(), d.y, boosted_params(epochs));
        ASSERT_EQ(collector.warnings().size(), expected) << epochs;
        if (expected == 0) continue;
        EXPECT_EQ(collector.warnings()[0].category, kav::warnings::Category::User);
        EXPECT_NE(collector.warnings()[0].message.find("10 projection columns but only 9"),
                  std::string::npos);
    }
}

}  // namespace
