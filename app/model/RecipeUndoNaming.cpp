/*
 * Compares two recipes and turns their difference into the name of one undo step and its merge
 * flag. Star rendering and rotation are settled by early returns; the other controls are rows of a
 * table whose comparisons are all made before the rows are counted. A single differing row
 * supplies the answer, and any other count falls back to the general name.
 */
#include "app/model/RecipeUndoNaming.hpp"

#include <vector>

#include "app/model/AppModel.hpp"

namespace velnor::app::RecipeUndoNaming {

Change change(const Recipe& from, const Recipe& to) {
    if (from.starRendering != to.starRendering) return {"Star Rendering", false};
    // Returning before the table means that a rotation which also moves the crop is "Rotate" and
    // not "Recipe Change".
    if (from.rotation != to.rotation) return {"Rotate", false};

    // One row per control, in the order the inspector shows them.
    const struct Row {
        // Worked out while the table is built; the loop below only counts the results.
        bool differs;
        const char* name;
        bool coalescible;
    } rows[] = {
        {AppModel::processSettings(from) != AppModel::processSettings(to), "Processing Change", false},
        {from.skyTarget != to.skyTarget, "Sky Target", true},
        {from.stretchMode != to.stretchMode, "Stretch Mode", false},
        {from.colorGrip != to.colorGrip, "Color Grip", true},
        {from.balanceTrim() != to.balanceTrim(), "White Balance", true},
        {from.removeGreen != to.removeGreen, "Remove Green", true},
        {from.saturation != to.saturation, "Saturation", true},
        {from.shadowTintRed != to.shadowTintRed || from.shadowTintBlue != to.shadowTintBlue, "Shadow Tint", true},
        {from.blackLevel != to.blackLevel, "Black Point", true},
        {from.floorLift != to.floorLift, "Floor Lift", true},
        {from.contrast != to.contrast, "Contrast", true},
        {from.palette != to.palette, "Palette", false},
        {from.oiiiStrength != to.oiiiStrength, "OIII Strength", true},
        {from.dustContrast != to.dustContrast, "Dust Contrast", true},
        {from.starStretch != to.starStretch, "Star Stretch", true},
        {from.sensor != to.sensor, "Sensor", false},
        {from.ringRepair != to.ringRepair, "Remove Color Rings", false},
        {from.liftDarkFill != to.liftDarkFill, "Lift Dark Fill", false},
        {from.crop != to.crop, "Crop", true},
        {from.skySamples != to.skySamples, "Sky Samples", false},
        {from.defringe != to.defringe, "Defringe", false},
        {from.dehalo != to.dehalo, "Dehalo", false},
        {from.smoothColorRadius != to.smoothColorRadius, "Smooth Color", true},
    };
    const Row* only = nullptr;
    // Rows are counted, not fields: red and blue tint changed together are one row and still read
    // "Shadow Tint".
    for (const Row& row : rows) {
        if (!row.differs) continue;
        // The second differing row decides: saturation and contrast changed together give "Recipe
        // Change", which does not merge with repeats.
        if (only) return {"Recipe Change", false};
        only = &row;
    }
    // Also reached when the recipes differ only in something that no row compares.
    if (!only) return {"Recipe Change", false};
    return {only->name, only->coalescible};
}

}  // namespace velnor::app::RecipeUndoNaming
