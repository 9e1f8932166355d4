// The training loop with its executors, trees fitted "elsewhere" through their encoded
// reports, and the wire format of those reports.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "boosting/fitter.hpp"
#include "common/digest.hpp"
#include "common/errors.hpp"
#include "distributed/remote_trees.hpp"
#include "model_file/codec.hpp"
#include "model_file/tree_wire.hpp"
#include "stage_predictor/fitter.hpp"
#include "telemetry/channel.hpp"
#include "telemetry/context.hpp"
#include "telemetry/recording.hpp"

namespace {

using kav::MatrixView;
using kav::boosting::BoostingRun;
using kav::boosting::StageTasks;
using kav::grid_tensor::GridTensor;

// Synthetic regression rows: x holds n rows of four features and view() wraps x.data() as an n x 4
// row-major matrix, so a Data must outlive every view taken from it.
struct Data {
    std::vector<double> x;  // row-major n x 4
    std::vector<double> y;
    std::size_t n;
    MatrixView view() const { return MatrixView::row_major(x.data(), n, 4); }
};

// Each row draws its four features from U(0,1), then one more draw as noise: y = 10·sin(π·x0·x1) +
// 5·x2 − x3 + noise. The same seed always gives the same rows, so two runs built from make_data(n,
// s) see identical input.
Data make_data(std::size_t n, unsigned seed) {
    std::mt19937_64 gen(seed);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    Data d{std::vector<double>(n * 4), std::vector<double>(n), n};
    for (std::size_t i = 0; i < n; ++i) {
        double* r = &d.x[i * 4];
        for (std::size_t j = 0; j < 4; ++j) r[j] = unit(gen);
        d.y[i] = 10 * std::sin(M_PI * r[0] * r[1]) + 5 * r[2] - r[3] + unit(gen);
    }
    return d;
}

kav::boosting::KAVBoostedParams params(std::uint64_t epochs,
                                       kav::grid_tensor::SplitStrategyParams split =
                                           kav::grid_tensor::RandomSplit{10, 0.8, 1, 0.0, 0.0}) {
    return kav::boosting::KAVBoostedParamsBuilder()
        .epochs(epochs)
        .n_trees(3)
        .n_iter(6)
        .split_strategy_params(split)
        .similarity_threshold(0.4)
        .log_level("off")
        .build();
}

// Fits every tree the way a worker does: from x's own copy, through the encoded settings and
// report, then back into the run.
class InProcessRemote final : public kav::boosting::TreeExecutor {
  public:
    // data_ is the worker's own copy of x. Its digest is what the reports carry as data_digest.
    explicit InProcessRemote(const MatrixView& x) : data_(x) {}
    std::vector<GridTensor> fit(const BoostingRun& run, const StageTasks& tasks) override {
        const std::vector<std::uint8_t> settings = kav::distributed::tree_settings(run, tasks);
        std::vector<std::vector<std::uint8_t>> reports;
        for (std::size_t t = 0; t < tasks.seeds.size(); ++t) {
            const kav::stage_predictor::TreeTarget& target = tasks.targets[tasks.output_of(t)];
            const std::vector<double> response = target.response.to_vector();
            reports.push_back(kav::distributed::fit_tree_report(
                data_, response, settings, t, tasks.seeds[t],
                tasks.epoch_weights ? target.weights : std::span<const double>()));
        }
        // The reports are handed back as spans in tree order, because accept_tree_reports matches
        // each report to its slot by position.
        return kav::distributed::accept_tree_reports(
            run, tasks, std::vector<std::span<const std::uint8_t>>(reports.begin(), reports.end()));
    }

  private:
    kav::distributed::TreeData data_;
};

// The remote path must reproduce the local fit exactly, with the model and the residual vector
// compared for equality rather than closeness. It is checked once for each of the three split
// strategy kinds.
TEST(Train, RemoteTreesGiveTheLocalModelForEverySplitStrategy) {
    const Data d = make_data(250, 1);
    for (const kav::grid_tensor::SplitStrategyParams& split :
         {kav::grid_tensor::SplitStrategyParams{
              kav::grid_tensor::RandomSplit{10, 0.8, 1, 0.0, 0.0}},
          kav::grid_tensor::SplitStrategyParams{kav::grid_tensor::BestSplit{2, 0.0, 0.0}},
          kav::grid_tensor::SplitStrategyParams{
              kav::grid_tensor::TopKSplits{3, false, 1, 0.0, 0.0}}}) {
        const auto p = params(3, split);
        BoostingRun run(d.view(), d.y, p);
        InProcessRemote remote(d.view());
        kav::boosting::train(run, remote);
        // finish hands back one model per output; a squared-error run has a single output, hence
        // front().
        const auto [models, result] = run.finish();
        const kav::boosting::KAV& model = models.front();
        const auto [reference, reference_result] = kav::boosting::fit_boosted(d.view(), d.y, p);
        EXPECT_EQ(model, reference);
        EXPECT_EQ(result.residuals, reference_result.residuals);
    }
}

TEST(Train, RemoteTreesOfEveryClassGiveTheLocalLogLossModel) {
    // Three classes: three raw scores, each with the epoch's own weights in every tree's task.
    const Data d = make_data(240, 5);
    // Classes come from cutting y at 6 and 10: y = 7.2 gives class 1 and y = 11 gives class 2.
    std::vector<double> labels(d.y.size());
    for (std::size_t i = 0; i < labels.size(); ++i)
        labels[i] = d.y[i] < 6.0 ? 0.0 : (d.y[i] < 10.0 ? 1.0 : 2.0);
    const kav::boosting::LossSpec loss{kav::boosting::LossKind::LogLoss, 3};
    BoostingRun run(d.view(), labels, params(3), {}, loss);
    ASSERT_EQ(run.n_outputs(), 3u);
    InProcessRemote remote(d.view());
    kav::boosting::train(run, remote);
    BoostingRun local(d.view(), labels, params(3), {}, loss);
    kav::boosting::LocalTreeExecutor pool;
    kav::boosting::train(local, pool);
    // The per-class models after all three epochs must match between the remote and the local
    // executor.
    for (std::size_t k = 0; k < 3; ++k) EXPECT_EQ(run.model(3, k), local.model(3, k));
    EXPECT_EQ(run.training_error(), local.training_error());
    // log(3) ≈ 1.0986 is the log loss of giving each of three classes probability 1/3. Staying
    // below it shows the fit learned more than a constant guess.
    EXPECT_LT(run.training_error(), std::log(3.0));
}

TEST(Train, AfterEpochStopsAndTheSnapshotIsTheShorterFit) {
    const Data d = make_data(200, 2);
    BoostingRun run(d.view(), d.y, params(4));
    kav::boosting::LocalTreeExecutor local;
    std::vector<std::uint64_t> seen;
    // The callback runs after each finished epoch and stops training when it returns true. seen =
    // {1, 2} shows it ran after epochs 1 and 2 and nothing ran after the stop.
    kav::boosting::train(run, local, [&](const BoostingRun& r) {
        seen.push_back(r.epochs_done());
        return r.epochs_done() == 2;
    });
    EXPECT_EQ(seen, (std::vector<std::uint64_t>{1, 2}));
    const auto [two, unused] = kav::boosting::fit_boosted(d.view(), d.y, params(2));
    EXPECT_EQ(run.model(), two);
    EXPECT_EQ(run.predict(d.view()), two.predict(d.view()));

    // A second train call on the same run resumes from epoch 2, and the four-epoch result equals a
    // fresh four-epoch fit, so stopping loses no state.
    kav::boosting::train(run, local);  // goes on where it stopped
    EXPECT_TRUE(run.done());
    const auto [models, result] = run.finish();
    const kav::boosting::KAV& model = models.front();
    const auto [four, unused4] = kav::boosting::fit_boosted(d.view(), d.y, params(4));
    EXPECT_EQ(model, four);
}

TEST(Train, AFailingExecutorAbandonsTheRun) {
    struct Failing final : kav::boosting::TreeExecutor {
        std::vector<GridTensor> fit(const BoostingRun&, const StageTasks& tasks) override {
            // Epoch 0 succeeds through the local executor and epoch 1 throws, which leaves
            // epochs_done at 1.
            if (tasks.epoch == 1) throw std::runtime_error("worker lost");
            return kav::boosting::LocalTreeExecutor().fit(*run, tasks);
        }
        const BoostingRun* run = nullptr;
    };
    const Data d = make_data(100, 3);
    BoostingRun run(d.view(), d.y, params(3));
    Failing failing;
    failing.run = &run;
    EXPECT_THROW(kav::boosting::train(run, failing), std::runtime_error);
    // The exception unwinds the epoch context, so no epoch stays set for later telemetry.
    EXPECT_FALSE(kav::telemetry::context::epoch());
    EXPECT_EQ(run.epochs_done(), 1u);
    // Once an executor has failed, the run is abandoned: training it again or finishing it throws
    // StateError instead of continuing from a half-done stage.
    EXPECT_THROW(kav::boosting::train(run, failing), kav::StateError);
    EXPECT_THROW(run.finish(), kav::StateError);
}

// The report whose bytes `change` alters after decoding.
std::vector<std::uint8_t> altered(std::span<const std::uint8_t> report,
                                  const std::function<void(kav::model_file::TreeReport&)>& change) {
    // Decoding and re-encoding keep the altered report well formed on the wire, so only the checks
    // on its contents can refuse it.
    kav::model_file::TreeReport decoded = kav::model_file::decode_tree_report(report);
    change(decoded);
    return kav::model_file::encode_tree_report(decoded);
}

TEST(Train, ReportsAreCheckedBeforeAnyIsUsed) {
    const Data d = make_data(100, 4);
    BoostingRun run(d.view(), d.y, params(1));
    // The epoch is opened by hand so that the same tasks can be offered many bad answers and then
    // one good one.
    const StageTasks tasks = run.begin_epoch();
    const kav::distributed::TreeData data(d.view());
    const auto settings = kav::distributed::tree_settings(run, tasks);
    std::vector<std::vector<std::uint8_t>> reports;
    for (std::size_t t = 0; t < 3; ++t)
        reports.push_back(kav::distributed::fit_tree_report(data, tasks.targets[0].response,
                                                            settings, t, tasks.seeds[t]));
    // Dropping the last byte makes tree 2's report undecodable.
    std::vector<std::uint8_t> truncated(reports[2].begin(), reports[2].end() - 1);
    std::vector<double> other_residual = tasks.targets[0].response.to_vector();
    // Adding 1 to the residual of sample 5 is enough to change the residual digest that tree 2's
    // report records.
    other_residual[5] += 1.0;
    const auto on_other_residual =
        kav::distributed::fit_tree_report(data, other_residual, settings, 2, tasks.seeds[2]);
    const auto other_seed = kav::distributed::fit_tree_report(data, tasks.targets[0].response,
                                                              settings, 2, tasks.seeds[2] + 1);
    // Flipping the low bit of data_digest makes the report claim a different x while everything
    // else stays valid.
    const auto forged = altered(reports[2], [](auto& r) { r.data_digest ^= 1; });
    using Spans = std::vector<std::span<const std::uint8_t>>;
    // Each case pairs the reports handed back with a fragment of the expected error: too few
    // reports, a damaged report, tree 0's report repeated in slot 1, the order reversed, a wrong
    // seed, a wrong residual and a wrong x.
    const std::vector<std::pair<Spans, std::string>> cases = {
        {{reports[0]}, "returned 1 trees for a stage of 3"},
        {{reports[0], reports[1], truncated}, "Failed to deserialize tree 2"},
        {{reports[0], reports[0], reports[2]},
         "tree 1: the tree executor returned the report of tree 0 in its place"},
        {{reports[2], reports[1], reports[0]}, "tree 0: the tree executor returned the report"},
        {{reports[0], reports[1], other_seed}, "tree 2 was fitted with the seed"},
        {{reports[0], reports[1], on_other_residual}, "tree 2 was fitted on another residual"},
        {{reports[0], reports[1], forged}, "tree 2 was fitted on another x"},
    };
    // Every refusal must be a ValueError naming its cause. The run stays mid-epoch through all of
    // them, which the final end_epoch relies on.
    for (const auto& [answer, message] : cases) {
        try {
            kav::distributed::accept_tree_reports(run, tasks, answer);
            ADD_FAILURE() << "accepted; expected: " << message;
        } catch (const kav::ValueError& error) {
            EXPECT_NE(std::string(error.what()).find(message), std::string::npos) << error.what();
        }
    }
    // A worker's copy of other data refuses the tree before fitting it.
    const Data narrow = make_data(100, 5);
    const kav::distributed::TreeData other(narrow.view());
    EXPECT_THROW(
        kav::distributed::fit_tree_report(other, tasks.targets[0].response, settings, 2, 9),
        kav::ValueError);
    // Settings missing their last byte cannot be decoded, and that is also reported as a
    // ValueError.
    std::vector<std::uint8_t> bad_settings(settings.begin(), settings.end() - 1);
    EXPECT_THROW(
        kav::distributed::fit_tree_report(data, tasks.targets[0].response, bad_settings, 0, 7),
        kav::ValueError);
    // After every refusal the genuine reports are still accepted and close the epoch, so a refused
    // answer changed nothing.
    run.end_epoch(kav::distributed::accept_tree_reports(run, tasks,
                                                        Spans{reports[0], reports[1], reports[2]}));
}

TEST(Train, TreesNameMissingIntervalsExactlyWhenTheFitLearnsThem) {
    // A binned run on x with NaN learns where missing values go; one on complete x does not. A
    // tree of the other kind is refused.
    const Data complete = make_data(100, 4);
    Data missing = complete;
    // Every fourth row (0, 4, 8, …) loses its value in column 1.
    for (std::size_t i = 0; i < missing.n; i += 4) missing.x[i * 4 + 1] = std::nan("");
    kav::boosting::KAVBoostedParams binned = params(1);
    // Setting max_bins to 16 makes the run binned, which is when missing values can be learned.
    binned.sp_params.tg_params.max_bins = 16;
    for (const bool run_has_missing : {true, false}) {
        const Data& run_data = run_has_missing ? missing : complete;
        BoostingRun run(run_data.view(), run_data.y, binned);
        // learns_missing follows the data: true only for the x that contains NaN.
        EXPECT_EQ(run.learns_missing(), run_has_missing);
        const StageTasks tasks = run.begin_epoch();
        const auto settings = kav::distributed::tree_settings(run, tasks);
        const kav::distributed::TreeData own(run_data.view());
        std::vector<std::vector<std::uint8_t>> good;
        for (std::size_t t = 0; t < 3; ++t)
            good.push_back(kav::distributed::fit_tree_report(own, tasks.targets[0].response,
                                                             settings, t, tasks.seeds[t]));
        // The bad report swaps the kind: it has no missing intervals when the run learns them, and
        // four of them when it does not.
        const auto bad = altered(good[2], [&](kav::model_file::TreeReport& r) {
            r.tree.missing_intervals =
                run_has_missing ? std::vector<std::uint64_t>{} : std::vector<std::uint64_t>(4, 0);
        });
        using Spans = std::vector<std::span<const std::uint8_t>>;
        // Refusal names the offending tree; then the genuine reports close the epoch.
        try {
            kav::distributed::accept_tree_reports(run, tasks, Spans{good[0], good[1], bad});
            ADD_FAILURE() << "a tree of the other kind was accepted";
        } catch (const kav::ValueError& error) {
            EXPECT_NE(std::string(error.what()).find("tree 2"), std::string::npos) << error.what();
        }
        run.end_epoch(
            kav::distributed::accept_tree_reports(run, tasks, Spans{good[0], good[1], good[2]}));
    }
}

// A worker records exactly what the same tree sends when it is fitted in the driving process.
TEST(Train, AWorkerRecordsWhatTheLocalTreeSends) {
    const Data d = make_data(120, 6);
    BoostingRun run(d.view(), d.y, params(1));
    const StageTasks tasks = run.begin_epoch();
    // The settings are assembled by hand with console logging off and telemetry on, so the worker
    // records its messages into the report.
    kav::model_file::TreeSettings settings{tasks.epoch, tasks.tree_params,
                                           kav::console::LevelFilter::Off, true};
    settings.data_digest = run.data_digest();
    const kav::distributed::TreeData data(d.view());
    const auto remote = kav::distributed::fit_tree_report(
        data, tasks.targets[0].response, kav::model_file::encode_tree_settings(settings), 1,
        tasks.seeds[1]);

    // The expected report is built field by field from a fit in this process, with the same index,
    // seed and digests the worker computes.
    kav::model_file::TreeReport local;
    local.tree_index = 1;
    local.seed = tasks.seeds[1];
    local.data_digest = data.digest();
    local.residual_digest = kav::Digest().add(tasks.targets[0].response).value();
    {
        kav::telemetry::TelemetrySession session;
        const kav::telemetry::context::EpochGuard epoch(tasks.epoch);
        const kav::telemetry::context::TreeIdGuard tree(1);
        local.tree =
            kav::stage_predictor::fit_tree(d.view(), tasks.targets[0].response, tasks.tree_params,
                                           tasks.seeds[1], run.tree_rows(), {});
        while (auto message = session.receiver().try_recv())
            local.recorded.messages.push_back(std::move(*message));
    }
    // The session has ended, so logging is off again, and the fit produced more than three
    // messages, so the comparison covers real telemetry.
    EXPECT_FALSE(kav::telemetry::is_logging_enabled());
    EXPECT_GT(local.recorded.messages.size(), 3u);
    // The worker's bytes must equal the encoding of the local report, so its recording is exactly
    // what the tree sends in the driving process.
    EXPECT_EQ(remote, kav::model_file::encode_tree_report(local));
    // The opened epoch is closed without committing any tree.
    run.abandon_epoch();
}

TEST(TreeWire, RoundTripsAndRejectsEveryDamage) {
    kav::model_file::TreeReport report;
    // Column 0 has one split at 0.5 and therefore two intervals; column 1 has no split and one
    // interval covering everything.
    report.tree.splits = {{0.5}, {}};
    report.tree.interval_counts = {{3, 4}, {7}};
    report.tree.intervals = {{{-INFINITY, 0.5}, {0.5, INFINITY}}, {{-INFINITY, INFINITY}}};
    report.tree.backbone_values = {{1.0, 2.0}, {1.5}};
    report.tree.tilt_values = {{0.1, -0.1}, {0.0}};
    report.tree.lambda_plus = 1.25;
    report.recorded.lines = {{kav::console::Level::Debug, "kav::t", "Fitted tree grid"}};
    kav::telemetry::SplitEvent event;
    event.split_value = 0.5;
    event.left_count = 3;
    event.action = kav::telemetry::SplitAction::Resplit;
    kav::telemetry::ComponentStateSnapshot snapshot;
    snapshot.data = {1, 2, 3};
    snapshot.tilt_data = kav::telemetry::Bytes{4};
    report.recorded.messages = {
        kav::telemetry::SplitEventMessage{event, 2, 1},
        kav::telemetry::ComponentState{snapshot, 2, 1},
        kav::telemetry::GridErrorFitted{2, 1, 0.75, false},
        kav::telemetry::FComponentStats{{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, {}, 2, 1, 5},
    };
    const auto bytes = kav::model_file::encode_tree_report(report);
    const auto decoded = kav::model_file::decode_tree_report(bytes);
    EXPECT_EQ(decoded.tree, report.tree);
    EXPECT_EQ(decoded.recorded.lines, report.recorded.lines);
    // Re-encoding the decoded report gives the same bytes, so the encoding is canonical for this
    // report.
    EXPECT_EQ(kav::model_file::encode_tree_report(decoded), bytes);
    EXPECT_EQ(kav::model_file::decode_tree(kav::model_file::encode_tree(report.tree)), report.tree);

    // Every strict prefix of the report, from empty to one byte short, must be refused.
    for (std::size_t size = 0; size < bytes.size(); ++size)
        EXPECT_THROW(kav::model_file::decode_tree_report({bytes.data(), size}),
                     kav::model_file::DecodeError);
    // One extra trailing byte is refused as well, so a report must fill its buffer exactly.
    auto extended = bytes;
    extended.push_back(0);
    EXPECT_THROW(kav::model_file::decode_tree_report(extended), kav::model_file::DecodeError);
    // Every byte set to an out-of-range value fails cleanly or decodes to something.
    for (std::size_t at = 0; at < bytes.size(); ++at) {
        auto damaged = bytes;
        damaged[at] = 0xff;
        try {
            // DecodeError is the only exception caught, so any other exception thrown here fails
            // the test.
            kav::model_file::decode_tree_report(damaged);
        } catch (const kav::model_file::DecodeError&) {
        }
    }
}

TEST(TreeWire, SettingsRoundTripForEveryStrategy) {
    for (const kav::grid_tensor::SplitStrategyParams& split :
         {kav::grid_tensor::SplitStrategyParams{kav::grid_tensor::RandomSplit{7, 0.5, 2, 0.1, 0.2}},
          kav::grid_tensor::SplitStrategyParams{kav::grid_tensor::BestSplit{3, 0.25, 0.5}},
          kav::grid_tensor::SplitStrategyParams{
              kav::grid_tensor::TopKSplits{4, true, 5, 0.0, 1.0}}}) {
        kav::model_file::TreeSettings settings;
        settings.epoch = 9;
        settings.params.n_iter = 12;
        settings.params.split_strategy_params = split;
        settings.params.refinement_strategy_params = {
            kav::grid_tensor::RefinementKind::Huber, 0.5, 0.01, 0.2, 1.0, INFINITY};
        settings.params.max_bins = 255;
        settings.console_level = kav::console::LevelFilter::Trace;
        settings.telemetry = true;
        const auto bytes = kav::model_file::encode_tree_settings(settings);
        const auto decoded = kav::model_file::decode_tree_settings(bytes);
        // The decoded params are compared through their JSON form, and max_bins is also checked on
        // its own.
        EXPECT_EQ(kav::grid_tensor::to_json(decoded.params),
                  kav::grid_tensor::to_json(settings.params));
        EXPECT_EQ(decoded.params.max_bins, settings.params.max_bins);
        EXPECT_EQ(decoded.epoch, 9u);
        EXPECT_EQ(decoded.console_level, kav::console::LevelFilter::Trace);
        EXPECT_TRUE(decoded.telemetry);
        // As with reports, every strict prefix of the settings is refused.
        for (std::size_t size = 0; size < bytes.size(); ++size)
            EXPECT_THROW(kav::model_file::decode_tree_settings({bytes.data(), size}),
                         kav::model_file::DecodeError);
        auto bad_strategy = bytes;
        // 3 is refused as a strategy tag, so a corrupted strategy fails to decode instead of
        // choosing some strategy.
        bad_strategy[8 + 8] = 3;  // after the epoch and n_iter
        EXPECT_THROW(kav::model_file::decode_tree_settings(bad_strategy),
                     kav::model_file::DecodeError);
    }
}

}  // namespace
