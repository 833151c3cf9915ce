#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "core/develop/PostStackStatistics.hpp"
#include "core/develop/Recipe.hpp"
#include "core/image/LuminanceWeights.hpp"
#include "core/stretch/StretchSolution.hpp"

namespace velnor {

/// Which input a preview stretch reads: the base layer (0) or the star layer (1).
enum class PreviewSource : std::uint32_t { base = 0, stars = 1 };

/// The uniform block of one preview stretch, byte for byte the `StretchUniforms`
/// of the GPU preview program: five 32-bit unsigned integers then 36 floats,
/// 164 bytes with no gaps. Mode numbers: 0 flat, 1 generalized hyperbolic, 2 contrast.
struct PreviewStretchUniforms {
    std::uint32_t pixelCount = 0;  ///< Set by the renderer for each render.
    std::uint32_t source = 0;
    std::uint32_t mode = 0;
    std::uint32_t boundHighlights = 0;
    std::uint32_t tableSampleCount = 16384;  ///< Intervals per table; a table holds one sample more.
    float starAmount = 0;
    float gainR = 1, gainG = 1, gainB = 1;
    float offsetR = 0, offsetG = 0, offsetB = 0;
    float span = 1;
    float weightR = 0, weightG = 0, weightB = 0;
    float grip = 1;
    float contrast = 1;
    float pivot = 0;
    float blackPoint = 0;
    float blackLevel = 0;
    float strength = 1;
    float scaleA = 1, scaleB = 1;
    float flatD = 0, flatKnee = 1;
    float pass1D = 0, pass1B = 1, pass1SP = 0, pass1HP = 1, pass1Lo = 0, pass1Hi = 1;
    float pass2D = 0, pass2B = 1, pass2SP = 0, pass2HP = 1, pass2Lo = 0, pass2Hi = 1;
    float ghsReset = 0;
    float midtone = 0.5f;
    float shoulderStart = 0.9f;

    /// Stores the first three gains and offsets and the weights as floats.
    /// Throws `PreconditionError` when gains or offsets hold fewer than three values.
    void setGains(const std::vector<double>& gains, const std::vector<double>& offsets,
                  const LuminanceWeights& weights);

    bool operator==(const PreviewStretchUniforms&) const = default;
};

/// The composition's uniform block, byte for byte the `ComposeUniforms` of the GPU
/// preview program: 17 fields of 4 bytes, 68 bytes. `rendering`: 0 no star light,
/// 1 scene, 2 layer.
struct PreviewComposeUniforms {
    std::uint32_t width = 0;   ///< Set by the renderer.
    std::uint32_t height = 0;  ///< Set by the renderer.
    std::uint32_t rendering = 0;
    std::uint32_t smoothRadius = 0;  ///< Chroma blur radius in preview pixels; 0 switches smoothing off.
    float floorLift = 0;
    float shoulderStart = 0.9f;
    float blackLimit = 0;
    float whiteLimit = 1;
    std::uint32_t palette = 0;  ///< 1: Hubble palette.
    float oiiiStrength = 1;
    float neutralSkyLevel = 0;
    float shadowTintRed = 0;   ///< Display units.
    float shadowTintBlue = 0;  ///< Display units.
    float shadowTintFade = 0.25f;
    float removeGreen = 0;
    float saturation = 0;
    std::uint32_t paintClipping = 0;

    bool operator==(const PreviewComposeUniforms&) const = default;
};

static_assert(sizeof(PreviewStretchUniforms) == 164);
static_assert(offsetof(PreviewStretchUniforms, tableSampleCount) == 16);
static_assert(offsetof(PreviewStretchUniforms, starAmount) == 20);
static_assert(offsetof(PreviewStretchUniforms, span) == 48);
static_assert(offsetof(PreviewStretchUniforms, grip) == 64);
static_assert(offsetof(PreviewStretchUniforms, strength) == 84);
static_assert(offsetof(PreviewStretchUniforms, flatD) == 96);
static_assert(offsetof(PreviewStretchUniforms, pass1D) == 104);
static_assert(offsetof(PreviewStretchUniforms, pass2D) == 128);
static_assert(offsetof(PreviewStretchUniforms, ghsReset) == 152);
static_assert(offsetof(PreviewStretchUniforms, shoulderStart) == 160);
static_assert(sizeof(PreviewComposeUniforms) == 68);
static_assert(offsetof(PreviewComposeUniforms, floorLift) == 16);
static_assert(offsetof(PreviewComposeUniforms, palette) == 32);
static_assert(offsetof(PreviewComposeUniforms, neutralSkyLevel) == 40);
static_assert(offsetof(PreviewComposeUniforms, shadowTintFade) == 52);
static_assert(offsetof(PreviewComposeUniforms, paintClipping) == 64);

/// One stretch of the GPU preview: its uniforms and its two transfer tables.
struct PreviewStretch {
    /// Samples per table.
    static constexpr std::size_t tableLength = 16385;

    PreviewStretchUniforms uniforms;
    /// Table A then table B, `tableLength` samples each; a table the mode does not use is zeros.
    std::vector<float> tables;

    PreviewStretch() : tables(2 * tableLength, 0.0f) {}
    /// The stretch of a solved stretch, read from `source`, with the highlight
    /// shoulder applied in the stretch when `boundHighlights`. Never fails.
    PreviewStretch(const StretchSolution& solution, PreviewSource source, bool boundHighlights);

    bool operator==(const PreviewStretch&) const = default;
};

/// Everything one GPU preview render needs for one development state.
struct PreviewRenderDescription {
    PreviewStretch base;
    std::optional<PreviewStretch> stars;
    PreviewComposeUniforms compose;

    /// The description of a recipe from its collected statistics (already
    /// rescaled to the recipe's balance trim). `starLayer`: the preview has
    /// separate starless and star layers; `smoothRadius`: the chroma blur radius
    /// in preview pixels (below 1: off). Throws `PostStackError`
    /// (`statisticsMissing`) when the recipe's family, or the flat family that
    /// layer rendering needs, is missing; throws `PreconditionError` when
    /// `smoothRadius` does not fit 32 bits.
    PreviewRenderDescription(const Recipe& recipe, const PostStackStatistics& statistics, bool starLayer,
                             std::int64_t smoothRadius);

    /// One stretch, no star light, no cosmetics but the floor lift (clamped to 0 ... 0.3).
    PreviewRenderDescription(const StretchSolution& solution, double floorLift, bool boundHighlights);

    /// Whether black-clipped pixels are painted (`compose.paintClipping` ≠ 0).
    bool paintsBlackClipping() const { return compose.paintClipping != 0; }
    void setPaintsBlackClipping(bool paints) { compose.paintClipping = paints ? 1 : 0; }

    bool operator==(const PreviewRenderDescription&) const = default;
};

}  // namespace velnor
