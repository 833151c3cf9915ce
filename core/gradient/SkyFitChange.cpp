/*
 * Stores the difference between two frames once, value by value, and later takes it off tool
 * outputs. The constructor cuts the own frame to the region, checks the sizes and fills `surface`;
 * `removed` only reads `surface`, so one object can serve several outputs. In both parallel loops
 * each chunk writes its own index range, so no locking is needed.
 */
#include "core/gradient/SkyFitChange.hpp"

#include <algorithm>

#include "core/Error.hpp"
#include "core/image/Parallel.hpp"

namespace velnor {

namespace {

constexpr std::int64_t rowsPerChunk = 16;
constexpr std::int64_t samplesPerChunk = std::int64_t{1} << 16;

}  // namespace

SkyFitChange::SkyFitChange(const ImageBuffer& toolInput, const ImageBuffer& ownFrame,
                           const std::optional<CropRect>& region) {
    if (region) {
        // The copy below does no bounds test of its own, so this check must come first; it also
        // rules out a zero or negative size.
        if (!region->fits(ownFrame.width, ownFrame.height))
            throw PreconditionError("The tool region must lie inside the own sky frame.");
        const std::int64_t W = ownFrame.width;
        Samples cut(static_cast<std::size_t>(region->width * region->height * 3));
        for (std::int64_t i = 0; i < region->height; ++i) {
            // Three values per pixel: with W = 100, x = 10 and y = 5 the first row starts at value
            // 3 · (5 · 100 + 10) = 1530.
            const auto from = ownFrame.pixels.begin() + 3 * ((region->y + i) * W + region->x);
            std::copy(from, from + region->width * 3, cut.begin() + i * region->width * 3);
        }
        picture = ImageBuffer(region->width, region->height, std::move(cut));
    } else {
        picture = ownFrame;
    }
    if (toolInput.width != picture.width || toolInput.height != picture.height ||
        toolInput.pixels.size() != picture.pixels.size())
        throw PreconditionError("The tool input must have the size of the tool region.");
    surface = zeroedFloats(picture.pixels.size());
    const float* tool = toolInput.pixels.data();
    const float* own = picture.pixels.data();
    float* change = surface.data();
    ParallelRows::forRows(picture.height, rowsPerChunk, CancellationToken::none, Parallelism::full,
                          [&](std::int64_t begin, std::int64_t end) {
                              for (auto i = static_cast<std::size_t>(begin * picture.width * 3);
                                   i < static_cast<std::size_t>(end * picture.width * 3); ++i)
                                  change[i] = tool[i] - own[i];
                          });
}

ImageBuffer SkyFitChange::removed(ImageBuffer output) const {
    if (surface.empty()) return output;
    if (output.pixels.size() < surface.size())
        throw PreconditionError("A tool output must cover the whole sky-fit change.");
    float* p = output.pixels.data();
    const float* change = surface.data();
    const std::int64_t count = static_cast<std::int64_t>(surface.size());
    // Chunks count values, not rows. 150000 values give (150000 + 65535) / 65536 = 3 chunks, and
    // the inner loop cuts the last one at `count`.
    ParallelRows::forRows((count + samplesPerChunk - 1) / samplesPerChunk, 1, CancellationToken::none,
                          Parallelism::full, [&](std::int64_t begin, std::int64_t end) {
                              for (std::int64_t i = begin * samplesPerChunk; i < std::min(count, end * samplesPerChunk);
                                   ++i) {
                                  const float value = p[i] - change[i];
                                  // NaN fails this comparison and takes the 0 branch;
                                  // std::max(value, 0.0f) would pass it on.
                                  p[i] = value > 0 ? value : 0.0f;
                              }
                          });
    return output;
}

}  // namespace velnor
