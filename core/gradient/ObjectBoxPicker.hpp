#pragma once
#include <set>
#include <vector>

#include "core/gradient/SkyBoxGrid.hpp"

namespace velnor {

/// The inputs of one structure search kept with a removal's sample report, so
/// that object boxes can be re-picked at another sensitivity without touching
/// the picture. Index k of the data is index k of the report's boxes.
struct ObjectBoxPicker {
    struct ClosedRange {
        double lowerBound;
        double upperBound;
    };

    /// The sensitivity slider's range.
    static constexpr ClosedRange sensitivityRange{-5.0, 1.0};
    /// At this sensitivity the picker repeats the removal's own search.
    static constexpr double defaultSensitivity = 0.0;

    std::vector<SkyBoxGrid::Cell> cells;
    std::vector<double> us;
    std::vector<double> vs;
    /// By channel (red, green, blue), then by box.
    std::vector<std::vector<double>> medians;
    int minimumBoxes = 0;

    /// The boxes the structure search marks with every threshold scaled by
    /// 2^(−sensitivity): +1 halves the thresholds and marks more, −5 multiplies
    /// them by 32 and marks fewer. Empty when structure covers the frame.
    std::set<int> objectBoxes(double sensitivity) const;

    bool operator==(const ObjectBoxPicker&) const = default;
};

}  // namespace velnor
