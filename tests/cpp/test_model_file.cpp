/*
 * Tests the binary model codec: encoding a KAV gives the byte layout written out here by hand,
 * decoding gives back every bit, and malformed or truncated input fails with a named DecodeError.
 * Hand-made files come from ByteBuilder. The fixture builders example_grid, awkward_model,
 * model_with_missing_values and model_with_categories supply the models that encode, decode,
 * encoded_size and check_model are run on. A version 1 file starts directly with the stage count.
 * Versions 2 and 3 start with the text KAVMODEL and a u32 version, and are chosen when any grid
 * has missing-value intervals or category orders. ZeroSource and a local BytesSource drive the
 * streaming decode through the ByteSource interface.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "boosting/kav.hpp"
#include "common/errors.hpp"
#include "interpretation_test_support.hpp"
#include "model_file/codec.hpp"
#include "model_file/model_check.hpp"
#include "model_file/wire.hpp"

namespace {

using kav::boosting::KAV;
using kav::grid_tensor::GridTensor;
using kav::interpretation::testing::value_error_text;
using kav::model_file::decode;
using kav::model_file::DecodeError;
using kav::model_file::encode;
using kav::stage_predictor::Aggregation;
using kav::stage_predictor::StagePredictor;
using Bytes = std::vector<std::uint8_t>;

// Encoded as an absent bound (tag 0) when it is a lower bound of -inf or an upper bound of +inf.
constexpr double INF = std::numeric_limits<double>::infinity();

// Little-endian byte writer for hand-made files.
struct ByteBuilder {
    Bytes bytes;
    ByteBuilder& u8(std::uint8_t v) {
        // Each writer returns the builder, so a whole file can be written as one chained
        // expression.
        bytes.push_back(v);
        return *this;
    }
    ByteBuilder& u32(std::uint32_t v) {
        // Least significant byte first, so u32(2) appends 02 00 00 00.
        for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
        return *this;
    }
    ByteBuilder& u64(std::uint64_t v) {
        for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
        return *this;
    }
    // Goes through the raw bit pattern, so the sign of zero and any NaN payload reach the bytes
    // unchanged.
    ByteBuilder& f64(double v) { return u64(std::bit_cast<std::uint64_t>(v)); }
    ByteBuilder& append(const Bytes& more) {
        bytes.insert(bytes.end(), more.begin(), more.end());
        return *this;
    }
};

// One feature, no split, count 5, b 1, t 0, scaling 1, lambdas 2 and 0.5.
GridTensor example_grid() {
    GridTensor g;
    // One split list per feature; an empty list means the feature's single interval spans the
    // whole line.
    g.splits = {{}};
    g.interval_counts = {{5}};
    g.intervals = {{{-INF, INF}}};
    g.scaling = 1.0;
    g.backbone_values = {{1.0}};
    g.tilt_values = {{0.0}};
    g.lambda_plus = 2.0;
    g.lambda_minus = 0.5;
    return g;
}

Bytes example_grid_bytes() {
    ByteBuilder b;
    // Every list is a u64 length followed by its entries; nested lists repeat this at each level.
    b.u64(1).u64(0);                     // splits
    b.u64(1).u64(1).u64(5);              // interval_counts
    // The interval entry holds 2 bounds, each a tag byte; tag 0 carries no value and stands for
    // the infinite bound on that side.
    b.u64(1).u64(1).u64(2).u8(0).u8(0);  // intervals
    b.f64(1.0);                          // scaling
    b.u64(1).u64(1).f64(1.0);            // backbone_values
    b.u64(1).u64(1).f64(0.0);            // tilt_values
    b.f64(2.0).f64(0.5);                 // lambdas
    // The sizes add up to 16 + 24 + 26 + 8 + 24 + 24 + 16 = 138 bytes, which the layout test
    // checks.
    return b.bytes;
}

// A stage holding only the example grid, with every optional absent.
Bytes bare_stage_bytes(std::uint32_t aggregation = 2) {
    ByteBuilder b;
    // The fields are the tree count 0, the grid, the candidate_indices tag 0, the u32 aggregation
    // and absent tags for scaling_plus, scaling_minus and energy: 8 + 138 + 1 + 4 + 3 = 154 bytes.
    b.u64(0).append(example_grid_bytes()).u8(0).u32(aggregation).u8(0).u8(0).u8(0);
    return b.bytes;
}

std::string decode_error(const Bytes& bytes) {
    // Returns the DecodeError text, or "<decoded>" when decoding succeeds; any other exception
    // type passes through to the test.
    try {
        decode(bytes);
    } catch (const DecodeError& e) {
        return e.what();
    }
    return "<decoded>";
}

double bits(std::uint64_t pattern) { return std::bit_cast<double>(pattern); }

// Holds every kind of value the format must keep bit for bit.
KAV awkward_model() {
    GridTensor g;
    // A negative zero and a repeated infinite bound sit among the splits, which only a bitwise
    // comparison tells apart.
    g.splits = {{-0.0, 1.5, INF}, {}};
    // The count uint64 max checks that counts are written as full 64-bit values.
    g.interval_counts = {{1, 2, 3, 0}, {std::numeric_limits<std::uint64_t>::max()}};
    // A NaN lower bound with a -inf upper bound, and the reversed pair (3, -5), must both be
    // stored as given and not normalised.
    g.intervals = {{{-INF, -0.0}, {-0.0, 1.5}, {1.5, INF}, {bits(0x7ff8000000000123), -INF}},
                   {{3.0, -5.0}}};
    g.scaling = bits(0xfff0000000000001);  // signalling NaN with a payload
    g.backbone_values = {{bits(0x7ff80000deadbeef), -0.0, INF, 5e-324}, {-INF}};
    // Feature 1 has a backbone value but no tilt value, a grid the version 1 decoder accepts and
    // only evaluation rejects.
    g.tilt_values = {{0.1, -0.0, std::numeric_limits<double>::lowest(), 1.0}, {}};
    g.lambda_plus = -0.0;
    g.lambda_minus = bits(0x7ff4000000000000);

    StagePredictor s1;
    s1.grid_tensors = {g, example_grid()};
    s1.primary_grid_tensor = g;
    // Index 1 << 63 is far beyond the two trees; encoding and version 1 decoding keep it anyway.
    s1.candidate_indices = std::vector<std::uint64_t>{0, 1, 1ULL << 63};
    s1.aggregation_method = Aggregation::GeometricMean;
    s1.scaling_plus = -0.0;
    s1.scaling_minus = bits(0x7ff8000000000042);
    s1.energy = INF;

    StagePredictor s2;
    s2.primary_grid_tensor = example_grid();
    // Present but empty, which must decode differently from an absent list.
    s2.candidate_indices = std::vector<std::uint64_t>{};
    s2.aggregation_method = Aggregation::Mean;
    return KAV{{s1, s2}};
}

TEST(ModelFile, EncodesTheDocumentedLayout) {
    // A version 1 file has no header: it is the stage count followed by the stages, so one stage
    // is 8 bytes plus its stage bytes.
    EXPECT_EQ(example_grid_bytes().size(), 138u);
    StagePredictor s;
    s.primary_grid_tensor = example_grid();
    EXPECT_EQ(encode(KAV{{s}}), ByteBuilder().u64(1).append(bare_stage_bytes()).bytes);
    // The empty model is just a zero stage count.
    EXPECT_EQ(encode(KAV{}), Bytes(8, 0));
    EXPECT_EQ(kav::model_file::encoded_size(KAV{{s}}), 8u + bare_stage_bytes().size());

    // An interval (-inf, 3.5) and the two candidate forms.
    s.primary_grid_tensor.splits = {{3.5}};
    s.primary_grid_tensor.intervals = {{{-INF, 3.5}}};
    const Bytes file = encode(KAV{{s}});
    // A finite upper bound is tag 1 followed by its f64, while the -inf lower bound is the bare
    // tag 0.
    const Bytes interval = ByteBuilder().u64(2).u8(0).u8(1).f64(3.5).bytes;
    EXPECT_NE(std::search(file.begin(), file.end(), interval.begin(), interval.end()), file.end());

    s.candidate_indices = std::vector<std::uint64_t>{};
    const Bytes with_empty = encode(KAV{{s}});
    // An empty present list costs 9 bytes (tag 1 and a u64 length 0) against the single tag 0 of
    // an absent one, hence 8 more.
    ASSERT_EQ(with_empty.size(), file.size() + 8);
    // The offset skips the stage count, the tree count and the grid, whose size is the file minus
    // those two counts and the 8 bytes of stage fields after it.
    const std::size_t tag = 8 + 8 + (file.size() - 8 - 8 - 1 - 4 - 3);  // after the primary grid
    EXPECT_EQ(file[tag], 0);
    EXPECT_EQ(Bytes(with_empty.begin() + tag, with_empty.begin() + tag + 9),
              ByteBuilder().u8(1).u64(0).bytes);
}

TEST(ModelFile, RoundTripKeepsEveryBit) {
    const KAV model = awkward_model();
    const Bytes bytes = encode(model);
    EXPECT_EQ(bytes.size(), kav::model_file::encoded_size(model));
    const KAV back = decode(bytes);
    // Re-encoding is compared instead of the fields, since NaN values never compare equal even
    // when their bits match.
    EXPECT_EQ(encode(back), bytes);

    const GridTensor& g = back.stage_predictors[0].primary_grid_tensor;
    EXPECT_EQ(std::bit_cast<std::uint64_t>(g.backbone_values[0][0]), 0x7ff80000deadbeefULL);
    EXPECT_EQ(std::bit_cast<std::uint64_t>(g.scaling), 0xfff0000000000001ULL);
    // This bit pattern is negative zero, which equals 0.0 under == and so must be checked bitwise.
    EXPECT_EQ(std::bit_cast<std::uint64_t>(g.splits[0][0]), 0x8000000000000000ULL);
    EXPECT_EQ(g.splits[0][2], INF);
    EXPECT_EQ(g.backbone_values[1][0], -INF);
    // Bounds other than -inf below and +inf above are stored, NaN included.
    EXPECT_EQ(std::bit_cast<std::uint64_t>(g.intervals[0][3].first), 0x7ff8000000000123ULL);
    EXPECT_EQ(g.intervals[0][3].second, -INF);
    EXPECT_EQ(g.intervals[1][0], (kav::grid_tensor::IntervalBounds{3.0, -5.0}));
    EXPECT_EQ(g.interval_counts[1][0], std::numeric_limits<std::uint64_t>::max());

    const StagePredictor& s1 = back.stage_predictors[0];
    EXPECT_EQ(s1.grid_tensors.size(), 2u);
    // example_grid holds no NaN, so == on the whole grid is a fair check here.
    EXPECT_EQ(s1.grid_tensors[1], example_grid());
    EXPECT_EQ(*s1.candidate_indices, (std::vector<std::uint64_t>{0, 1, 1ULL << 63}));
    EXPECT_EQ(s1.aggregation_method, Aggregation::GeometricMean);
    EXPECT_EQ(std::bit_cast<std::uint64_t>(*s1.scaling_plus), 0x8000000000000000ULL);
    EXPECT_EQ(std::bit_cast<std::uint64_t>(*s1.scaling_minus), 0x7ff8000000000042ULL);
    EXPECT_EQ(*s1.energy, INF);
    const StagePredictor& s2 = back.stage_predictors[1];
    // The empty candidate list must come back present, not absent.
    EXPECT_TRUE(s2.candidate_indices && s2.candidate_indices->empty());
    EXPECT_FALSE(s2.scaling_plus || s2.scaling_minus || s2.energy);
    EXPECT_EQ(s2.aggregation_method, Aggregation::Mean);
}

TEST(ModelFile, EveryTruncationFailsAndExtraBytesAreIgnored) {
    const Bytes bytes = encode(awkward_model());
    // Every prefix shorter than the file, the empty one included, must report end of file and
    // never a different error.
    for (std::size_t cut = 0; cut < bytes.size(); ++cut) {
        const Bytes part(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(cut));
        ASSERT_EQ(decode_error(part), "io error: unexpected end of file") << cut;
    }
    // Version 1 decoding stops after the model, so any tail, even a second copy of the file or
    // 4096 zeros, leaves the result unchanged.
    for (const Bytes& extra : {Bytes{0xff, 0x00, 0x13}, bytes, Bytes(4096, 0)}) {
        Bytes longer = bytes;
        longer.insert(longer.end(), extra.begin(), extra.end());
        EXPECT_EQ(encode(decode(longer)), bytes);
    }
}

TEST(ModelFile, HugeDeclaredLengthsFailWithoutAllocating) {
    const std::uint64_t huge = std::numeric_limits<std::uint64_t>::max();
    // Each file declares a length far beyond its remaining bytes, so the decoder must run out of
    // input before it reserves space for that many entries.
    const std::vector<Bytes> files = {
        ByteBuilder().u64(huge).bytes,                                // stages
        ByteBuilder().u64(1).u64(huge).bytes,                         // trees of a stage
        ByteBuilder().u64(1).u64(0).u64(huge).bytes,                  // features of splits
        ByteBuilder().u64(1).u64(0).u64(1).u64(huge).f64(1.0).bytes,  // split values
        ByteBuilder().u64(1).u64(0).u64(1).u64(0).u64(1).u64(1ULL << 40).bytes,  // counts
    };
    for (const auto& f : files) EXPECT_EQ(decode_error(f), "io error: unexpected end of file");
}

TEST(ModelFile, InvalidTagsAndIndices) {
    Bytes bad_tag = ByteBuilder().u64(1).append(bare_stage_bytes()).bytes;
    // Offset 154 is the stage count, the tree count and the 138-byte grid, which lands on the
    // candidate_indices tag.
    bad_tag[8 + 8 + 138] = 2;  // candidate_indices tag
    EXPECT_EQ(decode_error(bad_tag), "tag for enum is not valid, found 2");

    Bytes bad_bound = ByteBuilder().u64(1).append(bare_stage_bytes()).bytes;
    // Offset 80 is the two counts (16), splits (16), interval_counts (24) and the three u64
    // lengths of the intervals (24), which lands on the first bound tag.
    bad_bound[8 + 8 + 16 + 24 + 24] = 0xfe;  // tag of the interval's lower bound
    EXPECT_EQ(decode_error(bad_bound), "tag for enum is not valid, found 254");

    // The aggregation is a u32 variant index; only 0, 1 and 2 are accepted, and they map to
    // Aggregation in declaration order.
    EXPECT_EQ(decode_error(ByteBuilder().u64(1).append(bare_stage_bytes(3)).bytes),
              "invalid value: integer `3`, expected variant index 0 <= i < 3");
    EXPECT_EQ(decode_error(ByteBuilder().u64(1).append(bare_stage_bytes(0xffffffff)).bytes),
              "invalid value: integer `4294967295`, expected variant index 0 <= i < 3");
    for (std::uint32_t i = 0; i < 3; ++i)
        EXPECT_EQ(decode(ByteBuilder().u64(1).append(bare_stage_bytes(i)).bytes)
                      .stage_predictors[0]
                      .aggregation_method,
                  static_cast<Aggregation>(i));
}

// A primary grid with one feature whose intervals are given as raw bound entries.
Bytes stage_with_interval(const Bytes& interval_entry) {
    ByteBuilder b;
    // These are the file's stage count 1 and the stage's tree count 0, so the function returns a
    // whole decodable file, not a bare stage.
    b.u64(1).u64(0);
    // Splits are one empty list; interval_counts are one list holding 5.
    b.u64(1).u64(0).u64(1).u64(1).u64(5);
    b.u64(1).u64(1).append(interval_entry);
    b.f64(1.0).u64(1).u64(1).f64(1.0).u64(1).u64(1).f64(0.0).f64(2.0).f64(0.5);
    b.u8(0).u32(2).u8(0).u8(0).u8(0);
    return b.bytes;
}

TEST(ModelFile, IntervalEntriesNeedTwoBounds) {
    // Entries of 0 or 1 bounds are rejected with a length message, not reported as end of file.
    for (std::uint64_t n : {0, 1}) {
        ByteBuilder entry;
        entry.u64(n);
        for (std::uint64_t i = 0; i < n; ++i) entry.u8(1).f64(7.0);
        EXPECT_EQ(decode_error(stage_with_interval(entry.bytes)),
                  "invalid length " + std::to_string(n) +
                      ", expected an interval of two bounds (lower, upper)");
    }
    // With three bounds, the first two are used: -2 and an absent upper bound that becomes +inf;
    // the third bound, 9.0, is dropped.
    const Bytes three = ByteBuilder().u64(3).u8(1).f64(-2.0).u8(0).u8(1).f64(9.0).bytes;
    const KAV model = decode(stage_with_interval(three));
    EXPECT_EQ(model.stage_predictors[0].primary_grid_tensor.intervals[0][0],
              (kav::grid_tensor::IntervalBounds{-2.0, INF}));
}

// Zeros of any declared size, served on demand; remembers how far it was read.
class ZeroSource final : public kav::model_file::ByteSource {
  public:
    explicit ZeroSource(std::size_t size) : size_(size) {}
    std::size_t size() const override { return size_; }
    // The decoder asks for a total length: the buffer is grown to wanted bytes of zeros, and read_
    // keeps the furthest point asked for.
    void read_up_to(Bytes& buffer, std::size_t wanted) override {
        // This checks that the decoder never asks beyond the size the source reports.
        EXPECT_LE(wanted, size_);
        buffer.resize(wanted, 0);
        read_ = std::max(read_, wanted);
    }
    std::size_t read() const { return read_; }

  private:
    std::size_t size_;
    std::size_t read_ = 0;
};

TEST(ModelFile, ASourceIsReadOnlyAsFarAsTheLengthsJustify) {
    // A terabyte of zeros: the empty model, and the rest is left unread.
    ZeroSource zeros(std::size_t{1} << 40);
    // The first 8 zero bytes are a stage count of 0, so a version 1 empty model results at once.
    EXPECT_TRUE(decode(zeros).stage_predictors.empty());
    // The decoder must read the source in bounded steps instead of loading all 2^40 bytes; at most
    // 64 KiB may be touched.
    EXPECT_LE(zeros.read(), std::size_t{1} << 16);

    // A file decodes from a source as from its bytes.
    const Bytes bytes = encode(awkward_model());
    struct BytesSource final : kav::model_file::ByteSource {
        const Bytes& all;
        explicit BytesSource(const Bytes& b) : all(b) {}
        std::size_t size() const override { return all.size(); }
        // This assumes buffer already holds the first buffer.size() bytes of the file, and appends
        // the rest up to wanted, which must not exceed all.size().
        void read_up_to(Bytes& buffer, std::size_t wanted) override {
            buffer.insert(buffer.end(), all.begin() + static_cast<std::ptrdiff_t>(buffer.size()),
                          all.begin() + static_cast<std::ptrdiff_t>(wanted));
        }
    } source(bytes);
    EXPECT_EQ(encode(decode(source)), bytes);
}

std::string check_error(const KAV& model) {
    // check_model reports faults as DecodeError; "<passed>" means the model was accepted.
    try {
        kav::model_file::check_model(model);
    } catch (const DecodeError& e) {
        return e.what();
    }
    return "<passed>";
}

TEST(ModelFile, CheckModelPassesWhatTheFitWritesAndNamesEveryFault) {
    const KAV good = decode(ByteBuilder().u64(1).append(bare_stage_bytes()).bytes);
    EXPECT_EQ(check_error(good), "<passed>");
    EXPECT_EQ(check_error(KAV{}), "<passed>");
    // Each damaged model has a second stage with one tree, and the change is made to that stage,
    // so every message names stage 1 and either tree 0 or the combined grid.
    auto damaged = [&](auto change) {
        KAV model = good;
        model.stage_predictors.push_back(good.stage_predictors[0]);
        model.stage_predictors[1].grid_tensors.push_back(example_grid());
        change(model.stage_predictors[1]);
        return check_error(model);
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    EXPECT_EQ(damaged([](StagePredictor& s) { s.grid_tensors[0].tilt_values[0].clear(); }),
              "invalid model: stage 1, tree 0, feature 0: 0 tilt values for 1 intervals");
    EXPECT_EQ(damaged([](StagePredictor& s) { s.primary_grid_tensor.splits.push_back({}); }),
              "invalid model: stage 1, combined grid: 2 split lists for 1 features");
    EXPECT_EQ(damaged([](StagePredictor& s) {
                  GridTensor& g = s.primary_grid_tensor;
                  // One split at 1.0 but a second interval of [2, inf): the interval bounds must
                  // equal the neighbouring splits.
                  g.splits[0] = {1.0};
                  g.interval_counts[0] = {1, 1};
                  g.intervals[0] = {{-INF, 1.0}, {2.0, INF}};
                  g.backbone_values[0] = {1.0, 1.0};
                  g.tilt_values[0] = {0.0, 0.0};
              }),
              "invalid model: stage 1, combined grid, feature 0: interval 1 is not bounded by "
              "its splits");
    // The accepted tilt range is the one shown in the message; 30 falls outside it.
    EXPECT_EQ(damaged([](StagePredictor& s) { s.grid_tensors[0].tilt_values[0][0] = 30.0; }),
              "invalid model: stage 1, tree 0, feature 0: tilt value 0 is 30.0, outside "
              "[-24.025850929940457, 24.025850929940457]");
    EXPECT_EQ(damaged([&](StagePredictor& s) { s.primary_grid_tensor.lambda_minus = nan; }),
              "invalid model: stage 1, combined grid: lambda_minus is NaN");
    // Stage 1 has one tree, so only index 0 is valid and index 1 is rejected.
    EXPECT_EQ(damaged([](StagePredictor& s) { s.candidate_indices = {{0, 1}}; }),
              "invalid model: stage 1: candidate index 1 of 1 trees");
    EXPECT_EQ(damaged([&](StagePredictor& s) { s.scaling_plus = INF; }),
              "invalid model: stage 1: scaling_plus is inf");
    EXPECT_EQ(damaged([](StagePredictor& s) { s.energy = -1.0; }),
              "invalid model: stage 1: the energy is -1.0");
    // Infinite splits (from infinite feature values) may repeat; finite ones may not.
    for (const double split : {INF, 1.0}) {
        const std::string error = damaged([&](StagePredictor& s) {
            GridTensor& g = s.primary_grid_tensor;
            // Two equal splits give three intervals, the middle one between the two equal splits.
            g.splits[0] = {split, split};
            g.interval_counts[0] = {1, 0, 1};
            g.intervals[0] = {{-INF, split}, {split, split}, {split, INF}};
            g.backbone_values[0] = {1.0, 1.0, 1.0};
            g.tilt_values[0] = {0.0, 0.0, 0.0};
        });
        EXPECT_EQ(error, split == INF ? "<passed>"
                                      : "invalid model: stage 1, combined grid, feature 0: "
                                        "splits are not ascending: split 1 is 1.0 after 1.0");
    }
}

// `model` without one list of every grid (its missing-value intervals or category orders).
template <class List>
KAV without(KAV model, List GridTensor::* list) {
    // The model is taken by value, so the caller's copy stays intact; the list is cleared in the
    // combined grid and in every tree of every stage.
    for (StagePredictor& s : model.stage_predictors) {
        (s.primary_grid_tensor.*list).clear();
        for (GridTensor& g : s.grid_tensors) (g.*list).clear();
    }
    return model;
}

// A model of two stages whose grids hold missing-value intervals, written as version 2.
KAV model_with_missing_values() {
    GridTensor g = example_grid();
    g.splits = {{1.0}};
    g.interval_counts = {{3, 2}};
    g.intervals = {{{-INF, 1.0}, {1.0, INF}}};
    g.backbone_values = {{0.5, 2.0}};
    g.tilt_values = {{0.0, 0.25}};
    // One entry per feature: feature 0's missing values belong to its interval 1 of 2.
    g.missing_intervals = {1};
    StagePredictor s;
    s.grid_tensors = {g, g};
    s.primary_grid_tensor = g;
    return KAV{{s, s}};
}

TEST(ModelFile, MissingValueIntervalsMakeAVersion2File) {
    const KAV model = model_with_missing_values();
    const Bytes bytes = encode(model);
    EXPECT_EQ(bytes.size(), kav::model_file::encoded_size(model));
    EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 8), "KAVMODEL");
    // The header is the 8-byte magic text, then a u32 version, and only then the u64 stage count.
    EXPECT_EQ(Bytes(bytes.begin() + 8, bytes.begin() + 20), ByteBuilder().u32(2).u64(2).bytes);
    const KAV back = decode(bytes);
    EXPECT_EQ(back.stage_predictors, model.stage_predictors);
    EXPECT_EQ(encode(back), bytes);
    EXPECT_EQ(check_error(back), "<passed>");

    // A model without them is version 1, whose first field is the number of stages.
    KAV plain_model = without(model, &GridTensor::missing_intervals);
    const Bytes plain = encode(plain_model);
    EXPECT_EQ(Bytes(plain.begin(), plain.begin() + 8), ByteBuilder().u64(2).bytes);
    // Six grids (two stages, each a combined grid and two trees) each add a length and one entry,
    // 16 bytes, on top of the 12-byte header.
    EXPECT_EQ(plain.size() + 12 + 6 * 16, bytes.size());  // header; one uint64 list per grid

    for (std::size_t cut = 0; cut < bytes.size(); ++cut) {
        const Bytes part(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(cut));
        ASSERT_EQ(decode_error(part), "io error: unexpected end of file") << cut;
    }
    // Version 2 is ours: a file ends with its model, which must be one the fit could write.
    Bytes longer = bytes;
    longer.push_back(0);
    // Unlike version 1, a version 2 file must end exactly where its model ends.
    EXPECT_EQ(decode_error(longer), "trailing bytes: 1 after the model");
    KAV nan_split = model;
    nan_split.stage_predictors[1].primary_grid_tensor.splits[0][0] =
        std::numeric_limits<double>::quiet_NaN();
    // Version 2 decoding also runs the model checks, so a NaN split is rejected while decoding.
    EXPECT_EQ(decode_error(encode(nan_split)),
              "invalid model: stage 1, combined grid, feature 0: split 0 is NaN");
    Bytes version4 = bytes;
    // Byte 8 is the low byte of the u32 version.
    version4[8] = 4;
    EXPECT_EQ(decode_error(version4),
              "unsupported model file version 4, this build reads versions 1 to 3");
    Bytes header_only = Bytes(bytes.begin(), bytes.begin() + 12);
    // The builder starts with the 12 header bytes, and a zero stage count is appended to them.
    ByteBuilder empty_v2{header_only};
    // A version 2 file whose model holds no missing-value intervals is rejected, since such a
    // model would be written as version 1.
    EXPECT_EQ(decode_error(empty_v2.u64(0).bytes),
              "a version 2 model without missing-value intervals");

    // Every grid has them or none; each names one of its feature's intervals.
    KAV mixed = model;
    // Clearing one tree's list makes the grids disagree; either all grids have these lists or none
    // do.
    mixed.stage_predictors[1].grid_tensors[0].missing_intervals.clear();
    EXPECT_EQ(check_error(mixed),
              "invalid model: stage 1, tree 0: 0 missing-value interval lists for 1 features");
    KAV beyond = model;
    beyond.stage_predictors[0].primary_grid_tensor.missing_intervals = {2};
    EXPECT_EQ(check_error(beyond),
              "invalid model: stage 0, combined grid, feature 0: missing-value interval 2 of 2 "
              "intervals");
    EXPECT_EQ(check_error(plain_model), "<passed>");
    // Adding them to one grid of a model where the first grid has none is rejected.
    plain_model.stage_predictors[1].primary_grid_tensor.missing_intervals = {0};
    EXPECT_EQ(check_error(plain_model),
              "invalid model: stage 1, combined grid: missing-value intervals in a model whose "
              "first grid has none");
}

// Two features: 0 categorical (categories 4, 1, 2 in that order, cut at position 1), 1 numeric.
KAV model_with_categories() {
    GridTensor g = example_grid();
    g.splits = {{1.0}, {}};
    g.interval_counts = {{3, 2}, {5}};
    g.intervals = {{{-INF, 1.0}, {1.0, INF}}, {{-INF, INF}}};
    g.backbone_values = {{0.5, 2.0}, {1.0}};
    g.tilt_values = {{0.0, 0.25}, {0.0}};
    g.missing_intervals = {1, 0};
    // Only feature 0 has an order; feature 1 has an empty one.
    g.category_orders = {{4, 1, 2}, {}};
    StagePredictor s;
    s.grid_tensors = {g, g};
    s.primary_grid_tensor = g;
    // The second stage uses the same three categories in a different order, which is allowed
    // between stages.
    StagePredictor reordered = s;
    for (GridTensor* grid :
         {&reordered.primary_grid_tensor, &reordered.grid_tensors[0], &reordered.grid_tensors[1]})
        grid->category_orders = {{2, 4, 1}, {}};
    return KAV{{s, reordered}};
}

TEST(ModelFile, CategoryOrdersMakeAVersion3File) {
    using kav::model_file::FileVersion;
    const KAV model = model_with_categories();
    EXPECT_EQ(kav::model_file::required_version(model), FileVersion::Categories);
    const Bytes bytes = encode(model);
    EXPECT_EQ(bytes.size(), kav::model_file::encoded_size(model));
    EXPECT_EQ(Bytes(bytes.begin() + 8, bytes.begin() + 20), ByteBuilder().u32(3).u64(2).bytes);
    // The last stage ends with its orders, written once for its three grids.
    EXPECT_EQ(Bytes(bytes.end() - 48, bytes.end()),
              ByteBuilder().u64(2).u64(3).u64(2).u64(4).u64(1).u64(0).bytes);
    const KAV back = decode(bytes);
    EXPECT_EQ(back.stage_predictors, model.stage_predictors);
    EXPECT_EQ(encode(back), bytes);
    EXPECT_EQ(check_error(back), "<passed>");

    // Without the orders the model is version 2, each stage 48 bytes shorter.
    const Bytes version2 = encode(without(model, &GridTensor::category_orders));
    EXPECT_EQ(version2[8], 2);
    // Orders are written once per stage, not once per grid, so each of the two stages shrinks by
    // exactly 48 bytes.
    EXPECT_EQ(version2.size() + 2 * 48, bytes.size());

    for (std::size_t cut = 0; cut < bytes.size(); ++cut) {
        const Bytes part(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(cut));
        ASSERT_EQ(decode_error(part), "io error: unexpected end of file") << cut;
    }
    ByteBuilder empty_v3{Bytes(bytes.begin(), bytes.begin() + 12)};
    EXPECT_EQ(decode_error(empty_v3.u64(0).bytes), "a version 3 model without category orders");

    // The trees of a stage share its orders; a model where they do not cannot be written.
    KAV split_up = model;
    split_up.stage_predictors[0].grid_tensors[1].category_orders = {{1, 4, 2}, {}};
    // One shared order per stage is all the format can hold, so encode refuses a stage whose trees
    // differ and raises InternalError, not a DecodeError.
    EXPECT_THROW(encode(split_up), kav::InternalError);
}

TEST(ModelFile, CheckModelNamesEveryFaultOfACategoryOrder) {
    // message is matched as a substring of the error text, so a case may give only part of it.
    const struct {
        const char* name;
        void (*damage)(KAV&);
        const char* message;
    } cases[] = {
        {"a code twice",
         [](KAV& m) { m.stage_predictors[0].primary_grid_tensor.category_orders[0] = {4, 1, 4}; },
         "stage 0, combined grid, feature 0: category 4 twice in the category order"},
        {"no code",
         [](KAV& m) { m.stage_predictors[0].primary_grid_tensor.category_orders[0] = {4, 1, 254}; },
         "stage 0, combined grid, feature 0: category code 254 is above 253"},
        {"a split between positions",
         [](KAV& m) {
             auto& g = m.stage_predictors[1].grid_tensors[0];
             // A split must fall on a position between categories of the order; 1.5 is not one of
             // them.
             g.splits[0] = {1.5};
             g.intervals[0] = {{-INF, 1.5}, {1.5, INF}};
         },
         "stage 1, tree 0, feature 0: split 0 is 1.5, no position between the 3 categories of "
         "its order"},
        {"a split past the order",
         [](KAV& m) {
             auto& g = m.stage_predictors[1].grid_tensors[0];
             g.splits[0] = {3.0};
             g.intervals[0] = {{-INF, 3.0}, {3.0, INF}};
         },
         "split 0 is 3.0, no position between the 3 categories"},
        {"other categories",
         [](KAV& m) {
             // Stage 1 still uses three codes, but 3 replaces 1, so its set of categories differs
             // from stage 0's.
             for (GridTensor* g :
                  {&m.stage_predictors[1].primary_grid_tensor,
                   &m.stage_predictors[1].grid_tensors[0], &m.stage_predictors[1].grid_tensors[1]})
                 g->category_orders[0] = {2, 4, 3};
         },
         "stage 1, combined grid, feature 0: the category order holds other categories than "
         "stage 0's"},
        {"orders for too few features",
         [](KAV& m) { m.stage_predictors[0].grid_tensors[1].category_orders.pop_back(); },
         "stage 0, tree 1: 1 category order lists for 2 features"},
        {"orders where the first grid has none",
         [](KAV& m) {
             // Only tree 1 of each stage keeps its orders, so the error names the first grid that
             // still has them.
             for (StagePredictor& s : m.stage_predictors) {
                 s.primary_grid_tensor.category_orders.clear();
                 s.grid_tensors[0].category_orders.clear();
             }
         },
         "stage 0, tree 1: category orders in a model whose first grid has none"},
    };
    for (const auto& c : cases) {
        KAV model = model_with_categories();
        c.damage(model);
        const std::string error = check_error(model);
        EXPECT_NE(error.find(c.message), std::string::npos) << c.name << ": " << error;
    }
}

TEST(ModelFile, Version1ValuesAreTakenAsStoredAndFailOnlyWhereEvaluated) {
    const std::vector<double> x{0.5, 1.0};
    const auto one_col = kav::MatrixView::row_major(x.data(), 1, 1);
    const auto two_cols = kav::MatrixView::row_major(x.data(), 1, 2);

    // Feature 0 has a split list but an empty backbone list: it loads, and evaluating it fails.
    ByteBuilder empty_backbone;
    // Version 1 values are accepted as stored even when lists are empty or out of step with each
    // other.
    empty_backbone.u64(0);                          // no trees
    empty_backbone.u64(1).u64(0);                   // splits
    empty_backbone.u64(1).u64(0);                   // interval_counts
    empty_backbone.u64(1).u64(0);                   // intervals
    empty_backbone.f64(1.0);                        // scaling
    empty_backbone.u64(1).u64(0);                   // backbone_values
    empty_backbone.u64(1).u64(0);                   // tilt_values
    empty_backbone.f64(1.0).f64(1.0);               // lambdas
    empty_backbone.u8(0).u32(0).u8(0).u8(0).u8(0);  // stage fields
    const KAV a = decode(ByteBuilder().u64(1).append(empty_backbone.bytes).bytes);
    const std::string no_backbone =
        "feature 0: no backbone value for interval 0 (the backbone list has 0 entries)";
    EXPECT_EQ(value_error_text([&] { a.predict(one_col); }),
              "stage 0, combined grid, " + no_backbone);
    EXPECT_EQ(value_error_text([&] { a.stage_predictors[0].predict(one_col); }),
              "combined grid, " + no_backbone);
    EXPECT_EQ(value_error_text([&] { a.stage_predictors[0].primary_grid_tensor.predict(one_col); }),
              "grid tensor, " + no_backbone);
    // With zero rows no grid is evaluated, so the faulty model predicts an empty result without
    // error.
    EXPECT_TRUE(a.predict(kav::MatrixView::row_major(x.data(), 0, 1)).empty());  // no row, no use

    // Two split lists but no backbone or tilt list at all.
    ByteBuilder no_lists;
    no_lists.u64(0);                                // no trees
    // Feature 0 has the split 0.0 and feature 1 has none; counts, intervals, backbone and tilt
    // values are all zero-length lists.
    no_lists.u64(2).u64(1).f64(0.0).u64(0);         // splits
    no_lists.u64(0).u64(0).f64(1.0).u64(0).u64(0);  // counts, intervals, scaling, b, t
    no_lists.f64(1.0).f64(1.0);                     // lambdas
    // Candidate indices are present as {7} with no trees, aggregation 1, scaling_plus 1.0, and
    // scaling_minus and energy absent; version 1 decoding checks none of it.
    no_lists.u8(1).u64(1).u64(7).u32(1).u8(1).f64(1.0).u8(0).u8(0);
    const KAV b = decode(ByteBuilder().u64(1).append(no_lists.bytes).bytes);
    const std::string no_lists_error =
        "stage 0, combined grid, feature 0: no backbone value for interval 1 (the backbone list "
        "has 0 entries)";
    // The row value 0.5 is above the split 0.0, so it falls in interval 1, for which no backbone
    // value exists.
    EXPECT_EQ(value_error_text([&] { b.predict(two_cols); }), no_lists_error);
    EXPECT_EQ(value_error_text([&] {
                  // The caller-given context text becomes the prefix of the error, giving the same
                  // message as the full prediction.
                  kav::stage_predictor::extract_two_tensor_predictions_unscaled(
                      b.stage_predictors[0].primary_grid_tensor, one_col, "stage 0, combined grid");
              }),
              no_lists_error);

    // Splits out of order and more intervals than backbone values: the search stays within the
    // split list, and the interval index is clamped to the last backbone value. NaN goes to
    // interval 0. (The stage's minus weight is absent: it predicts f+ alone.)
    KAV c = decode(ByteBuilder().u64(1).append(bare_stage_bytes()).bytes);
    GridTensor& g = c.stage_predictors[0].primary_grid_tensor;
    g.splits[0] = {2.0, 0.5, 3.0};
    g.backbone_values[0] = {1.0, 4.0};
    g.tilt_values[0] = {0.0, 0.0, INF};
    // A round trip through the codec keeps the hand-edited grid unchecked, as a version 1 file is.
    c = decode(encode(c));
    const std::vector<double> values{-1.0, 9.0, std::numeric_limits<double>::quiet_NaN()};
    const std::vector<double> predicted =
        c.predict(kav::MatrixView::row_major(values.data(), values.size(), 1));
    // The value -1 falls in interval 0, giving backbone value 1.0 and output 2.0; 9.0 lands in
    // interval 3 and gets the last backbone value, 4.0, giving 8.0; NaN is treated as interval 0.
    EXPECT_EQ(predicted, (std::vector<double>{2.0, 8.0, 2.0}));
    EXPECT_EQ(value_error_text([&] {
                  // Evaluated directly, the grid tensor does not clamp and reports interval 3
                  // against the two backbone values.
                  c.stage_predictors[0].primary_grid_tensor.predict(
                      kav::MatrixView::row_major(values.data() + 1, 1, 1));
              }),
              "grid tensor, feature 0: no backbone value for interval 3 (the backbone list has 2 "
              "entries)");

    // The awkward model of the round-trip test: feature 1 of its first stage has no tilt value.
    EXPECT_EQ(value_error_text([&] { awkward_model().predict(two_cols); }),
              "stage 0, combined grid, feature 1: no tilt value for interval 0 (the tilt list has "
              "0 entries)");

    // More columns than the grid has features is the caller's mistake, checked before.
    EXPECT_THROW(c.predict(two_cols), kav::InternalError);
}

}  // namespace
