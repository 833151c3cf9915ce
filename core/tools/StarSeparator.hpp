#pragma once
#include <vector>

#include "core/image/ImageBuffer.hpp"

namespace velnor {

/// Pixel arithmetic between an unseparated image, its starless image and the
/// star layer. Every operation works value by value on interleaved RGB floats;
/// the two inputs of a binary operation must hold the same number of values
/// (a mismatch is a programming error and throws `PreconditionError`).
namespace StarSeparator {

/// The largest amount of star light `sceneWithStars` adds back.
inline constexpr double starAmountMaximum = 2.0;

/// The star layer: the non-negative part of original − starless (NaN gives 0).
ImageBuffer subtractStars(const ImageBuffer& original, const ImageBuffer& starless);

/// base + a × non-negative part of stars, with a = amount clamped to 0…2 (NaN or below 0 gives 0).
ImageBuffer sceneWithStars(const ImageBuffer& base, const ImageBuffer& stars, double amount);

/// stretchedScene − stretchedBase, value by value, unclamped.
std::vector<float> starLight(const std::vector<float>& stretchedScene, const std::vector<float>& stretchedBase);

/// Non-negative part of starless + star light, then highlights bounded below white.
std::vector<float> recombine(const std::vector<float>& starless, const std::vector<float>& starLight);

/// Non-negative part of each input summed, then highlights bounded below white.
std::vector<float> addCombine(const std::vector<float>& a, const std::vector<float>& b);

/// Each value's non-negative part, then highlights bounded below white.
std::vector<float> starLayerForFile(std::vector<float> values);

}  // namespace StarSeparator
}  // namespace velnor
