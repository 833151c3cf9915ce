/*
 * Tiles the frame into boxes from its origin and reduces each to a sky level per colour channel.
 * Rows of boxes are processed in parallel: a box gathers its live, finite pixels, is dropped if
 * too few remain, and otherwise has each channel sorted and passed to the sky level estimate.
 * Results go into one slot per grid position, so chunks never write to the same element, and the
 * filled slots are then packed in row order.
 */
#include "core/gradient/SkyBoxGrid.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <optional>

#include "core/gradient/GradientRemover.hpp"

namespace velnor {

namespace {

// Ascending sort of finite floats: a least-significant-digit radix sort on
// order-preserving 32-bit keys, three passes of 11, 11 and 10 bits; a pass in
// which every key shares the digit is skipped. `keys` and `scratch` are reused
// between calls so a chunk allocates only while its lists grow.
class FloatSorter {
public:
    void sort(std::vector<float>& values) {
        const std::size_t n = values.size();
        // Each radix pass clears 2048 counters whatever the length, which does not pay off for
        // short lists.
        if (n < 64) {
            std::sort(values.begin(), values.end());
            return;
        }
        keys_.resize(n);
        scratch_.resize(n);
        for (std::size_t i = 0; i < n; ++i) {
            const std::uint32_t bits = std::bit_cast<std::uint32_t>(values[i]);
            // Makes unsigned order equal float order. Negative values have all bits flipped, so
            // larger magnitudes come first; the others get the top bit set and land above them.
            // 1.0 becomes 0xBF800000 and −1.0 becomes 0x407FFFFF.
            keys_[i] = (bits & 0x80000000u) ? ~bits : (bits | 0x80000000u);
        }
        std::uint32_t* from = keys_.data();
        std::uint32_t* to = scratch_.data();
        for (int shift : {0, 11, 22}) {
            counts_.fill(0);
            for (std::size_t i = 0; i < n; ++i) ++counts_[(from[i] >> shift) & 0x7FFu];
            // A skipped pass must not swap the buffers, because the current order is still in
            // from.
            if (counts_[(from[0] >> shift) & 0x7FFu] == n) continue;
            std::size_t sum = 0;
            // Turns counts into start positions: 2, 0, 3 becomes 0, 2, 2.
            for (auto& c : counts_) {
                const std::size_t here = c;
                c = sum;
                sum += here;
            }
            // Walking forwards keeps equal digits in their earlier order, which the later passes
            // rely on.
            for (std::size_t i = 0; i < n; ++i) to[counts_[(from[i] >> shift) & 0x7FFu]++] = from[i];
            std::swap(from, to);
        }
        // Reads from whichever buffer was written last, since skipped passes make the number of
        // swaps vary.
        for (std::size_t i = 0; i < n; ++i) {
            const std::uint32_t key = from[i];
            values[i] = std::bit_cast<float>((key & 0x80000000u) ? (key & 0x7FFFFFFFu) : ~key);
        }
    }

private:
    std::vector<std::uint32_t> keys_, scratch_;
    std::array<std::size_t, 2048> counts_{};
};

}  // namespace

SkyBoxGrid::SkyBoxGrid(const ImageBuffer& image, std::span<const float> live, std::int64_t boxWidth,
                       std::int64_t boxHeight, const CancellationToken& cancellation, Parallelism parallelism) {
    const std::int64_t W = image.width;
    const std::int64_t H = image.height;
    if (W < 0 || H < 0 || static_cast<std::int64_t>(live.size()) != W * H)
        throw PreconditionError("The live mask of a sky-box grid must hold one value per pixel.");
    if (boxWidth <= 0 || boxHeight <= 0) throw PreconditionError("Sky boxes must have a positive size.");
    // An empty frame yields no boxes but still honours a cancellation request.
    if (W == 0 || H == 0) {
        cancellation.checkCancellation();
        return;
    }

    // Rounds up, so the last column and row may hold narrower boxes: width 1000 with boxes of 300
    // gives 4 columns, the last 100 wide.
    const std::int64_t columns = (W + boxWidth - 1) / boxWidth;
    const std::int64_t rows = (H + boxHeight - 1) / boxHeight;
    std::vector<std::optional<Box>> slots(static_cast<std::size_t>(columns * rows));
    const float* px = image.pixels.data();

    ParallelRows::map(live, std::span<std::optional<Box>>(slots), rows, cancellation, 1, parallelism,
                      [&](std::span<const float> liveValues, std::span<std::optional<Box>> out, std::int64_t begin,
                          std::int64_t end) {
                          // Declared inside the chunk function so that no two chunks share
                          // buffers, while the boxes of one chunk reuse them.
                          std::vector<float> red, green, blue;
                          FloatSorter sorter;
                          red.reserve(static_cast<std::size_t>(boxWidth * boxHeight));
                          green.reserve(red.capacity());
                          blue.reserve(red.capacity());
                          for (std::int64_t r = begin; r < end; ++r) {
                              const std::int64_t y0 = r * boxHeight;
                              const std::int64_t height = std::min(H - y0, boxHeight);
                              for (std::int64_t c = 0; c < columns; ++c) {
                                  const std::int64_t x0 = c * boxWidth;
                                  const std::int64_t width = std::min(W - x0, boxWidth);
                                  red.clear();
                                  green.clear();
                                  blue.clear();
                                  for (std::int64_t y = y0; y < y0 + height; ++y) {
                                      for (std::int64_t x = x0; x < x0 + width; ++x) {
                                          const std::int64_t i = y * W + x;
                                          if (!(liveValues[static_cast<std::size_t>(i)] > 0)) continue;
                                          const float* p = px + 3 * i;
                                          // Non-finite samples are no data: they never reach the sort.
                                          if (!std::isfinite(p[0]) || !std::isfinite(p[1]) || !std::isfinite(p[2]))
                                              continue;
                                          red.push_back(p[0]);
                                          green.push_back(p[1]);
                                          blue.push_back(p[2]);
                                      }
                                  }
                                  // The three lists grow together, so the red count stands for all
                                  // channels.
                                  const std::int64_t n = static_cast<std::int64_t>(red.size());
                                  // Requires 30 percent usable pixels in integer arithmetic: a box
                                  // of 100 pixels needs 30. The clipped size is used, so a partial
                                  // box is judged by its own area, and an empty list never reaches
                                  // the sorting or the level estimate.
                                  if (10 * n < 3 * width * height) continue;
                                  sorter.sort(red);
                                  sorter.sort(green);
                                  sorter.sort(blue);
                                  Box box;
                                  box.cell = Cell{c, r};
                                  // Uses the centre of the clipped box, not of a full one. With W
                                  // = 1000, a box from 900 to 1000 has its centre at 950 and u =
                                  // 0.9.
                                  box.u = 2.0 * (static_cast<double>(x0) + static_cast<double>(width) / 2.0) /
                                              static_cast<double>(W) -
                                          1.0;
                                  box.v = 2.0 * (static_cast<double>(y0) + static_cast<double>(height) / 2.0) /
                                              static_cast<double>(H) -
                                          1.0;
                                  box.levels = {GradientRemover::skyLevel(red), GradientRemover::skyLevel(green),
                                                GradientRemover::skyLevel(blue)};
                                  out[static_cast<std::size_t>(r * columns + c)] = box;
                              }
                          }
                      });

    // Dropped boxes leave no gap, so an index into boxes is not a grid position; the cell stored
    // in each box keeps that.
    for (auto& slot : slots)
        if (slot) boxes.push_back(*slot);
}

}  // namespace velnor
