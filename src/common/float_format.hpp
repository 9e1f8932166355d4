#pragma once
// Text forms of doubles used in log lines and reprs.
#include <optional>
#include <string>

namespace kav {

// Shortest decimal that reads back to the same double, never with an exponent:
// 1.0 -> "1", 0.1 -> "0.1", inf -> "inf", -inf -> "-inf", NaN -> "NaN".
std::string format_display(double value);

// Exactly `decimals` digits after the point (infinities and NaN as in format_display).
std::string format_fixed(double value, int decimals);

// Diagnostic form: shortest round-trip digits, integral values keep ".0", and values below
// 1e-4 or from 1e16 on in magnitude use an exponent ("1e-7", "1.5e20").
std::string format_debug(double value);

// "Some(<debug form>)" or "None".
std::string format_debug(const std::optional<double>& value);

}  // namespace kav
