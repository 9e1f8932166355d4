#include "model_file/codec.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "common/errors.hpp"

namespace kav::model_file {
namespace {

using grid_tensor::GridTensor;
using grid_tensor::IntervalBounds;
using stage_predictor::Aggregation;
using stage_predictor::StagePredictor;

constexpr double INF = std::numeric_limits<double>::infinity();
constexpr bool LITTLE_ENDIAN_HOST = std::endian::native == std::endian::little;

// ---- writing ----

// The file layout, described once. An Encoder either counts the bytes of a model (counting
// mode) or writes them into a buffer of the counted size (writing mode); both modes run the
// same code, so the size and the bytes cannot disagree.
class Encoder {
public:
    // Counting mode.
    Encoder() = default;
    // Writing mode, into `size` bytes at `out`.
    Encoder(std::uint8_t* out, std::size_t size) : writing_(true), p_(out), end_(out + size) {}

    // Bytes counted or written so far.
    std::size_t size() const { return size_; }

    void model(const forest::KAV& model) {
        u64(model.stage_predictors.size());
        for (const auto& s : model.stage_predictors) stage(s);
    }

private:
    void stage(const StagePredictor& s) {
        u64(s.grid_tensors.size());
        for (const auto& g : s.grid_tensors) grid(g);
        grid(s.primary_grid_tensor);
        if (s.candidate_indices) {
            u8(1);
            flat_sequence(*s.candidate_indices);
        } else {
            u8(0);
        }
        u32(static_cast<std::uint32_t>(s.aggregation_method));
        optional_f64(s.scaling_plus);
        optional_f64(s.scaling_minus);
        optional_f64(s.energy);
    }

    void grid(const GridTensor& g) {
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
    }

    template <class T>
    void nested_sequence(const std::vector<std::vector<T>>& values) {
        u64(values.size());
        for (const auto& inner : values) flat_sequence(inner);
    }

    template <class T>  // double or std::uint64_t
    void flat_sequence(const std::vector<T>& values) {
        u64(values.size());
        if constexpr (LITTLE_ENDIAN_HOST) {
            std::size_t bytes;
            if (__builtin_mul_overflow(values.size(), std::size_t{8}, &bytes)) too_large();
            if (take(bytes) && bytes != 0) {
                std::memcpy(p_, values.data(), bytes);
                p_ += bytes;
            }
        } else {
            for (T v : values) u64(std::bit_cast<std::uint64_t>(v));
        }
    }

    void optional_f64(const std::optional<double>& v) {
        if (!v) return u8(0);
        u8(1);
        f64(*v);
    }

    void f64(double v) { u64(std::bit_cast<std::uint64_t>(v)); }
    void u64(std::uint64_t v) { little_endian(v, 8); }
    void u32(std::uint32_t v) { little_endian(v, 4); }
    void u8(std::uint8_t v) { little_endian(v, 1); }

    void little_endian(std::uint64_t v, int bytes) {
        if (!take(static_cast<std::size_t>(bytes))) return;
        for (int i = 0; i < bytes; ++i) *p_++ = static_cast<std::uint8_t>(v >> (8 * i));
    }

    // Counts n more bytes; true in writing mode, where they are then written at p_. The room
    // check keeps a buffer of the wrong size from ever being written past.
    bool take(std::size_t n) {
        if (__builtin_add_overflow(size_, n, &size_)) too_large();
        if (!writing_) return false;
        if (static_cast<std::size_t>(end_ - p_) < n) {
            internal_error("model encoding ran past the size it computed");
        }
        return true;
    }

    [[noreturn]] static void too_large() {
        throw EncodeError("the encoded model is larger than the addressable memory");
    }

    bool writing_ = false;
    std::uint8_t* p_ = nullptr;
    std::uint8_t* end_ = nullptr;
    std::size_t size_ = 0;
};

// ---- reading ----

// Reservation ahead of reading a sequence is capped at 1 MiB of elements, so a corrupt count
// cannot make us allocate more than the data could ever fill.
constexpr std::size_t RESERVE_LIMIT_BYTES = 1048576;

template <class T>
void reserve_bounded(std::vector<T>& values, std::uint64_t count) {
    constexpr std::uint64_t cap = RESERVE_LIMIT_BYTES / sizeof(T);
    values.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(count, cap)));
}

class Reader {
public:
    explicit Reader(std::span<const std::uint8_t> bytes)
        : p_(bytes.data()), end_(bytes.data() + bytes.size()) {}

    std::uint8_t u8() {
        need(1);
        return *p_++;
    }
    std::uint32_t u32() {
        need(4);
        std::uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(*p_++) << (8 * i);
        return v;
    }
    std::uint64_t u64() {
        need(8);
        std::uint64_t v = 0;
        for (int i = 0; i < 8; ++i) v |= static_cast<std::uint64_t>(*p_++) << (8 * i);
        return v;
    }
    double f64() { return std::bit_cast<double>(u64()); }

    bool option_tag() {
        const std::uint8_t tag = u8();
        if (tag > 1) throw DecodeError("tag for enum is not valid, found " + std::to_string(tag));
        return tag == 1;
    }

    std::optional<double> optional_f64() {
        if (!option_tag()) return std::nullopt;
        return f64();
    }

    template <class T>  // double or std::uint64_t
    std::vector<T> flat_sequence() {
        const std::uint64_t count = u64();
        // Every element takes 8 bytes, so a count the remaining data cannot hold fails here,
        // before anything is allocated for it.
        if (count > remaining() / 8) eof();
        std::vector<T> values(static_cast<std::size_t>(count));
        if constexpr (LITTLE_ENDIAN_HOST) {
            if (count != 0) std::memcpy(values.data(), p_, values.size() * 8);
            p_ += values.size() * 8;
        } else {
            for (auto& v : values) v = std::bit_cast<T>(u64());
        }
        return values;
    }

    template <class T>
    std::vector<std::vector<T>> nested_sequence() {
        const std::uint64_t count = u64();
        std::vector<std::vector<T>> values;
        reserve_bounded(values, count);
        for (std::uint64_t i = 0; i < count; ++i) values.push_back(flat_sequence<T>());
        return values;
    }

    IntervalBounds interval() {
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

    std::vector<std::vector<IntervalBounds>> intervals() {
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

    GridTensor grid() {
        GridTensor g;
        g.splits = nested_sequence<double>();
        g.interval_counts = nested_sequence<std::uint64_t>();
        g.intervals = intervals();
        g.scaling = f64();
        g.backbone_values = nested_sequence<double>();
        g.tilt_values = nested_sequence<double>();
        g.lambda_plus = f64();
        g.lambda_minus = f64();
        return g;
    }

    Aggregation aggregation() {
        const std::uint32_t index = u32();
        if (index >= stage_predictor::AGGREGATION_VARIANTS) {
            throw DecodeError("invalid value: integer `" + std::to_string(index) +
                              "`, expected variant index 0 <= i < " +
                              std::to_string(stage_predictor::AGGREGATION_VARIANTS));
        }
        return static_cast<Aggregation>(index);
    }

    StagePredictor stage() {
        StagePredictor s;
        const std::uint64_t n_grids = u64();
        reserve_bounded(s.grid_tensors, n_grids);
        for (std::uint64_t i = 0; i < n_grids; ++i) s.grid_tensors.push_back(grid());
        s.primary_grid_tensor = grid();
        if (option_tag()) s.candidate_indices = flat_sequence<std::uint64_t>();
        s.aggregation_method = aggregation();
        s.scaling_plus = optional_f64();
        s.scaling_minus = optional_f64();
        s.energy = optional_f64();
        return s;
    }

private:
    std::size_t remaining() const { return static_cast<std::size_t>(end_ - p_); }
    void need(std::size_t n) {
        if (remaining() < n) eof();
    }
    [[noreturn]] static void eof() { throw DecodeError("io error: unexpected end of file"); }

    const std::uint8_t* p_;
    const std::uint8_t* end_;
};

}  // namespace

std::size_t encoded_size(const forest::KAV& model) {
    Encoder counter;
    counter.model(model);
    return counter.size();
}

std::vector<std::uint8_t> encode(const forest::KAV& model) {
    std::vector<std::uint8_t> out(encoded_size(model));
    Encoder writer(out.data(), out.size());
    writer.model(model);
    if (writer.size() != out.size()) {
        internal_error("model encoding wrote a different number of bytes than it sized");
    }
    return out;
}

forest::KAV decode(std::span<const std::uint8_t> bytes) {
    Reader reader(bytes);
    forest::KAV model;
    const std::uint64_t n_stages = reader.u64();
    reserve_bounded(model.stage_predictors, n_stages);
    for (std::uint64_t i = 0; i < n_stages; ++i) model.stage_predictors.push_back(reader.stage());
    return model;
}

}  // namespace kav::model_file
