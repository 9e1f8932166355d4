/*
 * Builds and reads the two byte messages passed between this process and a tree fitted in another
 * one: the settings a tree fit starts from, and the report it returns (the fitted tree with the
 * console lines and telemetry it recorded). Each encode and decode pair writes and reads the same
 * fields in the same order through the Writer and Reader of wire.hpp, so a field added on one side
 * must be added at the same place on the other. Enumerations and variant tags travel as one byte
 * checked against the largest known value, and each decode refuses bytes left after its last
 * field.
 */
#include "model_file/tree_wire.hpp"

#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "common/errors.hpp"
#include "model_file/codec.hpp"
#include "model_file/wire.hpp"

namespace kav::model_file {
namespace {

using grid_tensor::BestSplit;
using grid_tensor::GridTensorParams;
using grid_tensor::RandomSplit;
using grid_tensor::RefinementKind;
using grid_tensor::TopKSplits;
using telemetry::Bytes;

// ---- small values ----

void write_optional_u64(Writer& w, const std::optional<std::uint64_t>& v) {
    // A presence flag, then the value only when present; read_optional_u64 reads the flag back
    // with option_tag.
    w.boolean(v.has_value());
    if (v) w.u64(*v);
}

std::optional<std::uint64_t> read_optional_u64(Reader& r) {
    if (!r.option_tag()) return std::nullopt;
    return r.u64();
}

void write_optional_bytes(Writer& w, const std::optional<Bytes>& v) {
    w.boolean(v.has_value());
    if (v) w.bytes(*v);
}

// Copies what r.bytes() yields into a new Bytes value.
Bytes read_bytes(Reader& r) {
    const auto data = r.bytes();
    return Bytes(data.begin(), data.end());
}

std::optional<Bytes> read_optional_bytes(Reader& r) {
    if (!r.option_tag()) return std::nullopt;
    return read_bytes(r);
}

// An enumeration stored as one byte: values up to `last` are valid.
std::uint8_t read_enum(Reader& r, std::uint8_t last, const char* what) {
    // read_enum(r, 2, "split strategy") accepts 0, 1 and 2; a byte of 3 throws "invalid split
    // strategy: 3".
    const std::uint8_t value = r.u8();
    if (value > last)
        throw DecodeError("invalid " + std::string(what) + ": " + std::to_string(value));
    return value;
}

// Called after the last field of a message: 4 extra bytes after the settings give "trailing bytes:
// 4 after the tree settings".
void check_consumed(const Reader& r, const char* what) {
    if (r.remaining() != 0)
        throw DecodeError("trailing bytes: " + std::to_string(r.remaining()) + " after the " +
                          what);
}

// ---- tree settings ----

void write_params(Writer& w, const GridTensorParams& p) {
    // Layout: n_iter, the strategy tag, the strategy's own fields, the three fields every strategy
    // has, the refinement kind and its five floats, then max_bins as an optional u32.
    w.u64(p.n_iter);
    // read_params maps tags 0, 1 and 2 to RandomSplit, BestSplit and TopKSplits, so the variant's
    // alternatives must keep that order for the index to agree.
    w.u8(static_cast<std::uint8_t>(p.split_strategy_params.index()));
    std::visit(
        [&w](const auto& split) {
            using T = std::decay_t<decltype(split)>;
            if constexpr (std::is_same_v<T, RandomSplit>) {
                w.u64(split.split_try);
                w.f64(split.colsample_bytree);
            } else if constexpr (std::is_same_v<T, TopKSplits>) {
                w.u64(split.top_k);
                w.boolean(split.must_fill_all_k);
            }
            // Written for every alternative after its own fields, in the order read_split_tail
            // reads them.
            w.u64(split.min_interval_samples);
            w.f64(split.min_split_loss);
            w.f64(split.complexity_penalty);
        },
        p.split_strategy_params);
    const auto& r = p.refinement_strategy_params;
    w.u8(static_cast<std::uint8_t>(r.kind));
    // The same five fields in the same order as read_params reads them one by one.
    for (double v : {r.alpha, r.tilt_tau, r.tilt_rho, r.prior_sample_size, r.update_clamp})
        w.f64(v);
    w.boolean(p.max_bins.has_value());
    // Sent as 32 bits; read_params narrows it back to 16 bits after a range check.
    if (p.max_bins) w.u32(*p.max_bins);
}

template <class Split>
Split read_split_tail(Reader& r, Split split) {
    split.min_interval_samples = r.u64();
    split.min_split_loss = r.f64();
    split.complexity_penalty = r.f64();
    return split;
}

GridTensorParams read_params(Reader& r) {
    GridTensorParams p;
    p.n_iter = r.u64();
    // read_enum has refused anything above 2, so the default case means tag 2.
    switch (read_enum(r, 2, "split strategy")) {
        case 0: {
            RandomSplit split;
            split.split_try = r.u64();
            split.colsample_bytree = r.f64();
            p.split_strategy_params = read_split_tail(r, split);
            break;
        }
        case 1:
            // BestSplit has no fields of its own, only the common tail.
            p.split_strategy_params = read_split_tail(r, BestSplit{});
            break;
        default: {
            TopKSplits split;
            split.top_k = r.u64();
            split.must_fill_all_k = r.boolean();
            p.split_strategy_params = read_split_tail(r, split);
        }
    }
    auto& refinement = p.refinement_strategy_params;
    // Only 0 and 1 are accepted, so the cast yields one of two kinds.
    refinement.kind = static_cast<RefinementKind>(read_enum(r, 1, "refinement strategy"));
    refinement.alpha = r.f64();
    refinement.tilt_tau = r.f64();
    refinement.tilt_rho = r.f64();
    refinement.prior_sample_size = r.f64();
    refinement.update_clamp = r.f64();
    if (r.option_tag()) {
        const std::uint32_t bins = r.u32();
        // Refused rather than truncated: 65536 would otherwise become 0.
        if (bins > 0xFFFF) throw DecodeError("invalid max_bins: " + std::to_string(bins));
        p.max_bins = static_cast<std::uint16_t>(bins);
    }
    return p;
}

// ---- recorded console lines and telemetry messages ----

void write_line(Writer& w, const console::Record& line) {
    // Level byte, then target and message as text, as read_line reads them.
    w.u8(static_cast<std::uint8_t>(line.level));
    w.text(line.target);
    w.text(line.message);
}

console::Record read_line(Reader& r) {
    const std::uint8_t level = r.u8();
    // The byte must lie between the values of Error and Trace inclusive before it is cast to a
    // Level.
    if (level < static_cast<std::uint8_t>(console::Level::Error) ||
        level > static_cast<std::uint8_t>(console::Level::Trace))
        throw DecodeError("invalid log level: " + std::to_string(level));
    console::Record line;
    line.level = static_cast<console::Level>(level);
    line.target = r.text();
    line.message = r.text();
    return line;
}

void write_summary(Writer& w, const telemetry::FComponentSummary& s) {
    // Nine floats in fixed order, then the sample count; read_summary fills the same fields
    // through pointers in the same order.
    for (double v :
         {s.min_val, s.max_val, s.mean_val, s.std_val, s.p25, s.p50, s.p75, s.p95, s.p99})
        w.f64(v);
    w.u64(s.n_samples);
}

telemetry::FComponentSummary read_summary(Reader& r) {
    telemetry::FComponentSummary s;
    for (double* v :
         {&s.min_val, &s.max_val, &s.mean_val, &s.std_val, &s.p25, &s.p50, &s.p75, &s.p95, &s.p99})
        *v = r.f64();
    s.n_samples = r.u64();
    return s;
}

// The message kinds a tree fit sends, by their tag on the wire.
enum class TreeMessage : std::uint8_t { Split = 0, Component = 1, Error = 2, FStats = 3 };

// Every kind starts with its tag, epoch and tree_id; read_message reads that header once before
// choosing the rest by the tag.
void write_message(Writer& w, const telemetry::LoggingMessage& message) {
    std::visit(
        [&w](const auto& m) {
            using T = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<T, telemetry::SplitEventMessage>) {
                const telemetry::SplitEvent& e = m.event;
                w.u8(static_cast<std::uint8_t>(TreeMessage::Split));
                w.u64(m.epoch);
                w.u64(m.tree_id);
                // Three optional floats, two optional counts, three optional floats, four counts
                // and the action byte: read_message reads them field by field in this order.
                for (const auto& v : {e.split_value, e.update_a, e.update_b}) w.optional_f64(v);
                write_optional_u64(w, e.left_count);
                write_optional_u64(w, e.right_count);
                for (const auto& v : {e.gain, e.err_before, e.err_after}) w.optional_f64(v);
                for (std::uint64_t v : {e.iter_no, e.col, e.left_interval_idx, e.n_cells_after})
                    w.u64(v);
                // Read back accepting only 0 and 1.
                w.u8(static_cast<std::uint8_t>(e.action));
            } else if constexpr (std::is_same_v<T, telemetry::ComponentState>) {
                const telemetry::ComponentStateSnapshot& s = m.snapshot;
                w.u8(static_cast<std::uint8_t>(TreeMessage::Component));
                w.u64(m.epoch);
                w.u64(m.tree_id);
                w.optional_f64(s.lambda_plus);
                w.optional_f64(s.lambda_minus);
                // data is always present; backbone_data and tilt_data carry a presence flag.
                w.bytes(s.data);
                write_optional_bytes(w, s.backbone_data);
                write_optional_bytes(w, s.tilt_data);
                for (std::uint64_t v : {s.iter_no, s.col, s.intervals_count}) w.u64(v);
            } else if constexpr (std::is_same_v<T, telemetry::GridErrorFitted>) {
                w.u8(static_cast<std::uint8_t>(TreeMessage::Error));
                w.u64(m.epoch);
                w.u64(m.tree_id);
                w.f64(m.err);
                w.boolean(m.is_test);
            } else if constexpr (std::is_same_v<T, telemetry::FComponentStats>) {
                w.u8(static_cast<std::uint8_t>(TreeMessage::FStats));
                w.u64(m.epoch);
                w.u64(m.tree_id);
                w.u64(m.iter_no);
                write_summary(w, m.plus);
                write_summary(w, m.minus);
            } else {
                // Only the four tree-level kinds have a tag; any other alternative of
                // LoggingMessage stops here.
                internal_error("a tree fit sent a telemetry message of a stage or of the fit");
            }
        },
        message);
}

telemetry::LoggingMessage read_message(Reader& r) {
    // Tags above 3 are refused here, so each accepted tag reaches one of the four cases.
    const auto kind = static_cast<TreeMessage>(read_enum(r, 3, "telemetry message kind"));
    const std::uint64_t epoch = r.u64();
    const std::uint64_t tree_id = r.u64();
    switch (kind) {
        case TreeMessage::Split: {
            // The event starts default-initialized and is filled field by field below.
            telemetry::SplitEventMessage m{{}, epoch, tree_id};
            telemetry::SplitEvent& e = m.event;
            e.split_value = r.optional_f64();
            e.update_a = r.optional_f64();
            e.update_b = r.optional_f64();
            e.left_count = read_optional_u64(r);
            e.right_count = read_optional_u64(r);
            e.gain = r.optional_f64();
            e.err_before = r.optional_f64();
            e.err_after = r.optional_f64();
            e.iter_no = r.u64();
            e.col = r.u64();
            e.left_interval_idx = r.u64();
            e.n_cells_after = r.u64();
            e.action = static_cast<telemetry::SplitAction>(read_enum(r, 1, "split action"));
            return m;
        }
        case TreeMessage::Component: {
            telemetry::ComponentState m{{}, epoch, tree_id};
            telemetry::ComponentStateSnapshot& s = m.snapshot;
            s.lambda_plus = r.optional_f64();
            s.lambda_minus = r.optional_f64();
            s.data = read_bytes(r);
            s.backbone_data = read_optional_bytes(r);
            s.tilt_data = read_optional_bytes(r);
            s.iter_no = r.u64();
            s.col = r.u64();
            s.intervals_count = r.u64();
            return m;
        }
        case TreeMessage::Error: {
            // err precedes the test flag on the wire.
            const double err = r.f64();
            return telemetry::GridErrorFitted{epoch, tree_id, err, r.boolean()};
        }
        case TreeMessage::FStats: {
            telemetry::FComponentStats m;
            m.epoch = epoch;
            m.tree_id = tree_id;
            m.iter_no = r.u64();
            m.plus = read_summary(r);
            m.minus = read_summary(r);
            return m;
        }
    }
    // No tag that read_enum lets through reaches this line; it gives the function an exit after
    // the switch.
    internal_error("unreachable telemetry message kind");
}

}  // namespace

// Field order here is the contract with decode_tree_settings; both must change together.
std::vector<std::uint8_t> encode_tree_settings(const TreeSettings& settings) {
    std::vector<std::uint8_t> out;
    Writer w(out);
    w.u64(settings.epoch);
    write_params(w, settings.params);
    w.u8(static_cast<std::uint8_t>(settings.console_level));
    w.boolean(settings.telemetry);
    w.u64(settings.binning_seed);
    w.u64(settings.sample_weight_digest);
    w.u64(settings.data_digest);
    w.u64(settings.tree_rows);
    w.boolean(settings.epoch_weights);
    return out;
}

TreeSettings decode_tree_settings(std::span<const std::uint8_t> bytes) {
    Reader r(bytes);
    TreeSettings settings;
    settings.epoch = r.u64();
    settings.params = read_params(r);
    // Any byte up to the value of LevelFilter::Trace is accepted.
    settings.console_level = static_cast<console::LevelFilter>(
        read_enum(r, static_cast<std::uint8_t>(console::LevelFilter::Trace), "console level"));
    settings.telemetry = r.boolean();
    settings.binning_seed = r.u64();
    settings.sample_weight_digest = r.u64();
    settings.data_digest = r.u64();
    settings.tree_rows = r.u64();
    settings.epoch_weights = r.boolean();
    // The settings must fill the message exactly.
    check_consumed(r, "tree settings");
    return settings;
}

// The tree travels as one nested byte field, so decode_tree receives exactly its own bytes, as it
// requires; the recorded lines and messages each follow their count.
std::vector<std::uint8_t> encode_tree_report(const TreeReport& report) {
    std::vector<std::uint8_t> out;
    Writer w(out);
    for (std::uint64_t v :
         {report.tree_index, report.seed, report.data_digest, report.residual_digest})
        w.u64(v);
    w.bytes(encode_tree(report.tree));
    w.u64(report.recorded.lines.size());
    for (const auto& line : report.recorded.lines) write_line(w, line);
    w.u64(report.recorded.messages.size());
    for (const auto& message : report.recorded.messages) write_message(w, message);
    return out;
}

TreeReport decode_tree_report(std::span<const std::uint8_t> bytes) {
    Reader r(bytes);
    TreeReport report;
    report.tree_index = r.u64();
    report.seed = r.u64();
    report.data_digest = r.u64();
    report.residual_digest = r.u64();
    // decode_tree refuses leftover bytes, and r.bytes() hands it only the nested field, so the
    // rest of the report stays with r.
    report.tree = decode_tree(r.bytes());
    const std::uint64_t n_lines = r.u64();
    Reader::reserve_bounded(report.recorded.lines, n_lines);
    // The count comes from the message; each line is then read in turn.
    for (std::uint64_t i = 0; i < n_lines; ++i) report.recorded.lines.push_back(read_line(r));
    const std::uint64_t n_messages = r.u64();
    Reader::reserve_bounded(report.recorded.messages, n_messages);
    for (std::uint64_t i = 0; i < n_messages; ++i)
        report.recorded.messages.push_back(read_message(r));
    // A report must end with its last telemetry message.
    check_consumed(r, "tree report");
    return report;
}

}  // namespace kav::model_file
