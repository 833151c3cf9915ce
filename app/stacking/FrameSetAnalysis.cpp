/*
 * Lists a folder's candidate frame files, reads frame kinds from folder names and boils a set of
 * frames down to single values: a camera, a dominant number, a median, a reference light. camera
 * normalises the model names and lets mostCommon vote on them, and cameraSensor looks the winner
 * up in the same table. warning compares one frame with light values passed in by the caller, so
 * those have to be worked out first. No state is kept between calls, and only frameFiles and
 * referenceLight touch the disk.
 */
#include "app/stacking/FrameSetAnalysis.hpp"

#include <QString>

#include <algorithm>
#include <cmath>
#include <map>
#include <system_error>

#include "app/ground/Strings.hpp"
#include "core/image/LuminanceWeights.hpp"
#include "core/project/ProjectPackage.hpp"

namespace velnor::app {

namespace FrameKinds {

std::optional<FrameKind> inferred(std::string_view folderName) {
    const std::string name =
        QString::fromUtf8(folderName.data(), static_cast<qsizetype>(folderName.size())).toLower().toStdString();
    // The whole name has to match, so "Lights" is recognised but "lights_2" is not.
    if (name == "light" || name == "lights") return FrameKind::light;
    if (name == "dark" || name == "darks") return FrameKind::dark;
    if (name == "flat" || name == "flats") return FrameKind::flat;
    if (name == "bias" || name == "biases" || name == "offset" || name == "offsets") return FrameKind::bias;
    return std::nullopt;
}

}  // namespace FrameKinds

namespace FrameSetAnalysis {

namespace {

/// A difference beyond 5 % of the reference's magnitude (at least 1e-9); a
/// difference that is not a number counts as beyond.
bool beyondTolerance(double value, double reference) {
    const double difference = std::abs(value - reference);
    // NaN compares false with everything, so without this test it would pass as within tolerance.
    if (std::isnan(difference)) return true;
    // A reference of 300 allows a difference of 15, so 310 passes and 320 does not. The floor
    // keeps the limit above zero when the reference is 0.
    return difference > 0.05 * std::max(std::abs(reference), 1e-9);
}

bool presentOnDisk(const StackFrame& frame) {
    if (frame.missing) return false;
    std::error_code error;
    // The overload with an error code does not throw; a file that cannot be checked counts as
    // absent.
    return std::filesystem::exists(frame.url, error);
}

}  // namespace

std::vector<std::filesystem::path> frameFiles(const std::filesystem::path& folder) {
    std::vector<std::filesystem::path> files;
    std::error_code error;
    std::filesystem::directory_iterator it(folder, error);
    if (error) return {};
    for (const std::filesystem::directory_iterator end; it != end; it.increment(error)) {
        if (error) return {};
        const std::filesystem::path& path = it->path();
        if (path.filename().string().starts_with('.')) continue;
        // A link to a folder counts as a folder: the listing never leaves this folder.
        std::error_code typeError;
        const bool isFolder = it->is_directory(typeError);
        // An entry whose type cannot be read stays in the list; just confirmed folders are
        // dropped.
        if (!typeError && isFolder) continue;
        files.push_back(path);
    }
    // A failed increment turns the iterator into the end iterator, which leaves the loop before
    // the check inside it runs. Without this test a partial listing would pass for a complete one.
    if (error) return {};
    std::sort(files.begin(), files.end(), [](const std::filesystem::path& a, const std::filesystem::path& b) {
        // Byte order puts "img10" before "img2".
        return a.filename().string() < b.filename().string();
    });
    return files;
}

std::filesystem::path proposedPackageURL(const std::filesystem::path& lightsFolder) {
    std::filesystem::path folder = lightsFolder;
    // A trailing slash leaves the file name empty: "/astro/M31/" becomes "/astro/M31" here. The
    // root is left as it is.
    if (!folder.has_filename() && folder.has_parent_path() && folder != folder.root_path()) folder = folder.parent_path();
    if (FrameKinds::inferred(folder.filename().string())) folder = folder.parent_path();
    std::string name = folder.filename().string();
    // Reached when no name is left, as for "/lights", whose parent is the root; the package then
    // goes into the root as "project".
    if (name.empty()) name = "project";
    return folder.parent_path() / (name + "." + std::string(ProjectPackage::pathExtension));
}

std::optional<std::string> mostCommon(std::span<const std::string> texts) {
    std::map<std::string, std::size_t, std::less<>> counts;
    for (const std::string& text : texts) ++counts[text];
    std::optional<std::string> best;
    std::size_t bestCount = 0;
    // The map runs in ascending order and the comparison is strict, so the smaller text keeps a
    // tie.
    for (const auto& [text, count] : counts)
        if (count > bestCount) {
            best = text;
            bestCount = count;
        }
    return best;
}

std::optional<std::string> camera(std::span<const StackFrame> frames) {
    const auto& known = LuminanceWeights::cameraModels();
    std::vector<std::string> names;
    for (const StackFrame& frame : frames) {
        if (!frame.metadata || !frame.metadata->cameraModel) continue;
        std::string key = LuminanceWeights::cameraKey(*frame.metadata->cameraModel);
        // Unknown models get no vote, so one frame with a known camera outweighs five with unknown
        // ones.
        if (known.contains(key)) names.push_back(std::move(key));
    }
    return mostCommon(names);
}

std::optional<std::string> cameraSensor(std::span<const StackFrame> frames) {
    const auto model = camera(frames);
    if (!model) return std::nullopt;
    const auto& known = LuminanceWeights::cameraModels();
    const auto found = known.find(*model);
    if (found == known.end()) return std::nullopt;
    return found->second;
}

std::optional<double> dominant(std::span<const double> values) {
    std::map<double, std::size_t> counts;
    // Rounding puts 299.996 and 300.004 into the same bucket, 300. A NaN key would break the
    // ordering the map depends on.
    for (double value : values)
        if (std::isfinite(value)) ++counts[std::round(value * 100) / 100];
    std::optional<double> best;
    std::size_t bestCount = 0;
    for (const auto& [value, count] : counts)
        if (count > bestCount) {
            best = value;
            bestCount = count;
        }
    return best;
}

std::optional<double> median(std::span<const double> values) {
    std::vector<double> sorted;
    sorted.reserve(values.size());
    // NaN has to go before sorting, since it has no consistent place in the order.
    for (double value : values)
        if (std::isfinite(value)) sorted.push_back(value);
    if (sorted.empty()) return std::nullopt;
    std::sort(sorted.begin(), sorted.end());
    const std::size_t middle = sorted.size() / 2;
    if (sorted.size() % 2 == 1) return sorted[middle];
    return (sorted[middle - 1] + sorted[middle]) / 2;
}

// The checks run in a fixed order and the first that applies gives the row's one warning. A
// missing metadata value or light value skips its check.
std::optional<std::string> warning(const StackFrame& frame, std::optional<double> lightExposure,
                                   std::optional<double> lightGain, std::optional<double> lightTemperature) {
    if (frame.url.filename().string().starts_with("failed_")) return Strings::Stack::warnFailedFrame();
    if (!frame.metadata) return std::nullopt;
    const FrameMetadata& metadata = *frame.metadata;
    if (metadata.axes && *metadata.axes != 2) return Strings::Stack::warnNotSingleImage(*metadata.axes);
    if ((frame.kind == FrameKind::light || frame.kind == FrameKind::dark) && metadata.exposureSeconds &&
        lightExposure && beyondTolerance(*metadata.exposureSeconds, *lightExposure))
        return Strings::Stack::warnExposure(*metadata.exposureSeconds, *lightExposure);
    // The limit is absolute and strict: against -10, a dark at -13 passes and one at -13.5 is
    // warned about.
    if (frame.kind == FrameKind::dark && metadata.temperatureC && lightTemperature &&
        std::abs(*metadata.temperatureC - *lightTemperature) > 3)
        return Strings::Stack::warnTemperature(*metadata.temperatureC, *lightTemperature);
    if (metadata.gain && lightGain && beyondTolerance(*metadata.gain, *lightGain))
        return Strings::Stack::warnGain(*metadata.gain, *lightGain, metadata.gainIsISO);
    return std::nullopt;
}

std::optional<StackFrame> referenceLight(std::span<const StackFrame> frames) {
    // The disk is asked last, so excluded rows and other kinds cost no file access.
    for (const StackFrame& frame : frames)
        if (frame.kind == FrameKind::light && frame.included && presentOnDisk(frame)) return frame;
    return std::nullopt;
}

}  // namespace FrameSetAnalysis

}  // namespace velnor::app
