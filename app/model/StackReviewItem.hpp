#pragma once
#include <string>

#include "core/report/StackReport.hpp"

namespace velnor::app {

/// The stack review the review window shows: one report under an identity of
/// its own, so showing a new review of the same night is still a change.
struct StackReviewItem {
    std::string id;
    StackReport report;
};

}  // namespace velnor::app
