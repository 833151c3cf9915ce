#include "app/model/AppModel.hpp"

namespace velnor::app {

// Development runs, their events and progress, and renders of the picture.

void AppModel::startBuild(const Recipe&) {}

void AppModel::dropTile() {
    tileTask_.cancel();
    tileRecipe_.reset();
    setTileImage(QImage());
    setTileRect(std::nullopt);
}

void AppModel::requestRender() {}

void AppModel::showBefore(bool) {}

}  // namespace velnor::app
