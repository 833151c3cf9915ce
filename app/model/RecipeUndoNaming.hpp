#pragma once
#include <string>

#include "core/develop/Recipe.hpp"

namespace velnor::app {

/// Names the undo step of a recipe change, as the Edit menu shows it.
namespace RecipeUndoNaming {

/// An undo step's name, and whether quick repeats of it merge into one step.
struct Change {
    std::string name;
    bool coalescible = false;
    bool operator==(const Change&) const = default;
};

/// The step for a change from `from` to `to`: a change of the star rendering
/// or of the rotation wins over anything else changed with it; otherwise the
/// one control whose fields differ names it, and a change of none or of
/// several controls is the plain "Recipe Change".
Change change(const Recipe& from, const Recipe& to);

}  // namespace RecipeUndoNaming

}  // namespace velnor::app
