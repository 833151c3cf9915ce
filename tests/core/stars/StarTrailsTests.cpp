// Trails among a frame's detections: a bright line that the detector's size
// limit cuts into star-sized pieces is found as one line of pieces; fields of
// round or uniformly trailed stars give none.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "core/stars/StarDetector.hpp"
#include "core/stars/StarTrails.hpp"
#include "tests/core/stars/StarFieldFixture.hpp"

namespace velnor {
namespace {

constexpr std::int64_t width = 900, height = 600;

/// A Gaussian line of `peak` and `sigma` crossing the whole frame through (cx, cy) at `angleDeg`.
void addSatellite(ImageBuffer& image, double cx, double cy, double angleDeg, double peak, double sigma) {
    const double t = angleDeg * std::numbers::pi / 180;
    const double nx = -std::sin(t), ny = std::cos(t);
    for (std::int64_t y = 0; y < image.height; ++y)
        for (std::int64_t x = 0; x < image.width; ++x) {
            const double d = (static_cast<double>(x) - cx) * nx + (static_cast<double>(y) - cy) * ny;
            if (std::fabs(d) > 6 * sigma) continue;
            const auto v = static_cast<float>(peak * std::exp(-0.5 * d * d / (sigma * sigma)));
            for (int ch = 0; ch < 3; ++ch) image.pixels[static_cast<std::size_t>(image.index(x, y) + ch)] += v;
        }
}

struct Field {
    std::string name;
    bool trailedStars = false;
    bool satellite = false;
    double satelliteAngle = 0;
};

/// 150 stars at random places over a noisy sky; trailed stars all move 12 px at 30 degrees.
ImageBuffer render(const Field& f) {
    ImageBuffer image = test::skyFrame(width, height, 0.05, 0.002, 11);
    std::mt19937 rng(5);
    std::uniform_real_distribution<double> ux(15, width - 15), uy(15, height - 15), peak(0.02, 0.5);
    for (int k = 0; k < 150; ++k) {
        const double x = ux(rng), y = uy(rng), p = peak(rng);
        if (f.trailedStars)
            test::addTrailedStar(image, x, y, p * 6, 1.3, 12, 30);
        else
            test::addGaussianStar(image, x, y, p, 1.3, 1.3);
    }
    if (f.satellite) addSatellite(image, 0.55 * width, 0.45 * height, f.satelliteAngle, 0.3, 1.0);
    return image;
}

class StarTrailsFields : public ::testing::TestWithParam<Field> {};

TEST_P(StarTrailsFields, FindsTheSatelliteLineAndNothingElse) {
    const Field& f = GetParam();
    const ImageBuffer image = render(f);
    const auto analysis = StarDetector(5, 300, 2, 400, true).analyze(image, CancellationToken::none);
    const std::vector<StarTrail> trails = StarTrails::find(analysis.stars, width, height);
    if (!f.satellite) {
        EXPECT_TRUE(trails.empty()) << trails.size() << " lines, the first of " << trails.front().pieces.size();
        return;
    }
    ASSERT_EQ(trails.size(), 1u);
    const StarTrail& t = trails.front();
    // The line runs where the satellite went.
    EXPECT_LT(t.distance({0.55 * width, 0.45 * height}), 3.0);
    const double angle = std::atan2(t.dy, t.dx) * 180 / std::numbers::pi;
    EXPECT_LT(std::fabs(std::remainder(angle - f.satelliteAngle, 180.0)), 1.0);
    EXPECT_GE(t.pieces.size(), 5u);
    EXPECT_GE(t.halfWidth, 5.0);
    // Every piece lies on the line; what remains are the stars (the count of the field without a satellite, give or
    // take a star that the line covered).
    for (std::size_t k : t.pieces) EXPECT_LT(t.distance({analysis.stars[k].x, analysis.stars[k].y}), 4.01);
    const std::vector<Star> kept = StarTrails::withoutPieces(analysis.stars, trails);
    EXPECT_EQ(kept.size() + t.pieces.size(), analysis.stars.size());
    EXPECT_EQ(StarTrails::pieceCount(trails), static_cast<std::int64_t>(t.pieces.size()));
    Field clean = f;
    clean.satellite = false;
    const auto plain = StarDetector(5, 300, 2, 400, true).analyze(render(clean), CancellationToken::none);
    EXPECT_NEAR(static_cast<double>(kept.size()), static_cast<double>(plain.stars.size()), 4.0)
        << "pieces " << t.pieces.size() << " of " << analysis.stars.size();
}

INSTANTIATE_TEST_SUITE_P(Fields, StarTrailsFields,
                         ::testing::Values(Field{"roundStars"}, Field{"trailedStars", true},
                                           Field{"satelliteAt20", false, true, 20},
                                           Field{"satelliteAtMinus60", false, true, -60},
                                           Field{"satelliteAt80", false, true, 80},
                                           Field{"satelliteAcrossTrailedStars", true, true, -40}),
                         [](const auto& info) { return info.param.name; });

TEST(StarTrails, FewerThanFivePiecesOnALineAreNoTrail) {
    // Four elongated detections on one line, along it: too few to tell from chance.
    std::vector<Star> stars;
    for (int k = 0; k < 4; ++k) stars.emplace_back(100 + 60 * k, 200, 50, 8, 0.95, 22, 0);
    for (int k = 0; k < 20; ++k) stars.emplace_back(30 + 37 * k, 400 + (k % 5) * 30, 5, 3, 0.2, 1, 0);
    EXPECT_TRUE(StarTrails::find(stars, 900, 600).empty());
    // A fifth along the same line makes one, and an unmeasured detection at the border on it joins.
    stars.emplace_back(340, 200, 50, 8, 0.95, 22, 0);
    stars.emplace_back(3, 200.5, 40);
    const auto trails = StarTrails::find(stars, 900, 600);
    ASSERT_EQ(trails.size(), 1u);
    EXPECT_EQ(trails.front().pieces, (std::vector<std::size_t>{0, 1, 2, 3, 24, 25}));
    EXPECT_EQ(StarTrails::withoutPieces(stars, trails).size(), 20u);
}

TEST(StarTrails, PiecesAcrossTheLineAreNoTrail) {
    // Five elongated detections on a line but lying across it (a row of trailed stars) are no trail.
    std::vector<Star> stars;
    for (int k = 0; k < 8; ++k) stars.emplace_back(100 + 60 * k, 200, 50, 8, 0.95, 22, 90);
    EXPECT_TRUE(StarTrails::find(stars, 900, 600).empty());
}

}  // namespace
}  // namespace velnor
