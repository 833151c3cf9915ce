// A small drifting night through drift planning, warping, sky matching, the
// aligned-frame store and the stacker.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>

#include "core/stacking/DriftTrim.hpp"
#include "core/stacking/SkyLevelMatch.hpp"
#include "core/stacking/Stacker.hpp"
#include "core/stars/Aligner.hpp"
#include "tests/support/TempDir.hpp"

namespace velnor {
namespace {

constexpr std::int64_t nightW = 800, nightH = 600;
// Frame i drifts by 2(i − 6) columns, from −12 to +10. With twelve frames the upper median is
// element 6, so the reference has drift 0.
constexpr int frameCount = 12, referenceIndex = 6, trailFrame = 2;
constexpr double noiseSigma = 0.003, referenceSky = 0.06;
// Gains and sky offsets: the reference frame (gain 1, sky 0.06) is the upper
// median of both, so the normalised night sits on the reference's sky.
constexpr double gains[frameCount] = {0.90, 0.92, 0.94, 0.96, 0.98, 0.99, 1.00, 1.02, 1.04, 1.06, 1.08, 1.10};
// Even the darkest sky, frame 0's 0.9 · 0.06 − 0.013 = 0.041, lies over 13 noise sigmas above
// zero.
constexpr double skyOffsets[frameCount] = {-0.013, 0.012, -0.01, 0.015, -0.005, -0.018, 0, 0.008, -0.012, 0.016, -0.008, 0.005};

// The trail in reference coordinates: y = 0.3·x + 100.
double trailDistance(double x, double y) { return std::fabs(0.3 * x - y + 100) / std::sqrt(1.09); }

// Positions are in reference coordinates; the peak is the height above the sky before a frame's
// gain is applied.
struct NightStar {
    double x, y, peak;
};

// The x range reaches 30 columns past both edges, more than the largest drift of 12, so drifted
// frames find stars at their borders too. Candidates within 25 pixels of the trail are drawn again
// until 400 remain, which keeps star light off the trail and its neighbourhood.
std::vector<NightStar> makeStars() {
    std::mt19937 rng(11);
    std::uniform_real_distribution<double> ux(-30, nightW + 30), uy(0, nightH), peak(0.1, 0.6);
    std::vector<NightStar> stars;
    while (stars.size() < 400) {
        // Braces evaluate left to right, so each star draws x, y and peak in a fixed order.
        NightStar s{ux(rng), uy(rng), peak(rng)};
        if (trailDistance(s.x, s.y) > 25) stars.push_back(s);
    }
    return stars;
}

// Frame i sees reference point (x, y) at frame pixel (x + 2(i − 6), y).
SimilarityTransform transformOf(int i) { return {1, 0, 2.0 * (i - referenceIndex), 0}; }

// Renders the scene once without noise, then applies gain, sky, trail and noise per pixel. The
// seed depends on i, so frames have different noise but each can be made again.
ImageBuffer makeFrame(int i, const std::vector<NightStar>& stars, bool withTrail) {
    ImageBuffer frame(nightW, nightH);
    std::mt19937 rng(100 + i);
    std::normal_distribution<double> noise(0, noiseSigma);
    // Must agree with transformOf, or the warp would not bring the stars back onto the reference.
    const double shift = 2.0 * (i - referenceIndex);
    std::vector<double> scene(static_cast<std::size_t>(nightW * nightH), 0.0);
    for (const NightStar& s : stars) {
        const double fx = s.x + shift;
        // Pixels left out are more than 6 pixels, or 4 star sigmas, away and would gain at most
        // 0.6 · e^−8 ≈ 0.0002, far below the noise. The clamps leave an empty loop for a star
        // wholly outside the frame.
        for (std::int64_t y = std::max<std::int64_t>(0, std::int64_t(s.y) - 6); y < std::min<std::int64_t>(nightH, std::int64_t(s.y) + 7); ++y)
            for (std::int64_t x = std::max<std::int64_t>(0, std::int64_t(fx) - 6); x < std::min<std::int64_t>(nightW, std::int64_t(fx) + 7); ++x) {
                const double r2 = (x - fx) * (x - fx) + (y - s.y) * (y - s.y);
                scene[x + y * nightW] += s.peak * std::exp(-r2 / (2 * 1.5 * 1.5));
            }
    }
    const double sky = gains[i] * referenceSky + skyOffsets[i];
    for (std::int64_t y = 0; y < nightH; ++y)
        for (std::int64_t x = 0; x < nightW; ++x) {
            double v = gains[i] * scene[x + y * nightW] + sky;
            // Subtracting the shift returns to reference coordinates, where the trail is defined.
            // Its 0.4 is added after the gain.
            if (withTrail && trailDistance(x - shift, y) < 1.5) v += 0.4;
            // Each channel draws its own noise, so the frames are not grey.
            for (int c = 0; c < 3; ++c) frame.pixels[frame.index(x, y) + c] = static_cast<float>(v + noise(rng));
        }
    return frame;
}

// The three vectors are indexed by frame; each entry of matches is then indexed by channel.
struct Night {
    DriftTrim::Plan plan;
    std::vector<AlignedFrames::Footprint> footprints;
    std::vector<ImageBuffer> warped;
    std::vector<std::vector<SkyLevelMatch::Normalization>> matches;
};

Night prepareNight() {
    const auto stars = makeStars();
    std::vector<SimilarityTransform> transforms;
    for (int i = 0; i < frameCount; ++i) transforms.push_back(transformOf(i));
    Night night;
    night.plan = DriftTrim(1.0).plan(transforms, nightW, nightH, std::nullopt);
    const Aligner aligner(2.0, 40, {0.9, 1.1}, 100.0);
    const StackCanvas& canvas = night.plan.canvas;
    for (int i = 0; i < frameCount; ++i) {
        // The same warp resamples the frame and defines its footprint, so coverage and pixels
        // agree.
        const SimilarityTransform warp = canvas.warp(transforms[i]);
        night.footprints.push_back({warp, nightW, nightH});
        night.warped.push_back(aligner.warp(makeFrame(i, stars, i == trailFrame), warp, {canvas.width, canvas.height}));
    }
    // A separate loop, because even frame 0 is measured against warped frame 6, which must exist
    // first.
    for (int i = 0; i < frameCount; ++i)
        night.matches.push_back(SkyLevelMatch::measure(night.warped[i], night.warped[referenceIndex], night.footprints[i],
                                                       night.footprints[referenceIndex]));
    return night;
}

// Reads the night without changing it, so the disk and memory stores receive the same frames in
// the same order.
void fillStore(AlignedFrames& store, const Night& night) {
    for (int i = 0; i < frameCount; ++i) {
        std::array<double, 3> difference{}, scale{}, noise{};
        for (int c = 0; c < 3; ++c) {
            difference[c] = night.matches[i][c].difference;
            scale[c] = night.matches[i][c].scale;
            noise[c] = night.matches[i][c].noise;
        }
        store.append(night.warped[i], night.footprints[i], difference, scale, noise);
    }
}

TEST(StackerNight, DriftingNightWithATrail) {
    const Night night = prepareNight();
    EXPECT_EQ(night.plan.canvas.originX, 0);  // median drift 0
    // Frame 0 starts at column 12 and frame 11 ends at 789, leaving 778 common columns.
    EXPECT_EQ(night.plan.keptArea, (DriftTrim::Area{12, 0, nightW - 22, nightH}));

    test::TempDir dir;
    const std::int64_t budget = 0;
    ASSERT_GT(AlignedFrames::bytesNeeded(frameCount, nightW, nightH), budget);  // so the night goes to disk
    Stacker::Stacked onDisk;
    std::filesystem::path folder;
    {
        AlignedFrames store(nightW, nightH, dir.path());
        // Copied while the store lives, since the check after the block needs the path once the
        // store is gone.
        folder = *store.cacheDirectory();
        fillStore(store, night);
        onDisk = Stacker(3, 2).stackWithCoverage(store, CancellationToken::none);
    }
    EXPECT_FALSE(std::filesystem::exists(folder));

    AlignedFrames memory(nightW, nightH);
    fillStore(memory, night);
    const auto inMemory = Stacker(3, 2).stackWithCoverage(memory, CancellationToken::none);
    // Compares bits, not values within a tolerance: where the frames are kept must not change the
    // result.
    EXPECT_EQ(std::memcmp(onDisk.master.pixels.data(), inMemory.master.pixels.data(), onDisk.master.pixels.size() * 4), 0);
    EXPECT_EQ(onDisk.coverage, inMemory.coverage);

    // Kept width by the coverage rule: every frame covers 12 … 789; 11 of 12 cover 10 … 791.
    EXPECT_EQ(DriftTrim(1.0).keptArea(onDisk.coverage, frameCount, nightW, nightH), (DriftTrim::Area{12, 0, 778, nightH}));
    // 0.9 · 12 = 10.8, so 11 frames are needed. Frame 1 starts at 10 and frame 10 ends at 791: 782
    // columns.
    EXPECT_EQ(DriftTrim(0.9).keptArea(onDisk.coverage, frameCount, nightW, nightH), (DriftTrim::Area{10, 0, 782, nightH}));

    const ImageBuffer& master = onDisk.master;
    // The sky: median of the kept area's green samples equals the reference sky.
    std::vector<float> green;
    for (std::int64_t y = 0; y < nightH; ++y)
        for (std::int64_t x = 12; x < 790; ++x) green.push_back(master.pixels[master.index(x, y) + 1]);
    // Stars cover a minority of the pixels, so the median stays close to the sky where a mean
    // would be pulled up.
    std::nth_element(green.begin(), green.begin() + green.size() / 2, green.end());
    EXPECT_NEAR(green[green.size() / 2], referenceSky, 1e-3);

    // No trail: along the trail the master matches lines 8 rows above and below.
    double along = 0, beside = 0;
    int n = 0;
    const double shift = 2.0 * (trailFrame - referenceIndex);
    for (std::int64_t x = 40; x < 760; ++x) {
        const std::int64_t y = std::llround(0.3 * (x - shift) + 100);
        // The rows y − 8 and y + 8 are read below and must lie inside the master.
        if (y < 10 || y >= nightH - 10) continue;
        for (int c = 0; c < 3; ++c) {
            along += master.pixels[master.index(x, y) + c];
            beside += 0.5 * (master.pixels[master.index(x, y - 8) + c] + master.pixels[master.index(x, y + 8) + c]);
            ++n;
        }
    }
    // The noise of a plain mean of twelve equally noisy frames: 0.003 / √12 ≈ 0.00087, which makes
    // the limit below about 0.0026.
    const double masterSigma = noiseSigma / std::sqrt(double(frameCount));
    EXPECT_LT(std::fabs(along / n - beside / n), 3 * masterSigma);
}

}  // namespace
}  // namespace velnor
