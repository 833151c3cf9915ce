/*
 * Exercises the repair of dark patches left in a starless layer where large stars were removed.
 * Scenes are built as a pair of layers, with a dip in the starless sky and star light at the same
 * place, and DarkFillLift raises the dip to the level of the surrounding sky. What the starless
 * layer gains has to come out of the star layer, so that the sum of both is kept. The log line is
 * compared too, as it reports the sites found, those skipped and the peak factor. Small, cut-off
 * or light-poor sites must leave the pixels alone.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>

#include "core/stretch/DarkFillLift.hpp"

using namespace velnor;

namespace {

constexpr float skyLevel = 0.1f;

// A grey sky with a little noise on the starless layer and an empty star layer.
struct Scene {
    ImageBuffer starless;
    ImageBuffer stars;

    // The fixed default seed makes each run build the same noise. The star layer is left at its
    // initial zeros.
    Scene(std::int64_t size, std::uint32_t seed = 3) : starless(size, size), stars(size, size) {
        std::mt19937 random(seed);
        std::normal_distribution<float> noise(0.0f, 0.0005f);
        for (float& v : starless.pixels) v = skyLevel + noise(random);
    }

    // A removal site: inside the disc the starless layer dips by `dip` and the
    // star layer holds `starLight`.
    void addSite(float cx, float cy, float radius, float dip, float starLight) {
        for (std::int64_t y = 0; y < starless.height; ++y)
            for (std::int64_t x = 0; x < starless.width; ++x) {
                // Pixels exactly on the radius belong to the site.
                if (std::hypot(x - cx, y - cy) > radius) continue;
                for (int c = 0; c < 3; ++c) {
                    // The dip is a factor, so a full repair needs 1 / (1 - dip): for 0.08 that is
                    // 1 / 0.92, the x1.087 seen in the log lines.
                    starless.pixels[starless.index(x, y) + c] *= 1 - dip;
                    // Overwrites what the star layer held, including any background noise put
                    // there before.
                    stars.pixels[stars.index(x, y) + c] = starLight;
                }
            }
    }
};

struct Logged {
    std::vector<std::string> lines;
    std::function<void(std::string_view)> sink() {
        // Captures this, so the Logged object has to outlive the call that uses the sink. The view
        // is copied into a string because its text need not last beyond the callback.
        return [this](std::string_view line) { lines.emplace_back(line); };
    }
};

// Averages over the ring from <= distance < to, so adjoining rings share no pixel. A ring without
// pixels gives 0 / 0, a NaN that fails the comparisons made with it.
double meanLuminance(const ImageBuffer& image, float cx, float cy, float from, float to) {
    double sum = 0;
    std::int64_t n = 0;
    for (std::int64_t y = 0; y < image.height; ++y)
        for (std::int64_t x = 0; x < image.width; ++x) {
            const double d = std::hypot(x - cx, y - cy);
            if (d < from || d >= to) continue;
            const float* p = image.pixels.data() + image.index(x, y);
            sum += 0.2126 * p[0] + 0.7152 * p[1] + 0.0722 * p[2];
            ++n;
        }
    return sum / static_cast<double>(n);
}

}  // namespace

TEST(DarkFillLift, LiftsALargeSiteToTheRingSky) {
    Scene scene(1200);
    scene.addSite(600, 600, 100, 0.08f, 0.5f);  // 31,417 px
    Logged log;
    const auto out = DarkFillLift().lift(scene.starless, scene.stars, log.sink());
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.lines[0], "Dark-fill lift: 1 star-removal site(s): site 1: radius 100 px, lift up to x1.087");

    // The reference ring lies far outside the disc of radius 100, so it reads undisturbed sky. It
    // is taken from the input, which keeps it independent of the lift.
    const double ring = meanLuminance(scene.starless, 600, 600, 500, 600);
    const double core = meanLuminance(out.starless, 600, 600, 0, 88);
    // Also covers the outer 12 pixels of the disc, where a lift that faded out too early would
    // pull the mean down.
    const double inside = meanLuminance(out.starless, 600, 600, 0, 100);
    EXPECT_NEAR(core / ring, 1.0, 0.01);
    EXPECT_NEAR(inside / ring, 1.0, 0.01);
    EXPECT_NEAR(meanLuminance(scene.starless, 600, 600, 0, 100) / ring, 0.92, 0.002);

    ASSERT_EQ(out.starless.width, 1200);
    ASSERT_EQ(out.stars.height, 1200);
    std::int64_t changed = 0;
    for (std::size_t i = 0; i < out.starless.pixels.size(); ++i) {
        EXPECT_GE(out.stars.pixels[i], 0.0f);
        EXPECT_GE(out.starless.pixels[i], scene.starless.pixels[i]);  // never darker
        // Light is moved between the layers and not created: a pixel lifted from 0.092 to 0.1
        // takes 0.008 from a star value of 0.5. Where no star light remains the sum is not
        // checked.
        if (out.stars.pixels[i] > 0) {
            const float before = scene.starless.pixels[i] + scene.stars.pixels[i];
            const float after = out.starless.pixels[i] + out.stars.pixels[i];
            ASSERT_NEAR(after, before, 1e-6f) << i;
        }
        if (out.starless.pixels[i] != scene.starless.pixels[i]) ++changed;
    }
    // Counts channel values, three per pixel. The disc has 31,417 pixels, so about four fifths of
    // it must really have been lifted.
    EXPECT_GT(changed, 3 * 25000);
}

TEST(DarkFillLift, NoLargeSitesLeavesTheLayersAlone) {
    Scene scene(300);
    // Both layers must come back exactly equal, not merely close.
    scene.addSite(150, 150, 20, 0.08f, 0.5f);  // about 1,250 px: below the default 20,000
    Logged log;
    const auto out = DarkFillLift().lift(scene.starless, scene.stars, log.sink());
    EXPECT_EQ(log.lines, std::vector<std::string>{"Dark-fill lift: no large star-removal sites — nothing to do"});
    EXPECT_EQ(out.starless, scene.starless);
    EXPECT_EQ(out.stars, scene.stars);
}

TEST(DarkFillLift, SiteAtTheEdgeIsSkippedAndCounted) {
    Scene scene(400);
    scene.addSite(1, 60, 6, 0.08f, 0.5f);      // cut by the left edge: its ring sees two quadrants
    scene.addSite(200, 200, 20, 0.08f, 0.5f);  // a whole site
    DarkFillLift lifter;
    // Low enough to admit the cut site as well: 74 of its pixels lie inside the image. At the
    // default it would be dropped for its size and the quadrant check never reached.
    lifter.minArea = 50;
    Logged log;
    const auto out = lifter.lift(scene.starless, scene.stars, log.sink());
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.lines[0],
              "Dark-fill lift: 2 star-removal site(s): site 1: sky seen in 2 quadrant(s) — skipped; "
              "site 2: radius 20 px, lift up to x1.087");
    // The window encloses the whole cut site, which reaches x = 7 and y from 54 to 66.
    for (std::int64_t y = 50; y < 70; ++y)
        for (std::int64_t x = 0; x < 10; ++x)
            ASSERT_EQ(out.starless.pixels[out.starless.index(x, y)], scene.starless.pixels[scene.starless.index(x, y)]);
}

TEST(DarkFillLift, LiftIsBoundedByMaxLift) {
    // The dip asks for 1.087, so a limit of 2 has no effect and 1.05 cuts it short. Limits of 1
    // and below both end at 1.000, since a lift may never darken.
    const std::vector<std::pair<float, std::string>> cases = {{2.0f, "x1.087"}, {1.05f, "x1.050"}, {1.0f, "x1.000"},
                                                              {0.5f, "x1.000"}};
    Scene scene(400);
    scene.addSite(200, 200, 20, 0.08f, 0.5f);
    for (const auto& [maxLift, peak] : cases) {
        DarkFillLift lifter;
        lifter.minArea = 500;
        lifter.maxLift = maxLift;
        Logged log;
        const auto out = lifter.lift(scene.starless, scene.stars, log.sink());
        ASSERT_EQ(log.lines.size(), 1u);
        // Compares only the end of the line, where the peak factor stands.
        EXPECT_EQ(log.lines[0].substr(log.lines[0].size() - peak.size()), peak) << maxLift;
        float largest = 0;
        for (std::size_t i = 0; i < out.starless.pixels.size(); ++i)
            largest = std::max(largest, out.starless.pixels[i] / scene.starless.pixels[i]);
        // The factor is measured from the pixels as well, so the log cannot hide an excess. The
        // small margin covers float rounding in the division.
        EXPECT_LE(largest, std::max(1.0f, maxLift) * (1 + 1e-6f)) << maxLift;
        if (maxLift <= 1) {
            EXPECT_EQ(out.starless, scene.starless);
        }
    }
}

TEST(DarkFillLift, SiteWithoutSpareStarLightIsNotLifted) {
    // Star-layer background with its median between two and four noise sigmas, so
    // that it stays below the site threshold, and a site that holds less than twice it.
    Scene scene(400);
    std::mt19937 random(5);
    std::normal_distribution<float> noise(0.003f, 0.001f);
    for (std::size_t i = 0; i < scene.stars.pixels.size(); i += 3) {
        const float v = noise(random);
        scene.stars.pixels[i] = scene.stars.pixels[i + 1] = scene.stars.pixels[i + 2] = v;
    }
    // 0.0055 stands above the background of 0.003, so the site is still found, but it is below 2 *
    // 0.003 = 0.006. The dip alone would call for 1 / 0.9, about x1.111.
    scene.addSite(200, 200, 20, 0.1f, 0.0055f);
    DarkFillLift lifter;
    lifter.minArea = 500;
    Logged log;
    const auto out = lifter.lift(scene.starless, scene.stars, log.sink());
    ASSERT_EQ(log.lines.size(), 1u);
    // Fixes only the first digit of the radius, so 20 and 21 both pass.
    EXPECT_NE(log.lines[0].find("site 1: radius 2"), std::string::npos) << log.lines[0];
    EXPECT_NE(log.lines[0].find("lift up to x1.000"), std::string::npos) << log.lines[0];
    EXPECT_EQ(out.starless, scene.starless);
    EXPECT_EQ(out.stars, scene.stars);
}

TEST(DarkFillLift, CancellationThrowsAndMismatchedLayersAreRefused) {
    Scene scene(300);
    scene.addSite(150, 150, 20, 0.08f, 0.5f);
    // Reports cancellation from the first query on. The site is below the default area, so the
    // exception must win over the nothing-to-do result.
    const CancellationToken cancelled([] { return true; });
    EXPECT_THROW(DarkFillLift().lift(scene.starless, scene.stars, {}, cancelled), CancellationError);
    EXPECT_THROW(DarkFillLift().lift(scene.starless, ImageBuffer(300, 299)), PreconditionError);
}

TEST(DarkFillLift, MovingMean) {
    // The second argument is the half-width of the window, which shrinks at the ends instead of
    // padding: with 1 the first value is (1 + 2) / 2 = 1.5, and with 2 the second is (1 + 2 + 3 +
    // 4) / 4 = 2.5. A half-width beyond the length averages everything.
    EXPECT_EQ(DarkFillLift::smoothed({}, 2), std::vector<float>{});
    EXPECT_EQ(DarkFillLift::smoothed({1, 2, 3, 4, 5}, 1), (std::vector<float>{1.5f, 2, 3, 4, 4.5f}));
    EXPECT_EQ(DarkFillLift::smoothed({1, 2, 3, 4, 5}, 2), (std::vector<float>{2, 2.5f, 3, 3.5f, 4}));
    EXPECT_EQ(DarkFillLift::smoothed({4, 8}, 0), (std::vector<float>{4, 8}));
    EXPECT_EQ(DarkFillLift::smoothed({4, 8}, 10), (std::vector<float>{6, 6}));
}
