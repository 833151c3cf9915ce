/*
 * Does the value-by-value arithmetic that takes star light out of an image and puts it back. On
 * image buffers, sceneWithStars can scale the layer from subtractStars and add it to a base; on
 * plain value lists, recombine can add the signed difference from starLight to a starless list.
 * Each two-input function checks the lengths before it reads, and returns a new result without
 * touching its inputs.
 */
#include "core/tools/StarSeparator.hpp"

#include <cmath>
#include <string>

#include "core/Error.hpp"
#include "core/stretch/Cosmetics.hpp"

namespace velnor {

namespace {

// Sends NaN to 0 as well as negatives: a NaN compares false.
inline float nonNegative(float v) { return v >= 0.0f ? v : 0.0f; }

void requireSameLength(std::size_t a, std::size_t b, const char* operation) {
    if (a != b)
        throw PreconditionError(std::string("StarSeparator::") + operation + " was given inputs of different lengths.");
}

}  // namespace

ImageBuffer StarSeparator::subtractStars(const ImageBuffer& original, const ImageBuffer& starless) {
    // Only the number of values is compared, so a 2 × 3 and a 3 × 2 image pass; the result takes
    // the shape of original.
    requireSameLength(original.pixels.size(), starless.pixels.size(), "subtractStars");
    ImageBuffer out(original.width, original.height);
    const float* a = original.pixels.data();
    const float* b = starless.pixels.data();
    float* o = out.pixels.data();
    const std::size_t n = out.pixels.size();
    for (std::size_t i = 0; i < n; ++i) o[i] = nonNegative(a[i] - b[i]);
    return out;
}

ImageBuffer StarSeparator::sceneWithStars(const ImageBuffer& base, const ImageBuffer& stars, double amount) {
    requireSameLength(base.pixels.size(), stars.pixels.size(), "sceneWithStars");
    double clamped = amount >= 0.0 ? amount : 0.0;  // NaN lands here as 0
    if (clamped > starAmountMaximum) clamped = starAmountMaximum;
    const float a = static_cast<float>(clamped);
    ImageBuffer out(base.width, base.height);
    const float* b = base.pixels.data();
    const float* s = stars.pixels.data();
    float* o = out.pixels.data();
    const std::size_t n = out.pixels.size();
    // The sum has no upper bound here: base 0.5 with star 0.4 at amount 2 gives 1.3.
    for (std::size_t i = 0; i < n; ++i) o[i] = b[i] + a * nonNegative(s[i]);
    return out;
}

std::vector<float> StarSeparator::starLight(const std::vector<float>& scene, const std::vector<float>& base) {
    requireSameLength(scene.size(), base.size(), "starLight");
    std::vector<float> out(scene.size());
    // Negative differences must stay: scene 0.4 over base 0.5 gives −0.1, and recombine needs that
    // to get from 0.5 back to 0.4.
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = scene[i] - base[i];
    return out;
}

std::vector<float> StarSeparator::recombine(const std::vector<float>& starless, const std::vector<float>& light) {
    requireSameLength(starless.size(), light.size(), "recombine");
    std::vector<float> out(starless.size());
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = nonNegative(starless[i] + light[i]);
    Cosmetics::boundHighlights(out);
    return out;
}

std::vector<float> StarSeparator::addCombine(const std::vector<float>& a, const std::vector<float>& b) {
    requireSameLength(a.size(), b.size(), "addCombine");
    std::vector<float> out(a.size());
    // Each input is cut before the sum, so −0.1 and 0.3 give 0.3, where recombine would give 0.2.
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = nonNegative(a[i]) + nonNegative(b[i]);
    Cosmetics::boundHighlights(out);
    return out;
}

std::vector<float> StarSeparator::starLayerForFile(std::vector<float> values) {
    for (float& v : values) v = nonNegative(v);
    Cosmetics::boundHighlights(values);
    return values;
}

}  // namespace velnor
