/*
 * Checks how a recipe and measured sky statistics become the numbers the preview shaders read:
 * curve tables and uniforms for the base, an optional second set for the stars, and composition
 * values. The description tests share one synthetic sky and one set of statistics, built on first
 * use and then left unchanged. The last case looks at the shader text, whose constants must agree
 * with the mode and palette codes expected here.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/develop/PreviewRenderDescription.hpp"
#include "core/stretch/ContrastStretch.hpp"
#include "core/stretch/MetalPreviewShaders.hpp"
#include "core/stretch/PreviewReadout.hpp"
#include "tests/core/stretch/StretchTestImages.hpp"

using namespace velnor;

namespace {

const ImageBuffer& layer() {
    static const ImageBuffer image = test::starFreeSky(120, 90, 0.020, 0.025, 0.018, 0.001, 31);
    return image;
}

// Every family measured, so any mode and rendering can be described.
const PostStackStatistics& allFamilies() {
    // The same sky serves as both layers, and the default recipe is used for collecting. The
    // recipes under test come in later, when a solution or description is made from these
    // statistics.
    static const PostStackStatistics stats = [] {
        Recipe recipe;
        const StretchLayers layers{layer(), layer(), true};
        PostStackStatistics s;
        s.flat = PostStackStatistics::collectFlat(layers, recipe, CancellationToken::none);
        s.ghs = PostStackStatistics::collectGHS(layers, recipe, CancellationToken::none);
        s.contrast = PostStackStatistics::collectContrast(layers, recipe, CancellationToken::none);
        return s;
    }();
    return stats;
}

// The sensor is set so that its weights can be told from Rec. 709: flat mode must show 0.3015 for
// red where contrast mode shows 0.2126.
Recipe sensorRecipe(StretchMode mode, StarRendering rendering = StarRendering::scene) {
    Recipe recipe;
    recipe.stretchMode = mode;
    recipe.starRendering = rendering;
    recipe.sensor = "a7iii";
    return recipe;
}

// Covers the half-open range from first to first + count; the caller must make sure the vector
// reaches that far.
bool allZero(const std::vector<float>& values, std::size_t first, std::size_t count) {
    return std::all_of(values.begin() + static_cast<std::ptrdiff_t>(first),
                       values.begin() + static_cast<std::ptrdiff_t>(first + count), [](float v) { return v == 0; });
}

// Length of one curve table. The base holds two end to end, the first pass from index 0 and the
// second from index table.
constexpr std::size_t table = PreviewStretch::tableLength;

}  // namespace

TEST(PreviewRenderDescription, TablesAndWeightsFollowTheMode) {
    const PreviewRenderDescription contrast(sensorRecipe(StretchMode::contrast), allFamilies(), false, 0);
    EXPECT_EQ(contrast.base.uniforms.mode, 2u);
    // Has to stop the test on failure, because the range check below reads up to index 2 * table -
    // 1.
    ASSERT_EQ(contrast.base.tables.size(), 2 * table);
    EXPECT_TRUE(allZero(contrast.base.tables, 0, 2 * table));
    EXPECT_EQ(contrast.base.uniforms.scaleA, 1.0f);
    EXPECT_EQ(contrast.base.uniforms.scaleB, 1.0f);
    // Rec. 709 weights whatever the sensor.
    EXPECT_FLOAT_EQ(contrast.base.uniforms.weightR, 0.2126f);
    EXPECT_FLOAT_EQ(contrast.base.uniforms.weightG, 0.7152f);
    EXPECT_FLOAT_EQ(contrast.base.uniforms.weightB, 0.0722f);
    const Stretch::ContrastStats& stats = *allFamilies().contrast;
    // The midtone is the balance that sends the sky median to the target w. With w = 0.15 and a
    // median of 0.05 it is 0.85 * 0.05 / (0.15 + 0.7 * 0.05) = 0.0425 / 0.185, about 0.23. The
    // outer limits keep it off 0 and 1, where the curve degenerates.
    const double w = std::clamp(sensorRecipe(StretchMode::contrast).skyTarget, 0.02, 0.45);
    EXPECT_FLOAT_EQ(contrast.base.uniforms.midtone,
                    static_cast<float>(std::clamp((1 - w) * stats.xMed / (w + (1 - 2 * w) * stats.xMed), 0.001, 0.999)));
    EXPECT_FLOAT_EQ(contrast.base.uniforms.span, static_cast<float>(stats.span));

    const PreviewRenderDescription flat(sensorRecipe(StretchMode::flat), allFamilies(), false, 0);
    EXPECT_EQ(flat.base.uniforms.mode, 0u);
    EXPECT_EQ(flat.base.tables[0], 0.0f);
    EXPECT_NEAR(flat.base.tables[table - 1], 1.0f, 1e-6);
    // Sorted over the first table alone: the second is zero in flat mode, so a check across the
    // join would fail after the closing 1.
    EXPECT_TRUE(std::is_sorted(flat.base.tables.begin(), flat.base.tables.begin() + table));
    EXPECT_TRUE(allZero(flat.base.tables, table, table));
    EXPECT_FLOAT_EQ(flat.base.uniforms.weightR, 0.3015f);  // the sensor's weights

    const PreviewRenderDescription ghs(sensorRecipe(StretchMode::ghs), allFamilies(), false, 0);
    // Solved again from the same statistics, so the uniforms are compared with the solution itself
    // and not with copied numbers.
    const StretchSolution solution = allFamilies().solution(sensorRecipe(StretchMode::ghs));
    const Stretch::GHSSolution& g = *solution.ghsSolution();
    EXPECT_EQ(ghs.base.uniforms.mode, 1u);
    EXPECT_FLOAT_EQ(ghs.base.uniforms.pass1D, static_cast<float>(g.chain.pass1.d()));
    EXPECT_FLOAT_EQ(ghs.base.uniforms.pass2Hi, static_cast<float>(g.chain.pass2.raw(1)));
    EXPECT_FLOAT_EQ(ghs.base.uniforms.ghsReset, static_cast<float>(g.chain.blackPoint));
    EXPECT_FLOAT_EQ(ghs.base.uniforms.pivot, static_cast<float>(g.skyDisplayLevel()));
    // Each table holds its own pass, sampled on its own axis.
    const CurveTable<Stretch::GHSCurve> second(g.chain.pass2);
    EXPECT_FLOAT_EQ(ghs.base.tables[table + table / 2], static_cast<float>(second.samples[table / 2]));
    EXPECT_FLOAT_EQ(ghs.base.uniforms.scaleB, static_cast<float>(second.scale));
}

TEST(PreviewRenderDescription, WithoutStarLayerTheBaseIsBoundedAndUnrecoloured) {
    // The recipe asks for the Hubble palette at strength 2.5, but the third constructor argument
    // says there is no star layer. The palette code then falls back to 0 and the strength to 1,
    // since recolouring needs the stars apart.
    Recipe recipe = sensorRecipe(StretchMode::flat);
    recipe.palette = Palette::hubble;
    recipe.oiiiStrength = 2.5;
    const PreviewRenderDescription description(recipe, allFamilies(), false, 2);
    EXPECT_EQ(description.base.uniforms.boundHighlights, 1u);
    EXPECT_FALSE(description.stars.has_value());
    EXPECT_EQ(description.compose.rendering, 0u);
    EXPECT_EQ(description.compose.palette, 0u);
    EXPECT_EQ(description.compose.oiiiStrength, 1.0f);
    EXPECT_EQ(description.compose.smoothRadius, 2u);
    EXPECT_EQ(description.compose.blackLimit, PreviewReadout::blackLimit);
    EXPECT_EQ(description.compose.whiteLimit, PreviewReadout::whiteLimit);
    EXPECT_FALSE(description.paintsBlackClipping());

    const PreviewRenderDescription layered(recipe, allFamilies(), true, 2);
    EXPECT_EQ(layered.base.uniforms.boundHighlights, 0u);
    EXPECT_EQ(layered.compose.palette, 1u);
    EXPECT_EQ(layered.compose.oiiiStrength, 2.5f);
}

TEST(PreviewRenderDescription, StarLightByRendering) {
    struct Case {
        StarRendering rendering;
        double starStretch;
        std::uint32_t rendered, source;
        float amount;
    };
    // The amount is limited to 0 through 2 and a NaN counts as 0: 5 gives 2, -1 gives 0, and 0.7
    // passes unchanged. With layer rendering the amount stays 0 even for 0.7, and the star layer
    // is read as source 1 with the flat curve.
    const Case cases[] = {
        {StarRendering::scene, 5, 1, 0, 2.0f},
        {StarRendering::scene, -1, 1, 0, 0.0f},
        {StarRendering::scene, std::numeric_limits<double>::quiet_NaN(), 1, 0, 0.0f},
        {StarRendering::scene, 0.7, 1, 0, 0.7f},
        {StarRendering::layer, 0.7, 2, 1, 0.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.starStretch);
        // Layer rendering stretches the stars flat even in contrast mode.
        Recipe recipe = sensorRecipe(StretchMode::contrast, c.rendering);
        recipe.starStretch = c.starStretch;
        const PreviewRenderDescription description(recipe, allFamilies(), true, 0);
        // The lines below dereference the optional, so a missing star part has to end the test
        // here.
        ASSERT_TRUE(description.stars.has_value());
        EXPECT_EQ(description.compose.rendering, c.rendered);
        EXPECT_EQ(description.stars->uniforms.source, c.source);
        EXPECT_EQ(description.stars->uniforms.boundHighlights, 0u);
        EXPECT_FLOAT_EQ(description.stars->uniforms.starAmount, c.amount);
        EXPECT_EQ(description.stars->uniforms.mode, c.rendering == StarRendering::layer ? 0u : 2u);
    }
}

TEST(PreviewRenderDescription, MissingStatisticsAreThrown) {
    // Holds one family out of three, so each construction below shows which families a given mix
    // of mode, rendering and star layer really needs.
    PostStackStatistics onlyContrast;
    onlyContrast.contrast = allFamilies().contrast;
    // Layer rendering needs the flat family for the star layer.
    EXPECT_THROW(PreviewRenderDescription(sensorRecipe(StretchMode::contrast, StarRendering::layer), onlyContrast, true, 0),
                 PostStackError);
    // Scene rendering and no star layer do not.
    EXPECT_NO_THROW(PreviewRenderDescription(sensorRecipe(StretchMode::contrast), onlyContrast, true, 0));
    EXPECT_NO_THROW(PreviewRenderDescription(sensorRecipe(StretchMode::contrast, StarRendering::layer), onlyContrast, false, 0));
    // The mode's own family.
    EXPECT_THROW(PreviewRenderDescription(sensorRecipe(StretchMode::ghs), onlyContrast, false, 0), PostStackError);
    // A radius beyond 32 bits.
    EXPECT_THROW(PreviewRenderDescription(sensorRecipe(StretchMode::contrast), onlyContrast, false,
                                          std::int64_t{1} << 40),
                 PreconditionError);
}

TEST(PreviewRenderDescription, CompositionValuesAreClamped) {
    struct Case {
        double floorLift, tint, green, saturation;
        std::int64_t radius;
        float expectedLift, expectedTint, expectedGreen, expectedSaturation;
        std::uint32_t expectedRadius;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // The first row is out of range throughout: lift 0.5 stops at 0.3, tint 20 at 10 before the
    // division by 255, green 3 at 1, and saturation -1 and radius -3 at 0. The second row passes
    // through, the tint -4 keeping its sign. In the third each NaN becomes 0.
    const Case cases[] = {
        {0.5, 20, 3, -1, -3, 0.3f, 10.0f / 255, 1, 0, 0},
        {0.1, -4, 0.4, 0.6, 5, 0.1f, -4.0f / 255, 0.4f, 0.6f, 5},
        {nan, nan, nan, nan, 0, 0, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.floorLift);
        Recipe recipe = sensorRecipe(StretchMode::contrast);
        recipe.floorLift = c.floorLift;
        recipe.shadowTintRed = c.tint;
        recipe.shadowTintBlue = c.tint;
        recipe.removeGreen = c.green;
        recipe.saturation = c.saturation;
        const PreviewRenderDescription description(recipe, allFamilies(), false, c.radius);
        EXPECT_FLOAT_EQ(description.compose.floorLift, c.expectedLift);
        EXPECT_FLOAT_EQ(description.compose.shadowTintRed, c.expectedTint);
        EXPECT_FLOAT_EQ(description.compose.shadowTintBlue, c.expectedTint);
        EXPECT_FLOAT_EQ(description.compose.removeGreen, c.expectedGreen);
        EXPECT_FLOAT_EQ(description.compose.saturation, c.expectedSaturation);
        EXPECT_EQ(description.compose.smoothRadius, c.expectedRadius);
        EXPECT_FLOAT_EQ(description.compose.neutralSkyLevel,
                        static_cast<float>(allFamilies().solution(recipe).neutralSkyDisplayLevel()));
    }
}

TEST(PreviewRenderDescription, FromASolutionOnlyTheFloorLiftRemains) {
    const StretchSolution solution = allFamilies().solution(sensorRecipe(StretchMode::flat));
    // With no recipe to supply colour settings, the composition keeps neutral values, while the
    // lift is still limited from 0.5 to 0.3. The false here leaves the highlights unbounded,
    // whereas false in the recipe form means no star layer and bounds them.
    PreviewRenderDescription description(solution, 0.5, false);
    EXPECT_EQ(description.base.uniforms.boundHighlights, 0u);
    EXPECT_FALSE(description.stars.has_value());
    EXPECT_FLOAT_EQ(description.compose.floorLift, 0.3f);
    EXPECT_EQ(description.compose.neutralSkyLevel, 0.0f);
    EXPECT_EQ(description.compose.oiiiStrength, 1.0f);
    EXPECT_EQ(description.compose.shadowTintFade, 0.25f);
    description.setPaintsBlackClipping(true);
    EXPECT_EQ(description.compose.paintClipping, 1u);
    EXPECT_TRUE(description.paintsBlackClipping());
    // Gains need three channels.
    PreviewStretchUniforms uniforms;
    EXPECT_THROW(uniforms.setGains({1, 1}, {0, 0, 0}, LuminanceWeights::rec709), PreconditionError);
}

TEST(MetalPreviewShaders, ConstantsAreSplicedAndEveryKernelIsPresent) {
    const std::string& text = MetalPreviewShaders::source();
    // Shows that values were written into the GLSL text. The codes must match the uniforms:
    // contrast is 2 and Hubble is 1 in the cases above too.
    for (const char* piece : {"const uint HISTOGRAM_BINS = 128u;", "const float HUBBLE_GREEN_FROM_HALPHA = 0.5;",
                              "const vec3 PAINT_COLOR = vec3(0.0, 0.0, 1.0);", "const uint MODE_CONTRAST = 2u;",
                              "const uint RENDERING_LAYER = 2u;", "const uint PALETTE_HUBBLE = 1u;"})
        EXPECT_NE(text.find(piece), std::string::npos) << piece;
    for (std::string_view kernel : MetalPreviewShaders::kernelNames) {
        const std::string one = MetalPreviewShaders::kernelSource(kernel);
        // A backward search from position 0 can match only at the start, so this is a prefix test.
        // GLSL wants the version line ahead of other code, and the define must precede the source
        // it switches on.
        EXPECT_EQ(one.rfind("#version 430 core\n#define KERNEL_" + std::string(kernel) + "\n", 0), 0u);
        EXPECT_NE(text.find("defined(KERNEL_" + std::string(kernel) + ")"), std::string::npos) << kernel;
    }
}
