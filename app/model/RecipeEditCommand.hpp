#pragma once
#include <QPointer>
#include <QUndoCommand>

#include <string>

#include "core/develop/Recipe.hpp"

namespace velnor::app {

class AppModel;

/// One undo step of the window's recipe: the recipe before and after the
/// edit, named after the change ("Sky Target"), so the Edit menu reads
/// "Undo Sky Target". Undoing and redoing assign the recipe through the
/// model as a replay, which runs the whole edit reaction but registers no new
/// step. Pushing the step does not assign anything: the edit has happened.
class RecipeEditCommand final : public QUndoCommand {
public:
    RecipeEditCommand(AppModel* model, Recipe before, Recipe after, const std::string& name);

    void undo() override;
    void redo() override;

    const Recipe& before() const { return before_; }
    const Recipe& after() const { return after_; }
    /// A merged repeat of the same control: redoing now gives this recipe.
    void setAfter(Recipe after) { after_ = std::move(after); }

private:
    QPointer<AppModel> model_;
    Recipe before_;
    Recipe after_;
    bool pushed_ = false;
};

}  // namespace velnor::app
