#pragma once
#include <string>

#include "core/tools/StarNetLicense.hpp"

namespace velnor::test {

/// The licence a free star tool shows, as the settings tests install it.
inline StarNetLicense starNetTerms(StarNetTool tool) {
    return StarNetLicense{tool, "/opt/" + std::string(toString(tool)) + "/LICENSE.txt", "Terms.\n"};
}

}  // namespace velnor::test
