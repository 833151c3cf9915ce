#include "core/stacking/NightHotPixels.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <utility>

#include "core/image/FITSFrameReader.hpp"
#include "core/image/OrderedPrefetch.hpp"
#include "core/image/ParallelSelect.hpp"
#include "core/stacking/Calibration.hpp"
#include "core/util/SmallSort.hpp"

namespace velnor {

namespace fs = std::filesystem;

namespace {

constexpr std::int64_t minimumRowsPerChunk = 64;

/// Memory a lane holds per photosite while it decodes and calibrates a frame:
/// the file's samples, the float plane and the calibration's working plane.
constexpr std::int64_t laneBytesPerPhotosite = 12;

/// Planes whose excesses are sorted by a fixed network, and the photosites
/// taken at a time.
constexpr int sortedColumnsAtMost = 16;
constexpr std::size_t runLength = 64;
constexpr float infinity = std::numeric_limits<float>::infinity();

/// The steps that sort `sortedColumnsAtMost` values.
constexpr auto sortingNetwork = batcherPairs<static_cast<std::size_t>(sortedColumnsAtMost)>();

float upperMedianInPlace(std::vector<float>& values) {
    const auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
    std::nth_element(values.begin(), middle, values.end());
    return *middle;
}

/// The excess of photosite (x, y) at index i of a plane: its value minus the
/// median of its finite same-colour neighbours two photosites away.
inline float excessAt(const float* in, std::size_t i, std::int64_t x, std::int64_t y, std::int64_t width,
                      std::int64_t height) {
    const auto stride = static_cast<std::size_t>(width);
    if (x >= 2 && x + 2 < width && y >= 2 && y + 2 < height) {
        // Four neighbours: the middle two without sorting, when all hold data.
        const float a = in[i - 2], b = in[i + 2], c = in[i - 2 * stride], d = in[i + 2 * stride];
        if (std::isfinite(a) && std::isfinite(b) && std::isfinite(c) && std::isfinite(d)) {
            const float lo1 = std::min(a, b), hi1 = std::max(a, b), lo2 = std::min(c, d), hi2 = std::max(c, d);
            const float second = std::min(std::max(lo1, lo2), std::min(hi1, hi2));
            const float third = std::max(std::max(lo1, lo2), std::min(hi1, hi2));
            return in[i] - (second + third) * 0.5f;
        }
    }
    float neighbours[4];
    int k = 0;
    const auto take = [&](std::size_t j) {
        if (std::isfinite(in[j])) neighbours[k++] = in[j];
    };
    if (x >= 2) take(i - 2);
    if (x + 2 < width) take(i + 2);
    if (y >= 2) take(i - 2 * stride);
    if (y + 2 < height) take(i + 2 * stride);
    if (k == 0) return 0.0f;
    sortSmall(neighbours, k);
    const float median = (k % 2 == 1) ? neighbours[k / 2] : (neighbours[k / 2 - 1] + neighbours[k / 2]) * 0.5f;
    return in[i] - median;
}

}  // namespace

std::optional<std::vector<std::int64_t>> NightHotPixels::learningFrames(const std::vector<Position>& positions) {
    std::vector<std::int64_t> kept;
    for (std::size_t i = 0; i < positions.size(); ++i) {
        const Position& p = positions[i];
        bool farEnough = true;
        for (const std::int64_t k : kept) {
            const double dx = p.x - positions[static_cast<std::size_t>(k)].x;
            const double dy = p.y - positions[static_cast<std::size_t>(k)].y;
            if (!(dx * dx + dy * dy >= 16.0)) {
                farEnough = false;
                break;
            }
        }
        if (farEnough) kept.push_back(static_cast<std::int64_t>(i));
    }
    const auto count = static_cast<std::int64_t>(kept.size());
    if (count < 8) return std::nullopt;
    if (count <= 16) return kept;
    std::vector<std::int64_t> spread;
    spread.reserve(16);
    for (std::int64_t k = 0; k < 16; ++k) spread.push_back(kept[static_cast<std::size_t>(k * count / 16)]);
    return spread;
}

std::optional<NightHotPixels> NightHotPixels::learn(const std::vector<fs::path>& files,
                                                    const CalibrationSet* calibration,
                                                    const CancellationToken& cancellation) {
    if (files.empty()) return std::nullopt;
    const auto decoded = [&](const fs::path& file) {
        RawMosaic mosaic = FITSFrameReader::decodeRegularFile(file);
        if (calibration) calibration->apply(mosaic, cancellation);
        return mosaic;
    };

    // The first frame says whether the set can teach anything at all (a mono
    // set cannot) and how large the planes are; the others are decoded and
    // calibrated side by side, one lane per core as far as memory allows.
    cancellation.checkCancellation();
    RawMosaic first = decoded(files.front());
    if (!FITSFrameReader::bayerPattern(first.cards)) return std::nullopt;
    const std::int64_t width = first.width, height = first.height;
    std::vector<Samples> planes;
    planes.reserve(files.size());
    planes.push_back(std::move(first.pixels));
    first = RawMosaic();

    // Thrown by the consumer to stop the lanes at the first frame that cannot be used.
    struct Unusable {};
    const int lanes = OrderedPrefetch::frameLanes(width * height * laneBytesPerPhotosite);
    try {
        OrderedPrefetch::forEach<RawMosaic>(
            static_cast<std::int64_t>(files.size()) - 1, lanes, cancellation,
            [&](std::int64_t k, int) { return decoded(files[static_cast<std::size_t>(k + 1)]); },
            [&](std::int64_t, RawMosaic&& mosaic) {
                if (!FITSFrameReader::bayerPattern(mosaic.cards) || mosaic.width != width || mosaic.height != height)
                    throw Unusable{};
                planes.push_back(std::move(mosaic.pixels));
            });
    } catch (const Unusable&) {
        return std::nullopt;
    }
    return learn(std::move(planes), width, height);
}

NightHotPixels NightHotPixels::learn(std::vector<Samples> planes, std::int64_t width, std::int64_t height) {
    NightHotPixels map;
    map.width = width;
    map.height = height;
    map.learnedFrom = static_cast<std::int64_t>(planes.size());
    const Samples typical = typicalExcess(planes, width, height);
    planes = {};
    if (typical.empty()) return map;

    // Medians of millions of photosites, counted side by side.
    const std::size_t middle = typical.size() / 2;
    const float median = kthSmallest(typical, middle);
    // Every place is written below, on the row loop's workers.
    ScratchArray<float> deviations(typical.size());
    ParallelRows::forRows(static_cast<std::int64_t>(typical.size()), 1 << 16, CancellationToken::none,
                          Parallelism::full, [&](std::int64_t begin, std::int64_t end) {
                              for (auto i = static_cast<std::size_t>(begin); i < static_cast<std::size_t>(end); ++i)
                                  deviations[i] = std::fabs(typical[i] - median);
                          });
    const float mad = kthSmallest(deviations, middle);
    const float threshold = mad * 5.9304f;

    // Found slice by slice side by side, then joined in order: the indices ascend.
    constexpr std::int64_t slice = std::int64_t{1} << 18;
    const auto total = static_cast<std::int64_t>(typical.size());
    std::vector<std::vector<std::int64_t>> found(static_cast<std::size_t>((total + slice - 1) / slice));
    ParallelRows::forRows(static_cast<std::int64_t>(found.size()), 1, CancellationToken::none, Parallelism::full,
                          [&](std::int64_t begin, std::int64_t end) {
                              for (std::int64_t k = begin; k < end; ++k)
                                  for (std::int64_t i = k * slice; i < std::min(total, (k + 1) * slice); ++i)
                                      if (typical[static_cast<std::size_t>(i)] > threshold)
                                          found[static_cast<std::size_t>(k)].push_back(i);
                          });
    std::size_t hot = 0;
    for (const auto& indices : found) hot += indices.size();
    map.indices.reserve(hot);
    map.excess.reserve(hot);
    for (const auto& indices : found)
        for (const std::int64_t i : indices) {
            map.indices.push_back(i);
            map.excess.push_back(typical[static_cast<std::size_t>(i)]);
        }
    return map;
}

Samples NightHotPixels::typicalExcess(const std::vector<Samples>& planes, std::int64_t width, std::int64_t height) {
    // Every plane's excess at a photosite is worked out where it is needed, so
    // the learning holds no plane of excess at all.
    const std::size_t n = static_cast<std::size_t>(width * height);
    Samples typical(n);
    if (planes.empty()) return typical;
    std::vector<const float*> source;
    source.reserve(planes.size());
    for (const auto& plane : planes) source.push_back(plane.data());
    float* out = typical.data();
    const auto count = static_cast<int>(source.size());

    // The upper median of the finite excesses at one photosite.
    const auto medianAt = [&](std::vector<float>& values, std::size_t i, std::int64_t x, std::int64_t y) {
        values.clear();
        for (const float* plane : source) {
            const float excess = excessAt(plane, i, x, y, width, height);
            if (std::isfinite(excess)) values.push_back(excess);
        }
        return values.empty() ? 0.0f : upperMedianInPlace(values);
    };

    if (count > sortedColumnsAtMost) {
        ParallelRows::forRows(height, 8, CancellationToken::none, Parallelism::full,
                              [&](std::int64_t begin, std::int64_t end) {
                                  std::vector<float> values;
                                  values.reserve(source.size());
                                  for (std::int64_t y = begin; y < end; ++y)
                                      for (std::int64_t x = 0; x < width; ++x)
                                          out[static_cast<std::size_t>(y * width + x)] =
                                              medianAt(values, static_cast<std::size_t>(y * width + x), x, y);
                              });
        return typical;
    }

    // A night's few planes: a run of photosites at a time, each plane's
    // excesses side by side in a row of the run, sorted column by column with
    // one fixed network (the rows past the planes hold +inf, so the planes'
    // values come first in order). A photosite with a missing excess takes
    // the general route.
    ParallelRows::forRows(height, 8, CancellationToken::none, Parallelism::full, [&](std::int64_t begin, std::int64_t end) {
        std::array<std::array<float, runLength>, sortedColumnsAtMost> rows;
        std::array<bool, runLength> missing{};
        std::vector<float> values;
        values.reserve(source.size());
        for (std::int64_t y = begin; y < end; ++y) {
            for (std::int64_t x0 = 0; x0 < width; x0 += runLength) {
                const std::int64_t length = std::min<std::int64_t>(runLength, width - x0);
                const std::size_t i0 = static_cast<std::size_t>(y * width + x0);
                missing.fill(false);
                // Refilled for every run: a column with a missing excess can leave anything there.
                for (int p = count; p < sortedColumnsAtMost; ++p) rows[static_cast<std::size_t>(p)].fill(infinity);
                for (int p = 0; p < count; ++p) {
                    auto& row = rows[static_cast<std::size_t>(p)];
                    const float* plane = source[static_cast<std::size_t>(p)];
                    for (std::int64_t k = 0; k < length; ++k) {
                        const float excess = excessAt(plane, i0 + static_cast<std::size_t>(k), x0 + k, y, width, height);
                        row[static_cast<std::size_t>(k)] = excess;
                        missing[static_cast<std::size_t>(k)] |= !std::isfinite(excess);
                    }
                    // A short last run: its unused columns are sorted as well, harmlessly.
                    for (auto k = static_cast<std::size_t>(length); k < runLength; ++k) row[k] = 0.0f;
                }
                for (const auto& [a, b] : sortingNetwork) {
                    auto& lo = rows[a];
                    auto& hi = rows[b];
                    for (std::size_t k = 0; k < runLength; ++k) {
                        const float u = lo[k], v = hi[k];
                        lo[k] = std::min(u, v);
                        hi[k] = std::max(u, v);
                    }
                }
                const auto& middle = rows[static_cast<std::size_t>(count / 2)];
                for (std::int64_t k = 0; k < length; ++k)
                    out[i0 + static_cast<std::size_t>(k)] =
                        missing[static_cast<std::size_t>(k)]
                            ? medianAt(values, i0 + static_cast<std::size_t>(k), x0 + k, y)
                            : middle[static_cast<std::size_t>(k)];
            }
        }
    });
    return typical;
}

std::vector<float> NightHotPixels::excessOf(std::span<const float> plane, std::int64_t width, std::int64_t height) {
    std::vector<float> result(static_cast<std::size_t>(width * height), 0.0f);
    ParallelRows::map(plane, std::span<float>(result), height, minimumRowsPerChunk, Parallelism::full,
                      [&](std::span<const float> in, std::span<float> out, std::int64_t begin, std::int64_t end) {
                          for (std::int64_t y = begin; y < end; ++y)
                              for (std::int64_t x = 0; x < width; ++x) {
                                  const std::size_t i = static_cast<std::size_t>(y * width + x);
                                  out[i] = excessAt(in.data(), i, x, y, width, height);
                              }
                      });
    return result;
}

void NightHotPixels::subtract(std::span<float> plane) const {
    if (static_cast<std::int64_t>(plane.size()) != width * height || indices.empty()) return;
    for (std::size_t k = 0; k < indices.size(); ++k) plane[static_cast<std::size_t>(indices[k])] -= excess[k];
}

}  // namespace velnor
