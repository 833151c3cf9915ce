#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>

#include <nlohmann/json.hpp>

#include "core/image/ImageBuffer.hpp"
#include "core/image/SimilarityTransform.hpp"
#include "core/stars/QualityFlag.hpp"
#include "core/stars/Star.hpp"

namespace velnor {

/// The quality record of one light frame. `measure` fills the first four
/// fields, `unevenness` and `trail`; the stacking pipeline adds `light` and
/// `fieldMove`. Equality is over all fields (absent equals only absent).
struct FrameQuality {
    /// Typical trail of a frame's stars.
    struct Trail {
        /// Pixels.
        double length = 0;
        /// Degrees from -90 to +90, from +x towards +y (as `Star::trailAngle`).
        double angle = 0;

        // Spelled out so the type counts as default-constructible while the
        // enclosing struct is still being defined (clang).
        Trail() {}
        Trail(double length, double angle) : length(length), angle(angle) {}

        bool operator==(const Trail&) const = default;

        /// Median trail length and axial mean angle of the stars (directions
        /// 180 degrees apart count as one); nothing for an empty list.
        static std::optional<Trail> typical(std::span<const Star> stars);
    };

    /// Move of a frame's field against the reference frame.
    struct FieldMove {
        /// Pixels.
        double dx = 0;
        double dy = 0;
        /// Arcminutes.
        double turnArcmin = 0;

        FieldMove() {}
        FieldMove(double dx, double dy, double turnArcmin) : dx(dx), dy(dy), turnArcmin(turnArcmin) {}
        /// From a frame's transform: where the frame centre (width / 2, height / 2)
        /// moves to (distortion included), and the turn atan2(b, a) in arcminutes.
        FieldMove(const SimilarityTransform& transform, std::int64_t width, std::int64_t height);

        bool operator==(const FieldMove&) const = default;
    };

    /// Stars found: the detector's `detected` count (before its cut to maxStars).
    std::int64_t starCount = 0;
    /// Median FWHM in pixels of the measured stars; 0 when none was measured.
    double fwhm = 0;
    /// Median eccentricity of the measured stars; 0 when none was measured.
    double eccentricity = 0;
    /// Sky level: the detector's robust luminance median.
    double background = 0;
    /// Light relative to the clearest frame of the run (1 = as clear).
    std::optional<double> light = std::nullopt;
    /// Spread of the sky level over a 3 x 3 grid of cells.
    std::optional<double> unevenness = std::nullopt;
    /// Typical trail of the measured stars; absent when none was measured.
    std::optional<Trail> trail = std::nullopt;
    /// Move of the field against the reference frame.
    std::optional<FieldMove> fieldMove = std::nullopt;

    bool operator==(const FrameQuality&) const = default;

    /// The record of a frame from its detector results. Measured stars are
    /// those with `fwhm` above 0. `light` and `fieldMove` stay absent.
    static FrameQuality measure(std::span<const Star> stars, double background, std::int64_t detected,
                                const ImageBuffer& frame);
    /// As `measure` for a grey frame held as its one channel `plane` (width ×
    /// height samples).
    static FrameQuality measurePlane(std::span<const Star> stars, double background, std::int64_t detected,
                                     std::span<const float> plane, std::int64_t width, std::int64_t height);

    /// Sky unevenness of a frame from its green samples: (largest - smallest)
    /// / median of the nine cell medians of a 3 x 3 grid, sampled with a step
    /// growing with the cell area. 0 for frames under 3 x 3 pixels or a median
    /// cell level of 0 or less. Non-finite samples are left out.
    static double unevennessOf(const ImageBuffer& frame);

private:
    /// The record from the frame's green samples, `stride` floats apart
    /// from `green` on.
    static FrameQuality measureSamples(std::span<const Star> stars, double background, std::int64_t detected,
                                       const float* green, std::int64_t stride, std::int64_t width,
                                       std::int64_t height);
    static double unevennessOf(const float* green, std::int64_t stride, std::int64_t width, std::int64_t height);
};

/// JSON: "starCount", "fwhm", "eccentricity", "background" always; "light",
/// "unevenness", "trail" and "fieldMove" only when present. Reading requires the
/// first four and treats a missing or null optional key as absent.
void to_json(nlohmann::json& j, const FrameQuality& q);
void from_json(const nlohmann::json& j, FrameQuality& q);
/// JSON: "length" and "angle", both required.
void to_json(nlohmann::json& j, const FrameQuality::Trail& t);
void from_json(const nlohmann::json& j, FrameQuality::Trail& t);
/// JSON: "dx", "dy" and "turnArcmin", all required.
void to_json(nlohmann::json& j, const FrameQuality::FieldMove& m);
void from_json(const nlohmann::json& j, FrameQuality::FieldMove& m);

}  // namespace velnor

template <>
struct std::hash<velnor::FrameQuality::Trail> {
    std::size_t operator()(const velnor::FrameQuality::Trail& t) const noexcept;
};
template <>
struct std::hash<velnor::FrameQuality::FieldMove> {
    std::size_t operator()(const velnor::FrameQuality::FieldMove& m) const noexcept;
};
template <>
struct std::hash<velnor::FrameQuality> {
    std::size_t operator()(const velnor::FrameQuality& q) const noexcept;
};
