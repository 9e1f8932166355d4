#pragma once
// The actions of a grid tensor fit: cutting an interval in two (Split) and refitting the two
// intervals beside an existing cut (Resplit).
#include <cstdint>
#include <utility>
#include <variant>

namespace kav::grid_tensor {

// (a, b): the relative change of f+ (a) and of f- (b) of one side, applied as the factors
// 1 + a and 1 + b.
using UpdatePair = std::pair<double, double>;

struct Split {
    UpdatePair left;
    UpdatePair right;
    std::uint64_t col = 0;
    double gain = 0.0;
    std::uint64_t allowed_interval_index = 0;  // index into the feature's allowed Interval list
    std::uint64_t position = 0;                // cut position in the feature's sorted order

    bool operator==(const Split&) const = default;
};

struct Resplit {
    UpdatePair left;
    UpdatePair right;
    std::uint64_t col = 0;
    double gain = 0.0;
    std::uint64_t split_index = 0;  // the split between intervals j and j + 1 has index j
    std::uint64_t position = 0;     // the split's current position (a resplit never moves it)

    bool operator==(const Resplit&) const = default;
};

using FittingAction = std::variant<Split, Resplit>;

}  // namespace kav::grid_tensor
