/*
 * Checks the quality record of a frame, from measurement through JSON to the flags.
 * FrameQuality::measure condenses the detected stars and the image into medians, an unevenness and
 * a typical trail; light and field move are left for others to fill in. Small hand-made inputs pin
 * the median, angle and centre rules, and the JSON tests pin which fields are required. The last
 * test runs the whole path: drawn frames go through StarDetector, measure and QualityGate, which
 * judges each record against the medians of the night.
 */
#include "core/stars/FrameQuality.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>
#include <unordered_set>

#include "core/stars/QualityGate.hpp"
#include "core/stars/StarDetector.hpp"
#include "tests/core/stars/StarFieldFixture.hpp"

namespace velnor {
namespace {

using test::addGaussianStar;
using test::addTrailedStar;
using test::skyFrame;

// Giving the shape values is what makes a star count as measured; the stars built from three
// values elsewhere in these tests have none and are passed over by the medians.
Star measuredStar(double fwhm, double eccentricity = 0.1, double length = 1, double angle = 0) {
    return Star(50, 50, 1, fwhm, eccentricity, length, angle);
}

// A frame whose green samples are `value` everywhere.
ImageBuffer greenFrame(std::int64_t w, std::int64_t h, float value) {
    ImageBuffer image(w, h);
    // Pixels are three interleaved samples, so the green one of pixel i is at i * 3 + 1.
    for (std::int64_t i = 0; i < w * h; ++i) image.pixels[static_cast<size_t>(i * 3 + 1)] = value;
    return image;
}

// The sizes 4, 1, 3, 2 sort to 1, 2, 3, 4, and the upper of the two middle values is 3. Had the
// unmeasured star entered as size 0, the median would be 2.
TEST(FrameQuality, MeasureTakesUpperMediansOfMeasuredStarsOnly) {
    const std::vector<Star> stars{measuredStar(4, 0.4), Star(3, 3, 9), measuredStar(1, 0.1), measuredStar(3, 0.3),
                                  measuredStar(2, 0.2)};
    const ImageBuffer frame = greenFrame(30, 30, 0.1f);
    const FrameQuality q = FrameQuality::measure(stars, 0.07, 12, frame);
    EXPECT_EQ(q.starCount, 12);  // the detected count, not the list length
    EXPECT_EQ(q.fwhm, 3);
    EXPECT_EQ(q.eccentricity, 0.3);
    // The background is the value handed in, not one taken from the image, whose level is 0.1.
    EXPECT_EQ(q.background, 0.07);
    EXPECT_EQ(q.unevenness, std::optional<double>(0.0));
    ASSERT_TRUE(q.trail.has_value());
    EXPECT_FALSE(q.light.has_value());
    EXPECT_FALSE(q.fieldMove.has_value());
}

// Sizes of 0 stand for "nothing measured"; the detected count is kept all the same.
TEST(FrameQuality, NoMeasuredStarGivesZeroSizeAndNoTrail) {
    const std::vector<Star> stars{Star(1, 1, 5), Star(2, 2, 4)};
    const FrameQuality q = FrameQuality::measure(stars, 0.05, 40, greenFrame(10, 10, 0.2f));
    EXPECT_EQ(q.starCount, 40);
    EXPECT_EQ(q.fwhm, 0);
    EXPECT_EQ(q.eccentricity, 0);
    EXPECT_FALSE(q.trail.has_value());
}

// The frame is split into 3 x 3 cells, and unevenness is (highest - lowest) / median of the cell
// levels. A frame 2 px wide has no room for three columns, and a median of zero or less cannot
// serve as a divisor; these cases give 0.
TEST(FrameQuality, UnevennessOfCellMedians) {
    EXPECT_EQ(FrameQuality::unevennessOf(greenFrame(2, 100, 1.0f)), 0);
    EXPECT_EQ(FrameQuality::unevennessOf(greenFrame(60, 60, 0.0f)), 0);
    EXPECT_EQ(FrameQuality::unevennessOf(greenFrame(60, 60, -0.1f)), 0);

    // 3 x 3: one pixel per cell.
    ImageBuffer tiny = greenFrame(3, 3, 0);
    const float values[9] = {0.5f, 0.2f, 0.3f, 0.4f, 0.1f, 0.6f, 0.9f, 0.7f, 0.8f};
    for (int i = 0; i < 9; ++i) tiny.pixels[static_cast<size_t>(i * 3 + 1)] = values[i];
    // The median of the nine values is 0.5, so the result is about 0.8 / 0.5 = 1.6. The
    // expectation widens the floats first, because 0.9f is not the double 0.9.
    EXPECT_DOUBLE_EQ(FrameQuality::unevennessOf(tiny), (double(0.9f) - double(0.1f)) / double(0.5f));

    // 601 x 602: cells of 200 x 200 pixels sampled every 3rd row and column
    // (sqrt(40000 / 4000) = 3.16). Cell levels 1 ... 9; samples off the grid,
    // and the leftover column and rows, are made huge and must not matter.
    ImageBuffer big = greenFrame(601, 602, 0);
    for (std::int64_t y = 0; y < 602; ++y)
        for (std::int64_t x = 0; x < 601; ++x) {
            float v = 1000.0f;
            // The sampling grid starts anew at the corner of each cell, hence the remainder by 200
            // before that by 3. Only about one pixel in nine is on it, so a median over all pixels
            // would be 1000 in every cell and the unevenness 0.
            if (x < 600 && y < 600 && (x % 200) % 3 == 0 && (y % 200) % 3 == 0)
                v = static_cast<float>(1 + (y / 200) * 3 + x / 200);
            big.pixels[static_cast<size_t>((x + y * 601) * 3 + 1)] = v;
        }
    EXPECT_DOUBLE_EQ(FrameQuality::unevennessOf(big), (9.0 - 1.0) / 5.0);
}

// Trail angles are axes, not directions: 89 and -89 degrees lie 2 degrees apart and average to 90,
// where a plain mean would give 0.
TEST(FrameQuality, TypicalTrailIsMedianLengthAndAxialMeanAngle) {
    EXPECT_FALSE(FrameQuality::Trail::typical({}).has_value());
    const std::vector<Star> across{measuredStar(2, 0.5, 3, 89), measuredStar(2, 0.5, 5, -89)};
    const auto t = FrameQuality::Trail::typical(across);
    ASSERT_TRUE(t.has_value());
    // The upper median again: of the lengths 3 and 5 it is 5.
    EXPECT_EQ(t->length, 5);
    // 90 and -90 are the same axis, so either sign will do.
    EXPECT_NEAR(std::abs(t->angle), 90, 1e-9);
    const std::vector<Star> even{measuredStar(2, 0.5, 1, 20), measuredStar(2, 0.5, 2, 40),
                                 measuredStar(2, 0.5, 3, 30)};
    // The stars weigh the same whatever their length; weighting by length would pull the mean from
    // 30 towards the 40 of the longer trail.
    EXPECT_NEAR(FrameQuality::Trail::typical(even)->angle, 30, 1e-9);
}

// The field move is the shift of the frame's centre, not the translation stored in the transform.
// A turn about the origin therefore yields a shift even with zero translation.
TEST(FrameQuality, FieldMoveFromTransform) {
    const FrameQuality::FieldMove still(SimilarityTransform::identity, 400, 300);
    EXPECT_EQ(still, FrameQuality::FieldMove(0, 0, 0));

    const double theta = 0.5 * std::numbers::pi / 180;
    SimilarityTransform turn{std::cos(theta), std::sin(theta), 0, 0};
    const FrameQuality::FieldMove moved(turn, 401, 300);
    // The centre is half the width and height without rounding, so a width of 401 gives 200.5.
    // Half a degree moves this point by about (-1.32, 1.74) px.
    const double cx = 200.5, cy = 150;
    EXPECT_NEAR(moved.dx, cx * std::cos(theta) - cy * std::sin(theta) - cx, 1e-12);
    EXPECT_NEAR(moved.dy, cx * std::sin(theta) + cy * std::cos(theta) - cy, 1e-12);
    EXPECT_NEAR(moved.turnArcmin, 30, 1e-9);

    QuadraticDistortion bend;
    bend.x[0] = 2;
    bend.y[3] = 1;  // X^2 term: (200 / 1000)^2 at the centre
    // The distortion adds to the translation: 3 + 2 = 5 in x, and -4 + 0.04 in y.
    const FrameQuality::FieldMove bent(SimilarityTransform{1, 0, 3, -4, bend}, 400, 300);
    EXPECT_NEAR(bent.dx, 5, 1e-12);
    EXPECT_NEAR(bent.dy, -4 + 0.04, 1e-12);
}

TEST(QualityFlag, MainFlagRawValuesAndJson) {
    using F = QualityFlag;
    // The winner stands last in the first list and first in the second, so rank decides and not
    // position: trailed before background before soft.
    const std::vector<F> a{F::soft, F::background, F::trailed}, b{F::background, F::soft}, none;
    EXPECT_EQ(QualityFlags::main(a), F::trailed);
    EXPECT_EQ(QualityFlags::main(b), F::background);
    EXPECT_FALSE(QualityFlags::main(none).has_value());
    const char* raw[] = {"soft", "trailed", "fewStars", "background", "dim", "unevenSky"};
    for (size_t i = 0; i < QualityFlags::all.size(); ++i) {
        // Names and flags are matched by index, so the order of QualityFlags::all is pinned
        // together with the spelling that is written to JSON.
        EXPECT_EQ(QualityFlags::rawValue(QualityFlags::all[i]), raw[i]);
        EXPECT_EQ(nlohmann::json(QualityFlags::all[i]), raw[i]);
        EXPECT_EQ(nlohmann::json(raw[i]).get<F>(), QualityFlags::all[i]);
    }
    // An unknown name throws when read from JSON, whereas fromRawValue returns nothing. Case
    // matters in the lookup.
    EXPECT_THROW(nlohmann::json("blurry").get<F>(), nlohmann::json::exception);
    EXPECT_FALSE(QualityFlags::fromRawValue("Soft").has_value());
}

TEST(FrameQuality, JsonWritesOnlyPresentFieldsAndReadsBack) {
    const FrameQuality bare{120, 2.5, 0.25, 0.0625};
    const nlohmann::json j = bare;
    // Absent optional values are left out, not written as null.
    EXPECT_EQ(j.size(), 4u);
    for (const char* key : {"starCount", "fwhm", "eccentricity", "background"}) EXPECT_TRUE(j.contains(key)) << key;
    EXPECT_TRUE(j["starCount"].is_number_integer());
    EXPECT_EQ(j.get<FrameQuality>(), bare);

    FrameQuality full = bare;
    full.light = 0.8;
    full.unevenness = 0.01;
    full.trail = FrameQuality::Trail{6.1, -29.5};
    full.fieldMove = FrameQuality::FieldMove(1.5, -2.25, 0.3);
    const nlohmann::json k = full;
    EXPECT_EQ(k["trail"], (nlohmann::json{{"length", 6.1}, {"angle", -29.5}}));
    EXPECT_EQ(k["fieldMove"], (nlohmann::json{{"dx", 1.5}, {"dy", -2.25}, {"turnArcmin", 0.3}}));
    // Goes through text, so the numbers must survive printing and parsing bit for bit to compare
    // equal.
    const FrameQuality back = nlohmann::json::parse(k.dump()).get<FrameQuality>();
    EXPECT_EQ(back, full);
    EXPECT_EQ(std::hash<FrameQuality>{}(back), std::hash<FrameQuality>{}(full));
    EXPECT_NE(back, bare);

    // Null is still accepted on reading and means the same as a missing key.
    nlohmann::json nulls = j;
    nulls["light"] = nullptr;
    nulls["trail"] = nullptr;
    EXPECT_EQ(nulls.get<FrameQuality>(), bare);

    for (const char* key : {"starCount", "fwhm", "eccentricity", "background"}) {
        nlohmann::json missing = k;
        missing.erase(key);
        EXPECT_THROW(missing.get<FrameQuality>(), nlohmann::json::exception) << key;
    }
    // A star count must be a whole number within 64 bits; nothing is converted.
    for (const nlohmann::json& count : {nlohmann::json(1.1e55), nlohmann::json(12.5), nlohmann::json(true),
                                        nlohmann::json("120"), nlohmann::json(18446744073709551615ull)}) {
        // The last of these counts is 2^64 - 1, which does not fit a signed 64-bit integer and
        // must not wrap round to -1.
        nlohmann::json bad = k;
        bad["starCount"] = count;
        EXPECT_THROW(bad.get<FrameQuality>(), nlohmann::json::exception) << count;
    }
    nlohmann::json whole = k;
    // A floating-point number is accepted when it has no fraction, since other writers may print
    // 120 as 120.0.
    whole["starCount"] = 120.0;
    EXPECT_EQ(whole.get<FrameQuality>().starCount, 120);
    // An optional part may be missing as a whole but not in pieces: a trail without its angle is
    // an error, not an absent trail.
    nlohmann::json halfTrail = k;
    halfTrail["trail"].erase("angle");
    EXPECT_THROW(halfTrail.get<FrameQuality>(), nlohmann::json::exception);
    nlohmann::json halfMove = k;
    halfMove["fieldMove"].erase("turnArcmin");
    EXPECT_THROW(halfMove.get<FrameQuality>(), nlohmann::json::exception);
}

TEST(FrameQuality, HashingKeepsEqualRecordsTogether) {
    std::unordered_set<FrameQuality> set;
    FrameQuality a{10, 2, 0.2, 0.05};
    FrameQuality b = a;
    // A light of 1.0 differs from no light at all, so the two records stay separate while the
    // repeated one is stored once.
    b.light = 1.0;
    set.insert(a);
    set.insert(a);
    set.insert(b);
    EXPECT_EQ(set.size(), 2u);
}

// A night of ten frames from one field; frame 6 has every star trailed by
// 6 px at 30 degrees. The measured trail says so and only that frame is flagged.
TEST(FrameQuality, TrailedFrameAmongTenIsFoundAndFlagged) {
    // Fixed seeds here and in the sky noise repeat the same night on each run with a given
    // standard library.
    std::mt19937 rng(3);
    std::uniform_real_distribution<double> jitter(-8, 8), up(0.15, 0.8);
    // Neighbours are at least 40 - 16 = 24 px apart after the jitter, so a 6 px trail cannot run
    // into the next star.
    std::vector<std::array<double, 3>> field;  // a jittered 9 x 6 grid, stars apart
    for (int gy = 0; gy < 6; ++gy)
        for (int gx = 0; gx < 9; ++gx) field.push_back({40 + gx * 40 + jitter(rng), 30 + gy * 45 + jitter(rng), up(rng)});
    const StarDetector detector(5, 300, 2, 400, true);
    std::vector<FrameQuality> records;
    for (int f = 0; f < 10; ++f) {
        // The noise seed changes from frame to frame, so the records differ slightly as they would
        // in a real series.
        ImageBuffer frame = skyFrame(400, 300, 0.05, 0.002, 100 + unsigned(f));
        for (const auto& s : field) {
            if (f == 6)
                addTrailedStar(frame, s[0] + f, s[1] - f, s[2], 1.3, 6, 30);
            else
                addGaussianStar(frame, s[0] + f, s[1] - f, s[2], 1.3, 1.3);
        }
        const auto found = detector.analyze(frame, CancellationToken::none);
        // One record per frame in order, so records[6] below is the trailed frame.
        records.push_back(FrameQuality::measure(found.stars, found.background, found.detected, frame));
    }
    ASSERT_TRUE(records[6].trail.has_value());
    EXPECT_NEAR(records[6].trail->length, 6, 0.4);
    EXPECT_NEAR(records[6].trail->angle, 30, 1);
    // One trailed frame among ten cannot carry the medians away, so they describe the nine good
    // frames.
    const auto medians = QualityGate::medians(records);
    ASSERT_TRUE(medians.has_value());
    for (int f = 0; f < 10; ++f) {
        const auto flags = QualityGate::flags(records[size_t(f)], *medians, QualityGate::Thresholds{});
        const bool trailed = std::find(flags.begin(), flags.end(), QualityFlag::trailed) != flags.end();
        EXPECT_EQ(trailed, f == 6) << "frame " << f;
        if (f != 6) {
            // Stricter than the check above: the good frames may carry no flag of any kind.
            EXPECT_TRUE(flags.empty()) << "frame " << f;
            // Round stars get a trail too, only a short one, so its presence alone does not mean
            // trailing.
            EXPECT_LT(records[size_t(f)].trail->length, 2) << "frame " << f;
        }
    }
}

}  // namespace
}  // namespace velnor
