/*
 * Compares the rendering half of PostStackPipeline with references rebuilt from the stretch,
 * palette, star colour and cosmetic functions. Small synthetic layers go through statistics
 * collection and then composition, and a marker placed in the star cosmetics records the picture
 * at that point, so the order of the steps is checked as well as the result. Three references
 * cover a picture without stars, stars stretched together with the scene, and stars stretched as
 * their own layer. The later tests cover limits, missing statistics, the pictures prepared for
 * files, star detection and cancellation.
 */
#include "core/develop/PostStackPipeline.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <string>
#include <vector>

#include "core/develop/Palette.hpp"
#include "core/stars/StarColor.hpp"
#include "core/stars/StarDetector.hpp"
#include "core/stretch/Cosmetics.hpp"
#include "core/stretch/FlatStretch.hpp"

namespace velnor {
namespace {

using Pipeline = PostStackPipeline;

constexpr std::int64_t kWidth = 48;
constexpr std::int64_t kHeight = 40;
// The tests use these short names for the small size. The reference helpers take parameters of the
// same names, which hide these, so inside them the size is the one passed in.
constexpr std::int64_t W = kWidth;
constexpr std::int64_t H = kHeight;
// The reference tests also run on a picture of several slices of the
// row-parallel cosmetic passes, with a ragged end.
constexpr std::pair<std::int64_t, std::int64_t> referenceSizes[] = {{W, H}, {310, 230}};

// The tests hand over finished layers, so no program paths are needed, but the selection still has
// to name an engine for each job.
ToolSelection noOutsideTools() {
    return ToolSelection(StarRemovalEngine::starXTerminator, DenoiseEngine::noiseXTerminator, std::nullopt, std::nullopt,
                         std::nullopt);
}

// A tinted, slightly noisy sky with a faint nebula (the base), three stars
// (the star layer) and their sum (the statistics picture).
Pipeline::Layers tinyLayers(std::int64_t W = kWidth, std::int64_t H = kHeight) {
    ImageBuffer base(W, H), stars(W, H);
    // The fixed seed gives the same picture on every call with the same size. The unsigned
    // arithmetic wraps around by definition, so the sequence does not depend on the platform.
    unsigned state = 12345;
    const auto noise = [&] {
        state = state * 1103515245u + 12345u;
        // The fifteen bits give 0 to 32767, so the result runs from -0.5 to just below 0.5. Scaled
        // by 0.002 below, it moves a sky value by at most 0.001.
        return static_cast<float>((state >> 16) & 0x7fff) / 32768.0f - 0.5f;
    };
    // The positions are fixed and lie inside the small size, so the larger picture holds the same
    // three stars near its first corner.
    const struct { double x, y, peak; } spots[] = {{12, 10, 0.9}, {30, 25, 0.4}, {40, 8, 0.2}};
    for (std::int64_t y = 0; y < H; ++y)
        for (std::int64_t x = 0; x < W; ++x) {
            // The glow peaks at 0.03 in the middle of the small picture. There, red is 0.021 +
            // 0.03 * 1.2 = 0.057 before noise.
            const double nebula = 0.03 * std::exp(-((x - 24.0) * (x - 24.0) + (y - 20.0) * (y - 20.0)) / 150.0);
            const float sky[3] = {0.021f, 0.025f, 0.018f};
            for (int c = 0; c < 3; ++c)
                base.pixels[base.index(x, y) + c] =
                    sky[c] + static_cast<float>(nebula * (c == 0 ? 1.2 : c == 1 ? 0.6 : 0.9)) + 0.002f * noise();
            for (const auto& s : spots) {
                const double r2 = (x - s.x) * (x - s.x) + (y - s.y) * (y - s.y);
                // The light falls off from the peak with distance: the 0.9 star gives 0.9 at its
                // centre and about 0.55 one pixel beside it.
                const float v = static_cast<float>(s.peak * std::exp(-r2 / 2.0));
                stars.pixels[stars.index(x, y) + 0] += v * 1.1f;
                stars.pixels[stars.index(x, y) + 1] += v * 0.8f;  // a magenta tint removeMagenta acts on
                stars.pixels[stars.index(x, y) + 2] += v * 1.0f;
            }
        }
    // The sum needs its own copy, taken before the base is moved into the layers below.
    ImageBuffer whole = base;
    for (std::size_t i = 0; i < whole.pixels.size(); ++i) whole.pixels[i] += stars.pixels[i];
    return Pipeline::Layers(std::move(base), std::move(stars), std::move(whole));
}

// A recipe whose every cosmetic step changes the picture.
Recipe busyRecipe(StretchMode mode, StarRendering rendering) {
    Recipe r;
    r.stretchMode = mode;
    r.starless = true;
    r.starRendering = rendering;
    // The amount means different things: scene rendering multiplies the star light by it before
    // the stretch, while layer rendering passes it to the star layer's own stretch solution. Both
    // values stay below their limits of 2 and 1.
    r.starStretch = rendering == StarRendering::scene ? 0.8 : 0.6;
    r.removeGreen = 0.5;
    r.saturation = 0.6;
    r.shadowTintRed = 4;
    r.shadowTintBlue = -3;
    r.floorLift = 0.05;
    r.palette = Palette::hubble;
    r.oiiiStrength = 2;
    r.smoothColorRadius = 1;
    return r;
}

// What is collected depends on the recipe's modes, so statistics gathered for one recipe may lack
// what another needs.
Pipeline::Statistics statisticsFor(const Pipeline::Layers& layers, const Recipe& recipe) {
    return Pipeline::Statistics::collect(layers.stretchLayers(), recipe, CancellationToken::none);
}

void expectNear(const std::vector<float>& a, const std::vector<float>& b, const char* what) {
    // A fatal assertion leaves only this helper, not the test that called it. Here it keeps the
    // loop from reading past the end of the shorter vector.
    ASSERT_EQ(a.size(), b.size()) << what;
    for (std::size_t i = 0; i < a.size(); ++i) ASSERT_NEAR(a[i], b[i], 1e-6) << what << " at " << i;
}

// The comparison is false for NaN, so NaN also becomes 0.
float nonNegative(float v) { return v >= 0 ? v : 0; }

// Marks the picture the star cosmetics see, so the tests can tell where in the
// order they ran: keeps a copy and dims every value a little.
struct Marker {
    std::vector<float> seen;
    int calls = 0;
    // The callback holds a pointer to this marker, so the marker must outlive each composition
    // that uses it.
    Pipeline::StarCosmetics callback() {
        return [this](std::vector<float>& picture) {
            // The copy is taken before the dimming, so it shows the untouched input. A second call
            // overwrites it, and only the count tells that there were two.
            seen = picture;
            ++calls;
            for (float& v : picture) v *= 0.97f;
        };
    }
};

// These steps run in the same order at the end of all three references, after the star cosmetics.
// The sky level is the display level from the stretch solution, which the saturation and the
// shadow tint both need.
void cosmeticsAfterJoin(std::vector<float>& p, const Recipe& recipe, double sky) {
    Cosmetics::removeGreen(p, recipe.removeGreen);
    Cosmetics::saturate(p, recipe.saturation, sky);
    Cosmetics::tintShadows(p, recipe.shadowTintRed, recipe.shadowTintBlue, sky);
    Cosmetics::liftFloor(p, recipe.floorLift);
}

// Rebuilds the road without a star layer for each of the three stretch modes. Here the chroma is
// smoothed after the star cosmetics, while with stars the starless light is smoothed before the
// join.
void withoutStarsReference(std::int64_t W, std::int64_t H) {
    const Pipeline::Layers layers = tinyLayers(W, H);
    for (StretchMode mode : {StretchMode::contrast, StretchMode::flat, StretchMode::ghs}) {
        Recipe recipe = busyRecipe(mode, StarRendering::scene);
        const auto stats = statisticsFor(layers, recipe);
        Marker marker;
        const auto out = Pipeline::compose(layers.base, nullptr, recipe, stats, 1, StretchEvaluation::tile,
                                           marker.callback());
        // The recipe asks for a starless picture, but without a star layer there is nothing to
        // split, so neither part may be returned.
        EXPECT_FALSE(out.starlessLayer);
        EXPECT_FALSE(out.starLayer);

        const StretchSolution solution = stats.solution(recipe);
        const double sky = solution.neutralSkyDisplayLevel();
        // The last argument asks for the bounded stretch at once. The references with stars pass
        // false and bound the highlights only after the two parts are joined.
        std::vector<float> ref = solution.apply(layers.base, StretchEvaluation::tile, true);
        // The star cosmetics see the bounded stretch before the chroma is smoothed.
        expectNear(marker.seen, ref, "star cosmetics input");
        EXPECT_EQ(marker.calls, 1);
        // Repeats the marker's dimming, so that the remaining steps start from the same values as
        // in the composition.
        for (float& v : ref) v *= 0.97f;
        Cosmetics::smoothChroma(ref, W, H, 1);
        cosmeticsAfterJoin(ref, recipe, sky);  // and no palette
        expectNear(out.combined, ref, "combined");

        // The palette never acts without a star layer.
        recipe.palette = Palette::natural;
        // An exact comparison is possible because both runs take the same road. Only the palette
        // differs, and it must have no effect here.
        EXPECT_EQ(Pipeline::compose(layers.base, nullptr, recipe, stats, 1, StretchEvaluation::tile, marker.callback())
                      .combined,
                  out.combined);
    }
}

// Rebuilds scene rendering, where the star light is what the stars add to the stretched scene: the
// stretch of base plus stars minus the stretch of the base alone.
void sceneReference(std::int64_t W, std::int64_t H) {
    const Pipeline::Layers layers = tinyLayers(W, H);
    const Recipe recipe = busyRecipe(StretchMode::flat, StarRendering::scene);
    const auto stats = statisticsFor(layers, recipe);
    Marker marker;
    const auto out =
        Pipeline::compose(layers.base, &*layers.stars, recipe, stats, 1, StretchEvaluation::tile, marker.callback());
    ASSERT_TRUE(out.starlessLayer);
    ASSERT_TRUE(out.starLayer);

    const StretchSolution solution = stats.solution(recipe);
    const double sky = solution.neutralSkyDisplayLevel();
    // Both stretches stay unbounded. Bounding them first would cut bright values and change the
    // difference that makes up the star light.
    std::vector<float> light = solution.apply(layers.base, StretchEvaluation::tile, false);
    ImageBuffer scene = layers.base;
    for (std::size_t i = 0; i < scene.pixels.size(); ++i)
        scene.pixels[i] += 0.8f * nonNegative(layers.stars->pixels[i]);
    const std::vector<float> stretchedScene = solution.apply(scene, StretchEvaluation::tile, false);
    std::vector<float> starLight(light.size());
    // The difference has to be taken before the base light is smoothed and recoloured, or those
    // changes would leak into the star light. A scene value of 0.7 over a base of 0.2 leaves 0.5.
    for (std::size_t i = 0; i < light.size(); ++i) starLight[i] = stretchedScene[i] - light[i];
    StarColor::removeMagenta(starLight);
    Cosmetics::smoothChroma(light, W, H, 1);
    Palettes::apply(Palette::hubble, light, 2, sky);
    std::vector<float> combined(light.size());
    // Only the sum is held at zero, so a negative part still counts: -0.01 and 0.05 give 0.04.
    // Layer rendering would give 0.05.
    for (std::size_t i = 0; i < light.size(); ++i) combined[i] = nonNegative(light[i] + starLight[i]);
    Cosmetics::boundHighlights(combined);
    expectNear(marker.seen, combined, "star cosmetics input");
    for (float& v : combined) v *= 0.97f;
    cosmeticsAfterJoin(combined, recipe, sky);

    expectNear(*out.starLayer, starLight, "star layer");
    expectNear(*out.starlessLayer, light, "starless layer");
    expectNear(out.combined, combined, "combined");
}

// Rebuilds layer rendering, where base and stars are stretched separately and then added. The
// contrast mode shows that the stars use a flat solution even when the base does not use the flat
// mode.
void layerReference(std::int64_t W, std::int64_t H) {
    const Pipeline::Layers layers = tinyLayers(W, H);
    const Recipe recipe = busyRecipe(StretchMode::contrast, StarRendering::layer);
    const auto stats = statisticsFor(layers, recipe);
    // Stops here if the flat statistics were not collected, since they are dereferenced below.
    ASSERT_TRUE(stats.flat);
    Marker marker;
    const auto out =
        Pipeline::compose(layers.base, &*layers.stars, recipe, stats, 1, StretchEvaluation::proxy, marker.callback());
    ASSERT_TRUE(out.starlessLayer);
    ASSERT_TRUE(out.starLayer);

    const StretchSolution solution = stats.solution(recipe);
    const double sky = solution.neutralSkyDisplayLevel();
    std::vector<float> light = solution.apply(layers.base, StretchEvaluation::proxy, false);
    // The star solution is derived from a flat solve on the collected statistics, with 0.6 as the
    // recipe's star amount.
    const Stretch::FlatSolution starSolution =
        Stretch::solveFlat(*stats.flat, recipe.skyTarget, recipe.colorGrip, 0, recipe.weights()).forStarLayer(0.6);
    std::vector<float> starLight = Stretch::applyFlat(*layers.stars, starSolution, StretchEvaluation::proxy, false);
    StarColor::removeMagenta(starLight);
    Cosmetics::smoothChroma(light, W, H, 1);
    Palettes::apply(Palette::hubble, light, 2, sky);
    std::vector<float> combined(light.size());
    // Each part is held at zero before the sum, so a negative value in one layer cannot take light
    // from the other.
    for (std::size_t i = 0; i < light.size(); ++i) combined[i] = nonNegative(light[i]) + nonNegative(starLight[i]);
    Cosmetics::boundHighlights(combined);
    expectNear(marker.seen, combined, "star cosmetics input");
    for (float& v : combined) v *= 0.97f;
    cosmeticsAfterJoin(combined, recipe, sky);

    expectNear(*out.starLayer, starLight, "star layer");
    expectNear(*out.starlessLayer, light, "starless layer");
    expectNear(out.combined, combined, "combined");
}

TEST(PostStackRender, WithoutStarsMatchesTheReference) {
    for (const auto& [w, h] : referenceSizes) {
        // The helpers report their own line numbers, so the trace adds which of the two sizes
        // failed.
        SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
        withoutStarsReference(w, h);
    }
}

TEST(PostStackRender, SceneRenderingMatchesTheReference) {
    for (const auto& [w, h] : referenceSizes) {
        SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
        sceneReference(w, h);
    }
}

TEST(PostStackRender, LayerRenderingMatchesTheReference) {
    for (const auto& [w, h] : referenceSizes) {
        SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
        layerReference(w, h);
    }
}

TEST(PostStackRender, StarAmountsAreLimited) {
    const Pipeline::Layers layers = tinyLayers();
    for (StarRendering rendering : {StarRendering::scene, StarRendering::layer}) {
        Recipe recipe = busyRecipe(StretchMode::flat, rendering);
        // The statistics are collected once and serve every amount tried below, so any difference
        // between the pictures comes from the amount alone.
        const auto stats = statisticsFor(layers, recipe);
        const auto at = [&](double amount) {
            recipe.starStretch = amount;
            return Pipeline::compose(layers.base, &*layers.stars, recipe, stats, 0, StretchEvaluation::export_);
        };
        const double limit = rendering == StarRendering::scene ? 2 : 1;
        // In scene rendering 3 must equal 2 while 1 must differ from it. In layer rendering 1.5
        // must equal 1 while 0.5 must differ.
        EXPECT_EQ(at(limit * 1.5), at(limit));
        EXPECT_NE(at(limit * 0.5), at(limit));
        if (rendering == StarRendering::scene) {
            // With an amount of zero the scene is the base itself, so the two stretches cancel
            // exactly and the star light is zero everywhere.
            const auto none = at(0);
            for (float v : *none.starLayer) ASSERT_EQ(v, 0.0f);
        }
    }
}

TEST(PostStackRender, PaletteRecoloursTheStarlessPartOnly) {
    const Pipeline::Layers layers = tinyLayers();
    Recipe recipe = busyRecipe(StretchMode::flat, StarRendering::scene);
    const auto stats = statisticsFor(layers, recipe);
    const auto hubble = Pipeline::compose(layers.base, &*layers.stars, recipe, stats, 0, StretchEvaluation::export_);
    recipe.palette = Palette::natural;
    const auto natural = Pipeline::compose(layers.base, &*layers.stars, recipe, stats, 0, StretchEvaluation::export_);
    // The star light never passes through the palette, so it must match bit for bit, while the
    // starless part and the joined picture change.
    EXPECT_EQ(*hubble.starLayer, *natural.starLayer);
    EXPECT_NE(*hubble.starlessLayer, *natural.starlessLayer);
    EXPECT_NE(hubble.combined, natural.combined);
}

TEST(PostStackRender, SmoothingRadiusCountsFromOne) {
    const Pipeline::Layers layers = tinyLayers();
    Recipe recipe = busyRecipe(StretchMode::flat, StarRendering::scene);
    const auto stats = statisticsFor(layers, recipe);
    const auto compose = [&](std::int64_t radius) {
        return Pipeline::compose(layers.base, nullptr, recipe, stats, radius, StretchEvaluation::export_).combined;
    };
    // Zero and negative radii both mean no smoothing, and 1 is the first radius that acts.
    EXPECT_EQ(compose(0), compose(-3));
    EXPECT_NE(compose(0), compose(1));
    // A radius beyond the picture averages all of it, as the widest box does.
    EXPECT_EQ(compose(std::int64_t{1} << 40), compose(std::max(W, H)));
}

TEST(PostStackRender, MissingStatisticsFail) {
    const Pipeline::Layers layers = tinyLayers();
    Recipe recipe = busyRecipe(StretchMode::contrast, StarRendering::layer);
    Pipeline::Statistics stats = statisticsFor(layers, recipe);
    // Contrast statistics remain, so only the star layer's flat solve lacks its data.
    stats.flat.reset();
    int calls = 0;
    const Pipeline::StarCosmetics count = [&](std::vector<float>&) { ++calls; };
    try {
        Pipeline::compose(layers.base, &*layers.stars, recipe, stats, 0, StretchEvaluation::proxy, count);
        ADD_FAILURE() << "layer rendering without flat statistics";
    } catch (const PostStackError& e) {
        EXPECT_EQ(e.kind(), PostStackError::Kind::statisticsMissing);
        EXPECT_STREQ(e.what(), "The stretch statistics for this mode have not been collected");
    }
    // The statistics were gathered for the contrast mode, so changing only the recipe's mode must
    // fail too, even without stars.
    recipe.stretchMode = StretchMode::ghs;
    EXPECT_THROW(Pipeline::compose(layers.base, nullptr, recipe, stats, 0, StretchEvaluation::proxy, count),
                 PostStackError);
    // Neither attempt may reach the star cosmetics, so missing statistics have to be noticed
    // before them.
    EXPECT_EQ(calls, 0);

    // The star cosmetics' own failure passes through.
    recipe.stretchMode = StretchMode::contrast;
    // Contrast without stars does not need the flat statistics removed above, so this composition
    // gets as far as the callback.
    const Pipeline::StarCosmetics fail = [](std::vector<float>&) { throw std::runtime_error("cosmetics failed"); };
    EXPECT_THROW(Pipeline::compose(layers.base, nullptr, recipe, stats, 0, StretchEvaluation::proxy, fail),
                 std::runtime_error);
}

// Rendering has to equal collecting statistics and composing at export quality with the recipe's
// smoothing radius of 1, plus some preparation of the separate starless and star pictures.
TEST(PostStackRender, RenderPreparesTheFilePictures) {
    const Pipeline::Layers layers = tinyLayers();
    const Pipeline pipeline(std::nullopt, noOutsideTools(), {});
    for (StarRendering rendering : {StarRendering::scene, StarRendering::layer}) {
        const Recipe recipe = busyRecipe(StretchMode::contrast, rendering);
        const auto rendered = pipeline.render(layers, recipe);
        const auto stats = statisticsFor(layers, recipe);
        const auto composed =
            Pipeline::compose(layers.base, &*layers.stars, recipe, stats, 1, StretchEvaluation::export_);
        EXPECT_EQ(rendered.width, W);
        EXPECT_EQ(rendered.height, H);
        EXPECT_EQ(rendered.combined, composed.combined);
        ASSERT_TRUE(rendered.starless);
        ASSERT_TRUE(rendered.stars);

        std::vector<float> starless = *composed.starlessLayer;
        // The composition lifts the floor of the joined picture only, so the starless file picture
        // gets its own lift, followed by the highlight bound.
        Cosmetics::liftFloor(starless, recipe.floorLift);
        Cosmetics::boundHighlights(starless);
        EXPECT_EQ(*rendered.starless, starless);
        EXPECT_NE(*rendered.starless, *composed.starlessLayer);  // the floor lift acted

        std::vector<float> stars = *composed.starLayer;
        // Scene star light is a difference of two stretches and can be negative, so it is held at
        // zero for the file. Layer star light must already come out without negative values.
        if (rendering == StarRendering::scene)
            for (float& v : stars) v = nonNegative(v);
        Cosmetics::boundHighlights(stars);
        EXPECT_EQ(*rendered.stars, stars);
        for (float v : *rendered.stars) ASSERT_GE(v, 0.0f);
    }

    // Without a star layer both file pictures must be absent, although the recipe asks for a
    // starless one. The joined picture still has three values for each pixel.
    Pipeline::Layers plain(layers.statsSource, std::nullopt, layers.statsSource);
    const auto rendered = pipeline.render(plain, busyRecipe(StretchMode::ghs, StarRendering::scene));
    EXPECT_FALSE(rendered.starless);
    EXPECT_FALSE(rendered.stars);
    EXPECT_EQ(rendered.combined.size(), static_cast<std::size_t>(W * H * 3));
}

TEST(PostStackRender, RenderRunsDefringeAndDehaloOnDetectedStars) {
    const Pipeline::Layers layers = tinyLayers();
    // Atomic, so that the check may be called from several threads at once.
    std::atomic<int> asked{0};
    const Pipeline pipeline(std::nullopt, noOutsideTools(), {}, [&] {
        ++asked;
        return false;
    });
    Recipe recipe = busyRecipe(StretchMode::flat, StarRendering::scene);
    const auto plain = pipeline.render(layers, recipe);
    // Reads the number of checks a plain render makes and resets the counter, giving a baseline
    // for the renders that also detect stars.
    const int askedWithout = asked.exchange(0);

    // The expected picture depends on the same stars being found, so these detector settings and
    // the source picture must stay in step with the ones the render uses.
    const std::vector<Star> found = StarDetector(4.0, 1500, 2, 1'000'000, false).detect(layers.statsSource);
    ASSERT_FALSE(found.empty());
    const auto stats = statisticsFor(layers, recipe);
    // Bit 1 turns on defringe and bit 2 dehalo, so the loop tries defringe alone, dehalo alone,
    // then both.
    for (int flags = 1; flags <= 3; ++flags) {
        recipe.defringe = flags & 1;
        recipe.dehalo = flags & 2;
        const auto rendered = pipeline.render(layers, recipe);
        EXPECT_GT(asked.exchange(0), askedWithout) << "the detection polls the same check";
        const auto expected =
            Pipeline::compose(layers.base, &*layers.stars, recipe, stats, 1, StretchEvaluation::export_,
                              [&](std::vector<float>& p) {
                                  // With both on, defringe runs first and dehalo works on its
                                  // result, so the order matters for the third round.
                                  if (recipe.defringe) Cosmetics::defringe(p, W, H, found, 24, 1.5f);
                                  if (recipe.dehalo) Cosmetics::dehalo(p, W, H, found, 32, 0.7f);
                              });
        EXPECT_EQ(rendered.combined, expected.combined) << flags;
        EXPECT_NE(rendered.combined, plain.combined) << flags;
        EXPECT_EQ(rendered.starless, plain.starless) << "the starless file picture has no star cosmetics";
    }
}

TEST(PostStackRender, CancelledRenderStopsBeforeTheStatistics) {
    const Pipeline::Layers layers = tinyLayers();
    int asked = 0;
    const Pipeline pipeline(std::nullopt, noOutsideTools(), {}, [&] {
        ++asked;
        return true;
    });
    EXPECT_THROW(pipeline.render(layers, Recipe()), CancellationError);
    // Exactly one check means that the render gave up at its first opportunity and did not go on
    // asking.
    EXPECT_EQ(asked, 1);
}

TEST(PostStackRender, UnmeasurablePictureFailsTheFlatSolve) {
    const Pipeline pipeline(std::nullopt, noOutsideTools(), {});
    // The picture is uniformly black, so it offers no sky spread to measure, and the solve must
    // report a failure instead of returning a picture.
    const Pipeline::Layers dark(ImageBuffer(W, H), std::nullopt, ImageBuffer(W, H));
    Recipe recipe;
    recipe.stretchMode = StretchMode::flat;
    try {
        pipeline.render(dark, recipe);
        ADD_FAILURE() << "a black picture has no flat statistics";
    } catch (const PostStackError& e) {
        EXPECT_EQ(e.kind(), PostStackError::Kind::flatSolveFailed);
        EXPECT_STREQ(e.what(), "Flat stretch could not be solved on the starless image");
    }
}

// Runs four combinations of stretch mode, star layer and rendering, first with a token that
// cancels midway and then with one that never does.
TEST(PostStackRender, ACancelledCompositionStopsWithoutAPicture) {
    const Pipeline::Layers layers = tinyLayers();
    struct Case {
        StretchMode mode;
        bool stars;
        StarRendering rendering;
    };
    const Case cases[] = {{StretchMode::contrast, false, StarRendering::scene},
                          {StretchMode::flat, true, StarRendering::scene},
                          {StretchMode::ghs, true, StarRendering::layer},
                          {StretchMode::ghs, false, StarRendering::layer}};
    for (const Case& c : cases) {
        const Recipe recipe = busyRecipe(c.mode, c.rendering);
        const Pipeline::Statistics stats = statisticsFor(layers, recipe);
        const ImageBuffer* stars = c.stars ? &*layers.stars : nullptr;
        const std::string label = std::string(toString(c.mode)) + (c.stars ? " with stars" : "");
        Marker marker;

        // A token that turns true after its first check: the stretch stops at its next row chunk.
        std::atomic<int> checks{0};
        // The counter returns its value before adding: the first check sees 0 and goes on, the
        // second sees 1 and cancels. Cancellation therefore falls inside the work and not at its
        // start.
        const CancellationToken soon([&] { return checks.fetch_add(1) >= 1; });
        EXPECT_THROW(Pipeline::compose(layers.base, stars, recipe, stats, 1, StretchEvaluation::tile,
                                       marker.callback(), soon),
                     CancellationError)
            << label;
        // The star cosmetics must not have been called, so the exception left the composition
        // before the parts were joined.
        EXPECT_EQ(marker.calls, 0) << label;

        // A token that never turns true changes nothing.
        CancellationSource source;
        // The empty braces pass no star cosmetics, so the two compositions differ only in their
        // token.
        const auto live = Pipeline::compose(layers.base, stars, recipe, stats, 1, StretchEvaluation::proxy, {},
                                            source.token());
        const auto plain = Pipeline::compose(layers.base, stars, recipe, stats, 1, StretchEvaluation::proxy);
        EXPECT_EQ(live.combined, plain.combined) << label;
    }
}

}  // namespace
}  // namespace velnor
