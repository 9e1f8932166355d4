/*
 * Produces random numbers with a ChaCha block function keyed from a 64-bit seed. The constructor
 * expands the seed into eight key words. next_u32 returns the 16 words of one block in turn and
 * calls refill for a new block once they are used up. Every other method draws from that single
 * stream, so a change in how many words any method uses shifts all later draws.
 */
#include "common/rng.hpp"

#include <algorithm>
#include <bit>
#include <numeric>
#include <string>
#include <unordered_set>

#include "common/errors.hpp"
#include "common/index_bitmap.hpp"

namespace kav {
namespace {

// Twelve rounds, run below as six double rounds: a column pass, then a diagonal pass.
constexpr int kChaChaRounds = 12;

// The cipher's own layout: one line per step of the quarter round, four words per row of the
// input block.
// clang-format off
inline void quarter_round(std::uint32_t& a, std::uint32_t& b, std::uint32_t& c, std::uint32_t& d) {
    a += b; d ^= a; d = std::rotl(d, 16);
    c += d; b ^= c; b = std::rotl(b, 12);
    a += b; d ^= a; d = std::rotl(d, 8);
    c += d; b ^= c; b = std::rotl(b, 7);
}
// clang-format on

}  // namespace

// Steps a 64-bit linear congruential state eight times. Each step yields one 32-bit word through a
// xorshift and a rotation by the state's top five bits, and the word is stored as four
// little-endian key bytes.
std::array<std::uint8_t, 32> Rng::expand_key(std::uint64_t seed) {
    constexpr std::uint64_t kMul = 6364136223846793005ULL;
    constexpr std::uint64_t kInc = 11634580027462260723ULL;
    std::array<std::uint8_t, 32> key{};
    std::uint64_t state = seed;
    for (std::size_t word = 0; word < 8; ++word) {
        state = state * kMul + kInc;
        const auto xorshifted = static_cast<std::uint32_t>(((state >> 18) ^ state) >> 27);
        const auto rot = static_cast<int>(state >> 59);
        const std::uint32_t out = std::rotr(xorshifted, rot);
        for (std::size_t byte = 0; byte < 4; ++byte)
            key[word * 4 + byte] = static_cast<std::uint8_t>(out >> (8 * byte));
    }
    return key;
}

// Reassembles the bytes little-endian, so key_[i] equals the i-th 32-bit output of the expansion.
Rng::Rng(std::uint64_t seed) {
    const auto bytes = expand_key(seed);
    for (std::size_t i = 0; i < 8; ++i) {
        key_[i] = static_cast<std::uint32_t>(bytes[4 * i]) |
                  static_cast<std::uint32_t>(bytes[4 * i + 1]) << 8 |
                  static_cast<std::uint32_t>(bytes[4 * i + 2]) << 16 |
                  static_cast<std::uint32_t>(bytes[4 * i + 3]) << 24;
    }
}

void Rng::refill() {
    // clang-format off
    const std::array<std::uint32_t, 16> input = {
        0x61707865, 0x3320646e, 0x79622d32, 0x6b206574,  // "expand 32-byte k"
        key_[0], key_[1], key_[2], key_[3], key_[4], key_[5], key_[6], key_[7],
        static_cast<std::uint32_t>(counter_), static_cast<std::uint32_t>(counter_ >> 32),
        0, 0};  // 64-bit nonce, zero
    // clang-format on
    auto x = input;
    for (int round = 0; round < kChaChaRounds; round += 2) {
        quarter_round(x[0], x[4], x[8], x[12]);
        quarter_round(x[1], x[5], x[9], x[13]);
        quarter_round(x[2], x[6], x[10], x[14]);
        quarter_round(x[3], x[7], x[11], x[15]);
        quarter_round(x[0], x[5], x[10], x[15]);
        quarter_round(x[1], x[6], x[11], x[12]);
        quarter_round(x[2], x[7], x[8], x[13]);
        quarter_round(x[3], x[4], x[9], x[14]);
    }
    // The input is added back to the mixed words after the rounds. The counter then advances by
    // one block, and index_ resets so that reading starts again at word 0.
    for (std::size_t i = 0; i < 16; ++i) block_[i] = x[i] + input[i];
    ++counter_;
    index_ = 0;
}

std::uint32_t Rng::next_u32() {
    // index_ starts at 16, so the first call triggers the first refill, with counter 0.
    if (index_ >= 16) refill();
    return block_[index_++];
}

std::uint64_t Rng::next_u64() {
    const std::uint64_t low = next_u32();
    const std::uint64_t high = next_u32();
    return high << 32 | low;
}

std::uint64_t Rng::gen_range(std::uint64_t k) {
    if (k == 0) internal_error("cannot sample empty range");
    // Shifts k up until its top bit is set, then subtracts one. A draw is kept when the low half
    // of next_u64() * k is at most this zone, and its high half is the index. For k = 3 the zone
    // is 3 * 2^62 - 1, so a quarter of the draws are rejected.
    const std::uint64_t zone = (k << std::countl_zero(k)) - 1;
    while (true) {
        const unsigned __int128 product = static_cast<unsigned __int128>(next_u64()) * k;
        if (static_cast<std::uint64_t>(product) <= zone)
            return static_cast<std::uint64_t>(product >> 64);
    }
}

void Rng::sample_without_replacement(std::uint64_t length, std::uint64_t amount,
                                     std::vector<std::uint64_t>& out) {
    if (amount > length) {
        internal_error("`amount` of samples must be less than or equal to `length` (amount " +
                       std::to_string(amount) + ", length " + std::to_string(length) + ")");
    }
    out.clear();
    // Dense case. For length 10 and amount 5, out is first filled with 0..9, then five swaps fix
    // the first five positions.
    if (amount * 2 >= length) {
        // Dense request: partial Fisher-Yates over the whole range (length <= 2 * amount).
        out.resize(length);
        std::iota(out.begin(), out.end(), std::uint64_t{0});
        for (std::uint64_t i = 0; i < amount; ++i) {
            // Swaps position i with a uniform pick from [i, length).
            std::swap(out[i], out[i + gen_range(length - i)]);
        }
        out.resize(amount);
        return;
    }
    // Sparse request: rejection of repeats; fewer than two draws per index on average.
    out.reserve(amount);
    if (amount <= 32) {  // small requests (the usual split_try) need no hash set
        while (out.size() < amount) {
            const std::uint64_t candidate = gen_range(length);
            if (std::find(out.begin(), out.end(), candidate) == out.end()) out.push_back(candidate);
        }
        return;
    }
    std::unordered_set<std::uint64_t> seen;
    seen.reserve(amount);
    while (out.size() < amount) {
        const std::uint64_t candidate = gen_range(length);
        if (seen.insert(candidate).second) out.push_back(candidate);
    }
}

void Rng::sorted_sample_without_replacement(std::uint64_t length, std::uint64_t amount,
                                            std::vector<std::uint64_t>& out) {
    // Takes the unsorted method and then sorts, in every case where that method uses no hash set.
    if (amount <= 32 || amount * 2 >= length) {
        sample_without_replacement(length, amount, out);
        std::sort(out.begin(), out.end());
        return;
    }
    // The sparse request's draws and rejections, with the indices drawn marked in a bitmap
    // rather than a hash set: reading it in order gives them sorted.
    IndexBitmap drawn(length);
    // Draws and rejects repeats exactly as the hash-set path does, so gen_range runs the same
    // number of times and the set drawn is the same.
    for (std::uint64_t count = 0; count < amount;)
        if (drawn.insert(gen_range(length))) ++count;
    out.clear();
    out.reserve(amount);
    drawn.append_ascending(out);
}

}  // namespace kav
