#pragma once
#include <string>
#include <string_view>

namespace velnor {

/// The word forms of a recipe's equivalent command line.
namespace RecipeCommandLine {

/// A double as a command-line word: the shortest text that reads back to the
/// same value, always with a fractional part ("0.15", "1.0", "-3.0"); below
/// 1e-4 (and from 1e16) in exponent form with a signed two-digit exponent ("5e-05").
std::string number(double value);
/// A text ready to stand as one word of a POSIX shell command: unchanged when
/// it is non-empty and made only of letters and numbers of any script and
/// the characters / . _ - + = : , @; otherwise in single quotes, each single
/// quote inside written as '\''. Text that is not UTF-8 is always quoted.
std::string quoted(std::string_view text);

}  // namespace RecipeCommandLine
}  // namespace velnor
