#include "cli/StackingRun.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "cli/CommandLine.hpp"
#include "cli/Console.hpp"
#include "cli/Interrupt.hpp"
#include "cli/DevelopReport.hpp"
#include "cli/MosaicStack.hpp"
#include "cli/RunRecord.hpp"
#include "cli/StackSummary.hpp"
#include "core/develop/PostStackPipeline.hpp"
#include "core/image/DwarfCalibrationLibrary.hpp"
#include "core/image/FITSReader.hpp"
#include "core/image/FrameSizeProbe.hpp"
#include "core/image/PixelSize.hpp"
#include "core/image/ResourceLimits.hpp"
#include "core/image/TIFFWriter.hpp"
#include "core/project/ProjectPackage.hpp"
#include "core/stacking/Calibration.hpp"
#include "core/stacking/RGBCalibration.hpp"
#include "core/stacking/StackingPipeline.hpp"
#include "core/stars/FrameCacheLocation.hpp"
#include "core/util/Alongside.hpp"
#include "core/util/AtomicFile.hpp"
#include "core/util/NumberFormat.hpp"
#include "core/util/OutOfMemoryError.hpp"
#include "core/util/Settings.hpp"

namespace velnor::StackingRun {

namespace fs = std::filesystem;

namespace {

std::string kindPlural(MasterBuilding::Progress::Master master) {
    switch (master) {
        case MasterBuilding::Progress::Master::bias: return "bias";
        case MasterBuilding::Progress::Master::dark: return "dark";
        case MasterBuilding::Progress::Master::flat: return "flat";
    }
    return "calibration";
}

/// The one-line progress display of the stacking pipeline; none when it is not shown.
StackingPipeline::ProgressHandler stackProgress() {
    if (!Console::showsProgress()) return {};
    return [](const StackingPipeline::Progress& event) {
        using Kind = StackingPipeline::Progress::Kind;
        switch (event.kind) {
            case Kind::detecting:
                Console::progress("Measuring frames " + std::to_string(event.completed) + "/" +
                                  std::to_string(event.total));
                break;
            case Kind::aligning:
                Console::progress("Aligning frames " + std::to_string(event.completed) + "/" +
                                  std::to_string(event.total));
                break;
            case Kind::stacking: Console::progress("Stacking " + std::to_string(event.frames) + " frames"); break;
            case Kind::leftOut:
            case Kind::judged: break;
        }
    };
}

MasterBuilding::ProgressHandler masterProgress() {
    if (!Console::showsProgress()) return {};
    return [](const MasterBuilding::Progress& event) {
        const std::string kind = kindPlural(event.master);
        if (event.kind == MasterBuilding::Progress::Kind::decoding)
            Console::progress("Reading " + kind + " frames " + std::to_string(event.frame) + "/" +
                              std::to_string(event.of));
        else
            Console::progress("Stacking the master " + kind);
    };
}

/// The FITS masters of Algorithms 1: from the library and the explicit files.
std::optional<CalibrationSet> fitsCalibration(StackSettings& s) {
    std::optional<DwarfCalibrationLibrary::RejectedDark> rejectedDark;
    std::optional<std::string> noFlatForFilter;
    if (s.calibrateDir) {
        const auto reference = std::find_if(s.inputs.begin(), s.inputs.end(),
                                             [](const fs::path& input) { return FITSReader::isFITS(input); });
        if (reference == s.inputs.end())
            throw CommandLineError("--calibrate given but no FITS light frames among the inputs");
        const auto selection = DwarfCalibrationLibrary::select(*s.calibrateDir, *reference);
        if (!selection.dark && !selection.flat && !selection.bias)
            Console::printLine("No dark, flat or bias in " + s.calibrateDir->string() + " matched " +
                               reference->filename().string());
        if (!s.darkPath) s.darkPath = selection.dark;
        if (!s.flatPath) s.flatPath = selection.flat;
        if (!s.biasPath) s.biasPath = selection.bias;
        if (!s.darkPath && selection.rejectedDark) rejectedDark = selection.rejectedDark;
        if (!s.flatPath) {
            const auto header = FITSReader::header(*reference);
            const auto filter = header.find("FILTER");
            noFlatForFilter = filter != header.end() ? filter->second : std::string("no FILTER card");
        }
    }
    if (!s.darkPath && !s.flatPath && !s.biasPath) return std::nullopt;

    Console::printLine("Calibration:");
    if (s.darkPath) Console::printLine("  dark: " + s.darkPath->filename().string());
    if (rejectedDark)
        Console::printLine("  dark: none, nearest " + rejectedDark->url.filename().string() + " is " +
                           NumberFormat::fixed(rejectedDark->temperatureDifferenceC, 0) + " C off (limit " +
                           NumberFormat::fixed(CalibrationTolerance::darkTemperatureC, 0) +
                           " C); the bias is subtracted instead");
    if (s.flatPath) Console::printLine("  flat: " + s.flatPath->filename().string());
    if (noFlatForFilter) Console::printLine("  flat: none in the library for filter " + *noFlatForFilter);
    if (s.biasPath) Console::printLine("  bias: " + s.biasPath->filename().string());
    return CalibrationSet::load(s.darkPath, s.flatPath, s.biasPath);
}

/// The camera RAW masters of Algorithms 2; their frames are added to `used`.
std::optional<RGBCalibration> rawCalibration(const StackSettings& s, RunRecord::Calibration& used) {
    if (!s.darksDir && !s.flatsDir && !s.biasesDir) return std::nullopt;
    const auto darks = frames(s.darksDir, "dark");
    const auto flats = frames(s.flatsDir, "flat");
    const auto biases = frames(s.biasesDir, "bias");
    used.darks.insert(used.darks.end(), darks.begin(), darks.end());
    used.flats.insert(used.flats.end(), flats.begin(), flats.end());
    used.biases.insert(used.biases.end(), biases.begin(), biases.end());
    const std::optional<fs::path> neutralFrom =
        s.inputs.empty() ? std::nullopt : std::optional<fs::path>(s.inputs.front());
    auto calibration = RGBCalibration::build(darks, flats, biases, neutralFrom, Stacker(s.kappa, 2), {},
                                             Console::printingLog(), masterProgress(), {}, Interrupt::token());
    Console::clearProgress();
    return calibration;
}

/// The preview (and, for a starless development, its two layers) written
/// under temporary names beside their places, to be put in place after the master.
std::vector<std::unique_ptr<AtomicFile::Staged>> writePreview(const PostStackPipeline::Rendered& rendered,
                                                               const fs::path& preview,
                                                               const AtomicFile::Staged& master) {
    std::vector<std::pair<const std::vector<float>*, fs::path>> files{{&rendered.combined, preview}};
    if (rendered.starless && rendered.stars) {
        const auto [starless, stars] = PostStackPipeline::sideFiles(preview);
        files.emplace_back(&*rendered.starless, starless);
        files.emplace_back(&*rendered.stars, stars);
    }
    std::vector<std::unique_ptr<AtomicFile::Staged>> staged;
    for (const auto& file : files) {
        try {
            // Beside the master, in the folder it opened.
            if (file.second.parent_path() == master.path().parent_path())
                staged.push_back(std::make_unique<AtomicFile::Staged>(master, file.second));
            else
                staged.push_back(std::make_unique<AtomicFile::Staged>(file.second));
        } catch (const fs::filesystem_error& error) {
            throw TIFFWriteError(TIFFWriteError::Kind::destinationFailed, file.second, error.code().message());
        }
        TIFFWriter().writeStretched(*file.first, rendered.width, rendered.height, *staged.back());
    }
    return staged;
}

StackingPipeline makePipeline(const StackSettings& s, std::optional<CalibrationSet> calibration,
                              std::optional<RGBCalibration> rgbCalibration, const fs::path& cacheDirectory) {
    QualityGate::Thresholds thresholds;
    thresholds.fwhmFactor = 1.4;
    thresholds.roundnessFactor = 0.5;
    thresholds.starCountFactor = 0.5;
    thresholds.backgroundMADs = 8.0;
    thresholds.backgroundFloor = 0.004;
    thresholds.brightSkyFactor = 2.0;
    thresholds.dimFloor = 0.5;
    thresholds.unevenSkyExcess = 0.03;
    thresholds.clearestFraction = 0.1;
    StackingPipeline pipeline(StarDetector(s.sigmaThreshold, 300, 2, 400, false),
                              Aligner(2.0, 40, Aligner::ScaleRange{0.9, 1.1}, 100.0), Stacker(s.kappa, 2),
                              std::move(calibration), std::move(rgbCalibration), s.cropRect,
                              s.autoCrop ? std::optional<double>(s.autoCropFrac) : std::nullopt, s.qualityGate,
                              thresholds, {}, Console::printingLog(), stackProgress(), {}, {});
    pipeline.cacheDirectory = cacheDirectory;
    pipeline.flatFromLights = s.flatFromLights;
    return pipeline;
}

}  // namespace

std::vector<fs::path> frames(const std::optional<fs::path>& folder, std::string_view kind) {
    if (!folder) return {};
    std::vector<fs::path> found;
    std::error_code error;
    fs::directory_iterator it(*folder, error);
    for (; !error && it != fs::directory_iterator(); it.increment(error)) {
        const fs::path path = it->path();
        const std::string name = path.filename().string();
        if (name.starts_with(".")) continue;
        std::error_code kindError;
        if (fs::is_directory(path, kindError)) continue;
        found.push_back(path);
    }
    if (error) throw CommandLineError("Cannot read " + std::string(kind) + " directory: " + folder->string());
    std::stable_sort(found.begin(), found.end(), [](const fs::path& a, const fs::path& b) {
        return a.filename().string() < b.filename().string();
    });
    if (found.empty()) throw CommandLineError("No " + std::string(kind) + " frames found in " + folder->string());
    return found;
}

namespace {

// The memory a stack holds at its peak for each pixel of its lights, with one
// frame in flight and the aligned frames on disk: the reference, a frame being
// loaded and aligned, the master and the stacker's bands, and the preview's
// copy of the master with its developed picture. Runs measured hold up to
// about 88 bytes a pixel at their peak (three 16000 × 16000 pictures), so
// eight colour frames of three floats a pixel are reckoned.
constexpr std::int64_t bytesHeldPerPixel = 8 * 3 * 4;

}  // namespace

void run(StackSettings& s) {
    // Work that cannot fit in the memory at hand is refused before it starts,
    // not ended part way by the system.
    if (!s.mosaic && !s.inputs.empty()) {
        if (const auto size = FrameSizeProbe::size(s.inputs.front());
            size && size->width * size->height * bytesHeldPerPixel > ResourceLimits::detectUsableMemory())
            throw OutOfMemoryError("stack the frames");
    }

    // A version master of a project: the project's folder is opened once,
    // now, without following a link, and the master, its preview and the
    // removal of the stored preview are all done relative to it, so a folder
    // swapped meanwhile for a link or another folder takes nothing. Nothing
    // is stacked for a master that could not be written: a project's linked
    // folder would take it outside the project.
    const fs::path out = CommandLine::location(s.outPath);
    // Only a master named as its version's ("v3.tiff", not "v03.tiff") is one.
    const auto version = ProjectPackage::versionMaster(out);
    const std::int64_t number = version ? version->number : 0;
    std::optional<ProjectPackage> package;
    if (version) {
        package = version->package.opened();
        package->refuseLinkedFolders();
    }

    // 1-2. Calibration masters; their failures carry their own prefix.
    std::optional<CalibrationSet> calibration;
    std::optional<RGBCalibration> rgbCalibration;
    RunRecord::Calibration calibrationUsed;
    try {
        calibration = fitsCalibration(s);
        for (const auto& [master, files] : {std::pair{&s.darkPath, &calibrationUsed.darks},
                                            std::pair{&s.flatPath, &calibrationUsed.flats},
                                            std::pair{&s.biasPath, &calibrationUsed.biases}})
            if (*master) files->push_back(**master);
        rgbCalibration = rawCalibration(s, calibrationUsed);
    } catch (const CommandLineError&) {
        throw;
    } catch (const CancellationError&) {
        throw;
    } catch (const std::bad_alloc&) {
        Console::clearProgress();
        throw CommandLineError(std::string("Calibration error: ") +
                               OutOfMemoryError("build the calibration masters").what());
    } catch (const std::exception& error) {
        Console::clearProgress();
        throw CommandLineError(std::string("Calibration error: ") + error.what());
    }

    // 3. The clock starts after calibration; the cache folder is chosen for this run.
    const auto start = std::chrono::steady_clock::now();
    const auto configured = s.cacheDirectoryPath
                                ? s.cacheDirectoryPath
                                : FrameCacheLocation::configuredPath(Settings(FrameCacheLocation::defaultsDomain));
    const auto frameCache = FrameCacheLocation::resolve(configured);
    if (frameCache.fallbackReason) Console::printLine(*frameCache.fallbackReason);

    // 4-5. The pipeline and the stack.
    const StackingPipeline pipeline =
        makePipeline(s, std::move(calibration), std::move(rgbCalibration), frameCache.directory);
    ImageBuffer master;
    std::string summary;
    std::optional<StackingPipeline::Report> report;
    namingMemoryFailure("stack the frames", [&] {
        if (s.mosaic) {
            auto mosaic = MosaicStack::run(*s.mosaic, pipeline, Console::printingLog(), Interrupt::token());
            master = std::move(mosaic.master);
            summary = std::move(mosaic.summary);
        } else {
            auto stacked = pipeline.run(s.inputs, Interrupt::token());
            master = std::move(stacked.master);
            summary = StackSummary::single(stacked.report, static_cast<std::int64_t>(s.inputs.size()), s.qualityGate);
            report = std::move(stacked.report);
        }
    });
    Console::clearProgress();

    // 6-7. The master goes to disk under its temporary name on its own thread
    // while the preview is developed from a copy (the write mostly waits on the
    // disk). The preview is written under its temporary name too; then both are
    // flushed, the earlier preview goes, the master is put in place and the new
    // preview after it, so no moment leaves a master of one run beside a preview
    // of another, and a failed master write leaves both earlier files alone.
    // The crop was applied to every light already, and the black level counts
    // only for a starless development.
    Console::progress("Writing the master");
    Interrupt::token().checkCancellation();
    const fs::path preview = CommandLine::previewLocation(out);
    Recipe recipe = s.currentRecipe();
    recipe.crop.reset();
    recipe.blackLevel = s.starless ? s.blackLevel : 0;
    const std::int64_t width = master.width;
    const std::int64_t height = master.height;
    const PostStackPipeline developer(s.starlessTool, s.tools, Console::printingLog(), Interrupt::requested);
    Console::progress("Developing the preview");
    // The master's folder is opened once and everything is written relative
    // to it: a project's folder that became a link meanwhile takes nothing.
    const std::unique_ptr<AtomicFile::Staged> staging =
        package ? package->stageMaster(number) : ProjectPackage::stageMaster(out);
    AtomicFile::Staged& stagedMaster = *staging;
    std::optional<PostStackPipeline::Developed> developed;
    std::exception_ptr developFailure;
    namingMemoryFailure("write the master", [&] {
        alongside([&] { TIFFWriter().writeLinear32F(master, stagedMaster); },
                  [&]() {
                      try {
                          namingMemoryFailure("develop the preview", [&] {
                              Interrupt::token().checkCancellation();
                              developed.emplace(developer.develop(ImageBuffer(master), recipe, false));
                          });
                      } catch (...) {
                          developFailure = std::current_exception();
                      }
                      return 0;
                  });
    });
    master = ImageBuffer();
    // A version master of a project package also has the application's stored
    // preview, which belongs to the master being replaced (in the project
    // folder the run opened); and a plain stack leaves its record beside it,
    // for the window to take into the project with the master. A mosaic's run
    // leaves none, and an earlier record goes.
    const std::vector<AtomicFile::FolderEntry> storedPreviews =
        package ? package->storedPreview(number) : std::vector<AtomicFile::FolderEntry>{};
    std::vector<fs::path> replaced;
    std::unique_ptr<AtomicFile::Staged> record;
    if (const auto recordPlace = CommandLine::recordLocation(out)) {
        try {
            if (report)
                record = RunRecord::stage(
                    RunRecord::of(s, calibrationUsed, *report, width, height,
                                  std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now())),
                    *recordPlace, stagedMaster, Console::printingLog());
        } catch (const std::exception& error) {
            const auto* system = dynamic_cast<const fs::filesystem_error*>(&error);
            Console::printLine("The stack record could not be written beside the master (" +
                               (system ? system->code().message() : std::string(error.what())) +
                               "), so the project will know only the master's size and date.");
        }
        if (!record) replaced.push_back(*recordPlace);
    }
    const auto publish = [&](std::span<AtomicFile::Staged* const> companions, std::span<const fs::path> beside) {
        bool settled = true;
        try {
            // The files beside the master go in the folder it opened, the stored previews in the project's.
            settled = AtomicFile::publishTogether(stagedMaster, companions, beside, storedPreviews);
        } catch (const fs::filesystem_error& error) {
            throw TIFFWriteError(TIFFWriteError::Kind::destinationFailed, error.path1(), error.code().message());
        }
        if (!settled)
            Console::printLine("Warning: the folder of " + out.string() +
                               " could not be flushed to the disk, so a power cut could still lose the new files.");
        // The master is in the project the run opened; a path that leads elsewhere now does not name it.
        if (package && !package->stillAtItsPath())
            throw CommandLineError("Error: The project folder " + package->url().string() +
                                   " was moved or replaced during the run, so the master was written into the "
                                   "folder that stood there when the run started.");
    };
    const auto publishWithoutPreview = [&] {
        std::vector<fs::path> earlier = replaced;
        earlier.push_back(preview);
        std::vector<AtomicFile::Staged*> companions;
        if (record) companions.push_back(record.get());
        publish(companions, earlier);
    };
    std::vector<std::unique_ptr<AtomicFile::Staged>> pictures;
    try {
        if (developFailure) std::rethrow_exception(developFailure);
        Interrupt::token().checkCancellation();
        namingMemoryFailure("write the preview", [&] { pictures = writePreview(developed->rendered, preview, stagedMaster); });
        Interrupt::token().checkCancellation();
    } catch (const CancellationError&) {
        throw;  // the earlier master and preview stay as they were
    } catch (const std::exception& failure) {
        // A preview that cannot be made still leaves the new master on disk,
        // without the earlier master's preview; the message says so.
        publishWithoutPreview();
        throw CommandLineError("Error: The master " + out.string() + " was written, but its preview was not: " +
                               CommandLine::failureText(failure));
    } catch (...) {
        publishWithoutPreview();
        throw;
    }
    std::vector<AtomicFile::Staged*> companions;
    for (const auto& picture : pictures) companions.push_back(picture.get());
    if (record) companions.push_back(record.get());
    publish(companions, replaced);
    Console::clearProgress();
    if (s.starless) Console::printLine(DevelopReport::starlessSummary(preview, s));

    // 8. The report.
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    Console::printLine("\nDone in " + NumberFormat::fixed(seconds, 1) + "s\n" + summary + "\n  master:    " +
                       StackSummary::printable(out.string()) + " (" + std::to_string(width) + "\u00D7" +
                       std::to_string(height) + ", 32-bit float linear)\n  preview:   " +
                       StackSummary::printable(preview.string()) + " (auto-stretched)");
}

}  // namespace velnor::StackingRun
