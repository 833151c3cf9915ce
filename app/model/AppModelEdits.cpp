#include "app/model/AppModel.hpp"

namespace velnor::app {

// Recipe edits, undo steps, autosave, processing choices and outside edits.

void AppModel::recipeDidChange(const Recipe&) {}

std::optional<std::string> AppModel::autosaveIfDirty() { return std::nullopt; }

void AppModel::seedProcessDraft(const Recipe&) {}

void AppModel::reloadRecipeFromProjectFile() {}

}  // namespace velnor::app
