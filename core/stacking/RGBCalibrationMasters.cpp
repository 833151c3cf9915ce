#include <string>

#include "core/image/ImageLoader.hpp"
#include "core/stacking/RGBCalibration.hpp"

namespace velnor {

namespace fs = std::filesystem;

namespace {

std::string sizeText(std::int64_t width, std::int64_t height) {
    return std::to_string(width) + "x" + std::to_string(height);
}

struct CommonSize {
    std::optional<std::pair<std::int64_t, std::int64_t>> size;

    // The first frame of the build fixes the size; any later frame must match it.
    void check(const ImageBuffer& frame, MasterBuilding::Progress::Master master) {
        if (!size) {
            size = std::make_pair(frame.width, frame.height);
            return;
        }
        if (frame.width != size->first || frame.height != size->second)
            throw CalibrationError::sizeMismatch(MasterBuilding::Progress::toString(master) + " frame is " +
                                                 sizeText(frame.width, frame.height) + ", expected " +
                                                 sizeText(size->first, size->second));
    }
};

}  // namespace

RGBCalibration RGBCalibration::build(const std::vector<fs::path>& darks, const std::vector<fs::path>& flats,
                                     const std::vector<fs::path>& biases, const std::optional<fs::path>& neutralFrom,
                                     const Stacker& stacker, const std::set<std::string>& levelGuardExempt,
                                     const Log& log, const ProgressHandler& progress, const NoticeHandler& notice,
                                     const CancellationToken& cancellation) {
    if (darks.empty() && flats.empty() && biases.empty()) throw CalibrationError::noUsableFrames();

    const std::optional<Chromaticity> whitePoint =
        neutralFrom ? ImageLoader::neutralChromaticity(*neutralFrom) : std::nullopt;
    const ImageLoader loader(std::nullopt, std::nullopt, whitePoint, std::nullopt);

    CommonSize common;
    const auto buildMaster = [&](const std::vector<fs::path>& files, Progress::Master master)
        -> std::optional<std::vector<float>> {
        if (files.empty()) return std::nullopt;
        if (log) log("Building master " + Progress::toString(master) + " from " + std::to_string(files.size()) +
                     " frames\u2026");
        const auto count = static_cast<std::int64_t>(files.size());
        std::vector<ImageBuffer> frames;
        frames.reserve(files.size());
        for (std::int64_t i = 0; i < count; ++i) {
            cancellation.checkCancellation();
            if (progress) progress(Progress::decoding(master, i + 1, count));
            frames.push_back(loader.load(files[i], CancellationToken::none));
        }
        for (const auto& frame : frames) common.check(frame, master);
        std::vector<ImageBuffer> kept =
            levelGuarded(std::move(frames), files, master, levelGuardExempt, log, notice);
        if (progress) progress(Progress::stacking(master));
        ImageBuffer stacked = stacker.stackAllSamples(kept, cancellation);
        kept.clear();
        return std::move(stacked.pixels);
    };

    auto bias = buildMaster(biases, Progress::Master::bias);
    auto dark = buildMaster(darks, Progress::Master::dark);
    auto flat = buildMaster(flats, Progress::Master::flat);

    if (flat && bias) {
        for (std::size_t i = 0; i < flat->size(); ++i) (*flat)[i] -= (*bias)[i];
    }
    RGBCalibration calibration;
    calibration.width = common.size->first;
    calibration.height = common.size->second;
    calibration.neutralChromaticity = whitePoint;
    if (dark) {
        calibration.subtrahend = std::move(dark);
    } else if (bias) {
        calibration.subtrahend = std::move(bias);
    }
    if (flat) calibration.flat = normalizePerChannel(std::move(*flat));
    return calibration;
}

}  // namespace velnor
