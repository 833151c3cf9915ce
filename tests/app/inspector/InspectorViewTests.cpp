/*
 * Checks which retired colour rows the inspector gives for a recipe: a row is in the result while
 * its value is not zero, and red comes before blue as in the full table.
 */
#include "app/inspector/AdjustColumn.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velnor::app {
namespace {

std::vector<std::string> keysOf(const std::vector<InspectorView::RetiredColorRow>& rows) {
    std::vector<std::string> keys;
    for (const auto& row : rows) keys.push_back(row.descriptor.key);
    return keys;
}

TEST(InspectorView, RetiredColorRowsHeldByARecipe) {
    struct Case {
        double red;
        double blue;
        std::vector<std::string> keys;
    };
    // A negative value holds its row just as a positive one does: red -0.5 gives the red row,
    // while blue 0 beside it gives none.
    const std::vector<Case> cases = {
        {0, 0, {}},
        {0, 3, {"shadowTintBlue"}},
        {-0.5, 0, {"shadowTintRed"}},
        {1, 3, {"shadowTintRed", "shadowTintBlue"}},
    };
    for (const Case& c : cases) {
        velnor::Recipe recipe;
        recipe.shadowTintRed = c.red;
        recipe.shadowTintBlue = c.blue;
        EXPECT_EQ(keysOf(InspectorView::retiredColorRows(recipe)), c.keys) << c.red << " " << c.blue;
    }
    const auto& all = InspectorView::allRetiredColorRows();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].descriptor.label, "Shadow Tint Red");
    EXPECT_EQ(all[1].key, &velnor::Recipe::shadowTintBlue);
    // Equal addresses show that both calls return one shared table, not a fresh copy.
    EXPECT_EQ(&InspectorView::allRetiredColorRows(), &all);
}

}  // namespace
}  // namespace velnor::app
