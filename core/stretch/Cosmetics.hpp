#pragma once
#include <array>
#include <vector>

#include "core/stars/Star.hpp"

namespace velnor {

/// Colour and tone corrections on an already stretched picture: interleaved RGB
/// display values (nominally 0 to 1), three per pixel, rows from the top. Every
/// operation changes the array in place; one given a zero amount, a non-positive
/// radius or an empty star list leaves the picture unchanged. Nothing here fails.
namespace Cosmetics {

/// Largest output black that `liftFloor` applies.
inline constexpr double floorLiftMaximum = 0.3;
/// Largest shadow tint, in levels of 255.
inline constexpr double shadowTintMaximumLevels = 10;
/// Display distance above the sky level over which the shadow tint fades out
/// (and the saturation fades in).
inline constexpr double shadowTintFadeAboveSky = 0.25;

/// Clamps a shadow tint to -10 ... 10 levels; a value that is not a number gives 0.
double clampedShadowTint(double levels);
/// Clamps a saturation amount to 0 ... 1; a value that is not a number gives 0.
double clampedSaturation(double amount);
/// Clamps a green-removal amount to 0 ... 1; a value that is not a number gives 0.
double clampedRemoveGreen(double amount);

/// The highlight shoulder, in double precision. When the brightest channel P
/// exceeds 0.9 the colour is scaled so that P lands on a level approaching 1 and
/// every channel is drawn towards that level (towards white); otherwise negative
/// channels (and channels that are not numbers) become 0.
std::array<double, 3> shoulderRGB(const std::array<double, 3>& rgb);

/// Passes every whole pixel through `shoulderRGB`. Arrays shorter than one pixel
/// are left alone.
void boundHighlights(std::vector<float>& pixels);

/// Levels output black: every value v becomes L + v (1 - L) with
/// L = min(amount, 0.3). Nothing happens for negative or non-numeric amounts.
void liftFloor(std::vector<float>& pixels, double amount);

/// Adds a red and a blue tint (levels of 255, clamped to -10 ... 10) at and below
/// the sky level, fading out linearly over the 0.25 display levels above it.
void tintShadows(std::vector<float>& pixels, double red, double blue, double skyLevel);

/// Takes out the given share (0 ... 1) of the green that exceeds the red-blue average.
void removeGreen(std::vector<float>& pixels, double amount);

/// Pushes colours away from grey by up to 1 + amount (amount 0 ... 1); pixels at
/// or below the sky level are untouched, the full amount applies from 0.25 above it.
void saturate(std::vector<float>& pixels, double amount, double skyLevel);

/// Blurs the chroma (Rec. 709 colour differences) with a box of the given radius
/// while keeping each pixel's luminance. Results are clamped to 0 ... 1.
void smoothChroma(std::vector<float>& pixels, int width, int height, int radius);

/// Removes magenta fringes and caps blue at `blueCap` times green within `radius`
/// pixels of each star (full effect inside 0.6 of the radius, fading outside).
void defringe(std::vector<float>& pixels, int width, int height, const std::vector<Star>& stars, int radius,
              float blueCap);

/// Pulls red and blue towards green in blue or purple halos around stars. The
/// halo radius grows with the square root of a star's flux over the median flux
/// (1 to 18 times `baseRadius`); full effect inside 0.75 of the radius.
void dehalo(std::vector<float>& pixels, int width, int height, const std::vector<Star>& stars, int baseRadius,
            float strength);

}  // namespace Cosmetics

}  // namespace velnor
