// A whole stacking run over a synthetic night of Bayer FITS lights with
// calibration frames and spoiled lights: trailed stars, a cloud, a frame of
// pure noise and a satellite trail.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <filesystem>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "core/stacking/StackingPipeline.hpp"
#include "core/stars/FrameQuality.hpp"
#include "tests/support/FitsFileWriter.hpp"
#include "tests/support/SampleNight.hpp"
#include "tests/support/TempDir.hpp"

namespace velnor {
namespace {

namespace fs = std::filesystem;
using test::SampleNight;

constexpr int lightCount = 24;
constexpr int trailedFrame = 5;
constexpr int satelliteFrame = 9;
constexpr int cloudFrame = 14;
constexpr int noiseFrame = 19;

/// The night on disk, written once for every test of this file.
struct NightOnDisk {
    test::TempDir folder{"velnor-pipeline-night"};
    std::unique_ptr<SampleNight> night;
    SampleNight::Written written;
    CalibrationSet calibration;

    NightOnDisk() {
        SampleNight::Parameters p;
        p.width = 1200;
        p.height = 800;
        p.lights = lightCount;
        p.starCount = 400;
        p.driftPerFrame = 1.5;
        p.rotationPerFrameDegrees = 0.05;
        p.nebula = false;  // a sky without structure of its own, so that block noise can be measured
        p.defects = {{trailedFrame, SampleNight::Defect::trailedStars},
                     {satelliteFrame, SampleNight::Defect::satelliteTrail}};
        night = std::make_unique<SampleNight>(p);
        written = night->write(folder.path());

        calibration = CalibrationSet::build(written.darks, written.flats, written.biases, Stacker(3, 2), {});

        // A thin cloud: in the calibrated frame every structure (stars, the
        // sky's gradient, the noise) drops to 0.3 of itself while the cloud's
        // own glow keeps the sky's level.
        const SampleNight::Frame light = night->frame(SampleNight::FrameKind::light, cloudFrame);
        const std::vector<float> raw = light.samples();
        const Samples& dark = *calibration.subtrahend;
        const Samples& flat = *calibration.flat;
        std::array<std::vector<float>, 4> sites;
        for (std::int64_t y = 0; y < light.height; ++y)
            for (std::int64_t x = 0; x < light.width; ++x) {
                const auto i = static_cast<std::size_t>(y * light.width + x);
                sites[static_cast<std::size_t>((y % 2) * 2 + x % 2)].push_back((raw[i] - dark[i]) / flat[i]);
            }
        std::array<double, 4> sky{};
        for (std::size_t k = 0; k < 4; ++k) {
            auto middle = sites[k].begin() + static_cast<std::ptrdiff_t>(sites[k].size() / 2);
            std::nth_element(sites[k].begin(), middle, sites[k].end());
            sky[k] = *middle;
        }
        std::vector<std::uint16_t> clouded(raw.size());
        for (std::int64_t y = 0; y < light.height; ++y)
            for (std::int64_t x = 0; x < light.width; ++x) {
                const auto i = static_cast<std::size_t>(y * light.width + x);
                const double level = sky[static_cast<std::size_t>((y % 2) * 2 + x % 2)];
                const double calibrated = (raw[i] - dark[i]) / flat[i];
                const double v = dark[i] + flat[i] * (level + 0.3 * (calibrated - level));
                clouded[i] = static_cast<std::uint16_t>(std::clamp(std::lround(v * 65535.0), 0L, 65535L));
            }
        test::FitsFileWriter::writeUInt16(written.lights[cloudFrame], light.width, light.height, clouded,
                                          light.header);

        // A frame of nothing but noise around the sky's level.
        const SampleNight::Frame other = night->frame(SampleNight::FrameKind::light, noiseFrame);
        std::mt19937 rng(7);
        std::normal_distribution<double> noise(p.biasADU + p.skyElectrons / p.electronsPerADU, 35.0);
        std::vector<std::uint16_t> samples(other.adu.size());
        for (auto& s : samples) s = static_cast<std::uint16_t>(std::clamp(std::lround(noise(rng)), 0L, 65535L));
        test::FitsFileWriter::writeUInt16(written.lights[noiseFrame], other.width, other.height, samples,
                                          other.header);
    }
};

NightOnDisk& night() {
    static NightOnDisk shared;
    return shared;
}

/// What one run saw.
struct Observed {
    std::vector<std::string> log;
    std::vector<StackingPipeline::Progress> events;
    std::int64_t detectedFrames = 0;
    std::int64_t alignedFrames = 0;
    std::optional<ImageBuffer> referenceOnCanvas;
};

StackingPipeline makePipeline(Observed& seen, const fs::path& cacheDirectory, std::int64_t budget) {
    StackingPipeline pipeline(
        StarDetector(5, 400, 4, 2500, true), Aligner(2.0, 40, {0.9, 1.1}, 100.0), Stacker(3, 2), night().calibration,
        std::nullopt, std::nullopt, 0.9, true, QualityGate::Thresholds{},
        {night().written.lights[noiseFrame].string()}, [&seen](std::string_view line) { seen.log.emplace_back(line); },
        [&seen](const StackingPipeline::Progress& event) { seen.events.push_back(event); },
        [&seen](const fs::path&, const ImageBuffer&, const std::vector<Star>&) { ++seen.detectedFrames; },
        [&seen](const ImageBuffer& frame, const AlignedFrames::Footprint&) {
            if (seen.alignedFrames++ == 0) seen.referenceOnCanvas = frame;
        });
    pipeline.cacheDirectory = cacheDirectory;
    pipeline.inMemoryFrameBudgetBytes = budget;
    return pipeline;
}

bool containsLine(const std::vector<std::string>& log, const std::string& line) {
    return std::find(log.begin(), log.end(), line) != log.end();
}

std::vector<fs::path> frameCaches(const fs::path& directory) {
    std::vector<fs::path> found;
    if (!fs::exists(directory)) return found;
    for (const auto& entry : fs::directory_iterator(directory))
        if (entry.path().filename().string().starts_with("velnor-aligned-")) found.push_back(entry.path());
    return found;
}

std::int64_t threadCount() {
    std::int64_t n = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/task")) ++n;
    return n;
}

std::string nameOf(int frame) { return night().written.lights[static_cast<std::size_t>(frame)].filename().string(); }
std::string pathOf(int frame) { return night().written.lights[static_cast<std::size_t>(frame)].string(); }

/// Robust sigma (1.4826 × MAD around the upper median) of the values.
double robustSigma(std::vector<double> values) {
    auto median = [](std::vector<double>& v) {
        std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
        return v[v.size() / 2];
    };
    const double m = median(values);
    for (double& v : values) v = std::fabs(v - m);
    return 1.4826 * median(values);
}

/// Noise of the green 8 × 8 block means of an image: each block mean against
/// the mean of its left and right neighbours (which takes out the smooth sky),
/// scaled back to the spread of one block mean. Only blocks whose three blocks
/// hold no pixel of `starMask` count.
double blockMeanNoise(const ImageBuffer& image, const std::vector<bool>& starMask) {
    constexpr std::int64_t B = 8;
    const std::int64_t bw = image.width / B, bh = image.height / B;
    std::vector<double> means(static_cast<std::size_t>(bw * bh));
    std::vector<bool> clear(static_cast<std::size_t>(bw * bh), true);
    for (std::int64_t by = 0; by < bh; ++by)
        for (std::int64_t bx = 0; bx < bw; ++bx) {
            double sum = 0;
            for (std::int64_t y = by * B; y < (by + 1) * B; ++y)
                for (std::int64_t x = bx * B; x < (bx + 1) * B; ++x) {
                    sum += image.pixels[image.index(x, y) + 1];
                    if (starMask[static_cast<std::size_t>(y * image.width + x)]) clear[static_cast<std::size_t>(by * bw + bx)] = false;
                }
            means[static_cast<std::size_t>(by * bw + bx)] = sum / (B * B);
        }
    std::vector<double> residuals;
    for (std::int64_t by = 0; by < bh; ++by)
        for (std::int64_t bx = 1; bx + 1 < bw; ++bx) {
            const auto k = static_cast<std::size_t>(by * bw + bx);
            if (!clear[k - 1] || !clear[k] || !clear[k + 1]) continue;
            residuals.push_back(means[k] - 0.5 * (means[k - 1] + means[k + 1]));
        }
    return robustSigma(residuals) / std::sqrt(1.5);
}

class StackingPipelineNight : public ::testing::Test {
protected:
    static void SetUpTestSuite() { night(); }
};

TEST_F(StackingPipelineNight, StacksTheNightAndLeavesTheSpoiledFramesOut) {
    test::TempDir cache("velnor-pipeline-cache");
    // A folder left by a process that no longer runs is swept before the store opens.
    const fs::path stale = cache.path() / "velnor-aligned-999999999-0F7E5C4A-1B2C-4D3E-8F9A-0B1C2D3E4F5A";
    fs::create_directories(stale);

    Observed seen;
    const StackingPipeline pipeline = makePipeline(seen, cache.path(), 0);
    const auto result = pipeline.run(night().written.lights, CancellationToken::none);
    const auto& report = result.report;

    // Verdicts.
    // The trailed frame may raise more flags (its stars also look soft and fewer), but trailing is its verdict.
    ASSERT_TRUE(report.autoExcluded.contains(pathOf(trailedFrame)));
    const std::vector<QualityFlag> trailedFlags = report.autoExcluded.at(pathOf(trailedFrame));
    EXPECT_EQ(QualityFlags::main(trailedFlags), QualityFlag::trailed);
    EXPECT_EQ(report.autoExcluded.at(pathOf(cloudFrame)), std::vector<QualityFlag>{QualityFlag::dim});
    EXPECT_EQ(report.autoExcluded.size(), 2u);
    EXPECT_EQ(report.skipped, std::vector<std::string>{pathOf(noiseFrame)});
    EXPECT_EQ(report.aligned, 21);
    EXPECT_EQ(report.inliers.size(), 21u);  // every stored frame but the reference, the dim one included
    EXPECT_FALSE(report.inliers.contains(pathOf(noiseFrame)));
    EXPECT_EQ(report.quality.size(), static_cast<std::size_t>(lightCount));
    ASSERT_TRUE(report.geometry.has_value());
    EXPECT_EQ(report.quality.at(report.geometry->reference).fieldMove, FrameQuality::FieldMove(0, 0, 0));
    EXPECT_FALSE(report.quality.at(pathOf(noiseFrame)).light.has_value());
    EXPECT_LT(*report.quality.at(pathOf(cloudFrame)).light, 0.5);

    // Log lines.
    const auto& log = seen.log;
    EXPECT_EQ(log.front(), "Pass 1: detecting stars in 24 frames\u2026");
    const std::string flagNames = StackingPipeline::flagWords(trailedFlags);
    EXPECT_TRUE(containsLine(log, "  excluded " + nameOf(trailedFrame) + ": " + flagNames));
    EXPECT_TRUE(containsLine(
        log, "  skip " + nameOf(noiseFrame) + ": its stars could not be matched with the reference frame's"));
    EXPECT_TRUE(containsLine(log, "Removed a frame cache left by an earlier run: " + stale.string()));
    const std::regex dim("  excluded " + nameOf(cloudFrame) + R"(: dim \(0\.\d\d of the clearest\))");
    EXPECT_EQ(std::count_if(log.begin(), log.end(), [&](const std::string& l) { return std::regex_match(l, dim); }), 1);
    EXPECT_TRUE(containsLine(log, "Stacking 21 frames (kappa=3.0)\u2026"));
    const std::regex crop("Auto-crop: (\\d+)x(\\d+) at \\((\\d+),(\\d+)\\) \u2014 region covered by \u226519/21 frames");
    std::smatch m;
    const auto cropLine = std::find_if(log.begin(), log.end(), [&](const std::string& l) { return std::regex_match(l, m, crop); });
    ASSERT_NE(cropLine, log.end());
    EXPECT_EQ(std::stoll(m[1]), result.master.width);
    EXPECT_EQ(std::stoll(m[2]), result.master.height);
    EXPECT_LT(result.master.width, report.frameWidth);
    const std::regex store("Aligned frames: \\d+\\.\\d GB cached in " + cache.path().string() + "/velnor-aligned-.*");
    EXPECT_TRUE(std::any_of(log.begin(), log.end(), [&](const std::string& l) { return std::regex_match(l, store); }));

    // Events, in the order the run reaches them.
    std::vector<StackingPipeline::Progress> expected;
    for (int k = 0; k <= lightCount; ++k) expected.push_back(StackingPipeline::Progress::detecting(k, lightCount));
    expected.push_back(StackingPipeline::Progress::judged(report.judgement()));
    std::int64_t completed = 1;
    expected.push_back(StackingPipeline::Progress::aligning(completed, lightCount));
    for (int i = 0; i < lightCount; ++i) {
        if (pathOf(i) == report.geometry->reference) continue;
        if (i == trailedFrame) expected.push_back(StackingPipeline::Progress::leftOut(i + 1, trailedFlags));
        if (i == noiseFrame) expected.push_back(StackingPipeline::Progress::leftOut(i + 1, {}));
        expected.push_back(StackingPipeline::Progress::aligning(++completed, lightCount));
    }
    expected.push_back(StackingPipeline::Progress::stacking(21));
    // The judgement went out before the second pass, so it lacks `light` and `fieldMove`.
    ASSERT_EQ(seen.events.size(), expected.size());
    for (std::size_t k = 0; k < expected.size(); ++k) {
        if (expected[k].kind == StackingPipeline::Progress::Kind::judged) {
            EXPECT_EQ(seen.events[k].kind, StackingPipeline::Progress::Kind::judged);
            const auto& j = *seen.events[k].judgement;
            const std::map<std::string, std::vector<QualityFlag>> gated{{pathOf(trailedFrame), trailedFlags}};
            EXPECT_EQ(j.autoExcluded, gated);
            EXPECT_EQ(j.quality.size(), static_cast<std::size_t>(lightCount));
            EXPECT_FALSE(j.quality.at(pathOf(0)).light.has_value());
        } else {
            EXPECT_EQ(seen.events[k], expected[k]) << "event " << k;
        }
    }
    EXPECT_EQ(seen.detectedFrames, lightCount);
    EXPECT_EQ(seen.alignedFrames, 22);  // the dim frame was stored before it was left out

    // The store's folder and the stale one are gone.
    EXPECT_TRUE(frameCaches(cache.path()).empty());

    // The satellite trail is rejected: along its path the master shows no excess over the sky beside it.
    {
        const auto& truth = night().night->truth().lights[satelliteFrame];
        const auto& trail = truth.defects.front();
        const double ox = static_cast<double>(report.geometry->originX);
        const double oy = static_cast<double>(report.geometry->originY);
        const double len = std::hypot(trail.x1 - trail.x0, trail.y1 - trail.y0);
        const double nx = -(trail.y1 - trail.y0) / len, ny = (trail.x1 - trail.x0) / len;
        double on = 0, beside = 0;
        int samples = 0;
        for (int s = 1; s < 200; ++s) {
            const double fx = trail.x0 + (trail.x1 - trail.x0) * s / 200.0;
            const double fy = trail.y0 + (trail.y1 - trail.y0) * s / 200.0;
            const auto ref = truth.transform.inverse(fx, fy);
            const auto sample = [&](double dx, double dy) -> std::optional<double> {
                const auto x = std::lround(ref[0] + dx - ox), y = std::lround(ref[1] + dy - oy);
                if (x < 0 || y < 0 || x >= result.master.width || y >= result.master.height) return std::nullopt;
                return result.master.pixels[result.master.index(x, y) + 1];
            };
            const auto a = sample(0, 0), b = sample(12 * nx, 12 * ny), c = sample(-12 * nx, -12 * ny);
            if (!a || !b || !c) continue;
            on += *a;
            beside += 0.5 * (*b + *c);
            ++samples;
        }
        ASSERT_GT(samples, 50);
        const double excess = (on - beside) / samples;
        // Unrejected, the trail would add several times the sky's level divided by 21 frames.
        const double peak = trail.electrons / night().night->truth().electronsPerADU / 65535.0;
        EXPECT_LT(excess, 0.02 * peak) << "trail excess " << excess << " against a single-frame peak of " << peak;
    }

    // Noise and sharpness against single frames.
    {
        ASSERT_TRUE(seen.referenceOnCanvas.has_value());
        // The master is the canvas cut at the auto-crop's corner.
        const std::int64_t cropX = std::stoll(m[3]), cropY = std::stoll(m[4]);
        const ImageBuffer single =
            seen.referenceOnCanvas->cropped(cropX, cropY, result.master.width, result.master.height);
        // Every star of the truth, however faint, masked where it lands on the master.
        const SampleNight::Truth& truth = night().night->truth();
        const auto reference = std::find_if(truth.lights.begin(), truth.lights.end(), [&](const auto& f) {
            return (night().folder.path() / f.file).string() == report.geometry->reference;
        });
        ASSERT_NE(reference, truth.lights.end());
        std::vector<bool> starMask(static_cast<std::size_t>(result.master.pixelCount()), false);
        const double radius = 4 * reference->fwhm + 4;
        for (const auto& star : truth.stars) {
            const auto at = reference->transform.apply(star.x, star.y);
            const double cx = at[0] - static_cast<double>(report.geometry->originX);
            const double cy = at[1] - static_cast<double>(report.geometry->originY);
            for (auto y = std::max<std::int64_t>(0, std::lround(cy - radius));
                 y <= std::min<std::int64_t>(result.master.height - 1, std::lround(cy + radius)); ++y)
                for (auto x = std::max<std::int64_t>(0, std::lround(cx - radius));
                     x <= std::min<std::int64_t>(result.master.width - 1, std::lround(cx + radius)); ++x)
                    if (std::hypot(x - cx, y - cy) <= radius)
                        starMask[static_cast<std::size_t>(y * result.master.width + x)] = true;
        }
        const double singleNoise = blockMeanNoise(single, starMask);
        const double masterNoise = blockMeanNoise(result.master, starMask);
        // 21 frames of slightly different sky noise (one crossed by a satellite) stack to
        // within a few percent of the ideal reduction by the square root of their count.
        EXPECT_LE(masterNoise, 1.035 * singleNoise / std::sqrt(21.0))
            << "master " << masterNoise << ", single frame " << singleNoise << ", ratio "
            << masterNoise / (singleNoise / std::sqrt(21.0));

        std::vector<double> singleFWHM;
        for (const auto& [path, q] : report.quality)
            if (!report.autoExcluded.contains(path) && q.light) singleFWHM.push_back(q.fwhm);
        std::sort(singleFWHM.begin(), singleFWHM.end());
        const double typical = singleFWHM[singleFWHM.size() / 2];
        const auto analysis = StarDetector(5, 400, 4, 2500, true).analyze(result.master, CancellationToken::none);
        const FrameQuality masterQuality =
            FrameQuality::measure(analysis.stars, analysis.background, analysis.detected, result.master);
        EXPECT_LE(masterQuality.fwhm, 1.05 * typical) << "master FWHM " << masterQuality.fwhm << ", frames " << typical;
    }
}

TEST_F(StackingPipelineNight, MemoryStoreGivesTheSameMaster) {
    test::TempDir cache("velnor-pipeline-cache");
    Observed onDisk, inMemory;
    const auto disk = makePipeline(onDisk, cache.path(), 0).run(night().written.lights, CancellationToken::none);
    const auto memory =
        makePipeline(inMemory, cache.path(), std::int64_t{1} << 40).run(night().written.lights, CancellationToken::none);
    EXPECT_TRUE(disk.master == memory.master);
    EXPECT_EQ(disk.report.geometry, memory.report.geometry);
    EXPECT_TRUE(std::any_of(inMemory.log.begin(), inMemory.log.end(), [](const std::string& l) {
        return std::regex_match(l, std::regex(R"(Aligned frames: \d+ MB in memory)"));
    }));
    EXPECT_TRUE(frameCaches(cache.path()).empty());
}

// The reference is loaded again for the second pass, on a thread of its own
// beside the lanes. A reference that can no longer be read then fails the
// run with the reader's error, however the lanes stand, and leaves no
// thread or frame cache behind.
TEST_F(StackingPipelineNight, AReferenceUnreadableInTheSecondPassFailsTheRunCleanly) {
    test::TempDir copies("velnor-pipeline-copies");
    std::vector<fs::path> lights;
    for (const fs::path& light : night().written.lights) {
        lights.push_back(copies / light.filename());
        fs::copy_file(light, lights.back());
    }
    const std::int64_t threadsBefore = threadCount();
    for (const std::int64_t budget : {std::int64_t{0}, std::int64_t{1} << 40}) {
        SCOPED_TRACE(budget);
        test::TempDir cache("velnor-pipeline-cache");
        Observed seen;
        StackingPipeline pipeline = makePipeline(seen, cache.path(), budget);
        std::string reference;
        pipeline.log = [&](std::string_view line) {
            seen.log.emplace_back(line);
            if (line.starts_with("Reference: "))
                reference = std::string(line.substr(11, line.find(' ', 11) - 11));
            // Said once the first pass and the steps between the passes have read what they need.
            if (line.starts_with("Aligned frames: ")) fs::resize_file(copies / reference, 2880);
        };
        EXPECT_THROW(pipeline.run(lights, CancellationToken::none), Error);
        EXPECT_FALSE(reference.empty());
        EXPECT_TRUE(std::none_of(seen.events.begin(), seen.events.end(), [](const StackingPipeline::Progress& e) {
            return e.kind == StackingPipeline::Progress::Kind::stacking;
        }));
        EXPECT_EQ(seen.alignedFrames, 0) << "a frame was aligned without its reference";
        EXPECT_TRUE(frameCaches(cache.path()).empty());
        EXPECT_EQ(threadCount(), threadsBefore);
        fs::copy_file(night().written.lights[static_cast<std::size_t>(
                          std::find_if(lights.begin(), lights.end(),
                                       [&](const fs::path& l) { return l.filename() == reference; }) -
                          lights.begin())],
                      copies / reference, fs::copy_options::overwrite_existing);
    }
}

TEST_F(StackingPipelineNight, CancellationAtAnyMomentLeavesNothingBehind) {
    // Events of a whole run: 25 detecting, judged, 24 aligning, 2 left out, stacking.
    // A new random moment every run; the seed is printed, and VELNOR_TEST_SEED repeats a run.
    const char* given = std::getenv("VELNOR_TEST_SEED");
    const unsigned seed = given ? static_cast<unsigned>(std::strtoul(given, nullptr, 10)) : std::random_device{}();
    std::cout << "cancellation moments seeded with " << seed << " (VELNOR_TEST_SEED=" << seed << " repeats them)\n";
    SCOPED_TRACE("VELNOR_TEST_SEED=" + std::to_string(seed));
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> moment(1, 53);
    const std::int64_t threadsBefore = threadCount();
    for (int round = 0; round < 2; ++round) {
        test::TempDir cache("velnor-pipeline-cache");
        const int cancelAfter = moment(rng);
        CancellationSource source;
        Observed seen;
        StackingPipeline pipeline = makePipeline(seen, cache.path(), 0);
        pipeline.progress = [&](const StackingPipeline::Progress&) {
            if (++seen.detectedFrames >= cancelAfter) source.cancel();
        };
        pipeline.frameDetected = nullptr;
        EXPECT_THROW(pipeline.run(night().written.lights, source.token()), CancellationError)
            << "cancelled after " << cancelAfter << " events";
        EXPECT_TRUE(frameCaches(cache.path()).empty()) << "cancelled after " << cancelAfter << " events";
        EXPECT_EQ(threadCount(), threadsBefore);
    }
}

}  // namespace
}  // namespace velnor
