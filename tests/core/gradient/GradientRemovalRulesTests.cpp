// Rules of the removal flow that the fitted picture alone hides: the least number
// of reweighting passes, the degree of the colour-cast fit and the log line of a
// frame covered by structure.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>

#include <fmt/format.h>

#include "core/gradient/GradientRemover.hpp"
#include "tests/core/gradient/GradientTestImages.hpp"

using namespace velnor;
using GR = GradientRemover;
using test::LogLines;

namespace {

// A 960 × 640 sky with a gradient, a red cast of high degree, noise, a bright blob
// and stars: enough for the reweighting to matter.
ImageBuffer busySky() {
    auto image = test::skyImage(
        960, 640,
        [](double u, double v) {
            return std::array<double, 3>{0.05 + 0.003 * u + 0.004 * std::pow(u, 4) + 0.003 * std::pow(u, 3) * v,
                                         0.06 + 0.002 * v * v, 0.07 - 0.002 * u};
        },
        2e-4, 13);
    test::addBlob(image, 300, 250, 50, {0.03, 0.02, 0.02});
    test::addStars(image, 300, 17);
    return image;
}

struct FreedomCase {
    std::string name;
    GR::ColorFreedom freedom;
};

class ReweightingPasses : public ::testing::TestWithParam<FreedomCase> {};

}  // namespace

// The pipeline's 4 iterations, or any number below 8, run 8 reweighting passes;
// numbers above 8 are honoured.
TEST_P(ReweightingPasses, AtLeastEightPasses) {
    const auto image = busySky();
    auto run = [&](int iterations) {
        return GR(96, 1.5, iterations, 2, GetParam().freedom).remove(image, {});
    };
    const ImageBuffer eight = run(8);
    EXPECT_EQ(run(4), eight);
    EXPECT_EQ(run(1), eight);
    EXPECT_NE(run(12), eight) << "more passes must change this fit, or the test shows nothing";
}

INSTANTIATE_TEST_SUITE_P(Freedoms, ReweightingPasses,
                         ::testing::Values(FreedomCase{"perChannel", GR::ColorFreedom::perChannel()},
                                           FreedomCase{"sharedShape", GR::ColorFreedom::sharedShape(false)}),
                         [](const auto& info) { return info.param.name; });

namespace {

// The cast line the removal should log: per-channel quantile fits of the removal's
// degree on every box (nothing is masked), then the cast at `castDegree`.
std::string castLine(const ImageBuffer& image, const GR& remover, int castDegree) {
    const SkyBoxGrid grid = remover.skyBoxes(image, CancellationToken::none);
    std::vector<double> us, vs;
    GR::Channels medians(3);
    for (const auto& box : grid.boxes) {
        us.push_back(box.u);
        vs.push_back(box.v);
        for (int c = 0; c < 3; ++c) medians[static_cast<std::size_t>(c)].push_back(box.levels[static_cast<std::size_t>(c)]);
    }
    const std::size_t m = us.size();
    GR::Rows rows;
    for (std::size_t k = 0; k < m; ++k) rows.push_back(GR::terms(us[k], vs[k], remover.degree));
    GR::Channels model(3);
    std::vector<double> pedestal(3);
    for (std::size_t c = 0; c < 3; ++c) {
        model[c] = GR::fitQuantile(rows, medians[c], 0.25, 8, 0.0);
        std::vector<double> values;
        for (std::size_t k = 0; k < m; ++k) values.push_back(GR::evalPoly(model[c], us[k], vs[k]));
        std::sort(values.begin(), values.end());
        pedestal[c] = values[m / 2];
    }
    const auto cast = GR::fitColorCast(us, vs, medians, model, pedestal, castDegree, 0.25, 8);
    return fmt::format("Background color cast leveled (span {:.5f}/{:.5f}/{:.5f})", cast.spans[0], cast.spans[1],
                       cast.spans[2]);
}

}  // namespace

// The colour cast is fitted two degrees above the surface, at most degree 6.
TEST(GradientRemovalRules, ColourCastDegreeIsTwoAboveTheSurfaceAtMostSix) {
    // A smooth, noise-free sky whose red carries terms up to degree 7, so every
    // cast degree from 2 to 7 fits it differently.
    const auto image = test::skyImage(960, 640, [](double u, double v) {
        return std::array<double, 3>{0.10 + 0.01 * std::pow(u, 4) + 0.01 * std::pow(u, 7) + 0.008 * std::pow(u, 3) * std::pow(v, 4),
                                     0.11 + 0.005 * u, 0.09 + 0.005 * v};
    });
    const struct {
        int degree, castDegree, wrongDegree;
    } cases[] = {{1, 3, 1}, {2, 4, 2}, {4, 6, 4}, {5, 6, 7}, {6, 6, 8}};
    for (const auto& c : cases) {
        GR remover(96, 1.5, 4, c.degree, GR::ColorFreedom::perChannel());
        remover.masksStructure = false;
        remover.correctsBoundary = false;
        LogLines log;
        remover.remove(image, log.sink());
        const std::string* line = log.find("Background color cast leveled");
        ASSERT_NE(line, nullptr) << "degree " << c.degree;
        const std::string expected = castLine(image, remover, c.castDegree);
        EXPECT_EQ(*line, expected) << "degree " << c.degree;
        EXPECT_NE(expected, castLine(image, remover, c.wrongDegree)) << "degree " << c.degree;
    }
}

// A grid of exactly the minimum number of boxes in which the search marks a box:
// masking would leave too few, so the fit uses every box and says so.
TEST(GradientRemovalRules, StructureCoveringTheFrameIsLoggedAndEveryBoxFitted) {
    // 8 × 7 boxes of 96 pixels: 56 boxes, the minimum at degree 6; a bright blob
    // in box (3, 3), far enough from the grid's edge to be searched.
    auto image = test::skyImage(768, 672, [](double u, double) {
        return std::array<double, 3>{0.05 + 0.002 * u, 0.06 + 0.002 * u, 0.07 + 0.002 * u};
    });
    test::addBlob(image, 336, 336, 30, {0.05, 0.05, 0.05});
    GR remover(96, 1.5, 4, 6, GR::ColorFreedom::perChannel());
    LogLines log;
    const auto result = remover.remove(image, {}, {}, std::nullopt, log.sink(), CancellationToken::none);
    EXPECT_TRUE(log.has("Sky structure covers the frame: the fit uses every box"));
    EXPECT_FALSE(log.hasPrefix("Gradient fit leaves "));
    EXPECT_TRUE(log.hasPrefix("Gradient removed (56 sky boxes")) << (log.lines.empty() ? "" : log.lines.front());
    // The report still shows no object (the search's set is empty when it covers the frame).
    for (const auto& box : result.report.boxes) EXPECT_EQ(box.automaticStatus, GR::SampleStatus::sky);
    EXPECT_NE(result.image, image);

    // With masking off the search's verdict is not consulted and nothing is said.
    remover.masksStructure = false;
    LogLines quiet;
    remover.remove(image, quiet.sink());
    EXPECT_FALSE(quiet.has("Sky structure covers the frame: the fit uses every box"));
}
