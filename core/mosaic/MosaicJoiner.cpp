/*
 * Builds a mosaic master by warping panels onto a shared canvas, matching their levels to a
 * neighbour and averaging the overlaps. `join` runs the steps in a fixed order: placement, canvas
 * size, footprints, level matching, blend, trim. A footprint ties these steps together, as it maps
 * canvas pixels to panel pixels and gives the columns that corrections and weights touch.
 * `matchLevels` and `blend` work on a full set of warped panels, while `join` repeats their steps
 * with panels warped on demand. The lists run in parallel: index i is the same panel in each.
 */
#include "core/mosaic/MosaicJoiner.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <string>

#include "core/stacking/Stacker.hpp"
#include "core/util/NumberFormat.hpp"

namespace velnor {

namespace {

// Chunk size given to `ParallelRows`. The row loops below write only to pixels of their own row,
// so the split into chunks has no effect on the result.
constexpr std::int64_t rowsPerChunk = 64;

// One entry per colour channel, the three that `apply` needs before it changes anything.
std::vector<SkyLevelMatch::Normalization> neutralLevels() {
    return {SkyLevelMatch::Normalization::neutral, SkyLevelMatch::Normalization::neutral,
            SkyLevelMatch::Normalization::neutral};
}

}  // namespace

MosaicJoiner::Canvas MosaicJoiner::canvas(const std::vector<MosaicPlacement::Placed>& placed,
                                          const std::vector<PixelSize>& sizes) {
    // The bounds start inside out, so with no panels the test after the loop fails and the canvas
    // stays 0 x 0.
    double minX = std::numeric_limits<double>::infinity(), maxX = -std::numeric_limits<double>::infinity();
    double minY = minX, maxY = maxX;
    for (std::size_t i = 0; i < placed.size() && i < sizes.size(); ++i) {
        const SimilarityTransform& t = placed[i].transform;
        // The panel's image coordinates back into first-panel coordinates (similarity terms only).
        const double d = t.a * t.a + t.b * t.b;
        // Inverse of x = a·u − b·v + tx, y = b·u + a·v + ty. For example a = 2, b = 0, tx = 10
        // gives d = 4, an inverse a of 0.5 and an inverse tx of −5, so panel pixel 0 lies at −5 in
        // the first panel, and 2 · −5 + 10 is 0 again.
        const double a = t.a / d, b = -t.b / d;
        const double tx = -(a * t.tx - b * t.ty), ty = -(b * t.tx + a * t.ty);
        // Corners are pixel positions, not outer edges: a panel 100 wide reaches from 0 to 99.
        const double right = static_cast<double>(sizes[i].width - 1), bottom = static_cast<double>(sizes[i].height - 1);
        for (const auto& [x, y] : {std::pair{0.0, 0.0}, {right, 0.0}, {0.0, bottom}, {right, bottom}}) {
            const double u = a * x - b * y + tx, v = b * x + a * y + ty;
            minX = std::min(minX, u);
            maxX = std::max(maxX, u);
            minY = std::min(minY, v);
            maxY = std::max(maxY, v);
        }
    }
    Canvas result;
    if (!(minX <= maxX && minY <= maxY)) return result;
    // Rounding outwards keeps the corners inside, and the + 1 counts both end pixels. Corners from
    // −3.4 to 96.2 give origin −4 and width 97 + 4 + 1 = 102, that is pixels −4 to 97.
    result.originX = std::floor(minX);
    result.originY = std::floor(minY);
    result.width = static_cast<std::int64_t>(std::ceil(maxX) - result.originX) + 1;
    result.height = static_cast<std::int64_t>(std::ceil(maxY) - result.originY) + 1;
    return result;
}

// Works in place and is not repeatable: a second call on the same image would subtract and divide
// again, so each freshly warped panel gets it at most once.
void MosaicJoiner::apply(const std::vector<SkyLevelMatch::Normalization>& levels, ImageBuffer& image,
                         const AlignedFrames::Footprint& footprint) {
    if (levels.size() < 3) return;
    const double difference[3] = {levels[0].difference, levels[1].difference, levels[2].difference};
    const double scale[3] = {levels[0].scale, levels[1].scale, levels[2].scale};
    const std::int64_t width = image.width;
    float* pixels = image.pixels.data();
    ParallelRows::forRows(image.height, rowsPerChunk, CancellationToken::none, Parallelism::full,
                          [&](std::int64_t begin, std::int64_t end) {
                              for (std::int64_t y = begin; y < end; ++y)
                                  for (const auto& span : footprint.columns(y, width))
                                      for (std::int64_t x = span.start; x < span.end; ++x) {
                                          float* p = pixels + (x + y * width) * 3;
                                          // Computed in double and rounded to float once at the
                                          // end. With difference 0.1 and scale 2, a value of 0.5
                                          // becomes 0.2.
                                          for (int c = 0; c < 3; ++c)
                                              p[c] = static_cast<float>((static_cast<double>(p[c]) - difference[c]) /
                                                                        scale[c]);
                                      }
                          });
}

// Walks the placement links in repeated passes, because a panel may come before its reference in
// the list. If panel 2 was placed against 3 and 3 against 1, the first pass skips 2 and matches 3,
// and the second pass matches 2.
std::vector<std::vector<SkyLevelMatch::Normalization>> MosaicJoiner::matchLevels(
    std::vector<ImageBuffer>& images, const std::vector<AlignedFrames::Footprint>& footprints,
    const std::vector<MosaicPlacement::Placed>& placed) {
    // Entries beyond the shortest list are ignored, so the indexing below stays in range for all
    // three.
    const std::size_t count = std::min({images.size(), footprints.size(), placed.size()});
    std::vector<std::vector<SkyLevelMatch::Normalization>> levels(count, neutralLevels());
    if (count == 0) return levels;

    std::map<std::int64_t, std::size_t> indexOf;
    for (std::size_t i = 0; i < count; ++i) indexOf.emplace(placed[i].id, i);  // ids are unique; the first wins
    std::vector<bool> matched(count, false);
    matched[0] = true;
    std::size_t remaining = count - 1;
    while (remaining > 0) {
        std::size_t matchedThisPass = 0;
        for (std::size_t i = 0; i < count; ++i) {
            if (matched[i] || !placed[i].placedAgainst) continue;
            const auto reference = indexOf.find(*placed[i].placedAgainst);
            if (reference == indexOf.end() || !matched[reference->second]) continue;
            const std::size_t r = reference->second;
            // The reference already carries its own corrections here, so the measured levels lead
            // straight to the first panel's scale and need no chaining. `apply` must therefore run
            // before the panel is marked as matched.
            levels[i] = SkyLevelMatch::measure(images[i], images[r], footprints[i], footprints[r]);
            apply(levels[i], images[i], footprints[i]);
            matched[i] = true;
            ++matchedThisPass;
            --remaining;
        }
        // A chain that leads nowhere (a reference that is never matched) would loop for ever.
        if (matchedThisPass == 0) break;
    }
    return levels;
}

namespace {

// The running weighted sum of a blend: three colour sums and one weight per canvas pixel.
struct BlendSums {
    // Holds weighted sums while panels are added; `finish` divides them in place into the means
    // and moves the buffer out, so a `BlendSums` can be finished only once.
    ImageBuffer sum;
    std::vector<float> weight;

    BlendSums(std::int64_t width, std::int64_t height)
        : sum(width, height), weight(static_cast<std::size_t>(width * height), 0.0f) {}

    // Adds one warped panel. Panels are added in panel order, so every pixel
    // sums its panels in the same order however the panels arrive.
    void add(const ImageBuffer& image, const AlignedFrames::Footprint& footprint, double feather) {
        const std::int64_t width = sum.width;
        float* total = sum.pixels.data();
        float* weights = weight.data();
        const float* source = image.pixels.data();
        const double lastX = static_cast<double>(footprint.sourceWidth - 1);
        const double lastY = static_cast<double>(footprint.sourceHeight - 1);
        ParallelRows::forRows(sum.height, rowsPerChunk, CancellationToken::none, Parallelism::full,
                              [&](std::int64_t begin, std::int64_t end) {
                                  for (std::int64_t y = begin; y < end; ++y) {
                                      for (const auto& span : footprint.columns(y, width)) {
                                          for (std::int64_t x = span.start; x < span.end; ++x) {
                                              // The footprint's transform takes the canvas pixel
                                              // back to its place in the unwarped panel, where the
                                              // distance to the panel's own edges is measured.
                                              const PixelPoint s = footprint.transform.apply(
                                                  {static_cast<double>(x), static_cast<double>(y)});
                                              const double d = std::min({s.x, s.y, lastX - s.x, lastY - s.y});
                                              // The + 1 keeps the weight above 0 on the panel's
                                              // outermost pixels, so a pixel seen by one panel
                                              // only still has something to divide by. With a
                                              // feather of 96, d = 0 weighs 1/96, d = 47 weighs
                                              // 0.5, and from d = 95 on the weight is 1.
                                              const float w = static_cast<float>(std::min((d + 1) / feather, 1.0));
                                              const std::int64_t i = x + y * width;
                                              weights[i] += w;
                                              for (int c = 0; c < 3; ++c) total[i * 3 + c] += w * source[i * 3 + c];
                                          }
                                      }
                                  }
                              });
    }

    // The weighted means, and which pixels some panel gave weight.
    MosaicJoiner::Blended finish() {
        MosaicJoiner::Blended result;
        const std::int64_t count = sum.width * sum.height;
        float* total = sum.pixels.data();
        result.covered.assign(static_cast<std::size_t>(count), false);
        for (std::int64_t i = 0; i < count; ++i) {
            const float w = weight[static_cast<std::size_t>(i)];
            // Dividing by the weight cancels the feathering where one panel stands alone. In an
            // overlap, 0.2 at weight 1 and 0.4 at weight 0.5 give 0.4 / 1.5, about 0.27. Without
            // weight there is nothing to divide by, and the flag stays false for the trim.
            if (w > 0) {
                result.covered[static_cast<std::size_t>(i)] = true;
                for (int c = 0; c < 3; ++c) total[i * 3 + c] /= w;
            } else {
                for (int c = 0; c < 3; ++c) total[i * 3 + c] = 0;
            }
        }
        weight = {};
        result.image = std::move(sum);
        return result;
    }
};

}  // namespace

MosaicJoiner::Blended MosaicJoiner::blend(const std::vector<ImageBuffer>& images,
                                          const std::vector<AlignedFrames::Footprint>& footprints, double feather) {
    // The canvas size is taken from the front image, so there must be one, and the images must all
    // share that size.
    if (images.empty()) return Blended{};
    BlendSums sums(images.front().width, images.front().height);
    const std::size_t count = std::min(images.size(), footprints.size());
    for (std::size_t k = 0; k < count; ++k) sums.add(images[k], footprints[k], feather);
    return sums.finish();
}

MosaicJoiner::Trimmed MosaicJoiner::trimmed(ImageBuffer image, const std::vector<bool>& covered) {
    // `covered` is read row by row, one flag per pixel at x + y · width, which is the layout
    // `finish` writes.
    const Stacker::Rect rect = Stacker::largestRect(covered, image.width, image.height);
    if (rect.w > 0 && rect.h > 0 && (rect.w < image.width || rect.h < image.height)) {
        ImageBuffer cut = image.cropped(rect.x, rect.y, rect.w, rect.h);
        return Trimmed{std::move(cut), CropRect{rect.x, rect.y, rect.w, rect.h}};
    }
    return Trimmed{std::move(image), std::nullopt};
}

MosaicJoiner::Result MosaicJoiner::join(const std::vector<MosaicPanel>& panels, double scaleX, double scaleY,
                                        const Log& log, const CancellationToken& cancellation) const {
    const std::vector<MosaicPlacement::Placed> placed = placement.place(panels, scaleX, scaleY, cancellation);
    if (log)
        for (const auto& p : placed)
            if (p.placedAgainst)
                log("Mosaic: panel " + std::to_string(p.id) + " placed against panel " +
                    std::to_string(*p.placedAgainst) + " by " + std::to_string(p.sharedStars) + " stars, " +
                    NumberFormat::fixed(p.rmsPixels, 2) + " px");

    std::vector<PixelSize> sizes;
    sizes.reserve(panels.size());
    for (const MosaicPanel& panel : panels) sizes.push_back({panel.image.width, panel.image.height});
    const Canvas area = canvas(placed, sizes);
    if (log) log("Mosaic: canvas " + std::to_string(area.width) + "x" + std::to_string(area.height));

    // Where every panel lands on the canvas. The warped panels are made when
    // needed and let go right after, so at most two canvas-size panels are
    // held at once, whatever the number of panels: a panel is warped again
    // (with the same result) rather than kept.
    std::vector<AlignedFrames::Footprint> footprints;
    footprints.reserve(panels.size());
    // Needs one placement per panel, in panel order.
    for (std::size_t i = 0; i < panels.size(); ++i) {
        const SimilarityTransform& t = placed[i].transform;
        SimilarityTransform toPanel;
        toPanel.a = t.a;
        toPanel.b = t.b;
        // Canvas pixel (x, y) is first-panel point (x + originX, y + originY), so the origin is
        // folded into the offset. With a = 1, b = 0, tx = 5 and originX = −4 the new tx is 1:
        // canvas pixel 4 is first-panel 0, which is panel pixel 5 either way.
        toPanel.tx = t.a * area.originX - t.b * area.originY + t.tx;
        toPanel.ty = t.b * area.originX + t.a * area.originY + t.ty;
        footprints.push_back({toPanel, panels[i].image.width, panels[i].image.height});
    }
    const PixelSize canvasSize{area.width, area.height};
    // The check after the warp throws on a cancellation, so an image from an interrupted warp is
    // not measured or blended.
    const auto warped = [&](std::size_t i) {
        ImageBuffer image = placement.aligner.warp(panels[i].image, footprints[i].transform, canvasSize, cancellation);
        cancellation.checkCancellation();
        return image;
    };

    // Level matching along the placement chain, as `matchLevels` does on the
    // whole set: a panel is measured against its reference with the
    // reference's own corrections applied.
    const std::size_t count = std::min(panels.size(), placed.size());
    std::vector<std::vector<SkyLevelMatch::Normalization>> levels(count, neutralLevels());
    std::vector<bool> corrected(count, false);  // matched against a reference (the first panel never is)
    // The latest panel warped with its corrections (`none` when nothing is kept).
    constexpr std::size_t none = std::numeric_limits<std::size_t>::max();
    std::size_t lastIndex = none;
    ImageBuffer lastImage;
    // Rebuilds a panel as it was after matching. This relies on `levels[i]` not changing once
    // `corrected[i]` is set.
    const auto correctedWarp = [&](std::size_t i) {
        ImageBuffer image = warped(i);
        if (corrected[i]) apply(levels[i], image, footprints[i]);
        return image;
    };
    if (count > 0) {
        std::map<std::int64_t, std::size_t> indexOf;
        for (std::size_t i = 0; i < count; ++i) indexOf.emplace(placed[i].id, i);  // ids are unique; the first wins
        std::vector<bool> matched(count, false);
        matched[0] = true;
        std::size_t remaining = count - 1;
        while (remaining > 0) {
            std::size_t matchedThisPass = 0;
            for (std::size_t i = 0; i < count; ++i) {
                if (matched[i] || !placed[i].placedAgainst) continue;
                const auto reference = indexOf.find(*placed[i].placedAgainst);
                if (reference == indexOf.end() || !matched[reference->second]) continue;
                const std::size_t r = reference->second;
                // Warps the reference only when it is not the panel kept from the step before. In
                // a chain 1, 2, 3 the kept panel 2 serves panel 3 directly; if 2 and 3 both hang
                // on 1, panel 1 is warped a second time for 3.
                if (lastIndex != r) {
                    // Drops the old panel first, so that it is not held while the reference is
                    // being warped.
                    lastImage = ImageBuffer();
                    lastImage = correctedWarp(r);
                    lastIndex = r;
                }
                ImageBuffer image = warped(i);
                levels[i] = SkyLevelMatch::measure(image, lastImage, footprints[i], footprints[r]);
                apply(levels[i], image, footprints[i]);
                corrected[i] = true;
                // Kept with its corrections applied, as the measurement of a panel placed against
                // it requires.
                lastImage = std::move(image);
                lastIndex = i;
                matched[i] = true;
                ++matchedThisPass;
                --remaining;
            }
            // A chain that leads nowhere (a reference that is never matched) would loop for ever.
            if (matchedThisPass == 0) break;
        }
    }
    if (log)
        for (std::size_t i = 0; i < placed.size(); ++i)
            if (placed[i].placedAgainst)
                log("Mosaic: panel " + std::to_string(placed[i].id) + " exposure " +
                    NumberFormat::fixed(levels[i][0].scale, 3) + " " + NumberFormat::fixed(levels[i][1].scale, 3) +
                    " " + NumberFormat::fixed(levels[i][2].scale, 3) + " of panel " +
                    std::to_string(*placed[i].placedAgainst));

    // The blend takes the corrected panels one at a time, in panel order; a
    // kept panel other than the first would only wait in memory.
    if (lastIndex != 0) lastImage = ImageBuffer();
    BlendSums sums(area.width, area.height);
    for (std::size_t k = 0; k < count; ++k) {
        if (k == 0 && lastIndex == 0) {
            sums.add(lastImage, footprints[k], featherPixels);
            lastImage = ImageBuffer();
        } else {
            // A panel that never found a matched reference goes in with its warped values
            // unchanged, because `corrected` is still false for it.
            sums.add(correctedWarp(k), footprints[k], featherPixels);
        }
    }
    Blended blended = sums.finish();
    Trimmed cut = trimmed(std::move(blended.image), blended.covered);

    Result result;
    result.report.canvasWidth = area.width;
    result.report.canvasHeight = area.height;
    result.report.trim = cut.trim;
    // Transforms are reported for the canvas before the cut, so a position in the master needs the
    // trim offset added before they apply.
    for (std::size_t i = 0; i < placed.size(); ++i)
        result.report.panels.push_back(PanelReport{placed[i].id, footprints[i].transform, placed[i].sharedStars,
                                                   placed[i].rmsPixels, placed[i].placedAgainst, levels[i]});
    result.master = std::move(cut.image);
    return result;
}

}  // namespace velnor
