#include "app/model/RecipeEditCommand.hpp"

#include "app/model/AppModel.hpp"

namespace velnor::app {

RecipeEditCommand::RecipeEditCommand(AppModel* model, Recipe before, Recipe after, const std::string& name)
    : QUndoCommand(QString::fromStdString(name)), model_(model), before_(std::move(before)), after_(std::move(after)) {}

void RecipeEditCommand::undo() {
    if (model_) model_->replayRecipe(before_);
}

void RecipeEditCommand::redo() {
    // The push itself redoes once; the edit is already in place then.
    if (!pushed_) {
        pushed_ = true;
        return;
    }
    if (model_) model_->replayRecipe(after_);
}

}  // namespace velnor::app
