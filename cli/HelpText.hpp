#pragma once
#include <string>

namespace velnor {

namespace HelpText {

/// The text `-h` and `--help` print (without the final line feed): title,
/// usage and one entry per option, with the free tools' minimum versions and
/// download site and the ranges of the options that print them filled in.
std::string text();

}  // namespace HelpText
}  // namespace velnor
