#pragma once
#include <functional>
#include <string>

#include "core/develop/ClosedRange.hpp"
#include "core/develop/StarRendering.hpp"
#include "core/stretch/StretchMode.hpp"

namespace velnor {

/// How a slider position maps to a parameter value.
struct SliderResponse {
    enum class Kind {
        /// Exponential mapping on a 0...1 slider for ranges that start at 0, fine near 0; carries `steepness`.
        offsetExponential,
        /// The slider position is the value; the slider spans the value range itself.
        linear,
        /// Geometric mapping between the range ends on a 0...1 slider.
        logarithmic,
    };

    Kind kind = Kind::linear;
    /// The payload of `offsetExponential` (0 for the other cases).
    double steepness = 0;

    static constexpr SliderResponse offsetExponential(double steepness) { return {Kind::offsetExponential, steepness}; }
    static constexpr SliderResponse linear() { return {Kind::linear, 0}; }
    static constexpr SliderResponse logarithmic() { return {Kind::logarithmic, 0}; }

    /// The steepness of the scene star-stretch slider.
    static constexpr double starAmountSteepness = 180;

    /// Equal when the cases are equal and, for `offsetExponential`, the steepness too.
    constexpr bool operator==(const SliderResponse& other) const {
        if (kind != other.kind) return false;
        return kind != Kind::offsetExponential || steepness == other.steepness;
    }
};

/// One tunable development parameter: what it edits, how it is labelled,
/// its command-line flag, unit, decimals, range, default, help text and
/// slider mapping.
struct ParameterDescriptor {
    using Transform = std::function<double(double)>;

    /// A recipe field name, "temperature" or "tint" (derived recipe values), or "autoCropCoverage".
    std::string key;
    std::string label;
    std::string cliFlag;
    /// Shown after the value; "" when none.
    std::string unit;
    int fractionDigits = 0;
    ClosedRange range;
    double defaultValue = 0;
    std::string help;
    /// Stored value to shown value (identity by default).
    Transform toDisplay;
    /// Shown value to stored value (identity by default).
    Transform fromDisplay;
    SliderResponse sliderResponse;

    ParameterDescriptor(std::string key, std::string label, std::string cliFlag, std::string unit, int fractionDigits,
                        ClosedRange range, double defaultValue, std::string help, Transform toDisplay,
                        Transform fromDisplay, SliderResponse sliderResponse);
    /// As above with the identity for `toDisplay` and `fromDisplay`.
    ParameterDescriptor(std::string key, std::string label, std::string cliFlag, std::string unit, int fractionDigits,
                        ClosedRange range, double defaultValue, std::string help, SliderResponse sliderResponse);

    /// The slider's own range: `range` for a linear response, otherwise 0...1.
    ClosedRange sliderRange() const;
    /// The value at a slider position (linear: the position itself, unclamped).
    double value(double atSliderPosition) const;
    /// The slider position of a value (linear: the value itself, unclamped).
    double sliderPosition(double ofValue) const;

    // The table: shared entries, each built once on first use.
    static const ParameterDescriptor& autoCropCoverage();
    static const ParameterDescriptor& colorGrip();
    static const ParameterDescriptor& blackLevel();
    static const ParameterDescriptor& dustContrast();
    static const ParameterDescriptor& temperature();
    static const ParameterDescriptor& tint();
    static const ParameterDescriptor& balanceTrimRed();
    static const ParameterDescriptor& balanceTrimBlue();
    static const ParameterDescriptor& shadowTintRed();
    static const ParameterDescriptor& shadowTintBlue();
    static const ParameterDescriptor& removeGreen();
    static const ParameterDescriptor& saturation();
    static const ParameterDescriptor& floorLift();
    static const ParameterDescriptor& contrast();
    static const ParameterDescriptor& oiiiStrength();
    static const ParameterDescriptor& smoothColor();
    /// The scene star stretch: 0 to 2, default 0.1, offset-exponential slider.
    static const ParameterDescriptor& starStretch();
    static const ParameterDescriptor& starDefinition();
    /// The layer (older) star stretch: 0 to 1, default 0.6, linear slider.
    static const ParameterDescriptor& legacyStarStretch();
    static const ParameterDescriptor& denoiseStrength();

    /// A new sky-target entry for the stretch mode: 0.05 to the mode's upper
    /// bound (contrast 0.45, flat 0.6, ghs 0.35), default 0.15, 0.25 or 0.2.
    static ParameterDescriptor skyTarget(StretchMode mode);
    /// `starStretch()` for `scene`, `legacyStarStretch()` for `layer`.
    static const ParameterDescriptor& starStretch(StarRendering rendering);
};

}  // namespace velnor
