#include "core/stacking/Stacker.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <utility>

#include "core/util/SmallSort.hpp"

namespace velnor {

namespace {

constexpr double greatest = std::numeric_limits<double>::max();
constexpr double sigmaFloor = 1.0 / 65535.0;

// MARK: Sorting networks

template <std::size_t N>
struct Network {
    static constexpr auto pairs = batcherPairs<N>();

    // Both are inlined: the network is one straight run of minima and maxima.
    template <std::size_t... I>
    [[gnu::always_inline]] static void run(double* v, std::index_sequence<I...>) {
        ((compareExchange(v[pairs[I].first], v[pairs[I].second])), ...);
    }
    [[gnu::always_inline]] static void compareExchange(double& x, double& y) {
        const double a = x, b = y;
        x = std::min(a, b);
        y = std::max(a, b);
    }
    static void sort(double* v, std::size_t n) {
        // Finite samples only, so padding with +inf leaves them in front.
        std::fill(v + n, v + N, std::numeric_limits<double>::infinity());
        run(v, std::make_index_sequence<pairs.size()>());
    }
};

// Samples sorted by one network at most; larger counts are sorted in runs of
// this many and merged.
constexpr std::size_t networkRun = 64;

// Sorts v[0 ..< n], n ≤ networkRun, ascending; `v` has room for networkRun values.
void sortRun(double* v, std::size_t n) {
    if (n <= 1) return;
    if (n == 2) {
        if (v[1] < v[0]) std::swap(v[0], v[1]);
        return;
    }
    if (n <= 4) return Network<4>::sort(v, n);
    if (n <= 8) return Network<8>::sort(v, n);
    if (n <= 16) return Network<16>::sort(v, n);
    if (n <= 32) return Network<32>::sort(v, n);
    return Network<64>::sort(v, n);
}

// Merges the ascending runs a[0 ..< na] and b[0 ..< nb] into `out` without a
// branch on the values.
void mergeRuns(const double* a, std::size_t na, const double* b, std::size_t nb, double* out) {
    std::size_t i = 0, j = 0, k = 0;
    while (i < na && j < nb) {
        const double x = a[i], y = b[j];
        const bool takeB = y < x;
        out[k++] = takeB ? y : x;
        j += takeB ? 1 : 0;
        i += takeB ? 0 : 1;
    }
    while (i < na) out[k++] = a[i++];
    while (j < nb) out[k++] = b[j++];
}

// Sorts v[0 ..< n] ascending; `v` has room for n rounded up to a whole
// number of runs, `spare` for n values. The result is the array a
// comparison sort gives.
void sortSamples(double* v, std::size_t n, double* spare) {
    if (n <= networkRun) return sortRun(v, n);
    for (std::size_t start = 0; start < n; start += networkRun) sortRun(v + start, std::min(networkRun, n - start));
    double* from = v;
    double* to = spare;
    for (std::size_t width = networkRun; width < n; width *= 2) {
        for (std::size_t low = 0; low < n; low += 2 * width) {
            const std::size_t middle = std::min(low + width, n), high = std::min(low + 2 * width, n);
            mergeRuns(from + low, middle - low, from + middle, high - middle, to + low);
        }
        std::swap(from, to);
    }
    if (from != v) std::copy(from, from + n, v);
}

// MARK: Clipping

// First index whose value is not below `key` (branch-free binary search).
std::int64_t firstNotBelow(const double* v, std::int64_t n, double key) {
    if (n == 0) return 0;
    const double* base = v;
    while (n > 1) {
        const std::int64_t half = n / 2;
        base = base[half - 1] < key ? base + half : base;
        n -= half;
    }
    return (base - v) + (*base < key ? 1 : 0);
}

// First index whose value is above `key`.
std::int64_t firstAbove(const double* v, std::int64_t n, double key) {
    if (n == 0) return 0;
    const double* base = v;
    while (n > 1) {
        const std::int64_t half = n / 2;
        base = base[half - 1] <= key ? base + half : base;
        n -= half;
    }
    return (base - v) + (*base <= key ? 1 : 0);
}

// The clipping interval of already sorted, finite samples.
ClosedRange clipSorted(const double* v, std::int64_t n, double kappa, std::int64_t iterations) {
    double lo = -greatest, hi = greatest;
    const std::int64_t passes = std::max<std::int64_t>(iterations, 1);
    for (std::int64_t pass = 0; pass < passes; ++pass) {
        std::int64_t start = 0, end = n;
        if (pass > 0) {
            start = firstNotBelow(v, n, lo);
            end = firstAbove(v, n, hi);
        }
        const std::int64_t m = end - start;
        if (m <= 0) break;  // nothing left inside the bounds (a negative kappa)
        const std::int64_t half = m / 2;
        const double median = v[start + half];
        // The MAD is the (half + 1)-th smallest deviation from the median. The
        // samples nearest the median form a run of the sorted window, so it is
        // the smallest, over all runs of half + 1 samples, of the run's larger
        // end deviation: the same value walking outwards from the median gives.
        const std::int64_t run = half + 1;
        double mad = greatest;
        for (std::int64_t i = start; i + run <= end; ++i) {
            const double spread = std::max(std::fabs(v[i] - median), std::fabs(v[i + run - 1] - median));
            mad = spread < mad ? spread : mad;
        }
        double sigma = 1.4826 * mad;
        if (sigma <= sigmaFloor) sigma = sigmaFloor;
        lo = median - kappa * sigma;
        hi = median + kappa * sigma;
    }
    return {lo, hi};
}

// MARK: Per-row work

struct FrameInput {
    const float* band = nullptr;
    /// Samples per pixel of the band, and where its green and blue samples
    /// lie after its red one (a frame kept as one channel reads it three times).
    std::int64_t stride = 3;
    std::int64_t green = 1;
    std::int64_t blue = 2;
    bool hasFootprint = false;
    std::size_t index = 0;
    double offset[3] = {0, 0, 0};
    double gain[3] = {1, 1, 1};
    double weight[3] = {1, 1, 1};
};

struct RowScratch {
    explicit RowScratch(std::size_t frames)
        : capacity((std::max<std::size_t>(frames, 1) + networkRun - 1) / networkRun * networkRun) {
        for (int c = 0; c < 3; ++c) {
            samples[c].reset(new double[capacity]);
            weights[c].reset(new double[capacity]);
        }
        sorted.reset(new double[capacity]);
        merging.reset(new double[capacity]);
    }
    std::size_t capacity;
    std::unique_ptr<double[]> samples[3];  // frame order
    std::unique_ptr<double[]> weights[3];  // frame order
    std::unique_ptr<double[]> sorted;
    std::unique_ptr<double[]> merging;  // room for merging sorted runs
};

// Columns of a grey band gathered side by side.
constexpr std::int64_t greyTileColumns = 32;

// The sample and weight lists of `greyTileColumns` columns of a grey band,
// each column's at its own place, room for every frame.
struct GreyTile {
    explicit GreyTile(std::size_t frames)
        : capacity(std::max<std::size_t>(frames, 1)),
          samples(frames > 0 ? new double[capacity * greyTileColumns] : nullptr),
          weights(frames > 0 ? new double[capacity * greyTileColumns] : nullptr),
          used(new std::size_t[greyTileColumns]) {}
    std::size_t capacity;
    std::unique_ptr<double[]> samples;
    std::unique_ptr<double[]> weights;
    std::unique_ptr<std::size_t[]> used;
};

// One channel of an output pixel from its n > 0 samples and their weights,
// in frame order; `sorted` and `merging` are room for n values rounded up to
// a whole number of network runs.
float combined(const double* samples, const double* weights, std::size_t n, double* sorted, double* merging,
               double kappa, std::int64_t iterations) {
    std::copy(samples, samples + n, sorted);
    sortSamples(sorted, n, merging);
    const ClosedRange bounds = clipSorted(sorted, static_cast<std::int64_t>(n), kappa, iterations);
    const double lo = bounds.lowerBound, hi = bounds.upperBound;
    // Weighted mean of the survivors, summed in frame order.
    double sum = 0, total = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const double v = samples[i];
        const bool inside = lo <= v && v <= hi;
        sum = inside ? sum + v * weights[i] : sum;
        total = inside ? total + weights[i] : total;
    }
    return static_cast<float>(total > 0 ? sum / total : sorted[n / 2]);
}

// One output pixel from the n > 0 samples gathered in `scratch`.
void combine(RowScratch& scratch, std::size_t n, double kappa, std::int64_t iterations, float* pixel) {
    double* sorted = scratch.sorted.get();
    // A grey pixel (a mono night's: three equal channels, equally weighed)
    // is combined once; the other channels would come out the same.
    const auto same = [n](const std::unique_ptr<double[]>& a, const std::unique_ptr<double[]>& b) {
        return std::memcmp(a.get(), b.get(), n * sizeof(double)) == 0;
    };
    const bool grey = same(scratch.samples[0], scratch.samples[1]) && same(scratch.samples[0], scratch.samples[2]) &&
                      same(scratch.weights[0], scratch.weights[1]) && same(scratch.weights[0], scratch.weights[2]);
    for (int c = 0; c < (grey ? 1 : 3); ++c)
        pixel[c] = combined(scratch.samples[c].get(), scratch.weights[c].get(), n, sorted, scratch.merging.get(), kappa,
                            iterations);
    if (grey) pixel[1] = pixel[2] = pixel[0];
}

}  // namespace

// MARK: Public statics

ClosedRange Stacker::clipBounds(std::vector<double>& sorting, double kappa, std::int64_t iterations) {
    std::sort(sorting.begin(), sorting.end());
    return clipSorted(sorting.data(), static_cast<std::int64_t>(sorting.size()), kappa, iterations);
}

double Stacker::weightedMean(std::span<const double> samples, std::span<const double> weights, ClosedRange within) {
    const std::size_t n = std::min(samples.size(), weights.size());
    double sum = 0, total = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const double v = samples[i];
        if (within.lowerBound <= v && v <= within.upperBound) {
            sum += v * weights[i];
            total += weights[i];
        }
    }
    if (total > 0) return sum / total;
    if (samples.empty()) return 0;
    std::vector<double> sorted(samples.begin(), samples.end());
    std::sort(sorted.begin(), sorted.end());
    return sorted[sorted.size() / 2];
}

Stacker::Rect Stacker::largestRect(std::span<const std::uint8_t> good, std::int64_t width, std::int64_t height) {
    if (width <= 0 || height <= 0) return Rect{};
    // Bands of rows are scanned side by side. Each column's height at a
    // band's first row (good pixels straight above) follows from the bands
    // above: their run at the bottom, or all their rows when a column is
    // good throughout. Each band keeps the first rectangle of its largest
    // area, scanning as one scan from the top would; the first band holding
    // the largest area gives the rectangle that scan gives.
    constexpr std::int64_t bandRows = 64;
    const std::int64_t bands = (height + bandRows - 1) / bandRows;
    const auto W = static_cast<std::size_t>(width);
    const auto rowsOf = [&](std::int64_t band) { return std::min(bandRows, height - band * bandRows); };
    // Per band and column: the run of good pixels at the band's last row.
    std::vector<std::int64_t> run(static_cast<std::size_t>(bands) * W);
    ParallelRows::forRows(bands, 1, CancellationToken::none, Parallelism::full, [&](std::int64_t begin, std::int64_t end) {
        for (std::int64_t b = begin; b < end; ++b) {
            std::int64_t* r = run.data() + static_cast<std::size_t>(b) * W;
            for (std::int64_t i = b * bandRows; i < b * bandRows + rowsOf(b); ++i) {
                const std::uint8_t* row = good.data() + static_cast<std::size_t>(i * width);
                for (std::size_t j = 0; j < W; ++j) r[j] = row[j] ? r[j] + 1 : 0;
            }
        }
    });
    // The same room then holds each band's heights above its first row.
    std::vector<std::int64_t> carry(W, 0);
    for (std::int64_t b = 0; b < bands; ++b) {
        std::int64_t* r = run.data() + static_cast<std::size_t>(b) * W;
        const std::int64_t rows = rowsOf(b);
        for (std::size_t j = 0; j < W; ++j) {
            const std::int64_t bottom = r[j];
            r[j] = carry[j];
            carry[j] = bottom == rows ? carry[j] + rows : bottom;
        }
    }
    std::vector<Rect> bests(static_cast<std::size_t>(bands));
    ParallelRows::forRows(bands, 1, CancellationToken::none, Parallelism::full, [&](std::int64_t begin, std::int64_t end) {
        std::vector<std::pair<std::int64_t, std::int64_t>> stack;  // (start, height)
        stack.reserve(W + 1);
        for (std::int64_t b = begin; b < end; ++b) {
            std::int64_t* heights = run.data() + static_cast<std::size_t>(b) * W;
            Rect best;
            std::int64_t bestArea = 0;
            for (std::int64_t i = b * bandRows; i < b * bandRows + rowsOf(b); ++i) {
                const std::uint8_t* row = good.data() + static_cast<std::size_t>(i * width);
                for (std::size_t j = 0; j < W; ++j) heights[j] = row[j] ? heights[j] + 1 : 0;
                stack.clear();
                for (std::int64_t j = 0; j <= width; ++j) {
                    const std::int64_t f = j < width ? heights[static_cast<std::size_t>(j)] : 0;
                    std::int64_t g = j;
                    while (!stack.empty() && f < stack.back().second) {
                        const auto [t, h] = stack.back();
                        stack.pop_back();
                        g = t;
                        if (h * (j - t) > bestArea) {
                            bestArea = h * (j - t);
                            best = Rect{t, i - h + 1, j - t, h};
                        }
                    }
                    if (f >= 1 && (stack.empty() || stack.back().second < f)) stack.emplace_back(g, f);
                }
            }
            bests[static_cast<std::size_t>(b)] = best;
        }
    });
    Rect best;
    for (const Rect& r : bests)
        if (r.w * r.h > best.w * best.h) best = r;
    return best;
}

Stacker::Rect Stacker::largestRect(const std::vector<bool>& good, std::int64_t width, std::int64_t height) {
    std::vector<std::uint8_t> flags(good.begin(), good.end());
    return largestRect(std::span<const std::uint8_t>(flags), width, height);
}

// MARK: Stacking

ImageBuffer Stacker::stack(const std::vector<ImageBuffer>& frames) const {
    return stackWithCoverage(frames, CancellationToken::none).master;
}

Stacker::Stacked Stacker::stackWithCoverage(const std::vector<ImageBuffer>& frames) const {
    return stackWithCoverage(frames, CancellationToken::none);
}

ImageBuffer Stacker::stack(const std::vector<ImageBuffer>& frames, const CancellationToken& cancellation) const {
    return stackWithCoverage(frames, cancellation).master;
}

ImageBuffer Stacker::stackAllSamples(const std::vector<ImageBuffer>& frames, const CancellationToken& cancellation) const {
    if (frames.empty()) throw PreconditionError("Stacking needs at least one frame.");
    AlignedFrames store(frames.front().width, frames.front().height);
    for (const auto& frame : frames) store.appendBorrowed(frame);
    return stackCore(store, true, cancellation).master;
}

Stacker::Stacked Stacker::stackWithCoverage(const std::vector<ImageBuffer>& frames,
                                            const CancellationToken& cancellation) const {
    if (frames.empty()) throw PreconditionError("Stacking needs at least one frame.");
    // The store borrows the caller's samples: frames in memory are not copied.
    AlignedFrames store(frames.front().width, frames.front().height);
    for (const auto& frame : frames) store.appendBorrowed(frame);
    return stackCore(store, false, cancellation);
}

ImageBuffer Stacker::stack(AlignedFrames& frames, const CancellationToken& cancellation) const {
    return stackCore(frames, false, cancellation).master;
}

Stacker::Stacked Stacker::stackWithCoverage(AlignedFrames& frames, const CancellationToken& cancellation) const {
    return stackCore(frames, false, cancellation);
}

ImageBuffer Stacker::stackAllSamples(AlignedFrames& frames, const CancellationToken& cancellation) const {
    return stackCore(frames, true, cancellation).master;
}

Stacker::Stacked Stacker::stackCore(AlignedFrames& frames, bool includingAllSamples,
                                    const CancellationToken& cancellation) const {
    const std::int64_t width = frames.width(), height = frames.height();
    const std::size_t n = static_cast<std::size_t>(frames.count());
    Stacked result{ImageBuffer(width, height), Counts(static_cast<std::size_t>(width * height))};
    if (height < 1 || width < 1) return result;

    const std::int64_t bandHeight = std::max<std::int64_t>(1, frames.bandRows());
    const double kappa = this->kappa;
    const std::int64_t iterations = this->iterations;
    const auto& footprints = frames.footprints();

    for (std::int64_t s = 0; s < height; s += bandHeight) {
        const std::int64_t bandEnd = std::min(s + bandHeight, height);
        frames.withBand(s, bandEnd, [&](std::span<const std::span<const float>> views) {
            const auto normalization = frames.normalization();
            std::vector<FrameInput> active;
            for (std::size_t f = 0; f < n; ++f) {
                if (!frames.isIncluded(static_cast<std::int64_t>(f)) || views[f].empty()) continue;
                FrameInput input;
                input.band = views[f].data();
                if (frames.samplesPerPixel(static_cast<std::int64_t>(f)) == 1) {
                    input.stride = 1;
                    input.green = input.blue = 0;
                }
                input.hasFootprint = footprints[f].has_value();
                input.index = f;
                for (std::size_t c = 0; c < 3; ++c) {
                    input.offset[c] = normalization.offsets[f * 3 + c];
                    input.gain[c] = normalization.gains[f * 3 + c];
                    input.weight[c] = normalization.weights[f * 3 + c];
                }
                active.push_back(input);
            }
            // A band of one-plane frames, each normalised alike in its three
            // channels (a mono night's), gives three equal lists for every
            // pixel: one is gathered and combined.
            const bool greyBand = std::all_of(active.begin(), active.end(), [](const FrameInput& input) {
                const auto alike = [](const double (&v)[3]) { return v[0] == v[1] && v[0] == v[2]; };
                return input.stride == 1 && alike(input.offset) && alike(input.gain) && alike(input.weight);
            });

            std::span<float> master(result.master.pixels);
            std::span<std::int32_t> coverage(result.coverage);
            ParallelRows::map2(
                master, coverage, bandEnd - s, cancellation, 1,
                [&](std::span<float> out, std::span<std::int32_t> counts, std::int64_t begin, std::int64_t end) {
                    RowScratch scratch(n);
                    GreyTile tile(greyBand ? n : 0);
                    const std::size_t a = active.size();
                    std::vector<std::vector<AlignedFrames::ColumnRange>> ranges(a);
                    std::vector<std::int64_t> edges;
                    std::vector<const FrameInput*> covering;
                    covering.reserve(a);
                    for (std::int64_t r = begin; r < end; ++r) {
                        const std::int64_t y = s + r;
                        edges.assign({0, width});
                        for (std::size_t k = 0; k < a; ++k) {
                            if (active[k].hasFootprint)
                                ranges[k] = footprints[active[k].index]->columns(y, width);
                            else
                                ranges[k].assign(1, AlignedFrames::ColumnRange{0, width});
                            for (const auto& span : ranges[k]) {
                                edges.push_back(span.start);
                                edges.push_back(span.end);
                            }
                        }
                        std::sort(edges.begin(), edges.end());
                        edges.erase(std::unique(edges.begin(), edges.end()), edges.end());
                        const std::int64_t rowPixels = r * width;
                        float* outRow = out.data() + y * width * 3;
                        std::int32_t* countRow = counts.data() + y * width;
                        // Between two consecutive edges the same frames cover every column.
                        for (std::size_t e = 0; e + 1 < edges.size(); ++e) {
                            const std::int64_t x0 = edges[e], x1 = edges[e + 1];
                            covering.clear();
                            for (std::size_t k = 0; k < a; ++k)
                                for (const auto& span : ranges[k])
                                    if (span.start <= x0 && x0 < span.end) {
                                        covering.push_back(&active[k]);
                                        break;
                                    }
                            if (greyBand) {
                                // A run of columns at a time, frame by frame: each
                                // frame's samples of the run are read in one
                                // sweep, into each column's list in frame order.
                                for (std::int64_t t0 = x0; t0 < x1; t0 += greyTileColumns) {
                                    const std::int64_t columns = std::min(greyTileColumns, x1 - t0);
                                    std::size_t* used = tile.used.get();
                                    std::fill(used, used + columns, std::size_t{0});
                                    for (const FrameInput* frame : covering) {
                                        const float* values = frame->band + rowPixels + t0;
                                        const double offset = frame->offset[0], gain = frame->gain[0],
                                                     weight = frame->weight[0];
                                        const bool positiveOnly = !frame->hasFootprint && !includingAllSamples;
                                        for (std::int64_t i = 0; i < columns; ++i) {
                                            const float value = values[i];
                                            if (positiveOnly && !(value > 0)) continue;
                                            const double v0 = (static_cast<double>(value) - offset) * gain;
                                            const std::size_t at = static_cast<std::size_t>(i) * tile.capacity + used[i];
                                            tile.samples[at] = v0;
                                            tile.weights[at] = weight;
                                            used[i] += (v0 - v0) == 0 ? 1 : 0;
                                        }
                                    }
                                    for (std::int64_t i = 0; i < columns; ++i) {
                                        const std::int64_t x = t0 + i;
                                        countRow[x] = static_cast<std::int32_t>(used[i]);
                                        float* pixel = outRow + x * 3;
                                        const std::size_t at = static_cast<std::size_t>(i) * tile.capacity;
                                        pixel[0] = pixel[1] = pixel[2] =
                                            used[i] == 0 ? 0.0f
                                                         : combined(tile.samples.get() + at, tile.weights.get() + at,
                                                                    used[i], scratch.sorted.get(),
                                                                    scratch.merging.get(), kappa, iterations);
                                    }
                                }
                                continue;
                            }
                            for (std::int64_t x = x0; x < x1; ++x) {
                                std::size_t used = 0;
                                double* s0 = scratch.samples[0].get();
                                double* s1 = scratch.samples[1].get();
                                double* s2 = scratch.samples[2].get();
                                double* w0 = scratch.weights[0].get();
                                double* w1 = scratch.weights[1].get();
                                double* w2 = scratch.weights[2].get();
                                for (const FrameInput* frame : covering) {
                                    const float* p = frame->band + (rowPixels + x) * frame->stride;
                                    const float red = p[0], green = p[frame->green], blue = p[frame->blue];
                                    if (!frame->hasFootprint && !includingAllSamples &&
                                        !(red > 0 || green > 0 || blue > 0))
                                        continue;
                                    const double v0 = (static_cast<double>(red) - frame->offset[0]) * frame->gain[0];
                                    const double v1 = (static_cast<double>(green) - frame->offset[1]) * frame->gain[1];
                                    const double v2 = (static_cast<double>(blue) - frame->offset[2]) * frame->gain[2];
                                    s0[used] = v0;
                                    s1[used] = v1;
                                    s2[used] = v2;
                                    w0[used] = frame->weight[0];
                                    w1[used] = frame->weight[1];
                                    w2[used] = frame->weight[2];
                                    // A non-finite sample is no data: inf − inf and NaN − NaN are NaN.
                                    used += ((v0 - v0) + (v1 - v1) + (v2 - v2)) == 0 ? 1 : 0;
                                }
                                countRow[x] = static_cast<std::int32_t>(used);
                                float* pixel = outRow + x * 3;
                                if (used == 0)
                                    pixel[0] = pixel[1] = pixel[2] = 0;
                                else
                                    combine(scratch, used, kappa, iterations, pixel);
                            }
                        }
                    }
                });
        });
    }
    return result;
}

}  // namespace velnor
