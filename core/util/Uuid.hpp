#pragma once
#include <string>
#include <string_view>

namespace velnor::Uuid {

/// A random version-4 UUID in its 36-character upper-case text form (8-4-4-4-12).
std::string random();
/// Whether the text is a UUID in that upper-case form.
bool isUpperCaseText(std::string_view text);

}  // namespace velnor::Uuid
