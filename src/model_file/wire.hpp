#pragma once
// The primitives of the binary encodings: little-endian integers, float64 by bit pattern,
// options, length-prefixed sequences and texts, and the layout of one grid tensor. The model
// file is built from them, and so are the messages of trees fitted in another process.
#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "grid_tensor/grid_tensor.hpp"
#include "model_file/codec.hpp"

namespace kav::model_file {

inline constexpr bool LITTLE_ENDIAN_HOST = std::endian::native == std::endian::little;

// Appends an encoding to a byte vector or, made without one, only counts its bytes (with
// overflow checks). Running the same layout code once counting and once writing sizes the
// buffer exactly: the size cannot disagree with the bytes (see encode_with).
class Writer {
  public:
    Writer() = default;  // counting
    explicit Writer(std::vector<std::uint8_t>& out) : out_(&out) {}

    // Bytes counted or written so far.
    std::size_t size() const { return out_ != nullptr ? out_->size() : counted_; }

    void u8(std::uint8_t v) { put(&v, 1); }
    void u32(std::uint32_t v) { little_endian<4>(v); }
    void u64(std::uint64_t v) { little_endian<8>(v); }
    void f64(double v) { u64(std::bit_cast<std::uint64_t>(v)); }
    void boolean(bool v) { u8(v ? 1 : 0); }

    void optional_f64(const std::optional<double>& v) {
        if (!v) return u8(0);
        u8(1);
        f64(*v);
    }

    template <class T>  // double or std::uint64_t
    void flat_sequence(const std::vector<T>& values) {
        u64(values.size());
        if constexpr (LITTLE_ENDIAN_HOST) {
            put(reinterpret_cast<const std::uint8_t*>(values.data()), values.size() * 8);
        } else {
            for (T v : values) u64(std::bit_cast<std::uint64_t>(v));
        }
    }

    template <class T>
    void nested_sequence(const std::vector<std::vector<T>>& values) {
        u64(values.size());
        for (const auto& inner : values) flat_sequence(inner);
    }

    void bytes(std::span<const std::uint8_t> data) {
        u64(data.size());
        put(data.data(), data.size());
    }
    void text(std::string_view s) {
        bytes({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()});
    }

    // A grid in the layout of a file of `version`: from version 2 on with its missing-value
    // intervals.
    void grid(const grid_tensor::GridTensor& g, FileVersion version);

  private:
    template <int N, class T>
    void little_endian(T v) {
        std::uint8_t b[N];
        for (int i = 0; i < N; ++i) b[i] = static_cast<std::uint8_t>(v >> (8 * i));
        put(b, N);
    }
    void put(const std::uint8_t* data, std::size_t n) {
        if (out_ != nullptr) {
            if (n == 0) return;
            const std::size_t at = out_->size();
            out_->resize(at + n);
            std::memcpy(out_->data() + at, data, n);
        } else if (__builtin_add_overflow(counted_, n, &counted_)) {
            throw EncodeError("the encoded model is larger than the addressable memory");
        }
    }

    std::vector<std::uint8_t>* out_ = nullptr;
    std::size_t counted_ = 0;
};

// The bytes `layout(writer)` writes, in a buffer allocated once at the size a counting run of
// the same layout gave.
template <class Layout>
std::vector<std::uint8_t> encode_with(const Layout& layout) {
    Writer counter;
    layout(counter);
    std::vector<std::uint8_t> out;
    out.reserve(counter.size());
    Writer writer(out);
    layout(writer);
    return out;
}

// Where a Reader's bytes come from when they are not all in memory from the start (a file,
// read only as far as the decoding gets).
class ByteSource {
  public:
    virtual ~ByteSource() = default;
    // All its bytes, read or not.
    virtual std::size_t size() const = 0;
    // Appends the following bytes to `buffer` (which holds every byte read so far) until it
    // holds `wanted` bytes, wanted <= size().
    virtual void read_up_to(std::vector<std::uint8_t>& buffer, std::size_t wanted) = 0;
};

// Reads from a span, or from a source as far as the fields read need; running out of bytes or
// meeting an invalid tag throws DecodeError. Every length is checked against the bytes left
// before anything is read or allocated for it, so a source is never read beyond what the
// lengths before justify (and a little read-ahead).
class Reader {
  public:
    explicit Reader(std::span<const std::uint8_t> bytes)
        : base_(bytes.data()), available_(bytes.size()), total_(bytes.size()) {}
    explicit Reader(ByteSource& source) : source_(&source), total_(source.size()) {}

    std::uint8_t u8() {
        need(1);
        return base_[pos_++];
    }
    std::uint32_t u32() {
        need(4);
        std::uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(base_[pos_++]) << (8 * i);
        return v;
    }
    std::uint64_t u64() {
        need(8);
        std::uint64_t v = 0;
        for (int i = 0; i < 8; ++i) v |= static_cast<std::uint64_t>(base_[pos_++]) << (8 * i);
        return v;
    }
    double f64() { return std::bit_cast<double>(u64()); }

    // A one-byte tag of 0 or 1 (options and booleans).
    bool option_tag() {
        const std::uint8_t tag = u8();
        if (tag > 1) throw DecodeError("tag for enum is not valid, found " + std::to_string(tag));
        return tag == 1;
    }
    bool boolean() { return option_tag(); }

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
        need(static_cast<std::size_t>(count) * 8);
        std::vector<T> values(static_cast<std::size_t>(count));
        if constexpr (LITTLE_ENDIAN_HOST) {
            if (count != 0) std::memcpy(values.data(), base_ + pos_, values.size() * 8);
            pos_ += values.size() * 8;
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

    // The bytes stay valid until the next read from a source (always, from a span).
    std::span<const std::uint8_t> bytes() {
        const std::uint64_t count = u64();
        if (count > remaining()) eof();
        need(static_cast<std::size_t>(count));
        const std::span<const std::uint8_t> out(base_ + pos_, static_cast<std::size_t>(count));
        pos_ += count;
        return out;
    }
    std::string text() {
        const auto data = bytes();
        return std::string(reinterpret_cast<const char*>(data.data()), data.size());
    }

    grid_tensor::GridTensor grid(FileVersion version);

    // Bytes not yet decoded (of a source: read or not).
    std::size_t remaining() const { return total_ - pos_; }

    // Reservation ahead of reading a sequence is capped at 1 MiB of elements, so a corrupt
    // count cannot make us allocate more than the data could ever fill.
    template <class T>
    static void reserve_bounded(std::vector<T>& values, std::uint64_t count) {
        constexpr std::uint64_t cap = 1048576 / sizeof(T);
        values.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(count, cap)));
    }

  private:
    // Read ahead of a source beyond what a field needs, to read it in chunks of this size.
    static constexpr std::size_t kReadAhead = std::size_t{1} << 16;

    std::vector<std::vector<grid_tensor::IntervalBounds>> intervals();
    grid_tensor::IntervalBounds interval();
    void need(std::size_t n) {
        if (remaining() < n) eof();
        if (available_ - pos_ < n) fetch(n);
    }
    // Only a source has bytes that are not available yet.
    void fetch(std::size_t n) {
        source_->read_up_to(buffer_, pos_ + std::max(n, std::min(kReadAhead, remaining())));
        base_ = buffer_.data();
        available_ = buffer_.size();
    }
    [[noreturn]] static void eof() { throw DecodeError("io error: unexpected end of file"); }

    ByteSource* source_ = nullptr;
    std::vector<std::uint8_t> buffer_;  // every byte read from the source
    const std::uint8_t* base_ = nullptr;
    std::size_t pos_ = 0;
    std::size_t available_ = 0;  // bytes at base_
    std::size_t total_ = 0;
};

}  // namespace kav::model_file
