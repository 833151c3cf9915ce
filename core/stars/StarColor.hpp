#pragma once
#include <span>

namespace velnor {

/// Small per-pixel colour fixes for star colours.
namespace StarColor {

/// Wherever green lies below both red and blue, raises green to the smaller of
/// the two and rescales the pixel so that its mean stays the same (pixels
/// with a mean of 0 or less are left alone). Works in place on an interleaved
/// RGB array whose length is a multiple of 3.
void removeMagenta(std::span<float> pixels);

}  // namespace StarColor
}  // namespace velnor
