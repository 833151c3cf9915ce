#include "app/model/AppModel.hpp"

namespace velnor::app {

// Crop and object-box sessions, the starting recipe and its tone, and the
// hand-over of a finished stack.

Recipe AppModel::startingRecipe(const std::optional<std::string>&) { return Recipe(); }

void AppModel::noteRetiredColorRows() {}

bool AppModel::canMakeBlack() const { return false; }

void AppModel::makeBlack(QPointF) {}

}  // namespace velnor::app
