/*
 * Compares two recipes and checks which tier their difference falls into. A table first changes
 * one field at a time against a default recipe, the next test mixes several changes and compares
 * recipes that both carry edits, and the last pins the raw numbers and the ordering. The tests
 * share no state, as each builds its own recipes.
 */
#include "core/develop/InvalidationTier.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "core/develop/Recipe.hpp"

namespace velnor {
namespace {

using T = InvalidationTier;

struct FieldChange {
    const char* field;
    // Edits a default recipe in place. The value it sets must differ from the field's default, or
    // the two recipes would be equal and the result would be none.
    std::function<void(Recipe&)> change;
    InvalidationTier tier;
};

TEST(InvalidationTier, EachFieldAlone) {
    const FieldChange changes[] = {
        {"skyTarget", [](Recipe& r) { r.skyTarget = 0.2; }, T::solve},
        {"stretchMode", [](Recipe& r) { r.stretchMode = StretchMode::ghs; }, T::solve},
        {"colorGrip", [](Recipe& r) { r.colorGrip = 0.5; }, T::applyOnly},
        {"balanceTrimRed", [](Recipe& r) { r.balanceTrimRed = 1.05; }, T::statistics},
        {"balanceTrimBlue", [](Recipe& r) { r.balanceTrimBlue = 1.05; }, T::statistics},
        {"shadowTintRed", [](Recipe& r) { r.shadowTintRed = 1; }, T::applyOnly},
        {"shadowTintBlue", [](Recipe& r) { r.shadowTintBlue = 1; }, T::applyOnly},
        {"removeGreen", [](Recipe& r) { r.removeGreen = 1; }, T::applyOnly},
        {"saturation", [](Recipe& r) { r.saturation = 1; }, T::applyOnly},
        {"blackLevel", [](Recipe& r) { r.blackLevel = 0.1; }, T::applyOnly},
        {"floorLift", [](Recipe& r) { r.floorLift = 0.1; }, T::applyOnly},
        {"contrast", [](Recipe& r) { r.contrast = 1.2; }, T::applyOnly},
        {"palette", [](Recipe& r) { r.palette = Palette::hubble; }, T::applyOnly},
        {"oiiiStrength", [](Recipe& r) { r.oiiiStrength = 2; }, T::applyOnly},
        {"dustContrast", [](Recipe& r) { r.dustContrast = 0.5; }, T::solve},
        {"starless", [](Recipe& r) { r.starless = true; }, T::layers},
        {"starStretch", [](Recipe& r) { r.starStretch = 0.3; }, T::applyOnly},
        {"starDefinition", [](Recipe& r) { r.starDefinition = 1; }, T::layers},
        {"starRendering", [](Recipe& r) { r.starRendering = StarRendering::layer; }, T::applyOnly},
        {"sensor", [](Recipe& r) { r.sensor = "a7iii"; }, T::solve},
        {"denoiseStrength", [](Recipe& r) { r.denoiseStrength = 0.9; }, T::layers},
        {"sharpenAmount", [](Recipe& r) { r.sharpenAmount = 0; }, T::layers},
        {"ringRepair", [](Recipe& r) { r.ringRepair = false; }, T::layers},
        {"liftDarkFill", [](Recipe& r) { r.liftDarkFill = false; }, T::layers},
        {"rotation", [](Recipe& r) { r.rotation = QuarterTurn::clockwise; }, T::background},
        {"crop", [](Recipe& r) { r.crop = CropRect{0, 0, 6000, 4000}; }, T::crop},
        {"removeGradient", [](Recipe& r) { r.removeGradient = true; }, T::skyFit},
        {"skySamples", [](Recipe& r) { r.skySamples.push_back({1, 2, SkySample::Kind::sky}); }, T::skyFit},
        {"skyMaskByHand", [](Recipe& r) { r.skyMaskByHand = true; }, T::skyFit},
        {"defringe", [](Recipe& r) { r.defringe = true; }, T::applyOnly},
        {"dehalo", [](Recipe& r) { r.dehalo = true; }, T::applyOnly},
        {"smoothColorRadius", [](Recipe& r) { r.smoothColorRadius = 3; }, T::applyOnly},
        {"version", [](Recipe& r) { r.version = 7; }, T::none},
    };
    for (const FieldChange& c : changes) {
        // Fresh defaults on each pass keep the earlier edits out, so exactly one field differs.
        Recipe old, changed;
        c.change(changed);
        EXPECT_EQ(changed.invalidationTier(old), c.tier) << c.field;
        // Asked both ways round, because the tier must not depend on which recipe is the older
        // one.
        EXPECT_EQ(old.invalidationTier(changed), c.tier) << c.field;
    }
}

TEST(InvalidationTier, CombinedAndDetailedChanges) {
    Recipe base;
    EXPECT_EQ(base.invalidationTier(Recipe()), T::none);

    Recipe a = base;
    a.saturation = 0.5;
    a.crop = CropRect{1, 1, 10, 10};
    // Saturation alone gives applyOnly and the crop alone gives crop, so two changes together must
    // report the crop tier rather than the first difference found.
    EXPECT_EQ(a.invalidationTier(base), T::crop);
    a.rotation = QuarterTurn::half;
    // The saturation and crop edits are still in place; the added rotation lifts the result from
    // crop to background.
    EXPECT_EQ(a.invalidationTier(base), T::background);

    Recipe d1 = base, d2 = base;
    d1.denoiseStrength = 0.5;
    d2.denoiseStrength = 0.6;
    EXPECT_EQ(d1.invalidationTier(d2), T::layers);

    Recipe s1 = base, s2 = base;
    s1.skySamples = {{1, 2, SkySample::Kind::sky}};
    s2.skySamples = {{1, 2, SkySample::Kind::object}};
    // Both lists hold one sample at the same place and differ just in its kind, so comparing
    // lengths or positions would miss the change.
    EXPECT_EQ(s1.invalidationTier(s2), T::skyFit);
    s2.skySamples = s1.skySamples;
    // Equal contents in two separate lists count as no change.
    EXPECT_EQ(s1.invalidationTier(s2), T::none);
}

TEST(InvalidationTier, RawValuesAndOrder) {
    EXPECT_FALSE(InvalidationTiers::fromRawValue(8));
    EXPECT_FALSE(InvalidationTiers::fromRawValue(-1));
    // Goes from number to tier and back. The result is dereferenced directly, so each number from
    // 0 to 7 must name a tier.
    for (int raw = 0; raw <= 7; ++raw) EXPECT_EQ(InvalidationTiers::rawValue(*InvalidationTiers::fromRawValue(raw)), raw);
    EXPECT_LT(T::applyOnly, T::solve);
    EXPECT_GT(T::skyFit, T::layers);
    EXPECT_LE(T::crop, T::crop);
}

}  // namespace
}  // namespace velnor
