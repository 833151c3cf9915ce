// A night in which one light (not the first) is crossed edge to edge by a
// bright satellite trail, stacked with the command line's detector settings,
// with the quality gate on and off: the trail frame must not lead the stack,
// the exposure and gain measures must stay within what the frames really
// differ by, and the trail must not reach the master.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "core/stacking/ImageLoader.hpp"
#include "core/stacking/StackingPipeline.hpp"
#include "core/stars/StarTrails.hpp"
#include "tests/support/SampleNight.hpp"
#include "tests/support/TempDir.hpp"

namespace velnor {
namespace {

namespace fs = std::filesystem;
using test::SampleNight;

constexpr int trailLightCount = 10;
constexpr int trailFrame = 3;

struct TrailNight {
    test::TempDir folder{"velnor-trail-night"};
    std::unique_ptr<SampleNight> night;
    SampleNight::Written written;
    CalibrationSet calibration;

    TrailNight() {
        SampleNight::Parameters p;
        p.width = 900;
        p.height = 600;
        p.lights = trailLightCount;
        p.darks = p.flats = p.biases = 3;
        p.seed = 5;
        p.nebula = false;
        p.defects = {{trailFrame, SampleNight::Defect::satelliteTrail}};
        night = std::make_unique<SampleNight>(p);
        written = night->write(folder.path());
        calibration = CalibrationSet::build(written.darks, written.flats, written.biases, Stacker(3, 2), {});
    }
};

TrailNight& trailNight() {
    static TrailNight shared;
    return shared;
}

std::string trailPathOf(int frame) { return trailNight().written.lights[static_cast<std::size_t>(frame)].string(); }

struct Stacked {
    std::vector<std::string> log;
    StackingPipeline::Result result;
};

/// The command line's aligner and size limits of a star, with the robust sky noise.
Stacked stack(bool gate) {
    Stacked run;
    StackingPipeline pipeline(StarDetector(5, 300, 2, 400, true), Aligner(2.0, 40, {0.9, 1.1}, 100.0),
                              Stacker(3, 2), trailNight().calibration, std::nullopt, std::nullopt, std::nullopt, gate,
                              QualityGate::Thresholds{}, {},
                              [&run](std::string_view line) { run.log.emplace_back(line); }, {}, {}, {});
    run.result = pipeline.run(trailNight().written.lights, CancellationToken::none);
    return run;
}

class StackingPipelineTrail : public ::testing::TestWithParam<bool> {
protected:
    static void SetUpTestSuite() { trailNight(); }
};

TEST_P(StackingPipelineTrail, TrailFrameNeitherLeadsNorReachesTheMaster) {
    const bool gate = GetParam();
    const Stacked run = stack(gate);
    const auto& report = run.result.report;
    const ImageBuffer& master = run.result.master;
    ASSERT_TRUE(report.geometry.has_value());

    // The trail frame is not the reference, and it is stacked.
    EXPECT_NE(report.geometry->reference, trailPathOf(trailFrame));
    EXPECT_TRUE(report.inliers.contains(trailPathOf(trailFrame)));
    EXPECT_FALSE(report.autoExcluded.contains(trailPathOf(trailFrame)));
    EXPECT_TRUE(report.skipped.empty());
    if (!gate) {
        EXPECT_EQ(report.aligned, trailLightCount);
        EXPECT_TRUE(report.autoExcluded.empty());
    }
    // Its star count is that of a clear frame: not above every other frame's.
    std::int64_t most = 0;
    for (int i = 0; i < trailLightCount; ++i)
        if (i != trailFrame) most = std::max(most, report.quality.at(trailPathOf(i)).starCount);
    EXPECT_LE(report.quality.at(trailPathOf(trailFrame)).starCount, most);

    // Every frame's exposure against the reference, and the gains of the set, are what clear frames differ by.
    const std::regex aligned(R"(  aligned (\S+) \(\d+ inliers, scale [0-9.]+, shift -?[0-9.]+,-?[0-9.]+, exposure ([0-9.]+) of the reference's.*)");
    const std::regex gains(R"(Exposure gains matched before rejection \(green: ([0-9.]+) to ([0-9.]+) of the set's median.*)");
    int exposures = 0, gainLines = 0;
    for (const std::string& line : run.log) {
        std::smatch m;
        if (std::regex_match(line, m, aligned)) {
            ++exposures;
            const double exposure = std::stod(m[2]);
            EXPECT_GE(exposure, 0.7) << line;
            EXPECT_LE(exposure, 1.4) << line;
        } else if (std::regex_match(line, m, gains)) {
            ++gainLines;
            EXPECT_GE(std::stod(m[1]), 0.5) << line;
            EXPECT_LE(std::stod(m[2]), 2.0) << line;
        }
    }
    EXPECT_EQ(exposures, report.aligned - 1);
    EXPECT_EQ(gainLines, 1);

    // Along the trail's path the master is the sky beside it, within two standard errors. Points near a star of the
    // truth are passed over: a star's slope would hide the trail's excess or fake one.
    const SampleNight::Truth& truth = trailNight().night->truth();
    const SampleNight::FrameTruth& frame = truth.lights[trailFrame];
    const SampleNight::DefectTruth& trail = frame.defects.front();
    const auto referenceTruth = std::find_if(truth.lights.begin(), truth.lights.end(), [&](const auto& f) {
        return (trailNight().folder.path() / f.file).string() == report.geometry->reference;
    });
    ASSERT_NE(referenceTruth, truth.lights.end());
    std::vector<std::array<double, 2>> starsOnMaster;
    for (const auto& star : truth.stars) {
        if (star.flux < 2000) continue;
        const auto at = referenceTruth->transform.apply(star.x, star.y);
        starsOnMaster.push_back(std::array<double, 2>{at[0] - static_cast<double>(report.geometry->originX),
                                 at[1] - static_cast<double>(report.geometry->originY)});
    }
    const double len = std::hypot(trail.x1 - trail.x0, trail.y1 - trail.y0);
    const double nx = -(trail.y1 - trail.y0) / len, ny = (trail.x1 - trail.x0) / len;
    std::vector<double> differences;
    const int steps = static_cast<int>(len / 4);
    for (int s = 1; s < steps; ++s) {
        const double fx = trail.x0 + (trail.x1 - trail.x0) * s / steps;
        const double fy = trail.y0 + (trail.y1 - trail.y0) * s / steps;
        // The frame point on the reference grid, then on the master.
        const auto onReference = frame.transform.inverse(fx, fy);
        const auto onMaster = referenceTruth->transform.apply(onReference[0], onReference[1]);
        const double mx = onMaster[0] - static_cast<double>(report.geometry->originX);
        const double my = onMaster[1] - static_cast<double>(report.geometry->originY);
        const bool nearStar = std::any_of(starsOnMaster.begin(), starsOnMaster.end(), [&](const auto& star) {
            return std::hypot(star[0] - mx, star[1] - my) < 20;
        });
        if (nearStar) continue;
        const auto sample = [&](double dx, double dy) -> std::optional<double> {
            const auto x = std::lround(mx + dx), y = std::lround(my + dy);
            if (x < 0 || y < 0 || x >= master.width || y >= master.height) return std::nullopt;
            const double v = master.pixels[static_cast<std::size_t>(master.index(x, y) + 1)];
            if (v <= 0) return std::nullopt;  // outside what the frames cover
            return v;
        };
        const auto on = sample(0, 0), a = sample(10 * nx, 10 * ny), b = sample(-10 * nx, -10 * ny);
        if (on && a && b) differences.push_back(*on - 0.5 * (*a + *b));
    }
    ASSERT_GT(differences.size(), 40u);
    double mean = 0;
    for (double d : differences) mean += d;
    mean /= static_cast<double>(differences.size());
    double variance = 0;
    for (double d : differences) variance += (d - mean) * (d - mean);
    variance /= static_cast<double>(differences.size() - 1);
    const double standardError = std::sqrt(variance / static_cast<double>(differences.size()));
    EXPECT_LE(std::fabs(mean), 2 * standardError)
        << "trail excess " << mean << " over " << differences.size() << " points, standard error " << standardError;
}

TEST(StackingPipelineTrailNight, TrailPiecesWouldOutnumberEveryFramesStars) {
    // What makes the night hard: counted as stars, the trail's pieces give its frame more detections than any other
    // frame.
    const ImageLoader loader(trailNight().calibration, std::nullopt, std::nullopt, std::nullopt);
    const StarDetector detector(5, 300, 2, 400, true);
    std::int64_t mostElsewhere = 0, onTrailFrame = 0, pieces = 0;
    for (int i = 0; i < trailLightCount; ++i) {
        const ImageBuffer frame = loader.load(trailNight().written.lights[static_cast<std::size_t>(i)], CancellationToken::none);
        const auto analysis = detector.analyze(frame, CancellationToken::none);
        const auto trails = StarTrails::find(analysis.stars, frame.width, frame.height);
        if (i != trailFrame) {
            EXPECT_TRUE(trails.empty()) << "frame " << i;
            mostElsewhere = std::max(mostElsewhere, analysis.detected);
            continue;
        }
        onTrailFrame = analysis.detected;
        ASSERT_EQ(trails.size(), 1u);
        pieces = StarTrails::pieceCount(trails);
        EXPECT_GE(pieces, 10);
    }
    EXPECT_GT(onTrailFrame, mostElsewhere);
    // Without its pieces the frame counts like the others.
    EXPECT_LE(onTrailFrame - pieces, mostElsewhere);
}

INSTANTIATE_TEST_SUITE_P(Gate, StackingPipelineTrail, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? std::string("gateOn") : std::string("gateOff"); });

}  // namespace
}  // namespace velnor
