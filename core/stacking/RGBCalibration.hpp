#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/image/Chromaticity.hpp"
#include "core/image/ImageBuffer.hpp"
#include "core/image/Parallel.hpp"
#include "core/stacking/Calibration.hpp"
#include "core/stacking/Stacker.hpp"

namespace velnor {

/// The calibration masters of frames that are developed into full-colour
/// images (camera RAW files and ordinary pictures): full-colour planes in the
/// layout of `ImageBuffer` pixels, plus the white point the lights are
/// developed to, so that calibration frames and lights are developed alike.
/// Immutable once made; one value may be shared by loaders on several threads.
///
/// Invariant: each present array holds exactly width × height × 3 values.
/// The progress events, notices and the level guard (`Progress`, `Notice`,
/// `levelGuarded`) come from `MasterBuilding`, shared with `CalibrationSet`.
struct RGBCalibration : MasterBuilding {
    std::int64_t width = 0;
    std::int64_t height = 0;
    /// The neutral chromaticity the camera RAW decoder reported for the lights'
    /// reference file; absent when no white point was found.
    std::optional<Chromaticity> neutralChromaticity;
    /// The master dark, else the master bias; absent when neither was made.
    std::optional<Samples> subtrahend;
    /// The bias-corrected flat, normalised per channel; every value at least 0.05.
    std::optional<Samples> flat;

    /// Builds the masters (bias, then dark, then flat) from files developed by
    /// one uncalibrated loader with the white point of `neutralFrom` (absent, or
    /// a file that is not a camera RAW: the decoder's own white balance), each
    /// master's frames level-guarded and stacked with `stacker` (every sample
    /// counts). The flat is bias-corrected when both were made, then normalised
    /// per channel; the subtrahend is the dark when darks were given, else the
    /// bias. Throws `CalibrationError` (no frames at all; frames of different
    /// sizes, raised once the offending master's files are loaded),
    /// `CancellationError` (polled before each file and inside the stacker), or
    /// the loader's errors (`ImageLoadError`, `FITSReadError`).
    ///
    /// A master's frames are held in memory only when they fit
    /// `inMemoryBudgetBytes` (absent: `AlignedFrames::defaultBudgetBytes()`);
    /// otherwise they go to an aligned-frame cache folder made inside
    /// `cacheDirectory` (empty: the temporary folder) and are stacked band by
    /// band, with the same result. A cache that cannot be made or written
    /// throws `std::filesystem::filesystem_error`.
    static RGBCalibration build(const std::vector<std::filesystem::path>& darks,
                                const std::vector<std::filesystem::path>& flats,
                                const std::vector<std::filesystem::path>& biases,
                                const std::optional<std::filesystem::path>& neutralFrom, const Stacker& stacker,
                                const std::set<std::string>& levelGuardExempt, const Log& log = {},
                                const ProgressHandler& progress = {}, const NoticeHandler& notice = {},
                                const CancellationToken& cancellation = CancellationToken::none,
                                const std::filesystem::path& cacheDirectory = {},
                                std::optional<std::int64_t> inMemoryBudgetBytes = std::nullopt);

    /// Calibrates a developed frame in place: minus the subtrahend, then clipped
    /// at 0 and divided by the flat (clipped at 0 when there is no flat;
    /// unchanged with neither array). NaN values count as 0 when an array is
    /// applied. A frame of another size throws `CalibrationError::sizeMismatch`
    /// ("light is WxH, calibration is WxH") and is left untouched.
    void apply(ImageBuffer& image) const;

    /// A full-colour flat (interleaved RGB) with each value divided by its
    /// channel's mean, in double precision; results below 0.05 (or NaN) become
    /// 0.05, and a channel whose mean is not positive becomes 1.0 throughout.
    static Samples normalizePerChannel(Samples flat);

    /// A calibration holding only the given flat: no subtrahend, no white point.
    static RGBCalibration synthetic(Samples flat, std::int64_t width, std::int64_t height);

    /// A copy with the flat replaced; size, subtrahend and white point are kept.
    RGBCalibration withFlat(Samples flat) const;

    bool operator==(const RGBCalibration& other) const {
        return width == other.width && height == other.height && neutralChromaticity == other.neutralChromaticity &&
               subtrahend == other.subtrahend && flat == other.flat;
    }
};

}  // namespace velnor
