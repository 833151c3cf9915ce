/*
 * Pairs each shadow tint descriptor with the recipe field it edits, and picks out the pairs a
 * given recipe still uses.
 */
#include "app/model/RetiredColorRows.hpp"

namespace velnor::app {

const std::vector<RetiredColorRow>& allRetiredColorRows() {
    static const std::vector<RetiredColorRow> rows = {
        {velnor::ParameterDescriptor::shadowTintRed(), &velnor::Recipe::shadowTintRed},
        {velnor::ParameterDescriptor::shadowTintBlue(), &velnor::Recipe::shadowTintBlue},
    };
    return rows;
}

std::vector<RetiredColorRow> retiredColorRows(const velnor::Recipe& recipe) {
    std::vector<RetiredColorRow> held;
    for (const RetiredColorRow& row : allRetiredColorRows()) {
        // The comparison is exact, so even a tiny deviation from the default keeps the row.
        if (recipe.*row.key != row.descriptor.defaultValue) held.push_back(row);
    }
    return held;
}

}  // namespace velnor::app
