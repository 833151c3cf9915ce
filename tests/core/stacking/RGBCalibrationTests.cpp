/*
 * Checks how calibration masters for three-channel images are built from files and applied to a
 * light. build decodes biases, darks and flats group by group and stacks each group into a master;
 * the result holds an optional subtrahend, taken from the darks or else from the biases, and an
 * optional flat to divide by. Small hand-written arrays cover normalizePerChannel, apply, withFlat
 * and synthetic, while the build tests write DNG frames into a temporary folder. A Recorder
 * supplies the three callbacks and keeps what they receive, so that tests can compare the content
 * and order of log lines, progress events and notices.
 */
#include "core/stacking/RGBCalibration.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "core/stacking/ImageLoader.hpp"
#include "tests/support/DngWriter.hpp"
#include "tests/support/TempDir.hpp"

namespace velnor {
namespace {

namespace fs = std::filesystem;
using Master = RGBCalibration::Progress::Master;
using test::TempDir;

constexpr std::int64_t W = 48, H = 32;

// Vignetting 1 − 0.3 r², r = 1 at the corners' pixel centres.
double vignette(std::int64_t x, std::int64_t y) {
    // The half pixel moves to pixel centres. At (0, 0) this gives −23.5 and −15.5, so r² is
    // exactly 1 and the level 0.7; at (24, 16) the level is about 0.9998.
    const double dx = x + 0.5 - W / 2.0, dy = y + 0.5 - H / 2.0;
    const double r2 = (dx * dx + dy * dy) / ((W / 2.0 - 0.5) * (W / 2.0 - 0.5) + (H / 2.0 - 0.5) * (H / 2.0 - 0.5));
    return 1.0 - 0.3 * r2;
}

fs::path writeFrame(const TempDir& dir, const std::string& name, const std::function<double(std::int64_t, std::int64_t)>& level,
                    std::int64_t width = W, std::int64_t height = H) {
    test::DngSpec spec;
    spec.width = width;
    spec.height = height;
    // The size must be set before this call, which is given the spec. The callback's third
    // argument is ignored, so the level depends on position alone.
    spec.mosaic = test::neutralMosaic(spec, [&](std::int64_t x, std::int64_t y, int) { return level(x, y); });
    test::writeDng(dir / name, spec);
    return dir / name;
}

// The handlers it hands out capture this, so a Recorder must stay in place and outlive the build
// that uses them.
struct Recorder {
    std::vector<std::string> lines;
    std::vector<RGBCalibration::Progress> events;
    std::vector<RGBCalibration::Notice> notices;
    RGBCalibration::Log log() {
        // Stores a copy as a string, because a string_view may point to text that is gone once the
        // call returns.
        return [this](std::string_view line) { lines.emplace_back(line); };
    }
    RGBCalibration::ProgressHandler progress() {
        return [this](const RGBCalibration::Progress& p) { events.push_back(p); };
    }
    RGBCalibration::NoticeHandler notice() {
        return [this](const RGBCalibration::Notice& n) { notices.push_back(n); };
    }
};

const Stacker rgbStacker(3.0, 2);

TEST(RGBCalibration, NormalizePerChannel) {
    // Red all zero; green with one value a tenth and one a hundredth of the mean; blue plain.
    Samples flat = {0, 1.0f, 2, 0, 0.1f, 2, 0, 0.01f, 2, 0, 1.89f, 2};
    // Each channel is divided by its own mean. Green sums to 3 over four pixels, so its mean is
    // 0.75.
    const auto normalized = RGBCalibration::normalizePerChannel(flat);
    for (int i = 0; i < 4; ++i) {
        // A channel whose mean is zero becomes 1 throughout, so dividing by it changes nothing.
        EXPECT_EQ(normalized[i * 3], 1.0f);
        EXPECT_FLOAT_EQ(normalized[i * 3 + 2], 1.0f);
    }
    EXPECT_FLOAT_EQ(normalized[1], 1.0f / 0.75f);
    EXPECT_FLOAT_EQ(normalized[4], 0.1f / 0.75f);
    // 0.01 / 0.75 would be about 0.013; the result is held at 0.05, so a nearly dead flat sample
    // brightens a light at most twentyfold.
    EXPECT_EQ(normalized[7], 0.05f);
    const auto nan = RGBCalibration::normalizePerChannel({1, 1, 1, std::nanf(""), 1, 1});
    EXPECT_EQ(nan[0], 1.0f);  // a NaN mean counts as not positive
    // The whole channel is replaced, including the sample that was NaN itself.
    EXPECT_EQ(nan[3], 1.0f);
    EXPECT_TRUE(RGBCalibration::normalizePerChannel({}).empty());
}

TEST(RGBCalibration, ApplyTable) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        std::optional<Samples> subtrahend, flat;
        std::vector<float> expected;
    };
    const std::vector<float> input = {0.5f, -0.25f, nan, 1.0f, 0.2f, 0.3f};
    // Without masters the image passes untouched, with its negative and NaN samples. With either
    // master, negative and NaN results become 0, but nothing is capped at 1: 1.0 / 0.5 gives 2.0.
    // The last case fixes the order, subtract first and then divide: (0.5 − 0.1) / 2 = 0.2,
    // whereas dividing first would give 0.15.
    const std::vector<Case> cases = {
        {std::nullopt, std::nullopt, input},
        {Samples{0.1f, 0.1f, 0.1f, 0.5f, 0.3f, 0.0f}, std::nullopt, {0.4f, 0, 0, 0.5f, 0, 0.3f}},
        {std::nullopt, Samples{2, 2, 2, 0.5f, 1, 1}, {0.25f, 0, 0, 2.0f, 0.2f, 0.3f}},
        {Samples{0.1f, 0.1f, 0.1f, 0.5f, 0.3f, 0.0f}, Samples{2, 2, 2, 0.5f, 1, 1},
         {0.2f, 0, 0, 1.0f, 0, 0.3f}},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        RGBCalibration calibration;
        calibration.width = 2;
        calibration.height = 1;
        calibration.subtrahend = cases[i].subtrahend;
        calibration.flat = cases[i].flat;
        ImageBuffer image(2, 1, input);
        calibration.apply(image);
        for (std::size_t k = 0; k < input.size(); ++k) {
            // NaN never compares equal, so the samples expected to stay NaN need a check of their
            // own.
            if (std::isnan(cases[i].expected[k])) {
                EXPECT_TRUE(std::isnan(image.pixels[k])) << "case " << i;
            } else {
                EXPECT_FLOAT_EQ(image.pixels[k], cases[i].expected[k]) << "case " << i << " sample " << k;
            }
        }
    }
}

TEST(RGBCalibration, SizeMismatchLeavesTheImageAlone) {
    RGBCalibration calibration = RGBCalibration::synthetic(Samples(4 * 4 * 3, 2.0f), 4, 4);
    ImageBuffer image(4, 3, std::vector<float>(36, 0.5f));
    // The copy shows that the size is checked before any sample is changed.
    const ImageBuffer before = image;
    try {
        calibration.apply(image);
        FAIL();
    } catch (const CalibrationError& e) {
        EXPECT_STREQ(e.what(), "Calibration frame size mismatch: light is 4x3, calibration is 4x4");
        EXPECT_EQ(e.kind(), CalibrationError::Kind::sizeMismatch);
    }
    EXPECT_EQ(image, before);
}

TEST(RGBCalibration, WithFlatAndSynthetic) {
    RGBCalibration calibration;
    calibration.width = 1;
    calibration.height = 1;
    calibration.neutralChromaticity = Chromaticity{0.31, 0.33};
    calibration.subtrahend = Samples{0.1f, 0.2f, 0.3f};
    calibration.flat = Samples{1, 1, 1};
    // Only the flat is exchanged, and its values are taken as given, without normalizing them: 2,
    // 3, 4 come back as 2, 3, 4.
    const auto replaced = calibration.withFlat({2, 3, 4});
    EXPECT_EQ(replaced.flat, (std::vector<float>{2, 3, 4}));
    EXPECT_EQ(replaced.subtrahend, calibration.subtrahend);
    EXPECT_EQ(replaced.neutralChromaticity, calibration.neutralChromaticity);
    EXPECT_EQ(replaced.width, 1);

    const auto synthetic = RGBCalibration::synthetic({5, 6, 7}, 1, 1);
    EXPECT_FALSE(synthetic.subtrahend);
    EXPECT_FALSE(synthetic.neutralChromaticity);
    EXPECT_EQ(synthetic.flat, (std::vector<float>{5, 6, 7}));
}

TEST(RGBCalibration, BuildWithoutFramesFailsBeforeAnyWork) {
    Recorder record;
    try {
        // The light's path does not exist, so the check for frames has to come before the light is
        // read; a load error would not be caught here.
        RGBCalibration::build({}, {}, {}, fs::path("/nonexistent/light.dng"), rgbStacker, {}, record.log(),
                              record.progress(), record.notice());
        FAIL();
    } catch (const CalibrationError& e) {
        EXPECT_STREQ(e.what(), "No usable calibration frames given");
    }
    EXPECT_TRUE(record.lines.empty());
    EXPECT_TRUE(record.events.empty());
}

TEST(RGBCalibration, MastersFromDarksAndFlatsCalibrateALight) {
    TempDir dir;
    std::vector<fs::path> darks, flats;
    for (int i = 0; i < 3; ++i) {
        // Levels 0.050, 0.052 and 0.054 average to 0.052, the same level that is added to the
        // light below.
        darks.push_back(writeFrame(dir, "dark" + std::to_string(i) + ".dng", [&](auto, auto) { return 0.05 + 0.002 * i; }));
        flats.push_back(writeFrame(dir, "flat" + std::to_string(i) + ".dng",
                                   [&](auto x, auto y) { return (0.6 + 0.01 * i) * vignette(x, y); }));
    }
    // Subtracting 0.052 leaves 0.3 times the vignette, and the flat has that same shape, so the
    // quotient is constant over the frame.
    const fs::path light = writeFrame(dir, "light.dng", [](auto x, auto y) { return 0.052 + 0.3 * vignette(x, y); });

    Recorder record;
    const RGBCalibration masters =
        RGBCalibration::build(darks, flats, {}, light, rgbStacker, {}, record.log(), record.progress(), record.notice());
    EXPECT_EQ(masters.width, W);
    EXPECT_EQ(masters.height, H);
    ASSERT_TRUE(masters.subtrahend);
    ASSERT_TRUE(masters.flat);
    // The masters carry the white point of the light passed to build, not one taken from the darks
    // or flats.
    EXPECT_EQ(masters.neutralChromaticity, ImageLoader::neutralChromaticity(light));
    ASSERT_TRUE(masters.neutralChromaticity);
    for (float v : *masters.subtrahend) ASSERT_NEAR(v, 0.052, 0.003);

    EXPECT_EQ(record.lines, (std::vector<std::string>{"Building master dark from 3 frames\u2026",
                                                      "Building master flat from 3 frames\u2026"}));
    using P = RGBCalibration::Progress;
    // Files are counted from 1, each group ends with one stacking event, and the darks are
    // finished before the first flat is decoded.
    EXPECT_EQ(record.events, (std::vector<P>{P::decoding(Master::dark, 1, 3), P::decoding(Master::dark, 2, 3),
                                             P::decoding(Master::dark, 3, 3), P::stacking(Master::dark),
                                             P::decoding(Master::flat, 1, 3), P::decoding(Master::flat, 2, 3),
                                             P::decoding(Master::flat, 3, 3), P::stacking(Master::flat)}));
    EXPECT_TRUE(record.notices.empty());

    // The light, developed with the masters: vignetting and dark level gone.
    const ImageLoader plain(std::nullopt, std::nullopt, masters.neutralChromaticity, std::nullopt);
    const ImageBuffer raw = plain.load(light, CancellationToken::none);
    const ImageBuffer calibrated =
        ImageLoader(std::nullopt, masters, std::nullopt, std::nullopt).load(light, CancellationToken::none);
    for (int c = 0; c < 3; ++c) {
        double low = 1e9, high = -1e9, rawLow = 1e9, rawHigh = -1e9;
        for (std::int64_t i = 0; i < calibrated.pixelCount(); ++i) {
            low = std::min<double>(low, calibrated.pixels[i * 3 + c]);
            high = std::max<double>(high, calibrated.pixels[i * 3 + c]);
            rawLow = std::min<double>(rawLow, raw.pixels[i * 3 + c]);
            rawHigh = std::max<double>(rawHigh, raw.pixels[i * 3 + c]);
        }
        // Uncalibrated, the light runs from about 0.352 at the centre to 0.262 in the corners, a
        // spread of roughly 0.26.
        EXPECT_GT((rawHigh - rawLow) / rawHigh, 0.2) << "channel " << c;
        // The limit also shows that the dark is not subtracted from the flats. That would put
        // their corners at (0.427 − 0.052) / (0.61 − 0.052) = 0.67 of the centre instead of 0.7,
        // and leave about 4 % of spread.
        EXPECT_LT((high - low) / high, 0.02) << "channel " << c;
    }
}

TEST(RGBCalibration, BiasCorrectsTheFlatAndYieldsToTheDark) {
    TempDir dir;
    std::vector<fs::path> biases, darks, flats;
    for (int i = 0; i < 3; ++i) {
        biases.push_back(writeFrame(dir, "bias" + std::to_string(i) + ".dng", [](auto, auto) { return 0.1; }));
        flats.push_back(writeFrame(dir, "flat" + std::to_string(i) + ".dng",
                                   [](auto x, auto y) { return 0.1 + 0.5 * vignette(x, y); }));
    }
    for (int i = 0; i < 4; ++i)  // the last dark is far brighter than the rest
        darks.push_back(writeFrame(dir, "dark" + std::to_string(i) + ".dng", [&](auto, auto) { return i == 3 ? 0.4 : 0.15; }));

    // Biases and flats: the subtrahend is the bias, the flat is bias-corrected.
    const auto biasFlat = RGBCalibration::build({}, flats, biases, std::nullopt, rgbStacker, {});
    ASSERT_TRUE(biasFlat.subtrahend && biasFlat.flat);
    // Without a light there is no white point to take over.
    EXPECT_FALSE(biasFlat.neutralChromaticity);
    EXPECT_NEAR((*biasFlat.subtrahend)[0], 0.1, 0.003);
    const auto& flat = *biasFlat.flat;
    // Compares green at (2, 2) with green at the centre; a ratio does not depend on how the flat
    // was normalized.
    const double cornerOverCentre = flat[(2 * W + 2) * 3 + 1] / flat[((H / 2) * W + W / 2) * 3 + 1];
    // The expected ratio is about 0.756. With the bias of 0.1 left in the flats it would be 0.478
    // / 0.600, about 0.80, well outside the tolerance.
    EXPECT_NEAR(cornerOverCentre, vignette(2, 2) / vignette(W / 2, H / 2), 0.01);  // uncorrected: about 0.76

    // Biases and darks: the bias is built and reported, then the dark wins; the bright dark is left out.
    Recorder record;
    const auto biasDark = RGBCalibration::build(darks, {}, biases, std::nullopt, rgbStacker, {}, record.log(),
                                                record.progress(), record.notice());
    ASSERT_TRUE(biasDark.subtrahend);
    EXPECT_FALSE(biasDark.flat);
    // Had the bright dark been stacked in as a plain mean, the level would be about 0.21.
    for (float v : *biasDark.subtrahend) ASSERT_NEAR(v, 0.15, 0.003);
    ASSERT_EQ(record.lines.size(), 3u);
    EXPECT_EQ(record.lines[0], "Building master bias from 3 frames\u2026");
    EXPECT_EQ(record.lines[1], "Building master dark from 4 frames\u2026");
    // rfind from position 0 tests only for the prefix, so the rest of the message is left open.
    EXPECT_EQ(record.lines[2].rfind("  excluded dark3.dng from master dark: level 0.4", 0), 0u) << record.lines[2];
    ASSERT_EQ(record.notices.size(), 1u);
    EXPECT_EQ(record.notices[0].master, Master::dark);
    EXPECT_EQ(record.notices[0].path, darks[3].string());
    EXPECT_EQ(record.events.back(), RGBCalibration::Progress::stacking(Master::dark));

    // Exempt from the guard: the bright dark stays in and nothing is reported.
    Recorder exempt;
    // Exemptions are given as path strings, in the same form in which a notice reports a path.
    RGBCalibration::build(darks, {}, {}, std::nullopt, rgbStacker, {darks[3].string()}, exempt.log(), exempt.progress(),
                          exempt.notice());
    EXPECT_TRUE(exempt.notices.empty());
}

TEST(RGBCalibration, SizeMismatchIsRaisedAfterTheMastersFilesAreRead) {
    TempDir dir;
    const std::vector<fs::path> darks = {writeFrame(dir, "d0.dng", [](auto, auto) { return 0.1; }),
                                         writeFrame(dir, "d1.dng", [](auto, auto) { return 0.1; })};
    // The first flat has width and height swapped and the second is right. The darks have already
    // fixed 48x32 as the expected size.
    const std::vector<fs::path> flats = {writeFrame(dir, "f0.dng", [](auto, auto) { return 0.5; }, H, W),
                                         writeFrame(dir, "f1.dng", [](auto, auto) { return 0.5; })};
    Recorder record;
    try {
        RGBCalibration::build(darks, flats, {}, std::nullopt, rgbStacker, {}, record.log(), record.progress(),
                              record.notice());
        FAIL();
    } catch (const CalibrationError& e) {
        EXPECT_STREQ(e.what(), "Calibration frame size mismatch: flat frame is 32x48, expected 48x32");
    }
    ASSERT_FALSE(record.events.empty());
    // The second flat was still decoded although the first already had the wrong size, and no
    // stacking event followed.
    EXPECT_EQ(record.events.back(), RGBCalibration::Progress::decoding(Master::flat, 2, 2));

    // Load errors of a calibration file end the build unchanged.
    test::writeFile(dir / "bad.cr2", "text");
    try {
        RGBCalibration::build({dir / "bad.cr2"}, {}, {}, std::nullopt, rgbStacker, {});
        FAIL();
    } catch (const ImageLoadError& e) {
        // The message names the file without its folder.
        EXPECT_STREQ(e.what(), "Cannot open image: bad.cr2");
    }
}

TEST(RGBCalibration, MastersBuiltThroughACacheFolderAreBitIdentical) {
    TempDir dir, cache;
    // Grainy frames, so that clipping and the weighted mean both matter; one dark far too bright.
    const auto grain = [](double level, int seed) {
        // Captures by value, because level and seed are gone once the outer function has returned.
        // The hash gives every frame its own grain between 0 and 0.02, the same on each run.
        return [=](std::int64_t x, std::int64_t y) {
            const auto h = static_cast<std::uint32_t>((x * 73856093) ^ (y * 19349663) ^ (static_cast<std::int64_t>(seed) * 83492791));
            return level + 0.02 * static_cast<double>(h % 1000) / 1000.0;
        };
    };
    std::vector<fs::path> darks, flats, biases;
    for (int i = 0; i < 4; ++i) darks.push_back(writeFrame(dir, "d" + std::to_string(i) + ".dng", grain(i == 3 ? 0.5 : 0.1, i)));
    for (int i = 0; i < 3; ++i) flats.push_back(writeFrame(dir, "f" + std::to_string(i) + ".dng", grain(0.6, 10 + i)));
    for (int i = 0; i < 3; ++i) biases.push_back(writeFrame(dir, "b" + std::to_string(i) + ".dng", grain(0.05, 20 + i)));

    Recorder inMemory, onDisk;
    // The last argument is the limit that decides where frames are kept: the largest value holds
    // them in memory, and 0 in the next build sends them through the cache folder.
    const auto held = RGBCalibration::build(darks, flats, biases, std::nullopt, rgbStacker, {}, inMemory.log(),
                                            inMemory.progress(), inMemory.notice(), CancellationToken::none,
                                            cache.path(), std::numeric_limits<std::int64_t>::max());
    EXPECT_TRUE(fs::is_empty(cache.path()));
    const auto cached = RGBCalibration::build(darks, flats, biases, std::nullopt, rgbStacker, {}, onDisk.log(),
                                              onDisk.progress(), onDisk.notice(), CancellationToken::none,
                                              cache.path(), 0);
    ASSERT_TRUE(held.subtrahend && held.flat);
    // Exact equality, without a tolerance: going through the cache must not round a single sample.
    // EXPECT_TRUE also avoids printing whole masters on failure.
    EXPECT_TRUE(held == cached);
    EXPECT_EQ(inMemory.lines, onDisk.lines);
    EXPECT_EQ(inMemory.events, onDisk.events);
    // The dark at 0.5 among darks near 0.1 is excluded on this path too.
    ASSERT_EQ(onDisk.notices.size(), 1u);
    EXPECT_EQ(onDisk.notices[0].path, darks[3].string());
    EXPECT_TRUE(fs::is_empty(cache.path()));  // each master's cache folder is gone

    // A frame of another size is reported after its master's files, as in memory.
    const std::vector<fs::path> mixed = {flats[0], writeFrame(dir, "odd.dng", grain(0.6, 30), H, W)};
    try {
        // The empty braces pass no log, progress or notice handler, which build accepts.
        RGBCalibration::build(darks, mixed, {}, std::nullopt, rgbStacker, {}, {}, {}, {}, CancellationToken::none,
                              cache.path(), 0);
        FAIL();
    } catch (const CalibrationError& e) {
        EXPECT_STREQ(e.what(), "Calibration frame size mismatch: flat frame is 32x48, expected 48x32");
    }
    // A build that ends in an exception must clear its cache folder as well.
    EXPECT_TRUE(fs::is_empty(cache.path()));
}

TEST(RGBCalibration, CancelledBuildStopsBeforeTheFirstFile) {
    TempDir dir;
    const std::vector<fs::path> darks = {writeFrame(dir, "d0.dng", [](auto, auto) { return 0.1; })};
    CancellationSource source;
    // Cancelled before build is called, so the first poll already ends it. Only progress events
    // are checked; the test does not say whether a log line was written first.
    source.cancel();
    Recorder record;
    EXPECT_THROW(RGBCalibration::build(darks, {}, {}, std::nullopt, rgbStacker, {}, record.log(), record.progress(),
                                       record.notice(), source.token()),
                 CancellationError);
    EXPECT_TRUE(record.events.empty());
}

}  // namespace
}  // namespace velnor
