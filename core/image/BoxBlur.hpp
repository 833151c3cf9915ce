#pragma once
#include <vector>

namespace velnor {

/// Separable mean filter on a single row-major plane of floats.
namespace BoxBlur {

/// Returns the box mean of `plane` (width × height samples, row-major): first each
/// sample becomes the mean of its row within `radius` samples on either side, then
/// the same along each column of that result. Windows are cut at the image edges and
/// divided by the number of samples actually inside them. The cost is independent of
/// the radius (single-precision running sums). A radius of 0 or less returns the
/// plane unchanged. Never fails.
std::vector<float> apply(const std::vector<float>& plane, int width, int height, int radius);

}  // namespace BoxBlur

}  // namespace velnor
