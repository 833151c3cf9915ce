// What a run decides between its passes: which frames the quality gate leaves out
// (and when it keeps them all), in what order it says so, and the night's hot
// pixels it learns from FITS lights, and the flat it fits from camera RAW lights.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "core/stacking/StackingPipeline.hpp"
#include "tests/support/DngWriter.hpp"
#include "tests/support/FitsFileWriter.hpp"
#include "tests/support/SampleNight.hpp"
#include "tests/support/TempDir.hpp"

namespace velnor {
namespace {

namespace fs = std::filesystem;
using test::SampleNight;
using Flags = std::map<std::string, std::vector<QualityFlag>>;

/// A few uncalibrated Bayer FITS lights of a small sky, without spoiled frames.
struct Lights {
    // The lights are written below this folder and read again by path, so a Lights object has to
    // outlive the runs that use it.
    test::TempDir folder{"velnor-decisions"};
    SampleNight night;
    SampleNight::Written written;

    // The night is built first because the body writes its files. Starless frames are then
    // overwritten at the paths the night has just reported, so `written` stays valid and holds the
    // same number of lights.
    Lights(int count, double drift, const std::vector<int>& starless = {}) : night(parameters(count, drift)) {
        written = night.write(folder.path());
        for (int index : starless) replaceWithNoise(index);
    }

    static SampleNight::Parameters parameters(int count, double drift) {
        SampleNight::Parameters p;
        p.width = 480;
        p.height = 360;
        p.lights = count;
        p.darks = p.flats = p.biases = 0;
        p.starCount = 160;
        p.nebula = false;
        p.defects = {};
        p.driftPerFrame = drift;
        // With dithering at zero, `driftPerFrame` is the only movement set here, so a drift of 0
        // asks for a sky that stands still.
        p.ditherPixels = 0;
        return p;
    }

    /// Replaces light `index` by starless noise around the sky's level.
    void replaceWithNoise(int index) const {
        // The frame is asked for again only for its size and header, so the replacement differs
        // from the original light in its samples alone.
        const SampleNight::Frame light = night.frame(SampleNight::FrameKind::light, index);
        // The seed depends on the index: light 1 uses seed 4 and light 3 uses seed 6. Each
        // starless frame gets its own noise, and the same noise every time the test runs.
        std::mt19937 rng(static_cast<unsigned>(3 + index));
        std::normal_distribution<double> noise(1300, 35);
        std::vector<std::uint16_t> samples(light.adu.size());
        // Clamping comes before the cast because a value outside 16 bits would wrap, -1 turning
        // into 65535. The `L` suffixes match the `long` that `std::lround` returns, which
        // `std::clamp` needs to deduce one type.
        for (auto& s : samples) s = static_cast<std::uint16_t>(std::clamp(std::lround(noise(rng)), 0L, 65535L));
        test::FitsFileWriter::writeUInt16(written.lights[static_cast<std::size_t>(index)], light.width, light.height,
                                          samples, light.header);
    }

    // The full path is the key the report uses for a frame, while `name` gives the bare file name
    // that the log lines show.
    std::string path(int index) const { return written.lights[static_cast<std::size_t>(index)].string(); }
    std::string name(int index) const { return written.lights[static_cast<std::size_t>(index)].filename().string(); }
};

// What one run leaves behind. After `runOn` returns, either `result` or `failure` is set, never
// both. `judgement` arrives through the progress callback, so it can be present even when the run
// fails later on.
struct Outcome {
    std::vector<std::string> log;
    std::optional<StackingPipeline::Judgement> judgement;
    std::optional<StackingPipeline::Result> result;
    std::optional<PipelineError::Kind> failure;

    bool logged(const std::string& line) const { return std::find(log.begin(), log.end(), line) != log.end(); }
    // Keeps the order of the log, so that a test can check the order of the exclusions as well as
    // their text.
    std::vector<std::string> excludedLines() const {
        std::vector<std::string> out;
        for (const auto& line : log)
            if (line.starts_with("  excluded ")) out.push_back(line);
        return out;
    }
};

// Runs a pipeline over the inputs and gathers its log, judgement and result. `configure` is called
// once, just before the run, so its changes win over the settings made here. It may capture the
// caller's locals by reference, as it is not used after this call.
Outcome runOn(const std::vector<fs::path>& inputs, const std::function<void(StackingPipeline&)>& configure) {
    Outcome run;
    // A cache folder of its own for each call, so two runs over the same lights do not share
    // cached data. Being declared before the pipeline, it is destroyed after it.
    test::TempDir cache("velnor-decisions-cache");
    StackingPipeline pipeline(StarDetector(5, 200, 4, 2500, true), Aligner(2.0, 40, {0.9, 1.1}, 50.0), Stacker(3, 2),
                              std::nullopt, std::nullopt, std::nullopt, std::nullopt, true, QualityGate::Thresholds{},
                              {}, [&run](std::string_view line) { run.log.emplace_back(line); },
                              [&run](const StackingPipeline::Progress& e) {
                                  // Not every progress event carries a judgement. Should several
                                  // do so, the last one is kept.
                                  if (e.judgement) run.judgement = *e.judgement;
                              },
                              nullptr, nullptr);
    pipeline.cacheDirectory = cache.path();
    configure(pipeline);
    try {
        run.result = pipeline.run(inputs, CancellationToken::none);
    } catch (const PipelineError& e) {
        // Only a `PipelineError` is turned into an outcome. Any other exception leaves this
        // function and fails the test that called it.
        run.failure = e.kind();
    }
    return run;
}

// Asks for the words of one flag at a time and joins them with a comma and a space, which is the
// form the tests expect after the file name in an exclusion line. No flags give an empty text.
std::string flagText(const std::vector<QualityFlag>& flags) {
    std::string text;
    for (QualityFlag f : flags) text += (text.empty() ? "" : ", ") + StackingPipeline::flagWords({f});
    return text;
}

}  // namespace

// Five lights of which two hold no stars, handed over in reverse order.
class QualityGateRun : public ::testing::Test {
protected:
    static Lights& lights() {
        // Written on the first call and then shared by the tests of this fixture, which therefore
        // must not change the files. Lights 1 and 3 are the starless ones.
        static Lights shared(5, 1.5, {1, 3});
        return shared;
    }
    static std::vector<fs::path> reversedInputs() {
        // A copy is reversed, giving lights 4, 3, 2, 1, 0, so the shared list keeps its own order
        // for `path` and `name`.
        std::vector<fs::path> inputs = lights().written.lights;
        std::reverse(inputs.begin(), inputs.end());
        return inputs;
    }
};

TEST_F(QualityGateRun, FlaggedFramesAreLeftOutAndListedInPathOrder) {
    const Outcome run = runOn(reversedInputs(), [](StackingPipeline&) {});
    ASSERT_TRUE(run.result) << "the run failed";
    const auto& report = run.result->report;
    // Assertions rather than expectations up to the two paths, because the `at` calls below would
    // throw on a missing key.
    ASSERT_EQ(report.autoExcluded.size(), 2u);
    ASSERT_TRUE(report.autoExcluded.contains(lights().path(1)));
    ASSERT_TRUE(report.autoExcluded.contains(lights().path(3)));
    EXPECT_TRUE(report.flaggedKept.empty());
    // Five lights less the two left out.
    EXPECT_EQ(report.aligned, 3);
    // Path order, whatever the input order.
    EXPECT_EQ(run.excludedLines(),
              (std::vector<std::string>{
                  "  excluded " + lights().name(1) + ": " + flagText(report.autoExcluded.at(lights().path(1))),
                  "  excluded " + lights().name(3) + ": " + flagText(report.autoExcluded.at(lights().path(3)))}));
    // In words, not as identifiers.
    EXPECT_NE(run.excludedLines()[0].find("few stars"), std::string::npos) << run.excludedLines()[0];
    ASSERT_TRUE(run.judgement);
    // The judgement announced during the run has to agree with the final report, flags included.
    EXPECT_EQ(run.judgement->autoExcluded, report.autoExcluded);
    EXPECT_TRUE(run.judgement->flaggedKept.empty());
}

TEST_F(QualityGateRun, ExemptFrameIsNeitherExcludedNorFlagged) {
    // The exemption is given as the same path string that the report uses as its key.
    const Outcome run = runOn(reversedInputs(), [](StackingPipeline& p) { p.qualityExempt = {lights().path(3)}; });
    ASSERT_TRUE(run.result) << "the run failed";
    const auto& report = run.result->report;
    EXPECT_EQ(report.autoExcluded.size(), 1u);
    EXPECT_TRUE(report.autoExcluded.contains(lights().path(1)));
    EXPECT_FALSE(report.autoExcluded.contains(lights().path(3)));
    // An exempt frame must not turn up among the flagged but kept ones either, as that map is for
    // frames the gate did flag.
    EXPECT_FALSE(report.flaggedKept.contains(lights().path(3)));
    EXPECT_EQ(run.excludedLines().size(), 1u);
    // Not left out, it reaches the matching and is skipped there for its missing stars.
    EXPECT_EQ(report.skipped, std::vector<std::string>{lights().path(3)});
}

TEST_F(QualityGateRun, GateOffFlagsNothing) {
    const Outcome run = runOn(reversedInputs(), [](StackingPipeline& p) { p.autoExcludeByQuality = false; });
    ASSERT_TRUE(run.result) << "the run failed";
    const auto& report = run.result->report;
    EXPECT_TRUE(report.autoExcluded.empty());
    EXPECT_TRUE(report.flaggedKept.empty());
    EXPECT_TRUE(run.excludedLines().empty());
    // Sorted in a copy, so the check does not depend on the order in which the reversed inputs
    // were skipped.
    std::vector<std::string> skipped = report.skipped;
    std::sort(skipped.begin(), skipped.end());
    EXPECT_EQ(skipped, (std::vector<std::string>{lights().path(1), lights().path(3)}));
    // A judgement is still announced with the gate off; it is just empty.
    ASSERT_TRUE(run.judgement);
    EXPECT_TRUE(run.judgement->autoExcluded.empty());
    EXPECT_TRUE(run.judgement->flaggedKept.empty());
}

// When the gate would leave fewer than two frames it keeps them all, flagged.
TEST(QualityGateKeepsAll, WhenTwoOfThreeOrAllThreeAreFlagged) {
    // `strict` tightens the default thresholds, `flagged` is the number of frames that must then
    // be flagged, and `flag` must be among the reasons of each of them.
    struct Case {
        const char* name;
        std::function<void(QualityGate::Thresholds&)> strict;
        std::size_t flagged;
        QualityFlag flag;
    };
    const Case cases[] = {
        // No tolerance for the sky level: every frame off the median sky is flagged, the median one is not.
        {"two of three",
         [](QualityGate::Thresholds& t) {
             // Both are zeroed so that neither leaves any tolerance. Of three differing sky levels
             // the middle one is the median and deviates by 0, so two frames are flagged and only
             // one would remain.
             t.backgroundMADs = 0;
             t.backgroundFloor = 0;
         },
         2, QualityFlag::background},
        // Every frame has fewer than ten times the median star count.
        {"all three", [](QualityGate::Thresholds& t) { t.starCountFactor = 10; }, 3, QualityFlag::fewStars},
    };
    // Both cases read the same files, so only the thresholds can make their outcomes differ.
    Lights lights(3, 1.5);
    for (const Case& c : cases) {
        const Outcome run = runOn(lights.written.lights, [&](StackingPipeline& p) { c.strict(p.qualityThresholds); });
        EXPECT_TRUE(run.logged("Quality gate would leave fewer than 2 frames; keeping all")) << c.name;
        EXPECT_TRUE(run.excludedLines().empty()) << c.name;
        ASSERT_TRUE(run.judgement) << c.name;
        EXPECT_TRUE(run.judgement->autoExcluded.empty()) << c.name;
        // Two flagged frames would leave one and three would leave none. Both are below the
        // minimum of two, so the flagged frames appear here instead of among the excluded.
        EXPECT_EQ(run.judgement->flaggedKept.size(), c.flagged) << c.name;
        for (const auto& [path, flags] : run.judgement->flaggedKept)
            EXPECT_NE(std::find(flags.begin(), flags.end(), c.flag), flags.end()) << c.name << " " << path;
        ASSERT_TRUE(run.result) << c.name;
        EXPECT_EQ(run.result->report.aligned, 3) << c.name;
        EXPECT_TRUE(run.result->report.autoExcluded.empty()) << c.name;
        EXPECT_EQ(run.result->report.flaggedKept, run.judgement->flaggedKept) << c.name;
    }
}

// Nine FITS lights drifting 6 pixels apart: the night's hot pixels are learned
// from all of them and said so; the same set with the sky standing still is not
// learned from.
TEST(NightHotPixelsRun, LearnedFromWellSpreadFramesAndLogged) {
    // Light 0 to light 8 spans eight steps of 6 pixels, 48 in all, and nine frames are enough for
    // the minimum of 8 named in the log line below.
    Lights moving(9, 6.0);
    // With the gate off no light can be dropped for its quality, which the expected count of nine
    // frames relies on.
    const Outcome run = runOn(moving.written.lights, [](StackingPipeline& p) { p.autoExcludeByQuality = false; });
    ASSERT_TRUE(run.result) << "the run failed";
    const std::regex learned(
        R"(Hot pixels: (\d+) warm photosites learned from (\d+) frames, their excess taken off every frame)");
    // The match refers to characters of the log line it was found in, so `run.log` must stay
    // unchanged while `m` is read. The search stops at the first matching line, leaving its two
    // numbers in `m`.
    std::smatch m;
    const auto line = std::find_if(run.log.begin(), run.log.end(),
                                   [&](const std::string& l) { return std::regex_match(l, m, learned); });
    ASSERT_NE(line, run.log.end());
    // Learns directly from the same files, to give a count against which the number in the run's
    // log line can be checked.
    const auto map = NightHotPixels::learn(moving.written.lights, nullptr, CancellationToken::none);
    ASSERT_TRUE(map);
    EXPECT_EQ(std::stoll(m[1]), static_cast<long long>(map->indices.size()));
    EXPECT_EQ(std::stoll(m[2]), 9);
    // Guards against an agreement that means little, such as both sides having found next to
    // nothing.
    EXPECT_GT(map->indices.size(), 10u);
    EXPECT_FALSE(run.logged("Hot pixels: not learned from the night, the sky moved across fewer than 8 frames"));
    // The line comes between the first pass and the reference's reload, before the second pass.
    const auto pass2 = std::find(run.log.begin(), run.log.end(), "Pass 2: aligning\u2026");
    ASSERT_NE(pass2, run.log.end());
    EXPECT_LT(pass2, line);

    // Without drift a star stays on the same photosites in every frame, just as a hot pixel does,
    // so its position cannot tell the two apart.
    Lights still(9, 0.0);
    const Outcome stillRun = runOn(still.written.lights, [](StackingPipeline& p) {
        p.autoExcludeByQuality = false;
    });
    EXPECT_FALSE(std::any_of(stillRun.log.begin(), stillRun.log.end(),
                             [&](const std::string& l) { return std::regex_match(l, learned); }));
    EXPECT_TRUE(stillRun.logged("Hot pixels: not learned from the night, the sky moved across fewer than 8 frames"));
}

namespace {

// Three camera RAW lights of a star field behind a lens that keeps 65 % of the
// light at the corners, each shifted a few pixels.
std::vector<fs::path> vignettedRawLights(const fs::path& folder) {
    constexpr std::int64_t W = 320, H = 240;
    std::mt19937 rng(21);
    // The margin of 10 keeps the star centres inside every frame. The largest shift is 8 by 6
    // pixels, so a star at 310, 230 ends at 318, 236 in a frame of 320 by 240.
    std::uniform_real_distribution<double> px(10, W - 10), py(10, H - 10), peak(0.15, 0.5);
    struct Point {
        double x, y, peak;
    };
    // The stars are drawn once, ahead of the frame loop, so all three lights show the same field.
    // The noise is drawn anew for each light.
    std::vector<Point> stars;
    for (int s = 0; s < 70; ++s) stars.push_back({px(rng), py(rng), peak(rng)});
    std::vector<fs::path> files;
    for (int k = 0; k < 3; ++k) {
        std::vector<double> scene(static_cast<std::size_t>(W * H));
        std::normal_distribution<double> noise(0.0, 0.002);
        for (auto& v : scene) v = 0.1 + noise(rng);
        for (const Point& s : stars) {
            const double cx = s.x + 4 * k, cy = s.y + 3 * k;
            // Only a window of 6 pixels either side is filled, cut off at the frame's edges to
            // keep the index in range. At 6 pixels the star has fallen to about 0.0001 of its
            // peak, well below the noise of 0.002.
            for (auto y = std::max<std::int64_t>(0, std::lround(cy) - 6); y <= std::min<std::int64_t>(H - 1, std::lround(cy) + 6); ++y)
                for (auto x = std::max<std::int64_t>(0, std::lround(cx) - 6); x <= std::min<std::int64_t>(W - 1, std::lround(cx) + 6); ++x)
                    scene[static_cast<std::size_t>(y * W + x)] +=
                        s.peak * std::exp(-((x - cx) * (x - cx) + (y - cy) * (y - cy)) / (2 * 1.4 * 1.4));
        }
        test::DngSpec spec;
        spec.width = W;
        spec.height = H;
        spec.mosaic = test::neutralMosaic(spec, [&](std::int64_t x, std::int64_t y, int) {
            // Measured from the pixel's centre and scaled so that the frame's edges lie at -1 and
            // 1.
            const double dx = (x + 0.5 - W / 2.0) / (W / 2.0), dy = (y + 0.5 - H / 2.0) / (H / 2.0);
            // Weighting by the squared sides makes the falloff circular in pixels, with 1 at the
            // corners. The middle of the right edge gets 102400 / 160000 = 0.64, and so keeps 1 -
            // 0.35 * 0.64 = 0.776 of its light.
            const double r2 = (dx * dx * W * W + dy * dy * H * H) / (W * W + H * H);
            // The falloff is applied after the stars were shifted, so it stays fixed to the sensor
            // while the sky moves beneath it.
            return scene[static_cast<std::size_t>(y * W + x)] * (1 - 0.35 * r2);
        });
        files.push_back(folder / ("light-" + std::to_string(k) + ".dng"));
        test::writeDng(files.back(), spec);
    }
    return files;
}

// Median of the second channel over a square patch, which must lie wholly inside the image. A
// median keeps a few star pixels from raising the sky level. For an even count it takes the upper
// of the two middle values.
double greenMedian(const ImageBuffer& image, std::int64_t x0, std::int64_t y0, std::int64_t size) {
    std::vector<float> values;
    for (std::int64_t y = y0; y < y0 + size; ++y)
        for (std::int64_t x = x0; x < x0 + size; ++x) values.push_back(image.pixels[static_cast<std::size_t>(image.index(x, y) + 1)]);
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2), values.end());
    return values[values.size() / 2];
}

// Corner sky over centre sky of the master, the darkest corner.
double cornerFalloff(const ImageBuffer& master) {
    const std::int64_t s = 16, W = master.width, H = master.height;
    // Dividing by the centre cancels the master's overall brightness, so masters from different
    // runs can be compared.
    const double centre = greenMedian(master, W / 2 - s / 2, H / 2 - s / 2, s);
    double darkest = 1e9;
    for (auto [x, y] : {std::pair{0L, 0L}, std::pair{W - s, 0L}, std::pair{0L, H - s}, std::pair{W - s, H - s}})
        darkest = std::min(darkest, greenMedian(master, x, y, s) / centre);
    return darkest;
}

}  // namespace

TEST(FlatFromLightsRun, TheFittedFlatIsDividedOutOfEveryFrame) {
    test::TempDir folder("velnor-flat-from-lights");
    const std::vector<fs::path> lights = vignettedRawLights(folder.path());
    auto configure = [](bool flat) {
        // `flat` is captured by value because the returned function is called after `configure`
        // has ended.
        return [flat](StackingPipeline& p) {
            p.autoExcludeByQuality = false;
            p.flatFromLights = flat;
        };
    };
    const Outcome plain = runOn(lights, configure(false));
    const Outcome flat = runOn(lights, configure(true));
    ASSERT_TRUE(plain.result) << "the run without a flat failed";
    ASSERT_TRUE(flat.result) << "the run with the flat from lights failed";

    const std::regex line(R"(Flat from lights: corners at 0\.\d\d / 0\.\d\d / 0\.\d\d of the center \(R / G / B\), )"
                          R"(fitted on 3 frames; divided out of every frame)");
    EXPECT_TRUE(std::any_of(flat.log.begin(), flat.log.end(), [&](const std::string& l) { return std::regex_match(l, line); }));
    ASSERT_TRUE(flat.result->report.syntheticFlat);
    EXPECT_EQ(flat.result->report.syntheticFlat->framesUsed, 3);
    EXPECT_FALSE(plain.result->report.syntheticFlat);

    // Shows that the vignetting really reaches the master when no flat is fitted; otherwise the
    // next check would prove nothing. In a 320 by 240 frame the middle of a 16 pixel corner patch
    // has a squared radius of about 0.89 and keeps about 0.69 of the light.
    EXPECT_LT(cornerFalloff(plain.result->master), 0.75);
    EXPECT_NEAR(cornerFalloff(flat.result->master), 1.0, 0.05);
}

}  // namespace velnor
