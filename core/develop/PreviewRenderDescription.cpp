/*
 * Translates solved stretches and recipe settings into the uniform blocks and sampled curves that
 * the GPU preview reads. A `PreviewStretch` picks its mode from the family the solution holds and
 * fills the fields and tables of that mode, leaving the others at their defaults.
 * `PreviewRenderDescription` solves the recipe's statistics, builds the base stretch and, with a
 * star layer, a second one, then fills the compose block. Values are worked out in double and
 * narrowed to float at the end. The pixel count and picture size stay 0 here, for the renderer to
 * set.
 */
#include "core/develop/PreviewRenderDescription.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/Error.hpp"
#include "core/stretch/ContrastStretch.hpp"
#include "core/stretch/CurveTable.hpp"
#include "core/stretch/PreviewReadout.hpp"

namespace velnor {

namespace {

// The value clamped to lo ... hi; not a number gives `otherwise`.
double clampedOr(double value, double lo, double hi, double otherwise) {
    // Tested first because comparisons with a NaN are false, so `std::clamp` would pass it through
    // unchanged.
    if (std::isnan(value)) return otherwise;
    return std::clamp(value, lo, hi);
}

// Copies the samples into `tables` from index `at` on and reports the curve's scale. The vector
// must already have its full size, since the copy neither grows nor checks it. With `tableLength`
// 16385, table A fills indices 0 to 16384 and table B 16385 to 32769.
template <class Curve>
void copyTable(const CurveTable<Curve>& table, std::vector<float>& tables, std::size_t at, float& scale) {
    const std::vector<float> samples = table.previewTable();
    std::copy(samples.begin(), samples.end(), tables.begin() + static_cast<std::ptrdiff_t>(at));
    scale = static_cast<float>(table.scale);
}

// Besides the four curve parameters it stores the curve's `raw` values at the inputs 0 and 1 as
// `lo` and `hi`, so the ends come from the same curve object as the parameters.
void setPass(const Stretch::GHSCurve& curve, float& d, float& b, float& sp, float& hp, float& lo, float& hi) {
    d = static_cast<float>(curve.d());
    b = static_cast<float>(curve.b());
    sp = static_cast<float>(curve.sp());
    hp = static_cast<float>(curve.hp());
    lo = static_cast<float>(curve.raw(0));
    hi = static_cast<float>(curve.raw(1));
}

}  // namespace

void PreviewStretchUniforms::setGains(const std::vector<double>& gains, const std::vector<double>& offsets,
                                      const LuminanceWeights& weights) {
    // Checked before the first assignment, so a throw leaves the block as it was. Entries after
    // the third are ignored.
    if (gains.size() < 3 || offsets.size() < 3)
        throw PreconditionError("A preview stretch needs three gains and three offsets.");
    gainR = static_cast<float>(gains[0]);
    gainG = static_cast<float>(gains[1]);
    gainB = static_cast<float>(gains[2]);
    offsetR = static_cast<float>(offsets[0]);
    offsetG = static_cast<float>(offsets[1]);
    offsetB = static_cast<float>(offsets[2]);
    weightR = static_cast<float>(weights.r);
    weightG = static_cast<float>(weights.g);
    weightB = static_cast<float>(weights.b);
}

PreviewStretch::PreviewStretch(const StretchSolution& solution, PreviewSource source, bool boundHighlights)
    : PreviewStretch() {
    // The delegated default constructor has already sized `tables` for two tables of zeros, which
    // `copyTable` relies on. The last branch reads the contrast solution without a test, so a
    // solution must hold one of the three families.
    uniforms.source = static_cast<std::uint32_t>(source);
    uniforms.boundHighlights = boundHighlights ? 1 : 0;
    if (const Stretch::FlatSolution* flat = solution.flatSolution()) {
        uniforms.mode = 0;
        uniforms.setGains(flat->gains, flat->offsets, flat->weights);
        uniforms.grip = static_cast<float>(flat->grip);
        uniforms.contrast = static_cast<float>(flat->contrast);
        uniforms.blackPoint = static_cast<float>(flat->blackPoint);
        uniforms.blackLevel = static_cast<float>(flat->blackLevel);
        uniforms.strength = static_cast<float>(flat->strength);
        uniforms.flatD = static_cast<float>(flat->d);
        uniforms.flatKnee = static_cast<float>(flat->knee);
        uniforms.pivot = static_cast<float>(flat->skyDisplayLevel());
        // One curve is enough for this mode, so table B stays zeros and `scaleB` stays 1.
        copyTable(CurveTable<NormalizedAsinh>(NormalizedAsinh(flat->d, flat->knee)), tables, 0, uniforms.scaleA);
    } else if (const Stretch::GHSSolution* ghs = solution.ghsSolution()) {
        uniforms.mode = 1;
        uniforms.setGains(ghs->gains, ghs->offsets, ghs->weights);
        uniforms.grip = static_cast<float>(ghs->grip);
        uniforms.contrast = static_cast<float>(ghs->contrast);
        uniforms.blackPoint = static_cast<float>(ghs->blackPoint);
        uniforms.blackLevel = static_cast<float>(ghs->blackLevel);
        uniforms.pivot = static_cast<float>(ghs->skyDisplayLevel());
        setPass(ghs->chain.pass1, uniforms.pass1D, uniforms.pass1B, uniforms.pass1SP, uniforms.pass1HP,
                uniforms.pass1Lo, uniforms.pass1Hi);
        setPass(ghs->chain.pass2, uniforms.pass2D, uniforms.pass2B, uniforms.pass2SP, uniforms.pass2HP,
                uniforms.pass2Lo, uniforms.pass2Hi);
        // This is the chain's own black point, a separate value from the solution's `blackPoint`
        // stored above.
        uniforms.ghsReset = static_cast<float>(ghs->chain.blackPoint);
        copyTable(CurveTable<Stretch::GHSCurve>(ghs->chain.pass1), tables, 0, uniforms.scaleA);
        copyTable(CurveTable<Stretch::GHSCurve>(ghs->chain.pass2), tables, tableLength, uniforms.scaleB);
    } else {
        const StretchSolution::Contrast& contrast = *solution.contrastSolution();
        uniforms.mode = 2;
        // The measured black levels travel in the offset fields. This family is collected without
        // sensor weights, so the Rec. 709 weights stand in their place.
        uniforms.setGains(contrast.stats.gain, contrast.stats.black, LuminanceWeights::rec709);
        uniforms.span = static_cast<float>(contrast.stats.span);
        uniforms.contrast = static_cast<float>(contrast.contrast);
        const double w = std::isnan(contrast.skyTarget) ? 0.02 : std::clamp(contrast.skyTarget, 0.02, 0.45);
        const double xMed = contrast.stats.xMed;
        // Solves the midtones transfer function for the midtone that sends `xMed` to `w`. With `w`
        // 0.2 and `xMed` 0.05 this is 0.04 / 0.23, about 0.174; with `xMed` equal to `w` it is
        // 0.5, which changes nothing. The clamp keeps the midtone off 0 and 1, for instance when
        // `xMed` is 0.
        uniforms.midtone = static_cast<float>(std::clamp((1 - w) * xMed / (w + (1 - 2 * w) * xMed), 0.001, 0.999));
        uniforms.pivot = static_cast<float>(Stretch::darkSkyDisplayLevel(contrast.stats, contrast.skyTarget));
    }
}

PreviewRenderDescription::PreviewRenderDescription(const Recipe& recipe, const PostStackStatistics& statistics,
                                                   bool starLayer, std::int64_t smoothRadius) {
    const StretchSolution solution = statistics.solution(recipe);
    // The base bounds its own highlights only when it is the whole picture. With a star layer,
    // neither the base nor the star stretch does.
    base = PreviewStretch(solution, PreviewSource::base, !starLayer);
    if (starLayer) {
        if (recipe.starRendering == StarRendering::scene) {
            // Scene rendering uses the same solution and source as `base`, so the two stretches
            // differ only in `starAmount`.
            stars = PreviewStretch(solution, PreviewSource::base, false);
            stars->uniforms.starAmount = static_cast<float>(clampedOr(recipe.starStretch, 0, 2, 0));
            compose.rendering = 1;
        } else {
            // The star layer gets a flat stretch of its own, in every mode.
            stars = PreviewStretch(StretchSolution::flat(statistics.starLayerSolution(recipe)), PreviewSource::stars,
                                   false);
            compose.rendering = 2;
        }
    }
    // A negative radius becomes 0, which switches smoothing off. The range check has to come
    // before the cast, which would otherwise wrap 4294967296 round to 0.
    const std::int64_t radius = std::max<std::int64_t>(0, smoothRadius);
    if (radius > std::numeric_limits<std::uint32_t>::max())
        throw PreconditionError("The chroma smoothing radius does not fit 32 bits.");
    compose.smoothRadius = static_cast<std::uint32_t>(radius);
    compose.floorLift = static_cast<float>(clampedOr(recipe.floorLift, 0, 0.3, 0));
    compose.shoulderStart = 0.9f;
    compose.blackLimit = PreviewReadout::blackLimit;
    compose.whiteLimit = PreviewReadout::whiteLimit;
    // Without a star layer the palette stays 0 and the strength 1, whatever the recipe asks for.
    if (starLayer) {
        compose.palette = recipe.palette == Palette::hubble ? 1 : 0;
        compose.oiiiStrength = static_cast<float>(clampedOr(recipe.oiiiStrength, 1, 3, 1));
    }
    compose.neutralSkyLevel = static_cast<float>(solution.neutralSkyDisplayLevel());
    // The recipe's tint is limited to -10 to 10 and then divided by 255 to give display units: 5
    // becomes about 0.0196.
    compose.shadowTintRed = static_cast<float>(clampedOr(recipe.shadowTintRed, -10, 10, 0) / 255.0);
    compose.shadowTintBlue = static_cast<float>(clampedOr(recipe.shadowTintBlue, -10, 10, 0) / 255.0);
    compose.removeGreen = static_cast<float>(clampedOr(recipe.removeGreen, 0, 1, 0));
    compose.saturation = static_cast<float>(clampedOr(recipe.saturation, 0, 1, 0));
}

PreviewRenderDescription::PreviewRenderDescription(const StretchSolution& solution, double floorLift,
                                                   bool boundHighlights)
    : base(solution, PreviewSource::base, boundHighlights) {
    // `compose.rendering` stays 0 and `stars` stays empty. The neutral sky level also keeps its
    // default of 0 here; it is not taken from the solution.
    compose.floorLift = static_cast<float>(clampedOr(floorLift, 0, 0.3, 0));
    compose.blackLimit = PreviewReadout::blackLimit;
    compose.whiteLimit = PreviewReadout::whiteLimit;
}

}  // namespace velnor
