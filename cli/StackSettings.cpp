/*
 * Copies the development settings between the run's flat settings and a Recipe, in both
 * directions. The two lists cover the same fields, so adopting a recipe and asking for the current
 * one gives the same values back, apart from the version. A development setting added to one list
 * has to be added to the other, or it is lost on the way without an error.
 */
#include "cli/StackSettings.hpp"

#include "core/develop/ParameterDescriptor.hpp"

namespace velnor {

// The share comes from the parameter table so that the default is kept in one place; the other
// defaults stand in the class.
StackSettings::StackSettings() : autoCropFrac(ParameterDescriptor::autoCropCoverage().defaultValue) {}

Recipe StackSettings::currentRecipe() const {
    // The version is not assigned below and keeps the value a new Recipe starts with.
    Recipe recipe;
    recipe.skyTarget = skyTarget;
    recipe.stretchMode = stretchMode;
    recipe.colorGrip = colorGrip;
    recipe.balanceTrimRed = balanceTrimRed;
    recipe.balanceTrimBlue = balanceTrimBlue;
    recipe.shadowTintRed = shadowTintRed;
    recipe.shadowTintBlue = shadowTintBlue;
    recipe.removeGreen = removeGreen;
    recipe.saturation = saturation;
    recipe.blackLevel = blackLevel;
    recipe.floorLift = floorLift;
    recipe.contrast = contrast;
    recipe.palette = palette;
    recipe.oiiiStrength = oiiiStrength;
    recipe.dustContrast = dustContrast;
    recipe.starless = starless;
    recipe.starStretch = starStretch;
    recipe.starDefinition = starDefinition;
    recipe.starRendering = starRendering;
    recipe.sensor = sensorName;
    recipe.denoiseStrength = denoiseStrength;
    recipe.sharpenAmount = sharpenAmount;
    recipe.ringRepair = ringRepair;
    recipe.liftDarkFill = liftDarkFill;
    recipe.rotation = rotation;
    // The same rectangle also crops the lights while stacking, so the stacking run clears it from
    // its copy of the recipe; otherwise the crop would be applied twice.
    recipe.crop = cropRect;
    recipe.removeGradient = removeGradient;
    recipe.skySamples = skySamples;
    recipe.skyMaskByHand = skyMaskByHand;
    recipe.defringe = defringe;
    recipe.dehalo = dehalo;
    recipe.smoothColorRadius = smoothColorRadius;
    return recipe;
}

// Overwrites without merging: an optional the recipe leaves empty, such as the crop or the denoise
// strength, also empties the setting here. Values set before this call are lost, and values set
// after it win.
void StackSettings::adopt(const Recipe& recipe) {
    skyTarget = recipe.skyTarget;
    colorGrip = recipe.colorGrip;
    balanceTrimRed = recipe.balanceTrimRed;
    balanceTrimBlue = recipe.balanceTrimBlue;
    shadowTintRed = recipe.shadowTintRed;
    shadowTintBlue = recipe.shadowTintBlue;
    stretchMode = recipe.stretchMode;
    removeGreen = recipe.removeGreen;
    saturation = recipe.saturation;
    skySamples = recipe.skySamples;
    blackLevel = recipe.blackLevel;
    floorLift = recipe.floorLift;
    contrast = recipe.contrast;
    oiiiStrength = recipe.oiiiStrength;
    skyMaskByHand = recipe.skyMaskByHand;
    palette = recipe.palette;
    dustContrast = recipe.dustContrast;
    starless = recipe.starless;
    starStretch = recipe.starStretch;
    starDefinition = recipe.starDefinition;
    starRendering = recipe.starRendering;
    sensorName = recipe.sensor;
    denoiseStrength = recipe.denoiseStrength;
    sharpenAmount = recipe.sharpenAmount;
    ringRepair = recipe.ringRepair;
    liftDarkFill = recipe.liftDarkFill;
    rotation = recipe.rotation;
    cropRect = recipe.crop;
    removeGradient = recipe.removeGradient;
    defringe = recipe.defringe;
    dehalo = recipe.dehalo;
    smoothColorRadius = recipe.smoothColorRadius;
    // A recipe may hold exactly the default, such as a sky target of 0.15, so the value alone
    // cannot show that it was chosen; the flags do.
    skyTargetSet = true;
    stretchModeSet = true;
}

}  // namespace velnor
