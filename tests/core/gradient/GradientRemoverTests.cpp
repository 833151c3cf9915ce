/*
 * Runs the whole gradient removal on synthetic skies whose true gradient is known, and checks the
 * corrected pixels, the per-box report and the log lines against each other. A run samples the
 * picture into sky boxes, marks bright islands as objects, applies hand samples, fits a surface to
 * the boxes that remain and shifts the sky to a pedestal; with too few boxes it returns the
 * picture unchanged. Several tests compare the complete list of log lines, so a reworded, added or
 * reordered message breaks them even when the pixels are right.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>

#include "core/gradient/GradientRemover.hpp"
#include "core/gradient/GradientSurface.hpp"
#include "tests/core/gradient/GradientTestImages.hpp"

using namespace velnor;
using GR = GradientRemover;
using test::LogLines;

namespace {

// Boxes are 96 pixels wide, so a 960 × 640 picture gives 10 columns and, as 640 / 96 = 6.67 counts
// as 7 rows, the 70 boxes that the tests below expect.
GR pipelineRemover(int degree = 2) { return GR(96, 1.5, 4, degree, GR::ColorFreedom::perChannel()); }

// Sky a + b·u + c·v² per channel.
std::array<double, 3> tiltedSky(double u, double v) {
    // Nothing here exceeds degree 2, so the default remover can reproduce this sky exactly, and
    // what error remains comes from the noise and the added objects.
    return {0.050 + 0.0030 * u + 0.0020 * v * v, 0.060 + 0.0020 * u + 0.0030 * v * v, 0.070 + 0.0015 * u + 0.0025 * v * v};
}

// The 960 × 640 master with noise 1e-4 and a bright blob in the middle.
ImageBuffer blobMaster() {
    auto image = test::skyImage(960, 640, tiltedSky, 1e-4);
    test::addBlob(image, 480, 320, 60, {0.05, 0.04, 0.03});
    return image;
}

// The result does not carry the pedestal in these tests, so it is read back from the log line.
// That line has four decimals; the rounding of up to 5e-5 per channel has to fit into the
// tolerances of the checks that use it.
std::array<double, 3> parsePedestal(const std::string& line) {
    const auto at = line.find("pedestal ");
    std::array<double, 3> p{};
    EXPECT_NE(at, std::string::npos) << line;
    EXPECT_EQ(std::sscanf(line.c_str() + at, "pedestal %lf/%lf/%lf", &p[0], &p[1], &p[2]), 3) << line;
    return p;
}

// With `automatic` set this counts the verdicts of the structure search; otherwise it counts the
// final statuses, in which hand samples have replaced the verdict.
int countStatus(const GR::SampleReport& report, GR::SampleStatus status, bool automatic = false) {
    int n = 0;
    for (const auto& box : report.boxes) n += (automatic ? box.automaticStatus : box.status) == status;
    return n;
}

// Box index of the box containing a pixel.
int boxAt(const GR::SampleReport& report, std::int64_t x, std::int64_t y) {
    // The right and bottom edges are exclusive, so a pixel on a shared border belongs to one box.
    // Report rectangles include the picture's origin, so x and y must be in that same frame.
    // Callers use the result as an index, so the point has to lie in a box.
    for (std::size_t k = 0; k < report.boxes.size(); ++k) {
        const auto& r = report.boxes[k].rect;
        if (x >= r.x && x < r.x + r.width && y >= r.y && y < r.y + r.height) return static_cast<int>(k);
    }
    return -1;
}

}  // namespace

TEST(GradientRemoval, BlobMasterIsLeveledToThePedestalAndTheBlobKept) {
    const auto image = blobMaster();
    LogLines log;
    const auto result = pipelineRemover().remove(image, {}, {}, std::nullopt, log.sink(), CancellationToken::none);

    const std::string* objects = log.find("Gradient fit leaves ");
    // An ASSERT, because the pointer is dereferenced from here on.
    ASSERT_NE(objects, nullptr);
    EXPECT_NE(objects->find(" boxes on objects out (islands of bright boxes inside the frame)"), std::string::npos) << *objects;
    const std::string* removed = log.find("Gradient removed (");
    ASSERT_NE(removed, nullptr);
    EXPECT_TRUE(log.hasPrefix("Background color cast leveled (span "));
    EXPECT_TRUE(log.hasPrefix("Boundary corrected (corner/edge span "));
    EXPECT_FALSE(log.hasPrefix("Sky surface spans"));
    const auto pedestal = parsePedestal(*removed);

    const auto& report = result.report;
    ASSERT_EQ(report.boxes.size(), 70u);
    const int centre = boxAt(report, 480, 320);
    EXPECT_EQ(report.boxes[static_cast<std::size_t>(centre)].status, GR::SampleStatus::object);
    const int objectCount = countStatus(report, GR::SampleStatus::object);
    // The number in the log must agree with the statuses in the report, and the boxes fitted must
    // be the remaining ones of the 70. Comparing rfind from position 0 with 0 is a starts-with
    // check.
    EXPECT_EQ(*objects, "Gradient fit leaves " + std::to_string(objectCount) +
                            " boxes on objects out (islands of bright boxes inside the frame)");
    EXPECT_EQ(removed->rfind("Gradient removed (" + std::to_string(70 - objectCount) + " sky boxes, pedestal ", 0), 0u);
    ASSERT_TRUE(report.picker.has_value());
    // The minimum is twice the number of polynomial terms but at least 12: degree 2 has 6 terms,
    // so 12.
    EXPECT_EQ(report.picker->minimumBoxes, 12);
    // Argument 0 must reproduce the automatic verdict, box for box and by the same indexes as the
    // report.
    EXPECT_EQ(report.picker->objectBoxes(0), [&] {
        std::set<int> s;
        for (std::size_t k = 0; k < report.boxes.size(); ++k)
            if (report.boxes[k].automaticStatus == GR::SampleStatus::object) s.insert(static_cast<int>(k));
        return s;
    }());

    // Every sky box of the corrected picture sits at the pedestal.
    const auto after = pipelineRemover().skyBoxes(result.image, CancellationToken::none);
    // The loop pairs the boxes of both grids by index, which holds only while both have the same
    // number of boxes.
    ASSERT_EQ(after.boxes.size(), report.boxes.size());
    for (std::size_t k = 0; k < after.boxes.size(); ++k) {
        if (report.boxes[k].status != GR::SampleStatus::sky) continue;
        for (int c = 0; c < 3; ++c) EXPECT_NEAR(after.boxes[k].levels[c], pedestal[c], 3e-4) << "box " << k << " channel " << c;
    }
    // The blob loses only the sky under it.
    for (std::int64_t y = 260; y < 380; y += 7)
        for (std::int64_t x = 420; x < 540; x += 7) {
            const auto sky = tiltedSky(test::pixelU(x, 960), test::pixelV(y, 640));
            for (int c = 0; c < 3; ++c) {
                const auto i = static_cast<std::size_t>(image.index(x, y) + c);
                // The noise is the same in both pictures and cancels, so this measures the error
                // of the fitted surface alone, including where the blob hid the sky from the fit.
                EXPECT_NEAR(result.image.pixels[i], image.pixels[i] - sky[c] + pedestal[c], 3e-4);
            }
        }
}

TEST(GradientRemoval, NebulaAndStarsDoNotFoolTheFit) {
    // A 1920 × 1280 master: degree-2 gradient, a large bright nebula off centre and 600 stars.
    const std::int64_t W = 1920, H = 1280;
    auto sky = [](double u, double v) {
        return std::array<double, 3>{0.04 + 0.012 * u - 0.006 * v + 0.004 * u * v + 0.008 * v * v,
                                     0.05 + 0.010 * u - 0.004 * v + 0.003 * u * v + 0.010 * v * v,
                                     0.06 + 0.006 * u - 0.002 * v + 0.002 * u * v + 0.006 * v * v};
    };
    auto image = test::skyImage(W, H, sky, 2e-4);
    test::addBlob(image, 1100, 560, 170, {0.03, 0.02, 0.025});
    test::addStars(image, 600);

    // The recovered surface is original − corrected (= surface − pedestal wherever nothing clamps);
    // the nebula and the stars add to both pictures alike, so it can be compared with the true sky
    // everywhere. Its offset is the pedestal, so deviations are taken from the median per channel.
    struct Fit {
        double worst = 0, mean = 0;
        int objectBoxes = 0;
    };
    auto surfaceError = [&](const GR& remover) {
        const auto result = remover.remove(image, {}, {}, std::nullopt, {}, CancellationToken::none);
        Fit fit;
        int count = 0;
        for (int c = 0; c < 3; ++c) {
            std::vector<double> d;
            // Steps of 37 and 41 share no factor with the box size of 96, so the samples fall at
            // changing positions inside the boxes instead of repeating a few.
            for (std::int64_t y = 5; y < H; y += 37)
                for (std::int64_t x = 5; x < W; x += 41) {
                    const auto i = static_cast<std::size_t>(image.index(x, y) + c);
                    // What is left is the fit error minus the pedestal. The pedestal is one
                    // constant per channel, so subtracting the median below removes it.
                    d.push_back(image.pixels[i] - result.image.pixels[i] - sky(test::pixelU(x, W), test::pixelV(y, H))[c]);
                }
            auto sorted = d;
            std::sort(sorted.begin(), sorted.end());
            for (double e : d) {
                fit.worst = std::max(fit.worst, std::abs(e - sorted[d.size() / 2]));
                fit.mean += std::abs(e - sorted[d.size() / 2]);
                ++count;
            }
        }
        fit.mean /= count;
        // Counts the search's own verdict, which must not depend on whether the fit makes use of
        // it.
        fit.objectBoxes = countStatus(result.report, GR::SampleStatus::object, true);
        return fit;
    };

    const Fit masked = surfaceError(pipelineRemover());
    GR unmaskedRemover = pipelineRemover();
    unmaskedRemover.masksStructure = false;
    const Fit unmasked = surfaceError(unmaskedRemover);
    EXPECT_GE(masked.objectBoxes, 40);
    EXPECT_EQ(unmasked.objectBoxes, masked.objectBoxes);  // still reported with masking off
    // The gradient spans about 3e-2; the masked fit follows it to 4e-4 at worst and 5e-5 on average,
    // while fitting through the nebula is several times worse.
    EXPECT_LT(masked.worst, 4e-4);
    EXPECT_LT(masked.mean, 5e-5);
    // Comparing the two runs proves that the nebula is strong enough to bend an unmasked fit;
    // without this the limits above could pass on an easy picture.
    EXPECT_GT(unmasked.mean, 3 * masked.mean);
}

TEST(GradientRemoval, HandSamplesForceBoxesInAndOut) {
    const auto image = blobMaster();
    const auto automatic = pipelineRemover().remove(image, {}, {}, std::nullopt, {}, CancellationToken::none);
    const int centre = boxAt(automatic.report, 480, 320);
    ASSERT_EQ(automatic.report.boxes[static_cast<std::size_t>(centre)].status, GR::SampleStatus::object);
    const int objectCount = countStatus(automatic.report, GR::SampleStatus::object);

    // A sky sample on the blob (samples in master pixels, picture origin at (100, 50)); an object sample
    // on plain sky that a later sky sample overrides, and one that stays; samples outside are ignored.
    const GR::Origin origin{100, 50};
    // Less the origin, the samples land at (480, 320) on the blob, at (50, 10) and (60, 20) both
    // in box 0, and at (900, 550) in box (9, 5). The last two fall outside: x = −1 and y = 1950.
    const std::vector<SkySample> samples{
        {580, 370, SkySample::Kind::sky},    {150, 60, SkySample::Kind::object}, {160, 70, SkySample::Kind::sky},
        {1000, 600, SkySample::Kind::object}, {99, 60, SkySample::Kind::sky},    {600, 2000, SkySample::Kind::object},
    };
    LogLines log;
    const auto forced = pipelineRemover().remove(image, samples, origin, std::nullopt, log.sink(), CancellationToken::none);
    const auto& box = forced.report.boxes[static_cast<std::size_t>(centre)];
    EXPECT_EQ(box.status, GR::SampleStatus::forcedSky);
    EXPECT_EQ(box.automaticStatus, GR::SampleStatus::object);
    // The blob's box is column 5, row 3, so it starts at (480, 288) in the picture; the report
    // adds the origin.
    EXPECT_EQ(box.rect, (CropRect{100 + 480, 50 + 288, 96, 96}));
    EXPECT_EQ(forced.report.boxes[0].status, GR::SampleStatus::forcedSky);
    // The index comes from the automatic report because its rectangles have no origin added; both
    // reports list the same boxes in the same order.
    EXPECT_EQ(forced.report.boxes[static_cast<std::size_t>(boxAt(automatic.report, 900, 550))].status,
              GR::SampleStatus::forcedObject);
    // Box 0 counts as forced in although it was sky already, so "2 forced in" covers it and the
    // blob's box.
    EXPECT_TRUE(log.has("Gradient fit leaves " + std::to_string(objectCount) +
                        " boxes on objects out (islands of bright boxes inside the frame, 2 forced in and 1 forced out by hand)"));
    // The blob box is fitted and box (9, 5) is left out instead, so the counts stay.
    EXPECT_TRUE(log.hasPrefix("Gradient removed (" + std::to_string(70 - objectCount) + " sky boxes"));
    // Hand samples change the statuses but not the picker, which describes the search alone.
    EXPECT_EQ(forced.report.picker, automatic.report.picker);
}

TEST(GradientRemoval, TooFewUsableBoxesSkipsAndKeepsThePixels) {
    struct Case {
        int degree;
        std::int64_t columns, rows;
        int usable, minimum;
    };
    // One box per case is dark (luminance 0), so `usable` = columns × rows − 1.
    const std::vector<Case> cases = {{2, 4, 3, 11, 12}, {1, 4, 3, 11, 12}, {3, 4, 5, 19, 20}, {6, 8, 7, 55, 56}};
    for (const auto& c : cases) {
        auto image = test::skyImage(c.columns * 96, c.rows * 96, tiltedSky);
        for (std::int64_t y = 0; y < 96; ++y)
            for (std::int64_t x = 0; x < 96; ++x)
                for (int ch = 0; ch < 3; ++ch) image.pixels[static_cast<std::size_t>(image.index(x, y) + ch)] = 0;
        LogLines log;
        // The dark box is dropped from the grid, so the first box in the report is the second of
        // the picture, x from 96 to 191, and this sample falls into it.
        const std::vector<SkySample> samples{{100, 5, SkySample::Kind::object}};
        const auto result = pipelineRemover(c.degree).remove(image, samples, {}, std::nullopt, log.sink(), CancellationToken::none);
        // The usable count is taken before hand samples: the box forced out is still among the 11
        // of the first case.
        EXPECT_EQ(log.lines, std::vector<std::string>{"Gradient removal skipped: only " + std::to_string(c.usable) +
                                                      " usable sky boxes (need " + std::to_string(c.minimum) +
                                                      " for degree " + std::to_string(c.degree) + ")"});
        EXPECT_EQ(result.image, image);
        ASSERT_EQ(result.report.boxes.size(), static_cast<std::size_t>(c.usable));
        EXPECT_EQ(result.report.boxes[0].status, GR::SampleStatus::forcedObject);
        EXPECT_EQ(countStatus(result.report, GR::SampleStatus::sky), c.usable - 1);
        // The picker is filled in even when the removal is skipped.
        EXPECT_EQ(result.report.picker->minimumBoxes, c.minimum);
        EXPECT_EQ(pipelineRemover(c.degree).remove(image, {}), image);
    }
}

TEST(GradientRemoval, TooManyBoxesOnObjectsSkips) {
    // 6 × 5 boxes; 19 forced out by hand leaves 11.
    const auto image = test::skyImage(576, 480, tiltedSky);
    std::vector<SkySample> samples;
    // Fills rows 0 to 2 and the first box of row 3, 18 + 1 boxes. The 30 boxes pass the first
    // minimum of 12, so it is the later count, 30 − 19 = 11, that stops the run.
    for (int k = 0; k < 19; ++k) samples.push_back({(k % 6) * 96 + 10, (k / 6) * 96 + 10, SkySample::Kind::object});
    GR remover = pipelineRemover();
    // With the search's verdict out of the fit, the 19 boxes can come only from the hand samples,
    // which apply even with masking off.
    remover.masksStructure = false;
    LogLines log;
    const auto result = remover.remove(image, samples, {}, std::nullopt, log.sink(), CancellationToken::none);
    EXPECT_EQ(log.lines, std::vector<std::string>{"Gradient removal skipped: only 11 sky boxes beside 19 on objects (need 12 for degree 2)"});
    EXPECT_EQ(result.image, image);
    EXPECT_EQ(countStatus(result.report, GR::SampleStatus::forcedObject), 19);
}

TEST(GradientRemoval, MaskingOffFitsStructureBoxesButReportsThem) {
    const auto image = blobMaster();
    GR remover = pipelineRemover();
    remover.masksStructure = false;
    LogLines log;
    const auto result = remover.remove(image, {}, {}, std::nullopt, log.sink(), CancellationToken::none);
    EXPECT_FALSE(log.hasPrefix("Gradient fit leaves "));
    EXPECT_TRUE(log.hasPrefix("Gradient removed (70 sky boxes"));
    // This reads the final status, not the automatic one: a box stays marked as an object even
    // though the fit used it.
    EXPECT_GT(countStatus(result.report, GR::SampleStatus::object), 0);
}

TEST(GradientRemoval, FlatSkyLogsNearlyFlatAndOptionalStepsStayQuiet) {
    const auto flat = test::skyImage(960, 640, [](double, double) { return std::array<double, 3>{0.1, 0.1, 0.1}; });
    GR remover = pipelineRemover();
    // Switched off so that its log line does not appear in the exact list below.
    remover.correctsBoundary = false;
    LogLines log;
    const auto out = remover.remove(flat, log.sink());
    EXPECT_EQ(log.lines, (std::vector<std::string>{
                             "Gradient removed (70 sky boxes, pedestal 0.1000/0.1000/0.1000)",
                             "Sky surface spans 0.00 % of the sky: nearly flat, little to remove",
                             "Background color cast leveled (span 0.00000/0.00000/0.00000)",
                         }));
    // 997 leaves a remainder of 1 when divided by 3, so successive samples move through the three
    // channels.
    for (std::size_t i = 0; i < out.pixels.size(); i += 997) EXPECT_NEAR(out.pixels[i], 0.1f, 1e-6);

    remover.levelsColorCast = false;
    LogLines quiet;
    remover.remove(flat, quiet.sink());
    // The removal line and the nearly-flat line remain; a step that is switched off logs nothing.
    EXPECT_EQ(quiet.lines.size(), 2u);
}

TEST(GradientRemoval, FaintPedestalLevelsNoCast) {
    // A fitted cast would show in the log: red would keep about 1.65e-5 per unit of u after its
    // luminance share is removed, a span near 3e-5 that prints as 0.00003. The line still appears
    // when no cast is fitted, with zeros.
    const auto faint = test::skyImage(960, 640, [](double u, double) {
        return std::array<double, 3>{5e-5 + 2e-5 * u, 5e-5, 5e-5 - 1e-5 * u};
    });
    LogLines log;
    pipelineRemover().remove(faint, log.sink());
    EXPECT_TRUE(log.has("Background color cast leveled (span 0.00000/0.00000/0.00000)"));
}

TEST(GradientRemoval, ReusedGridGivesTheSameResultAndCancellationStopsIt) {
    const auto image = blobMaster();
    const GR remover = pipelineRemover();
    const auto grid = remover.skyBoxes(image, CancellationToken::none);
    const auto fresh = remover.remove(image, {}, {}, std::nullopt, {}, CancellationToken::none);
    const auto reused = remover.remove(image, {}, {}, grid, {}, CancellationToken::none);
    EXPECT_EQ(fresh.image, reused.image);
    EXPECT_EQ(fresh.report, reused.report);
    // Keeps the comparison above from passing on two empty reports.
    EXPECT_NE(fresh.report, GR::SampleReport::empty);

    // The callback reports cancellation from the first time it is asked. With the grid handed in,
    // the exception has to come from a check outside the sampling of boxes.
    CancellationToken cancelled([] { return true; });
    EXPECT_THROW(remover.remove(image, {}, {}, grid, {}, cancelled), CancellationError);
    EXPECT_THROW(remover.remove(image, {}, cancelled), CancellationError);
    EXPECT_THROW(pipelineRemover().remove(ImageBuffer(), {}), PreconditionError);
}

TEST(SampleStatus, RawValues) {
    for (auto s : {GR::SampleStatus::sky, GR::SampleStatus::object, GR::SampleStatus::forcedSky, GR::SampleStatus::forcedObject})
        EXPECT_EQ(GR::sampleStatusFromString(GR::toString(s)), s);
    // The round trip above would survive a renamed string, so one spelling is pinned here.
    EXPECT_EQ(GR::toString(GR::SampleStatus::forcedObject), "forcedObject");
    // Matching is case-sensitive, and an unknown string gives nullopt, not an exception or a
    // default status.
    EXPECT_EQ(GR::sampleStatusFromString("Sky"), std::nullopt);
}
