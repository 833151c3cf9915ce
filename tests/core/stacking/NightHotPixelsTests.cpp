/*
 * Checks how warm photosites that stay put on the sensor are learned from frames whose sky moves,
 * and how they are then subtracted. learningFrames picks frames by their positions, learn takes
 * the median over the frames of each photosite's excess above its neighbours two sites away, and
 * subtract lowers the mapped photosites of a plane. Small arithmetic cases come first, then
 * synthetic planes handed straight to learn, and last FITS files that are read and calibrated on
 * the way. The random inputs use fixed seeds.
 */
#include "core/stacking/NightHotPixels.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "core/stacking/Calibration.hpp"
#include "tests/core/stacking/CalibrationFrames.hpp"
#include "tests/support/TempDir.hpp"

namespace velnor {
namespace {

namespace fs = std::filesystem;
using test::FitsHeader;
using test::TempDir;
using Position = NightHotPixels::Position;

struct FramesCase {
    const char* name;
    std::vector<Position> positions;
    // Nullopt means that too few separated frames are left to learn from; otherwise these are
    // indices into positions, in ascending order.
    std::optional<std::vector<std::int64_t>> expected;
};

std::vector<Position> row(int count, double step) {
    std::vector<Position> positions;
    for (int i = 0; i < count; ++i) positions.push_back({i * step, 0});
    return positions;
}

std::vector<std::int64_t> range(int count) {
    std::vector<std::int64_t> indices;
    for (int i = 0; i < count; ++i) indices.push_back(i);
    return indices;
}

class LearningFramesTest : public ::testing::TestWithParam<FramesCase> {};

TEST_P(LearningFramesTest, ChoosesSeparatedFrames) {
    EXPECT_EQ(NightHotPixels::learningFrames(GetParam().positions), GetParam().expected);
}

std::vector<Position> withCloseOnes() {
    // (1,0) is within 4 px of (0,0); (5,3) is 3 px from (5,0); the rest are well apart.
    std::vector<Position> p{{0, 0}, {1, 0}, {5, 0}, {5, 3}};
    // Adds (15,0) to (65,0) as indices 4 to 9, so that dropping indices 1 and 3 leaves eight
    // frames, the smallest count that still gives an answer.
    for (int i = 1; i <= 6; ++i) p.push_back({5.0 + 10.0 * i, 0});
    return p;
}

// The cases pin the limits. Eight frames exactly 4 px apart are accepted and seven are refused
// however wide their spacing. At 3.999 px only every other one of twelve frames could stay, which
// makes six, too few. Twenty separated frames are thinned evenly to sixteen: i·20/16 rounded down
// gives 0, 1, 2, 3, 5 and so on up to 18. The names become part of the test names, so each must be
// unique and hold only letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, LearningFramesTest,
    ::testing::Values(FramesCase{"closeFramesDropped", withCloseOnes(), std::vector<std::int64_t>{0, 2, 4, 5, 6, 7, 8, 9}},
                      FramesCase{"eight", row(8, 4.0), range(8)},
                      FramesCase{"seven", row(7, 10.0), std::nullopt},
                      FramesCase{"twenty", row(20, 5.0),
                                 std::vector<std::int64_t>{0, 1, 2, 3, 5, 6, 7, 8, 10, 11, 12, 13, 15, 16, 17, 18}},
                      FramesCase{"justUnderFour", row(12, 3.999), std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(NightHotPixelsTest, ExcessAgainstSameColourNeighbours) {
    constexpr std::int64_t w = 5, h = 5;
    std::vector<float> plane(w * h);
    for (std::size_t i = 0; i < plane.size(); ++i) plane[i] = static_cast<float>(i * i % 7);
    // In a Bayer mosaic the same colour repeats every two sites, so the neighbours are two away,
    // not one. At the corner the values are 0 against 4 and 2, an excess of −3.
    const auto excess = NightHotPixels::excessOf(plane, w, h);
    // Top-left corner: right (2,0) and below (0,2); the mean of two.
    EXPECT_FLOAT_EQ(excess[0], plane[0] - (plane[2] + plane[10]) * 0.5f);
    // Centre: four neighbours, the mean of the middle two.
    std::vector<float> n{plane[10], plane[14], plane[2], plane[22]};
    // The neighbours 2, 0, 4 and 1 sort to 0, 1, 2, 4; the middle two average 1.5, and the
    // centre's 4 leaves an excess of 2.5.
    std::sort(n.begin(), n.end());
    EXPECT_FLOAT_EQ(excess[12], plane[12] - (n[1] + n[2]) * 0.5f);
    // (2,0): left, right and below; the middle one of three.
    std::vector<float> t{plane[0], plane[4], plane[12]};
    // The three neighbours are 0, 2 and 4, so the middle one is 2 and the excess is 4 − 2 = 2.
    std::sort(t.begin(), t.end());
    EXPECT_FLOAT_EQ(excess[2], plane[2] - t[1]);
}

// The typical excess is, photosite by photosite, the upper median of the
// planes' excess; missing samples (in a plane or among its neighbours) count
// as no data.
TEST(NightHotPixelsTest, TypicalExcessIsTheUpperMedianOfEachPlanesExcess) {
    constexpr std::int64_t w = 37, h = 29;
    std::mt19937 random(5);
    std::uniform_real_distribution<float> value(0.0f, 1.0f);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // A single frame is its own median; the even counts tell the upper median from the lower one
    // and from a mean of two.
    for (const int frames : {1, 4, 9, 16, 17}) {
        std::vector<Samples> planes(static_cast<std::size_t>(frames), Samples(w * h));
        // About one sample in twenty is missing. A second draw supplies the value, so it does not
        // depend on the draw that made the choice.
        for (auto& plane : planes)
            for (auto& v : plane) v = value(random) < 0.05f ? nan : value(random);
        // Each plane's excess, site by site: its value less the median of its
        // finite neighbours two sites away (the mean of the middle two of an even count).
        std::vector<std::vector<float>> excess;
        for (const auto& plane : planes) {
            std::vector<float> e(plane.size());
            for (std::int64_t y = 0; y < h; ++y)
                for (std::int64_t x = 0; x < w; ++x) {
                    // Neighbours beyond the border or missing are left out, not replaced, so
                    // anything from none to four can remain.
                    std::vector<float> n;
                    for (const auto& [dx, dy] : {std::pair{-2, 0}, std::pair{2, 0}, std::pair{0, -2}, std::pair{0, 2}})
                        if (x + dx >= 0 && x + dx < w && y + dy >= 0 && y + dy < h &&
                            std::isfinite(plane[static_cast<std::size_t>((y + dy) * w + x + dx)]))
                            n.push_back(plane[static_cast<std::size_t>((y + dy) * w + x + dx)]);
                    std::sort(n.begin(), n.end());
                    const std::size_t k = n.size();
                    const float median = k == 0 ? 0.0f : k % 2 ? n[k / 2] : (n[k / 2 - 1] + n[k / 2]) * 0.5f;
                    const std::size_t i = static_cast<std::size_t>(y * w + x);
                    // With no finite neighbour the excess is 0, even if the sample itself is
                    // missing. With at least one, a missing sample stays NaN and is skipped later
                    // in the median over the frames.
                    e[i] = k == 0 ? 0.0f : plane[i] - median;
                }
            const std::vector<float> computed = NightHotPixels::excessOf(plane, w, h);
            // NaN never equals itself, so a pair of NaNs needs its own test. All other values must
            // match exactly, without a tolerance.
            for (std::size_t i = 0; i < e.size(); ++i)
                ASSERT_TRUE(computed[i] == e[i] || (std::isnan(computed[i]) && std::isnan(e[i])))
                    << "photosite " << i << ": " << computed[i] << " against " << e[i];
            excess.push_back(std::move(e));
        }
        const Samples typical = NightHotPixels::typicalExcess(planes, w, h);
        ASSERT_EQ(typical.size(), static_cast<std::size_t>(w * h));
        for (std::size_t i = 0; i < typical.size(); ++i) {
            std::vector<float> values;
            for (const auto& e : excess)
                if (std::isfinite(e[i])) values.push_back(e[i]);
            std::sort(values.begin(), values.end());
            // Of four values this takes the third. A photosite with no finite excess in any frame
            // gets 0, not NaN.
            const float expected = values.empty() ? 0.0f : values[values.size() / 2];
            ASSERT_EQ(typical[i], expected) << frames << " frames, photosite " << i;
        }
    }
}

// A fixed warm pixel, a moving star and a cold pixel over a flat sky.
TEST(NightHotPixelsTest, WarmPixelsSurviveTheMedianMovingStarsDoNot) {
    constexpr std::int64_t w = 64, h = 48;
    std::vector<Samples> planes;
    for (int f = 0; f < 9; ++f) {
        Samples plane(w * h, 0.1f);
        plane[10 * w + 10] += 0.5f;  // warm
        // Its excess is −0.5, so it must stay out of the map. It is also a neighbour of four other
        // sites, but one low value among four does not shift the mean of the middle two.
        plane[30 * w + 40] -= 0.5f;  // cold
        // The star is three sites wide and moves five per frame, so it covers a photosite in at
        // most one of the nine frames. The median, the fifth value, does not see it.
        const std::int64_t sx = 5 + 5 * f, sy = 25;
        for (std::int64_t dy = -1; dy <= 1; ++dy)
            for (std::int64_t dx = -1; dx <= 1; ++dx)
                plane[(sy + dy) * w + sx + dx] += (dx == 0 && dy == 0) ? 0.8f : 0.3f;
        planes.push_back(std::move(plane));
    }
    const NightHotPixels map = NightHotPixels::learn(planes, w, h);
    EXPECT_EQ(map.indices, (std::vector<std::int64_t>{10 * w + 10}));
    ASSERT_EQ(map.excess.size(), 1u);
    EXPECT_FLOAT_EQ(map.excess[0], 0.5f);
    EXPECT_EQ(map.learnedFrom, 9);
    EXPECT_EQ(map.width, w);
    EXPECT_EQ(map.height, h);
}

TEST(NightHotPixelsTest, ThresholdIsFourRobustSigmasOfTheTypicalExcess) {
    constexpr std::int64_t w = 100, h = 80;
    std::mt19937 random(11);
    std::normal_distribution<float> noise(0.0f, 0.01f);
    Samples plane(w * h);
    for (auto& v : plane) v = 0.2f + noise(random);
    const std::set<std::int64_t> hot{5 * w + 7, 40 * w + 50, 70 * w + 90};
    // Thirty times the spread of the noise, so these three stand far above any threshold of a few
    // sigmas.
    for (auto i : hot) plane[static_cast<std::size_t>(i)] += 0.3f;
    // One plane is its own median, so the noise reaches the threshold without being reduced by
    // further frames.
    const NightHotPixels map = NightHotPixels::learn({plane}, w, h);
    for (auto i : hot) EXPECT_TRUE(std::binary_search(map.indices.begin(), map.indices.end(), i)) << i;
    // Pure noise rarely passes four sigmas; a threshold of zero would take half the frame.
    EXPECT_LT(map.indices.size(), 40u);
    // The binary search above relies on this order.
    EXPECT_TRUE(std::is_sorted(map.indices.begin(), map.indices.end()));
}

TEST(NightHotPixelsTest, SubtractLowersExactlyTheMappedPixels) {
    // Indices and excess are paired by position: photosite 1 loses 0.25 and photosite 4 loses 0.5
    // of a 3×2 plane.
    NightHotPixels map{3, 2, {1, 4}, {0.25f, 0.5f}, 10};
    std::vector<float> plane(6, 1.0f);
    map.subtract(plane);
    EXPECT_EQ(plane, (std::vector<float>{1.0f, 0.75f, 1.0f, 1.0f, 0.5f, 1.0f}));
    // Seven samples do not fit a 3×2 map; such a plane is left unchanged and nothing is thrown.
    std::vector<float> other(7, 1.0f);
    map.subtract(other);
    EXPECT_EQ(other, std::vector<float>(7, 1.0f));
}

// The done-when night: 10 lights drifting 6 px apart over a flat sky, with
// 25 warm photosites that the darks do not have.
TEST(NightHotPixelsTest, TenDriftingLightsTeachExactlyTheWarmPhotosites) {
    TempDir dir;
    constexpr std::int64_t w = 200, h = 150;
    std::mt19937 random(5);
    // The margin of three keeps all four neighbours of a warm photosite inside the frame. The set
    // drops repeated draws, so the loop runs until there are 25 distinct sites.
    std::uniform_int_distribution<std::int64_t> px(3, w - 4), py(3, h - 4);
    std::set<std::int64_t> warm;
    while (warm.size() < 25) warm.insert(py(random) * w + px(random));
    struct Star {
        double x, y, peak;
    };
    // One star per band of rows, so that no sky pixel sees starlight in more
    // than a few of the ten frames.
    std::vector<Star> stars;
    // Stars start left of column 130 and drift 54 px in total, so they end by column 184 and never
    // leave the 200 px frame.
    std::uniform_real_distribution<double> ux(10, w - 70), jitter(-2, 2), peak(2000, 20000);
    for (int i = 0; i < 8; ++i) stars.push_back({ux(random), 10.0 + 18.0 * i + jitter(random), peak(random)});

    std::vector<fs::path> darks, lights;
    // The darks hold only the even level of 1100, so calibration removes that level and leaves the
    // warm photosites in the lights.
    for (int i = 0; i < 5; ++i)
        darks.push_back(test::writeConstantFrame(dir / ("dark_" + std::to_string(i) + ".fits"), w, h, 1100));
    std::vector<Position> positions;
    for (int f = 0; f < 10; ++f) {
        const double shift = 6.0 * f;
        positions.push_back({shift, 0});
        lights.push_back(test::writeFrame(dir / ("light_" + std::to_string(f) + ".fits"), w, h, [&](auto x, auto y) {
            double v = 1100.0 + 2000.0;
            for (const Star& s : stars) {
                const double dx = static_cast<double>(x) - s.x - shift, dy = static_cast<double>(y) - s.y;
                v += s.peak * std::exp(-(dx * dx + dy * dy) / (2 * 1.3 * 1.3));
            }
            // Added by sensor position without the shift: the stars move from frame to frame while
            // this stays in place.
            if (warm.contains(y * w + x)) v += 700.0;
            return v;
        }));
    }
    const CalibrationSet calibration = CalibrationSet::build(darks, {}, {}, Stacker(3.0, 3), {});
    const auto chosen = NightHotPixels::learningFrames(positions);
    ASSERT_TRUE(chosen);
    // All ten frames are kept: they are 6 px apart, and ten lies between the minimum of eight and
    // the sixteen that a longer night is thinned to.
    ASSERT_EQ(chosen->size(), 10u);
    std::vector<fs::path> files;
    for (auto i : *chosen) files.push_back(lights[static_cast<std::size_t>(i)]);
    const auto map = NightHotPixels::learn(files, &calibration, CancellationToken::none);
    ASSERT_TRUE(map);
    // Comparing whole sets fails on a photosite that was missed as well as on one wrongly added.
    EXPECT_EQ(std::set<std::int64_t>(map->indices.begin(), map->indices.end()), warm);
    // Samples are scaled so that 65535 becomes 1, which makes 700 counts about 0.01068. The
    // tolerance is smaller than a single count.
    for (float e : map->excess) EXPECT_NEAR(e, 700.0 / 65535.0, 1e-5);
    EXPECT_EQ(map->learnedFrom, 10);
}

TEST(NightHotPixelsTest, UnsuitableFilesGiveNoMap) {
    TempDir dir;
    auto bayer = [](const char* pattern) { return FitsHeader().addString("BAYERPAT", pattern); };
    const auto good = test::writeConstantFrame(dir / "good.fits", 8, 8, 1000, bayer("RGGB"));
    const auto noPattern = test::writeConstantFrame(dir / "mono.fits", 8, 8, 1000, FitsHeader());
    const auto threeLetters = test::writeConstantFrame(dir / "rgb.fits", 8, 8, 1000, bayer("RGB"));
    const auto smaller = test::writeConstantFrame(dir / "small.fits", 8, 6, 1000, bayer("RGGB"));
    EXPECT_FALSE(NightHotPixels::learn(std::vector<fs::path>{}, nullptr, CancellationToken::none));
    EXPECT_FALSE(NightHotPixels::learn({good, noPattern}, nullptr, CancellationToken::none));
    EXPECT_FALSE(NightHotPixels::learn({good, threeLetters}, nullptr, CancellationToken::none));
    EXPECT_FALSE(NightHotPixels::learn({good, smaller}, nullptr, CancellationToken::none));
    // The same file twice is accepted. Separation and the minimum of eight are rules of
    // learningFrames, not of learn.
    EXPECT_TRUE(NightHotPixels::learn({good, good}, nullptr, CancellationToken::none));
}

TEST(NightHotPixelsTest, PollsBeforeEachFileAndPassesCalibrationErrors) {
    TempDir dir;
    const auto good = test::writeConstantFrame(dir / "good.fits", 8, 8, 1000);
    int polls = 0;
    // Turns true on the second poll only, so the exception shows that learn polls again after its
    // first file.
    const CancellationToken second([&] { return ++polls == 2; });
    EXPECT_THROW(NightHotPixels::learn({good, good}, nullptr, second), CancellationError);
    CalibrationSet other;
    // A 4×4 calibration cannot fit the 8×8 light. That error must reach the caller and not turn
    // into an empty result, as unsuitable files do.
    other.width = 4;
    other.height = 4;
    EXPECT_THROW(NightHotPixels::learn({good}, &other, CancellationToken::none), CalibrationError);
}

}  // namespace
}  // namespace velnor
