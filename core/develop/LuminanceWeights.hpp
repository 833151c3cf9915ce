#pragma once

namespace velnor {

/// The weights of red, green and blue in a luminance.
struct LuminanceWeights {
    double r = 0.2126;
    double g = 0.7152;
    double b = 0.0722;

    bool operator==(const LuminanceWeights&) const = default;

    /// The Rec. 709 weights (0.2126, 0.7152, 0.0722).
    static const LuminanceWeights rec709;
};

inline const LuminanceWeights LuminanceWeights::rec709{0.2126, 0.7152, 0.0722};

}  // namespace velnor
