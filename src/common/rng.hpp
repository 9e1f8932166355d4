#pragma once
// The system's one random generator: ChaCha with 12 rounds, a 64-bit block counter and a
// 64-bit nonce, keyed from a 64-bit seed by eight steps of a PCG32 generator.
#include <array>
#include <cstdint>
#include <vector>

namespace kav {

class Rng {
  public:
    explicit Rng(std::uint64_t seed);

    // The 32-byte key expanded from a seed (exposed for known-answer tests).
    static std::array<std::uint8_t, 32> expand_key(std::uint64_t seed);

    std::uint32_t next_u32();
    // Two consecutive 32-bit outputs, the first one as the low half.
    std::uint64_t next_u64();
    // Uniform index in [0, k) by the widening-multiply method; k must be positive.
    std::uint64_t gen_range(std::uint64_t k);
    // `amount` distinct uniform indices of [0, length), in the order drawn, written to `out`.
    void sample_without_replacement(std::uint64_t length, std::uint64_t amount,
                                    std::vector<std::uint64_t>& out);
    // The indices sample_without_replacement draws (the same generator steps), ascending.
    // Takes length / 8 bytes for a while when few of many are drawn.
    void sorted_sample_without_replacement(std::uint64_t length, std::uint64_t amount,
                                           std::vector<std::uint64_t>& out);

  private:
    void refill();

    std::array<std::uint32_t, 8> key_;
    std::uint64_t counter_ = 0;
    std::array<std::uint32_t, 16> block_;
    unsigned index_ = 16;  // next unread word of block_
};

}  // namespace kav
