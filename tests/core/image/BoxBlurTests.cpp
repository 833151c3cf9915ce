/*
 * Checks BoxBlur::apply against a slow two-pass mean and against cases worked by hand. The
 * parameterized suite sends the same seeded noise through both and compares sample by sample
 * within 2e-5. The plain tests then fix what noise shows poorly: a radius of zero or less, exact
 * values at the ends of a row, and a constant plane. Planes are row-major, so sample (x, y) sits
 * at y * w + x.
 */
#include "core/image/BoxBlur.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

namespace velnor {
namespace {

// Straightforward reference: each output is the mean of the samples inside the
// cut window, first along rows, then along columns, in double precision.
std::vector<double> referenceBlur(const std::vector<float>& plane, int w, int h, int r) {
    std::vector<double> row(plane.size()), out(plane.size());
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            double sum = 0;
            int n = 0;
            // The bounds cut the window at the border and n counts what is left: with w = 5, r = 1
            // and x = 0, k runs over 0 and 1 and n is 2. The site itself is always inside, so n is
            // never zero.
            for (int k = std::max(0, x - r); k <= std::min(w - 1, x + r); ++k, ++n) sum += plane[y * w + k];
            row[y * w + x] = sum / n;
        }
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            double sum = 0;
            int n = 0;
            // Averaging the row means equals averaging the whole cut rectangle, because for a
            // given x each row was averaged over the same number of samples.
            for (int k = std::max(0, y - r); k <= std::min(h - 1, y + r); ++k, ++n) sum += row[k * w + x];
            out[y * w + x] = sum / n;
        }
    return out;
}

struct BlurCase {
    int width, height, radius;
};

class BoxBlurMatchesReference : public ::testing::TestWithParam<BlurCase> {};

TEST_P(BoxBlurMatchesReference, AveragesOnlySamplesInsideTheImage) {
    const auto [w, h, r] = GetParam();
    std::mt19937 random(7);
    std::uniform_real_distribution<float> uniform(0.0f, 1.0f);
    std::vector<float> plane(static_cast<std::size_t>(w * h));
    for (float& v : plane) v = uniform(random);
    const std::vector<float> blurred = BoxBlur::apply(plane, w, h, r);
    const std::vector<double> expected = referenceBlur(plane, w, h, r);
    ASSERT_EQ(blurred.size(), plane.size());
    for (std::size_t i = 0; i < plane.size(); ++i) EXPECT_NEAR(blurred[i], expected[i], 2e-5) << "at " << i;
}

// Radius 50 on 9 × 5 reaches past both sides, so each output is the mean of the whole plane. The
// planes one sample wide or high turn one of the two passes into a plain copy.
INSTANTIATE_TEST_SUITE_P(Sizes, BoxBlurMatchesReference,
                         ::testing::Values(BlurCase{17, 11, 1}, BlurCase{17, 11, 3}, BlurCase{40, 30, 7},
                                           BlurCase{9, 5, 50}, BlurCase{1, 13, 2}, BlurCase{13, 1, 4},
                                           BlurCase{1, 1, 3}));

TEST(BoxBlur, NonPositiveRadiusReturnsThePlaneUnchanged) {
    const std::vector<float> plane{1, 5, 2, 8, 3, 9};
    EXPECT_EQ(BoxBlur::apply(plane, 3, 2, 0), plane);
    EXPECT_EQ(BoxBlur::apply(plane, 3, 2, -4), plane);
}

TEST(BoxBlur, EdgeWindowsAreCutAtTheBorder) {
    // One row: the ends average two samples, the interior three.
    const std::vector<float> plane{1, 2, 3, 4, 5};
    const std::vector<float> blurred = BoxBlur::apply(plane, 5, 1, 1);
    const std::vector<float> expected{1.5f, 2, 3, 4, 4.5f};
    for (std::size_t i = 0; i < plane.size(); ++i) EXPECT_FLOAT_EQ(blurred[i], expected[i]);
}

TEST(BoxBlur, ConstantPlaneStaysConstantEverywhere) {
    const int w = 64, h = 48;
    const std::vector<float> plane(static_cast<std::size_t>(w * h), 0.37f);
    // Dividing by the full window instead of the samples inside it would darken the borders: at
    // radius 1 a corner has 4 of 9 samples and would come out near 0.164 instead of 0.37.
    for (int radius : {1, 5, 30, 100}) {
        const std::vector<float> blurred = BoxBlur::apply(plane, w, h, radius);
        for (float v : blurred) ASSERT_NEAR(v, 0.37f, 1e-5f) << "radius " << radius;
    }
}

}  // namespace
}  // namespace velnor
