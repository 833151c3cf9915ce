/*
 * Turns lists of bias, dark and flat files into the stacked arrays a colour calibration holds. One
 * local function runs for each list in turn: it loads the frames into a store, checks their sizes,
 * excludes those the level guard rejects and stacks the rest. The calls share one size record, so
 * the first non-empty list sets the size for the later ones. Only after all three runs are the
 * results combined into subtrahend and flat.
 */
#include <memory>
#include <string>

#include "core/stacking/ImageLoader.hpp"
#include "core/stacking/RGBCalibration.hpp"
#include "core/stars/AlignedFrames.hpp"
#include "core/stars/FrameCacheLocation.hpp"

namespace velnor {

namespace fs = std::filesystem;

namespace {

std::string sizeText(std::int64_t width, std::int64_t height) {
    return std::to_string(width) + "x" + std::to_string(height);
}

// Carries the agreed size across all masters of one build. If the biases are 6000x4000 and a dark
// is 3000x2000, the dark is the one reported as wrong.
struct CommonSize {
    std::optional<std::pair<std::int64_t, std::int64_t>> size;

    // The first frame of the build fixes the size; any later frame must match it.
    void check(std::pair<std::int64_t, std::int64_t> frame, MasterBuilding::Progress::Master master) {
        if (!size) {
            size = frame;
            return;
        }
        if (frame != *size)
            throw CalibrationError::sizeMismatch(MasterBuilding::Progress::toString(master) + " frame is " +
                                                 sizeText(frame.first, frame.second) + ", expected " +
                                                 sizeText(size->first, size->second));
    }
};

}  // namespace

RGBCalibration RGBCalibration::build(const std::vector<fs::path>& darks, const std::vector<fs::path>& flats,
                                     const std::vector<fs::path>& biases, const std::optional<fs::path>& neutralFrom,
                                     const Stacker& stacker, const std::set<std::string>& levelGuardExempt,
                                     const Log& log, const ProgressHandler& progress, const NoticeHandler& notice,
                                     const CancellationToken& cancellation, const fs::path& cacheDirectory,
                                     std::optional<std::int64_t> inMemoryBudgetBytes) {
    if (darks.empty() && flats.empty() && biases.empty()) throw CalibrationError::noUsableFrames();

    const std::optional<Chromaticity> whitePoint =
        neutralFrom ? ImageLoader::neutralChromaticity(*neutralFrom) : std::nullopt;
    const ImageLoader loader(std::nullopt, std::nullopt, whitePoint, std::nullopt);
    const std::int64_t budget = inMemoryBudgetBytes ? *inMemoryBudgetBytes : AlignedFrames::defaultBudgetBytes();
    const fs::path cacheFolder =
        cacheDirectory.empty() ? FrameCacheLocation::FileManager::standard().temporaryDirectory() : cacheDirectory;

    CommonSize common;
    // An empty list returns before the size record is touched, so a kind of frame that was not
    // given has no say in the common size.
    const auto buildMaster = [&](const std::vector<fs::path>& files, Progress::Master master)
        -> std::optional<Samples> {
        if (files.empty()) return std::nullopt;
        if (log) log("Building master " + Progress::toString(master) + " from " + std::to_string(files.size()) +
                     " frames\u2026");
        const auto count = static_cast<std::int64_t>(files.size());
        // Each developed frame goes straight into a frame store: in memory when
        // the whole master's frames fit the budget, else into a cache folder,
        // from which the stacker reads them back band by band. Only its level
        // and size are kept aside for the guard and the size test.
        std::unique_ptr<AlignedFrames> store;
        std::vector<std::pair<std::int64_t, std::int64_t>> sizes;
        std::vector<double> levels;
        for (std::int64_t i = 0; i < count; ++i) {
            cancellation.checkCancellation();
            if (progress) progress(Progress::decoding(master, i + 1, count));
            // The load itself gets no token, so a cancellation during it takes effect at the poll
            // before the next file or in the stacker.
            ImageBuffer frame = loader.load(files[static_cast<std::size_t>(i)], CancellationToken::none);
            // Size and median are read here because the append below moves the frame away.
            sizes.emplace_back(frame.width, frame.height);
            levels.push_back(frameMedian(frame.pixels));
            if (!store) {
                // The size record is still empty while the first master loads, so that master's
                // own first frame sizes the store; later masters use the size already agreed.
                const auto size = common.size.value_or(sizes.front());
                if (AlignedFrames::bytesNeeded(count, size.first, size.second) <= budget)
                    store = std::make_unique<AlignedFrames>(size.first, size.second);
                else
                    store = std::make_unique<AlignedFrames>(size.first, size.second, cacheFolder);
            }
            // A frame of another size fails the size test below; it is not kept.
            if (frame.width == store->width() && frame.height == store->height())
                store->append(std::move(frame), std::nullopt);
        }
        // This has to run before the exclusions below. A frame skipped above would shift the
        // store's indices against the file list, but its size differs from the agreed one, so this
        // loop throws first.
        for (const auto& size : sizes) common.check(size, master);
        const std::vector<bool> keep = levelGuardDecision(levels, files, master, levelGuardExempt, log, notice);
        // Past the size test every file has its frame in the store, appended in file order, so
        // index i means the same frame in both.
        for (std::size_t i = 0; i < keep.size(); ++i)
            if (!keep[i]) store->exclude(static_cast<std::int64_t>(i));
        if (progress) progress(Progress::stacking(master));
        ImageBuffer stacked = stacker.stackAllSamples(*store, cancellation);
        store.reset();
        return std::move(stacked.pixels);
    };

    // The masters are built one after another, and each store is released before the next begins,
    // so the frames of two masters are not held at once.
    auto bias = buildMaster(biases, Progress::Master::bias);
    auto dark = buildMaster(darks, Progress::Master::dark);
    auto flat = buildMaster(flats, Progress::Master::flat);

    // The bias has to come off before normalising, as it would flatten the ratios: 0.5 and 0.3
    // with a bias of 0.1 give 0.4 and 0.2, thus 1.33 and 0.67 instead of 1.25 and 0.75. It also
    // has to precede the move of the bias below.
    if (flat && bias) {
        for (std::size_t i = 0; i < flat->size(); ++i) (*flat)[i] -= (*bias)[i];
    }
    RGBCalibration calibration;
    // The size is set by now: at least one list was not empty, and its first frame filled the
    // record.
    calibration.width = common.size->first;
    calibration.height = common.size->second;
    calibration.neutralChromaticity = whitePoint;
    // The dark was stacked without taking the bias off, so it is used alone; subtracting both
    // would count the bias twice.
    if (dark) {
        calibration.subtrahend = std::move(dark);
    } else if (bias) {
        calibration.subtrahend = std::move(bias);
    }
    if (flat) calibration.flat = normalizePerChannel(std::move(*flat));
    return calibration;
}

}  // namespace velnor
