/*
 * Hands the kept box data back to the remover's structure search and returns only the marked
 * boxes.
 */
#include "core/gradient/ObjectBoxPicker.hpp"

#include <cmath>

#include "core/gradient/GradientRemover.hpp"

namespace velnor {

std::set<int> ObjectBoxPicker::objectBoxes(double sensitivity) const {
    return GradientRemover::structureBoxes(cells, us, vs, medians, minimumBoxes, std::exp2(-sensitivity)).boxes;
}

}  // namespace velnor
