#include "core/stacking/Stacker.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <random>

#include "tests/support/TempDir.hpp"

namespace velnor {
namespace {

// MARK: Clipping interval and weighted mean

struct ClipCase {
    const char* name;
    std::vector<double> samples;
    double kappa;
    std::int64_t iterations;
    double lower;
    double upper;
};

class ClipBoundsTest : public ::testing::TestWithParam<ClipCase> {};

TEST_P(ClipBoundsTest, GivesTheInterval) {
    const auto& c = GetParam();
    auto samples = c.samples;
    const ClosedRange bounds = Stacker::clipBounds(samples, c.kappa, c.iterations);
    EXPECT_TRUE(std::is_sorted(samples.begin(), samples.end()));
    EXPECT_DOUBLE_EQ(bounds.lowerBound, c.lower);
    EXPECT_DOUBLE_EQ(bounds.upperBound, c.upper);
}

constexpr double floorSigma = 1.0 / 65535.0;

INSTANTIATE_TEST_SUITE_P(
    Cases, ClipBoundsTest,
    ::testing::ValuesIn(std::vector<ClipCase>{
        // One sample: MAD 0, sigma falls to 1/65535.
        {"one", {0.5}, 3, 2, 0.5 - 3 * floorSigma, 0.5 + 3 * floorSigma},
        // Two samples a < b: median b, MAD b − a.
        {"two", {0.3, 0.1}, 3, 1, 0.3 - 3 * 1.4826 * 0.2, 0.3 + 3 * 1.4826 * 0.2},
        // Five equal samples and an outlier: MAD 0.
        {"outlier", {1, 1, 9, 1, 1, 1}, 3, 2, 1 - 3 * floorSigma, 1 + 3 * floorSigma},
        // Iterations 0 behave as 1.
        {"zeroIterations", {0.3, 0.1}, 3, 0, 0.3 - 3 * 1.4826 * 0.2, 0.3 + 3 * 1.4826 * 0.2},
        // Second pass on the window of the first: {1,2,3,4,100}: median 3, MAD 1 →
        // [3 − 1.4826, 3 + 1.4826] keeps {2,3,4}: median 3, MAD 1 again.
        {"secondPass", {100, 4, 3, 2, 1}, 1, 2, 3 - 1.4826, 3 + 1.4826},
        // MAD walk with the lower side winning ties: {0, 2, 4, 6}: median 4,
        // deviations sorted 0, 2, 2, 4 → element 2 is 2.
        {"evenCount", {6, 0, 4, 2}, 2, 1, 4 - 2 * 1.4826 * 2, 4 + 2 * 1.4826 * 2},
        // A negative kappa leaves nothing inside the bounds: the walk stops.
        {"negativeKappa", {1, 2, 3}, -1, 3, 2 + 1.4826, 2 - 1.4826},
    }),
    [](const auto& info) { return std::string(info.param.name); });

// The interval as the plain algorithm finds it: sort; per pass take the
// window by scanning, its median, and the MAD by walking outwards from the
// median, the lower side first on equal deviations.
ClosedRange plainClip(std::vector<double> v, double kappa, std::int64_t iterations) {
    std::sort(v.begin(), v.end());
    double lo = -std::numeric_limits<double>::max(), hi = std::numeric_limits<double>::max();
    for (std::int64_t pass = 0; pass < std::max<std::int64_t>(iterations, 1); ++pass) {
        std::vector<double> window;
        for (const double x : v)
            if (lo <= x && x <= hi) window.push_back(x);
        if (window.empty()) break;
        const auto m = static_cast<std::int64_t>(window.size()), half = m / 2;
        const double median = window[static_cast<std::size_t>(half)];
        std::int64_t down = half, up = half + 1;
        while (up < m && window[static_cast<std::size_t>(up)] <= median) ++up;
        down = up - 1;
        double mad = 0;
        for (std::int64_t step = 0; step <= half; ++step) {
            const double below = down >= 0 ? std::fabs(window[static_cast<std::size_t>(down)] - median) : 0;
            const double above = up < m ? std::fabs(window[static_cast<std::size_t>(up)] - median) : 0;
            if (down >= 0 && (up >= m || below <= above)) {
                mad = below;
                --down;
            } else {
                mad = above;
                ++up;
            }
        }
        double sigma = 1.4826 * mad;
        if (sigma <= floorSigma) sigma = floorSigma;
        lo = median - kappa * sigma;
        hi = median + kappa * sigma;
    }
    return {lo, hi};
}

// Random and awkward lists of every length up to a few hundred: ties,
// clusters, one value, huge magnitudes; any kappa (zero and negative too)
// and pass count.
TEST(ClipBounds, MatchesThePlainAlgorithm) {
    std::mt19937 rng(11);
    std::normal_distribution<double> noise(0.1, 0.02);
    std::uniform_int_distribution<int> level(0, 6);
    const std::vector<std::function<double(std::size_t)>> kinds{
        [&](std::size_t) { return noise(rng); },
        [&](std::size_t) { return level(rng) / 4.0; },
        [&](std::size_t) { return 0.25; },
        [&](std::size_t i) { return i % 3 == 0 ? 5 + noise(rng) : noise(rng); },
        [&](std::size_t i) { return (i % 2 == 0 ? 1 : -1) * 1e308 * (0.5 + noise(rng)); },
    };
    for (std::size_t kind = 0; kind < kinds.size(); ++kind)
        for (std::size_t n = 1; n <= 300; n += n < 40 ? 1 : 7) {
            std::vector<double> samples(n);
            for (std::size_t i = 0; i < n; ++i) samples[i] = kinds[kind](i);
            for (const double kappa : {3.0, 1.5, 0.0, -1.0})
                for (const std::int64_t iterations : {0, 1, 2, 5}) {
                    auto sorting = samples;
                    const auto bounds = Stacker::clipBounds(sorting, kappa, iterations);
                    const auto plain = plainClip(samples, kappa, iterations);
                    ASSERT_TRUE(std::is_sorted(sorting.begin(), sorting.end()));
                    // A zero kappa times an infinite sigma is no number on both sides.
                    const auto same = [](double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); };
                    ASSERT_TRUE(same(bounds.lowerBound, plain.lowerBound)) << kind << " n " << n << " kappa " << kappa;
                    ASSERT_TRUE(same(bounds.upperBound, plain.upperBound)) << kind << " n " << n << " kappa " << kappa;
                }
        }
}

TEST(StackerWeightedMean, UsesSamplesInsideAndFallsBackToTheUpperMedian) {
    const std::vector<double> samples{1, 2, 10}, weights{1, 3, 1};
    EXPECT_DOUBLE_EQ(Stacker::weightedMean(samples, weights, {0, 5}), (1 + 6) / 4.0);
    // Nothing inside: upper median of all samples.
    EXPECT_DOUBLE_EQ(Stacker::weightedMean(samples, weights, {20, 30}), 2);
    // Walks up to the shorter list.
    EXPECT_DOUBLE_EQ(Stacker::weightedMean(samples, std::vector<double>{1}, {0, 100}), 1);
}

// MARK: Largest rectangle

struct RectCase {
    const char* name;
    std::int64_t width, height;
    std::vector<int> good;
    Stacker::Rect expected;
};

class LargestRectTest : public ::testing::TestWithParam<RectCase> {};

TEST_P(LargestRectTest, FindsTheRectangle) {
    const auto& c = GetParam();
    std::vector<std::uint8_t> flags(c.good.begin(), c.good.end());
    EXPECT_EQ(Stacker::largestRect(flags, c.width, c.height), c.expected);
    std::vector<bool> bools(c.good.begin(), c.good.end());
    EXPECT_EQ(Stacker::largestRect(bools, c.width, c.height), c.expected);
}

// Rows are scanned in bands side by side; the rectangle must be the one a
// single scan from the top finds (the first of the largest area), also when
// runs of good pixels cross band edges or tie between bands.
TEST(LargestRect, BandsSideBySideGiveWhatOneScanGives) {
    const auto oneScan = [](const std::vector<std::uint8_t>& good, std::int64_t width, std::int64_t height) {
        Stacker::Rect best;
        std::int64_t bestArea = 0;
        std::vector<std::int64_t> heights(static_cast<std::size_t>(width), 0);
        for (std::int64_t i = 0; i < height; ++i) {
            for (std::int64_t j = 0; j < width; ++j) {
                auto& h = heights[static_cast<std::size_t>(j)];
                h = good[static_cast<std::size_t>(i * width + j)] ? h + 1 : 0;
            }
            // The maximal rectangles ending on this row, each taken where the
            // next column to its right is lower (a stack of rising heights).
            std::vector<std::pair<std::int64_t, std::int64_t>> stack;
            for (std::int64_t j = 0; j <= width; ++j) {
                const std::int64_t f = j < width ? heights[static_cast<std::size_t>(j)] : 0;
                std::int64_t start = j;
                while (!stack.empty() && f < stack.back().second) {
                    const auto [t, h] = stack.back();
                    stack.pop_back();
                    start = t;
                    if (h * (j - t) > bestArea) {
                        bestArea = h * (j - t);
                        best = Stacker::Rect{t, i - h + 1, j - t, h};
                    }
                }
                if (f >= 1 && (stack.empty() || stack.back().second < f)) stack.emplace_back(start, f);
            }
        }
        return best;
    };
    std::mt19937 rng(11);
    const std::int64_t width = 23, height = 300;
    for (const double density : {0.0, 0.6, 0.9, 0.97, 1.0}) {
        std::bernoulli_distribution isGood(density);
        std::vector<std::uint8_t> good(static_cast<std::size_t>(width * height));
        for (auto& g : good) g = isGood(rng) ? 1 : 0;
        const Stacker::Rect found = Stacker::largestRect(good, width, height);
        const Stacker::Rect expected = oneScan(good, width, height);
        EXPECT_EQ(found.w * found.h, expected.w * expected.h) << density;
        EXPECT_EQ(found, expected) << density;
    }
    // Two equal blocks in different bands, and a column good from top to bottom.
    std::vector<std::uint8_t> good(static_cast<std::size_t>(width * height), 0);
    for (std::int64_t y = 0; y < height; ++y) good[static_cast<std::size_t>(y * width + 20)] = 1;
    for (const std::int64_t top : {10, 200})
        for (std::int64_t y = top; y < top + 30; ++y)
            for (std::int64_t x = 2; x < 12; ++x) good[static_cast<std::size_t>(y * width + x)] = 1;
    EXPECT_EQ(Stacker::largestRect(good, width, height), oneScan(good, width, height));
    EXPECT_EQ(Stacker::largestRect(good, width, height), (Stacker::Rect{2, 10, 10, 30}));
}

INSTANTIATE_TEST_SUITE_P(Cases, LargestRectTest,
                         ::testing::ValuesIn(std::vector<RectCase>{
                             {"allGood", 4, 3, std::vector<int>(12, 1), {0, 0, 4, 3}},
                             {"noneGood", 4, 3, std::vector<int>(12, 0), {0, 0, 0, 0}},
                             {"upperOfEqualPair", 3, 5,
                              {1, 1, 0,  //
                               1, 1, 0,  //
                               0, 0, 0,  //
                               0, 1, 1,  //
                               0, 1, 1},
                              {0, 0, 2, 2}},
                             {"tallBeatsWide", 5, 4,
                              {1, 1, 1, 0, 1,  //
                               0, 0, 0, 0, 1,  //
                               1, 0, 0, 0, 1,  //
                               1, 1, 0, 0, 1},
                              {4, 0, 1, 4}},
                             {"stepped", 4, 3,
                              {0, 1, 1, 0,  //
                               1, 1, 1, 1,  //
                               1, 1, 1, 1},
                              {0, 1, 4, 2}},
                         }),
                         [](const auto& info) { return std::string(info.param.name); });

// MARK: Stacking against a plain reference

// The plain algorithm: per pixel and channel, sort a copy and clip, then the
// weighted mean of the survivors in frame order.
Stacker::Stacked plainStack(const Stacker& stacker, AlignedFrames& store, bool allSamples) {
    const auto w = store.width(), h = store.height();
    Stacker::Stacked out{ImageBuffer(w, h), Stacker::Counts(static_cast<std::size_t>(w * h))};
    const auto offsets = store.skyOffsets(), gains = store.skyGains(), weights = store.skyWeights();
    store.withBand(0, h, [&](std::span<const std::span<const float>> views) {
        for (std::int64_t y = 0; y < h; ++y)
            for (std::int64_t x = 0; x < w; ++x) {
                std::vector<double> samples[3], wts[3];
                for (std::size_t f = 0; f < views.size(); ++f) {
                    if (!store.isIncluded(static_cast<std::int64_t>(f))) continue;
                    const auto& fp = store.footprints()[f];
                    if (fp && !fp->covers(x, y)) continue;
                    const float* p = views[f].data() + (y * w + x) * 3;
                    if (!fp && !allSamples && !(p[0] > 0 || p[1] > 0 || p[2] > 0)) continue;
                    double v[3];
                    bool finite = true;
                    for (int c = 0; c < 3; ++c) {
                        v[c] = (static_cast<double>(p[c]) - offsets[f * 3 + c]) * gains[f * 3 + c];
                        finite = finite && std::isfinite(v[c]);
                    }
                    if (!finite) continue;
                    for (int c = 0; c < 3; ++c) {
                        samples[c].push_back(v[c]);
                        wts[c].push_back(weights[f * 3 + c]);
                    }
                }
                out.coverage[static_cast<std::size_t>(y * w + x)] = static_cast<std::int32_t>(samples[0].size());
                if (samples[0].empty()) continue;
                for (int c = 0; c < 3; ++c) {
                    auto sorting = samples[c];
                    const auto bounds = Stacker::clipBounds(sorting, stacker.kappa, stacker.iterations);
                    out.master.pixels[static_cast<std::size_t>(out.master.index(x, y) + c)] =
                        static_cast<float>(Stacker::weightedMean(samples[c], wts[c], bounds));
                }
            }
    });
    return out;
}

ImageBuffer randomFrame(std::mt19937& rng, std::int64_t w, std::int64_t h, bool withHoles) {
    ImageBuffer frame(w, h);
    std::normal_distribution<float> noise(0.1f, 0.02f);
    std::uniform_real_distribution<float> unit(0, 1);
    for (auto& v : frame.pixels) v = noise(rng);
    for (std::int64_t i = 0; withHoles && i < w * h; ++i) {
        const float u = unit(rng);
        float* p = frame.pixels.data() + i * 3;
        if (u < 0.05f) p[0] = p[1] = p[2] = 0;                                // no data
        else if (u < 0.07f) p[1] = std::numeric_limits<float>::quiet_NaN();  // damaged sample
        else if (u < 0.08f) p[2] = std::numeric_limits<float>::infinity();
        else if (u < 0.12f) p[0] += 2.0f;                                      // a hot outlier
    }
    return frame;
}

bool bitIdentical(const ImageBuffer& a, const ImageBuffer& b) {
    return a.width == b.width && a.height == b.height &&
           std::memcmp(a.pixels.data(), b.pixels.data(), a.pixels.size() * sizeof(float)) == 0;
}

class StackerMatchesPlainAlgorithm : public ::testing::TestWithParam<int> {};

// Every frame count exercises another sorting path (network sizes and the
// general sort); holes, NaN, inf, footprints, sky values and an excluded frame
// are all mixed in.
TEST_P(StackerMatchesPlainAlgorithm, BitForBit) {
    const int frames = GetParam();
    const std::int64_t w = 13, h = 7;
    std::mt19937 rng(static_cast<unsigned>(frames));
    std::uniform_real_distribution<double> unit(0, 1);
    AlignedFrames store(w, h);
    for (int f = 0; f < frames; ++f) {
        std::optional<AlignedFrames::Footprint> footprint;
        if (f % 3 == 1) footprint = AlignedFrames::Footprint{{1, 0, double(f % 5) - 2, double(f % 4) - 1}, w, h};
        store.append(randomFrame(rng, w, h, true), footprint,
                     std::array<double, 3>{unit(rng) * 0.01, unit(rng) * 0.01, -unit(rng) * 0.01},
                     std::array<double, 3>{0.9 + unit(rng) * 0.2, 0.9 + unit(rng) * 0.2, 0.9 + unit(rng) * 0.2},
                     std::array<double, 3>{0.01 + unit(rng) * 0.01, 0.01, 0});
    }
    if (frames > 3) store.exclude(2);
    const Stacker stacker(2.5, 3);
    const auto fast = stacker.stackWithCoverage(store, CancellationToken::none);
    const auto plain = plainStack(stacker, store, false);
    EXPECT_TRUE(bitIdentical(fast.master, plain.master));
    EXPECT_EQ(fast.coverage, plain.coverage);
}

// A mono night: grey frames sky-matched alike on every channel, combined once
// a pixel. Here and there one channel differs (a frame's pixel, or a frame
// matched with another blue gain), which must be combined channel by channel.
// The same store with its grey frames kept as one channel stacks alike.
TEST_P(StackerMatchesPlainAlgorithm, GreyFramesBitForBit) {
    const int frames = GetParam();
    const std::int64_t w = 11, h = 6;
    std::mt19937 rng(static_cast<unsigned>(frames) + 100);
    std::normal_distribution<float> noise(0.1f, 0.02f);
    std::uniform_real_distribution<double> unit(0, 1);
    AlignedFrames store(w, h), planes(w, h);
    int kept = 0;
    for (int f = 0; f < frames; ++f) {
        ImageBuffer frame(w, h);
        for (std::int64_t i = 0; i < w * h; ++i) {
            float* p = frame.pixels.data() + i * 3;
            p[0] = p[1] = p[2] = unit(rng) < 0.05 ? 2.0f : noise(rng);
            if (unit(rng) < 0.003) p[1 + (i % 2)] += 0.01f;
        }
        const double offset = unit(rng) * 0.01, gain = 0.9 + unit(rng) * 0.2, weight = 0.01 + unit(rng) * 0.01;
        // By the frame count: one frame's blue gain differs, its green weight does, or neither.
        const bool odd = f == frames / 2;
        const double blueGain = odd && frames % 3 == 0 ? gain * 1.01 : gain;
        const double greenWeight = odd && frames % 3 == 1 ? weight * 2 : weight;
        const std::array<double, 3> offsets{offset, offset, offset}, gains{gain, gain, blueGain},
            weights{weight, greenWeight, weight};
        if (frame.isGrey()) {
            Samples plane;
            for (std::size_t i = 0; i < frame.pixels.size(); i += 3) plane.push_back(frame.pixels[i]);
            planes.appendGrey(std::move(plane), std::nullopt, offsets, gains, weights);
            ++kept;
        } else {
            planes.append(frame, std::nullopt, offsets, gains, weights);
        }
        store.append(std::move(frame), std::nullopt, offsets, gains, weights);
    }
    const Stacker stacker(2.5, 3);
    const auto fast = stacker.stackWithCoverage(store, CancellationToken::none);
    const auto plain = plainStack(stacker, store, false);
    EXPECT_TRUE(bitIdentical(fast.master, plain.master));
    ASSERT_GT(kept, 0);
    const auto fromPlanes = stacker.stackWithCoverage(planes, CancellationToken::none);
    EXPECT_TRUE(bitIdentical(fromPlanes.master, fast.master));
    EXPECT_EQ(fromPlanes.coverage, fast.coverage);
}

// A mono night's store, every frame kept as one plane and matched alike on
// its three channels, wide enough for several runs of columns gathered side
// by side: with footprints, holes, NaN and infinity, outliers and an
// excluded frame it stacks as the plain algorithm does on the colour frames.
TEST_P(StackerMatchesPlainAlgorithm, GreyPlanesAcrossRunsOfColumnsBitForBit) {
    const int frames = GetParam();
    const std::int64_t w = 75, h = 4;
    std::mt19937 rng(static_cast<unsigned>(frames) + 200);
    std::normal_distribution<float> noise(0.1f, 0.02f);
    std::uniform_real_distribution<double> unit(0, 1);
    AlignedFrames store(w, h), planes(w, h);
    for (int f = 0; f < frames; ++f) {
        Samples plane(static_cast<std::size_t>(w * h));
        for (float& v : plane) {
            const double u = unit(rng);
            v = u < 0.04 ? 0.0f : u < 0.05 ? std::numeric_limits<float>::quiet_NaN()
                                 : u < 0.06 ? std::numeric_limits<float>::infinity()
                                 : u < 0.1  ? 2.0f
                                            : noise(rng);
        }
        std::optional<AlignedFrames::Footprint> footprint;
        if (f % 3 == 1) footprint = AlignedFrames::Footprint{{1, 0, double(f % 7) - 3, double(f % 3) - 1}, w, h};
        const double offset = unit(rng) * 0.01, gain = 0.9 + unit(rng) * 0.2, weight = 0.01 + unit(rng) * 0.01;
        const std::array<double, 3> offsets{offset, offset, offset}, gains{gain, gain, gain},
            weights{weight, weight, weight};
        ImageBuffer frame(w, h);
        for (std::size_t i = 0; i < plane.size(); ++i)
            frame.pixels[i * 3] = frame.pixels[i * 3 + 1] = frame.pixels[i * 3 + 2] = plane[i];
        store.append(std::move(frame), footprint, offsets, gains, weights);
        planes.appendGrey(std::move(plane), footprint, offsets, gains, weights);
    }
    if (frames > 3) {
        store.exclude(2);
        planes.exclude(2);
    }
    const Stacker stacker(2.5, 3);
    const auto fromPlanes = stacker.stackWithCoverage(planes, CancellationToken::none);
    const auto plain = plainStack(stacker, store, false);
    EXPECT_TRUE(bitIdentical(fromPlanes.master, plain.master));
    EXPECT_EQ(fromPlanes.coverage, plain.coverage);
}

INSTANTIATE_TEST_SUITE_P(FrameCounts, StackerMatchesPlainAlgorithm,
                         ::testing::Values(1, 2, 3, 4, 5, 8, 9, 16, 17, 31, 33, 64, 65, 90, 142, 257));

// A mono night's store whose columns are sorted side by side, on awkward
// lists: ties everywhere, a kappa that keeps only the median's ties or
// nothing, weights that are not numbers, lists too long to sort side by side.
struct GreyCase {
    const char* name;
    int frames;
    double kappa;
    std::int64_t iterations;
    int levels;        // samples take this many values (0: noise)
    double noise;      // every frame's sky noise
};

class GreyTilesMatchPlainAlgorithm : public ::testing::TestWithParam<GreyCase> {
protected:
    static constexpr std::int64_t w = 70, h = 2;
    AlignedFrames store{w, h}, planes{w, h};

    // The case's frames, as colour frames in `store` and as grey planes in `planes`.
    void SetUp() override {
        const auto& c = GetParam();
        std::mt19937 rng(static_cast<unsigned>(c.frames) * 7 + static_cast<unsigned>(c.levels));
        std::normal_distribution<float> noise(0.1f, 0.02f);
        std::uniform_real_distribution<double> unit(0, 1);
        for (int f = 0; f < c.frames; ++f) {
            Samples plane(static_cast<std::size_t>(w * h));
            for (float& v : plane) {
                const double u = unit(rng);
                v = u < 0.02   ? 0.0f
                    : u < 0.03 ? std::numeric_limits<float>::quiet_NaN()
                    : c.levels ? static_cast<float>(1 + static_cast<int>(unit(rng) * c.levels)) / 8.0f
                               : noise(rng);
            }
            std::optional<AlignedFrames::Footprint> footprint;
            if (f % 4 == 1) footprint = AlignedFrames::Footprint{{1, 0, double(f % 9) - 4, 0}, w, h};
            const double offset = c.levels ? 0.0 : unit(rng) * 0.01, gain = c.levels ? 1.0 : 0.9 + unit(rng) * 0.2;
            const std::array<double, 3> offsets{offset, offset, offset}, gains{gain, gain, gain},
                noises{c.noise, c.noise, c.noise};
            ImageBuffer frame(w, h);
            for (std::size_t i = 0; i < plane.size(); ++i)
                frame.pixels[i * 3] = frame.pixels[i * 3 + 1] = frame.pixels[i * 3 + 2] = plane[i];
            store.append(std::move(frame), footprint, offsets, gains, noises);
            planes.appendGrey(std::move(plane), footprint, offsets, gains, noises);
        }
    }
};

TEST_P(GreyTilesMatchPlainAlgorithm, BitForBit) {
    const auto& c = GetParam();
    const Stacker stacker(c.kappa, c.iterations);
    const auto fromPlanes = stacker.stackWithCoverage(planes, CancellationToken::none);
    const auto plain = plainStack(stacker, store, false);
    EXPECT_TRUE(bitIdentical(fromPlanes.master, plain.master));
    EXPECT_EQ(fromPlanes.coverage, plain.coverage);
}

// Every set of sort kernels this processor runs, not only the widest it
// picks, gives the plain algorithm's master.
TEST_P(GreyTilesMatchPlainAlgorithm, EveryKernelSetBitForBit) {
    const auto& c = GetParam();
    const auto plain = plainStack(Stacker(c.kappa, c.iterations), store, false);
    int ran = 0;
    for (const auto set : {Stacker::Kernels::bits512, Stacker::Kernels::bits256, Stacker::Kernels::bits128}) {
        if (!Stacker::runs(set)) continue;
        ++ran;
        SCOPED_TRACE(static_cast<int>(set));
        Stacker stacker(c.kappa, c.iterations);
        stacker.kernels = set;
        const auto fromPlanes = stacker.stackWithCoverage(planes, CancellationToken::none);
        EXPECT_TRUE(bitIdentical(fromPlanes.master, plain.master));
        EXPECT_EQ(fromPlanes.coverage, plain.coverage);
    }
#if defined(__x86_64__)
    EXPECT_GE(ran, 1);  // the 128-bit set runs on every x86-64 processor
#else
    EXPECT_EQ(ran, 0);
#endif
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GreyTilesMatchPlainAlgorithm,
    ::testing::ValuesIn(std::vector<GreyCase>{
        {"ties", 142, 2.5, 3, 3, 0.01},
        {"tiesInShortLists", 7, 2.5, 2, 2, 0.01},
        {"zeroKappa", 90, 0, 2, 4, 0.01},
        {"negativeKappa", 65, -1, 2, 0, 0.01},
        // Weights of inf / inf: no weight inside any bounds.
        {"weightsNotNumbers", 40, 3, 2, 0, 1e200},
        {"longerThanSortedSideBySide", 530, 3, 2, 0, 0.01},
    }),
    [](const auto& info) { return std::string(info.param.name); });

// Nine frames holding 0 … 8 in a different order in every column: median 4,
// MAD 2, and a kappa that puts the bounds exactly on 2 and 6, which survive.
TEST(Stacker, GreySamplesOnTheBoundsSurvive) {
    const std::int64_t w = 40, h = 1;
    const double sigma = 1.4826 * 2, kappa = 2 / sigma;
    ASSERT_EQ(kappa * sigma, 2.0);
    AlignedFrames planes(w, h);
    std::vector<Samples> values(9, Samples(static_cast<std::size_t>(w)));
    for (std::int64_t x = 0; x < w; ++x)
        for (int f = 0; f < 9; ++f) values[static_cast<std::size_t>(f)][static_cast<std::size_t>(x)] = float((f + x) % 9);
    for (auto& plane : values) planes.appendGrey(std::move(plane), AlignedFrames::Footprint{{1, 0, 0, 0}, w, h});
    const auto result = Stacker(kappa, 1).stackWithCoverage(planes, CancellationToken::none);
    for (std::int64_t x = 0; x < w; ++x) EXPECT_EQ(result.master.pixels[static_cast<std::size_t>(x * 3)], 4.0f) << x;
}

// Samples on the bounds, which are not symmetric about the median, stay in
// with every kernel set: 0 2 3 4 4 4 5 5 9 in a different order in every
// column have median 4 and MAD 1, bounds 2 and 6, and the mean of 2 … 5 is 27/7.
TEST(Stacker, EveryKernelSetKeepsSamplesOnUnevenBounds) {
    const std::int64_t w = 40, h = 1;
    const double kappa = 2 / 1.4826;
    ASSERT_EQ(kappa * 1.4826, 2.0);
    const std::array<float, 9> list{0, 2, 3, 4, 4, 4, 5, 5, 9};
    AlignedFrames planes(w, h);
    std::vector<Samples> values(list.size(), Samples(static_cast<std::size_t>(w)));
    for (std::int64_t x = 0; x < w; ++x)
        for (std::size_t f = 0; f < list.size(); ++f)
            values[f][static_cast<std::size_t>(x)] = list[(f + static_cast<std::size_t>(x)) % list.size()];
    for (auto& plane : values) planes.appendGrey(std::move(plane), AlignedFrames::Footprint{{1, 0, 0, 0}, w, h});
    for (const auto set : {Stacker::Kernels::best, Stacker::Kernels::bits512, Stacker::Kernels::bits256,
                           Stacker::Kernels::bits128}) {
        if (!Stacker::runs(set)) continue;
        SCOPED_TRACE(static_cast<int>(set));
        Stacker stacker(kappa, 1);
        stacker.kernels = set;
        const auto result = stacker.stackWithCoverage(planes, CancellationToken::none);
        for (std::int64_t x = 0; x < w; ++x)
            EXPECT_EQ(result.master.pixels[static_cast<std::size_t>(x * 3)], static_cast<float>(27.0 / 7.0)) << x;
    }
}

// Two frames whose weighted samples almost cancel: the first weighs 1, the
// second m = 1.1² (rounded), so the second's product x·m is rounded before it
// is added. A kernel that fused the product into the sum would round once and
// come out a float apart on some of these pixels; every set rounds twice, as
// the one-list code does.
TEST(Stacker, EveryKernelSetRoundsProductsApartFromSums) {
    const std::int64_t w = 64, h = 2;
    const double m = 1.1 * 1.1;
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> unit(0.5f, 1.0f);
    Samples first(static_cast<std::size_t>(w * h)), second(first.size());
    int fusedDiffers = 0;
    for (std::size_t i = 0; i < first.size(); ++i) {
        second[i] = -unit(rng);
        first[i] = static_cast<float>(-static_cast<double>(second[i]) * m);
        const double x = first[i], y = second[i];
        const bool differs = static_cast<float>((x + y * m) / (1 + m)) != static_cast<float>(std::fma(y, m, x) / (1 + m));
        fusedDiffers += differs ? 1 : 0;
    }
    ASSERT_GT(fusedDiffers, 0);  // the pixels tell a fused sum apart
    // The same frames kept as one channel and as three, which the plain
    // algorithm reads.
    AlignedFrames planes(w, h), store(w, h);
    const AlignedFrames::Footprint whole{{1, 0, 0, 0}, w, h};
    const std::array<double, 3> offsets{0, 0, 0}, gains{1, 1, 1};
    // Weights m / noise², m the larger noise squared: 1 and m.
    for (const auto& [plane, noise] : {std::pair{&first, 1.1}, std::pair{&second, 1.0}}) {
        ImageBuffer frame(w, h);
        for (std::size_t i = 0; i < plane->size(); ++i)
            frame.pixels[i * 3] = frame.pixels[i * 3 + 1] = frame.pixels[i * 3 + 2] = (*plane)[i];
        store.append(std::move(frame), whole, offsets, gains, std::array<double, 3>{noise, noise, noise});
        planes.appendGrey(*plane, whole, offsets, gains, std::array<double, 3>{noise, noise, noise});
    }
    ASSERT_EQ(planes.skyWeights()[0], 1.0);
    ASSERT_EQ(planes.skyWeights()[3], m);
    const auto plain = plainStack(Stacker(3, 1), store, false);
    for (const auto set : {Stacker::Kernels::best, Stacker::Kernels::bits512, Stacker::Kernels::bits256,
                           Stacker::Kernels::bits128}) {
        if (!Stacker::runs(set)) continue;
        SCOPED_TRACE(static_cast<int>(set));
        Stacker stacker(3, 1);
        stacker.kernels = set;
        EXPECT_TRUE(bitIdentical(stacker.stackWithCoverage(planes, CancellationToken::none).master, plain.master));
    }
}

TEST(Stacker, NonFiniteSamplesAreNoData) {
    ImageBuffer a(1, 1, {0.5f, 0.5f, 0.5f}), b(1, 1, {std::nanf(""), 0.7f, 0.7f}),
        c(1, 1, {0.3f, std::numeric_limits<float>::infinity(), 0.3f});
    const auto result = Stacker(3, 2).stackWithCoverage({a, b, c});
    EXPECT_EQ(result.coverage, std::vector<std::int32_t>{1});
    EXPECT_EQ(result.master.pixels, (std::vector<float>{0.5f, 0.5f, 0.5f}));
}

TEST(Stacker, PositiveSampleRuleAndAllSamplesRule) {
    // Frame 3 has no data at pixel 0 (all ≤ 0).
    std::vector<ImageBuffer> frames{ImageBuffer(2, 1, {0.2f, 0.2f, 0.2f, 0.4f, 0.4f, 0.4f}),
                                    ImageBuffer(2, 1, {0.2f, 0.2f, 0.2f, 0.4f, 0.4f, 0.4f}),
                                    ImageBuffer(2, 1, {0.0f, -1.0f, 0.0f, 0.4f, 0.4f, 0.4f})};
    const Stacker stacker(3, 2);
    const auto positive = stacker.stackWithCoverage(frames);
    EXPECT_EQ(positive.coverage, (std::vector<std::int32_t>{2, 3}));
    EXPECT_FLOAT_EQ(positive.master.pixels[0], 0.2f);
    const auto all = stacker.stackAllSamples(frames, CancellationToken::none);
    // The zero sample counts: median 0.2, MAD 0 → only the two 0.2s survive on red.
    EXPECT_FLOAT_EQ(all.pixels[0], 0.2f);
    // Green: samples 0.2, 0.2, −1 → the −1 is clipped.
    EXPECT_FLOAT_EQ(all.pixels[1], 0.2f);
    EXPECT_EQ(stacker.stack(frames).pixels, positive.master.pixels);
}

TEST(Stacker, TwoFramesGiveTheirWeightedMeanAndAnEmptyPixelIsZero) {
    AlignedFrames store(2, 1);
    store.append(ImageBuffer(2, 1, {0.1f, 0.1f, 0.1f, 0.0f, 0.0f, 0.0f}), std::nullopt);
    store.append(ImageBuffer(2, 1, {0.3f, 0.3f, 0.3f, 0.0f, 0.0f, 0.0f}), std::nullopt);
    const auto result = Stacker(3, 2).stackWithCoverage(store, CancellationToken::none);
    EXPECT_FLOAT_EQ(result.master.pixels[0], 0.2f);
    EXPECT_EQ(result.coverage, (std::vector<std::int32_t>{2, 0}));
    EXPECT_EQ(result.master.pixels[3], 0.0f);
}

TEST(Stacker, FootprintFramesCountExactlyOnTheirSpansAndExcludedFramesNowhere) {
    const std::int64_t w = 6, h = 2;
    AlignedFrames store(w, h);
    // Shifted by 2 columns: canvas columns 0..3 map inside a 6-wide source.
    store.append(ImageBuffer(w, h), AlignedFrames::Footprint{{1, 0, 2, 0}, w, h});
    ImageBuffer bright(w, h);
    std::fill(bright.pixels.begin(), bright.pixels.end(), 5.0f);
    store.append(bright, std::nullopt);
    store.exclude(1);
    const auto result = Stacker(3, 2).stackWithCoverage(store, CancellationToken::none);
    EXPECT_EQ(result.coverage, (std::vector<std::int32_t>{1, 1, 1, 1, 0, 0, 1, 1, 1, 1, 0, 0}));
    EXPECT_TRUE(std::all_of(result.master.pixels.begin(), result.master.pixels.end(), [](float v) { return v == 0; }));
}

TEST(Stacker, ZeroHeightStoreGivesEmptyResults) {
    AlignedFrames store(5, 0);
    store.append(ImageBuffer(5, 0), std::nullopt);
    const auto result = Stacker(3, 2).stackWithCoverage(store, CancellationToken::none);
    EXPECT_TRUE(result.master.pixels.empty());
    EXPECT_TRUE(result.coverage.empty());
}

TEST(Stacker, CancellationEndsTheStack) {
    CancellationSource source;
    source.cancel();
    std::vector<ImageBuffer> frames(3, ImageBuffer(4, 4));
    EXPECT_THROW(Stacker(3, 2).stack(frames, source.token()), CancellationError);
}

TEST(Stacker, DiskStoreGivesTheSameMasterAsMemoryStore) {
    test::TempDir dir;
    std::mt19937 rng(7);
    const std::int64_t w = 17, h = 9;
    AlignedFrames memory(w, h), disk(w, h, dir.path());
    for (int f = 0; f < 6; ++f) {
        const auto frame = randomFrame(rng, w, h, true);
        const std::array<double, 3> scale{1.0 + f * 0.02, 1.0, 0.95};
        memory.append(frame, std::nullopt, std::nullopt, scale);
        disk.append(frame, std::nullopt, std::nullopt, scale);
    }
    const Stacker stacker(3, 2);
    const auto a = stacker.stackWithCoverage(memory, CancellationToken::none);
    const auto b = stacker.stackWithCoverage(disk, CancellationToken::none);
    EXPECT_TRUE(bitIdentical(a.master, b.master));
    EXPECT_EQ(a.coverage, b.coverage);
}

// Packed frames are unpacked a row at a time; the master and counts are those
// of the same frames read in place as one band: colour frames and grey planes,
// with footprints and an excluded frame.
TEST(Stacker, PackedFramesStackAsFramesReadInPlace) {
    std::mt19937 rng(11);
    const std::int64_t w = 45, h = 8;
    std::vector<ImageBuffer> frames;
    std::vector<Samples> planes;
    for (int f = 0; f < 9; ++f) {
        frames.push_back(randomFrame(rng, w, h, true));
        Samples plane(static_cast<std::size_t>(w * h));
        for (std::size_t i = 0; i < plane.size(); ++i) plane[i] = frames.back().pixels[i * 3];
        planes.push_back(std::move(plane));
    }
    AlignedFrames packed(w, h), inPlace(w, h);
    for (int f = 0; f < 9; ++f) {
        const std::optional<AlignedFrames::Footprint> footprint =
            f % 2 == 1 ? std::optional(AlignedFrames::Footprint{{1, 0, double(f % 5) - 2, double(f % 3) - 1}, w, h})
                       : std::nullopt;
        if (f < 5) {
            packed.appendGrey(planes[static_cast<std::size_t>(f)], footprint);
            inPlace.appendBorrowedGrey(planes[static_cast<std::size_t>(f)], footprint);
        } else {
            packed.append(frames[static_cast<std::size_t>(f)], footprint);
            inPlace.appendBorrowed(frames[static_cast<std::size_t>(f)], footprint);
        }
    }
    packed.exclude(3);
    inPlace.exclude(3);
    ASSERT_TRUE(packed.readsRows());
    ASSERT_FALSE(inPlace.readsRows());
    const Stacker stacker(2.5, 3);
    const auto a = stacker.stackWithCoverage(packed, CancellationToken::none);
    const auto b = stacker.stackWithCoverage(inPlace, CancellationToken::none);
    EXPECT_TRUE(bitIdentical(a.master, b.master));
    EXPECT_EQ(a.coverage, b.coverage);
    EXPECT_TRUE(bitIdentical(stacker.stackAllSamples(packed, CancellationToken::none),
                             stacker.stackAllSamples(inPlace, CancellationToken::none)));
}

}  // namespace
}  // namespace velnor
