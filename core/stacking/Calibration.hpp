#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/Error.hpp"
#include "core/image/FITSReader.hpp"
#include "core/image/ImageBuffer.hpp"
#include "core/image/Parallel.hpp"
#include "core/stacking/Stacker.hpp"

namespace velnor {

/// Why calibration masters could not be built, loaded or applied. `what()` is
/// the sentence shown to the user.
class CalibrationError : public Error {
public:
    enum class Kind { sizeMismatch, noUsableFrames };

    /// "Calibration frame size mismatch: " followed by `detail`.
    static CalibrationError sizeMismatch(std::string detail);
    /// "No usable calibration frames given".
    static CalibrationError noUsableFrames();

    Kind kind() const { return kind_; }
    /// The text carried by `sizeMismatch`; empty for `noUsableFrames`.
    const std::string& detail() const { return detail_; }

private:
    CalibrationError(Kind kind, std::string detail);
    Kind kind_;
    std::string detail_;
};

/// The vocabulary shared by the builders of the FITS masters (`CalibrationSet`)
/// and of the developed-frame masters (`RGBCalibration`, which derives from this
/// type so that `RGBCalibration::Progress`, `RGBCalibration::Notice` and
/// `RGBCalibration::levelGuarded` name these members): progress events, the
/// notices about frames left out, and the level guard that leaves them out.
struct MasterBuilding {
    struct Progress {
        /// Which master an event belongs to.
        enum class Master { bias, dark, flat };
        /// "bias", "dark", "flat".
        static std::string toString(Master master);
        /// The master of such a text; nothing for any other text.
        static std::optional<Master> masterFromString(std::string_view text);

        enum class Kind { decoding, stacking };
        Kind kind = Kind::decoding;
        Master master = Master::bias;
        /// `decoding`: the file about to be read, counted from 1, and the number of files.
        std::int64_t frame = 0;
        std::int64_t of = 0;

        static Progress decoding(Master master, std::int64_t frame, std::int64_t of) {
            return {Kind::decoding, master, frame, of};
        }
        /// `frame` and `of` are 0.
        static Progress stacking(Master master) { return {Kind::stacking, master, 0, 0}; }

        bool operator==(const Progress&) const = default;
    };

    /// One calibration frame left out of its master by the level guard.
    struct Notice {
        Progress::Master master = Progress::Master::bias;
        std::string path;       ///< the frame's file path
        double median = 0;      ///< the frame's level
        double setMedian = 0;   ///< the level of the whole set of that master
        bool operator==(const Notice&) const = default;
    };

    using Log = std::function<void(std::string_view)>;
    using ProgressHandler = std::function<void(const Progress&)>;
    using NoticeHandler = std::function<void(const Notice&)>;

    /// The frames to stack, in input order: with 3 frames or more, those whose
    /// level (`frameMedian`) lies too far from the set's level are left out,
    /// each with the line "  excluded <name> from master <kind>: level %.4f,
    /// set %.4f" and a notice; frames whose path is in `exempt` always stay.
    /// When nothing would be left out, or fewer than 2 frames would remain, all
    /// frames are returned and nothing is logged. `urls[i]` is frame i's file.
    static std::vector<ImageBuffer> levelGuarded(std::vector<ImageBuffer> frames,
                                                 const std::vector<std::filesystem::path>& urls,
                                                 Progress::Master master, const std::set<std::string>& exempt,
                                                 const Log& log, const NoticeHandler& notice);

    /// The level of one frame from its interleaved pixel array: the upper
    /// median of about 30000 evenly strided values (0 for an empty array).
    static double frameMedian(std::span<const float> pixels);

    /// The level guard's decision from the frame levels: one flag per frame,
    /// true for frames to keep. Logs and reports exactly as `levelGuarded`.
    static std::vector<bool> levelGuardDecision(const std::vector<double>& levels,
                                                const std::vector<std::filesystem::path>& urls,
                                                Progress::Master master, const std::set<std::string>& exempt,
                                                const Log& log, const NoticeHandler& notice);
};

/// The calibration masters of FITS light frames, kept as single sensor planes
/// in the sample order of `RawMosaic` (row after row, top row first).
/// Immutable once made. Invariant: each present plane holds width × height values.
struct CalibrationSet {
    std::int64_t width = 0;
    std::int64_t height = 0;
    /// The master dark when darks were given, else the master bias; absent when neither was.
    std::optional<Samples> subtrahend;
    /// The bias-corrected flat, normalised per colour-filter site; every value at least 0.05.
    std::optional<Samples> flat;

    using Master = MasterBuilding::Progress::Master;

    /// Builds the masters (bias, then dark, then flat) by stacking the frames
    /// of each list with `stacker` (every sample counts), after the level
    /// guard. The first frame read fixes the size of all three masters. Throws
    /// `CalibrationError`, `CancellationError` or `FITSReadError`.
    ///
    /// Memory: a master's frames are held as single planes and stacked in bands
    /// of rows, so a set needs about 4 bytes per sample and frame.
    static CalibrationSet build(const std::vector<std::filesystem::path>& darks,
                                const std::vector<std::filesystem::path>& flats,
                                const std::vector<std::filesystem::path>& biases, const Stacker& stacker,
                                const std::set<std::string>& levelGuardExempt,
                                const MasterBuilding::Log& log = {},
                                const MasterBuilding::ProgressHandler& progress = {},
                                const MasterBuilding::NoticeHandler& notice = {},
                                const CancellationToken& cancellation = CancellationToken::none);

    /// Loads prepared master files (read in the order dark, bias, flat; the
    /// first one read fixes the size). The flat is bias-corrected when a bias
    /// is given, then normalised. Throws `CalibrationError` or `FITSReadError`.
    static CalibrationSet load(const std::optional<std::filesystem::path>& dark,
                               const std::optional<std::filesystem::path>& flat,
                               const std::optional<std::filesystem::path>& bias);

    /// Calibrates the light's samples in place: minus the subtrahend, then
    /// clipped at 0 and divided by the flat (clipped at 0 when there is no
    /// flat; unchanged with neither plane). NaN samples count as 0 when a plane
    /// is applied. Throws `CalibrationError::sizeMismatch` (the light is left
    /// untouched) or `CancellationError` (polled before and after the subtraction).
    void apply(RawMosaic& mosaic, const CancellationToken& cancellation = CancellationToken::none) const;

    /// `apply` on a bare sample plane of the given size.
    void apply(std::span<float> samples, std::int64_t width, std::int64_t height,
               const CancellationToken& cancellation = CancellationToken::none) const;

    /// One master plane from single-plane frames (equal sizes, at least one):
    /// the first channel of `stacker.stackAllSamples` of the frames replicated
    /// into three channels. Only one band of rows of every frame is replicated
    /// at a time, at most about `bandBudgetBytes` in all (but at least two rows
    /// per core); the result does not depend on the band size.
    static Samples stackPlanes(const std::vector<Samples>& planes, std::int64_t width,
                                          std::int64_t height, const Stacker& stacker,
                                          const CancellationToken& cancellation,
                                          std::int64_t bandBudgetBytes = defaultBandBudgetBytes);
    /// The default band budget of `stackPlanes`: 256 MiB.
    static constexpr std::int64_t defaultBandBudgetBytes = 256LL * 1024 * 1024;

    bool operator==(const CalibrationSet&) const = default;

private:
    /// Each value divided by the mean of its 2 × 2 colour-filter site, at least 0.05;
    /// 1.0 across a site whose mean is not positive.
    static Samples normalizePerCFASite(Samples flat, std::int64_t width, std::int64_t height);
};

}  // namespace velnor
