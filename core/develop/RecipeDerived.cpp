/*
 * Computes values from a recipe's fields: white balance as temperature and tint, the recipe for a
 * turned picture, and how deep a redevelopment a change calls for. The red and blue trims are the
 * only stored form of the balance; temperature and tint are calculated from them and written back
 * through `setBalanceTrim`. `turned` and `usingSceneStarRendering` return changed copies and leave
 * the recipe itself as it was.
 */
#include <algorithm>
#include <cmath>
#include <limits>

#include "core/develop/ParameterDescriptor.hpp"
#include "core/develop/Recipe.hpp"

namespace velnor {

namespace {

/// Clamps to lo...hi; a NaN counts as lo.
double clampOrLow(double value, double lo, double hi) {
    // Written as a negation because every comparison with NaN is false, which sends NaN to `lo`;
    // `value < lo` would let it through.
    if (!(value >= lo)) return lo;
    return std::min(value, hi);
}

// Square roots and divisions leave tiny rounding errors, so a neutral balance could read as
// 1.0000000000000002. Snapping makes it exactly 1.
double snapToOne(double value) { return std::fabs(value - 1) <= 1e-9 ? 1.0 : value; }

/// a − b − c without overflow: results beyond the 64-bit range are held at its ends,
/// which no picture can fit.
std::int64_t differenceHeld(std::int64_t a, std::int64_t b, std::int64_t c) {
    // Three 64-bit values cannot overflow 128 bits, so the bounds are tested on the exact result.
    const __int128 wide = static_cast<__int128>(a) - b - c;
    if (wide > std::numeric_limits<std::int64_t>::max()) return std::numeric_limits<std::int64_t>::max();
    if (wide < std::numeric_limits<std::int64_t>::min()) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(wide);
}

}  // namespace

double Recipe::temperature() const {
    const double r = clampOrLow(balanceTrimRed, 0.25, 4);
    const double b = clampOrLow(balanceTrimBlue, 0.25, 4);
    return snapToOne(r / b);
}

double Recipe::tint() const {
    const double r = clampOrLow(balanceTrimRed, 0.25, 4);
    const double b = clampOrLow(balanceTrimBlue, 0.25, 4);
    return snapToOne(std::sqrt(r * b));
}

// Solves red / blue = temperature and sqrt(red * blue) = tint. Temperature 4 with tint 1 gives s =
// 2, so red is 2 and blue 0.5; reading back gives 2 / 0.5 = 4 and sqrt(1) = 1.
void Recipe::setBalanceTrim(double temperature, double tint) {
    const double s = std::sqrt(clampOrLow(temperature, 0.25, 4));
    // With both s and t held to 0.5...2, their product and quotient already lie in 0.25...4, the
    // range of the trims.
    const double t = clampOrLow(tint, 0.5, 2);
    balanceTrimRed = clampOrLow(s * t, 0.25, 4);
    balanceTrimBlue = clampOrLow(t / s, 0.25, 4);
}

// The current tint is worked out as an argument, before either trim is overwritten.
void Recipe::setTemperature(double value) { setBalanceTrim(value, tint()); }

void Recipe::setTint(double value) { setBalanceTrim(temperature(), value); }

Recipe Recipe::turned(QuarterTurn by, std::int64_t W, std::int64_t H) const {
    Recipe result = *this;
    result.rotation = QuarterTurns::followed(rotation, by);
    if (crop) {
        const CropRect c = *crop;
        switch (by) {
            case QuarterTurn::upright: break;
            // The old bottom edge becomes the left edge, and width and height swap. With H = 100,
            // a crop at (10, 20) of 30 x 40 moves to x = 100 - 20 - 40 = 40, y = 10 and becomes 40
            // x 30.
            case QuarterTurn::clockwise: result.crop = CropRect{differenceHeld(H, c.y, c.height), c.x, c.height, c.width}; break;
            case QuarterTurn::half:
                result.crop = CropRect{differenceHeld(W, c.x, c.width), differenceHeld(H, c.y, c.height), c.width, c.height};
                break;
            case QuarterTurn::counterclockwise:
                result.crop = CropRect{c.y, differenceHeld(W, c.x, c.width), c.height, c.width};
                break;
        }
    }
    for (SkySample& s : result.skySamples) {
        // Both coordinates are copied first, since writing `s.x` would destroy a value that `s.y`
        // may still need.
        const std::int64_t x = s.x;
        const std::int64_t y = s.y;
        switch (by) {
            case QuarterTurn::upright: break;
            // A sample names a pixel, not an edge, so the last index H - 1 is the mirror point:
            // with H = 100, (10, 20) goes to (79, 10).
            case QuarterTurn::clockwise: s.x = differenceHeld(H, 1, y), s.y = x; break;
            case QuarterTurn::half: s.x = differenceHeld(W, 1, x), s.y = differenceHeld(H, 1, y); break;
            case QuarterTurn::counterclockwise: s.x = y, s.y = differenceHeld(W, 1, x); break;
        }
    }
    return result;
}

// The two fields change together because the range of the star stretch depends on the rendering,
// so the old amount may not suit the new one.
Recipe Recipe::usingSceneStarRendering() const {
    Recipe result = *this;
    result.starRendering = StarRendering::scene;
    result.starStretch = ParameterDescriptor::starStretch().defaultValue;
    return result;
}

LuminanceWeights Recipe::weights() const { return LuminanceWeights::forSensor(sensor); }

InvalidationTier Recipe::invalidationTier(const Recipe& other) const {
    InvalidationTier tier = InvalidationTier::none;
    // Keeps the deepest tier seen, so the order of the lines below is free, but the enumerators
    // must rise with depth for `>` to work. A new recipe field needs its own line here, or
    // changing it reports `none`.
    const auto mark = [&tier](bool differs, InvalidationTier fieldTier) {
        if (differs && fieldTier > tier) tier = fieldTier;
    };
    using T = InvalidationTier;
    mark(skyTarget != other.skyTarget, T::solve);
    mark(stretchMode != other.stretchMode, T::solve);
    mark(colorGrip != other.colorGrip, T::applyOnly);
    mark(balanceTrim() != other.balanceTrim(), T::statistics);
    mark(shadowTintRed != other.shadowTintRed, T::applyOnly);
    mark(shadowTintBlue != other.shadowTintBlue, T::applyOnly);
    mark(removeGreen != other.removeGreen, T::applyOnly);
    mark(saturation != other.saturation, T::applyOnly);
    mark(blackLevel != other.blackLevel, T::applyOnly);
    mark(floorLift != other.floorLift, T::applyOnly);
    mark(contrast != other.contrast, T::applyOnly);
    mark(palette != other.palette, T::applyOnly);
    mark(oiiiStrength != other.oiiiStrength, T::applyOnly);
    mark(dustContrast != other.dustContrast, T::solve);
    mark(starless != other.starless, T::layers);
    mark(starStretch != other.starStretch, T::applyOnly);
    mark(starDefinition != other.starDefinition, T::layers);
    mark(starRendering != other.starRendering, T::applyOnly);
    mark(sensor != other.sensor, T::solve);
    // Optionals are compared as a whole, so going from absent to 0 counts as a change even though
    // neither denoises.
    mark(denoiseStrength != other.denoiseStrength, T::layers);
    mark(sharpenAmount != other.sharpenAmount, T::layers);
    mark(ringRepair != other.ringRepair, T::layers);
    mark(liftDarkFill != other.liftDarkFill, T::layers);
    mark(rotation != other.rotation, T::background);
    mark(crop != other.crop, T::crop);
    mark(removeGradient != other.removeGradient, T::skyFit);
    // Vector equality includes the order, so the same samples in another order also ask for a new
    // fit.
    mark(skySamples != other.skySamples, T::skyFit);
    mark(skyMaskByHand != other.skyMaskByHand, T::skyFit);
    mark(defringe != other.defringe, T::applyOnly);
    mark(dehalo != other.dehalo, T::applyOnly);
    mark(smoothColorRadius != other.smoothColorRadius, T::applyOnly);
    return tier;
}

}  // namespace velnor
