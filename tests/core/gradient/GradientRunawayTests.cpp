// The fitted sky must not run away where no sky box holds it: the edge
// correction is held beyond the outermost boxes, and a fit that would still
// push a region far below the sky is not applied.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "core/gradient/GradientRemover.hpp"
#include "core/gradient/GradientSurface.hpp"
#include "tests/core/gradient/GradientTestImages.hpp"

using namespace velnor;
using GR = GradientRemover;
using test::LogLines;

namespace {

GR runawayRemover(GR::ColorFreedom freedom = GR::ColorFreedom::perChannel()) { return GR(96, 1.5, 4, 2, freedom); }

// Mean green value of the 12 × 12 block (bx, by) below `level`, in sigmas.
double blockDepth(const ImageBuffer& image, std::int64_t bx, std::int64_t by, double level, double sigma) {
    double sum = 0;
    for (std::int64_t y = by * 12; y < by * 12 + 12; ++y)
        for (std::int64_t x = bx * 12; x < bx * 12 + 12; ++x) sum += image.pixels[static_cast<std::size_t>(image.index(x, y) + 1)];
    return (level - sum / 144) / sigma;
}

}  // namespace

TEST(GradientSurface, BoundaryIsHeldAtTheExtentBeyondIt) {
    const std::int64_t W = 40, H = 20;
    const ImageBuffer image(W, H, std::vector<float>(static_cast<std::size_t>(W * H * 3), 2.0f));
    const std::vector<float> live(static_cast<std::size_t>(W * H), 1.0f);
    const std::vector<double> edge{1, 2, 3, 400, 5, 6, 7, 8};
    const GradientSurface surface{{{0.0}, {0.0}, {0.0}}, {edge, edge, edge}, {0.0, 0.0, 0.0}};
    const GradientSurface::Extent held{-0.8, 0.9, -0.85, 0.7};
    const auto out = surface.subtracted(image, live, CancellationToken::none, held);
    for (std::int64_t y = 0; y < H; ++y)
        for (std::int64_t x = 0; x < W; ++x) {
            const double u = test::pixelU(x, W), v = test::pixelV(y, H);
            const double b = GradientSurface::boundaryValue(edge, std::clamp(u, -0.8, 0.9), std::clamp(v, -0.85, 0.7));
            EXPECT_FLOAT_EQ(out.pixels[static_cast<std::size_t>(image.index(x, y) + 1)], static_cast<float>(2.0 - b))
                << x << ", " << y;
        }
    // The top-left pixel takes the corner's value at (−0.8, −0.85), not the 25 times larger one at its centre.
    EXPECT_GT(out.pixels[1], 2.0f - 400 * 0.05 * 0.05 * 0.1 * 0.1 - 0.1f);

    const auto of = GradientSurface::Extent::of(std::vector<double>{0.3, -0.5, 0.1}, std::vector<double>{0.2, 0.4, -0.6});
    EXPECT_EQ(of.uMin, -0.5);
    EXPECT_EQ(of.uMax, 0.3);
    EXPECT_EQ(of.vMin, -0.6);
    EXPECT_EQ(of.vMax, 0.4);
    EXPECT_EQ(GradientSurface::Extent::of({}, {}).u(-7.0), -7.0);
}

// A deep, nearly flat sky of the real night's size: its top-left box sits a
// little above the others, so only that box holds the corner term of the edge
// correction. Extrapolated to the frame's corner, that term once cut a black
// wedge 100 sigma deep into a sky the master had level. Each channel's own
// surface and the one shape the channels share hold it alike.
TEST(GradientRemoval, CornerBeyondTheBoxesStaysAtTheSky) {
    const std::int64_t W = 514, H = 439;
    const double sky = 0.0054, noise = 6e-6;
    auto image = test::skyImage(W, H, [&](double, double) { return std::array<double, 3>{sky, sky, sky}; }, noise);
    for (std::int64_t y = 0; y < 96; ++y)
        for (std::int64_t x = 0; x < 96; ++x)
            for (int c = 0; c < 3; ++c) image.pixels[static_cast<std::size_t>(image.index(x, y) + c)] += 3e-6f;
    const std::pair<GR::ColorFreedom, const char*> freedoms[] = {
        {GR::ColorFreedom::perChannel(), "Gradient removed (30 sky boxes"},
        {GR::ColorFreedom::sharedShape(false), "Gradient removed, shared shape (30 sky boxes"},
    };
    for (const auto& [freedom, removed] : freedoms) {
        SCOPED_TRACE(removed);
        LogLines log;
        const auto result = runawayRemover(freedom).remove(image, {}, {}, std::nullopt, log.sink(), CancellationToken::none);

        ASSERT_TRUE(log.hasPrefix(removed)) << ::testing::PrintToString(log.lines);
        EXPECT_FALSE(log.hasPrefix("Gradient fit not applied")) << ::testing::PrintToString(log.lines);
        const double pedestal = [&] {
            std::vector<float> green;
            for (std::int64_t i = 0; i < W * H; ++i) green.push_back(result.image.pixels[static_cast<std::size_t>(3 * i + 1)]);
            std::nth_element(green.begin(), green.begin() + green.size() / 2, green.end());
            return static_cast<double>(green[green.size() / 2]);
        }();
        const std::int64_t right = W / 12 - 1, bottom = H / 12 - 1;
        for (auto [bx, by] : {std::pair<std::int64_t, std::int64_t>{0, 0}, {1, 0}, {0, 1}, {1, 1}, {right, 0}, {0, bottom}, {right, bottom}})
            EXPECT_LT(blockDepth(result.image, bx, by, pedestal, noise), 3.0) << "block " << bx << ", " << by;
    }
}

TEST(GradientRemoval, DeepestPushCountsOnlyWhatTheSubtractionDidBelowTheSky) {
    // 48 × 48 picture of 16-pixel blocks, sky 0.1 with noise 0.001; block (1, 1) is changed.
    struct Case {
        const char* name;
        float before, after;  // block (1, 1)'s offset from the sky before and after
        double lowest, highest;
    };
    const std::vector<Case> cases = {
        {"untouched", 0.0f, 0.0f, 0.0, 1.0},
        {"pushed 50 sigma down", 0.0f, -0.05f, 40.0, 55.0},
        {"dark before and after", -0.05f, -0.05f, 0.0, 1.0},
        {"bright brought to the sky", 0.05f, 0.0f, 0.0, 1.0},
        {"bright pushed as far below as it stood above", 0.05f, -0.05f, 0.0, 1.0},
        {"dark pushed further down", -0.02f, -0.05f, 20.0, 35.0},
    };
    const auto noisy = test::skyImage(48, 48, [](double, double) { return std::array<double, 3>{0.1, 0.1, 0.1}; }, 0.001);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<float> before(48 * 48), after(48 * 48);
        for (std::int64_t y = 0; y < 48; ++y)
            for (std::int64_t x = 0; x < 48; ++x) {
                const auto i = static_cast<std::size_t>(y * 48 + x);
                const bool inBlock = x >= 16 && x < 32 && y >= 16 && y < 32;
                before[i] = noisy.pixels[3 * i] + (inBlock ? c.before : 0.0f);
                after[i] = noisy.pixels[3 * i] + (inBlock ? c.after : 0.0f);
            }
        const double push = GR::deepestPush(before, after, 48, 48, 16, CancellationToken::none);
        EXPECT_GE(push, c.lowest);
        EXPECT_LE(push, c.highest);
    }
    // Dead pixels (luminance 0 before) are no block of the sky.
    std::vector<float> dead(48 * 48, 0.0f), darkened(48 * 48, 0.0f);
    EXPECT_EQ(GR::deepestPush(dead, darkened, 48, 48, 16, CancellationToken::none), 0.0);
    EXPECT_THROW(GR::deepestPush(dead, darkened, 48, 48, 16, CancellationToken([] { return true; })), CancellationError);
}

// Object samples keep the left column of boxes out of the fit; the bowl the
// other boxes describe rises towards the left, so its surface would cut the
// left edge below the sky there. A fit that pushes a region more than ten
// sigma below the sky is not applied, however much more: a gentle bowl that
// pushes a few tens of sigma is refused as a steep one is.
TEST(GradientRemoval, FitThatWouldPushARegionFarBelowTheSkyIsNotApplied) {
    const std::int64_t W = 960, H = 640;
    struct Case {
        double bowl;
        double fewestSigma, mostSigma;
    };
    for (const Case& c : {Case{0.02, 100.0, 1e9}, Case{0.002, 10.0, 100.0}}) {
        SCOPED_TRACE(c.bowl);
        auto image = test::skyImage(W, H, [&](double u, double) {
            const double level = u < -0.8 ? 0.05 : 0.05 + c.bowl * (u - 0.2) * (u - 0.2);
            return std::array<double, 3>{level, level, level};
        }, 1e-4);
        std::vector<SkySample> samples;
        for (std::int64_t y = 48; y < H; y += 96) samples.push_back({48, y, SkySample::Kind::object});
        GR remover = runawayRemover();
        remover.masksStructure = false;
        LogLines log;
        const auto result = remover.remove(image, samples, {}, std::nullopt, log.sink(), CancellationToken::none);

        const std::string* refused = log.find("Gradient fit not applied: it would push a region ");
        ASSERT_NE(refused, nullptr) << ::testing::PrintToString(log.lines);
        double sigma = 0;
        ASSERT_EQ(std::sscanf(refused->c_str(), "Gradient fit not applied: it would push a region %lf sigma below the sky",
                              &sigma),
                  1)
            << *refused;
        EXPECT_GT(sigma, c.fewestSigma) << *refused;
        EXPECT_LT(sigma, c.mostSigma) << *refused;
        EXPECT_EQ(result.image, image);
        EXPECT_EQ(result.report.boxes.size(), 70u);
    }
}
