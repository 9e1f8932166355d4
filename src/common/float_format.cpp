/*
 * Turns doubles into text for logs and reprs. Each public form first gives NaN and the infinities
 * their fixed spellings, then writes finite values with std::to_chars into a stack buffer.
 * format_display and format_fixed use fixed notation, shortest or at a set precision. format_debug
 * chooses fixed or scientific by magnitude and then rewrites the exponent.
 */
#include "common/float_format.hpp"

#include <array>
#include <charconv>
#include <cmath>

namespace kav {
namespace {

// Returns the text for NaN or an infinity, or nullopt for a finite value so that the caller goes
// on to to_chars.
std::optional<std::string> non_finite_text(double value) {
    if (std::isnan(value)) return std::string("NaN");
    if (std::isinf(value)) return std::string(value > 0 ? "inf" : "-inf");
    return std::nullopt;
}

std::string to_chars_text(double value, std::chars_format format, std::optional<int> precision) {
    std::array<char, 400> buffer;  // fixed notation of the largest double needs 310 characters
    auto result =
        precision
            ? std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, format, *precision)
            : std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, format);
    // result.ptr marks the end of the text written; to_chars writes no terminating null.
    return std::string(buffer.data(), result.ptr);
}

}  // namespace

std::string format_display(double value) {
    if (auto text = non_finite_text(value)) return *text;
    return to_chars_text(value, std::chars_format::fixed, std::nullopt);
}

std::string format_fixed(double value, int decimals) {
    if (auto text = non_finite_text(value)) return *text;
    return to_chars_text(value, std::chars_format::fixed, decimals);
}

std::string format_debug(double value) {
    if (auto text = non_finite_text(value)) return *text;
    const double magnitude = std::fabs(value);
    // Zero and magnitudes in [1e-4, 1e16) take the fixed form. to_chars writes 3.0 as "3", so ".0"
    // is appended when the text has no point.
    if (magnitude == 0.0 || (magnitude >= 1e-4 && magnitude < 1e16)) {
        std::string text = to_chars_text(value, std::chars_format::fixed, std::nullopt);
        if (text.find('.') == std::string::npos) text += ".0";
        return text;
    }
    // "1.5e+20" -> "1.5e20", "1e-07" -> "1e-7"
    std::string text = to_chars_text(value, std::chars_format::scientific, std::nullopt);
    const auto e = text.find('e');
    std::string mantissa = text.substr(0, e);
    std::string exponent = text.substr(e + 1);
    std::string sign;
    if (exponent[0] == '-' || exponent[0] == '+') {
        if (exponent[0] == '-') sign = "-";
        exponent.erase(0, 1);
    }
    // Strips leading zeros from the exponent ("07" becomes "7"). The bound size() - 1 keeps the
    // last digit when every digit is zero.
    exponent.erase(0, std::min(exponent.find_first_not_of('0'), exponent.size() - 1));
    return mantissa + "e" + sign + exponent;
}

std::string format_debug(const std::optional<double>& value) {
    return value ? "Some(" + format_debug(*value) + ")" : "None";
}

}  // namespace kav
