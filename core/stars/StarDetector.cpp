#include "core/stars/StarDetector.hpp"

#include "core/Error.hpp"
#include "core/image/ImageBuffer.hpp"
#include "core/image/ParallelSelect.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <numbers>

namespace velnor {

namespace {

// Pixel mark bits.
constexpr std::uint8_t kMarked = 1;   // pushed by a region (the scan skips it)
constexpr std::uint8_t kFlooded = 2;  // visited by a whole-piece flood
constexpr std::uint8_t kCurrent = 4;  // belongs to the component being replayed

// Rows scanned per band (and the cancellation granularity), and the rows below
// a band into which its regions may grow before they count as cut.
constexpr std::int64_t kBandRows = 64;
constexpr std::int64_t kMargin = 64;

constexpr int kHalfWindow = 10;

struct Found {
    Star star;
    std::int64_t seed;  // raster index of the region's first pixel
};

struct Region {
    std::int64_t count = 0;
    double s = 0, sx = 0, sy = 0;
    bool truncated = false;  // passed maxPixels and stopped growing
    bool cut = false;        // reaches rows outside [top, bottom)
};

// Plain view of the luminance plane.
struct Plane {
    const float* lum;
    std::int64_t width;
    std::int64_t height;
};

// Depth-first 4-connected growth from `seed` inside rows [top, bottom).
// `marks` is indexed by (global index - top * width). Neighbours are visited
// left, right, up, down; a pixel is marked when pushed. When a neighbour
// above T lies outside the rows, the region is flagged as cut.
Region grow(const Plane& p, std::int64_t top, std::int64_t bottom, float threshold, std::int64_t maxPixels,
            std::uint8_t* marks, std::vector<std::int64_t>& stack, std::vector<std::int64_t>* touched,
            std::int64_t seed) {
    const float* lum = p.lum;
    const std::int64_t width = p.width;
    const std::int64_t base = top * width;
    Region r;
    stack.clear();
    stack.push_back(seed);
    marks[seed - base] |= kMarked;
    if (touched) touched->push_back(seed - base);
    auto visit = [&](std::int64_t n) {
        if (!(marks[n - base] & kMarked) && lum[n] > threshold) {
            marks[n - base] |= kMarked;
            if (touched) touched->push_back(n - base);
            stack.push_back(n);
        }
    };
    while (!stack.empty()) {
        const std::int64_t t = stack.back();
        stack.pop_back();
        r.count += 1;
        const double w = static_cast<double>(lum[t] - threshold);
        const std::int64_t x = t % width;
        const std::int64_t y = t / width;
        r.s += w;
        r.sx += static_cast<double>(x) * w;
        r.sy += static_cast<double>(y) * w;
        if (r.count > maxPixels) {
            r.truncated = true;
            break;
        }
        if (x > 0) visit(t - 1);
        if (x < width - 1) visit(t + 1);
        if (y > top)
            visit(t - width);
        else if (y > 0 && lum[t - width] > threshold)
            r.cut = true;
        if (y < bottom - 1)
            visit(t + width);
        else if (y < p.height - 1 && lum[t + width] > threshold)
            r.cut = true;
    }
    return r;
}

// Marks every pixel above T that is 4-connected to `seed` inside rows
// [top, bottom) with `bits`, walking through pixels already marked by a region.
// Calls `each(global index)` for every newly reached pixel.
template <class Each>
void flood(const Plane& p, std::int64_t top, std::int64_t bottom, float threshold, std::uint8_t* marks,
           std::uint8_t bits, std::vector<std::int64_t>& stack, std::int64_t seed, Each&& each) {
    const float* lum = p.lum;
    const std::int64_t width = p.width;
    const std::int64_t base = top * width;
    stack.clear();
    stack.push_back(seed);
    marks[seed - base] |= bits;
    each(seed);
    auto visit = [&](std::int64_t n) {
        if (!(marks[n - base] & kFlooded) && lum[n] > threshold) {
            marks[n - base] |= bits;
            each(n);
            stack.push_back(n);
        }
    };
    while (!stack.empty()) {
        const std::int64_t t = stack.back();
        stack.pop_back();
        const std::int64_t x = t % width;
        const std::int64_t y = t / width;
        if (x > 0) visit(t - 1);
        if (x < width - 1) visit(t + 1);
        if (y > top) visit(t - width);
        if (y < bottom - 1) visit(t + width);
    }
}

bool accepted(const Region& r, std::int64_t minPixels, std::int64_t maxPixels) {
    return !r.truncated && r.count >= minPixels && r.count <= maxPixels && r.s > 0;
}

Star starOf(const Region& r) { return Star(r.sx / r.s, r.sy / r.s, r.s); }

// Working memory of one band scan, reused by the bands a worker runs.
struct BandScratch {
    std::vector<std::uint8_t> marks;
    std::vector<std::int64_t> stack;
    std::vector<std::int64_t> touched;
};

class ScratchPool {
public:
    explicit ScratchPool(std::size_t marksSize) : marksSize_(marksSize) {}
    std::unique_ptr<BandScratch> acquire() {
        {
            std::lock_guard lock(mutex_);
            if (!free_.empty()) {
                auto s = std::move(free_.back());
                free_.pop_back();
                return s;
            }
        }
        auto s = std::make_unique<BandScratch>();
        s->marks.assign(marksSize_, 0);
        s->stack.reserve(1024);
        s->touched.reserve(4096);
        return s;
    }
    void release(std::unique_ptr<BandScratch> s) {
        std::lock_guard lock(mutex_);
        free_.push_back(std::move(s));
    }

private:
    std::size_t marksSize_;
    std::mutex mutex_;
    std::vector<std::unique_ptr<BandScratch>> free_;
};

// The raster scan, spread over row bands.
//
// Each band scans its own rows for seeds, letting regions grow up to kMargin
// rows below it (its window). A region that stays inside the window without
// passing maxPixels is a whole connected component whose first raster pixel is
// its seed, so the band reproduces exactly what a single raster scan grows
// from it (same seed, same visiting order, same sums). Regions that pass
// maxPixels or reach beyond the window belong to components whose outcome
// depends on the scan order across bands; their seeds are handed back and those
// components are replayed serially, pixel by pixel in raster order, exactly as
// the single scan would treat them.
std::vector<Found> scanRegions(const Plane& p, float threshold, std::int64_t minPixels, std::int64_t maxPixels,
                               const CancellationToken& cancellation) {
    const std::int64_t width = p.width, height = p.height;
    const std::int64_t bands = (height + kBandRows - 1) / kBandRows;
    std::vector<std::vector<Found>> foundPerBand(static_cast<std::size_t>(bands));
    std::vector<std::vector<std::int64_t>> deferredPerBand(static_cast<std::size_t>(bands));
    ScratchPool pool(static_cast<std::size_t>(std::min(height, kBandRows + kMargin) * width));

    const bool done = ParallelRows::chunkedPerform(
        height, kBandRows, cancellation, Parallelism::full, [&](std::int64_t begin, std::int64_t end) {
            auto scratch = pool.acquire();
            const std::int64_t top = begin;
            const std::int64_t bottom = std::min(height, end + kMargin);
            std::uint8_t* marks = scratch->marks.data();
            const std::int64_t base = top * width;
            auto& found = foundPerBand[static_cast<std::size_t>(begin / kBandRows)];
            auto& deferred = deferredPerBand[static_cast<std::size_t>(begin / kBandRows)];
            scratch->touched.clear();
            for (std::int64_t y = begin; y < end; ++y) {
                const float* row = p.lum + y * width;
                for (std::int64_t x = 0; x < width; ++x) {
                    if (!(row[x] > threshold)) continue;
                    const std::int64_t i = x + y * width;
                    if (marks[i - base] & kMarked) continue;
                    const Region r = grow(p, top, bottom, threshold, maxPixels, marks, scratch->stack,
                                          &scratch->touched, i);
                    if (r.truncated) {
                        // Keep the rest of this piece from being scanned as new seeds here.
                        auto& touched = scratch->touched;
                        flood(p, top, bottom, threshold, marks, kFlooded | kMarked, scratch->stack, i,
                              [&](std::int64_t g) { touched.push_back(g - base); });
                        deferred.push_back(i);
                    } else if (r.cut) {
                        deferred.push_back(i);
                    } else if (accepted(r, minPixels, maxPixels)) {
                        found.push_back({starOf(r), i});
                    }
                }
            }
            for (std::int64_t local : scratch->touched) marks[local] = 0;
            scratch->touched.clear();
            pool.release(std::move(scratch));
        });
    if (!done) throw CancellationError();

    std::vector<Found> all;
    std::vector<std::int64_t> deferred;
    for (auto& f : foundPerBand) all.insert(all.end(), f.begin(), f.end());
    for (auto& d : deferredPerBand) deferred.insert(deferred.end(), d.begin(), d.end());
    if (deferred.empty()) return all;

    // Serial replay of the components that no band could settle alone. The
    // marks come zeroed from the system, which clears only the pages the
    // replay touches: the components are a few small patches of the frame.
    std::sort(deferred.begin(), deferred.end());
    const std::unique_ptr<std::uint8_t[], decltype(&std::free)> marks(
        static_cast<std::uint8_t*>(std::calloc(static_cast<std::size_t>(width * height), 1)), &std::free);
    if (!marks) throw std::bad_alloc();
    std::vector<std::int64_t> stack, members;
    for (std::int64_t seed : deferred) {
        if (marks[seed] & kFlooded) continue;
        if (cancellation.isCancelled()) throw CancellationError();
        members.clear();
        std::int64_t first = seed, minX = width, maxX = -1, minY = height, maxY = -1;
        flood(p, 0, height, threshold, marks.get(), kFlooded | kCurrent, stack, seed, [&](std::int64_t g) {
            members.push_back(g);
            first = std::min(first, g);
            minX = std::min(minX, g % width);
            maxX = std::max(maxX, g % width);
            minY = std::min(minY, g / width);
            maxY = std::max(maxY, g / width);
        });
        // Deferred seeds are taken in ascending order, so this is the first one
        // of its component. A component whose first pixel was not deferred was
        // settled whole by the band that owns that pixel.
        if (first == seed) {
            for (std::int64_t y = minY; y <= maxY; ++y) {
                if ((y - minY) % kBandRows == 0 && cancellation.isCancelled()) throw CancellationError();
                for (std::int64_t x = minX; x <= maxX; ++x) {
                    const std::int64_t i = x + y * width;
                    if ((marks[i] & (kCurrent | kMarked)) != kCurrent) continue;
                    const Region r = grow(p, 0, height, threshold, maxPixels, marks.get(), stack, nullptr, i);
                    if (accepted(r, minPixels, maxPixels)) all.push_back({starOf(r), i});
                }
            }
        }
        for (std::int64_t g : members) marks[g] &= static_cast<std::uint8_t>(~kCurrent);
    }
    return all;
}

// Second-moment shape of a star in the 21 x 21 window around its truncated centroid.
void measureShape(Star& star, const Plane& p, float level) {
    const std::int64_t cx = static_cast<std::int64_t>(star.x);
    const std::int64_t cy = static_cast<std::int64_t>(star.y);
    if (cx < kHalfWindow || cy < kHalfWindow || cx + kHalfWindow > p.width - 1 || cy + kHalfWindow > p.height - 1)
        return;
    double w = 0, sx = 0, sy = 0, sxx = 0, syy = 0, sxy = 0;
    for (std::int64_t r = cy - kHalfWindow; r <= cy + kHalfWindow; ++r) {
        const float* row = p.lum + r * p.width;
        const double rd = static_cast<double>(r);
        for (std::int64_t c = cx - kHalfWindow; c <= cx + kHalfWindow; ++c) {
            const float v = row[c] - level;
            if (!(v > 0)) continue;
            const double vd = v;
            const double cd = static_cast<double>(c);
            w += vd;
            sx += cd * vd;
            sy += rd * vd;
            sxx += cd * cd * vd;
            syy += rd * rd * vd;
            sxy += cd * rd * vd;
        }
    }
    if (w <= 0) return;
    const double mx = sx / w, my = sy / w;
    const double vxx = std::max(sxx / w - mx * mx, 0.0);
    const double vyy = std::max(syy / w - my * my, 0.0);
    const double cxy = sxy / w - mx * my;
    const double a = (vxx + vyy) / 2;
    const double d = std::sqrt(cxy * cxy + (vxx - vyy) * (vxx - vyy) / 4);
    const double l1 = a + d;
    const double l2 = std::max(a - d, 0.0);
    star.fwhm = 2.3548 * std::sqrt(a);
    star.eccentricity = l1 > 0 ? std::sqrt(std::max(1 - l2 / l1, 0.0)) : 0;
    star.trailLength = std::sqrt(12 * std::max(l1 - l2, 0.0));
    star.trailAngle = std::atan2(2 * cxy, vxx - vyy) / 2 * (180 / std::numbers::pi);
}

}  // namespace

StarDetector::Sky StarDetector::robustSky(std::span<const float> values) {
    const std::size_t n = values.size();
    if (n == 0) return {};
    const std::size_t k = n < 60000 ? 1 : n / 60000;
    std::vector<double> sample;
    sample.reserve(n / k + 1);
    for (std::size_t i = 0; i < n; i += k) {
        const float v = values[i];
        if (std::isfinite(v)) sample.push_back(static_cast<double>(v));
    }
    if (sample.empty()) return {};
    // The middle values by counting the values' leading bits: the same values
    // a full selection finds, in a few passes over the sample.
    const std::size_t mid = sample.size() / 2;
    const double median = kthSmallestReordering(std::span<double>(sample), mid);
    for (double& v : sample) v = std::abs(v - median);
    return {median, kthSmallestReordering(std::span<double>(sample), mid) * 1.4826};
}

StarDetector::Analysis StarDetector::analyze(const ImageBuffer& image, const CancellationToken& cancellation) const {
    return analyzeSamples(image.pixels.data(), image.width, image.height, 3, cancellation);
}

StarDetector::Analysis StarDetector::analyzePlane(std::span<const float> plane, std::int64_t width, std::int64_t height,
                                                  const CancellationToken& cancellation) const {
    if (width > 0 && height > 0 && static_cast<std::int64_t>(plane.size()) != width * height)
        throw PreconditionError("A plane to detect stars in does not have its frame's size.");
    return analyzeSamples(plane.data(), width, height, 1, cancellation);
}

StarDetector::Analysis StarDetector::analyzeSamples(const float* px, std::int64_t width, std::int64_t height,
                                                    std::int64_t stride, const CancellationToken& cancellation) const {
    Analysis out;
    const std::int64_t n = width > 0 && height > 0 ? width * height : 0;
    if (n <= 0) return out;

    // Luminance (non-finite values become NaN, which no test ever passes) and
    // per-row sums for the mean and variance, added in row order afterwards.
    // Left unwritten: every element is written below, by the row workers. A
    // frame lane gets back the block of its frame before.
    ScratchArray<float> lumStore(static_cast<std::size_t>(n));
    const std::span<const float> lum(lumStore.data(), static_cast<std::size_t>(n));
    std::vector<double> rowSum(static_cast<std::size_t>(height)), rowSq(static_cast<std::size_t>(height));
    std::vector<std::int64_t> rowCount(static_cast<std::size_t>(height));
    {
        float* l = lumStore.data();
        // A grey frame's one sample stands for its three equal channels.
        const auto fill = [&]<std::int64_t Stride, std::int64_t Green, std::int64_t Blue>() {
            ParallelRows::forRows(height, 32, CancellationToken::none, Parallelism::full,
                                  [&](std::int64_t begin, std::int64_t end) {
                                      for (std::int64_t y = begin; y < end; ++y) {
                                          double s = 0, q = 0;
                                          std::int64_t c = 0;
                                          for (std::int64_t i = y * width, e = i + width; i < e; ++i) {
                                              const float* p = px + Stride * i;
                                              float v = 0.2126f * p[0] + 0.7152f * p[Green] + 0.0722f * p[Blue];
                                              if (!std::isfinite(v)) {
                                                  l[i] = std::numeric_limits<float>::quiet_NaN();
                                                  continue;
                                              }
                                              l[i] = v;
                                              const double d = v;
                                              s += d;
                                              q += d * d;
                                              ++c;
                                          }
                                          rowSum[static_cast<std::size_t>(y)] = s;
                                          rowSq[static_cast<std::size_t>(y)] = q;
                                          rowCount[static_cast<std::size_t>(y)] = c;
                                      }
                                  });
        };
        if (stride == 1)
            fill.template operator()<1, 0, 0>();
        else
            fill.template operator()<3, 1, 2>();
    }
    double sum = 0, sumSq = 0;
    std::int64_t finite = 0;
    for (std::int64_t y = 0; y < height; ++y) {
        sum += rowSum[static_cast<std::size_t>(y)];
        sumSq += rowSq[static_cast<std::size_t>(y)];
        finite += rowCount[static_cast<std::size_t>(y)];
    }
    const double mean = finite > 0 ? sum / static_cast<double>(finite) : 0;
    const double stddev = finite > 0 ? std::sqrt(std::max(sumSq / static_cast<double>(finite) - mean * mean, 0.0)) : 0;
    const Sky sky = robustSky(lum);
    out.background = sky.median;

    const double base = robustNoise ? sky.median : mean;
    const double noise = robustNoise ? sky.sigma : stddev;
    const float threshold = static_cast<float>(base + sigmaThreshold * noise);
    const Plane plane{lum.data(), width, height};

    std::vector<Found> found;
    if (maxPixels >= 1 && maxPixels >= minPixels) {
        found = scanRegions(plane, threshold, minPixels, maxPixels, cancellation);
    } else if (cancellation.isCancelled()) {
        // No region can be accepted; only the first row poll remains.
        throw CancellationError();
    }

    // Flux descending, then row, then column; equal keys keep the raster order
    // in which the scan met their first pixels.
    std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) {
        if (a.star.flux != b.star.flux) return a.star.flux > b.star.flux;
        if (a.star.y != b.star.y) return a.star.y < b.star.y;
        if (a.star.x != b.star.x) return a.star.x < b.star.x;
        return a.seed < b.seed;
    });
    out.detected = static_cast<std::int64_t>(found.size());
    const std::size_t keep = static_cast<std::size_t>(std::clamp<std::int64_t>(maxStars, 0, out.detected));
    out.stars.reserve(keep);
    for (std::size_t i = 0; i < keep; ++i) out.stars.push_back(found[i].star);

    const float level = static_cast<float>(sky.median + sky.sigma);
    ParallelRows::forRows(static_cast<std::int64_t>(out.stars.size()), 256, CancellationToken::none,
                          Parallelism::full, [&](std::int64_t begin, std::int64_t end) {
                              for (std::int64_t i = begin; i < end; ++i)
                                  measureShape(out.stars[static_cast<std::size_t>(i)], plane, level);
                          });
    return out;
}

std::vector<Star> StarDetector::detect(const ImageBuffer& image, const CancellationToken& cancellation) const {
    return analyze(image, cancellation).stars;
}

std::vector<Star> StarDetector::detect(const ImageBuffer& image) const {
    return analyze(image, CancellationToken::none).stars;
}

}  // namespace velnor
