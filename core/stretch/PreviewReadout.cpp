/*
 * Sorts channel values into histogram bins and paints black-clipped pixels in place.
 */
#include "core/stretch/PreviewReadout.hpp"

#include <cmath>

namespace velnor {

namespace PreviewReadout {

int histogramBin(float v) {
    const float scaled = v * static_cast<float>(histogramBins);
    // The negated test also catches NaN, which must not reach the integer cast.
    if (!(scaled > 0)) return 0;
    if (scaled >= static_cast<float>(histogramBins - 1)) return histogramBins - 1;
    return static_cast<int>(scaled);
}

void paintBlackClipping(std::vector<float>& stretched) {
    const std::size_t pixels = stretched.size() / 3;
    for (std::size_t p = 0; p < pixels; ++p) {
        float* px = stretched.data() + 3 * p;
        // The paint's blue of 1 is itself white-clipped, so clipping counted after this pass would
        // differ.
        if (isBlackClipped(px[0], px[1], px[2])) {
            px[0] = blackClippingPaint[0];
            px[1] = blackClippingPaint[1];
            px[2] = blackClippingPaint[2];
        }
    }
}

}  // namespace PreviewReadout

}  // namespace velnor
