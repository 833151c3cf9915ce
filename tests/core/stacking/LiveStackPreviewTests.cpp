#include "core/stacking/LiveStackPreview.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace velnor {
namespace {

TEST(LiveStackPreview, Factor) {
    EXPECT_EQ(LiveStackPreview::factorFor(6000, 4000, 2048), 3);
    EXPECT_EQ(LiveStackPreview::factorFor(1000, 800, 2048), 1);
    EXPECT_EQ(LiveStackPreview::factorFor(4096, 10, 2048), 2);
    const LiveStackPreview preview(6000, 4000, 2048);
    EXPECT_EQ(preview.width, 2000);
    EXPECT_EQ(preview.height, 1333);
}

TEST(LiveStackPreview, EmptyPreviewIsAZeroPicture) {
    const LiveStackPreview preview(40, 20, 16);
    const auto mean = preview.meanAndOrigin();
    EXPECT_EQ(mean.picture, ImageBuffer(13, 6));
    EXPECT_EQ(mean.x, 0);
    EXPECT_EQ(mean.y, 0);
}

ImageBuffer filled(std::int64_t w, std::int64_t h, float v) {
    ImageBuffer image(w, h);
    for (std::size_t i = 0; i < image.pixels.size(); ++i) image.pixels[i] = v + static_cast<float>(i % 3);
    return image;
}

TEST(LiveStackPreview, FullyCoveredFramesAverage) {
    LiveStackPreview preview(40, 20, 20);  // factor 2 → 20 × 10
    const AlignedFrames::Footprint all{SimilarityTransform::identity, 40, 20};
    preview.add(filled(40, 20, 1), all);
    preview.add(filled(40, 20, 3), all);
    EXPECT_TRUE(std::all_of(preview.counts.begin(), preview.counts.end(), [](float c) { return c == 2; }));
    const auto mean = preview.meanAndOrigin();
    EXPECT_EQ(mean.x, 0);
    EXPECT_EQ(mean.picture.width, 20);
    EXPECT_EQ(mean.picture.pixels[0], 2.0f);
    EXPECT_EQ(mean.picture.pixels[4], 3.0f);
    EXPECT_EQ(preview.mean(), mean.picture);
}

TEST(LiveStackPreview, ShiftedFrameCutsToTheCommonArea) {
    LiveStackPreview preview(40, 20, 20);  // factor 2
    preview.add(filled(40, 20, 1), {SimilarityTransform::identity, 40, 20});
    // Shifted by ten full pixels: canvas x maps to source x − 10.
    preview.add(filled(40, 20, 1), {{1, 0, -10, 0}, 40, 20});
    EXPECT_EQ(preview.counts[0], 1.0f);  // only the first frame covered it
    const auto mean = preview.meanAndOrigin();
    // Preview pixel x covers canvas x·2 … x·2 + 1; all corners inside from x = 5.
    EXPECT_EQ(mean.x, 5);
    EXPECT_EQ(mean.y, 0);
    EXPECT_EQ(mean.picture.width, 15);
    EXPECT_EQ(mean.picture.height, 10);
}

TEST(LiveStackStretch, GainAndNoise) {
    const LiveStackStretch flat(ImageBuffer(30, 20));
    EXPECT_EQ(flat.noiseSigma, (std::array<float, 3>{1, 1, 1}));

    ImageBuffer picture(4, 1, {0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.7f, 0.7f, 0.7f});
    LiveStackStretch stretch = flat;
    stretch.noiseSigma = {0.1f, 0.1f, 0.1f};
    for (auto [frames, gain] : {std::pair{16, 2.0f}, std::pair{100, 2.5f}, std::pair{0, 1.0f}}) {
        ImageBuffer p = picture;
        stretch.apply(p, frames);
        EXPECT_FLOAT_EQ(p.pixels[0], 0.08f);  // the median stays at 0.08
        const float k = gain / (4 * 0.1f);
        EXPECT_FLOAT_EQ(p.pixels[9], std::min(std::asinh(k * 0.2f) * 0.12f + 0.08f, 1.0f)) << frames;
    }
}

TEST(LiveStackStretch, MeasuresNoiseFromNeighbourDifferences) {
    // Alternating 0 and 1 along rows: differences ±1, median +1 (upper), MAD over
    // deviations {0, 2}: upper median.
    ImageBuffer image(6, 2);
    for (std::int64_t i = 0; i < 12; ++i)
        for (int c = 0; c < 3; ++c) image.pixels[i * 3 + c] = static_cast<float>(i % 2);
    const LiveStackStretch stretch(image);
    // Differences: +1, −1, +1, −1, +1 per row → sorted −1 −1 −1 ... median (index 5 of 10) +1;
    // deviations 2 ×4... MAD at index 5 of {0×6, 2×4} sorted = 0 → fallback to √(Σd²/n).
    const float expected = std::sqrt(16.0f / 10.0f) * 0.70710677f;
    for (float s : stretch.noiseSigma) EXPECT_FLOAT_EQ(s, expected);
}

}  // namespace
}  // namespace velnor
