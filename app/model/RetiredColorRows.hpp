#pragma once
#include <vector>

#include "core/develop/ParameterDescriptor.hpp"
#include "core/develop/Recipe.hpp"

namespace velnor::app {

/// A colour slider that older recipes may still hold a value for: shown only
/// while the open document's recipe has held a value other than its default.
struct RetiredColorRow {
    velnor::ParameterDescriptor descriptor;
    /// The recipe field the slider edits; also the row's identity.
    double velnor::Recipe::*key;

    bool operator==(const RetiredColorRow& other) const { return key == other.key; }
};

/// Shadow tint red, then shadow tint blue.
const std::vector<RetiredColorRow>& allRetiredColorRows();
/// The rows, in their order, whose field in `recipe` differs from the default.
std::vector<RetiredColorRow> retiredColorRows(const velnor::Recipe& recipe);

}  // namespace velnor::app
