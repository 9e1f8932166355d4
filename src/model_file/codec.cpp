#include "model_file/codec.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "common/errors.hpp"
#include "model_file/model_check.hpp"
#include "model_file/wire.hpp"

namespace kav::model_file {
namespace {

using grid_tensor::GridTensor;
using grid_tensor::IntervalBounds;
using stage_predictor::Aggregation;
using stage_predictor::StagePredictor;

constexpr double INF = std::numeric_limits<double>::infinity();

// ---- writing ----

void write_stage(Writer& w, const StagePredictor& s, bool with_missing) {
    w.u64(s.grid_tensors.size());
    for (const auto& g : s.grid_tensors) w.grid(g, with_missing);
    w.grid(s.primary_grid_tensor, with_missing);
    if (s.candidate_indices) {
        w.u8(1);
        w.flat_sequence(*s.candidate_indices);
    } else {
        w.u8(0);
    }
    w.u32(static_cast<std::uint32_t>(s.aggregation_method));
    w.optional_f64(s.scaling_plus);
    w.optional_f64(s.scaling_minus);
    w.optional_f64(s.energy);
}

bool has_missing_intervals(const boosting::KAV& model) {
    return std::ranges::any_of(model.stage_predictors, [](const StagePredictor& s) {
        return !s.primary_grid_tensor.missing_intervals.empty() ||
               std::ranges::any_of(s.grid_tensors, [](const GridTensor& g) {
                   return !g.missing_intervals.empty();
               });
    });
}

std::uint64_t magic_number() {
    std::uint64_t magic = 0;
    for (int i = 7; i >= 0; --i) magic = (magic << 8) | static_cast<std::uint8_t>(kFileMagic[i]);
    return magic;  // the magic bytes read as a little-endian uint64
}

void write_model(Writer& w, const boosting::KAV& model) {
    const bool with_missing = has_missing_intervals(model);
    if (with_missing) {
        w.u64(magic_number());
        w.u32(kMissingValuesVersion);
    }
    w.u64(model.stage_predictors.size());
    for (const auto& s : model.stage_predictors) write_stage(w, s, with_missing);
}

// ---- reading ----

Aggregation read_aggregation(Reader& r) {
    const std::uint32_t index = r.u32();
    if (index >= stage_predictor::AGGREGATION_VARIANTS) {
        throw DecodeError("invalid value: integer `" + std::to_string(index) +
                          "`, expected variant index 0 <= i < " +
                          std::to_string(stage_predictor::AGGREGATION_VARIANTS));
    }
    return static_cast<Aggregation>(index);
}

StagePredictor read_stage(Reader& r, bool with_missing) {
    StagePredictor s;
    const std::uint64_t n_grids = r.u64();
    Reader::reserve_bounded(s.grid_tensors, n_grids);
    for (std::uint64_t i = 0; i < n_grids; ++i) s.grid_tensors.push_back(r.grid(with_missing));
    s.primary_grid_tensor = r.grid(with_missing);
    if (r.option_tag()) s.candidate_indices = r.flat_sequence<std::uint64_t>();
    s.aggregation_method = read_aggregation(r);
    s.scaling_plus = r.optional_f64();
    s.scaling_minus = r.optional_f64();
    s.energy = r.optional_f64();
    return s;
}

// The model at the start of the reader's bytes, under its version's rules.
boosting::KAV read_model(Reader& reader) {
    boosting::KAV model;
    std::uint64_t n_stages = reader.u64();
    const bool with_missing = n_stages == magic_number();
    if (with_missing) {
        const std::uint32_t version = reader.u32();
        if (version != kMissingValuesVersion)
            throw DecodeError("unsupported model file version " + std::to_string(version) +
                              ", this build reads versions 1 and 2");
        n_stages = reader.u64();
    }
    Reader::reserve_bounded(model.stage_predictors, n_stages);
    for (std::uint64_t i = 0; i < n_stages; ++i)
        model.stage_predictors.push_back(read_stage(reader, with_missing));
    if (!with_missing) return model;
    if (reader.remaining() != 0)
        throw DecodeError("trailing bytes: " + std::to_string(reader.remaining()) +
                          " after the model");
    // Written again, such a model would be version 1: it could not round-trip.
    if (!has_missing_intervals(model))
        throw DecodeError("a version 2 model without missing-value intervals");
    check_model(model);
    return model;
}

}  // namespace

std::size_t encoded_size(const boosting::KAV& model) {
    Writer counter;
    write_model(counter, model);
    return counter.size();
}

void Writer::grid(const GridTensor& g, bool with_missing) {
    nested_sequence(g.splits);
    nested_sequence(g.interval_counts);
    u64(g.intervals.size());
    for (const auto& feature : g.intervals) {
        u64(feature.size());
        for (const auto& [lo, hi] : feature) {
            u64(2);
            optional_f64(lo == -INF ? std::nullopt : std::optional<double>(lo));
            optional_f64(hi == INF ? std::nullopt : std::optional<double>(hi));
        }
    }
    f64(g.scaling);
    nested_sequence(g.backbone_values);
    nested_sequence(g.tilt_values);
    f64(g.lambda_plus);
    f64(g.lambda_minus);
    if (with_missing) flat_sequence(g.missing_intervals);
}

IntervalBounds Reader::interval() {
    const std::uint64_t count = u64();
    std::optional<double> bounds[2];
    for (std::uint64_t i = 0; i < count; ++i) {
        std::optional<double> bound = optional_f64();
        if (i < 2) bounds[i] = bound;  // entries after the second are ignored
    }
    if (count < 2) {
        throw DecodeError("invalid length " + std::to_string(count) +
                          ", expected an interval of two bounds (lower, upper)");
    }
    return {bounds[0].value_or(-INF), bounds[1].value_or(INF)};
}

std::vector<std::vector<IntervalBounds>> Reader::intervals() {
    const std::uint64_t n_features = u64();
    std::vector<std::vector<IntervalBounds>> out;
    reserve_bounded(out, n_features);
    for (std::uint64_t f = 0; f < n_features; ++f) {
        const std::uint64_t n_intervals = u64();
        std::vector<IntervalBounds> feature;
        reserve_bounded(feature, n_intervals);
        for (std::uint64_t k = 0; k < n_intervals; ++k) feature.push_back(interval());
        out.push_back(std::move(feature));
    }
    return out;
}

GridTensor Reader::grid(bool with_missing) {
    GridTensor g;
    g.splits = nested_sequence<double>();
    g.interval_counts = nested_sequence<std::uint64_t>();
    g.intervals = intervals();
    g.scaling = f64();
    g.backbone_values = nested_sequence<double>();
    g.tilt_values = nested_sequence<double>();
    g.lambda_plus = f64();
    g.lambda_minus = f64();
    if (with_missing) g.missing_intervals = flat_sequence<std::uint64_t>();
    return g;
}

std::vector<std::uint8_t> encode(const boosting::KAV& model) {
    return encode_with([&](Writer& w) { write_model(w, model); });
}

std::vector<std::uint8_t> encode_tree(const GridTensor& tree) {
    return encode_with([&](Writer& w) { w.grid(tree, true); });
}

GridTensor decode_tree(std::span<const std::uint8_t> bytes) {
    Reader reader(bytes);
    GridTensor tree = reader.grid(true);
    if (reader.remaining() != 0)
        throw DecodeError("trailing bytes: " + std::to_string(reader.remaining()) +
                          " after the tree");
    return tree;
}

boosting::KAV decode(std::span<const std::uint8_t> bytes) {
    Reader reader(bytes);
    return read_model(reader);
}

boosting::KAV decode(ByteSource& source) {
    Reader reader(source);
    return read_model(reader);
}

}  // namespace kav::model_file
