/*
 * Unit tests for the shared utilities. The seeded random generator is checked against recorded
 * draws and key expansions from a test-data file, and its sampling without replacement is checked
 * for distinct, in-range and sorted results. Float formatting and strided matrix and vector views
 * each get a test. Cancellable calls and warning collectors nest per thread: a Call or Collector
 * is current from construction to the end of its scope, and then the enclosing one is current
 * again. Cancellation is polled only on the thread that owns the call, and workers that join it
 * see the result.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <set>
#include <sstream>
#include <thread>

#include "common/errors.hpp"
#include "common/float_format.hpp"
#include "common/interrupt.hpp"
#include "common/rng.hpp"
#include "common/views.hpp"
#include "common/warnings.hpp"

namespace {

using kav::Rng;

// Collects every line of the test-data file whose first word is kind. Because rfind starts at
// position 0, it matches only at the start of the line. The trailing space stops one kind from
// matching a longer kind that begins with it. An unopenable file yields an empty list, which the
// size assertions in the tests then reject.
std::vector<std::string> vector_lines(const std::string& kind) {
    std::ifstream in(std::string(KAV_TESTDATA_DIR) + "/chacha12_vectors.txt");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        if (line.rfind(kind + " ", 0) == 0) lines.push_back(line);
    return lines;
}

// Parses the number after the first '=' of a name=value token, so "seed=42" gives 42. A token
// without '=' makes find return npos, and npos + 1 wraps to 0, so the whole token is parsed. Text
// that is not a number makes stoull throw.
std::uint64_t field_value(const std::string& token) {
    return std::stoull(token.substr(token.find('=') + 1));
}

// Each line is a kind, a seed token, a bound token for gen_range lines, then the expected draws in
// order. A fresh generator per line must reproduce them one by one. The fixed line counts make a
// missing or truncated file fail instead of passing with no comparisons.
TEST(Rng, ReproducesKnownDraws) {
    const auto u64 = vector_lines("next_u64");
    const auto u32 = vector_lines("next_u32");
    const auto ranges = vector_lines("gen_range_u64");
    ASSERT_EQ(u64.size(), 5u);
    ASSERT_EQ(u32.size(), 2u);
    ASSERT_EQ(ranges.size(), 4u);
    for (const auto& line : u64) {
        std::istringstream in(line);
        std::string kind, seed;
        in >> kind >> seed;
        Rng rng(field_value(seed));
        for (std::uint64_t expected; in >> expected;) EXPECT_EQ(rng.next_u64(), expected) << line;
    }
    for (const auto& line : u32) {
        std::istringstream in(line);
        std::string kind, seed;
        in >> kind >> seed;
        Rng rng(field_value(seed));
        // expected is read as a 64-bit value, so each 32-bit draw is compared after widening.
        for (std::uint64_t expected; in >> expected;) EXPECT_EQ(rng.next_u32(), expected) << line;
    }
    for (const auto& line : ranges) {
        std::istringstream in(line);
        std::string kind, seed, k;
        in >> kind >> seed >> k;
        Rng rng(field_value(seed));
        for (std::uint64_t expected; in >> expected;)
            EXPECT_EQ(rng.gen_range(field_value(k)), expected) << line;
    }
}

// Each key line holds a seed and the expected expanded key as lowercase hex, two digits per byte.
// The key is encoded the same way and compared as text.
TEST(Rng, ExpandsKeys) {
    for (const auto& line : vector_lines("key")) {
        std::istringstream in(line);
        std::string kind, seed, hex;
        in >> kind >> seed >> hex;
        const auto key = Rng::expand_key(field_value(seed));
        std::string got;
        for (auto byte : key) {
            // Room for two hex digits and the terminating null.
            char buf[3];
            std::snprintf(buf, sizeof buf, "%02x", byte);
            got += buf;
        }
        EXPECT_EQ(got, hex);
    }
}

// One generator and one output vector are reused across cases, and the size check each time shows
// that out is replaced rather than appended to. The cases cover part of a range, all of it, few of
// many, and nothing at all.
TEST(Rng, SamplesDistinctIndicesInRange) {
    Rng rng(3);
    std::vector<std::uint64_t> out;
    for (auto [length, amount] : {std::pair{10u, 3u}, {10u, 10u}, {1000u, 40u}, {5u, 0u}}) {
        rng.sample_without_replacement(length, amount, out);
        ASSERT_EQ(out.size(), amount);
        std::set<std::uint64_t> distinct(out.begin(), out.end());
        EXPECT_EQ(distinct.size(), amount);
        for (auto v : out) EXPECT_LT(v, length);
    }
    // Asking for more distinct items than the range holds, or for a draw from an empty range,
    // throws InternalError.
    EXPECT_THROW(rng.sample_without_replacement(3, 4, out), kav::InternalError);
    EXPECT_THROW(rng.gen_range(0), kav::InternalError);
}

TEST(Rng, ASortedSampleIsTheSampleSorted) {
    // Few of many (the bitmap), up to 32, and half or more of the range.
    for (auto [length, amount] :
         {std::pair{100000u, 5000u}, {1000u, 40u}, {130u, 64u}, {1000u, 30u}, {80u, 50u}}) {
        // Two generators share a seed: one draws unsorted and the result is sorted afterwards, the
        // other draws sorted. The results must match, and so must the amount of randomness each
        // consumed.
        Rng drawn(11), sorted(11);
        std::vector<std::uint64_t> expected, out;
        drawn.sample_without_replacement(length, amount, expected);
        std::sort(expected.begin(), expected.end());
        sorted.sorted_sample_without_replacement(length, amount, out);
        EXPECT_EQ(out, expected) << length << ", " << amount;
        // The generator is where the unsorted draw leaves it.
        EXPECT_EQ(sorted.next_u64(), drawn.next_u64());
    }
}

// Display form drops a trailing .0 and never uses exponents, so 1e-7 prints as 0.0000001. Debug
// form keeps .0 on whole numbers and switches to exponent notation for very small and very large
// magnitudes. Both forms keep the sign of negative zero and print infinities and NaN the same way.
TEST(FloatFormat, DisplayDebugAndFixed) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        double value;
        const char* display;
        const char* debug;
    };
    for (const Case& c : {Case{1.0, "1", "1.0"}, Case{2.5, "2.5", "2.5"}, Case{0.1, "0.1", "0.1"},
                          Case{-0.0, "-0", "-0.0"}, Case{1e-7, "0.0000001", "1e-7"},
                          Case{1.5e20, "150000000000000000000", "1.5e20"}, Case{inf, "inf", "inf"},
                          Case{-inf, "-inf", "-inf"}, Case{nan, "NaN", "NaN"}}) {
        EXPECT_EQ(kav::format_display(c.value), c.display);
        EXPECT_EQ(kav::format_debug(c.value), c.debug);
    }
    EXPECT_EQ(kav::format_fixed(0.25, 6), "0.250000");
    EXPECT_EQ(kav::format_fixed(1.0, 2), "1.00");
    EXPECT_EQ(kav::format_debug(std::optional<double>(3.0)), "Some(3.0)");
    EXPECT_EQ(kav::format_debug(std::optional<double>()), "None");
}

TEST(Views, StridedAccessAndLayout) {
    const double data[6] = {1, 2, 3, 4, 5, 6};
    const auto c = kav::MatrixView::row_major(data, 2, 3);
    EXPECT_TRUE(c.is_row_major());
    EXPECT_EQ(c(1, 2), 6);
    // A 3x2 view with a row stride of one double and a column stride of three, so f(r, c) reads
    // data[r + 3c]. For example, f(2, 1) reads data[5], which is 6.
    const kav::MatrixView f(data, 3, 2, sizeof(double), 3 * sizeof(double));  // transposed
    EXPECT_FALSE(f.is_row_major());
    EXPECT_EQ(f(2, 1), 6);
    EXPECT_EQ(f.to_row_major(), (std::vector<double>{1, 4, 2, 5, 3, 6}));
    // Three elements spaced two doubles apart: data[0], data[2] and data[4].
    const kav::VectorView v(data, 3, 2 * sizeof(double));
    EXPECT_EQ(v.to_vector(), (std::vector<double>{1, 3, 5}));
}

// ---- interruption -------------------------------------------------------------------------

namespace interrupt = kav::interrupt;

// current() names the innermost live Call on this thread, and checkpoint throws only when that
// call is cancelled. Cancelling inner therefore leaves outer running once inner ends.
TEST(Interrupt, CheckpointsStopOnlyTheirCancelledCall) {
    EXPECT_NO_THROW(interrupt::checkpoint());  // outside any call
    {
        interrupt::Call outer;
        {
            interrupt::Call inner;
            EXPECT_EQ(interrupt::current(), &inner);
            inner.cancel();
            EXPECT_THROW(interrupt::checkpoint(), interrupt::Interrupted);
        }
        EXPECT_EQ(interrupt::current(), &outer);
        EXPECT_NO_THROW(interrupt::checkpoint());
    }
    EXPECT_EQ(interrupt::current(), nullptr);
}

// A poll callback that counts its invocations and reports cancellation on exactly the cancel_at-th
// one. cancel_at values of 0 or -1 never match, because polls is at least 1 after the first
// increment.
struct CountingPoll {
    int polls = 0;
    int cancel_at = 0;
    static bool poll(void* self) noexcept {
        auto& p = *static_cast<CountingPoll*>(self);
        return ++p.polls == p.cancel_at;
    }
};

// A zero minimum interval makes every checkpoint on this thread poll, and cancel_at 3 cancels on
// the third. The worker spins on checkpoint the whole time, yet polls stays at 2 until this
// thread's third checkpoint.
TEST(Interrupt, OnlyTheCallingThreadPollsAndWorkersSeeTheCancellation) {
    CountingPoll poll{0, 3};
    interrupt::Call call(&CountingPoll::poll, &poll, std::chrono::steady_clock::duration::zero());
    // A worker joins the call: its check points never poll, they only read the flag.
    std::atomic<bool> joined{false};
    std::atomic<bool> worker_stopped{false};
    std::thread worker([&] {
        const interrupt::Join join(&call);
        joined = true;
        try {
            while (true) interrupt::checkpoint();
        } catch (const interrupt::Interrupted&) {
            worker_stopped = true;
        }
    });
    while (!joined) std::this_thread::yield();
    interrupt::checkpoint();
    interrupt::checkpoint();
    EXPECT_EQ(poll.polls, 2);
    EXPECT_FALSE(worker_stopped);
    EXPECT_THROW(interrupt::checkpoint(), interrupt::Interrupted);
    worker.join();
    EXPECT_TRUE(worker_stopped);
    EXPECT_EQ(poll.polls, 3);  // a cancelled call is not polled again
    EXPECT_THROW(interrupt::checkpoint(), interrupt::Interrupted);
    EXPECT_EQ(poll.polls, 3);
    // A task of a cancelled call does not start, and its thread keeps no call afterwards.
    std::thread late([&] {
        // Join throws from its constructor, so it never registers, and this thread's current call
        // stays null.
        EXPECT_THROW(interrupt::Join join(&call), interrupt::Interrupted);
        EXPECT_EQ(interrupt::current(), nullptr);
    });
    late.join();
}

// With a one-hour minimum interval, even the first checkpoint does not poll, so the interval
// counts from the call's construction.
TEST(Interrupt, PollsAreRateLimited) {
    CountingPoll poll{0, -1};
    interrupt::Call call(&CountingPoll::poll, &poll, std::chrono::hours(1));
    for (int i = 0; i < 1000; ++i) interrupt::checkpoint();
    EXPECT_EQ(poll.polls, 0);
}

// A warning raised with no collector is dropped. A warning from another thread does not reach this
// thread's collectors. Once inner ends, warnings go to outer again.
TEST(Warnings, GoToTheInnermostCollectorOfTheThread) {
    using kav::warnings::Category;
    kav::warnings::warn(Category::User, "dropped: no collector");
    kav::warnings::Collector outer;
    {
        kav::warnings::Collector inner;
        kav::warnings::warn(Category::Runtime, "inner");
        std::thread([] { kav::warnings::warn(Category::User, "other thread"); }).join();
        ASSERT_EQ(inner.warnings().size(), 1u);
        EXPECT_EQ(inner.warnings()[0].category, Category::Runtime);
        EXPECT_EQ(inner.warnings()[0].message, "inner");
    }
    kav::warnings::warn(Category::User, "outer");
    ASSERT_EQ(outer.warnings().size(), 1u);
    EXPECT_EQ(outer.warnings()[0].message, "outer");
}

}  // namespace
