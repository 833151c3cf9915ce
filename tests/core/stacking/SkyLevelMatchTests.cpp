#include "core/stacking/SkyLevelMatch.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <optional>
#include <utility>
#include <random>
#include <string>
#include <thread>

namespace velnor {
namespace {

// The image with its green and blue channels set to its red: a grey frame.
ImageBuffer greyOf(ImageBuffer image) {
    for (std::size_t i = 0; i < image.pixels.size(); i += 3)
        image.pixels[i + 1] = image.pixels[i + 2] = image.pixels[i];
    return image;
}

// A grey frame's one channel.
Samples planeOf(const ImageBuffer& image) {
    Samples plane(image.pixelCount());
    for (std::size_t i = 0; i < plane.size(); ++i) plane[i] = image.pixels[i * 3];
    return plane;
}

// A noisy sky of 0.05 with bright square "stars" every 40 pixels.
ImageBuffer starField(std::int64_t w, std::int64_t h, bool stars) {
    ImageBuffer image(w, h);
    std::mt19937 rng(3);
    std::normal_distribution<float> noise(0.05f, 0.002f);
    for (auto& v : image.pixels) v = noise(rng);
    for (std::int64_t y = 0; stars && y + 8 < h; y += 40)
        for (std::int64_t x = 0; x + 8 < w; x += 40)
            for (std::int64_t dy = 0; dy < 8; ++dy)
                for (std::int64_t dx = 0; dx < 8; ++dx)
                    for (int c = 0; c < 3; ++c) image.pixels[image.index(x + dx, y + dy) + c] += 0.5f;
    return image;
}

ImageBuffer affine(const ImageBuffer& image, float scale, float offset) {
    ImageBuffer out = image;
    for (auto& v : out.pixels) v = scale * v + offset;
    return out;
}

double expectedNoise(const ImageBuffer& frame, int c) {
    std::vector<double> d;
    for (std::int64_t y = 0; y <= frame.height - 4; ++y)
        for (std::int64_t x = 0; x <= frame.width - 4; ++x)
            d.push_back(std::fabs(double(frame.pixels[frame.index(x + 1, y) + c]) - double(frame.pixels[frame.index(x, y) + c])));
    std::sort(d.begin(), d.end());
    return d[d.size() / 2] * 1.4826 * SkyLevelMatch::neighborDifferenceToSigma;
}

const AlignedFrames::Footprint whole{SimilarityTransform::identity, 200, 160};

TEST(SkyLevelMatch, IdenticalFramesMatchExactly) {
    const ImageBuffer reference = starField(200, 160, true);
    const auto result = SkyLevelMatch::measure(reference, reference, whole, std::nullopt);
    ASSERT_EQ(result.size(), 3u);
    for (int c = 0; c < 3; ++c) {
        EXPECT_DOUBLE_EQ(result[c].scale, 1.0);
        EXPECT_DOUBLE_EQ(result[c].difference, 0.0);
        EXPECT_NEAR(result[c].noise, expectedNoise(reference, c), 1e-12);
    }
}

TEST(SkyLevelMatch, FindsScaleAndDifference) {
    const ImageBuffer reference = starField(200, 160, true);
    const auto result = SkyLevelMatch::measure(affine(reference, 2, 0.01f), reference, whole, whole);
    for (const auto& n : result) {
        EXPECT_NEAR(n.scale, 2.0, 1e-5);
        EXPECT_NEAR(n.difference, 0.01, 1e-5);
    }
}

// A thread keeps its working lists from one frame to the next: a frame
// measured after a larger one, or after the lists were given back, measures
// as on a fresh thread.
TEST(SkyLevelMatch, ReusedWorkingListsGiveTheSameResults) {
    const ImageBuffer reference = starField(200, 160, true);
    const ImageBuffer frame = affine(reference, 1.5f, 0.02f);
    const AlignedFrames::Footprint shifted{SimilarityTransform{1, 0, 30, 20}, 200, 160};
    std::vector<SkyLevelMatch::Normalization> fresh;
    std::thread([&] { fresh = SkyLevelMatch::measure(frame, reference, shifted, whole); }).join();
    ASSERT_EQ(fresh.size(), 3u);

    (void)SkyLevelMatch::measure(reference, reference, whole, std::nullopt);
    const auto afterLarger = SkyLevelMatch::measure(frame, reference, shifted, whole);
    SkyLevelMatch::releaseWorkingLists();
    const auto afterRelease = SkyLevelMatch::measure(frame, reference, shifted, whole);
    for (const auto& result : {afterLarger, afterRelease}) {
        ASSERT_EQ(result.size(), 3u);
        for (int c = 0; c < 3; ++c) {
            EXPECT_EQ(result[c].scale, fresh[c].scale);
            EXPECT_EQ(result[c].difference, fresh[c].difference);
            EXPECT_EQ(result[c].noise, fresh[c].noise);
        }
    }
    EXPECT_GT(SkyLevelMatch::workingListBytes(200, 160), 0);
    EXPECT_EQ(SkyLevelMatch::workingListBytes(3, 160), 0);
}

// Lanes sharing fewer sets of lists take turns at the match: no more frames
// are measured at once than the turns allow; a narrower allowance holds a
// new turn back until enough have ended, and a wider one lets a waiting
// lane in at once.
TEST(SkyLevelMatch, TurnsLetNoMoreFramesAtOnceThanAllowed) {
    {
        SkyLevelMatch::Turns turns(2);
        std::atomic<int> inside{0}, most{0};
        std::vector<std::thread> lanes;
        for (int i = 0; i < 6; ++i)
            lanes.emplace_back([&] {
                for (int k = 0; k < 20; ++k) {
                    const SkyLevelMatch::Turns::Turn turn(turns);
                    const int now = ++inside;
                    int seen = most.load();
                    while (now > seen && !most.compare_exchange_weak(seen, now)) {
                    }
                    std::this_thread::sleep_for(std::chrono::microseconds(200));
                    --inside;
                }
            });
        for (auto& lane : lanes) lane.join();
        EXPECT_LE(most.load(), 2);
    }

    SkyLevelMatch::Turns turns(2);
    std::optional<SkyLevelMatch::Turns::Turn> first(std::in_place, turns), second(std::in_place, turns);
    turns.allow(1);
    std::atomic<bool> entered{false};
    std::thread third([&] {
        const SkyLevelMatch::Turns::Turn turn(turns);
        entered = true;
    });
    first.reset();
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_FALSE(entered.load()) << "a turn began with the allowance narrowed to one still taken";
    turns.allow(2);
    third.join();
    EXPECT_TRUE(entered.load());
}

TEST(SkyLevelMatch, EmptySkyMatchesMediansOnly) {
    const ImageBuffer reference = starField(200, 160, false);
    const auto result = SkyLevelMatch::measure(affine(reference, 1.5f, 0.02f), reference, whole, std::nullopt);
    for (const auto& n : result) {
        EXPECT_EQ(n.scale, 1.0);
        EXPECT_NEAR(n.difference, 0.5 * 0.05 + 0.02, 1e-3);
    }
}

// An inverted frame would give a negative gain: it is matched by level only,
// and the problem is logged.
TEST(SkyLevelMatch, UnusableGainFallsBackToLevelsAndIsLogged) {
    const ImageBuffer reference = starField(200, 160, true);
    std::vector<std::string> lines;
    const auto result = SkyLevelMatch::measure(affine(reference, -1, 1), reference, whole, std::nullopt,
                                               [&](std::string_view line) { lines.emplace_back(line); });
    for (const auto& n : result) {
        EXPECT_EQ(n.scale, 1.0);
        EXPECT_TRUE(std::isfinite(n.difference));
    }
    // The channels are fitted side by side; their lines still come in channel order.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_TRUE(lines[0].starts_with("  Sky match: the red gain"));
    EXPECT_TRUE(lines[1].starts_with("  Sky match: the green gain"));
    EXPECT_TRUE(lines[2].starts_with("  Sky match: the blue gain"));
}

// A grey frame has three equal channels: each is matched as the red channel of a
// colour frame holding the same red (blocks left out by the footprint, a band or
// a missing pixel included), and an unusable gain is still told per channel.
TEST(SkyLevelMatch, GreyFramesMatchEveryChannelAsTheFirst) {
    const ImageBuffer colourReference = starField(200, 160, true);
    ImageBuffer colourFrame = affine(colourReference, 1.5f, 0.02f);
    colourFrame.pixels[colourFrame.index(57, 61)] = std::nanf("");
    const AlignedFrames::Footprint shifted{SimilarityTransform{1, 0, 30, 20}, 200, 160};
    const std::vector<SkyLevelMatch::Band> bands{{120, 40, 0.6, 0.8, 5}};
    const auto colour = SkyLevelMatch::measure(colourFrame, colourReference, shifted, whole, {}, bands);
    const auto grey =
        SkyLevelMatch::measure(greyOf(colourFrame), greyOf(colourReference), shifted, whole, {}, bands);
    ASSERT_EQ(grey.size(), 3u);
    for (int c = 0; c < 3; ++c) {
        EXPECT_EQ(grey[c].scale, colour[0].scale);
        EXPECT_EQ(grey[c].difference, colour[0].difference);
        EXPECT_EQ(grey[c].noise, colour[0].noise);
    }

    std::vector<std::string> lines;
    (void)SkyLevelMatch::measure(greyOf(affine(colourReference, -1, 1)), greyOf(colourReference), whole, std::nullopt,
                                 [&](std::string_view line) { lines.emplace_back(line); });
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_TRUE(lines[2].starts_with("  Sky match: the blue gain"));
}

// A grey pair held as planes is matched as the same pair with three equal
// channels: the same three entries bit for bit, with a missing pixel, a
// partial footprint, a reference footprint, an excluded band, and the log
// lines of an unusable gain.
TEST(SkyLevelMatch, PlanesMatchAsTheirGreyFrames) {
    const ImageBuffer reference = greyOf(starField(203, 161, true));
    ImageBuffer frame = greyOf(affine(reference, 1.5f, 0.02f));
    for (int c = 0; c < 3; ++c) frame.pixels[frame.index(57, 61) + static_cast<std::size_t>(c)] = std::nanf("");
    const AlignedFrames::Footprint shifted{SimilarityTransform{1, 0, 30, 20}, 203, 161};
    const AlignedFrames::Footprint referenceFootprint{SimilarityTransform{1, 0, -3, 2}, 203, 161};
    const std::vector<SkyLevelMatch::Band> bands{{120, 40, 0.6, 0.8, 5}};
    struct Case {
        const ImageBuffer* frame;
        std::optional<AlignedFrames::Footprint> referenceFootprint;
    };
    const ImageBuffer flipped = greyOf(affine(reference, -1, 1));
    for (const Case& k : {Case{&frame, std::nullopt}, Case{&frame, referenceFootprint}, Case{&flipped, std::nullopt}}) {
        std::vector<std::string> fromFrames, fromPlanes;
        const auto expected = SkyLevelMatch::measure(*k.frame, reference, shifted, k.referenceFootprint,
                                                     [&](std::string_view line) { fromFrames.emplace_back(line); }, bands);
        const auto got = SkyLevelMatch::measurePlanes(
            planeOf(*k.frame), planeOf(reference), 203, 161, shifted, k.referenceFootprint,
            [&](std::string_view line) { fromPlanes.emplace_back(line); }, bands);
        ASSERT_EQ(got.size(), 3u);
        EXPECT_EQ(got, expected);
        EXPECT_EQ(fromPlanes, fromFrames);
    }
    EXPECT_THROW((void)SkyLevelMatch::measurePlanes(planeOf(frame), planeOf(reference), 203, 160, shifted, std::nullopt),
                 PreconditionError);
}

// Canvases a few pixels across, whose rows end part way through a run of
// blocks taken side by side: planes still match as their grey frames.
TEST(SkyLevelMatch, SmallPlanesMatchAsTheirGreyFrames) {
    std::mt19937 rng(17);
    std::uniform_real_distribution<float> sky(0.04f, 0.06f);
    for (const std::int64_t height : {4, 5, 7})
        for (std::int64_t width = 4; width <= 13; ++width) {
            ImageBuffer frame(width, height), reference(width, height);
            Samples framePlane(static_cast<std::size_t>(width * height)), referencePlane(framePlane.size());
            for (std::size_t i = 0; i < framePlane.size(); ++i) {
                framePlane[i] = sky(rng);
                referencePlane[i] = sky(rng);
                for (std::size_t c = 0; c < 3; ++c) {
                    frame.pixels[i * 3 + c] = framePlane[i];
                    reference.pixels[i * 3 + c] = referencePlane[i];
                }
            }
            const AlignedFrames::Footprint all{SimilarityTransform::identity, width, height};
            EXPECT_EQ(SkyLevelMatch::measurePlanes(framePlane, referencePlane, width, height, all, std::nullopt),
                      SkyLevelMatch::measure(frame, reference, all, std::nullopt))
                << width << " × " << height;
        }
}

// Channels equal in the upper half and apart below: every channel is matched
// on its own blocks, as a grey pair made of that channel would be.
TEST(SkyLevelMatch, FramesGreyInPartMatchEachChannelOnItsOwn) {
    auto greyAbove = [](ImageBuffer image, std::int64_t rows) {
        for (std::int64_t y = 0; y < rows; ++y)
            for (std::int64_t x = 0; x < image.width; ++x) {
                float* p = image.pixels.data() + image.index(x, y);
                p[1] = p[2] = p[0];
            }
        return image;
    };
    auto channelAsGrey = [](ImageBuffer image, int c) {
        for (std::size_t i = 0; i < image.pixels.size(); i += 3)
            image.pixels[i] = image.pixels[i + 1] = image.pixels[i + 2] = image.pixels[i + static_cast<std::size_t>(c)];
        return image;
    };
    const ImageBuffer reference = greyAbove(starField(200, 160, true), 80);
    ImageBuffer frame = affine(starField(200, 160, true), 1.5f, 0.02f);
    for (std::size_t i = 0; i < frame.pixels.size(); i += 3) frame.pixels[i + 2] *= 1.25f;
    frame = greyAbove(std::move(frame), 80);
    const AlignedFrames::Footprint shifted{SimilarityTransform{1, 0, 30, 20}, 200, 160};
    const auto result = SkyLevelMatch::measure(frame, reference, shifted, whole);
    ASSERT_EQ(result.size(), 3u);
    EXPECT_NE(result[2].scale, result[0].scale);
    for (int c = 0; c < 3; ++c) {
        const auto alone =
            SkyLevelMatch::measure(channelAsGrey(frame, c), channelAsGrey(reference, c), shifted, whole);
        EXPECT_EQ(result[c].scale, alone[0].scale) << c;
        EXPECT_EQ(result[c].difference, alone[0].difference) << c;
        EXPECT_EQ(result[c].noise, alone[0].noise) << c;
    }
}

TEST(SkyLevelMatch, SkipsUncoveredAndNonFiniteBlocks) {
    const ImageBuffer reference = starField(200, 160, true);
    ImageBuffer frame = affine(reference, 2, 0.01f);
    // Columns 150 … 199 are outside the frame's footprint: poison them.
    for (std::int64_t y = 0; y < 160; ++y)
        for (std::int64_t x = 150; x < 200; ++x) frame.pixels[frame.index(x, y)] = 1e6f;
    frame.pixels[frame.index(10, 10)] = std::nanf("");
    const AlignedFrames::Footprint partial{{1, 0, 50, 0}, 200, 160};  // covers canvas x 0 … 149
    const auto result = SkyLevelMatch::measure(frame, reference, partial, std::nullopt);
    EXPECT_NEAR(result[0].scale, 2.0, 1e-5);
    EXPECT_NEAR(result[0].difference, 0.01, 1e-5);
}

// The match worked out block by block on one thread, for canvases that
// both images fill: the 4 × 4 blocks at every `step`-th row and column
// (every block for a canvas under 400 000 pixels).
std::vector<SkyLevelMatch::Normalization> blockByBlock(const ImageBuffer& frame, const ImageBuffer& reference,
                                                       std::int64_t step = 1) {
    const auto upperMedian = [](std::vector<double> v) {
        std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
        return v[v.size() / 2];
    };
    std::vector<double> R[3], F[3], D[3];
    for (std::int64_t y = 0; y + 4 <= reference.height; y += step)
        for (std::int64_t x = 0; x + 4 <= reference.width; x += step) {
            double r[3] = {}, f[3] = {}, d[3];
            bool finite = true;
            for (int c = 0; c < 3; ++c) {
                for (std::int64_t dy = 0; dy < 4; ++dy)
                    for (std::int64_t dx = 0; dx < 4; ++dx) {
                        r[c] += reference.pixels[reference.index(x + dx, y + dy) + c];
                        f[c] += frame.pixels[frame.index(x + dx, y + dy) + c];
                    }
                d[c] = std::fabs(double(frame.pixels[frame.index(x + 1, y) + c]) - double(frame.pixels[frame.index(x, y) + c]));
                finite = finite && std::isfinite(r[c]) && std::isfinite(f[c]) && std::isfinite(d[c]);
            }
            for (int c = 0; c < 3 && finite; ++c) {
                R[c].push_back(r[c] * 0.0625);
                F[c].push_back(f[c] * 0.0625);
                D[c].push_back(d[c]);
            }
        }
    std::vector<SkyLevelMatch::Normalization> result;
    for (int c = 0; c < 3; ++c) {
        const double mR = upperMedian(R[c]), mF = upperMedian(F[c]);
        std::vector<double> spread;
        for (double r : R[c]) spread.push_back(std::fabs(r - mR));
        const double threshold = upperMedian(spread) * 1.4826 * 10;
        std::vector<double> ratios;
        for (std::size_t i = 0; i < R[c].size(); ++i)
            if (R[c][i] - mR > threshold) ratios.push_back((F[c][i] - mF) / (R[c][i] - mR));
        const double scale = upperMedian(ratios);
        result.push_back({scale, mF - mR * scale, upperMedian(D[c]) * 1.4826 * SkyLevelMatch::neighborDifferenceToSigma});
    }
    return result;
}

// Missing pixels scattered over many rows drop their blocks; the blocks
// measured side by side, row by row, give what one pass over them gives.
TEST(SkyLevelMatch, MatchesTheBlockByBlockMeasureWithMissingPixels) {
    ImageBuffer reference = starField(200, 160, true);
    ImageBuffer frame = affine(reference, 1.5f, 0.02f);
    for (std::size_t i = 0; i < frame.pixels.size(); i += 3) frame.pixels[i + 2] *= 1.25f;
    for (std::int64_t y = 3; y < 160; y += 7) {
        frame.pixels[frame.index((y * 13) % 200, y) + static_cast<std::size_t>(y % 3)] = std::nanf("");
        reference.pixels[reference.index((y * 29) % 200, y)] = std::numeric_limits<float>::infinity();
    }
    for (const auto& [f, r] : {std::pair{frame, reference}, std::pair{greyOf(frame), greyOf(reference)}}) {
        const auto measured = SkyLevelMatch::measure(f, r, whole, std::nullopt);
        const auto expected = blockByBlock(f, r);
        ASSERT_EQ(measured.size(), 3u);
        for (int c = 0; c < 3; ++c) {
            EXPECT_EQ(measured[c].scale, expected[c].scale) << c;
            EXPECT_EQ(measured[c].difference, expected[c].difference) << c;
            EXPECT_EQ(measured[c].noise, expected[c].noise) << c;
        }
    }
}

// Grey frames, as colour images and as planes: where every sum of their
// samples is exact the blocks share their column sums, elsewhere each block
// is summed in order; either way the match is the block-by-block one. The
// pairs: samples within a few binades, zeros and negative zeros among them;
// a frame with a few samples far smaller, and one with a few far larger
// (sums no longer exact); samples of both signs; each against a reference
// without and with missing samples, whose blocks drop out of exact sums too.
TEST(SkyLevelMatch, GreyBlocksSummedEitherWayMatchTheBlockByBlockMeasure) {
    const auto withSamples = [](ImageBuffer image, float value, std::int64_t every) {
        for (std::size_t i = 0; i < image.pixels.size(); i += static_cast<std::size_t>(every) * 3)
            image.pixels[i] = value;
        return image;
    };
    ImageBuffer zeros = affine(starField(200, 160, true), 1.5f, 0.02f);
    for (std::int64_t y = 20; y < 30; ++y)
        for (std::int64_t x = 0; x < 200; ++x) zeros.pixels[zeros.index(x, y)] = (x + y) % 3 == 0 ? -0.0f : 0.0f;
    const ImageBuffer reference = greyOf(starField(200, 160, true));
    const ImageBuffer references[] = {
        reference, greyOf(withSamples(reference, std::numeric_limits<float>::quiet_NaN(), 331))};
    const ImageBuffer frames[] = {greyOf(zeros), greyOf(withSamples(zeros, 1e-12f, 97)),
                                  greyOf(withSamples(zeros, 3e9f, 1013)),
                                  greyOf(affine(starField(200, 160, true), 2, -0.1f))};
    for (const ImageBuffer& withReference : references)
        for (const ImageBuffer& frame : frames) {
            const auto expected = blockByBlock(frame, withReference);
            const auto fromFrames = SkyLevelMatch::measure(frame, withReference, whole, std::nullopt);
            const auto fromPlanes =
                SkyLevelMatch::measurePlanes(planeOf(frame), planeOf(withReference), 200, 160, whole, std::nullopt);
            ASSERT_EQ(fromFrames.size(), 3u);
            EXPECT_EQ(fromFrames, expected);
            EXPECT_EQ(fromPlanes, expected);
        }
}

// A canvas of 420 000 pixels is measured on every second row and column of
// blocks, as one pass over them gives, for frames and for planes.
TEST(SkyLevelMatch, LargerCanvasesMatchTheBlockByBlockMeasureOnASparserGrid) {
    const ImageBuffer reference = greyOf(starField(700, 600, true));
    const ImageBuffer frame = greyOf(affine(reference, 1.5f, 0.02f));
    const AlignedFrames::Footprint all{SimilarityTransform::identity, 700, 600};
    const auto expected = blockByBlock(frame, reference, 2);
    EXPECT_EQ(SkyLevelMatch::measure(frame, reference, all, std::nullopt), expected);
    EXPECT_EQ(SkyLevelMatch::measurePlanes(planeOf(frame), planeOf(reference), 700, 600, all, std::nullopt), expected);
}

TEST(SkyLevelMatch, BlocksOfAnExcludedBandAreNotMeasured) {
    // A bright trail crosses the reference only: left in, its blocks outnumber the stars' and the frame's gain
    // collapses; with its band excluded the gain and level are those of the stars.
    const ImageBuffer frame = affine(starField(200, 160, true), 1.3f, 0.01f);
    ImageBuffer reference = starField(200, 160, true);
    const double angle = 25.0 * 3.14159265358979 / 180.0;
    const SkyLevelMatch::Band band{100, 80, std::cos(angle), std::sin(angle), 6};
    for (std::int64_t y = 0; y < 160; ++y)
        for (std::int64_t x = 0; x < 200; ++x)
            if (std::fabs((x - band.x) * band.dy - (y - band.y) * band.dx) <= 5.0)
                for (int c = 0; c < 3; ++c) reference.pixels[reference.index(x, y) + c] += 0.5f;

    const auto spoiled = SkyLevelMatch::measure(frame, reference, whole, std::nullopt);
    EXPECT_LT(spoiled[1].scale, 0.5);
    const std::vector<SkyLevelMatch::Band> bands{band};
    const auto result = SkyLevelMatch::measure(frame, reference, whole, std::nullopt, {}, bands);
    for (const auto& n : result) {
        EXPECT_NEAR(n.scale, 1.3, 1e-4);
        EXPECT_NEAR(n.difference, 0.01, 1e-4);
    }
    // A band that misses the frame changes nothing.
    const std::vector<SkyLevelMatch::Band> away{{100, -500, 1, 0, 3}};
    EXPECT_EQ(SkyLevelMatch::measure(frame, frame, whole, std::nullopt, {}, away),
              SkyLevelMatch::measure(frame, frame, whole, std::nullopt));
}

TEST(SkyLevelMatch, NarrowCanvasIsNeutral) {
    const ImageBuffer narrow(3, 50);
    const auto result = SkyLevelMatch::measure(narrow, narrow, {SimilarityTransform::identity, 3, 50}, std::nullopt);
    EXPECT_EQ(result, std::vector<SkyLevelMatch::Normalization>(3, SkyLevelMatch::Normalization::neutral));
}

}  // namespace
}  // namespace velnor
