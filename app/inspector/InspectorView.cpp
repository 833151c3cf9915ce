/*
 * Picks out the retired shadow tint colors whose value in a recipe differs from the default, by
 * pairing each parameter descriptor with a member pointer into the recipe.
 */
#include "app/inspector/InspectorView.hpp"

namespace velnor::app {

const std::vector<InspectorView::RetiredColorRow>& InspectorView::allRetiredColorRows() {
    static const std::vector<RetiredColorRow> rows = {
        {velnor::ParameterDescriptor::shadowTintRed(), &velnor::Recipe::shadowTintRed},
        {velnor::ParameterDescriptor::shadowTintBlue(), &velnor::Recipe::shadowTintBlue},
    };
    return rows;
}

std::vector<InspectorView::RetiredColorRow> InspectorView::retiredColorRows(const velnor::Recipe& recipe) {
    std::vector<RetiredColorRow> held;
    for (const RetiredColorRow& row : allRetiredColorRows()) {
        // The comparison is exact, so a recipe with both values at their defaults yields an empty
        // list.
        if (recipe.*row.key != row.descriptor.defaultValue) held.push_back(row);
    }
    return held;
}

InspectorView::InspectorView(QWidget* parent) : QWidget(parent) {}

}  // namespace velnor::app
