#pragma once
// A set of indices of [0, n) kept as one bit each: marking is a word's bit, and reading the
// words in order lists the set ascending with no sort.
#include <bit>
#include <cstdint>
#include <vector>

namespace kav {

class IndexBitmap {
  public:
    explicit IndexBitmap(std::uint64_t n) : words_((n + 63) / 64, 0) {}

    bool contains(std::uint64_t index) const { return (words_[index / 64] >> (index % 64)) & 1; }

    // Adds index to the set; false when it was in it already.
    bool insert(std::uint64_t index) {
        std::uint64_t& word = words_[index / 64];
        const std::uint64_t bit = std::uint64_t{1} << (index % 64);
        if ((word & bit) != 0) return false;
        word |= bit;
        return true;
    }

    // Appends the set's indices to out, ascending.
    template <class Index>
    void append_ascending(std::vector<Index>& out) const {
        for (std::size_t w = 0; w < words_.size(); ++w)
            for (std::uint64_t bits = words_[w]; bits != 0; bits &= bits - 1)
                out.push_back(static_cast<Index>(64 * w + std::countr_zero(bits)));
    }

  private:
    std::vector<std::uint64_t> words_;
};

}  // namespace kav
