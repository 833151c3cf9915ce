/*
 * Checks how calibration masters are built from single frames, loaded ready-made and applied to a
 * light mosaic, and how frames far from their set's level are dropped. Where files are needed, a
 * test writes synthetic FITS frames into its own temporary directory, hands them to
 * CalibrationSet::build or load, and compares planes, log lines, progress events or error texts
 * with values worked out by hand. The apply and level-guard tests skip the files and fill
 * structures in memory. The tests share only the constant stacker, so they can run in any order.
 */
#include "core/stacking/Calibration.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "core/image/FITSFrameReader.hpp"
#include "tests/core/stacking/CalibrationFrames.hpp"
#include "tests/support/TempDir.hpp"

namespace velnor {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::writeConstantFrame;
using test::writeFrame;
using Master = MasterBuilding::Progress::Master;
using Progress = MasterBuilding::Progress;

const Stacker stacker(3.0, 3);

// Runs `f` and returns the CalibrationError it throws by value, so that callers can check both
// kind and text. When nothing is thrown, the recorded failure is what fails the test: the returned
// placeholder carries the very text some callers expect and could satisfy their comparison.
// Exceptions of other types pass through to GoogleTest.
template <class F>
CalibrationError calibrationErrorOf(F&& f) {
    try {
        f();
    } catch (const CalibrationError& error) {
        return error;
    }
    ADD_FAILURE() << "no CalibrationError";
    return CalibrationError::noUsableFrames();
}

// The done-when night: a 640 × 480 RGGB sensor with a column-patterned bias,
// dark current with hot pixels, a vignetting of 1 − 0.3 r² and per-colour
// response; one dark frame caught a light leak.
TEST(CalibrationSetTest, MastersOfANightCalibrateALightFlatWithinOnePercent) {
    TempDir dir;
    constexpr std::int64_t w = 640, h = 480;
    // One seeded generator feeds all the noise, so the frames depend on the order of the draws.
    // Adding or moving a frame changes the noise of every frame written after it, and with it the
    // margins of the tolerances below.
    std::mt19937 random(7);
    std::normal_distribution<double> unit(0.0, 1.0);
    auto bias = [](std::int64_t x, std::int64_t) { return 1000.0 + 3.0 * static_cast<double>(x % 7); };
    // Mostly 200 ADU, with isolated hot pixels of 3000 ADU where the sum divides by 997; (0,0) is
    // one of them, (1,0) is not.
    auto dark = [](std::int64_t x, std::int64_t y) { return (x * 31 + y * 17) % 997 == 0 ? 3000.0 : 200.0; };
    // The centre lies between the middle pixels of 640 × 480. At a corner dx ≈ 0.80 and dy ≈ 0.60,
    // so r² ≈ 1 and the value falls to about 0.7.
    auto vignette = [](std::int64_t x, std::int64_t y) {
        const double dx = (static_cast<double>(x) - 319.5) / 400.0, dy = (static_cast<double>(y) - 239.5) / 400.0;
        return 1.0 - 0.3 * (dx * dx + dy * dy);
    };
    // Site numbers run 0 to 3 through each 2 × 2 cell as 2·(y odd) + (x odd); in RGGB, site 0 is
    // red, site 3 is blue and sites 1 and 2 are green.
    auto response = [](std::int64_t x, std::int64_t y) {
        const int site = static_cast<int>(2 * (y % 2) + (x % 2));
        return site == 0 ? 0.7 : site == 3 ? 0.5 : 1.0;
    };
    // Shot noise: the deviation grows with the square root of the signal, about 14 ADU at 200. The
    // bias is added outside this call because an electronic offset brings no shot noise with it.
    auto noisy = [&](double value) { return value + std::sqrt(std::max(value, 1.0)) * unit(random); };

    std::vector<fs::path> biases, darks, flats;
    for (int i = 0; i < 5; ++i) {
        biases.push_back(writeFrame(dir / ("bias_" + std::to_string(i) + ".fits"), w, h,
                                    [&](auto x, auto y) { return bias(x, y) + 5.0 * unit(random); }));
        // Only the last dark gets the leak. Four of the five levels then agree, so the median of
        // the set stays at the unleaked level and the guard can single out dark_4.
        const double leak = i == 4 ? 4000.0 : 0.0;
        darks.push_back(writeFrame(dir / ("dark_" + std::to_string(i) + ".fits"), w, h,
                                   [&](auto x, auto y) { return bias(x, y) + noisy(dark(x, y) + leak); }));
        flats.push_back(writeFrame(dir / ("flat_" + std::to_string(i) + ".fits"), w, h, [&](auto x, auto y) {
            return bias(x, y) + noisy(30000.0 * vignette(x, y) * response(x, y));
        }));
    }
    const fs::path light = writeFrame(dir / "light.fits", w, h, [&](auto x, auto y) {
        return bias(x, y) + noisy(dark(x, y) + 5000.0 * vignette(x, y) * response(x, y));
    });

    std::vector<std::string> lines;
    std::vector<MasterBuilding::Notice> notices;
    // The lists go in as darks, flats, biases, although the masters are built in the order bias,
    // dark, flat. All three have the same type, so the compiler does not notice a swap.
    const CalibrationSet set = CalibrationSet::build(
        darks, flats, biases, stacker, {}, [&](std::string_view line) { lines.emplace_back(line); }, {},
        [&](const MasterBuilding::Notice& notice) { notices.push_back(notice); }, CancellationToken::none);

    // One line for each of the three masters plus one for the excluded dark, which comes after its
    // own master's line and before the flat's.
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], "Building master bias from 5 frames\u2026");
    EXPECT_EQ(lines[1], "Building master dark from 5 frames\u2026");
    // The levels carry noise, so only their leading digits are fixed: the set lies near 1209 ADU /
    // 65535 ≈ 0.018, the leaky frame near 5209 / 65535 ≈ 0.079.
    EXPECT_TRUE(std::regex_match(lines[2], std::regex(R"(  excluded dark_4\.fits from master dark: level 0\.0\d{3}, set 0\.0\d{3})")))
        << lines[2];
    EXPECT_EQ(lines[3], "Building master flat from 5 frames\u2026");
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].master, Master::dark);
    EXPECT_EQ(notices[0].path, darks[4].string());
    // Levels are fractions of full scale, so the 4000 ADU leak appears as about 0.061; the
    // tolerance of 0.002 is about 131 ADU.
    EXPECT_NEAR(notices[0].median - notices[0].setMedian, 4000.0 / 65535.0, 0.002);
    ASSERT_TRUE(set.subtrahend && set.flat);
    EXPECT_EQ(set.width, w);
    EXPECT_EQ(set.height, h);
    // The leaky dark is not in the master: its level is the dark current's.
    EXPECT_NEAR((*set.subtrahend)[1] * 65535.0, bias(1, 0) + dark(1, 0), 15.0);

    // Passing the set makes the reader calibrate the mosaic on the way to the RGB image, so this
    // covers the whole path from file to flat-fielded pixels.
    const ImageBuffer image = FITSFrameReader().read(light, &set, nullptr, CancellationToken::none);
    // Block means per channel, away from the one-pixel border.
    constexpr int block = 40;
    // Each channel is compared with its own mean, which cancels signal level and colour response
    // and leaves only unevenness across the field. Blocks of 40 divide 640 × 480 exactly into 16 ×
    // 12, and averaging 38 × 38 samples in each brings the noise well below the 1 % limit. Without
    // the flat, the corners would sit about 30 % below the centre.
    for (int c = 0; c < 3; ++c) {
        std::vector<double> means;
        for (std::int64_t by = 0; by < h / block; ++by)
            for (std::int64_t bx = 0; bx < w / block; ++bx) {
                double sum = 0;
                int count = 0;
                for (std::int64_t y = by * block + 1; y < (by + 1) * block - 1; ++y)
                    for (std::int64_t x = bx * block + 1; x < (bx + 1) * block - 1; ++x, ++count)
                        sum += image.pixels[static_cast<std::size_t>(image.index(x, y) + c)];
                means.push_back(sum / count);
            }
        double total = 0;
        for (double m : means) total += m;
        const double mean = total / static_cast<double>(means.size());
        for (double m : means) EXPECT_LT(std::fabs(m / mean - 1.0), 0.01) << "channel " << c;
    }
}

TEST(CalibrationSetTest, NoFramesAtAllFailsBeforeAnyWork) {
    // Counts log lines and progress events together; it must stay 0, which shows that the empty
    // input is refused before anything is announced.
    int events = 0;
    const CalibrationError error = calibrationErrorOf([&] {
        CalibrationSet::build({}, {}, {}, stacker, {}, [&](std::string_view) { ++events; },
                              [&](const Progress&) { ++events; }, {}, CancellationToken::none);
    });
    EXPECT_EQ(error.kind(), CalibrationError::Kind::noUsableFrames);
    EXPECT_STREQ(error.what(), "No usable calibration frames given");
    EXPECT_EQ(events, 0);
    EXPECT_STREQ(calibrationErrorOf([] { CalibrationSet::load(std::nullopt, std::nullopt, std::nullopt); }).what(),
                 "No usable calibration frames given");
}

TEST(CalibrationSetTest, SizeMismatchTexts) {
    TempDir dir;
    const auto bias = writeConstantFrame(dir / "b.fits", 8, 4, 1000);
    const auto dark = writeConstantFrame(dir / "d.fits", 8, 6, 2000);
    // The expected size comes from the bias, although the dark is the first argument, because
    // build handles the biases first.
    EXPECT_STREQ(calibrationErrorOf([&] { CalibrationSet::build({dark}, {}, {bias}, stacker, {}); }).what(),
                 "Calibration frame size mismatch: dark frame is 8x6, expected 8x4");

    const auto flat = writeConstantFrame(dir / "f.fits", 40, 30, 20000);
    const auto shortBias = writeConstantFrame(dir / "sb.fits", 40, 29, 1000);
    EXPECT_STREQ(calibrationErrorOf([&] { CalibrationSet::load(std::nullopt, flat, shortBias); }).what(),
                 "Calibration frame size mismatch: flat is 40x30, expected 40x29");
    // Read side by side, the masters still answer in the order dark, bias, flat.
    try {
        // Both the dark and the bias are missing here, so the text shows which error wins: the
        // dark's, whatever order the reads finish in.
        CalibrationSet::load(dir / "no-dark.fits", flat, dir / "no-bias.fits");
        ADD_FAILURE() << "missing masters were read";
    } catch (const FITSReadError& error) {
        EXPECT_STREQ(error.what(), "Cannot open FITS file: no-dark.fits");
    }
    // The dark sets the expected size of 40x29, and both the bias (8x4) and the flat (40x30)
    // differ from it. The bias must be the one reported.
    EXPECT_STREQ(calibrationErrorOf([&] { CalibrationSet::load(shortBias, flat, bias); }).what(),
                 "Calibration frame size mismatch: bias is 8x4, expected 40x29");

    CalibrationSet set;
    set.width = 8;
    set.height = 4;
    set.subtrahend = Samples(32, 0.5f);
    RawMosaic light{8, 5, Samples(40, 0.25f), {}};
    EXPECT_STREQ(calibrationErrorOf([&] { set.apply(light); }).what(),
                 "Calibration frame size mismatch: light is 8x5, calibration is 8x4");
    // The size check comes before any arithmetic, so a refused light keeps all its samples.
    EXPECT_EQ(light.pixels, std::vector<float>(40, 0.25f));
}

// Which plane becomes the subtrahend, and whether the flat is bias-corrected.
struct MasterCombination {
    const char* name;
    bool darks, flats, biases;
    // Expected constant level of the subtrahend, or no value when the set must have no such plane.
    // When darks are given, the master dark is used as it stands: with 3000 ADU darks and 1000 ADU
    // biases it is 3000, not 2000, since the dark still contains the bias and one subtraction
    // removes both.
    std::optional<double> subtrahendADU;
    bool hasFlat;
};

class MasterCombinationTest : public ::testing::TestWithParam<MasterCombination> {};

TEST_P(MasterCombinationTest, PicksAndCorrectsThePlanes) {
    const MasterCombination& c = GetParam();
    TempDir dir;
    constexpr std::int64_t w = 6, h = 4;
    // Flat: site 0 at 10000 ADU, the other sites at 20000, over a 1000 ADU bias.
    auto flatValue = [](std::int64_t x, std::int64_t y) { return (x % 2 == 0 && y % 2 == 0) ? 11000.0 : 21000.0; };
    std::vector<fs::path> darks, flats, biases;
    // Two frames per kind are too few for the level guard to act, so no exclusion line can disturb
    // the line count below.
    for (int i = 0; i < 2; ++i) {
        if (c.darks) darks.push_back(writeConstantFrame(dir / ("d" + std::to_string(i) + ".fits"), w, h, 3000));
        if (c.flats) flats.push_back(writeFrame(dir / ("f" + std::to_string(i) + ".fits"), w, h, flatValue));
        if (c.biases) biases.push_back(writeConstantFrame(dir / ("b" + std::to_string(i) + ".fits"), w, h, 1000));
    }
    std::vector<std::string> lines;
    const CalibrationSet set =
        CalibrationSet::build(darks, flats, biases, stacker, {}, [&](std::string_view l) { lines.emplace_back(l); });
    // The bools add up as 0 or 1, giving one log line for each kind of frame supplied.
    EXPECT_EQ(lines.size(), static_cast<std::size_t>(c.darks + c.flats + c.biases));
    ASSERT_EQ(set.subtrahend.has_value(), c.subtrahendADU.has_value());
    if (c.subtrahendADU) {
        EXPECT_EQ(*set.subtrahend, std::vector<float>(w * h, test::sample(*c.subtrahendADU)));
    }
    // Dividing by one mean for the whole frame would fail the check below: with the bias removed,
    // site 0 would give 10000 / 17500 ≈ 0.57 instead of 1.
    ASSERT_EQ(set.flat.has_value(), c.hasFlat);
    // Each site is uniform, so per-site normalisation gives 1 everywhere.
    if (c.hasFlat) {
        for (float v : *set.flat) EXPECT_NEAR(v, 1.0f, 1e-6f);
    }
}

INSTANTIATE_TEST_SUITE_P(Combinations, MasterCombinationTest,
                         ::testing::Values(MasterCombination{"onlyFlats", false, true, false, std::nullopt, true},
                                           MasterCombination{"darksAndBiases", true, false, true, 3000.0, false},
                                           MasterCombination{"biasesAndFlats", false, true, true, 1000.0, true},
                                           MasterCombination{"darksAndFlats", true, true, false, 3000.0, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The bias correction shows where a site's flat is not uniform: a flat
// sample of 3000 ADU among 1000-ADU samples over a 500-ADU bias.
TEST(CalibrationSetTest, FlatIsBiasCorrectedOnlyByTheBias) {
    TempDir dir;
    auto flatValue = [](std::int64_t x, std::int64_t y) { return (x == 0 && y == 0) ? 3000.0 : 1000.0; };
    const auto flat = writeFrame(dir / "f.fits", 4, 4, flatValue);
    const auto bias = writeConstantFrame(dir / "b.fits", 4, 4, 500);
    const auto dark = writeConstantFrame(dir / "d.fits", 4, 4, 900);
    // Site 0 holds (0,0), (2,0), (0,2), (2,2).
    const CalibrationSet corrected = CalibrationSet::load(dark, flat, bias);
    // With the bias removed, site 0 holds 2500, 500, 500, 500 with a mean of 1000, so the first
    // sample becomes 2.5. Subtracting the 900 ADU dark instead would give 2100 / 600 = 3.5.
    EXPECT_NEAR((*corrected.flat)[0], 2500.0 / ((2500.0 + 3 * 500.0) / 4.0), 1e-5);
    EXPECT_EQ(*corrected.subtrahend, std::vector<float>(16, test::sample(900)));
    const CalibrationSet uncorrected = CalibrationSet::load(dark, flat, std::nullopt);
    // Without a bias the flat is used as read, even though a dark is present: 3000 over a site
    // mean of 1500 gives 2.0.
    EXPECT_NEAR((*uncorrected.flat)[0], 3000.0 / ((3000.0 + 3 * 1000.0) / 4.0), 1e-5);
}

TEST(CalibrationSetTest, FlatNormalisationLimits) {
    TempDir dir;
    // Site 0 is all zero; site 1 ((1,0), (3,0), (1,2), (3,2)) has mean 1000 and
    // holds a tenth and a hundredth of it; sites 2 and 3 are uniform.
    auto value = [](std::int64_t x, std::int64_t y) -> double {
        if (y % 2 == 0 && x % 2 == 0) return 0;
        if (y % 2 == 0) return (x == 1 && y == 0) ? 100.0 : (x == 3 && y == 0) ? 10.0 : 1945.0;
        return 5000;
    };
    const CalibrationSet set = CalibrationSet::load(std::nullopt, writeFrame(dir / "f.fits", 4, 4, value), std::nullopt);
    const auto& f = *set.flat;
    // These four indices are site 0 of the 4 × 4 frame. Its mean is 0, so there is nothing to
    // divide by and the plane gets a neutral 1.
    for (std::size_t i : {0u, 2u, 8u, 10u}) EXPECT_EQ(f[i], 1.0f) << i;
    EXPECT_FLOAT_EQ(f[1], 0.1f);
    // 10 / 1000 would be 0.01, but normalised values are held at 0.05 or more, which limits the
    // gain at a nearly dead flat pixel to 20.
    EXPECT_EQ(f[3], 0.05f);
    // The site mean is taken from the raw samples, (100 + 10 + 1945 + 1945) / 4 = 1000. If 10 were
    // first raised to the floor, the mean would be 1010 and this value about 1.926.
    EXPECT_FLOAT_EQ(f[9], 1.945f);
    EXPECT_EQ(f[4], 1.0f);
    EXPECT_FALSE(set.subtrahend.has_value());
}

TEST(CalibrationSetTest, ApplyRules) {
    CalibrationSet set;
    set.width = 3;
    set.height = 1;
    RawMosaic mosaic{3, 1, {0.2f, 0.5f, std::nanf("")}, {}};
    // No plane: samples stay, negatives included.
    RawMosaic untouched{3, 1, {-0.25f, 0.5f, 1.0f}, {}};
    set.apply(untouched);
    EXPECT_EQ(untouched.pixels, (std::vector<float>{-0.25f, 0.5f, 1.0f}));
    // Only a subtrahend: negative differences and NaN become 0.
    set.subtrahend = Samples{0.3f, 0.25f, 0.0f};
    set.apply(mosaic);
    EXPECT_EQ(mosaic.pixels, (std::vector<float>{0.0f, 0.25f, 0.0f}));
    // With a flat: clipped, then divided.
    set.flat = Samples{0.5f, 0.5f, 2.0f};
    RawMosaic flatFielded{3, 1, {0.2f, 0.75f, 1.0f}, {}};
    set.apply(flatFielded);
    // Traced: 0.2 − 0.3 is clipped to 0 and stays 0; (0.75 − 0.25) / 0.5 = 1; (1 − 0) / 2 = 0.5.
    // The values that survive are exact in binary, so plain equality holds.
    EXPECT_EQ(flatFielded.pixels, (std::vector<float>{0.0f, 1.0f, 0.5f}));
}

TEST(CalibrationSetTest, ApplyPollsBeforeAndAfterTheSubtraction) {
    CalibrationSet set;
    set.width = 2;
    set.height = 1;
    set.subtrahend = Samples{0.1f, 0.1f};
    int polls = 0;
    // Says yes on the second poll only, which stops apply between the subtraction and the
    // clipping.
    const CancellationToken second([&] { return ++polls == 2; });
    RawMosaic mosaic{2, 1, {0.5f, -1.0f}, {}};
    // A cancelled apply does not restore its input: the mosaic is left subtracted but unclipped,
    // so a caller has to discard it after a CancellationError.
    EXPECT_THROW(set.apply(mosaic, second), CancellationError);
    EXPECT_FLOAT_EQ(mosaic.pixels[0], 0.4f);  // subtracted, not yet clipped
    EXPECT_FLOAT_EQ(mosaic.pixels[1], -1.1f);
    const CancellationToken first([] { return true; });
    RawMosaic untouched{2, 1, {0.5f, 0.5f}, {}};
    EXPECT_THROW(set.apply(untouched, first), CancellationError);
    EXPECT_EQ(untouched.pixels, (std::vector<float>{0.5f, 0.5f}));
}

TEST(CalibrationSetTest, ProgressEventsAndCancellationBetweenFiles) {
    TempDir dir;
    std::vector<fs::path> biases{writeConstantFrame(dir / "b0.fits", 4, 2, 100),
                                 writeConstantFrame(dir / "b1.fits", 4, 2, 100)};
    std::vector<fs::path> flats{writeConstantFrame(dir / "f0.fits", 4, 2, 9000)};
    std::vector<Progress> events;
    CalibrationSet::build({}, flats, biases, stacker, {}, {}, [&](const Progress& p) { events.push_back(p); });
    // Positions in the decoding events count from 1 and start again for each master; a stacking
    // event follows the last file of its set. No dark events appear, as no darks were given.
    EXPECT_EQ(events, (std::vector<Progress>{Progress::decoding(Master::bias, 1, 2), Progress::decoding(Master::bias, 2, 2),
                                             Progress::stacking(Master::bias), Progress::decoding(Master::flat, 1, 1),
                                             Progress::stacking(Master::flat)}));

    // The vector is used again, and the count at the end must cover the second run alone.
    events.clear();
    CancellationSource source;
    EXPECT_THROW(CalibrationSet::build({}, flats, biases, stacker, {}, {},
                                       [&](const Progress& p) {
                                           events.push_back(p);
                                           // Cancelling from inside the first event shows that the
                                           // token is polled again before the next file is
                                           // announced; otherwise a second decoding event would be
                                           // recorded.
                                           source.cancel();
                                       },
                                       {}, source.token()),
                 CancellationError);
    EXPECT_EQ(events.size(), 1u);
}

TEST(CalibrationSetTest, MasterNamesRoundTrip) {
    for (Master m : {Master::bias, Master::dark, Master::flat})
        EXPECT_EQ(Progress::masterFromString(Progress::toString(m)), m);
    // Names are matched case-sensitively, and an unknown name gives no value instead of an error.
    EXPECT_EQ(Progress::masterFromString("Dark"), std::nullopt);
}

TEST(CalibrationSetTest, AFifoNamedLikeAFrameIsRefusedWithoutBlocking) {
    TempDir dir;
    const fs::path fifo = dir / "dark_1.fits";
    // Opening a FIFO for reading normally blocks until a writer appears, and none ever does here.
    // A plain open would therefore hang the test, not merely fail it; the time limit at the end
    // catches only slow refusals.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const auto start = std::chrono::steady_clock::now();
    try {
        CalibrationSet::build({fifo}, {}, {}, stacker, {});
        ADD_FAILURE() << "a FIFO was read";
    } catch (const FITSReadError& error) {
        EXPECT_EQ(error.kind(), FITSReadError::Kind::cannotOpen);
        // The text names the file alone, without its directory, so it does not depend on where the
        // temporary directory lies.
        EXPECT_STREQ(error.what(), "Cannot open FITS file: dark_1.fits");
    }
    EXPECT_THROW(CalibrationSet::load(fifo, std::nullopt, std::nullopt), FITSReadError);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

// MARK: Level guard

std::vector<ImageBuffer> levelFrames(const std::vector<float>& levels) {
    std::vector<ImageBuffer> frames;
    // 48 floats are 4 × 4 pixels of three channels. With every sample equal, the frame's median is
    // exactly the given level.
    for (float level : levels) frames.emplace_back(4, 4, std::vector<float>(48, level));
    return frames;
}

std::vector<fs::path> names(std::size_t n) {
    std::vector<fs::path> urls;
    // These paths are only labels for frames already in memory; nothing is opened. Path i belongs
    // to frame i.
    for (std::size_t i = 0; i < n; ++i) urls.push_back(fs::path("/night/flats") / ("f" + std::to_string(i) + ".fits"));
    return urls;
}

struct GuardCase {
    const char* name;
    std::vector<float> levels;
    // Indices into `levels`; the test turns them into path strings, which is how the guard
    // recognises exempt frames.
    std::set<std::size_t> exempt;
    std::vector<float> keptLevels;
    // One line per excluded frame, so its size is also the expected number of notices.
    std::vector<std::string> lines;
};

class LevelGuardTest : public ::testing::TestWithParam<GuardCase> {};

TEST_P(LevelGuardTest, KeepsTheFramesNearTheSetLevel) {
    const GuardCase& c = GetParam();
    const auto urls = names(c.levels.size());
    std::set<std::string> exempt;
    for (auto i : c.exempt) exempt.insert(urls[i].string());
    std::vector<std::string> lines;
    std::vector<MasterBuilding::Notice> notices;
    const auto kept = MasterBuilding::levelGuarded(
        levelFrames(c.levels), urls, Master::flat, exempt, [&](std::string_view l) { lines.emplace_back(l); },
        [&](const MasterBuilding::Notice& n) { notices.push_back(n); });
    std::vector<float> keptLevels;
    // The frames are uniform, so the first sample is enough to tell which ones were kept and in
    // what order.
    for (const auto& frame : kept) keptLevels.push_back(frame.pixels[0]);
    EXPECT_EQ(keptLevels, c.keptLevels);
    EXPECT_EQ(lines, c.lines);
    EXPECT_EQ(notices.size(), c.lines.size());
}

// The set level is the median of the frame levels: 0.1, 0.1, 0.5 gives 0.1, so 0.5 is dropped,
// while deviations of 3 % and 4 % around 0.100 are kept. An exempt frame is never dropped, however
// far off it is.
INSTANTIATE_TEST_SUITE_P(
    Cases, LevelGuardTest,
    ::testing::Values(
        GuardCase{"twoFramesNeverGuarded", {0.1f, 0.9f}, {}, {0.1f, 0.9f}, {}},
        GuardCase{"oneOutlier", {0.1f, 0.1f, 0.5f}, {}, {0.1f, 0.1f}, {"  excluded f2.fits from master flat: level 0.5000, set 0.1000"}},
        GuardCase{"withinTolerance", {0.100f, 0.103f, 0.096f}, {}, {0.100f, 0.103f, 0.096f}, {}},
        GuardCase{"exemptStays", {0.1f, 0.1f, 0.5f}, {2}, {0.1f, 0.1f, 0.5f}, {}},
        // The exempt low frame still counts: the set level is 0.12, not 0.13.
        GuardCase{"exemptCountsInTheSetLevel",
                  {0.0f, 0.11f, 0.12f, 0.13f, 0.9f},
                  {0},
                  {0.0f, 0.11f, 0.12f, 0.13f},
                  {"  excluded f4.fits from master flat: level 0.9000, set 0.1200"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LevelGuardTest, NoticeCarriesPathAndLevels) {
    const auto urls = names(3);
    std::vector<MasterBuilding::Notice> notices;
    // The log callback is empty, yet the notice still arrives: the two channels work
    // independently. Levels of 0.25 and 0.75 are exact in binary, so the notice can be compared as
    // a whole.
    MasterBuilding::levelGuarded(levelFrames({0.25f, 0.25f, 0.75f}), urls, Master::dark, {}, {},
                                 [&](const MasterBuilding::Notice& n) { notices.push_back(n); });
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0], (MasterBuilding::Notice{Master::dark, "/night/flats/f2.fits", 0.75, 0.25}));
}

TEST(LevelGuardTest, FrameMedianStridesOverLargeFrames) {
    // An empty frame has level 0 instead of being an error.
    EXPECT_EQ(MasterBuilding::frameMedian({}), 0.0);
    // 90000 floats: stride 3 is a multiple of 3 and becomes 4, so only every fourth value is seen.
    std::vector<float> pixels(90000, 0.0f);
    // Samples are interleaved RGB, so a stride divisible by 3 would look at one channel only. The
    // ones sit exactly where stride 4 lands; a stride of 1 or 3 would meet three zeros for every
    // one and return 0.
    for (std::size_t i = 0; i < pixels.size(); i += 4) pixels[i] = 1.0f;
    EXPECT_EQ(MasterBuilding::frameMedian(pixels), 1.0);
    // Below 30000 floats every value counts: upper median of 0, 1, 2, 3 is 2.
    EXPECT_EQ(MasterBuilding::frameMedian(std::vector<float>{3, 0, 2, 1}), 2.0);
    // Non-finite samples are no data.
    EXPECT_EQ(MasterBuilding::frameMedian(std::vector<float>{std::nanf(""), 5, 1, INFINITY, 3}), 3.0);
}

// Compares the banded stacking of single-channel planes with the stacker's result on whole frames.
// Equality is exact, not approximate, so the way the frame is divided must not change the
// arithmetic for any pixel.
TEST(CalibrationSetTest, StackingInBandsGivesTheWholeFrameResult) {
    constexpr std::int64_t w = 37, h = 53;
    std::mt19937 random(3);
    std::uniform_real_distribution<float> uniform(0.0f, 1.0f);
    std::vector<Samples> planes(7, Samples(w * h));
    for (auto& plane : planes)
        for (auto& v : plane) v = uniform(random);
    planes[2][5] = 40.0f;  // an outlier the clipping rejects
    std::vector<ImageBuffer> replicated;
    // The stacker takes RGB frames, so each mosaic sample is copied into all three channels;
    // sample i of the banded result then corresponds to `pixels[3 * i]`.
    for (const auto& plane : planes) replicated.push_back(RawMosaic{w, h, plane, {}}.replicatedRGB());
    const ImageBuffer whole = stacker.stackAllSamples(replicated, CancellationToken::none);
    const auto banded = CalibrationSet::stackPlanes(planes, w, h, stacker, CancellationToken::none, 1);
    ASSERT_EQ(banded.size(), static_cast<std::size_t>(w * h));
    for (std::size_t i = 0; i < banded.size(); ++i) ASSERT_EQ(banded[i], whole.pixels[3 * i]) << i;
}

}  // namespace
}  // namespace velnor
