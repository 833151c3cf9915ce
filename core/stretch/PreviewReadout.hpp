#pragma once
#include <array>
#include <vector>

namespace velnor {

/// The clipping limits and histogram size shared by the CPU and GPU previews.
namespace PreviewReadout {

/// Bins per channel of a preview histogram.
inline constexpr int histogramBins = 128;
/// Half a 16-bit step above 0: a pixel whose three channels all lie below it is black-clipped.
inline constexpr float blackLimit = static_cast<float>(0.5 / 65535.0);
/// Half a 16-bit step below 1: a pixel with a channel at or above it is white-clipped.
inline constexpr float whiteLimit = static_cast<float>(1.0 - 0.5 / 65535.0);
/// The colour black-clipped pixels are painted with: pure blue.
inline constexpr std::array<float, 3> blackClippingPaint = {0.0f, 0.0f, 1.0f};

/// All three channels below `blackLimit`.
inline bool isBlackClipped(float r, float g, float b) { return r < blackLimit && g < blackLimit && b < blackLimit; }
/// At least one channel at or above `whiteLimit`.
inline bool isWhiteClipped(float r, float g, float b) { return r >= whiteLimit || g >= whiteLimit || b >= whiteLimit; }
/// The histogram bin of a channel value: min(127, max(0, ⌊v × 128⌋)); a value that is not a number falls in bin 0.
int histogramBin(float v);

/// Paints every black-clipped whole pixel of a stretched interleaved RGB array with
/// `blackClippingPaint`, in place; other pixels, a trailing partial pixel and arrays
/// shorter than one pixel are left alone.
void paintBlackClipping(std::vector<float>& stretched);

}  // namespace PreviewReadout

}  // namespace velnor
