/*
 * Turns bias, dark and flat frames into single-plane masters and applies them in place to light
 * frames. Masters come either from stacking individual frames, where frames whose brightness level
 * strays from their set are dropped first, or from prepared files read in parallel. Both routes
 * end in the same way: the flat loses the bias, is normalised per colour-filter site, and the
 * dark, or failing that the bias, becomes the plane to subtract. Applying a set subtracts first
 * and divides by the flat afterwards. One size, fixed by the first frame taken, has to hold for
 * all the planes and for the light, because the pixel loops index them in step.
 */
#include "core/stacking/Calibration.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <exception>
#include <utility>

#include "core/image/FITSFrameReader.hpp"
#include "core/image/Parallel.hpp"
#include "core/util/NumberFormat.hpp"

namespace velnor {

namespace fs = std::filesystem;

namespace {

using Master = MasterBuilding::Progress::Master;

std::string sizeText(std::int64_t width, std::int64_t height) {
    return std::to_string(width) + "x" + std::to_string(height);
}

// The level of an interleaved array of `s` floats read through `at(index)`:
// the upper median of the finite values at a stride that spreads about 30000
// picks over the array and, for large arrays, over all three channels.
template <class At>
double stridedUpperMedian(std::size_t s, At&& at) {
    if (s == 0) return 0;
    std::size_t stride = 1;
    // Below 60000 values the stride stays 1 and each value is read.
    if (s >= 30000) {
        stride = s / 30000;
        // In an interleaved array a stride divisible by 3 would land on the first channel every
        // time. For example, 180000 values give a stride of 6, which becomes 7 and so cycles
        // through the channels.
        if (stride % 3 == 0) stride += 1;
    }
    std::vector<double> values;
    values.reserve(s / stride + 1);
    for (std::size_t i = 0; i < s; i += stride) {
        const double v = at(i);
        // NaN must stay out because nth_element needs a consistent ordering.
        if (std::isfinite(v)) values.push_back(v);
    }
    // An array with no finite value gets level 0, the same as an empty one.
    if (values.empty()) return 0;
    // With an even count this picks the higher of the two middle values: for 4 values it is index
    // 2, the third smallest. No averaging takes place.
    const auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
    std::nth_element(values.begin(), middle, values.end());
    return *middle;
}

// The level of a single plane as if it were replicated into three channels.
double replicatedPlaneMedian(std::span<const float> plane) {
    // Walking an imagined array three times as long and mapping index i to plane[i / 3] picks the
    // same samples as frameMedian would on the replicated frame, without building that frame. For
    // 60000 samples the stride is 7, so indices 0, 7, 14 read samples 0, 2, 4.
    return stridedUpperMedian(plane.size() * 3, [&](std::size_t i) { return static_cast<double>(plane[i / 3]); });
}

// Takes its argument by value because nth_element reorders it; levelGuardDecision still needs its
// levels in frame order. The vector must not be empty, or the dereference is invalid.
double upperMedian(std::vector<double> values) {
    const auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
    std::nth_element(values.begin(), middle, values.end());
    return *middle;
}

std::string kindPrefix(Master master) { return MasterBuilding::Progress::toString(master); }

}  // namespace

// MARK: - CalibrationError

CalibrationError::CalibrationError(Kind kind, std::string detail)
    : Error(kind == Kind::sizeMismatch ? "Calibration frame size mismatch: " + detail
                                       : std::string("No usable calibration frames given")),
      kind_(kind),
      detail_(std::move(detail)) {}

CalibrationError CalibrationError::sizeMismatch(std::string detail) {
    return CalibrationError(Kind::sizeMismatch, std::move(detail));
}

CalibrationError CalibrationError::noUsableFrames() { return CalibrationError(Kind::noUsableFrames, {}); }

// MARK: - MasterBuilding

std::string MasterBuilding::Progress::toString(Master master) {
    switch (master) {
        case Master::bias: return "bias";
        case Master::dark: return "dark";
        case Master::flat: return "flat";
    }
    return "bias";
}

// The match is exact and case-sensitive, so the texts accepted are those toString produces.
std::optional<MasterBuilding::Progress::Master> MasterBuilding::Progress::masterFromString(std::string_view text) {
    if (text == "bias") return Master::bias;
    if (text == "dark") return Master::dark;
    if (text == "flat") return Master::flat;
    return std::nullopt;
}

double MasterBuilding::frameMedian(std::span<const float> pixels) {
    return stridedUpperMedian(pixels.size(), [&](std::size_t i) { return static_cast<double>(pixels[i]); });
}

std::vector<bool> MasterBuilding::levelGuardDecision(const std::vector<double>& levels,
                                                     const std::vector<fs::path>& urls, Progress::Master master,
                                                     const std::set<std::string>& exempt, const Log& log,
                                                     const NoticeHandler& notice) {
    const std::size_t n = levels.size();
    std::vector<bool> keep(n, true);
    // Two frames that disagree give no hint which one is wrong, so the guard needs at least three.
    if (n < 3) return keep;

    // Levels 0.10, 0.10, 0.11 and 0.30 give a set level of 0.11 and deviations 0.01, 0.01, 0 and
    // 0.19. Their upper median is 0.01, so the spread is 0.08 and only the frame at 0.30 is
    // dropped.
    const double setLevel = upperMedian(levels);
    std::vector<double> deviations(n);
    for (std::size_t i = 0; i < n; ++i) deviations[i] = std::fabs(levels[i] - setLevel);
    const double spread = 8.0 * upperMedian(deviations);
    // The two floors matter when the frames agree closely: a median deviation of 0 would otherwise
    // reject a frame for the slightest difference. The fixed 0.004 takes over from the 5 percent
    // term once the set level is below 0.08 in magnitude.
    const double tolerance = std::max({spread, 0.05 * std::fabs(setLevel), 0.004});

    std::size_t kept = n;
    for (std::size_t i = 0; i < n; ++i) {
        // Written so that a NaN level (or tolerance) keeps the frame.
        const bool outlier = std::fabs(levels[i] - setLevel) > tolerance;
        // Exemption compares the full path string, so the set must spell paths exactly as `urls`
        // does. A frame without an entry in `urls` cannot be exempt.
        if (outlier && !(i < urls.size() && exempt.contains(urls[i].string()))) {
            keep[i] = false;
            --kept;
        }
    }
    // Logging waits until this check has passed, so falling back to all frames never leaves
    // reports of exclusions that did not happen.
    if (kept == n || kept < 2) return std::vector<bool>(n, true);

    for (std::size_t i = 0; i < n; ++i) {
        if (keep[i]) continue;
        const fs::path url = i < urls.size() ? urls[i] : fs::path();
        if (log)
            log("  excluded " + url.filename().string() + " from master " + Progress::toString(master) +
                ": level " + NumberFormat::fixed(levels[i], 4) + ", set " + NumberFormat::fixed(setLevel, 4));
        if (notice) notice(Notice{master, url.string(), levels[i], setLevel});
    }
    return keep;
}

std::vector<ImageBuffer> MasterBuilding::levelGuarded(std::vector<ImageBuffer> frames, const std::vector<fs::path>& urls,
                                                      Progress::Master master, const std::set<std::string>& exempt,
                                                      const Log& log, const NoticeHandler& notice) {
    // Returning here gives the same result as the decision function would, without computing any
    // medians.
    if (frames.size() < 3) return frames;
    std::vector<double> levels;
    levels.reserve(frames.size());
    for (const auto& frame : frames) levels.push_back(frameMedian(frame.pixels));
    const std::vector<bool> keep = levelGuardDecision(levels, urls, master, exempt, log, notice);
    std::vector<ImageBuffer> kept;
    kept.reserve(frames.size());
    // Moving the kept frames preserves input order and avoids copying pixels.
    for (std::size_t i = 0; i < frames.size(); ++i)
        if (keep[i]) kept.push_back(std::move(frames[i]));
    return kept;
}

// MARK: - CalibrationSet

Samples CalibrationSet::stackPlanes(const std::vector<Samples>& planes, std::int64_t width,
                                               std::int64_t height, const Stacker& stacker,
                                               const CancellationToken& cancellation, std::int64_t bandBudgetBytes) {
    // Every pixel of the all-samples stack depends only on that pixel's
    // samples, so stacking band by band gives exactly the whole-frame result
    // while only one band of each frame is ever replicated into three channels.
    const std::int64_t count = static_cast<std::int64_t>(planes.size());
    // Counts one row of all frames together, as three float channels. With 20 frames 6000 samples
    // wide that is 1440000 bytes, so the default budget gives bands of 186 rows. The lower limit
    // of 1 prevents a division by zero when there are no planes or the width is 0.
    const std::int64_t rowBytes = std::max<std::int64_t>(1, count * width * 3 * static_cast<std::int64_t>(sizeof(float)));
    // Capping at the height keeps the lower bound of the clamp below from exceeding its upper
    // bound, which std::clamp does not allow.
    const std::int64_t minimumRows = std::min<std::int64_t>(2LL * activeProcessorCount(), height);
    const std::int64_t bandRows =
        std::clamp<std::int64_t>(bandBudgetBytes / rowBytes, std::max<std::int64_t>(1, minimumRows),
                                 std::max<std::int64_t>(1, height));

    Samples master(static_cast<std::size_t>(width * height));
    // The buffers are reused from band to band, so replicated pixels are allocated once per frame
    // rather than once per band.
    std::vector<ImageBuffer> band(planes.size());
    for (std::int64_t r0 = 0; r0 < height; r0 += bandRows) {
        // The last band takes what is left: 400 rows in bands of 186 run as 186, 186 and 28.
        const std::int64_t rows = std::min(bandRows, height - r0);
        const std::size_t first = static_cast<std::size_t>(r0 * width);
        const std::size_t samples = static_cast<std::size_t>(rows * width);
        for (std::size_t f = 0; f < planes.size(); ++f) {
            ImageBuffer& frame = band[f];
            frame.width = width;
            frame.height = rows;
            frame.pixels.resize(samples * 3);
            // Reads rows straight out of the plane with no bounds check, so each plane must hold
            // at least width × height samples.
            const float* source = planes[f].data() + first;
            float* out = frame.pixels.data();
            for (std::size_t i = 0; i < samples; ++i) {
                const float v = source[i];
                out[3 * i] = v;
                out[3 * i + 1] = v;
                out[3 * i + 2] = v;
            }
        }
        const ImageBuffer stacked = stacker.stackAllSamples(band, cancellation);
        float* destination = master.data() + first;
        // The three input channels were equal, so the first one is taken as the result for the
        // plane.
        for (std::size_t i = 0; i < samples; ++i) destination[i] = stacked.pixels[3 * i];
    }
    return master;
}

CalibrationSet CalibrationSet::build(const std::vector<fs::path>& darks, const std::vector<fs::path>& flats,
                                     const std::vector<fs::path>& biases, const Stacker& stacker,
                                     const std::set<std::string>& levelGuardExempt, const MasterBuilding::Log& log,
                                     const MasterBuilding::ProgressHandler& progress,
                                     const MasterBuilding::NoticeHandler& notice,
                                     const CancellationToken& cancellation) {
    if (darks.empty() && flats.empty() && biases.empty()) throw CalibrationError::noUsableFrames();

    // Lives outside the loop over masters, so a dark or flat is also checked against the size set
    // by an earlier master.
    std::optional<std::pair<std::int64_t, std::int64_t>> size;
    std::optional<Samples> biasPlane, darkPlane, flatPlane;

    // This order decides which frame fixes the size and the order of progress events. The flat's
    // bias correction does not rely on it, as that happens after the loop.
    const std::array<std::pair<Master, const std::vector<fs::path>*>, 3> masters{
        {{Master::bias, &biases}, {Master::dark, &darks}, {Master::flat, &flats}}};
    for (const auto& [master, list] : masters) {
        const std::vector<fs::path>& files = *list;
        if (files.empty()) continue;
        const std::string kind = kindPrefix(master);
        if (log) log("Building master " + kind + " from " + std::to_string(files.size()) + " frames\u2026");

        // Frames are kept as single planes moved out of the decoded mosaics:
        // the three equal channels the stacker needs are made band by band.
        std::vector<Samples> planes;
        planes.reserve(files.size());
        const auto n = static_cast<std::int64_t>(files.size());
        for (std::int64_t i = 0; i < n; ++i) {
            // Polled before each file, so a cancelled build stops without decoding the next one.
            cancellation.checkCancellation();
            if (progress) progress(MasterBuilding::Progress::decoding(master, i + 1, n));
            RawMosaic mosaic = FITSFrameReader::decodeRegularFile(files[static_cast<std::size_t>(i)]);
            if (size && (mosaic.width != size->first || mosaic.height != size->second))
                throw CalibrationError::sizeMismatch(kind + " frame is " + sizeText(mosaic.width, mosaic.height) +
                                                     ", expected " + sizeText(size->first, size->second));
            if (!size) size = std::make_pair(mosaic.width, mosaic.height);
            // Moving the pixels out avoids holding each frame twice; the mosaic's size has already
            // been read by this point.
            planes.push_back(std::move(mosaic.pixels));
        }

        std::vector<double> levels;
        levels.reserve(planes.size());
        for (const auto& plane : planes) levels.push_back(replicatedPlaneMedian(plane));
        const std::vector<bool> keep =
            MasterBuilding::levelGuardDecision(levels, files, master, levelGuardExempt, log, notice);
        std::vector<Samples> kept;
        kept.reserve(planes.size());
        for (std::size_t i = 0; i < planes.size(); ++i)
            if (keep[i]) kept.push_back(std::move(planes[i]));
        // Frees the pixels of the excluded frames before stacking needs memory for its bands.
        planes = {};

        if (progress) progress(MasterBuilding::Progress::stacking(master));
        // `size` is set here because a non-empty list has decoded at least one frame.
        Samples plane = stackPlanes(kept, size->first, size->second, stacker, cancellation);
        // Releases this master's frames before the next list is decoded, so the frames of only one
        // master are held at a time.
        kept = {};
        switch (master) {
            case Master::bias: biasPlane = std::move(plane); break;
            case Master::dark: darkPlane = std::move(plane); break;
            case Master::flat: flatPlane = std::move(plane); break;
        }
    }

    CalibrationSet set;
    set.width = size->first;
    set.height = size->second;
    // The offset must go before normalising, or it would flatten the ratios: with a bias of 100,
    // samples 1100 and 2100 stand at 1000 to 2000, not 1100 to 2100. It must also come before the
    // bias plane is moved away below.
    if (flatPlane && biasPlane)
        for (std::size_t i = 0; i < flatPlane->size(); ++i) (*flatPlane)[i] -= (*biasPlane)[i];
    if (flatPlane) set.flat = normalizePerCFASite(std::move(*flatPlane), set.width, set.height);
    // The dark was stacked without removing the bias, so it still contains that offset.
    // Subtracting both from a light would remove it twice.
    if (darkPlane)
        set.subtrahend = std::move(darkPlane);
    else if (biasPlane)
        set.subtrahend = std::move(biasPlane);
    return set;
}

CalibrationSet CalibrationSet::load(const std::optional<fs::path>& dark, const std::optional<fs::path>& flat,
                                    const std::optional<fs::path>& bias) {
    if (!dark && !flat && !bias) throw CalibrationError::noUsableFrames();

    // The masters are read side by side; their failures and size checks are
    // told in the order dark, bias, flat, as if read one after the other.
    struct Master {
        const std::optional<fs::path>* url;
        const char* kind;
        std::optional<RawMosaic> mosaic;
        std::exception_ptr failure;
    };
    // The positions here are what the indices 0, 1 and 2 of `planes` refer to further down, so the
    // two must change together.
    std::array<Master, 3> masters{Master{&dark, "dark", {}, {}}, Master{&bias, "bias", {}, {}},
                                  Master{&flat, "flat", {}, {}}};
    ParallelRows::forRows(3, 1, CancellationToken::none, Parallelism::full, [&](std::int64_t begin, std::int64_t end) {
        for (std::int64_t i = begin; i < end; ++i) {
            Master& m = masters[static_cast<std::size_t>(i)];
            if (!*m.url) continue;
            try {
                m.mosaic = FITSFrameReader::decodeRegularFile(**m.url);
            } catch (...) {
                // Keeping the exception in its own slot lets the other reads finish and leaves the
                // choice of which failure to report to the loop below.
                m.failure = std::current_exception();
            }
        }
    });
    std::optional<std::pair<std::int64_t, std::int64_t>> size;
    std::optional<Samples> planes[3];
    for (std::size_t i = 0; i < masters.size(); ++i) {
        Master& m = masters[i];
        // Failure and size are checked master by master. If the bias does not match the dark and
        // the flat is unreadable, the bias mismatch is what the caller sees.
        if (m.failure) std::rethrow_exception(m.failure);
        if (!m.mosaic) continue;
        if (size && (m.mosaic->width != size->first || m.mosaic->height != size->second))
            throw CalibrationError::sizeMismatch(std::string(m.kind) + " is " +
                                                 sizeText(m.mosaic->width, m.mosaic->height) + ", expected " +
                                                 sizeText(size->first, size->second));
        if (!size) size = std::make_pair(m.mosaic->width, m.mosaic->height);
        planes[i] = std::move(m.mosaic->pixels);
    }
    std::optional<Samples>& darkPlane = planes[0];
    std::optional<Samples>& biasPlane = planes[1];
    std::optional<Samples>& flatPlane = planes[2];

    CalibrationSet set;
    // At least one path was given and any failed read has thrown by now, so `size` holds a value.
    set.width = size->first;
    set.height = size->second;
    // The bias is read here before it may be moved into the subtrahend below.
    if (flatPlane) {
        if (biasPlane)
            for (std::size_t i = 0; i < flatPlane->size(); ++i) (*flatPlane)[i] -= (*biasPlane)[i];
        set.flat = normalizePerCFASite(std::move(*flatPlane), set.width, set.height);
    }
    if (darkPlane)
        set.subtrahend = std::move(darkPlane);
    else if (biasPlane)
        set.subtrahend = std::move(biasPlane);
    return set;
}

// Samples are grouped by the parity of row and column, so x = 3, y = 2 belongs to site 1. Dividing
// each site by its own mean brings all sites to about 1, which keeps the colour of the flat's
// light source from shifting the colour balance of the lights.
Samples CalibrationSet::normalizePerCFASite(Samples flat, std::int64_t width,
                                                       std::int64_t height) {
    std::array<double, 4> sum{}, count{};
    for (std::int64_t y = 0; y < height; ++y) {
        const float* row = flat.data() + y * width;
        const int siteRow = 2 * static_cast<int>(y % 2);
        for (std::int64_t x = 0; x < width; ++x) {
            const int site = siteRow + static_cast<int>(x % 2);
            sum[site] += static_cast<double>(row[x]);
            count[site] += 1;
        }
    }
    std::array<double, 4> mean{};
    // A plane one sample wide or high leaves some sites empty; the mean of 1.0 avoids dividing
    // zero by zero.
    for (int s = 0; s < 4; ++s) mean[s] = count[s] > 0 ? sum[s] / count[s] : 1.0;

    for (std::int64_t y = 0; y < height; ++y) {
        float* row = flat.data() + y * width;
        const int siteRow = 2 * static_cast<int>(y % 2);
        for (std::int64_t x = 0; x < width; ++x) {
            const double m = mean[siteRow + static_cast<int>(x % 2)];
            // Written as a negation so that a NaN mean is caught too. One NaN sample makes its
            // site's sum NaN, and the entire site then becomes 1.0, which leaves lights unscaled
            // there.
            if (!(m > 0)) {
                row[x] = 1.0f;
                continue;
            }
            const double v = static_cast<double>(row[x]) / m;
            // The floor limits the gain in `apply` to 20 and rules out division by zero. With a
            // mean of 2000, a sample of 1500 becomes 0.75, while 50 would be 0.025 and is raised
            // to 0.05. NaN needs its own test because it compares false with 0.05.
            row[x] = (v < 0.05 || std::isnan(v)) ? 0.05f : static_cast<float>(v);
        }
    }
    return flat;
}

void CalibrationSet::apply(RawMosaic& mosaic, const CancellationToken& cancellation) const {
    apply(std::span<float>(mosaic.pixels), mosaic.width, mosaic.height, cancellation);
}

void CalibrationSet::apply(std::span<float> samples, std::int64_t width, std::int64_t height,
                           const CancellationToken& cancellation) const {
    // Comes before any write, so a mismatched light is left as it was.
    if (width != this->width || height != this->height)
        throw CalibrationError::sizeMismatch("light is " + sizeText(width, height) + ", calibration is " +
                                             sizeText(this->width, this->height));
    cancellation.checkCancellation();
    // Band limits are capped at this count, so a span shorter than width × height is processed
    // only up to its end.
    const std::size_t n = samples.size();
    float* s = samples.data();
    const auto w = static_cast<std::size_t>(width);
    // Each pass runs by bands of rows side by side.
    const auto byRows = [&](auto&& pass) {
        // The passes run without the caller's token, so a cancellation never leaves a plane with
        // only some of its rows subtracted.
        ParallelRows::forRows(height, 32, CancellationToken::none, Parallelism::full,
                              [&](std::int64_t begin, std::int64_t end) {
                                  pass(std::min(n, static_cast<std::size_t>(begin) * w),
                                       std::min(n, static_cast<std::size_t>(end) * w));
                              });
    };
    if (subtrahend) {
        const float* d = subtrahend->data();
        byRows([&](std::size_t from, std::size_t to) {
            // Negative results are kept for now; the pass that follows clips them.
            for (std::size_t i = from; i < to; ++i) s[i] -= d[i];
        });
    }
    // Cancelling here leaves the light subtracted but neither clipped nor divided, so its samples
    // must not be used or calibrated again.
    cancellation.checkCancellation();
    // `!(v > 0)` is true for negative values and NaN alike: both count as 0.
    if (flat) {
        const float* f = flat->data();
        byRows([&](std::size_t from, std::size_t to) {
            // A light sample of 600 with a dark of 100 and a flat value of 0.5 becomes 500 / 0.5 =
            // 1000. Clipping before the division gives 0 for anything at or below the dark level.
            for (std::size_t i = from; i < to; ++i) s[i] = (s[i] > 0 ? s[i] : 0.0f) / f[i];
        });
    } else if (subtrahend) {
        byRows([&](std::size_t from, std::size_t to) {
            for (std::size_t i = from; i < to; ++i) s[i] = s[i] > 0 ? s[i] : 0.0f;
        });
    }
}

}  // namespace velnor
