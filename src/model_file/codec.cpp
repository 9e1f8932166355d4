/*
 * Encodes and decodes KAV models and single grid tensors through Writer and Reader. A model file
 * is either plain, with the stage count first, or versioned, with a magic word and a version
 * number in front. write_model picks the lowest version the model needs, and each stage writes its
 * grids, then its own fields, then (from Categories on) the category orders its grids share.
 * Reading mirrors that order field for field. A versioned file is then checked for trailing bytes,
 * for needing exactly its version, and by check_model.
 */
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

// The category orders a stage writes once for all its grids, which share them.
const std::vector<std::vector<std::uint64_t>>& stage_category_orders(const StagePredictor& s) {
    // The primary grid's orders are the reference, and any grid that differs is an internal error,
    // since the file stores one copy per stage.
    const auto& orders = s.primary_grid_tensor.category_orders;
    for (const GridTensor& g : s.grid_tensors) {
        if (g.category_orders != orders)
            internal_error("the trees of a stage do not share its category orders");
    }
    return orders;
}

void write_stage(Writer& w, const StagePredictor& s, FileVersion version) {
    w.u64(s.grid_tensors.size());
    for (const auto& g : s.grid_tensors) w.grid(g, version);
    w.grid(s.primary_grid_tensor, version);
    // Writes option tag 1 followed by the indices, or tag 0 alone; read_stage reads the same tag
    // through option_tag.
    if (s.candidate_indices) {
        w.u8(1);
        w.flat_sequence(*s.candidate_indices);
    } else {
        w.u8(0);
    }
    // The aggregation is written as its enum index, and read_aggregation rejects any index at or
    // beyond AGGREGATION_VARIANTS.
    w.u32(static_cast<std::uint32_t>(s.aggregation_method));
    w.optional_f64(s.scaling_plus);
    w.optional_f64(s.scaling_minus);
    w.optional_f64(s.energy);
    if (version >= FileVersion::Categories) w.nested_sequence(stage_category_orders(s));
}

// Whether any grid of the model has the field `member` (a list) non-empty.
template <class Member>
bool any_grid_has(const boosting::KAV& model, Member member) {
    return std::ranges::any_of(model.stage_predictors, [&](const StagePredictor& s) {
        // Checks the primary grid as well as every grid of every stage; the member pointer lets
        // one scan serve both category_orders and missing_intervals.
        return !(s.primary_grid_tensor.*member).empty() ||
               std::ranges::any_of(s.grid_tensors,
                                   [&](const GridTensor& g) { return !(g.*member).empty(); });
    });
}

std::uint64_t magic_number() {
    std::uint64_t magic = 0;
    // Byte 7 is shifted in first, so after eight shifts byte 0 of kFileMagic sits in the low eight
    // bits.
    for (int i = 7; i >= 0; --i) magic = (magic << 8) | static_cast<std::uint8_t>(kFileMagic[i]);
    return magic;  // the magic bytes read as a little-endian uint64
}

void write_model(Writer& w, const boosting::KAV& model) {
    const FileVersion version = required_version(model);
    // A plain model gets no header, so its file starts directly with the stage count.
    if (version != FileVersion::Plain) {
        w.u64(magic_number());
        w.u32(static_cast<std::uint32_t>(version));
    }
    w.u64(model.stage_predictors.size());
    for (const auto& s : model.stage_predictors) write_stage(w, s, version);
}

// ---- reading ----

Aggregation read_aggregation(Reader& r) {
    const std::uint32_t index = r.u32();
    // Checking before the cast keeps an out-of-range value from becoming an invalid Aggregation.
    if (index >= stage_predictor::AGGREGATION_VARIANTS) {
        throw DecodeError("invalid value: integer `" + std::to_string(index) +
                          "`, expected variant index 0 <= i < " +
                          std::to_string(stage_predictor::AGGREGATION_VARIANTS));
    }
    return static_cast<Aggregation>(index);
}

StagePredictor read_stage(Reader& r, FileVersion version) {
    StagePredictor s;
    const std::uint64_t n_grids = r.u64();
    Reader::reserve_bounded(s.grid_tensors, n_grids);
    for (std::uint64_t i = 0; i < n_grids; ++i) s.grid_tensors.push_back(r.grid(version));
    s.primary_grid_tensor = r.grid(version);
    if (r.option_tag()) s.candidate_indices = r.flat_sequence<std::uint64_t>();
    s.aggregation_method = read_aggregation(r);
    s.scaling_plus = r.optional_f64();
    s.scaling_minus = r.optional_f64();
    s.energy = r.optional_f64();
    if (version >= FileVersion::Categories) {
        // Read once per stage and copied into every grid, the inverse of the single write in
        // write_stage.
        s.primary_grid_tensor.category_orders = r.nested_sequence<std::uint64_t>();
        for (GridTensor& g : s.grid_tensors)
            g.category_orders = s.primary_grid_tensor.category_orders;
    }
    return s;
}

// The version named by a file's header (after its magic).
FileVersion read_version(Reader& r) {
    const std::uint32_t version = r.u32();
    // Only headered versions are accepted here: Plain has no header, so the range starts at
    // MissingValues.
    if (version < static_cast<std::uint32_t>(FileVersion::MissingValues) ||
        version > static_cast<std::uint32_t>(kLatestVersion))
        throw DecodeError("unsupported model file version " + std::to_string(version) +
                          ", this build reads versions 1 to " +
                          std::to_string(static_cast<std::uint32_t>(kLatestVersion)));
    return static_cast<FileVersion>(version);
}

// What a file of `version` holds beyond the version before it; a model without it would be
// written in that earlier version, so such a file could not round-trip.
const char* added_in(FileVersion version) {
    return version == FileVersion::Categories ? "category orders" : "missing-value intervals";
}

// The model at the start of the reader's bytes, under its version's rules.
boosting::KAV read_model(Reader& reader) {
    boosting::KAV model;
    std::uint64_t n_stages = reader.u64();
    FileVersion version = FileVersion::Plain;
    // A first word equal to the magic marks a versioned header; otherwise that word is already the
    // stage count of a plain file.
    if (n_stages == magic_number()) {
        version = read_version(reader);
        n_stages = reader.u64();
    }
    Reader::reserve_bounded(model.stage_predictors, n_stages);
    for (std::uint64_t i = 0; i < n_stages; ++i)
        model.stage_predictors.push_back(read_stage(reader, version));
    // A plain model is returned as read, because the trailing-byte, version and check_model steps
    // below apply to versioned files only.
    if (version == FileVersion::Plain) return model;
    if (reader.remaining() != 0)
        throw DecodeError("trailing bytes: " + std::to_string(reader.remaining()) +
                          " after the model");
    // A versioned file must need exactly the version it names, so that writing the decoded model
    // again gives the same version; for example, a Categories file whose grids all have empty
    // category orders fails here.
    if (required_version(model) != version)
        throw DecodeError("a version " + std::to_string(static_cast<std::uint32_t>(version)) +
                          " model without " + added_in(version));
    check_model(model);
    return model;
}

}  // namespace

FileVersion required_version(const boosting::KAV& model) {
    // Category orders take precedence, so a model with both category orders and missing intervals
    // is written as Categories.
    if (any_grid_has(model, &GridTensor::category_orders)) return FileVersion::Categories;
    if (any_grid_has(model, &GridTensor::missing_intervals)) return FileVersion::MissingValues;
    return FileVersion::Plain;
}

std::size_t encoded_size(const boosting::KAV& model) {
    // The size is found by running write_model on a fresh Writer and reading its size.
    Writer counter;
    write_model(counter, model);
    return counter.size();
}

void Writer::grid(const GridTensor& g, FileVersion version) {
    nested_sequence(g.splits);
    nested_sequence(g.interval_counts);
    // Intervals are written field by field rather than as a nested sequence: each pair is prefixed
    // by its count 2, and each bound is optional.
    u64(g.intervals.size());
    for (const auto& feature : g.intervals) {
        u64(feature.size());
        for (const auto& [lo, hi] : feature) {
            u64(2);
            // Infinite bounds become absent optionals, and Reader::interval turns them back; for
            // example, (-inf, 3.5) is written as 2, none, 3.5.
            optional_f64(lo == -INF ? std::nullopt : std::optional<double>(lo));
            optional_f64(hi == INF ? std::nullopt : std::optional<double>(hi));
        }
    }
    f64(g.scaling);
    nested_sequence(g.backbone_values);
    nested_sequence(g.tilt_values);
    f64(g.lambda_plus);
    f64(g.lambda_minus);
    if (version >= FileVersion::MissingValues) flat_sequence(g.missing_intervals);
}

IntervalBounds Reader::interval() {
    const std::uint64_t count = u64();
    std::optional<double> bounds[2];
    // Every entry is read, so the reader ends past the interval whatever its count, and a count
    // below 2 is rejected only afterwards.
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

GridTensor Reader::grid(FileVersion version) {
    GridTensor g;
    g.splits = nested_sequence<double>();
    g.interval_counts = nested_sequence<std::uint64_t>();
    g.intervals = intervals();
    g.scaling = f64();
    g.backbone_values = nested_sequence<double>();
    g.tilt_values = nested_sequence<double>();
    g.lambda_plus = f64();
    g.lambda_minus = f64();
    if (version >= FileVersion::MissingValues) g.missing_intervals = flat_sequence<std::uint64_t>();
    return g;
}

std::vector<std::uint8_t> encode(const boosting::KAV& model) {
    return encode_with([&](Writer& w) { write_model(w, model); });
}

std::vector<std::uint8_t> encode_tree(const GridTensor& tree) {
    return encode_with([&](Writer& w) {
        // A tree is always written in the MissingValues layout with no magic or version header,
        // and its category orders follow unconditionally, so decode_tree needs no version.
        w.grid(tree, FileVersion::MissingValues);
        w.nested_sequence(tree.category_orders);
    });
}

GridTensor decode_tree(std::span<const std::uint8_t> bytes) {
    Reader reader(bytes);
    GridTensor tree = reader.grid(FileVersion::MissingValues);
    tree.category_orders = reader.nested_sequence<std::uint64_t>();
    // Unlike a plain model, a tree with leftover bytes is rejected.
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
