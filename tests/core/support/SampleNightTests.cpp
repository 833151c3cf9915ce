/*
 * Checks a synthetic observing night against the truth it reports about itself. Most tests build a
 * night from the same small parameters, render frames or light images, and measure them where the
 * truth says stars, hot pixels or defects lie. Defects are judged by comparing two nights with
 * equal seeds, so that a difference in pixels comes from the defect and not from the noise. The
 * remaining tests write a night to disk and read it back, check how spoiled lights are named, and
 * confirm that impossible requests throw.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>
#include <optional>

#include <nlohmann/json.hpp>

#include "core/image/FITSReader.hpp"
#include "core/image/ObservingSite.hpp"
#include "tests/support/SampleNight.hpp"
#include "tests/support/TempDir.hpp"

using namespace velnor;
using velnor::test::SampleNight;
using Kind = SampleNight::FrameKind;

namespace {

// The tests below depend on these counts: lights 2 and 3 are given defects, index 1 must exist for
// each frame kind, and dark 2 must be the first one out of range.
SampleNight::Parameters smallNight(std::uint64_t seed = 7) {
    SampleNight::Parameters p;
    p.width = 320;
    p.height = 240;
    p.lights = 4;
    p.darks = 2;
    p.flats = 2;
    p.biases = 2;
    p.seed = seed;
    p.starCount = 80;
    return p;
}

// Takes its argument by value because nth_element reorders it. An even count yields the upper of
// the two middle values, so {1, 2, 3, 4} gives 3. The input must not be empty.
double median(std::vector<double> values) {
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2), values.end());
    return values[values.size() / 2];
}

/// Background-subtracted centroid of a star near (x, y) in a plane of `width`
/// columns, and the peak above the background.
struct Measured {
    double x = 0, y = 0, peak = 0;
};

// Estimates the background as the median of a ring 9 to 13 pixels out, then weights each pixel of
// an 11 by 11 window by its height above that. The position must lie at least 13 pixels inside the
// plane after rounding, since indices are not checked, and something in the window must exceed the
// background, as the sum is the divisor.
Measured measureStar(const std::vector<double>& plane, std::int64_t width, double x, double y) {
    const auto cx = static_cast<std::int64_t>(std::lround(x)), cy = static_cast<std::int64_t>(std::lround(y));
    std::vector<double> ring;
    for (std::int64_t j = -13; j <= 13; ++j)
        for (std::int64_t i = -13; i <= 13; ++i) {
            const double r = std::hypot(i, j);
            if (r >= 9 && r <= 13) ring.push_back(plane[static_cast<std::size_t>((cy + j) * width + cx + i)]);
        }
    const double background = median(ring);
    Measured m;
    double sum = 0;
    for (std::int64_t j = -5; j <= 5; ++j)
        for (std::int64_t i = -5; i <= 5; ++i) {
            const double v = plane[static_cast<std::size_t>((cy + j) * width + cx + i)] - background;
            m.peak = std::max(m.peak, v);
            // Pixels below the background would act as negative weights and push the centroid away
            // from the star.
            if (v <= 0) continue;
            sum += v;
            m.x += v * static_cast<double>(cx + i);
            m.y += v * static_cast<double>(cy + j);
        }
    m.x /= sum;
    m.y /= sum;
    return m;
}

// Pixels are stored as interleaved triples, so pixel i starts at 3 * i. Adding the three channels
// gives measureStar one value per pixel.
std::vector<double> luminancePlane(const ImageBuffer& image) {
    std::vector<double> out(static_cast<std::size_t>(image.pixelCount()));
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = image.pixels[i * 3] + image.pixels[i * 3 + 1] + image.pixels[i * 3 + 2];
    return out;
}

/// Bright, unsaturated stars with no noticeable neighbour, well inside light `light`.
std::vector<SampleNight::Star> isolatedStars(const SampleNight& night, int light, double nearX = -1, double nearY = -1) {
    const auto& truth = night.truth();
    // Maps star coordinates from the truth list to pixel positions in this light.
    const auto& t = truth.lights[static_cast<std::size_t>(light)].transform;
    std::vector<SampleNight::Star> out;
    for (const auto& s : truth.stars) {
        if (s.flux < 10000 || s.flux > 400000) continue;
        const auto p = t.apply(s.x, s.y);
        // The margin covers the 13 pixels that measureStar reaches, with room to spare. With a
        // width of 320, x may run from 25 to 294.
        if (p[0] < 25 || p[1] < 25 || p[0] > truth.width - 26 || p[1] > truth.height - 26) continue;
        // A neighbour counts from 1% of the star's own flux: for a star of 10000, one above 100
        // within 16 pixels is enough to reject it. Comparing addresses keeps a star from crowding
        // itself, which works because both references point into truth.stars.
        const bool crowded = std::any_of(truth.stars.begin(), truth.stars.end(), [&](const SampleNight::Star& o) {
            return &o != &s && o.flux > 0.01 * s.flux && std::hypot(o.x - s.x, o.y - s.y) < 16;
        });
        if (!crowded) out.push_back(s);
    }
    // A negative nearX, the default, keeps the order of the truth list. Otherwise the star closest
    // to the given point comes first, with distances taken in this light's pixels rather than in
    // truth coordinates.
    if (nearX >= 0) {
        std::sort(out.begin(), out.end(), [&](const auto& l, const auto& r) {
            const auto pl = t.apply(l.x, l.y), pr = t.apply(r.x, r.y);
            return std::hypot(pl[0] - nearX, pl[1] - nearY) < std::hypot(pr[0] - nearX, pr[1] - nearY);
        });
    }
    return out;
}

TEST(SampleNight, SameSeedGivesSameNightAndOtherSeedsDiffer) {
    const SampleNight a(smallNight(7)), b(smallNight(7)), c(smallNight(8));
    for (Kind kind : {Kind::light, Kind::dark, Kind::flat, Kind::bias}) {
        const auto fa = a.frame(kind, 1), fb = b.frame(kind, 1), fc = c.frame(kind, 1);
        EXPECT_EQ(fa.adu, fb.adu);
        EXPECT_EQ(fa.header.cards(), fb.header.cards());
        EXPECT_EQ(fa.fileName, fb.fileName);
        // Even dark and bias frames, which show no stars, have to change with the seed.
        EXPECT_NE(fa.adu, fc.adu);
    }
    EXPECT_EQ(a.lightImage(2).pixels, b.lightImage(2).pixels);
    EXPECT_EQ(a.truth().toJSON(), b.truth().toJSON());
    EXPECT_NE(a.truth().toJSON()["stars"], c.truth().toJSON()["stars"]);
}

TEST(SampleNight, TruthTransformMapsStarsOntoEveryLight) {
    const SampleNight night(smallNight());
    const auto& truth = night.truth();
    ASSERT_EQ(truth.lights.size(), 4u);
    // Light 0 is the reference that the star coordinates refer to, so its transform must not scale
    // or shift in x.
    const auto& first = truth.lights[0].transform;
    EXPECT_EQ(first.a, 1.0);
    EXPECT_EQ(first.tx, 0.0);
    for (int light = 0; light < 4; ++light) {
        SCOPED_TRACE("light " + std::to_string(light));
        const auto& t = truth.lights[static_cast<std::size_t>(light)].transform;
        if (light > 0) {
            EXPECT_GT(std::hypot(t.tx, t.ty), 0.5) << "lights should move against the reference";
        }
        const auto stars = isolatedStars(night, light);
        // Without this check, a light with no usable star would pass the loop below unmeasured.
        ASSERT_GE(stars.size(), 2u);
        const auto rgb = luminancePlane(night.lightImage(light));
        const auto frame = night.frame(Kind::light, light);
        // The raw mosaic holds one colour per pixel, so its centroid may be off by 0.3 pixels,
        // against 0.2 in the full-colour image.
        const std::vector<double> mosaic(frame.adu.begin(), frame.adu.end());
        for (std::size_t k = 0; k < std::min<std::size_t>(stars.size(), 4); ++k) {
            const auto p = t.apply(stars[k].x, stars[k].y);
            const auto inImage = measureStar(rgb, truth.width, p[0], p[1]);
            EXPECT_NEAR(inImage.x, p[0], 0.2);
            EXPECT_NEAR(inImage.y, p[1], 0.2);
            const auto inMosaic = measureStar(mosaic, truth.width, p[0], p[1]);
            EXPECT_NEAR(inMosaic.x, p[0], 0.3);
            EXPECT_NEAR(inMosaic.y, p[1], 0.3);
        }
    }
}

TEST(SampleNight, HotPixelsStandOutInDarksAndLights) {
    auto p = smallNight();
    p.hotPixelCount = 25;
    const SampleNight night(p);
    const auto& hot = night.truth().hotPixels;
    ASSERT_EQ(hot.size(), 25u);
    const auto dark = night.frame(Kind::dark, 0);
    const auto light = night.frame(Kind::light, 0);
    const auto bias = night.frame(Kind::bias, 0);
    const std::vector<double> darkValues(dark.adu.begin(), dark.adu.end());
    // The level is the bias plus the dark electrons gathered during the exposure, converted to
    // ADU. The median is hardly moved by 25 hot pixels among 76800.
    EXPECT_NEAR(median(darkValues), p.biasADU + p.darkCurrent * p.exposureSeconds / p.electronsPerADU, 2.0);
    int checked = 0;
    for (const auto& h : hot) {
        // The cap keeps the expectation within what a 16-bit sample can hold on top of the bias.
        const double expected = std::min(60000.0, h.electronsPerSecond * p.exposureSeconds / p.electronsPerADU);
        // Weak hot pixels are skipped. From 300 ADU up, the 0.8 factor asks for a rise of at least
        // 240, far above the 40 allowed in the bias frame.
        if (expected < 300) continue;
        ++checked;
        const auto i = static_cast<std::size_t>(h.y * p.width + h.x);
        EXPECT_GT(dark.adu[i], p.biasADU + 0.8 * expected) << "hot pixel " << h.x << "," << h.y;
        EXPECT_GT(light.adu[i], p.biasADU + 0.8 * expected);
        EXPECT_LT(bias.adu[i], p.biasADU + 40);  // a bias frame is too short to show it
    }
    // Guards against a run in which nearly all hot pixels were too weak to be tested.
    EXPECT_GE(checked, 10);
}

TEST(SampleNight, SatelliteTrailChangesOnlyPixelsAlongItsLine) {
    auto clean = smallNight();
    // Copying the parameters keeps the seed, so both nights share their noise and differ by the
    // trail alone.
    auto spoiled = clean;
    spoiled.defects = {{2, SampleNight::Defect::satelliteTrail}};
    const SampleNight a(clean), b(spoiled);
    const auto& d = b.truth().lights[2].defects.at(0);
    const auto fa = a.frame(Kind::light, 2), fb = b.frame(Kind::light, 2);
    const double length = std::hypot(d.x1 - d.x0, d.y1 - d.y0);
    ASSERT_GT(length, 100);
    int changed = 0;
    for (std::int64_t y = 0; y < clean.height; ++y)
        for (std::int64_t x = 0; x < clean.width; ++x) {
            const auto i = static_cast<std::size_t>(y * clean.width + x);
            if (fa.adu[i] == fb.adu[i]) continue;
            ++changed;
            // Distance from the pixel to the infinite line through both end points: the cross
            // product divided by the length. For a trail from (0, 0) to (100, 0), pixel (50, 3)
            // gives |100 * -3 - (-50 * 0)| / 100 = 3.
            const double distance = std::fabs((d.x1 - d.x0) * (d.y0 - y) - (d.x0 - x) * (d.y1 - d.y0)) / length;
            EXPECT_LE(distance, 5 * d.sigma + 0.01) << x << "," << y;
        }
    // A trail that is more than one pixel wide must alter more pixels than it is long.
    EXPECT_GT(changed, length);
    EXPECT_EQ(a.frame(Kind::light, 1).adu, b.frame(Kind::light, 1).adu);
}

// Runs the same peak comparison for each defect listed in the instantiation below.
class StarSpoilingDefect : public ::testing::TestWithParam<SampleNight::Defect> {};

TEST_P(StarSpoilingDefect, LowersStarPeaks) {
    auto clean = smallNight();
    auto spoiled = clean;
    spoiled.defects = {{3, GetParam()}};
    const SampleNight a(clean), b(spoiled);
    const auto& d = b.truth().lights[3].defects.at(0);
    // A cloud has a centre, so the star nearest to it is measured. The other two defects are
    // tested on the first isolated star.
    const bool nearCloud = GetParam() == SampleNight::Defect::cloud;
    const auto stars = isolatedStars(b, 3, nearCloud ? d.centerX : -1, nearCloud ? d.centerY : -1);
    ASSERT_FALSE(stars.empty());
    const auto& t = b.truth().lights[3].transform;
    const auto p = t.apply(stars[0].x, stars[0].y);
    const auto before = measureStar(luminancePlane(a.lightImage(3)), clean.width, p[0], p[1]);
    // Both nights are measured at the position taken from the spoiled one, which requires that a
    // defect leaves the light's transform unchanged.
    const auto after = measureStar(luminancePlane(b.lightImage(3)), clean.width, p[0], p[1]);
    EXPECT_LT(after.peak, 0.75 * before.peak);
    if (GetParam() == SampleNight::Defect::defocus) {
        EXPECT_GT(b.truth().lights[3].fwhm, 2.5 * a.truth().lights[3].fwhm);
    }
}

INSTANTIATE_TEST_SUITE_P(Defects, StarSpoilingDefect,
                         ::testing::Values(SampleNight::Defect::trailedStars, SampleNight::Defect::defocus,
                                           SampleNight::Defect::cloud));

TEST(SampleNight, WrittenFilesCarryCameraHeadersAndTheSamples) {
    test::TempDir dir("velnor-sample-night");
    auto p = smallNight();
    p.lights = 2;
    p.darks = 1;
    p.flats = 1;
    p.biases = 1;
    p.defects = {{1, SampleNight::Defect::cloud}};
    const SampleNight night(p);
    const auto written = night.write(dir.path());
    ASSERT_EQ(written.lights.size(), 2u);
    ASSERT_EQ(written.darks.size(), 1u);
    ASSERT_EQ(written.flats.size(), 1u);
    ASSERT_EQ(written.biases.size(), 1u);

    // One row per frame kind with the folder, IMAGETYP text and exposure expected of it. The light
    // is the second one, which carries the cloud.
    const struct {
        Kind kind;
        std::filesystem::path path;
        const char* folder;
        const char* type;
        double exposure;
    } cases[] = {
        {Kind::light, written.lights[1], "lights", "LIGHT", p.exposureSeconds},
        {Kind::dark, written.darks[0], "darks", "DARK", p.exposureSeconds},
        {Kind::flat, written.flats[0], "flats", "FLAT", p.flatExposureSeconds},
        {Kind::bias, written.biases[0], "bias", "BIAS", p.biasExposureSeconds},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.string());
        EXPECT_EQ(c.path.parent_path().filename(), c.folder);
        EXPECT_EQ(std::filesystem::file_size(c.path) % 2880, 0u);
        const auto mosaic = FITSReader::decode(c.path);
        // The frame is rendered again from the night, so the index must match the file chosen
        // above: 1 for the light, 0 for the rest.
        const auto frame = night.frame(c.kind, c.kind == Kind::light ? 1 : 0);
        EXPECT_EQ(mosaic.width, p.width);
        EXPECT_EQ(mosaic.height, p.height);
        EXPECT_EQ(mosaic.pixels, frame.samples());
        const auto& cards = mosaic.cards;
        // Cards come back as text, so these comparisons also fix how the numbers are written.
        EXPECT_EQ(cards.at("BZERO"), "32768");
        EXPECT_EQ(cards.at("BAYERPAT"), "RGGB");
        EXPECT_EQ(cards.at("IMAGETYP"), c.type);
        EXPECT_EQ(std::stod(cards.at("EXPTIME")), c.exposure);
        EXPECT_EQ(cards.at("GAIN"), "100");
        EXPECT_NEAR(std::stod(cards.at("CCD-TEMP")), p.temperatureC, 0.2);
        EXPECT_EQ(cards.at("INSTRUME"), "Velnor Synthetic OSC");
        EXPECT_EQ(cards.at("FILTER"), "IRCUT");
        EXPECT_EQ(cards.at("XPIXSZ"), "3.76");
        EXPECT_EQ(cards.at("FOCALLEN"), "400.0");
        // Date and time with milliseconds, as in 2000-01-02T03:04:05.678, take 23 characters.
        EXPECT_EQ(cards.at("DATE-OBS").size(), 23u);
        // The file name carries the local wall-clock time, an hour ahead of DATE-OBS.
        const std::string& date = cards.at("DATE-OBS");
        // Joins year, month and day without their dashes: 2000-01-02 becomes "20000102-". Both
        // clocks must therefore fall on the same day.
        EXPECT_NE(c.path.filename().string().find(date.substr(0, 4) + date.substr(5, 2) + date.substr(8, 2) + "-"),
                  std::string::npos);
        const auto site = ObservingSite::fromFITSCards(cards);
        ASSERT_TRUE(site.has_value());
        EXPECT_NEAR(site->latitude, 46.2044, 1e-9);
        EXPECT_NEAR(site->longitude, 7.3581, 1e-9);
    }

    const auto truth = nlohmann::json::parse(test::readFile(written.truth));
    ASSERT_EQ(truth.at("lights").size(), 2u);
    EXPECT_EQ(truth.at("lights")[1].at("defects")[0].at("kind"), "cloud");
    EXPECT_EQ(truth.at("hotPixels").size(), night.truth().hotPixels.size());
    EXPECT_DOUBLE_EQ(truth.at("lights")[1].at("transform").at("tx").get<double>(),
                     night.truth().lights[1].transform.tx);
    // The truth lists file paths relative to the night's folder, so they are joined to it here.
    for (const auto& light : truth.at("lights"))
        EXPECT_TRUE(std::filesystem::exists(dir.path() / light.at("file").get<std::string>()));
    EXPECT_TRUE(std::filesystem::exists(dir.path() / truth.at("bias")[0].get<std::string>()));
}

TEST(SampleNight, NamesEachSpoiledLightAsItsFileIsNumbered) {
    const SampleNight night(smallNight());
    const std::vector<SampleNight::PlannedDefect> defects{{0, SampleNight::Defect::trailedStars},
                                                          {3, SampleNight::Defect::cloud}};
    // Defects are planned with indices from 0 but described with numbers from 1, in step with the
    // file names: index 3 is light 4 and ends in _0004.
    EXPECT_EQ(SampleNight::describe(defects), "trailedStars on light 1, cloud on light 4");
    EXPECT_TRUE(night.truth().lights[3].file.ends_with("_0004.fits")) << night.truth().lights[3].file;
    EXPECT_EQ(SampleNight::describe({}), "");
}

TEST(SampleNight, RejectsImpossibleParameters) {
    auto p = smallNight();
    p.width = 8;
    EXPECT_THROW(SampleNight{p}, PreconditionError);
    // Starts afresh, so that the bad defect index is the sole reason left to throw.
    p = smallNight();
    p.defects = {{4, SampleNight::Defect::cloud}};  // only lights 0 to 3 exist
    EXPECT_THROW(SampleNight{p}, PreconditionError);
    const SampleNight night(smallNight());
    // The night itself is valid here; frame() has to reject the index, as two darks are numbered 0
    // and 1.
    EXPECT_THROW((void)night.frame(Kind::dark, 2), PreconditionError);
}

}  // namespace
