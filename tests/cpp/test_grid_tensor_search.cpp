// The split strategy's candidate bookkeeping and search rules, and the fitting reducer.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "common/errors.hpp"
#include "grid_tensor/reducer.hpp"
#include "grid_tensor/refinement.hpp"
#include "grid_tensor/splitting.hpp"
#include "test_grid_tensor_support.hpp"

namespace kav::grid_tensor {
namespace {

using testing::Dataset;

// Used as the range bound of the initial allowed runs.
constexpr double kInf = std::numeric_limits<double>::infinity();
// NaN marks table positions that carry no gain.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Split values given as a table, with updates that encode the position.
struct GainTable {
    std::vector<std::vector<double>> gains;

    double error_reduction(std::uint64_t c, std::uint64_t p) const { return gains.at(c).at(p); }
    std::pair<UpdatePair, UpdatePair> updates(std::uint64_t c, std::uint64_t p) const {
        return {{0.01 * static_cast<double>(p), 0.02 * static_cast<double>(c)},
                {-0.01 * static_cast<double>(p), 0.0}};
    }
};

// A state holding only what a proposal reads besides the split values: the allowed runs and,
// optionally, splits with resplit gains.
FittingState proposal_state(const std::vector<std::vector<double>>& gains,
                            const std::vector<std::vector<Interval>>& runs) {
    FittingState s;
    s.n_cols = gains.size();
    s.n_rows = gains.empty() ? 0 : gains[0].size();
    s.split_positions.assign(s.n_cols, {});
    s.statistics.pair_error_reductions.assign(s.n_cols, {});
    s.statistics.pair_left_updates.assign(s.n_cols, {});
    s.statistics.pair_right_updates.assign(s.n_cols, {});
    s.split_strategy_state.allowed_intervals = runs;
    for (const auto& list : runs) {
        std::uint64_t count = 0;
        for (const Interval& r : list) count += r.len;
        s.split_strategy_state.candidate_counts.push_back(count);
    }
    return s;
}

// The four per-column vectors are appended together, so the split list and its pair statistics
// stay index-aligned. The fixed updates {0.5, 0.0} and {-0.5, 0.0} are what a proposed resplit
// must carry.
void add_resplit(FittingState& s, std::uint64_t col, std::uint64_t position, double gain) {
    s.split_positions[col].push_back(position);
    s.statistics.pair_error_reductions[col].push_back(gain);
    s.statistics.pair_left_updates[col].push_back({0.5, 0.0});
    s.statistics.pair_right_updates[col].push_back({-0.5, 0.0});
}

TEST(GridTensorSplitting, InitializeBuildsClippedRunsFromTheCandidatePattern) {
    const Dataset d = testing::make_dataset(20, 2);
    const RefinementStrategy refinement = RefinementStrategy::l2(0.1, 0.05, 0, 0, kInf);
    FittingState s = FittingState::create(d.view(), d.targets());
    // The inner handler checks the message, then rethrows so that EXPECT_THROW still sees the
    // exception type.
    EXPECT_THROW(
        {
            try {
                SplitStrategy(BestSplit{1, 0, 0}).initialize(s);
            } catch (const InternalError& e) {
                EXPECT_STREQ(e.what(), "Statistics are not initialized yet!");
                throw;
            }
        },
        InternalError);

    // Fills the statistics that the split strategy's initialization reads.
    refinement.initialize(s);
    // Feature 0 is continuous: candidates 1 .. n-2, clipped to [m, n - m + 1).
    for (const auto& [m, expected] : std::vector<std::pair<std::uint64_t, Interval>>{
             {1, {1, 18}}, {3, {3, 15}}, {0, {1, 18}}}) {
        SplitStrategy(BestSplit{m, 0, 0}).initialize(s);
        EXPECT_EQ(s.split_strategy_state.allowed_intervals[0], std::vector<Interval>{expected});
        EXPECT_EQ(s.split_strategy_state.candidate_counts[0], expected.len);
    }
    // For m = 11 the clip [11, 10) is empty, leaving no candidate.
    SplitStrategy(BestSplit{11, 0, 0}).initialize(s);
    EXPECT_EQ(s.split_strategy_state.candidate_counts[0], 0u);

    // A constant feature has no candidate; ties cut the runs of a coarse one.
    Dataset flat = d;
    for (std::size_t i = 0; i < d.n; ++i) flat.at(i, 0) = 1.0;
    FittingState t = FittingState::create(flat.view(), flat.targets());
    refinement.initialize(t);
    SplitStrategy(BestSplit{1, 0, 0}).initialize(t);
    EXPECT_TRUE(t.split_strategy_state.allowed_intervals[0].empty());
    EXPECT_EQ(t.split_strategy_state.candidate_counts[0], 0u);
    // Every position inside an allowed run of feature 1 must be a candidate, so tied positions
    // never fall inside a run.
    for (const Interval& run : t.split_strategy_state.allowed_intervals[1]) {
        for (std::uint64_t p = run.start; p < run.end(); ++p)
            EXPECT_EQ(t.statistics.not_candidate[1][p], 0);
    }
}

TEST(GridTensorSplitting, ForbidRemovesTheWindowAroundTheCut) {
    // One column with runs covering 2..6, 10..39 and 45..49, 40 candidates in all.
    FittingState s = proposal_state({std::vector<double>(60, 1.0)}, {{{2, 5}, {10, 30}, {45, 5}}});
    const SplitStrategy strategy(BestSplit{3, 0, 0});
    // Split fields are {left, right, col, gain, run index, position}. A cut at 20 with minimum 3
    // removes positions 18 to 22, splitting run 1 into 10..17 and 23..39, and 5 fewer candidates
    // leave 35.
    strategy.forbid_around_split(s, Split{{0, 0}, {0, 0}, 0, 1.0, 1, 20});
    EXPECT_EQ(s.split_strategy_state.allowed_intervals[0],
              (std::vector<Interval>{{2, 5}, {10, 8}, {23, 17}, {45, 5}}));
    EXPECT_EQ(s.split_strategy_state.candidate_counts[0], 35u);
    // A cut at the edge of a run only shortens it.
    strategy.forbid_around_split(s, Split{{0, 0}, {0, 0}, 0, 1.0, 1, 11});
    EXPECT_EQ(s.split_strategy_state.allowed_intervals[0],
              (std::vector<Interval>{{2, 5}, {14, 4}, {23, 17}, {45, 5}}));
    EXPECT_EQ(s.split_strategy_state.candidate_counts[0], 31u);
    // Run index 4 does not exist, since the column now has runs 0 to 3.
    EXPECT_THROW(strategy.forbid_around_split(s, Split{{0, 0}, {0, 0}, 0, 1.0, 4, 20}),
                 InternalError);
}

TEST(GridTensorSplitting, AbstractIndicesCountAcrossRuns) {
    // Abstract indices 0 to 2 map to positions 2 to 4, and indices 3 to 6 map to positions 10 to
    // 13. That gives 7 candidates, so index 7 is out of range.
    const std::vector<std::vector<Interval>> runs = {{{2, 3}, {10, 4}}};
    using P = std::pair<std::uint64_t, std::uint64_t>;
    EXPECT_EQ(map_abstract_to_position(runs, 0, 0), P(2, 0));
    EXPECT_EQ(map_abstract_to_position(runs, 0, 2), P(4, 0));
    EXPECT_EQ(map_abstract_to_position(runs, 0, 3), P(10, 1));
    EXPECT_EQ(map_abstract_to_position(runs, 0, 6), P(13, 1));
    try {
        map_abstract_to_position(runs, 0, 7);
        ADD_FAILURE();
    } catch (const InternalError& e) {
        EXPECT_STREQ(e.what(), "Invalid abstract index: 7");
    }
}

TEST(GridTensorSplitting, BestSplitTakesTheFirstLargestAndResplitWinsTies) {
    // Both columns hold gain 5.0, at column 0 position 2 and column 1 position 1. Scanning column
    // 0 first makes it the first largest.
    const std::vector<std::vector<double>> gains = {{kNaN, 1.0, 5.0, 2.0, kNaN},
                                                    {kNaN, 5.0, kNaN, 4.0, kNaN}};
    // Column 1 allows only positions 1 and 3, so its NaN entries are never read.
    const std::vector<std::vector<Interval>> runs = {{{1, 3}}, {{1, 1}, {3, 1}}};
    FittingState s = proposal_state(gains, runs);
    const GainTable s_gains{gains};
    // SplitCandidate fields are {col, position, run index, gain}.
    EXPECT_EQ(sample_best_split(runs, GainTable{gains}), (SplitCandidate{0, 2, 0, 5.0}));
    // With no runs in any column there is no candidate at all.
    EXPECT_EQ(sample_best_split({{}, {}}, GainTable{gains}), std::nullopt);

    SplitStrategy best(BestSplit{1, 0.0, 0.0});
    Rng rng(1);
    auto action = best.propose_next_action(s, s_gains, rng);
    ASSERT_TRUE(action && std::holds_alternative<Split>(*action));
    // The updates come from GainTable for c = 0 and p = 2.
    EXPECT_EQ(std::get<Split>(*action), (Split{{0.02, 0.0}, {-0.02, 0.0}, 0, 5.0, 0, 2}));

    // A resplit of column 1 at position 2 with gain 5.0 ties the best split.
    add_resplit(s, 1, 2, 5.0);  // equal to the best split: the resplit wins
    action = best.propose_next_action(s, s_gains, rng);
    ASSERT_TRUE(action && std::holds_alternative<Resplit>(*action));
    // The fifth field is the index in the column's split list (0), and the sixth is the split's
    // position (2).
    EXPECT_EQ(std::get<Resplit>(*action), (Resplit{{0.5, 0.0}, {-0.5, 0.0}, 1, 5.0, 0, 2}));

    // Dropping the resplit just below 5.0 hands the choice back to the split.
    s.statistics.pair_error_reductions[1][0] = 4.9;
    EXPECT_TRUE(std::holds_alternative<Split>(*best.propose_next_action(s, s_gains, rng)));

    // After five consecutive resplits only splits are offered; with a split threshold above
    // every gain there is nothing left.
    s.statistics.pair_error_reductions[1][0] = 9.0;
    // At 4 consecutive resplits another resplit is still allowed; the limit starts at 5.
    s.consecutive_resplits = 4;
    EXPECT_TRUE(std::holds_alternative<Resplit>(*best.propose_next_action(s, s_gains, rng)));
    s.consecutive_resplits = 5;
    EXPECT_TRUE(std::holds_alternative<Split>(*best.propose_next_action(s, s_gains, rng)));
    // A threshold of 5.5 rejects every split, whose best gain is 5.0.
    SplitStrategy picky(BestSplit{1, 5.5, 0.0});
    EXPECT_EQ(picky.propose_next_action(s, s_gains, rng), std::nullopt);
    s.consecutive_resplits = 0;
    // The resplit gain of 9.0 is offered again once the counter is reset, even under the high
    // split threshold.
    EXPECT_TRUE(std::holds_alternative<Resplit>(*picky.propose_next_action(s, s_gains, rng)));
}

TEST(GridTensorSplitting, TopKDrawsUniformlyAmongTheBest) {
    Rng values(3);
    std::vector<std::vector<double>> gains(3, std::vector<double>(40));
    for (auto& col : gains)
        for (double& g : col) {
            const double u = testing::uniform(values);
            // About 10% of entries are NaN. The rest are floor(8u), whole numbers 0 to 7, which
            // produce many ties.
            g = u < 0.1 ? kNaN : std::floor(u * 8.0);  // many ties
        }
    // Column 2 has no runs, and column 0 has two runs with a gap between them.
    const std::vector<std::vector<Interval>> runs = {{{1, 10}, {20, 15}}, {{2, 36}}, {}};
    const FittingState s = proposal_state(gains, runs);
    const GainTable s_gains{gains};

    // The reference: every candidate in scan order, stable-sorted by gain, best k kept.
    std::vector<SplitCandidate> all;
    for (std::size_t c = 0; c < runs.size(); ++c)
        for (std::size_t r = 0; r < runs[c].size(); ++r)
            for (std::uint64_t p = runs[c][r].start; p < runs[c][r].end(); ++p)
                if (!std::isnan(gains[c][p])) all.push_back({c, p, r, gains[c][p]});
    // A stable sort keeps scan order among equal gains, so the k best are chosen exactly as the
    // strategy orders ties.
    std::stable_sort(all.begin(), all.end(), [](const auto& a, const auto& b) {
        return a.error_reduction > b.error_reduction;
    });

    // k = 500 exceeds the number of candidates, so all of them are kept.
    for (std::uint64_t k : {1u, 3u, 7u, 500u}) {
        SplitStrategy strategy(TopKSplits{k, false, 1, 0.0, 0.0});
        const std::size_t kept = std::min<std::size_t>(k, all.size());
        for (std::uint64_t seed = 0; seed < 20; ++seed) {
            Rng rng(seed);
            Rng reference(seed);
            const auto action = strategy.propose_next_action(s, s_gains, rng);
            ASSERT_TRUE(action);
            // The reference draws one index uniformly in [0, kept) from the same seed.
            const SplitCandidate& expected = all[reference.gen_range(kept)];
            const Split& split = std::get<Split>(*action);
            EXPECT_EQ(split.col, expected.col);
            EXPECT_EQ(split.position, expected.position);
            EXPECT_EQ(split.allowed_interval_index, expected.allowed_interval_index);
            EXPECT_EQ(split.gain, expected.error_reduction);
            // Equal next outputs show that the proposal consumed the same draws as the single
            // reference draw.
            EXPECT_EQ(rng.next_u64(), reference.next_u64());  // exactly one draw
        }
    }

    // Too few candidates to fill k: no split, but a resplit is still proposed.
    FittingState few = proposal_state({{kNaN, 1.0, 2.0, kNaN}}, {{{1, 2}}});
    const GainTable few_gains{{{kNaN, 1.0, 2.0, kNaN}}};
    SplitStrategy must_fill(TopKSplits{3, true, 1, 0.0, 0.0});
    Rng rng(1);
    EXPECT_EQ(must_fill.propose_next_action(few, few_gains, rng), std::nullopt);
    // A resplit is still proposed even though the split side is empty.
    add_resplit(few, 0, 2, 0.1);
    EXPECT_TRUE(
        std::holds_alternative<Resplit>(*must_fill.propose_next_action(few, few_gains, rng)));
}

TEST(GridTensorSplitting, RandomSplitDrawsFeaturesOnlyWhenTooFewAreEligible) {
    std::vector<std::vector<double>> gains(10, std::vector<double>(12, kNaN));
    std::vector<std::vector<Interval>> runs(10);
    for (std::size_t c = 0; c < 10; ++c) {
        for (std::size_t p = 1; p < 11; ++p)
            gains[c][p] = static_cast<double>((c * 7 + p * 3) % 11);
        runs[c] = {{1, 10}};
    }
    // All ten features eligible, colsample 0.8 asks for 8: everything is searched, and with
    // split_try above the candidate count nothing is drawn at all.
    {
        const FittingState s = proposal_state(gains, runs);
        const GainTable s_gains{gains};
        SplitStrategy strategy(RandomSplit{50, 0.8, 1, 0.0, 0.0});
        Rng rng(7);
        // A second Rng from the same seed, to prove the proposal drew nothing.
        Rng untouched(7);
        const auto action = strategy.propose_next_action(s, s_gains, rng);
        // With every feature searched and split_try above the 10 candidates, the result is the
        // exhaustive best.
        const auto expected = sample_best_split(runs, GainTable{gains});
        ASSERT_TRUE(action && expected);
        EXPECT_EQ(std::get<Split>(*action).col, expected->col);
        EXPECT_EQ(std::get<Split>(*action).position, expected->position);
        EXPECT_EQ(rng.next_u64(), untouched.next_u64());
    }
    // Only five eligible: eight features are drawn from all ten, then split_try positions of
    // each drawn feature that has enough candidates.
    for (std::size_t c = 5; c < 10; ++c) runs[c].clear();
    const FittingState s = proposal_state(gains, runs);
    const GainTable s_gains{gains};
    SplitStrategy strategy(RandomSplit{4, 0.8, 1, 0.0, 0.0});
    for (std::uint64_t seed = 0; seed < 10; ++seed) {
        Rng rng(seed);
        Rng reference(seed);
        const auto action = strategy.propose_next_action(s, s_gains, rng);
        std::vector<std::uint64_t> features;
        std::vector<std::uint64_t> indices;
        // Replays the expected draws: 8 of 10 features, then 4 of the 10 abstract indices for each
        // drawn feature with candidates.
        reference.sample_without_replacement(10, 8, features);
        std::optional<SplitCandidate> best;
        for (std::uint64_t c : features) {
            // A drawn feature without candidates consumes no index draw.
            if (s.split_strategy_state.candidate_counts[c] == 0) continue;
            reference.sample_without_replacement(10, 4, indices);
            for (std::uint64_t a : indices) {
                const auto [pos, run] = map_abstract_to_position(runs, c, a);
                // A strict comparison keeps the first candidate among equal gains.
                if (!best || gains[c][pos] > best->error_reduction)
                    best = SplitCandidate{c, pos, run, gains[c][pos]};
            }
        }
        ASSERT_TRUE(action && best);
        EXPECT_EQ(std::get<Split>(*action).col, best->col);
        EXPECT_EQ(std::get<Split>(*action).position, best->position);
        EXPECT_EQ(rng.next_u64(), reference.next_u64());
    }
    // The feature count is 10 * 0.8 = 8. A negative or NaN fraction gives 0, and an overflowing
    // product saturates at the uint64 maximum.
    EXPECT_EQ(colsample_feature_count(10, 0.8), 8u);
    EXPECT_EQ(colsample_feature_count(10, -1.0), 0u);
    EXPECT_EQ(colsample_feature_count(10, kNaN), 0u);
    EXPECT_EQ(colsample_feature_count(10, 1e300), std::numeric_limits<std::uint64_t>::max());
}

// A prepared state of 30 samples, four features; `shift` = 10 makes all targets positive.
struct ReducerFixture {
    Dataset data;
    RefinementStrategy refinement = RefinementStrategy::l2(0.1, 0.05, 0.0, 0.0, kInf);
    SplitStrategy split{BestSplit{1, 0.0, 0.0}};
    FittingState state;

    explicit ReducerFixture(double shift) : data(testing::make_dataset(30, 9, shift)) {
        state = testing::prepared_state(data, refinement, split);
    }
    // A split targeting any column and position, with caller-chosen updates. The run stays 0 when
    // no allowed run contains the position, which lets tests aim actions at invalid places.
    Split split_at(std::uint64_t col, std::uint64_t position, UpdatePair left, UpdatePair right,
                   double gain = 0.5) const {
        // The allowed run that holds the position (0 when none does).
        const auto& all_runs = state.split_strategy_state.allowed_intervals;
        std::uint64_t run = 0;
        for (std::size_t r = 0; col < all_runs.size() && r < all_runs[col].size(); ++r) {
            const Interval& candidate = all_runs[col][r];
            if (candidate.start <= position && position < candidate.end()) run = r;
        }
        return Split{left, right, col, gain, run, position};
    }
};

TEST(GridTensorReducer, UpdatePairsActPerTensorMode) {
    struct Case {
        double shift;
        UpdatePair left;
        double backbone;
        double tilt;
    };
    // In single-tensor mode, shift 10 gives backbone 1 + u with the second update ignored. In
    // two-tensor mode the backbone is sqrt((1+u)(1+v)) and the tilt is half of log((1+u)/(1+v)).
    // Each factor is clamped to [0.05, 20], so 1 + 30 becomes 20 and 1 - 0.99 becomes 0.05.
    const Case cases[] = {
        {10.0, {0.5, 0.9}, 1.5, 0.0},
        {0.0, {0.5, 0.9}, std::sqrt(1.5 * 1.9), 0.5 * std::log(1.5 / 1.9)},
        {10.0, {-0.99, 3.0}, 0.05, 0.0},
        {10.0, {30.0, 0.0}, 20.0, 0.0},
        {0.0, {30.0, -0.99}, 1.0, 0.5 * std::log(20.0 / 0.05)},
    };
    for (const Case& c : cases) {
        ReducerFixture fx(c.shift);
        FittingState& s = fx.state;
        const std::vector<double> f_plus = s.f_plus;
        const std::vector<double> f_minus = s.f_minus;
        const double error = s.error;
        // Only the left interval is rescaled, because the right update is {0, 0}.
        fitting_reducer(s, fx.split_at(0, 12, c.left, {0.0, 0.0}), fx.refinement, fx.split);
        EXPECT_EQ(s.split_positions[0], std::vector<std::uint64_t>{12});
        EXPECT_NEAR(s.backbone_values[0][0], c.backbone, 1e-12);
        EXPECT_NEAR(s.tilt_values[0][0], c.tilt, 1e-12);
        EXPECT_EQ(s.backbone_values[0][1], 1.0);
        EXPECT_EQ(s.tilt_values[0][1], 0.0);
        EXPECT_EQ(s.split_count, 1u);
        // The error drops by exactly the action's gain of 0.5.
        EXPECT_DOUBLE_EQ(s.error, error - 0.5);
        for (std::uint64_t p = 0; p < 30; ++p) {
            // order(0) lists rows by feature-0 position, and positions below 12 fall in the new
            // left interval.
            const std::uint64_t i = s.order(0)[p];
            // The positive side is scaled by b * e^t and the negative side by b * e^-t. In single
            // mode t = 0, so both sides get b.
            const double plus = p < 12 ? c.backbone * std::exp(c.tilt) : 1.0;
            const double minus = p < 12 ? c.backbone * std::exp(-c.tilt) : 1.0;
            EXPECT_NEAR(s.f_plus[i], f_plus[i] * plus, 1e-12 * std::abs(f_plus[i] * plus));
            EXPECT_NEAR(s.f_minus[i], f_minus[i] * minus, 1e-12 * std::abs(f_minus[i] * minus));
        }
        testing::expect_state_matches_recomputation(s, fx.refinement, 1);
    }
}

TEST(GridTensorReducer, WrittenValuesAreClamped) {
    ReducerFixture fx(0.0);
    FittingState& s = fx.state;
    s.backbone_values[1][0] = 6e8;
    s.tilt_values[1][0] = -9.9;
    // Both intervals start from backbone 6e8 and tilt -9.9. On the left, factors 20 and 20
    // multiply the backbone by 20 to 1.2e10, clamped to 1e10, and leave the tilt alone. On the
    // right, factors 0.05 and 20 keep the backbone and lower the tilt by about 3.0, to a value
    // clamped at -10.
    fitting_reducer(s, fx.split_at(1, 10, {30.0, 30.0}, {-0.95, 19.0}), fx.refinement, fx.split);
    EXPECT_EQ(s.backbone_values[1][0], 1e10);
    EXPECT_NEAR(s.tilt_values[1][0], -9.9, 1e-12);
    EXPECT_NEAR(s.backbone_values[1][1], 6e8, 1e-3);
    EXPECT_EQ(s.tilt_values[1][1], -10.0);
}

TEST(GridTensorReducer, ResplitsRefitWithoutMovingSplits) {
    ReducerFixture fx(0.0);
    FittingState& s = fx.state;
    fitting_reducer(s, fx.split_at(0, 8, {0.2, 0.1}, {-0.1, 0.0}), fx.refinement, fx.split);
    fitting_reducer(s, fx.split_at(0, 20, {0.1, 0.0}, {0.3, 0.2}), fx.refinement, fx.split);
    ASSERT_EQ(s.split_positions[0], (std::vector<std::uint64_t>{8, 20}));
    const double b1 = s.backbone_values[0][1];
    const double b2 = s.backbone_values[0][2];
    const double error = s.error;
    // Resplit fields are {left, right, col, gain, split index, position}. Index 1 is the split at
    // 20, and the resplit rescales the intervals on both sides of it.
    fitting_reducer(s, Resplit{{0.25, 0.25}, {-0.2, -0.2}, 0, 0.75, 1, 20}, fx.refinement,
                    fx.split);
    EXPECT_EQ(s.split_positions[0], (std::vector<std::uint64_t>{8, 20}));
    EXPECT_NEAR(s.backbone_values[0][1], 1.25 * b1, 1e-12);
    // Factor 1 - 0.2 = 0.8 on both components scales the backbone and leaves the tilt unchanged.
    EXPECT_NEAR(s.backbone_values[0][2], 0.8 * b2, 1e-12);
    EXPECT_DOUBLE_EQ(s.error, error - 0.75);
    EXPECT_EQ(s.resplit_count, 1u);
    EXPECT_EQ(s.consecutive_resplits, 1u);
    testing::expect_state_matches_recomputation(s, fx.refinement, 1);
    fitting_reducer(s, Resplit{{0.1, 0.0}, {0.1, 0.0}, 0, 0.1, 0, 8}, fx.refinement, fx.split);
    EXPECT_EQ(s.consecutive_resplits, 2u);
    fitting_reducer(s, fx.split_at(1, 15, {0.1, 0.0}, {0.1, 0.0}), fx.refinement, fx.split);
    // A split resets the consecutive-resplit counter. The split count of 3 includes the two cuts
    // on feature 0.
    EXPECT_EQ(s.consecutive_resplits, 0u);
    EXPECT_EQ(s.split_count, 3u);
    testing::expect_state_matches_recomputation(s, fx.refinement, 1);
}

TEST(GridTensorReducer, CutAtTheStartOfAnIntervalRescalesOnlyTheRight) {
    ReducerFixture fx(10.0);
    FittingState& s = fx.state;
    const std::vector<double> f_plus = s.f_plus;
    // A cut at position 0 leaves the left interval with no rows. Its value changes, but every row
    // sits on the right and is scaled by 2.
    fitting_reducer(s, fx.split_at(1, 0, {0.5, 0.0}, {1.0, 0.0}), fx.refinement, fx.split);
    EXPECT_EQ(s.backbone_values[1], (std::vector<double>{1.5, 2.0}));
    for (std::size_t i = 0; i < 30; ++i) EXPECT_DOUBLE_EQ(s.f_plus[i], 2.0 * f_plus[i]);
    EXPECT_EQ(s.statistics.interval_stats[1][0], IntervalStats{});
    EXPECT_EQ(s.statistics.interval_stats[1][1].count, 30u);
    testing::expect_state_matches_recomputation(s, fx.refinement, 1);
}

TEST(GridTensorReducer, RefusesActionsOutsideTheState) {
    ReducerFixture fx(0.0);
    FittingState& s = fx.state;
    const auto apply = [&](const FittingAction& a) {
        fitting_reducer(s, a, fx.refinement, fx.split);
    };
    // Feature 4 does not exist, and position 31 lies beyond the 30 rows.
    EXPECT_THROW(apply(fx.split_at(4, 5, {0, 0}, {0, 0})), InternalError);
    EXPECT_THROW(apply(fx.split_at(0, 31, {0, 0}, {0, 0})), InternalError);
    // Column 0 has no split yet, so there is nothing to resplit.
    EXPECT_THROW(apply(Resplit{{0, 0}, {0, 0}, 0, 0.0, 0, 5}), InternalError);
    Split bad_run = fx.split_at(0, 10, {0, 0}, {0, 0});
    bad_run.allowed_interval_index = 3;
    EXPECT_THROW(apply(bad_run), InternalError);
    FittingState fresh = testing::prepared_state(fx.data, fx.refinement, fx.split);
    // After one split at 10, a resplit naming split index 0 with position 11 disagrees with the
    // stored position and is refused.
    fitting_reducer(fresh, fx.split_at(0, 10, {0, 0}, {0, 0}), fx.refinement, fx.split);
    EXPECT_THROW(
        fitting_reducer(fresh, Resplit{{0, 0}, {0, 0}, 0, 0.0, 0, 11}, fx.refinement, fx.split),
        InternalError);
}

}  // namespace
}  // namespace kav::grid_tensor
