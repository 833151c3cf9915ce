// The stacking pipeline's own rules: reference choice, crop, error texts, and
// small runs over a few synthetic lights for the edge cases of a run.
#include "core/stacking/StackingPipeline.hpp"
#include "core/stacking/LightSizeGate.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "tests/support/FitsFileWriter.hpp"
#include "tests/support/SampleNight.hpp"
#include "tests/support/TempDir.hpp"

namespace velnor {
namespace {

namespace fs = std::filesystem;
using test::SampleNight;

// MARK: Reference choice

struct ReferenceCase {
    // Becomes the suffix of the generated test's name, so it must be unique in the list and hold
    // only letters, digits and underscores.
    const char* name;
    // Star count of each light; the position in the list is the index that the choice returns.
    std::vector<std::int64_t> counts;
    // Indices into counts that may not be chosen, however many stars they have.
    std::set<std::int64_t> excluded;
    // Holds no value where no index is left to choose.
    std::optional<std::int64_t> expected;
};

class ReferenceIndexTest : public ::testing::TestWithParam<ReferenceCase> {};

TEST_P(ReferenceIndexTest, PicksTheLowestIndexWithTheMostStars) {
    const auto& c = GetParam();
    EXPECT_EQ(StackingPipeline::referenceIndex(c.counts, c.excluded), c.expected);
}

// In {5, 9, 9} with index 1 excluded, the equal count at index 2 wins. In {3, 7, 2, 7} the same
// kind of tie stands without an exclusion and goes to the earlier index 1.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReferenceIndexTest,
    ::testing::ValuesIn(std::vector<ReferenceCase>{
        {"excludedMaximumIsPassedOver", {5, 9, 9}, {1}, 2},
        {"tieKeepsTheFirst", {4, 4}, {}, 0},
        {"mostStarsWins", {3, 7, 2, 7}, {}, 1},
        {"excludedBestIsNeverChosen", {1, 100, 2}, {1}, 2},
        {"everyIndexExcluded", {3, 4}, {0, 1}, std::nullopt},
        {"noCounts", {}, {}, std::nullopt},
    }),
    [](const auto& info) { return std::string(info.param.name); });

// MARK: Crop

ImageBuffer numbered(std::int64_t w, std::int64_t h) {
    ImageBuffer image(w, h);
    // Each sample holds its own position in the buffer, so a crop that is off by one row, column
    // or channel reads a different number. Floats hold whole numbers this small exactly, so the
    // values can be compared with plain equality.
    for (std::size_t i = 0; i < image.pixels.size(); ++i) image.pixels[i] = static_cast<float>(i);
    return image;
}

TEST(StackingPipelineCrop, CutsTheRectangleOrFailsWithItsText) {
    const ImageBuffer frame = numbered(50, 40);
    // No rectangle, and a rectangle that covers the whole frame, both give the frame back
    // unchanged.
    EXPECT_EQ(StackingPipeline::cropped(frame, std::nullopt), frame);
    EXPECT_EQ(StackingPipeline::cropped(frame, CropRect{0, 0, 50, 40}), frame);
    const ImageBuffer cut = StackingPipeline::cropped(frame, CropRect{3, 5, 10, 7});
    ASSERT_EQ(cut.width, 10);
    ASSERT_EQ(cut.height, 7);
    EXPECT_EQ(cut.pixels[cut.index(0, 0)], frame.pixels[frame.index(3, 5)]);
    // The cut's last pixel (9, 6) comes from (3 + 9, 5 + 6) = (12, 11). The + 2 reads the last
    // channel, so the test also notices channels that get mixed up on the way.
    EXPECT_EQ(cut.pixels[cut.index(9, 6) + 2], frame.pixels[frame.index(12, 11) + 2]);

    struct Bad {
        CropRect crop;
        const char* text;
    };
    const ImageBuffer square = numbered(50, 50);
    // One case for each way to miss the frame: far too large, too wide by a single column (1 + 50
    // = 51 against 50), a negative origin, and an empty width.
    for (const Bad& bad : {Bad{{10, 10, 100, 100}, "Crop out of bounds: 10,10,100,100 does not fit frame 50x50"},
                           Bad{{1, 0, 50, 50}, "Crop out of bounds: 1,0,50,50 does not fit frame 50x50"},
                           Bad{{-1, 0, 5, 5}, "Crop out of bounds: -1,0,5,5 does not fit frame 50x50"},
                           Bad{{0, 0, 0, 5}, "Crop out of bounds: 0,0,0,5 does not fit frame 50x50"}}) {
        try {
            StackingPipeline::cropped(square, bad.crop);
            // Reached only if no error was thrown. ADD_FAILURE records this and lets the loop go
            // on, so the remaining rectangles are still tried.
            ADD_FAILURE() << bad.text;
        } catch (const PipelineError& e) {
            EXPECT_EQ(e.kind(), PipelineError::Kind::cropOutOfBounds);
            EXPECT_STREQ(e.what(), bad.text);
        }
    }
}

TEST(StackingPipelineError, DescribesNoAlignedFrame) {
    // The count passed in must come back twice: as a number from referenceStars() and inside the
    // text.
    const PipelineError e = PipelineError::noFrameAligned(37);
    EXPECT_EQ(e.kind(), PipelineError::Kind::noFrameAligned);
    EXPECT_EQ(e.referenceStars(), 37);
    EXPECT_STREQ(e.what(), "No frame could be aligned to the reference (37 stars found in it); nothing to stack");
}

TEST(StackingPipelineLog, GainsLineCountsFramesWithoutStructureInTheRightNumber) {
    // Only a count of 1 takes the singular; 0 reads "frames" just as 2 does.
    const struct {
        std::int64_t count;
        const char* tail;
    } cases[] = {{0, "0 frames without structure left at 1)"},
                 {1, "1 frame without structure left at 1)"},
                 {2, "2 frames without structure left at 1)"}};
    // The two gains are printed with three decimals, so 0.9 must appear as 0.900.
    for (const auto& c : cases)
        EXPECT_EQ(StackingPipeline::gainsLine(0.9, 1.2, c.count),
                  std::string("Exposure gains matched before rejection (green: 0.900 to 1.200 of the set's median; ") +
                      c.tail);
}

// MARK: Small runs

/// A few uncalibrated Bayer lights of a small sky.
struct SmallNight {
    // Declared before the other members, so the folder exists when the constructor writes into it
    // and is destroyed after them.
    test::TempDir folder{"velnor-pipeline-small"};
    SampleNight night;
    // Paths of the written files. written.lights[i] is the file of light frame i of the night,
    // which the two replacing methods below rely on.
    SampleNight::Written written;

    // The lambda fills the parameters and is called on the spot, so that night can be built in the
    // initialiser list; the body then writes the files.
    explicit SmallNight(int lights)
        : night([&] {
              SampleNight::Parameters p;
              p.width = 480;
              p.height = 360;
              p.lights = lights;
              p.darks = p.flats = p.biases = 0;
              p.starCount = 160;
              p.nebula = false;
              return p;
          }()) {
        written = night.write(folder.path());
    }

    /// Replaces light `index` by a frame of noise around its level, without stars.
    void replaceWithNoise(int index) const {
        // Supplies the size and header of the new file, so the noise frame still passes as a light
        // of this night and differs only in its samples.
        const SampleNight::Frame light = night.frame(SampleNight::FrameKind::light, index);
        // A fixed seed, so repeated runs see the same noise.
        std::mt19937 rng(3);
        std::normal_distribution<double> noise(1300, 35);
        std::vector<std::uint16_t> samples(light.adu.size());
        // Clamped before the cast, because a value outside 0 to 65535 would wrap round to an
        // unrelated brightness.
        for (auto& s : samples) s = static_cast<std::uint16_t>(std::clamp(std::lround(noise(rng)), 0L, 65535L));
        test::FitsFileWriter::writeUInt16(written.lights[static_cast<std::size_t>(index)], light.width, light.height,
                                          samples, light.header);
    }

    /// Replaces light `index` by itself behind a cloud that lets 0.3 of every
    /// structure through and keeps the level of each colour site.
    void cloud(int index) const {
        const SampleNight::Frame light = night.frame(SampleNight::FrameKind::light, index);
        // One list for each position in the 2 x 2 colour pattern, numbered (y % 2) * 2 + x % 2:
        // the pixel x = 3, y = 2 goes to list 1, and x = 3, y = 3 to list 3.
        std::array<std::vector<std::uint16_t>, 4> sites;
        for (std::int64_t y = 0; y < light.height; ++y)
            for (std::int64_t x = 0; x < light.width; ++x)
                sites[static_cast<std::size_t>((y % 2) * 2 + x % 2)].push_back(
                    light.adu[static_cast<std::size_t>(y * light.width + x)]);
        std::array<double, 4> level{};
        for (std::size_t k = 0; k < 4; ++k) {
            // nth_element puts the median at this position and reorders the rest of the list. The
            // lists must therefore not be used for pixel positions afterwards; the second pass
            // reads light.adu again.
            auto middle = sites[k].begin() + static_cast<std::ptrdiff_t>(sites[k].size() / 2);
            std::nth_element(sites[k].begin(), middle, sites[k].end());
            level[k] = *middle;
        }
        std::vector<std::uint16_t> samples(light.adu.size());
        for (std::int64_t y = 0; y < light.height; ++y)
            for (std::int64_t x = 0; x < light.width; ++x) {
                const auto i = static_cast<std::size_t>(y * light.width + x);
                const double l = level[static_cast<std::size_t>((y % 2) * 2 + x % 2)];
                // Shrinks the distance from the site's level to 0.3 of itself: at a level of 1000,
                // a sample of 1500 becomes 1000 + 0.3 * 500 = 1150, while 1000 stays 1000. The
                // result lies between the level and the old sample, so it needs no clamp.
                samples[i] = static_cast<std::uint16_t>(std::lround(l + 0.3 * (light.adu[i] - l)));
            }
        test::FitsFileWriter::writeUInt16(written.lights[static_cast<std::size_t>(index)], light.width, light.height,
                                          samples, light.header);
    }
};

// Gathers what a pipeline reports through its log and progress callbacks, in the order of the
// calls.
struct Seen {
    std::vector<std::string> log;
    std::vector<StackingPipeline::Progress> events;
    // Compares whole lines, so leading spaces and the full wording count.
    bool contains(const std::string& line) const { return std::find(log.begin(), log.end(), line) != log.end(); }
};

// Both callbacks keep a reference to seen, so it has to outlive the returned pipeline; the tests
// declare it first for that reason. The quality gate is switched on here, and there is no
// calibration set.
StackingPipeline smallPipeline(Seen& seen, const fs::path& cache) {
    StackingPipeline pipeline(StarDetector(5, 200, 4, 2500, true), Aligner(2.0, 40, {0.9, 1.1}, 50.0),
                              Stacker(3, 2), std::nullopt, std::nullopt, std::nullopt, std::nullopt, true,
                              QualityGate::Thresholds{}, {},
                              [&seen](std::string_view line) { seen.log.emplace_back(line); },
                              [&seen](const StackingPipeline::Progress& e) { seen.events.push_back(e); }, nullptr,
                              nullptr);
    // Sends frame caches to the test's own folder, where hasFrameCache can look for them.
    pipeline.cacheDirectory = cache;
    return pipeline;
}

// Looks at the direct entries only. The directory must exist, since the iterator throws otherwise.
bool hasFrameCache(const fs::path& directory) {
    for (const auto& entry : fs::directory_iterator(directory))
        if (entry.path().filename().string().starts_with("velnor-aligned-")) return true;
    return false;
}

TEST(StackingPipelineRun, TwoFramesOfWhichOneCannotAlignFail) {
    SmallNight small(2);
    small.replaceWithNoise(1);
    test::TempDir cache("velnor-pipeline-cache");
    Seen seen;
    StackingPipeline pipeline = smallPipeline(seen, cache.path());
    // Exempt from the quality gate, so that the noise frame gets as far as alignment; the skip
    // line expected below names the failed star match as the cause.
    pipeline.qualityExempt = {small.written.lights[1].string()};
    // No frame fits into 0 bytes, so the run has to use a cache folder, which makes the last check
    // of this test meaningful.
    pipeline.inMemoryFrameBudgetBytes = 0;
    try {
        pipeline.run(small.written.lights, CancellationToken::none);
        FAIL() << "the run should fail";
    } catch (const PipelineError& e) {
        EXPECT_EQ(e.kind(), PipelineError::Kind::noFrameAligned);
        // The star count depends on the synthetic sky, so the expected text takes it from the
        // error itself; the separate lower bound shows that the reference was a frame with real
        // stars.
        const std::string expected = "No frame could be aligned to the reference (" +
                                     std::to_string(e.referenceStars()) + " stars found in it); nothing to stack";
        EXPECT_EQ(e.what(), expected);
        EXPECT_GT(e.referenceStars(), 20);
    }
    EXPECT_TRUE(seen.contains("Hot pixels: not learned from the night, the sky moved across fewer than 8 frames"));
    EXPECT_TRUE(seen.contains("  skip " + small.written.lights[1].filename().string() + ": no star-pattern consensus"));
    // The cache has to be gone after a run that ended in an exception as well.
    EXPECT_FALSE(hasFrameCache(cache.path()));
}

TEST(StackingPipelineRun, DimFrameIsKeptWhenOnlyTwoAreStored) {
    SmallNight small(2);
    small.cloud(1);
    test::TempDir cache("velnor-pipeline-cache");
    Seen seen;
    StackingPipeline pipeline = smallPipeline(seen, cache.path());
    // With two frames the default clearest light is the dimmer one; measure against the brighter.
    pipeline.qualityThresholds.clearestFraction = 0;
    const auto result = pipeline.run(small.written.lights, CancellationToken::none);
    const std::string dimPath = small.written.lights[1].string();
    // Leaving out light 1 would leave a single frame, so the gate keeps it and only records the
    // flag.
    EXPECT_TRUE(seen.contains("Dim frames would leave fewer than 2; keeping all"));
    ASSERT_TRUE(result.report.flaggedKept.contains(dimPath));
    EXPECT_EQ(result.report.flaggedKept.at(dimPath).back(), QualityFlag::dim);
    EXPECT_TRUE(result.report.autoExcluded.empty());
    EXPECT_EQ(result.report.aligned, 2);
    // The cloud passes 0.3 of the structure, so the measured light should come out well under one
    // half.
    EXPECT_LT(*result.report.quality.at(dimPath).light, 0.5);
}

TEST(StackingPipelineRun, PlainRunKeepsTheFrameGridAndStoresInMemoryAtTheExactBudget) {
    SmallNight small(3);
    test::TempDir cache("velnor-pipeline-cache");
    Seen seen;
    StackingPipeline pipeline = smallPipeline(seen, cache.path());
    pipeline.flatFromLights = true;
    // With exclusion by quality off, no input is dropped and the number of aligned frames can be
    // checked exactly.
    pipeline.autoExcludeByQuality = false;
    pipeline.inMemoryFrameBudgetBytes = AlignedFrames::bytesNeeded(3, 480, 360);
    // The same light twice: both are processed, and the report keeps one entry per path.
    std::vector<fs::path> inputs = small.written.lights;
    inputs.push_back(small.written.lights[2]);
    const auto result = pipeline.run(inputs, CancellationToken::none);
    const auto& report = result.report;

    EXPECT_EQ(seen.log.front(), "Flat from lights: FITS lights in the set; nothing applied");
    EXPECT_EQ(seen.log[1], "Pass 1: detecting stars in 4 frames\u2026");
    // Four frames may be stored, so the exact budget for three is too small: a cache folder is used.
    EXPECT_TRUE(std::any_of(seen.log.begin(), seen.log.end(), [](const std::string& l) {
        return l.starts_with("Aligned frames: 0.0 GB cached in ");
    }));

    // The exact size for four frames must count as fitting. The same pipeline object is run again
    // with only its budget changed.
    pipeline.inMemoryFrameBudgetBytes = AlignedFrames::bytesNeeded(4, 480, 360);
    // Cleared so that the checks below see lines of the second run only.
    seen.log.clear();
    // A run that keeps its frames in memory still sweeps what killed runs left.
    const fs::path stale = cache.path() / "velnor-aligned-999999999-0F7E5C4A-1B2C-4D3E-8F9A-0B1C2D3E4F5A";
    // A directory stands where a frame would be, so the sweep has to delete the folder with its
    // contents.
    fs::create_directories(stale / "frame-0.f32");
    const auto again = pipeline.run(inputs, CancellationToken::none);
    EXPECT_TRUE(seen.contains("Aligned frames: 0.0 GB in memory"));
    EXPECT_TRUE(seen.contains("Removed a frame cache left by an earlier run: " + stale.string()));
    EXPECT_FALSE(fs::exists(stale));
    // Where the frames are stored must not change a single sample of the master.
    EXPECT_TRUE(again.master == result.master);

    // From here on the report of the first run is checked. It counts 4 aligned inputs but, further
    // down, 3 quality entries, because two inputs share a path.
    EXPECT_EQ(report.aligned, 4);
    EXPECT_EQ(result.master.width, 480);
    EXPECT_EQ(result.master.height, 360);
    EXPECT_EQ(report.frameWidth, 480);
    EXPECT_EQ(report.frameHeight, 360);
    ASSERT_TRUE(report.geometry.has_value());
    EXPECT_EQ(report.geometry->originX, 0);
    EXPECT_EQ(report.geometry->originY, 0);
    EXPECT_EQ(report.quality.size(), 3u);
    // The reference is measured against itself, so it has not moved at all.
    EXPECT_EQ(report.quality.at(report.geometry->reference).fieldMove, FrameQuality::FieldMove(0, 0, 0));
    EXPECT_EQ(report.quality.at(report.geometry->reference).light.has_value(), true);
    EXPECT_TRUE(report.autoExcluded.empty());
    EXPECT_TRUE(report.flaggedKept.empty());
    EXPECT_FALSE(report.syntheticFlat.has_value());
    EXPECT_FALSE(hasFrameCache(cache.path()));
}

// A light whose header gives another size than most lights' is left out without
// being decoded, even as the first light: this one holds no data at all, so a
// decode would fail the run.
TEST(StackingPipelineRun, ALightOfAnotherSizeIsSkippedBeforeItIsDecoded) {
    SmallNight small(3);
    test::TempDir cache("velnor-pipeline-cache");
    Seen seen;
    StackingPipeline pipeline = smallPipeline(seen, cache.path());
    const fs::path odd = small.folder.path() / "odd.fits";
    test::writeFile(odd, test::FitsFileWriter::headerBlocks(240, 180, test::FitsHeader()));
    std::vector<fs::path> inputs = small.written.lights;
    // Placed first, so the test fails if the first light alone sets the night's size instead of
    // the three that agree.
    inputs.insert(inputs.begin(), odd);
    const auto result = pipeline.run(inputs, CancellationToken::none);
    const auto& report = result.report;

    EXPECT_TRUE(seen.contains("  skip odd.fits: 240x180 pixels, unlike the other lights' 480x360"));
    EXPECT_EQ(report.skipped, std::vector<std::string>{odd.string()});
    EXPECT_EQ(report.aligned, 3);
    EXPECT_FALSE(report.quality.contains(odd.string()));
    EXPECT_NE(std::find(seen.events.begin(), seen.events.end(), StackingPipeline::Progress::leftOut(1, {})),
              seen.events.end());
    EXPECT_EQ(result.master.width, 480);
}

TEST(StackingPipelineRun, CropThatDoesNotFitFailsTheFirstPass) {
    SmallNight small(2);
    test::TempDir cache("velnor-pipeline-cache");
    Seen seen;
    StackingPipeline pipeline = smallPipeline(seen, cache.path());
    // Only the width is too large: 10 + 480 = 490 against 480, while 10 + 100 = 110 fits into 360
    // rows.
    pipeline.crop = CropRect{10, 10, 480, 100};
    try {
        pipeline.run(small.written.lights, CancellationToken::none);
        FAIL() << "the run should fail";
    } catch (const PipelineError& e) {
        EXPECT_STREQ(e.what(), "Crop out of bounds: 10,10,480,100 does not fit frame 480x360");
    }
    // A single event, 0 of 2 detected: the run ends before any light is reported as done.
    EXPECT_EQ(seen.events, std::vector<StackingPipeline::Progress>{StackingPipeline::Progress::detecting(0, 2)});
}

// The night's size is the one most lights share; on a tie the earliest light
// among the tied sizes decides, wherever the others stand.
TEST(LightSizeGate, TheSizeMostLightsShareWithTiesToTheEarliestLight) {
    // c shares its width with a and its height with b, so sizes that were matched on one side only
    // would be counted together.
    const PixelSize a{480, 360}, b{240, 180}, c{480, 180};
    const std::nullopt_t unknown = std::nullopt;
    struct Case {
        std::vector<std::optional<PixelSize>> sizes;
        std::optional<PixelSize> common;
    };
    // Unknown sizes have no vote. In {c, a, b, a, b} c comes first but has one light, so the tie
    // of two is between a and b and goes to a; in the last case all three sizes have two lights
    // and c leads.
    const Case cases[] = {
        {{}, std::nullopt},
        {{unknown, unknown}, std::nullopt},
        {{a}, a},
        {{a, b}, a},
        {{b, a}, b},
        {{unknown, b, a}, b},
        {{a, b, b}, b},
        {{a, b, b, a}, a},
        {{b, a, a, b}, b},
        {{c, a, b, a, b}, a},
        {{c, b, a, unknown, a, b, c}, c},
    };
    for (const Case& k : cases) {
        std::string text;
        // Spells out the list for the failure message, with ? for an unknown size.
        for (const auto& size : k.sizes) text += size ? std::to_string(size->width) + "x" + std::to_string(size->height) + " " : "? ";
        EXPECT_EQ(LightSizeGate::commonSize(k.sizes), k.common) << text;
    }
    // The refused light's size comes first, the common size second.
    EXPECT_EQ(LightSizeGate::refusal(b, a), "240x180 pixels, unlike the other lights' 480x360");
}

}  // namespace
}  // namespace velnor
