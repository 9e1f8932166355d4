#pragma once
// A 64-bit fingerprint of numbers: what tells one copy of a fit's data from another when the
// copies live in different processes. It catches mix-ups (other data, other rows, another
// order), not deliberate forgeries.
#include <bit>
#include <cstdint>

#include "common/views.hpp"

namespace kav {

class Digest {
  public:
    Digest& add(std::uint64_t word) {
        // Each word is mixed before it joins, so that a change in any bit moves every bit.
        word *= 0x87c37b91114253d5ULL;
        word = std::rotl(word, 31) * 0x4cf5ad432745937fULL;
        state_ = (std::rotl(state_ ^ word, 27) * 5) + 0x52dce729ULL;
        return *this;
    }
    Digest& add(double value) { return add(std::bit_cast<std::uint64_t>(value)); }
    Digest& add(const VectorView& v) {
        add(static_cast<std::uint64_t>(v.size()));
        for (std::size_t i = 0; i < v.size(); ++i) add(v[i]);
        return *this;
    }
    // Its shape and values, row by row.
    Digest& add(const MatrixView& x) {
        add(static_cast<std::uint64_t>(x.rows())).add(static_cast<std::uint64_t>(x.cols()));
        for (std::size_t i = 0; i < x.rows(); ++i)
            for (std::size_t j = 0; j < x.cols(); ++j) add(x(i, j));
        return *this;
    }
    std::uint64_t value() const { return state_; }

  private:
    std::uint64_t state_ = 0x6b61762064696773ULL;
};

}  // namespace kav
