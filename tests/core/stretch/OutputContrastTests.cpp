// The output contrast that ends every stretch acts on the pixel's luminance, so a
// contrast other than 1 brightens or darkens a pixel without shifting its hue.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "core/develop/PostStackStatistics.hpp"
#include "core/stretch/ContrastStretch.hpp"
#include "core/stretch/Stretch.hpp"
#include "core/stretch/StretchEvaluation.hpp"

using namespace velnor;

namespace {

// A curve that changes nothing leaves the output contrast as the only tonal change in the curve
// kernel.
struct Identity {
    double value(double x) const { return x; }
};

using Render = std::function<std::vector<float>(const ImageBuffer&, double contrast)>;

struct KernelCase {
    std::string name;
    Render render;
};

constexpr double kPivot = 0.1;

// Zero black, unit gains and unit span keep the scaling out of the way, so both kernels can be
// held to the same expectations.
Stretch::ContrastStats plainContrastStats() {
    Stretch::ContrastStats s;
    s.black = {0, 0, 0};
    s.gain = {1, 1, 1};
    s.span = 1;
    s.xMed = 0.1;
    s.xDark = 0.1;  // pivot = the sky target
    s.median = {0.1, 0.1, 0.1};
    s.sigma = {0.001, 0.001, 0.001};
    s.shadowSigma = 2.8;
    s.balanceTrim = {1, 1, 1};
    return s;
}

// Both renders share one signature, so a single test body covers the two separate implementations
// of the output contrast.
std::vector<KernelCase> kernels() {
    return {
        {"curve kernel",
         [](const ImageBuffer& image, double contrast) {
             return Stretch::applyStretch(image, {1, 1, 1}, {0, 0, 0}, 1.0, LuminanceWeights::rec709, Identity{},
                                          contrast, kPivot, Parallelism::single, false);
         }},
        {"contrast stretch",
         [](const ImageBuffer& image, double contrast) {
             // Sky target = pivot, so the pivot of the render is kPivot as well.
             return Stretch::applyContrast(image, plainContrastStats(), kPivot, contrast, StretchEvaluation::export_,
                                           false);
         }},
    };
}

double luminance(const std::vector<float>& p, std::size_t i) {
    return 0.2126 * p[i] + 0.7152 * p[i + 1] + 0.0722 * p[i + 2];
}

}  // namespace

// The pixel luminances are about 0.035, 0.214 and 0.347, one below the 0.1 pivot and two above it.
TEST(OutputContrast, ScalesLuminanceAndKeepsTheHue) {
    // Coloured pixels below and above the pivot.
    const ImageBuffer image(3, 1, {0.06f, 0.03f, 0.01f, 0.30f, 0.20f, 0.10f, 0.05f, 0.40f, 0.70f});
    for (const KernelCase& k : kernels()) {
        // The render at contrast 1 is the reference, so whatever else a kernel does to the pixel
        // cancels out of the comparison.
        const std::vector<float> plain = k.render(image, 1.0);
        for (const double contrast : {0.6, 1.7}) {
            const std::vector<float> out = k.render(image, contrast);
            for (std::size_t i = 0; i < out.size(); i += 3) {
                const double l = luminance(plain, i);
                ASSERT_GT(l, 0.0);
                // Luminance strictly between 0 and 1 keeps the comparison away from the ends of
                // the range.
                ASSERT_LT(l, 1.0);
                const double expected = Stretch::contrastCurve(l, kPivot, contrast);
                // Guards against an empty check: if contrast left this luminance unchanged, a
                // kernel that ignored contrast would pass.
                ASSERT_NE(expected, l);
                EXPECT_NEAR(luminance(out, i), expected, 1e-6) << k.name << " contrast " << contrast << " pixel " << i / 3;
                // Red and blue are compared relative to green. If both ratios hold, the three
                // channels were scaled by one common factor and the hue is kept.
                for (int c : {0, 2})
                    EXPECT_NEAR(out[i + c] / out[i + 1], plain[i + c] / plain[i + 1], 1e-5)
                        << k.name << " contrast " << contrast << " pixel " << i / 3 << " channel " << c;
            }
        }
    }
}

// The contrast white point (the luminance that maps to 1) is the 99.95th percentile
// of the gained luminance above black: of 10,000 distinct samples, element
// ⌊0.9995 × 9999⌋ = 9994.
TEST(OutputContrast, WhitePointIsThe9995thPercentile) {
    ImageBuffer image(100, 100);
    std::mt19937 random(5);
    std::uniform_real_distribution<double> level(0.01, 0.5);
    for (float& v : image.pixels) v = static_cast<float>(level(random));
    const StretchLayers layers{image, image, false};
    const auto stats = PostStackStatistics::collectContrast(layers, Recipe{}, CancellationToken::none);
    ASSERT_TRUE(stats);
    std::vector<double> lum;
    for (std::size_t i = 0; i < image.pixels.size(); i += 3) {
        double y = 0;
        const double w[3] = {0.2126, 0.7152, 0.0722};
        // Black is subtracted and floored at 0 per channel before the gain and weight, so a
        // channel under its black level can't pull the pixel's luminance down.
        for (int c = 0; c < 3; ++c) y += w[c] * stats->gain[c] * std::max(0.0, double(image.pixels[i + c]) - stats->black[c]);
        lum.push_back(y);
    }
    std::sort(lum.begin(), lum.end());
    ASSERT_EQ(lum.size(), 10000u);
    // The neighbours must differ from element 9994, otherwise an index that is off by one would
    // still give the expected white point.
    ASSERT_LT(lum[9993], lum[9994]);
    ASSERT_LT(lum[9994], lum[9995]);
    EXPECT_NEAR(stats->span, lum[9994], 1e-12);
    // The median is element ⌊0.5 × 9999⌋ = 4999, expressed as a fraction of the white point.
    EXPECT_NEAR(stats->xMed, lum[4999] / lum[9994], 1e-12);
}
