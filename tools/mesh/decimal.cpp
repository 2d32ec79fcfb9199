/*
 * Finds the fewest digits that read back by trying printf's scientific form at growing lengths,
 * then splits that text into sign, digits and exponent and lays the digits out afresh. Rounding is
 * thus left to printf, and only the point and the zeros are placed here.
 */
#include "mesh/decimal.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

std::string shortest_decimal(float value) {
    char text[32];
    if (!std::isfinite(value)) {
        std::snprintf(text, sizeof text, "%g", static_cast<double>(value));
        return text;
    }
    // d.ddde+x with the fewest digits that read back; nine always do.
    const auto scientific_with = [&](int digits) {
        std::snprintf(text, sizeof text, "%.*e", digits - 1, static_cast<double>(value));
        return std::string(text);
    };
    int digits = 1;
    while (digits < 9 && std::strtof(scientific_with(digits).c_str(), nullptr) != value) ++digits;
    const std::string scientific = scientific_with(digits);
    const std::size_t e = scientific.find('e');
    const int exponent = std::atoi(scientific.c_str() + e + 1);
    if (exponent < -7 || exponent >= 21) {
        // With at most nine digits, %g chooses the exponent form in both of these ranges.
        std::snprintf(text, sizeof text, "%.*g", digits, static_cast<double>(value));
        return text;
    }
    const bool negative = scientific[0] == '-';
    std::string significant;
    for (std::size_t i = negative ? 1 : 0; i < e; ++i) {
        if (scientific[i] != '.') significant += scientific[i];
    }
    std::string out = negative ? "-" : "";
    // 0.05 is "5e-02" and gets one zero after the point; 20 is "2e+01" and gets one zero at its
    // end; 12.5 is "1.25e+01", digits "125", split after the second.
    if (exponent < 0) {
        out += "0." + std::string(static_cast<std::size_t>(-exponent - 1), '0') + significant;
    } else if (static_cast<std::size_t>(exponent) + 1 >= significant.size()) {
        out += significant +
               std::string(static_cast<std::size_t>(exponent) + 1 - significant.size(), '0');
    } else {
        out += significant.substr(0, static_cast<std::size_t>(exponent) + 1) + "." +
               significant.substr(static_cast<std::size_t>(exponent) + 1);
    }
    return out;
}
