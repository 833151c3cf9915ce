#pragma once

namespace velnor {

/// A CIE 1931 xy chromaticity: the white point a camera RAW is developed to.
struct Chromaticity {
    double x = 0;
    double y = 0;
    bool operator==(const Chromaticity&) const = default;
};

}  // namespace velnor
