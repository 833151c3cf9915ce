#pragma once
#include <string>

namespace velnor {

/// Numbers as text, independent of the locale.
namespace NumberFormat {

/// The shortest decimal text that reads back to exactly the same double
/// ("0.25", "3", "1e-07", "nan", "inf", "-inf").
std::string shortest(double value);
/// The same for a single-precision value (shortest text that reads back to the same float).
std::string shortest(float value);
/// Fixed notation with the given digits after the point ("%.*f" in the C locale).
std::string fixed(double value, int digits);
/// Parses a whole decimal floating-point text in the C locale; false when it does not read.
bool parseDouble(const std::string& text, double& out);

}  // namespace NumberFormat
}  // namespace velnor
